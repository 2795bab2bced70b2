// The encrypted connection that a finished Noise handshake produces. Every
// frame is sealed with AES-256-GCM under a per-direction key and counter.
// One consumer task decrypts incoming frames and hands them, one at a time
// and in order, to the frame callback.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "socket/frame_socket.h"
#include "socket/noise_transport.h"
#include "util/context.h"
#include "util/crypto.h"
#include "util/result.h"

namespace transport {

class NoiseSocket : public std::enable_shared_from_this<NoiseSocket> {
 public:
  using FrameHandler = std::function<void(util::Bytes plaintext)>;
  using DisconnectHandler = std::function<void(std::shared_ptr<NoiseSocket> socket, bool remote)>;

  // Takes the frame socket over, routes its disconnect to on_disconnect and
  // starts the consumer task on the frame socket's context and queue.
  static util::Result<std::shared_ptr<NoiseSocket>> New(std::shared_ptr<FrameSocket> fs,
                                                        util::gcm::AESGCMPtr write_key,
                                                        util::gcm::AESGCMPtr read_key,
                                                        FrameHandler on_frame,
                                                        DisconnectHandler on_disconnect);
  // Ends the consumer (without closing the connection) and waits for it
  // unless called from it.
  ~NoiseSocket();
  NoiseSocket(const NoiseSocket&) = delete;
  NoiseSocket& operator=(const NoiseSocket&) = delete;

  // Seals with the next write counter and sends, as one step under the write
  // lock, so frames leave in counter order. The counter advances even when
  // the send fails; send errors are returned and do not stop the socket.
  // Once either counter has used its last value the connection is closed
  // as lost (the disconnect callback runs) and sending fails with
  // ErrNonceExhausted.
  util::Error SendFrame(util::ByteView plaintext);
  // Only the first call acts: ends the consumer, detaches the disconnect
  // callback (a stop asked for raises none) and, when disconnect is set,
  // closes the connection with status 1000.
  void Stop(bool disconnect);
  bool IsConnected() const { return fs_->IsConnected(); }
  std::optional<util::Context> Context() const { return fs_->Context(); }

  const std::shared_ptr<FrameSocket>& FrameSock() const { return fs_; }
  uint64_t WriteCounter() const { return transport_.WriteCounter(); }
  uint64_t ReadCounter() const { return transport_.ReadCounter(); }
  // Tests only: see NoiseTransport::SetCountersForTest.
  void SetCountersForTest(uint64_t write, uint64_t read) {
    transport_.SetCountersForTest(write, read);
  }

 private:
  NoiseSocket(std::shared_ptr<FrameSocket> fs, util::gcm::AESGCMPtr write_key,
              util::gcm::AESGCMPtr read_key, FrameHandler on_frame);
  static void Consume(std::weak_ptr<NoiseSocket> weak, std::shared_ptr<util::Channel<Frame>> frames,
                      util::Context ctx, util::Context stop);
  void HandleFrame(const Frame& frame);
  void CloseExhausted(const char* direction);

  std::shared_ptr<FrameSocket> fs_;
  FrameHandler on_frame_;
  NoiseTransport transport_;
  std::mutex write_lock_;
  std::atomic<bool> destroyed_{false};
  std::atomic<bool> exhausted_{false};
  // Cancelled by Stop to end the consumer.
  util::Context stop_consumer_;
  std::thread consumer_;
};

}  // namespace transport
