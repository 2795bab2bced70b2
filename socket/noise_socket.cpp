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
  ns->fs_->SetOnDisconnect([weak, on_disconnect](bool remote) {
    if (auto self = weak.lock(); self && on_disconnect) on_disconnect(self, remote);
  });
  std::optional<util::Context> ctx = ns->fs_->Context();
  if (ctx) {
    ns->consumer_ = std::thread(&NoiseSocket::Consume, weak, ns->fs_->Frames, *ctx, ns->stop_consumer_);
  }
  return ns;
}

NoiseSocket::~NoiseSocket() {
  stop_consumer_.Cancel();
  // The consumer may drop the last reference itself, inside the frame
  // callback; it touches nothing of this object after that.
  util::JoinOrDetach(consumer_);
}

// Holds only a weak reference between frames, so the socket can be released
// while the consumer waits.
void NoiseSocket::Consume(std::weak_ptr<NoiseSocket> weak, std::shared_ptr<util::Channel<Frame>> frames,
                          util::Context ctx, util::Context stop) {
  util::Context wait = util::Context::WithCancel(ctx);
  uint64_t link = stop.OnCancel([wait] { wait.Cancel(); });
  for (;;) {
    Frame frame;
    if (frames->Recv(wait, frame) != util::ChanStatus::kOk) break;
    if (stop.Done()) break;  // a frame that raced with Stop is not handled
    std::shared_ptr<NoiseSocket> self = weak.lock();
    if (!self) break;
    self->HandleFrame(frame);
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
