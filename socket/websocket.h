// A WebSocket connection (RFC 6455) with a blocking, thread-safe interface:
// one reader task and any number of writers. Each connection runs its own
// I/O thread; the interface never exposes the networking library.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "socket/ws_url.h"
#include "util/context.h"
#include "util/crypto.h"
#include "util/error.h"
#include "util/result.h"

namespace transport {

// Header name to values, sent with the opening request.
using HeaderMap = std::map<std::string, std::vector<std::string>>;

enum class WSMessageType : int { kText = 1, kBinary = 2 };

struct WSMessage {
  WSMessageType type = WSMessageType::kBinary;
  std::shared_ptr<const std::vector<uint8_t>> data;
};

// Close status "no status received": its close message has an empty payload.
inline constexpr uint16_t kCloseNoStatus = 1005;
inline constexpr uint16_t kCloseNormal = 1000;

// Largest single WebSocket message accepted. Frames are at most 16 MiB and
// may share a message; anything far beyond that is refused rather than
// buffered without bound.
inline constexpr size_t kMaxWebSocketMessage = 64u << 20;

// How to reach the server.
struct WSDialer {
  // Returns the proxy URL for a target URL, or an empty text for a direct
  // connection. Left unset, connections are direct.
  std::function<util::Result<std::string>(const std::string& url)> Proxy;
  // Extra PEM file of trusted certificates, added to the system store
  // (tests with their own certificate authority use it).
  std::string ExtraCAFile;
  // Limit for the whole dial: name lookup, TCP connect, TLS and the
  // WebSocket upgrade.
  util::Duration Timeout{std::chrono::seconds(20)};
};

// True for failures of the network itself (refused, reset, unreachable,
// timed out, a name server that cannot be reached) anywhere in err's chain.
// A malformed address, a certificate that does not verify, a refused
// upgrade or a refused proxy are not: retrying them cannot help.
bool IsNetworkFailure(const util::Error& err);

class WSConn {
 public:
  virtual ~WSConn() = default;

  // Blocks until one whole message has arrived. One reader at a time.
  virtual util::Error Read(WSMessage& out) = 0;
  // Writes one message; a deadline that passes breaks the connection (like
  // any timed-out socket write) and returns an error.
  virtual util::Error Write(WSMessageType type, util::ByteView data,
                            std::optional<util::TimePoint> deadline) = 0;
  // Queues one message behind the earlier ones and returns without waiting
  // for the network; waits only while the queue is full. A write that fails
  // or is still unfinished at the deadline breaks the connection (the
  // pending Read fails); later writes are refused with its error.
  virtual util::Error WriteQueued(WSMessageType type, std::vector<uint8_t> data,
                                  std::optional<util::TimePoint> deadline) = 0;
  // Waits until every queued write has ended (left or failed); false when
  // the deadline came first.
  virtual bool WaitWritten(util::TimePoint deadline) = 0;
  // Sends a close message with the status (empty payload for 1005) and
  // waits for the peer's answer until the deadline.
  virtual util::Error WriteClose(uint16_t code, std::string_view reason, util::TimePoint deadline) = 0;
  // Closes the network connection; pending reads and writes fail.
  virtual util::Error CloseNetwork() = 0;
  // Called on the connection's I/O thread when the peer's close message
  // arrives, before the pending Read fails. The connection answers the close
  // itself with the same status. Must not block.
  virtual void SetCloseHandler(std::function<void(uint16_t code, std::string reason)> fn) = 0;
  // The close status the peer sent, once it did.
  virtual std::optional<uint16_t> PeerCloseCode() const = 0;
  // Request headers (server side) or response headers (client side).
  virtual HeaderMap PeerHeaders() const = 0;
};

using WSConnPtr = std::shared_ptr<WSConn>;

// Dials a ws:// or wss:// address. wss verifies the server's certificate and
// host name against the system's trusted certificates.
// Cancelling ctx aborts a dial in progress.
util::Result<WSConnPtr> DialWebSocket(const std::string& url, const HeaderMap& headers,
                                      const WSDialer& dialer,
                                      const util::Context& ctx = util::Context::Background());

}  // namespace transport
