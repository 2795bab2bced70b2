/*
 * Runs the service's end of a client connection. A reader thread takes WebSocket messages, strips
 * the connection header and feeds the rest to the frame assembler, whose frames go through OnFrame
 * into a queue that RecvFrame empties. Handshake uses that queue to agree on keys and then sets
 * noise_, which the encrypted send and receive calls need. Outgoing frames are recorded and
 * written under write_mu_, while mu_ guards what the reader shares with callers. The reader's exit
 * marks the connection closed.
 */
#include "tools/wasim/connection.h"

#include <chrono>
#include <cstring>

#include "socket/frame_socket.h"
#include "socket/noise_handshake.h"
#include "tools/wasim/pbwire.h"
#include "util/format.h"

namespace wasim {

namespace {

constexpr size_t kConnHeaderSize = sizeof(transport::kWAConnHeader);

// HandshakeMessage fields and those of its parts.
constexpr uint32_t kClientHello = 2, kServerHello = 3, kClientFinish = 4;
// The same part numbers serve both hellos: the ephemeral key is read from the client's, and all
// three parts are written into the server's.
constexpr uint32_t kHelloEphemeral = 1, kHelloStatic = 2, kHelloPayload = 3;
constexpr uint32_t kFinishStatic = 1, kFinishPayload = 2;

util::Error Fail(std::string_view what) { return util::Error::New(std::string(what)); }

}  // namespace

Connection::Connection(uint64_t id, transport::WSConnPtr ws, util::LoggerPtr log)
    : id_(id),
      ws_(std::move(ws)),
      log_(log ? std::move(log) : util::NoopLogger()),
      closed_(util::Context::WithCancel(util::Context::Background())),
      assembler_(log_, [this](transport::Frame f) { OnFrame(std::move(f)); }) {}

// Drop must come before the join, because it wakes a paused reader and closes the network under a
// blocked read. The incoming delay line goes after the join, since the reader may push to it until
// it exits.
Connection::~Connection() {
  Drop();
  if (reader_.joinable()) reader_.join();
  delay_in_.reset();
  delay_out_.reset();
}

// When latency is off both pointers stay null, which OnFrame and SendRaw take as the sign to pass
// data straight through.
void Connection::SetLatency(const Latency& latency) {
  if (!latency.On()) return;
  delay_in_ = std::make_unique<DelayLine>(latency);
  delay_out_ = std::make_unique<DelayLine>(latency);
}

void Connection::Start() { reader_ = std::thread([this] { ReadLoop(); }); }

// Takes effect at the gate before the next read. A read already waiting still completes, and its
// message is processed as usual.
void Connection::PauseReading(bool paused) {
  std::lock_guard<std::mutex> lk(gate_mu_);
  paused_ = paused;
  gate_cv_.notify_all();
}

void Connection::ReadLoop() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lk(gate_mu_);
      // ending_ opens the gate even while paused; without it a paused reader would never exit and
      // the destructor's join would hang.
      gate_cv_.wait(lk, [&] { return !paused_ || ending_; });
      if (ending_) break;
    }
    transport::WSMessage msg;
    if (util::Error err = ws_->Read(msg); !err.ok()) {
      log_->Debugf("Connection {} ended: {}", id_, err);
      break;
    }
    if (msg.type != transport::WSMessageType::kBinary) {
      log_->Warnf("Connection {}: dropping text message", id_);
      continue;
    }
    {
      std::lock_guard<std::mutex> lk(mu_);
      // Copied before the header is cut off, so the raw record keeps the header bytes and the
      // message boundaries the client chose.
      raw_.push_back(*msg.data);
    }
    auto data = std::move(msg.data);
    if (!header_done_) {
      // The stream starts with the connection header, in front of the first
      // frame's length.
      size_t take = std::min(kConnHeaderSize - header_buf_.size(), data->size());
      header_buf_.insert(header_buf_.end(), data->begin(), data->begin() + take);
      if (header_buf_.size() < kConnHeaderSize) continue;
      header_done_ = true;
      // Just the first two bytes decide whether the header is accepted; the others are stored for
      // ConnHeader unchecked. A mismatch leaves the loop and so ends the connection.
      if (header_buf_[0] != 'W' || header_buf_[1] != 'A') {
        log_->Errorf("Connection {}: invalid connection header {}", id_,
                     util::HexEncode(header_buf_, true));
        break;
      }
      {
        std::lock_guard<std::mutex> lk(mu_);
        conn_header_ = header_buf_;
      }
      // A message that ended with the header has nothing left to feed.
      if (take == data->size()) continue;
      data = std::make_shared<const std::vector<uint8_t>>(data->begin() + take, data->end());
    }
    assembler_.Feed(std::move(data));
  }
  (void)ws_->CloseNetwork();  // the connection ends either way
  closed_.Cancel();  // before the queue closes, so a reader that sees it closed sees Closed()
  frames_.Close();
}

