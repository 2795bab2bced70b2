// The WebSocket server side: used by the simulator and the tests.
#include "socket/websocket_listener.h"

#include "socket/websocket_conn.h"
#include "util/channel.h"
#include "util/format.h"

namespace transport {

using namespace detail;

namespace {

template <class Conn>
class BeastListener final : public WSListener {
 public:
  explicit BeastListener(std::shared_ptr<ssl::context> tls = nullptr)
      : tls_(std::move(tls)), guard_(net::make_work_guard(ioc_)), acceptor_(ioc_), ready_(1024) {}
  ~BeastListener() override {
    Close();
    // Connections accepted but never handed out are closed here, on this
    // task, which joins their I/O threads.
    while (ready_.TryRecv()) {
    }
    next_.reset();
  }

  util::Error Listen(const std::string& host, uint16_t port) {
    beast::error_code ec;
    auto addr = net::ip::make_address(host, ec);
    if (ec) return FromEC(ec);
    tcp::endpoint ep(addr, port);
    acceptor_.open(ep.protocol(), ec);
    if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return FromEC(ec);
    port_ = acceptor_.local_endpoint().port();
    DoAccept();
    io_thread_ = std::thread([this] { ioc_.run(); });
    return {};
  }

  uint16_t Port() const override { return port_; }

  util::Result<WSConnPtr> Accept(const util::Context& ctx) override {
    for (;;) {
      std::shared_ptr<Conn> c;
      auto st = ready_.Recv(ctx, c);
      if (st == util::ChanStatus::kClosed) return util::Error::New("listener closed");
      if (st != util::ChanStatus::kOk)
        return !ctx.Err().ok() ? ctx.Err() : util::ErrDeadlineExceeded();
      c->StartIO();
      // A client that connects and then says nothing holds nobody up for long.
      auto err = c->ServerHandshake(util::Context::WithTimeout(ctx, std::chrono::seconds(10)));
      if (err.ok()) return WSConnPtr(std::move(c));
      if (ctx.Done()) return ctx.Err();
      // A failed opening handshake ends only that connection.
    }
  }

  void Close() override {
    std::lock_guard<std::mutex> lk(close_mu_);
    if (closed_) return;
    closed_ = true;
    if (io_thread_.joinable()) {
      net::post(ioc_, [this] {
        beast::error_code ec;
        acceptor_.close(ec);
      });
      guard_.reset();
      io_thread_.join();
    }
    ready_.Close();
  }

 private:
  void DoAccept() {
    next_ = std::make_shared<Conn>();
    if (tls_) next_->SetServerTLS(tls_);
    acceptor_.async_accept(next_->accept_target(), [this](beast::error_code ec) {
      if (ec) {
        if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;
        DoAccept();
        return;
      }
      beast::error_code ignored;
      next_->accept_target().set_option(tcp::no_delay(true), ignored);
      ready_.TrySend(std::move(next_));
      DoAccept();
    });
  }

  std::shared_ptr<ssl::context> tls_;
  net::io_context ioc_;
  net::executor_work_guard<net::io_context::executor_type> guard_;
  tcp::acceptor acceptor_;
  std::thread io_thread_;
  uint16_t port_ = 0;
  std::shared_ptr<Conn> next_;
  util::Channel<std::shared_ptr<Conn>> ready_;
  std::mutex close_mu_;
  bool closed_ = false;
};

}  // namespace

util::Result<std::unique_ptr<WSListener>> ListenWebSocket(const std::string& host, uint16_t port,
                                                          const WSServerTLS* tls) {
  if (!tls) {
    auto l = std::make_unique<BeastListener<PlainConn>>();
    if (auto err = l->Listen(host, port); !err.ok()) return err;
    return std::unique_ptr<WSListener>(std::move(l));
  }
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  beast::error_code ec;
  ctx->use_certificate_chain_file(tls->CertFile, ec);
  if (!ec) ctx->use_private_key_file(tls->KeyFile, ssl::context::pem, ec);
  if (ec) return util::NewError("failed to load the server certificate: {}", ec.message());
  auto l = std::make_unique<BeastListener<TLSConn>>(std::move(ctx));
  if (auto err = l->Listen(host, port); !err.ok()) return err;
  return std::unique_ptr<WSListener>(std::move(l));
}

}  // namespace transport
