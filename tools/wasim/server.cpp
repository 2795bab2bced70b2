/*
 * Accepts WebSocket connections on one thread and passes each on, either to a handler thread of
 * its own or to a bounded queue that Accept reads. Start opens the listener before it launches
 * AcceptLoop, which uses it without a lock. The mutex guards the connection list, the handler
 * threads and the default key. Stop undoes all this in a fixed order and runs once.
 */
#include "tools/wasim/server.h"

#include "util/format.h"

namespace wasim {

Server::Server(Options opts)
    : opts_(std::move(opts)),
      log_(opts_.log ? opts_.log : util::NoopLogger()),
      ctx_(util::Context::WithCancel(util::Context::Background())) {}

util::Result<std::unique_ptr<Server>> Server::Start(Options opts) {
  std::unique_ptr<Server> s(new Server(std::move(opts)));
  auto l = transport::ListenWebSocket(s->opts_.host, s->opts_.port, s->opts_.tls ? &*s->opts_.tls : nullptr);
  if (!l.ok())
    return util::Wrap(l.error(), "failed to listen on {}:{}", s->opts_.host, s->opts_.port);
  s->listener_ = std::move(l).value();
  s->acceptor_ = std::thread([srv = s.get()] { srv->AcceptLoop(); });
  return s;
}

Server::~Server() { Stop(); }

std::string Server::URL() const {
  return fmt::format("{}://{}:{}/ws/chat", opts_.tls ? "wss" : "ws", opts_.host, Port());
}

// A configured identity is fetched without the lock. The default key is made on the first call and
// kept, so later calls present the same key.
ServerIdentity Server::Identity() {
  if (opts_.identity) return opts_.identity();
  std::lock_guard<std::mutex> lk(mu_);
  if (!default_key_) default_key_ = util::crypto::X25519KeyPair::Generate();
  return ServerIdentity{*default_key_, cert_authority_.Chain(default_key_->pub)};
}

void Server::AcceptLoop() {
  for (;;) {
    auto ws = listener_->Accept(ctx_);
    if (!ws.ok()) break;
    uint64_t id = next_id_++;
    auto conn = std::make_shared<Connection>(id, *ws, log_->Sub(fmt::format("Conn{}", id)));
    conn->SetLatency(opts_.latency);
    conn->Start();
    log_->Debugf("Accepted connection {}", id);
    std::lock_guard<std::mutex> lk(mu_);
    conns_.push_back(conn);
    if (opts_.handler) {
      handlers_.emplace_back([h = opts_.handler, conn] { h(conn); });
    } else if (pending_.TrySend(conn) != util::ChanStatus::kOk) {
      log_->Warnf("Too many connections waiting to be accepted, dropping {}", id);
      conn->Drop();
    }
  }
}

util::Result<std::shared_ptr<Connection>> Server::Accept(util::Duration timeout) {
  std::shared_ptr<Connection> c;
  switch (pending_.RecvFor(ctx_, c, timeout)) {
    case util::ChanStatus::kOk:
      return c;
    case util::ChanStatus::kTimeout:
      return util::Error::New("timed out waiting for a connection");
    default:
      return util::Error::New("server stopped");
  }
}

// A snapshot that also holds connections already closed, since entries leave the list only in
// Stop.
std::vector<std::shared_ptr<Connection>> Server::Connections() const {
  std::lock_guard<std::mutex> lk(mu_);
  return conns_;
}

// Must not be called from a handler, which would then join its own thread.
void Server::Stop() {
  std::call_once(stop_once_, [this] {
    ctx_.Cancel();
    listener_->Close();
    // Once this thread has ended, no connection or handler can be added, so the lists taken below
    // are complete.
    if (acceptor_.joinable()) acceptor_.join();
    pending_.Close();
    std::vector<std::shared_ptr<Connection>> conns;
    std::vector<std::thread> handlers;
    {
      std::lock_guard<std::mutex> lk(mu_);
      // Copied out so that the joins run without mu_, which a handler may need, for instance
      // through Identity.
      conns = conns_;
      handlers.swap(handlers_);
    }
    // Ending the connections ends the handlers waiting on them.
    for (auto& c : conns) c->Drop();
    for (auto& t : handlers) t.join();
    while (pending_.TryRecv()) {
    }
    std::lock_guard<std::mutex> lk(mu_);
    conns_.clear();
  });
}

}  // namespace wasim