// Plain frames are recorded on arrival, before any simulated delay, so a record can exist before
// RecvFrame returns the frame.
void Connection::OnFrame(transport::Frame f) {
  bool encrypted;
  {
    std::lock_guard<std::mutex> lk(mu_);
    encrypted = noise_ != nullptr;
  }
  // Sealed frames are recorded when opened, together with their plaintext.
  if (!encrypted) Record({Direction::kIn, f.ToVector(), false, {}});
  if (delay_in_) {
    delay_in_->Push([this, f = std::move(f)]() mutable {
      // This runs later, when the reader may already have closed the queue. A failed send is then
      // expected, so it is logged just while the connection is open.
      if (frames_.TrySend(std::move(f)) != util::ChanStatus::kOk && !Closed()) {
        log_->Errorf("Connection {}: incoming frame queue full, dropping a frame", id_);
      }
    });
    return;
  }
  if (frames_.TrySend(std::move(f)) != util::ChanStatus::kOk) {
    log_->Errorf("Connection {}: incoming frame queue full, dropping a frame", id_);
  }
}

void Connection::Record(FrameRecord r) {
  std::lock_guard<std::mutex> lk(mu_);
  records_.push_back(std::move(r));
}

// With a delay line the bytes are copied, as the caller's view may be gone by the time of the
// write. Success then means queued, not written.
util::Error Connection::SendRaw(util::ByteView message) {
  if (delay_out_) {
    // Written later, in order; a failure then is the connection's end, which
    // the reader sees too.
    delay_out_->Push([this, copy = util::Bytes(message.begin(), message.end())] {
      if (util::Error err = ws_->Write(transport::WSMessageType::kBinary, copy, std::nullopt);
          !err.ok()) {
        log_->Debugf("Connection {}: delayed write failed: {}", id_, err);
      }
    });
    return {};
  }
  return ws_->Write(transport::WSMessageType::kBinary, message, std::nullopt);
}

util::Error Connection::SendText(std::string_view text) {
  return ws_->Write(transport::WSMessageType::kText, util::AsBytes(text), std::nullopt);
}

// The caller holds write_mu_. The length goes out in three bytes, high byte first: a payload of
// 70000 bytes (0x011170) starts with 01 11 70.
util::Error Connection::WriteFrameLocked(util::ByteView payload) {
  // Checked before the shifts below, which keep just the low 24 bits of the length.
  if (payload.size() > transport::kFrameMaxSize)
    return util::NewError("frame of {} bytes is too large", payload.size());
  util::Bytes buf(transport::kFrameLengthSize + payload.size());
  buf[0] = static_cast<uint8_t>(payload.size() >> 16);
  buf[1] = static_cast<uint8_t>(payload.size() >> 8);
  buf[2] = static_cast<uint8_t>(payload.size());
  if (!payload.empty()) std::memcpy(buf.data() + 3, payload.data(), payload.size());
  return SendRaw(buf);
}

// The record is made before the write, so it is there even if the write fails. Holding write_mu_
// over both keeps the records of outgoing frames in the order they are handed on.
util::Error Connection::SendFrame(util::ByteView payload) {
  std::lock_guard<std::mutex> wl(write_mu_);
  Record({Direction::kOut, util::Bytes(payload.begin(), payload.end()), false, {}});
  return WriteFrameLocked(payload);
}

// The background context is never cancelled, so the wait ends with a frame, a closed queue or the
// timeout, and the last two give different errors.
util::Result<transport::Frame> Connection::RecvFrame(util::Duration timeout) {
  transport::Frame f;
  switch (frames_.RecvFor(util::Context::Background(), f, timeout)) {
    case util::ChanStatus::kOk:
      return f;
    case util::ChanStatus::kClosed:
      return Fail("connection closed");
    default:
      return Fail("timed out waiting for a frame");
  }
}

