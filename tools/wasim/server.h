// The simulated service: a WebSocket server on a local address at a free
// port. Each accepted connection becomes a Connection; with a handler set,
// the handler runs for it on a task of its own (this is where the service's
// behaviour lives), otherwise connections wait to be taken with Accept.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "socket/websocket.h"
#include "socket/websocket_listener.h"
#include "tools/wasim/cert_chain.h"
#include "tools/wasim/connection.h"
#include "util/channel.h"
#include "util/context.h"
#include "util/logger.h"
#include "util/result.h"

namespace wasim {

class Server {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    uint16_t port = 0;  // 0: a free port
    // Serve wss:// with this certificate and key instead of plain ws://.
    std::optional<transport::WSServerTLS> tls;
    util::LoggerPtr log;
    // The static key and certificate payload the service presents. Unset:
    // a static key made once per server and a chain for it from the
    // server's own certificate authority (see CertRootKey).
    std::function<ServerIdentity()> identity;
    // Runs per connection on a task of its own. Unset: Accept hands
    // connections out.
    std::function<void(std::shared_ptr<Connection>)> handler;
    // A simulated network delay on every connection (none by default).
    Latency latency;
  };

  static util::Result<std::unique_ptr<Server>> Start(Options opts);
  // Stops listening, closes every connection and waits for all tasks.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uint16_t Port() const { return listener_->Port(); }
  // The chat endpoint address on this server.
  std::string URL() const;
  ServerIdentity Identity();
  // The root of the default identity's certificate chain; clients of this
  // server are given it in place of the real service's root.
  const store::Key32& CertRootKey() const { return cert_authority_.RootPublicKey(); }
  const CertAuthority& Authority() const { return cert_authority_; }

  util::Result<std::shared_ptr<Connection>> Accept(util::Duration timeout);
  std::vector<std::shared_ptr<Connection>> Connections() const;
  void Stop();

 private:
  explicit Server(Options opts);
  void AcceptLoop();

  Options opts_;
  util::LoggerPtr log_;
  std::unique_ptr<transport::WSListener> listener_;
  util::Context ctx_;
  std::thread acceptor_;
  util::Channel<std::shared_ptr<Connection>> pending_{1024};
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Connection>> conns_;
  std::vector<std::thread> handlers_;
  std::optional<util::crypto::X25519KeyPair> default_key_;
  CertAuthority cert_authority_;
  std::atomic<uint64_t> next_id_{1};
  std::once_flag stop_once_;
};

}  // namespace wasim
