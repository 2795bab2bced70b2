// The lowest layer of the connection to the service: one WebSocket carrying
// length-prefixed frames (3 bytes of big-endian length, then the payload)
// in binary messages. The first frame sent carries the connection header in
// front of it. Incoming data is reassembled into whole frames whatever the
// message boundaries, and every frame is handed to one consumer through
// Frames. No encryption happens here.
//
// The library's transport layer lives in namespace `transport` (a namespace
// called `socket` would collide with the C library's socket()).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "socket/frame.h"
#include "socket/frame_assembler.h"
#include "socket/websocket.h"
#include "util/channel.h"
#include "util/context.h"
#include "util/error.h"
#include "util/logger.h"

namespace transport {

// The connection header of the messaging client: "WA", then 6 and 3.
inline constexpr uint8_t kWAConnHeader[4] = {0x57, 0x41, 6, 3};

// Payloads must be shorter than this (the length field is 24 bits).
inline constexpr size_t kFrameSizeLimit = size_t{1} << 24;

// Fixed errors of the frame socket (match with Is).
const util::Error& ErrFrameTooLarge();        // "frame too large"
const util::Error& ErrSocketClosed();         // "frame socket is closed"
const util::Error& ErrSocketAlreadyOpen();    // "frame socket is already open"

class FrameSocket {
 public:
  explicit FrameSocket(util::LoggerPtr log);
  // Tears the connection down if still open (without calling OnDisconnect)
  // and waits for the socket's own tasks.
  ~FrameSocket();
  FrameSocket(const FrameSocket&) = delete;
  FrameSocket& operator=(const FrameSocket&) = delete;

  // Set by the creator before Connect.
  std::string URL;
  HeaderMap HTTPHeaders;
  // Complete incoming frames, in arrival order, for one consumer. Unbuffered
  // by default: a slow consumer holds up reading.
  std::shared_ptr<util::Channel<Frame>> Frames;
  // Write deadline per frame; zero means none.
  util::Duration WriteTimeout{};
  // Sent in front of the first outgoing frame, then cleared.
  std::vector<uint8_t> Header;
  WSDialer Dialer;

  // Called once, on a task of its own, when the connection closes: remote is
  // true when it was lost or closed by the peer (Close(0)).
  void SetOnDisconnect(std::function<void(bool remote)> fn);
  void ClearOnDisconnect() { SetOnDisconnect(nullptr); }

  // Cancelling ctx aborts the dial.
  util::Error Connect(const util::Context& ctx = util::Context::Background());
  // One frame as one binary message, queued behind the earlier ones: it
  // returns once the frame is handed to the connection, not once it left.
  // A write that fails later breaks the connection, so what waits for an
  // answer to the frame sees a lost connection. No lock of its own: the
  // layer above serialises writers.
  util::Error SendFrame(util::ByteView payload);
  // Waits (at most `limit`) until the frames handed to SendFrame have left
  // or failed.
  void WaitWritten(util::Duration limit);
  // code 0: the connection was lost or closed by the peer; a positive code
  // is a close status to send first.
  void Close(int code);
  bool IsConnected() const;
  // The connection's context, cancelled when it closes; empty when closed.
  std::optional<util::Context> Context() const;
  const util::LoggerPtr& Log() const { return log_; }

 private:
  void ReadPump(const std::shared_ptr<WSConn>& conn, util::Context ctx);
  std::shared_ptr<WSConn> CurrentConn() const;
  // Close, limited to the given connection when `only` is set.
  void CloseConn(int code, const WSConn* only);

  util::LoggerPtr log_;
  // Connect and Close.
  std::mutex mu_;
  // Guards the connection pointer and context for readers outside mu_.
  mutable std::mutex state_mu_;
  std::shared_ptr<WSConn> conn_;
  std::optional<util::Context> ctx_;
  std::mutex header_mu_;
  std::mutex cb_mu_;
  std::function<void(bool)> on_disconnect_;
  // Read pumps and disconnect callbacks; joined on destruction.
  std::mutex threads_mu_;
  std::vector<std::thread> threads_;
};

}  // namespace transport