bool Connection::Encrypted() const {
  std::lock_guard<std::mutex> lk(mu_);
  return noise_ != nullptr;
}

// The timeout applies separately to the client hello and the client finish, so the waiting can
// take up to twice as long. Nothing else should call RecvFrame meanwhile, or it would take a
// handshake message. On failure noise_ is not set and the connection is left open.
util::Result<HandshakeResult> Connection::Handshake(const ServerIdentity& identity,
                                                    util::Duration timeout) {
  HandshakeResult result;
  auto hello_frame = RecvFrame(timeout);
  if (!hello_frame.ok()) return util::Wrap(hello_frame.error(), "waiting for client hello");
  auto hello_msg = pbwire::Parse(*hello_frame);
  if (!hello_msg.ok()) return util::Wrap(hello_msg.error(), "failed to parse client hello");
  auto hello = hello_msg->Get(kClientHello);
  if (!hello) return Fail("handshake message without client hello");
  auto hello_fields = pbwire::Parse(*hello);
  if (!hello_fields.ok()) return util::Wrap(hello_fields.error(), "failed to parse client hello");
  auto client_eph = hello_fields->Get(kHelloEphemeral);
  if (!client_eph || client_eph->size() != 32) return Fail("client hello without a 32-byte ephemeral key");
  std::memcpy(result.client_ephemeral.data(), client_eph->data(), 32);

  // The reader stores the header before it feeds the first frame, so it is present once the hello
  // has arrived. It goes into the handshake hash, so both sides must have the same header bytes to
  // agree.
  std::optional<util::Bytes> header = ConnHeader();
  if (!header) return Fail("no connection header");

  // The mirror image of the initiator's steps.
  transport::NoiseHandshake hs;
  hs.Start(transport::kNoiseStartPattern, *header);
  hs.Authenticate(result.client_ephemeral);
  auto eph = util::crypto::X25519KeyPair::Generate();
  hs.Authenticate(eph.pub);
  // The order of mixing and encrypting is fixed by the pattern. The ephemeral-ephemeral secret
  // protects the static key, and then the static-ephemeral secret protects the certificate
  // payload. Swapping steps would give the client different keys, and its decryption would fail.
  if (auto err = hs.MixSharedSecretIntoKey(eph.priv, result.client_ephemeral); !err.ok())
    return err;
  util::Bytes static_ct = hs.Encrypt(identity.static_key.pub);
  if (auto err = hs.MixSharedSecretIntoKey(identity.static_key.priv, result.client_ephemeral);
      !err.ok())
    return err;
  util::Bytes payload_ct = hs.Encrypt(identity.cert_payload);

  util::Bytes server_hello;
  pbwire::AppendBytes(server_hello, kHelloEphemeral, eph.pub);
  pbwire::AppendBytes(server_hello, kHelloStatic, static_ct);
  pbwire::AppendBytes(server_hello, kHelloPayload, payload_ct);
  util::Bytes msg;
  pbwire::AppendBytes(msg, kServerHello, server_hello);
  if (auto err = SendFrame(msg); !err.ok()) return util::Wrap(err, "failed to send server hello");

  auto finish_frame = RecvFrame(timeout);
  if (!finish_frame.ok()) return util::Wrap(finish_frame.error(), "waiting for client finish");
  auto finish_msg = pbwire::Parse(*finish_frame);
  if (!finish_msg.ok()) return util::Wrap(finish_msg.error(), "failed to parse client finish");
  auto finish = finish_msg->Get(kClientFinish);
  if (!finish) return Fail("handshake message without client finish");
  auto finish_fields = pbwire::Parse(*finish);
  if (!finish_fields.ok())
    return util::Wrap(finish_fields.error(), "failed to parse client finish");
  auto static_field = finish_fields->Get(kFinishStatic);
  auto payload_field = finish_fields->Get(kFinishPayload);
  if (!static_field || !payload_field) return Fail("missing parts of client finish");

  // The client's static key has to be opened first, because the secret that protects its payload
  // is computed from it.
  auto client_static = hs.Decrypt(*static_field);
  if (!client_static.ok())
    return util::Wrap(client_static.error(), "failed to decrypt client static");
  if (client_static->size() != 32) {
    return util::NewError("unexpected length of client static plaintext {} (expected 32)",
                          client_static->size());
  }
  std::memcpy(result.client_static.data(), client_static->data(), 32);
  if (auto err = hs.MixSharedSecretIntoKey(eph.priv, result.client_static); !err.ok()) return err;
  auto payload = hs.Decrypt(*payload_field);
  if (!payload.ok()) return util::Wrap(payload.error(), "failed to decrypt client payload");
  result.client_payload = std::move(payload).value();

  auto keys = hs.ExtractFinalKeys();
  if (!keys.ok()) return keys.error();
  // The responder writes with the second key and reads with the first.
  auto write = util::gcm::Prepare(keys->second);
  auto read = util::gcm::Prepare(keys->first);
  if (!write.ok()) return write.error();
  if (!read.ok()) return read.error();
  {
    std::lock_guard<std::mutex> lk(mu_);
    // From here on Encrypted() is true and OnFrame leaves recording to RecvEncrypted. The lock is
    // needed because the reader thread looks at noise_ for each frame.
    noise_ = std::make_shared<transport::NoiseTransport>(*write, *read);
  }
  return result;
}

