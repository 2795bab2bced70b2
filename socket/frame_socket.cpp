#include "socket/frame_socket.h"

#include <chrono>
#include <cstring>

#include "util/format.h"
#include "util/thread.h"

namespace transport {

const util::Error& ErrFrameTooLarge() {
  static const util::Error e = util::Error::New("frame too large");
  return e;
}

const util::Error& ErrSocketClosed() {
  static const util::Error e = util::Error::New("frame socket is closed");
  return e;
}

const util::Error& ErrSocketAlreadyOpen() {
  static const util::Error e = util::Error::New("frame socket is already open");
  return e;
}

FrameSocket::FrameSocket(util::LoggerPtr log)
    : Frames(std::make_shared<util::Channel<Frame>>(0)), log_(log ? std::move(log) : util::NoopLogger()) {}

FrameSocket::~FrameSocket() {
  ClearOnDisconnect();
  Close(0);
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lk(threads_mu_);
    threads.swap(threads_);
  }
  // The last owner may let go inside a disconnect callback, on that
  // callback's own thread; it ends without touching this object again.
  for (auto& t : threads) util::JoinOrDetach(t);
}

void FrameSocket::SetOnDisconnect(std::function<void(bool remote)> fn) {
  std::lock_guard<std::mutex> lk(cb_mu_);
  on_disconnect_ = std::move(fn);
}

std::shared_ptr<WSConn> FrameSocket::CurrentConn() const {
  std::lock_guard<std::mutex> lk(state_mu_);
  return conn_;
}

bool FrameSocket::IsConnected() const { return CurrentConn() != nullptr; }

std::optional<util::Context> FrameSocket::Context() const {
  std::lock_guard<std::mutex> lk(state_mu_);
  return ctx_;
}

util::Error FrameSocket::Connect(const util::Context& dial_ctx) {
  std::lock_guard<std::mutex> lk(mu_);
  if (CurrentConn()) return ErrSocketAlreadyOpen();

  util::Context ctx = util::Context::WithCancel(util::Context::Background());
  log_->Debugf("Dialing {}", RedactURL(URL));
  auto conn = DialWebSocket(URL, HTTPHeaders, Dialer, dial_ctx);
  if (!conn.ok()) {
    ctx.Cancel();
    return util::Wrap(conn.error(), "couldn't dial whatsapp web websocket");
  }
  std::shared_ptr<WSConn> c = *conn;
  // The connection answers the peer's close itself (same status); here the
  // close is logged and the connection's tasks are told to stop, so the read
  // error that follows is expected and stays silent.
  util::LoggerPtr log = log_;
  c->SetCloseHandler([log, ctx](uint16_t code, std::string reason) {
    log->Debugf("Server closed websocket with status {}/{}", code, reason);
    ctx.Cancel();
  });
  {
    std::lock_guard<std::mutex> slk(state_mu_);
    conn_ = c;
    ctx_ = ctx;
  }
  std::lock_guard<std::mutex> tlk(threads_mu_);
  threads_.emplace_back([this, c, ctx] { ReadPump(c, ctx); });
  return {};
}

void FrameSocket::ReadPump(const std::shared_ptr<WSConn>& conn, util::Context ctx) {
  log_->Debugf("Frame websocket read pump starting {}", fmt::ptr(static_cast<const void*>(this)));
  std::shared_ptr<util::Channel<Frame>> frames = Frames;
  FrameAssembler assembler(log_, [&](Frame f) {
    // Waits for the consumer; a closed connection releases the wait (the
    // frame belongs to a connection that is gone).
    frames->Send(ctx, std::move(f));
  });
  for (;;) {
    WSMessage msg;
    util::Error err = conn->Read(msg);
    if (!err.ok()) {
      if (!ctx.Done()) log_->Errorf("Error reading from websocket: {}", err);
      break;
    }
    if (msg.type == WSMessageType::kBinary) {
      assembler.Feed(std::move(msg.data));
    } else {
      log_->Warnf("Got unexpected websocket message type {}", static_cast<int>(msg.type));
    }
  }
  log_->Debugf("Frame websocket read pump exiting {}", fmt::ptr(static_cast<const void*>(this)));
  // Close never waits for the read pump, so it can run right here. Only this
  // pump's own connection is closed, never a newer one.
  CloseConn(0, conn.get());
}

util::Error FrameSocket::SendFrame(util::ByteView payload) {
  std::shared_ptr<WSConn> conn = CurrentConn();
  if (!conn) return ErrSocketClosed();
  if (payload.size() >= kFrameSizeLimit) {
    return util::WithCauses(fmt::format("{} (got {} bytes, max {} bytes)", ErrFrameTooLarge(),
                                        payload.size(), kFrameSizeLimit),
                            {ErrFrameTooLarge()});
  }
  std::vector<uint8_t> header;
  {
    std::lock_guard<std::mutex> lk(header_mu_);
    header.swap(Header);
  }
  std::vector<uint8_t> buf(header.size() + kFrameLengthSize + payload.size());
  if (!header.empty()) std::memcpy(buf.data(), header.data(), header.size());
  size_t p = header.size();
  buf[p] = static_cast<uint8_t>(payload.size() >> 16);
  buf[p + 1] = static_cast<uint8_t>(payload.size() >> 8);
  buf[p + 2] = static_cast<uint8_t>(payload.size());
  if (!payload.empty()) std::memcpy(buf.data() + p + kFrameLengthSize, payload.data(), payload.size());
  std::optional<util::TimePoint> deadline;
  if (WriteTimeout > util::Duration::zero()) deadline = util::Clock::now() + WriteTimeout;
  return conn->WriteQueued(WSMessageType::kBinary, std::move(buf), deadline);
}

void FrameSocket::WaitWritten(util::Duration limit) {
  if (std::shared_ptr<WSConn> conn = CurrentConn()) {
    (void)conn->WaitWritten(util::Clock::now() + limit);  // a late write fails with the close
  }
}

void FrameSocket::Close(int code) { CloseConn(code, nullptr); }

void FrameSocket::CloseConn(int code, const WSConn* only) {
  std::lock_guard<std::mutex> lk(mu_);
  std::shared_ptr<WSConn> conn;
  std::optional<util::Context> ctx;
  {
    std::lock_guard<std::mutex> slk(state_mu_);
    conn = conn_;
    ctx = ctx_;
  }
  if (!conn || (only && conn.get() != only)) return;

  // The context ends first: the read pump then takes the end of its read
  // (cancelled by the closing handshake) for the orderly close it is.
  if (ctx) ctx->Cancel();
  if (code > 0) {
    util::Error err = conn->WriteClose(static_cast<uint16_t>(code), "",
                                       util::Clock::now() + std::chrono::seconds(1));
    if (!err.ok()) log_->Warnf("Error sending close message: {}", err);
  }
  if (util::Error err = conn->CloseNetwork(); !err.ok())
    log_->Errorf("Error closing websocket: {}", err);
  {
    std::lock_guard<std::mutex> slk(state_mu_);
    conn_.reset();
    ctx_.reset();
  }

  std::function<void(bool)> cb;
  {
    std::lock_guard<std::mutex> clk(cb_mu_);
    cb = on_disconnect_;
  }
  if (cb) {
    bool remote = code == 0;
    std::lock_guard<std::mutex> tlk(threads_mu_);
    threads_.emplace_back([cb, remote] { cb(remote); });
  }
}

}  // namespace transport
