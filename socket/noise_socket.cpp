#include "socket/noise_socket.h"
#include "util/thread.h"

namespace transport {

const util::Error& ErrNonceExhausted() {
  static const util::Error err = util::Error::New("noise nonce counter exhausted");
  return err;
}

NoiseSocket::NoiseSocket(std::shared_ptr<FrameSocket> fs, util::gcm::AESGCMPtr write_key,
                         util::gcm::AESGCMPtr read_key, FrameHandler on_frame)
    : fs_(std::move(fs)),
      on_frame_(std::move(on_frame)),
      transport_(std::move(write_key), std::move(read_key)),
      stop_consumer_(util::Context::WithCancel(util::Context::Background())) {}

util::Result<std::shared_ptr<NoiseSocket>> NoiseSocket::New(std::shared_ptr<FrameSocket> fs,
                                                            util::gcm::AESGCMPtr write_key,
                                                            util::gcm::AESGCMPtr read_key,
                                                            FrameHandler on_frame,
                                                            DisconnectHandler on_disconnect) {
  if (!fs) return util::Error::New("no frame socket");
  if (!write_key || !read_key) return util::Error::New("missing transport key");
  std::shared_ptr<NoiseSocket> ns(
      new NoiseSocket(std::move(fs), std::move(write_key), std::move(read_key), std::move(on_frame)));
  std::weak_ptr<NoiseSocket> weak = ns;
  ns->fs_->SetOnDisconnect([weak, on_disconnect = std::move(on_disconnect)](bool remote) {
    if (auto self = weak.lock(); self && on_disconnect) on_disconnect(self, remote);
  });
  ns->ctx_ = ns->fs_->Context();
  if (ns->ctx_) ns->StartConsumer();
  return ns;
}

NoiseSocket::~NoiseSocket() {
  stop_consumer_.Cancel();
  // A consumer may drop the last reference itself, inside the frame
  // callback; it touches nothing of this object after that. The others
  // are between frames (no callback of theirs holds the socket) and end
  // on the cancel.
  std::lock_guard<std::mutex> lk(consumers_mu_);
  for (std::thread& t : consumers_) util::JoinOrDetach(t);
}

void NoiseSocket::StartConsumer() {
  std::lock_guard<std::mutex> lk(consumers_mu_);
  if (!ctx_ || stop_consumer_.Done()) return;
  consumers_.emplace_back(&NoiseSocket::Consume, weak_from_this(), fs_->Frames, turn_, *ctx_,
                          stop_consumer_);
}

struct NoiseSocket::ReaderScope {
  NoiseSocket* socket;
  ReadTurn* turn;
  bool holding = true;
  bool direct = false;  // a DirectReader's: nothing to hand over
};

thread_local NoiseSocket::ReaderScope* NoiseSocket::current_reader_ = nullptr;

NoiseSocket::DirectReader::DirectReader()
    : scope_(std::make_unique<ReaderScope>(ReaderScope{nullptr, nullptr, true, true})),
      previous_(current_reader_) {
  current_reader_ = scope_.get();
}

NoiseSocket::DirectReader::~DirectReader() { current_reader_ = previous_; }

bool NoiseSocket::ReleaseReader() {
  ReaderScope* scope = current_reader_;
  if (scope == nullptr) return false;
  if (scope->direct) return true;
  if (!scope->holding) return false;
  bool free_consumer;
  {
    std::lock_guard<std::mutex> lk(scope->turn->mu);
    scope->turn->taken = false;
    free_consumer = scope->turn->idle > 0;
  }
  scope->holding = false;
  if (free_consumer) {
    scope->turn->cv.notify_one();
  } else {
    // Every other consumer is in a callback of its own (or there is none
    // yet): one more takes the turn.
    scope->socket->StartConsumer();
  }
  return true;
}

// Holds only a weak reference between frames, so the socket can be released
// while the consumer waits. The consumer holding the turn receives, opens
// and hands over one frame at a time, so frames are opened in counter order
// and reach the callback in order. It keeps the turn from frame to frame
// until a callback releases it (or the socket ends); then it waits for the
// turn again once its callback returns.
void NoiseSocket::Consume(const std::weak_ptr<NoiseSocket>& weak,
                          const std::shared_ptr<util::Channel<Frame>>& frames,
                          std::shared_ptr<ReadTurn> turn, const util::Context& ctx,
                          const util::Context& stop) {
  util::Context wait = util::Context::WithCancel(ctx);
  uint64_t link = stop.OnCancel([wait, turn] {
    wait.Cancel();
    std::lock_guard<std::mutex> lk(turn->mu);
    turn->cv.notify_all();
  });
  for (bool ended = false; !ended;) {
    {
      std::unique_lock<std::mutex> lk(turn->mu);
      ++turn->idle;
      turn->cv.wait(lk, [&] { return !turn->taken || wait.Done(); });
      --turn->idle;
      if (wait.Done()) break;
      turn->taken = true;
    }
    ReaderScope scope{nullptr, turn.get()};
    while (scope.holding) {
      Frame frame;
      // A frame that raced with Stop is not handled.
      std::shared_ptr<NoiseSocket> self;
      if (frames->Recv(wait, frame) != util::ChanStatus::kOk || stop.Done() ||
          !(self = weak.lock())) {
        ended = true;
        break;
      }
      scope.socket = self.get();
      ReaderScope* outer = current_reader_;
      current_reader_ = &scope;
      self->HandleFrame(frame);
      current_reader_ = outer;
    }
    if (scope.holding) {
      {
        std::lock_guard<std::mutex> lk(turn->mu);
        turn->taken = false;
      }
      turn->cv.notify_one();
    }
  }
  stop.RemoveOnCancel(link);
  wait.Cancel();
}

void NoiseSocket::HandleFrame(const Frame& frame) {
  auto plaintext = transport_.Open(frame);
  if (!plaintext.ok()) {
    if (plaintext.error().Is(ErrNonceExhausted())) return CloseExhausted("read");
    fs_->Log()->Warnf("Failed to decrypt frame: {}", plaintext.error());
    return;
  }
  if (on_frame_) on_frame_(std::move(plaintext).value());
  // The frame just handled used the last nonce: no later one could be
  // opened without reusing it.
  if (transport_.ReadExhausted()) CloseExhausted("read");
}

util::Error NoiseSocket::SendFrame(util::ByteView plaintext) {
  util::Error err;
  {
    std::lock_guard<std::mutex> lk(write_lock_);
    auto ciphertext = transport_.Seal(plaintext);
    err = ciphertext.ok() ? fs_->SendFrame(*ciphertext) : ciphertext.error();
  }
  // Closed right after the frame with the last nonce went out, so nothing
  // is ever sealed twice under one nonce.
  if (transport_.WriteExhausted()) CloseExhausted("write");
  return err;
}

void NoiseSocket::CloseExhausted(const char* direction) {
  bool expected = false;
  if (!exhausted_.compare_exchange_strong(expected, true) || destroyed_.load()) return;
  fs_->Log()->Warnf("Noise {} counter exhausted, closing the connection", direction);
  // The frames sealed before (the last one included) leave first.
  fs_->WaitWritten(std::chrono::seconds(1));
  // As a lost connection: the owner's disconnect callback runs and the
  // usual reconnect makes a new session with new keys.
  fs_->Close(0);
}

void NoiseSocket::Stop(bool disconnect) {
  bool expected = false;
  if (!destroyed_.compare_exchange_strong(expected, true)) return;
  stop_consumer_.Cancel();
  fs_->ClearOnDisconnect();
  if (disconnect) fs_->Close(kCloseNormal);
}

}  // namespace transport