// Does not take write_mu_, since SendEncrypted calls it with that lock held. Each call uses up a
// counter, so sealed bytes that are never sent leave a gap the client will notice at the next
// frame.
util::Result<util::Bytes> Connection::Seal(util::ByteView plaintext) {
  std::shared_ptr<transport::NoiseTransport> noise;
  {
    std::lock_guard<std::mutex> lk(mu_);
    noise = noise_;
  }
  if (!noise) return Fail("handshake not done");
  return noise->Seal(plaintext);
}

util::Error Connection::SendEncrypted(util::ByteView plaintext) {
  // Held from sealing to writing: if two senders could interleave, frames might leave out of
  // counter order and fail to open at the client.
  std::lock_guard<std::mutex> wl(write_mu_);
  auto sealed = Seal(plaintext);
  if (!sealed.ok()) return sealed.error();
  Record({Direction::kOut, *sealed, true, util::Bytes(plaintext.begin(), plaintext.end())});
  return WriteFrameLocked(*sealed);
}

util::Result<util::Bytes> Connection::RecvEncrypted(util::Duration timeout) {
  std::shared_ptr<transport::NoiseTransport> noise;
  {
    std::lock_guard<std::mutex> lk(mu_);
    noise = noise_;
  }
  // Checked before taking a frame, so a call made too early leaves the queue untouched.
  if (!noise) return Fail("handshake not done");
  auto f = RecvFrame(timeout);
  if (!f.ok()) return f.error();
  auto pt = noise->Open(*f);
  // A frame that fails to open is recorded too, with empty plaintext, before the error is
  // returned.
  Record({Direction::kIn, f->ToVector(), true, pt.ok() ? *pt : util::Bytes{}});
  if (!pt.ok()) return util::Wrap(pt.error(), "failed to decrypt frame");
  return pt;
}

// The close message gets one second to be written. The network connection is dropped whether or
// not that works, and the result reports just the write.
util::Error Connection::Close(uint16_t code) {
  util::Error err = ws_->WriteClose(code, "", util::Clock::now() + std::chrono::seconds(1));
  Drop();
  return err;
}

// May be called more than once, as happens when Close is followed by the destructor. It does not
// wait for the reader, which is what marks the connection closed, so Closed() can still be false
// right after it returns.
void Connection::Drop() {
  {
    std::lock_guard<std::mutex> lk(gate_mu_);
    ending_ = true;
    gate_cv_.notify_all();
  }
  (void)ws_->CloseNetwork();  // the connection ends either way
}

// Depends on the reader having been started; without Start nothing cancels closed_, and the wait
// runs to its timeout.
bool Connection::WaitClosed(util::Duration timeout) const { return closed_.WaitFor(timeout); }

std::optional<util::Bytes> Connection::ConnHeader() const {
  std::lock_guard<std::mutex> lk(mu_);
  return conn_header_;
}

std::vector<util::Bytes> Connection::RawMessages() const {
  std::lock_guard<std::mutex> lk(mu_);
  return raw_;
}

// Returns a copy taken under the lock, so the caller can go through it while frames keep arriving.
std::vector<FrameRecord> Connection::Records() const {
  std::lock_guard<std::mutex> lk(mu_);
  return records_;
}

}  // namespace wasim
