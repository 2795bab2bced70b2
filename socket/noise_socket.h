// The encrypted connection that a finished Noise handshake produces. Every
// frame is sealed with AES-256-GCM under a per-direction key and counter.
// A consumer task decrypts incoming frames and hands them, one at a time
// and in order, to the frame callback. A callback that goes on to work that
// may wait for later frames releases the reader first (ReleaseReader); a
// second consumer then reads on while it works.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "socket/frame_socket.h"
#include "socket/noise_transport.h"
#include "util/context.h"
#include "util/crypto.h"
#include "util/result.h"

namespace transport {

class NoiseSocket : public std::enable_shared_from_this<NoiseSocket> {
  // The reader in a frame callback on this thread.
  struct ReaderScope;
  static thread_local ReaderScope* current_reader_;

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
  // Called from the frame callback: the frames after this one go to another
  // consumer while the callback goes on, so it may wait for them. The frames
  // the callback saw so far keep their order; the callback must put its own
  // ordering on what it does after the release. False (and nothing done)
  // when the caller is not in a consumer's callback or already released it.
  static bool ReleaseReader();

  // For code that hands frames to a frame callback itself instead of
  // through a socket (benchmarks and tests driving a client directly): while
  // one lives, the calling thread counts as a reader in a callback, and
  // ReleaseReader succeeds there without doing anything, as nothing else
  // reads.
  class DirectReader {
   public:
    DirectReader();
    ~DirectReader();
    DirectReader(const DirectReader&) = delete;
    DirectReader& operator=(const DirectReader&) = delete;

   private:
    std::unique_ptr<ReaderScope> scope_;
    ReaderScope* previous_;
  };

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
  // Which consumer reads: one at a time, in turn.
  struct ReadTurn {
    std::mutex mu;
    std::condition_variable cv;
    bool taken = false;
    int idle = 0;  // consumers waiting for the turn
  };
  static void Consume(const std::weak_ptr<NoiseSocket>& weak,
                      const std::shared_ptr<util::Channel<Frame>>& frames,
                      std::shared_ptr<ReadTurn> turn, const util::Context& ctx,
                      const util::Context& stop);
  // Starts one more consumer.
  void StartConsumer();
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
  std::shared_ptr<ReadTurn> turn_ = std::make_shared<ReadTurn>();
  std::optional<util::Context> ctx_;  // the frame socket's, for the consumers
  std::mutex consumers_mu_;
  // The first consumer, then those started when a callback released the
  // reader and no other consumer was free to take over.
  std::vector<std::thread> consumers_;
};

}  // namespace transport
