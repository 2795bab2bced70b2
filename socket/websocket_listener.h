// A WebSocket server on a local address, for the simulator and the tests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "socket/websocket.h"

namespace transport {

// A listening WebSocket server on a local address (used by the simulator).
class WSListener {
 public:
  virtual ~WSListener() = default;
  virtual uint16_t Port() const = 0;
  // Waits for the next connection whose opening handshake completed; fails
  // on timeout, cancellation or after Close.
  virtual util::Result<WSConnPtr> Accept(const util::Context& ctx) = 0;
  // Stops listening; a pending Accept fails.
  virtual void Close() = 0;
};

// Certificate chain and private key (PEM files) of a wss:// server.
struct WSServerTLS {
  std::string CertFile;
  std::string KeyFile;
};

// Listens on host (for example "127.0.0.1") at port (0 picks a free port),
// over TLS when tls is given.
util::Result<std::unique_ptr<WSListener>> ListenWebSocket(const std::string& host, uint16_t port,
                                                          const WSServerTLS* tls = nullptr);

}  // namespace transport
