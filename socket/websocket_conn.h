// The Boost.Beast WebSocket connection behind WSConn, shared by the dialer
// (websocket.cpp) and the listener (websocket_listener.cpp). Internal to the
// socket library. Every connection owns one io_context and one I/O thread;
// asynchronous operations run there and the calling task waits for their
// completion. No completion handler owns the connection, so a connection is
// always destroyed by an outside task, which joins the I/O thread.
#pragma once

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "socket/proxy_tunnel.h"
#include "socket/websocket.h"
#include "util/channel.h"
#include "util/format.h"

namespace transport::detail {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace websocket = boost::beast::websocket;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

inline constexpr std::chrono::seconds kCloseTimeout{1};
// Masking buffer of a client connection (and block size of its writes).
inline constexpr size_t kWriteBlock = 64u << 10;
// Bytes a connection queues for writing before writers wait for room (a
// larger single message is still taken when the queue is empty).
inline constexpr size_t kMaxQueuedWriteBytes = 8u << 20;

inline util::Error FromEC(const beast::error_code& ec) {
  if (!ec) return {};
  return util::Error::New(ec.message());
}

// A failure of the network itself; see IsNetworkFailure.
class NetworkFailureError : public util::ErrorBase {
 public:
  explicit NetworkFailureError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

inline util::Error NetworkFailure(std::string text) {
  return util::Error(std::make_shared<NetworkFailureError>(std::move(text)));
}

// Errors of the network (as opposed to the address, the certificate or the
// server's answer): worth another try later.
inline bool IsNetworkCode(const beast::error_code& ec) {
  namespace e = net::error;
  return ec == e::connection_refused || ec == e::connection_reset || ec == e::connection_aborted ||
         ec == e::host_unreachable || ec == e::network_unreachable || ec == e::network_down ||
         ec == e::network_reset || ec == e::timed_out || ec == e::broken_pipe || ec == e::eof ||
         ec == e::host_not_found_try_again || ec == beast::error::timeout ||
         ec == ssl::error::stream_truncated;
}

inline util::Error DialFailure(const beast::error_code& ec) {
  return IsNetworkCode(ec) ? NetworkFailure(ec.message()) : FromEC(ec);
}

// One completion that a blocked task waits for.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  beast::error_code ec;

  // Notifies under the lock: the waiter owns this object and may destroy it
  // as soon as it sees `done`, so nothing here may run after the unlock.
  void Set(const beast::error_code& e) {
    std::lock_guard<std::mutex> lk(mu);
    ec = e;
    done = true;
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return done; });
  }
  // False when the deadline passed first.
  bool WaitUntil(std::optional<util::TimePoint> until) {
    std::unique_lock<std::mutex> lk(mu);
    if (!until) {
      cv.wait(lk, [&] { return done; });
      return true;
    }
    return cv.wait_until(lk, *until, [&] { return done; });
  }
  // False when the context ended first.
  bool WaitCtx(const util::Context& ctx) {
    uint64_t id = ctx.OnCancel([this] {
      std::lock_guard<std::mutex> lk(mu);
      cv.notify_all();
    });
    std::unique_lock<std::mutex> lk(mu);
    auto deadline = ctx.Deadline();
    while (!done && !ctx.Done()) {
      if (deadline) {
        cv.wait_until(lk, *deadline);
      } else {
        cv.wait(lk);
      }
    }
    bool ok = done;
    lk.unlock();
    ctx.RemoveOnCancel(id);
    return ok;
  }
};

inline HeaderMap ToHeaderMap(const http::fields& fields) {
  HeaderMap out;
  for (const auto& f : fields) {
    out[std::string(f.name_string())].emplace_back(f.value());
  }
  return out;
}

template <class NextLayer>
class BeastConn final : public WSConn {
 public:
  using Stream = websocket::stream<NextLayer>;

  BeastConn() : guard_(net::make_work_guard(ioc_)) {}
  ~BeastConn() override { Shutdown(); }

  net::io_context& ioc() { return ioc_; }
  std::optional<ssl::context>& tls_context() { return tls_; }
  std::optional<Stream>& ws() { return ws_; }
  tcp::socket& accept_target() {
    if (!raw_) raw_.emplace(ioc_);
    return *raw_;
  }

  void StartIO() {
    Configure();
    io_thread_ = std::thread([this] { ioc_.run(); });
    io_id_ = io_thread_.get_id();
  }

  // Client side: resolves, connects (through the proxy's tunnel when one is
  // given) and runs the opening handshakes. The operations run
  // asynchronously on the calling task (before the I/O thread exists), so
  // the time limit and ctx can abort any of them.
  util::Error ClientHandshake(const ParsedWSURL& u, const HeaderMap& headers,
                              const util::Context& ctx, util::Duration timeout,
                              const std::optional<ProxyURL>& proxy = std::nullopt) {
    // Shared with the time-out and the cancel callback, which may outlive
    // this call; they act only while the dial is active.
    struct State {
      bool active = true;  // read and written on the thread running ioc_
      bool timed_out = false;
      bool aborted = false;
      tcp::resolver* resolver = nullptr;
      beast::tcp_stream* lowest = nullptr;
      std::mutex mu;
      net::io_context* ioc = nullptr;  // until the dial ends; guarded by mu
      bool stopped = false;  // the steps that would open a socket give up
      // Cancelling alone would miss a step whose completion is already
      // queued: the step after it (the upgrade's read, say) would then wait
      // for the time limit. Closing the socket fails whatever comes next;
      // only a connect would open a new one, and it checks `stopped`.
      void Stop() {
        if (!active) return;
        stopped = true;
        resolver->cancel();
        lowest->close();
      }
    };
    tcp::resolver resolver(ioc_);
    net::steady_timer timer(ioc_);
    auto st = std::make_shared<State>();
    st->resolver = &resolver;
    st->lowest = &beast::get_lowest_layer(*ws_);
    st->ioc = &ioc_;

    timer.expires_after(timeout);
    timer.async_wait([st](beast::error_code ec) {
      if (ec || !st->active) return;
      st->timed_out = true;
      st->Stop();
    });
    const uint64_t link = ctx.OnCancel([st] {
      std::lock_guard<std::mutex> lk(st->mu);
      if (st->ioc == nullptr) return;
      net::post(*st->ioc, [st] {
        if (!st->active) return;
        st->aborted = true;
        st->Stop();
      });
    });

    ws_->set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      // Only the caller's own headers identify this client.
      req.erase(http::field::user_agent);
      for (const auto& [name, values] : headers) {
        for (const auto& v : values) req.insert(name, v);
      }
    }));
    ws_->read_message_max(kMaxWebSocketMessage);
    const bool default_port = (u.tls && u.port == "443") || (!u.tls && u.port == "80");
    const std::string host = default_port ? u.host : u.host + ":" + u.port;
    websocket::response_type res;

    bool finished = false;
    util::Error result;
    auto finish = [&](util::Error err) {
      finished = true;
      result = std::move(err);
    };
    auto upgrade = [&] {
      ws_->async_handshake(res, host, u.target, [&](beast::error_code ec) {
        finish(ec ? DialFailure(ec) : util::Error());
      });
    };
    auto secure_and_upgrade = [&] {
      if constexpr (!std::is_same_v<NextLayer, beast::tcp_stream>) {
        auto& tls = ws_->next_layer();
        if (!SSL_set_tlsext_host_name(tls.native_handle(), u.host.c_str())) {
          return finish(util::Error::New("failed to set the TLS server name"));
        }
        tls.set_verify_callback(ssl::host_name_verification(u.host));
        tls.async_handshake(ssl::stream_base::client, [&](beast::error_code ec) {
          if (ec) return finish(DialFailure(ec));
          upgrade();
        });
      } else {
        upgrade();
      }
    };

    // The tunnel: whatever the handshake has to say goes out, then the
    // proxy's answer comes in, until it is open or refused.
    std::optional<ProxyHandshake> tunnel;
    std::array<char, 4096> tunnel_buf{};
    auto proxy_failure = [&](const beast::error_code& ec) {
      if (ec == net::error::eof) {
        return util::Wrap(NetworkFailure(ec.message()),
                          "proxy {:?} closed the connection before the tunnel opened",
                          proxy->display);
      }
      return util::Wrap(DialFailure(ec), "proxy {:?}", proxy->display);
    };
    std::function<void()> pump = [&] {
      std::string out = tunnel->TakeOutput();
      if (!out.empty()) {
        auto data = std::make_shared<std::string>(std::move(out));
        net::async_write(*st->lowest, net::buffer(*data), [&, data](beast::error_code ec, size_t) {
          if (ec) return finish(proxy_failure(ec));
          pump();
        });
        return;
      }
      if (tunnel->Done()) return secure_and_upgrade();
      st->lowest->async_read_some(net::buffer(tunnel_buf), [&](beast::error_code ec, size_t n) {
        if (ec) return finish(proxy_failure(ec));
        if (auto err = tunnel->Feed(std::string_view(tunnel_buf.data(), n)); !err.ok())
          return finish(err);
        pump();
      });
    };
    auto open_tunnel = [&](std::string target_host) {
      tunnel.emplace(*proxy, std::move(target_host), u.port);
      pump();
    };
    auto after_connect = [&] {
      if (!proxy) return secure_and_upgrade();
      beast::error_code not_numeric;
      (void)net::ip::make_address(u.host, not_numeric);
      if (proxy->kind != ProxyURL::Kind::kSOCKS5 || !not_numeric) return open_tunnel(u.host);
      // socks5:// names the target by address: resolve it here.
      resolver.async_resolve(u.host, u.port,
                             [&](beast::error_code ec, const tcp::resolver::results_type& results) {
                               if (ec) return finish(DialFailure(ec));
                               if (results.empty())
                                 return finish(util::NewError("no address for {:?}", u.host));
                               open_tunnel(results.begin()->endpoint().address().to_string());
                             });
    };

    const std::string& dial_host = proxy ? proxy->host : u.host;
    const std::string& dial_port = proxy ? proxy->port : u.port;
    auto dial_failure = [&](const beast::error_code& ec) {
      if (!proxy) return DialFailure(ec);
      return util::Wrap(DialFailure(ec), "proxy {:?}", proxy->display);
    };
    resolver.async_resolve(
        dial_host, dial_port, [&](beast::error_code ec, const tcp::resolver::results_type& results) {
          if (ec) return finish(dial_failure(ec));
          if (st->stopped) return finish(NetworkFailure("dial stopped"));
          st->lowest->async_connect(results, [&](beast::error_code ec, const tcp::endpoint&) {
            if (ec) return finish(dial_failure(ec));
            if (st->stopped) return finish(NetworkFailure("dial stopped"));
            // Every write is a whole frame: a small one (a receipt, a reply)
            // must not wait for the peer's delayed ACK of the one before.
            beast::error_code ignored;
            st->lowest->socket().set_option(tcp::no_delay(true), ignored);
            after_connect();
          });
        });
    // The handlers run_one runs set it.
    while (!finished) ioc_.run_one();  // NOLINT(bugprone-infinite-loop)

    ctx.RemoveOnCancel(link);
    {
      std::lock_guard<std::mutex> lk(st->mu);
      st->ioc = nullptr;
    }
    st->active = false;
    timer.cancel();
    ioc_.poll();  // the timer's and any posted abort's handlers, now inert

    if (st->aborted) return !ctx.Err().ok() ? ctx.Err() : util::ErrCanceled();
    if (st->timed_out && !result.ok()) return NetworkFailure("dial timed out");
    if (!result.ok()) return result;
    {
      std::lock_guard<std::mutex> lk(mu_);
      peer_headers_ = ToHeaderMap(res);
    }
    StartIO();
    return {};
  }

  // Server side, after the TCP connection was accepted into accept_target()
  // and StartIO ran: reads the opening request and answers it.
  util::Error ServerHandshake(const util::Context& ctx) {
    auto w = std::make_shared<Waiter>();
    auto req = std::make_shared<http::request<http::empty_body>>();
    auto buf = std::make_shared<beast::flat_buffer>();
    net::post(ioc_, [this, w, req, buf] {
      if constexpr (std::is_same_v<NextLayer, beast::tcp_stream>) {
        ws_.emplace(std::move(*raw_));
      } else {
        ws_.emplace(std::move(*raw_), *server_tls_);
      }
      raw_.reset();
      ws_->read_message_max(kMaxWebSocketMessage);
      Configure();
      auto read_request = [this, w, req, buf] {
        http::async_read(ws_->next_layer(), *buf, *req, [this, w, req](beast::error_code ec, size_t) {
          if (ec) return w->Set(ec);
          if (!websocket::is_upgrade(*req)) return w->Set(websocket::error::no_connection_upgrade);
          {
            std::lock_guard<std::mutex> lk(mu_);
            peer_headers_ = ToHeaderMap(*req);
          }
          ws_->async_accept(*req, [w](beast::error_code ec2) { w->Set(ec2); });
        });
      };
      if constexpr (std::is_same_v<NextLayer, beast::tcp_stream>) {
        read_request();
      } else {
        ws_->next_layer().async_handshake(ssl::stream_base::server,
                                          [w, read_request](beast::error_code ec) {
                                            if (ec) return w->Set(ec);
                                            read_request();
                                          });
      }
    });
    if (!w->WaitCtx(ctx)) {
      (void)CloseNetwork();  // already failing or closing: nothing more to report
      w->Wait();
      return ctx.Err();
    }
    return FromEC(w->ec);
  }

  // Server side over TLS: the listener's context.
  void SetServerTLS(std::shared_ptr<ssl::context> tls) { server_tls_ = std::move(tls); }

  util::Error Read(WSMessage& out) override {
    if (OnIOThread()) return util::Error::New("websocket read on its own I/O thread");
    auto data = std::make_shared<std::vector<uint8_t>>();
    auto dyn = net::dynamic_buffer(*data, kMaxWebSocketMessage);
    Waiter w;
    bool binary = true;
    net::post(ioc_, [this, &w, &dyn, &binary] {
      ws_->async_read(dyn, [this, &w, &binary](beast::error_code ec, size_t) {
        binary = ws_->got_binary();
        w.Set(ec);
      });
    });
    w.Wait();
    if (w.ec) return FromEC(w.ec);
    data->resize(dyn.size());
    out.type = binary ? WSMessageType::kBinary : WSMessageType::kText;
    out.data = std::move(data);
    return {};
  }

  // Every write goes through one queue on the I/O thread, so frames leave
  // in the order they were handed over, with one write in flight at a time.
  util::Error Write(WSMessageType type, util::ByteView data,
                    std::optional<util::TimePoint> deadline) override {
    if (OnIOThread()) return util::Error::New("websocket write on its own I/O thread");
    auto w = std::make_shared<Waiter>();
    QueuedWrite q;
    q.binary = type == WSMessageType::kBinary;
    q.data.assign(data.begin(), data.end());
    q.done = w;
    if (util::Error err = Enqueue(std::move(q), deadline); !err.ok()) return err;
    if (!w->WaitUntil(deadline)) {
      // A write that missed its deadline leaves the stream in an unknown
      // state: break the connection, as a timed-out socket write does.
      (void)CloseNetwork();  // already failing or closing: nothing more to report
      w->Wait();
      return ErrWriteTimedOut();
    }
    return FromEC(w->ec);
  }

  util::Error WriteQueued(WSMessageType type, std::vector<uint8_t> data,
                          std::optional<util::TimePoint> deadline) override {
    if (OnIOThread()) return util::Error::New("websocket write on its own I/O thread");
    QueuedWrite q;
    q.binary = type == WSMessageType::kBinary;
    q.data = std::move(data);
    q.deadline = deadline;
    return Enqueue(std::move(q), deadline);
  }

  bool WaitWritten(util::TimePoint deadline) override {
    if (OnIOThread()) return false;
    std::unique_lock<std::mutex> lk(queue_mu_);
    return queue_cv_.wait_until(lk, deadline, [&] { return queued_count_ == 0; });
  }

  util::Error WriteClose(uint16_t code, std::string_view reason, util::TimePoint deadline) override {
    if (OnIOThread()) return util::Error::New("websocket close on its own I/O thread");
    auto w = std::make_shared<Waiter>();
    QueuedWrite q;
    q.close = websocket::close_reason(static_cast<websocket::close_code>(code),
                                      beast::string_view(reason.data(), reason.size()));
    q.done = w;
    if (util::Error err = Enqueue(std::move(q), deadline); !err.ok()) {
      return err.Is(ErrWriteTimedOut()) ? util::Error::New("websocket close timed out") : err;
    }
    if (!w->WaitUntil(deadline)) {
      (void)CloseNetwork();  // already failing or closing: nothing more to report
      w->Wait();
      // The close message went out; only the peer's answer is missing.
      return {};
    }
    return FromEC(w->ec);
  }

  util::Error CloseNetwork() override {
    if (!io_thread_.joinable() || OnIOThread()) return FromEC(CloseSocket());
    beast::error_code result;
    Waiter w;
    net::post(ioc_, [&] {
      result = CloseSocket();
      w.Set(result);
    });
    w.Wait();
    return FromEC(result);
  }

  void SetCloseHandler(std::function<void(uint16_t, std::string)> fn) override {
    std::lock_guard<std::mutex> lk(mu_);
    close_handler_ = std::move(fn);
  }

  std::optional<uint16_t> PeerCloseCode() const override {
    std::lock_guard<std::mutex> lk(mu_);
    return peer_close_code_;
  }

  HeaderMap PeerHeaders() const override {
    std::lock_guard<std::mutex> lk(mu_);
    return peer_headers_;
  }

 private:
  bool OnIOThread() const { return std::this_thread::get_id() == io_id_; }

  // One message (or the close message) waiting for its turn to be written.
  struct QueuedWrite {
    bool binary = true;
    std::vector<uint8_t> data;
    std::optional<websocket::close_reason> close;
    // For writes nobody waits for: past it the connection is broken.
    std::optional<util::TimePoint> deadline;
    std::shared_ptr<Waiter> done;  // null when nobody waits
  };

  static const util::Error& ErrWriteTimedOut() {
    static const util::Error err = util::Error::New("websocket write timed out");
    return err;
  }

  // Waits (until `room_until`) while the queue holds more than
  // kMaxQueuedWriteBytes, then hands the write to the I/O thread. Refused
  // once a write has failed: the stream is broken, nothing more can leave.
  util::Error Enqueue(QueuedWrite q, std::optional<util::TimePoint> room_until) {
    const size_t n = q.data.size();
    {
      std::unique_lock<std::mutex> lk(queue_mu_);
      auto room = [&] {
        return write_error_.has_value() || queued_bytes_ == 0 ||
               queued_bytes_ + n <= kMaxQueuedWriteBytes;
      };
      if (!room_until) {
        queue_cv_.wait(lk, room);
      } else if (!queue_cv_.wait_until(lk, *room_until, room)) {
        lk.unlock();
        // A queue that does not drain in time is a stalled stream.
        (void)CloseNetwork();  // already failing or closing: nothing more to report
        return ErrWriteTimedOut();
      }
      if (write_error_) return *write_error_;
      queued_bytes_ += n;
      ++queued_count_;
    }
    auto shared = std::make_shared<QueuedWrite>(std::move(q));
    net::post(ioc_, [this, shared] {
      queue_.push_back(std::move(*shared));
      if (!writing_) WriteNext();
    });
    return {};
  }

  // I/O thread: starts the first queued write, if any.
  void WriteNext() {
    if (queue_.empty()) {
      writing_ = false;
      return;
    }
    writing_ = true;
    QueuedWrite& q = queue_.front();
    if (q.deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          *q.deadline - util::Clock::now());
      write_timer_.expires_after(std::max(left, std::chrono::steady_clock::duration::zero()));
      write_timer_.async_wait([this, gen = write_gen_](beast::error_code ec) {
        // Cancelled, or fired as the write ended: it was in time.
        if (ec || gen != write_gen_) return;
        write_timed_out_ = true;
        (void)CloseSocket();
      });
    }
    if (q.close) {
      ws_->async_close(*q.close, [this](beast::error_code ec) {
        if (!ec) {
          // The peer's answer was read by the close itself.
          std::lock_guard<std::mutex> lk(mu_);
          if (!peer_close_code_) peer_close_code_ = ws_->reason().code;
        }
        WriteDone(ec);
      });
      return;
    }
    ws_->binary(q.binary);
    ws_->async_write(net::buffer(q.data.data(), q.data.size()),
                     [this](beast::error_code ec, size_t) { WriteDone(ec); });
  }

  // I/O thread: the first queued write ended. A failed write breaks the
  // stream: what waits behind it fails with the same error, and the socket
  // is closed so the reader sees the connection end.
  void WriteDone(beast::error_code ec) {
    ++write_gen_;
    write_timer_.cancel();
    std::vector<QueuedWrite> ended;
    ended.push_back(std::move(queue_.front()));
    queue_.pop_front();
    if (ec) {
      while (!queue_.empty()) {
        ended.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      (void)CloseSocket();
    }
    {
      std::lock_guard<std::mutex> lk(queue_mu_);
      for (const auto& q : ended) queued_bytes_ -= q.data.size();
      queued_count_ -= ended.size();
      if (ec && !write_error_) {
        write_error_ = write_timed_out_ ? ErrWriteTimedOut() : FromEC(ec);
      }
    }
    queue_cv_.notify_all();
    for (const auto& q : ended) {
      if (q.done) q.done->Set(ec);
    }
    if (ec) {
      writing_ = false;
      return;
    }
    WriteNext();
  }

  // I/O thread (or before it runs): closes the TCP socket; pending reads
  // and writes fail.
  beast::error_code CloseSocket() {
    beast::error_code result, ignored;
    if (!raw_ && !ws_) return result;
    auto& sock = raw_ ? *raw_ : beast::get_lowest_layer(*ws_).socket();
    if (sock.is_open()) {
      sock.shutdown(tcp::socket::shutdown_both, ignored);
      sock.close(result);
    }
    return result;
  }

  void Configure() {
    if (!ws_) return;
    ws_->control_callback([this](websocket::frame_type kind, beast::string_view) { OnControl(kind); });
    // A message leaves as one frame, masked in blocks of kWriteBlock: the
    // default of 4 KiB frames split a large message (a group send to a few
    // hundred devices is ~50 KB) into a dozen frames, each its own write.
    ws_->auto_fragment(false);
    ws_->write_buffer_bytes(kWriteBlock);
    // Once open, the closing handshake (answering the peer's close, or
    // waiting for its answer to ours) gets one second; a peer that never
    // finishes it cannot hold the read up. No idle time-out: keepalive is
    // the protocol's business.
    websocket::stream_base::timeout t;
    t.handshake_timeout = kCloseTimeout;
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_->set_option(t);
  }

  // Runs on the I/O thread while a read is in progress; Beast answers the
  // close message itself once this returns.
  void OnControl(websocket::frame_type kind) {
    if (kind != websocket::frame_type::close) return;
    const auto& cr = ws_->reason();
    std::function<void(uint16_t, std::string)> fn;
    {
      std::lock_guard<std::mutex> lk(mu_);
      peer_close_code_ = cr.code;
      fn = close_handler_;
    }
    if (fn) fn(cr.code, std::string(cr.reason.data(), cr.reason.size()));
  }

  void Shutdown() {
    if (io_thread_.joinable()) {
      (void)CloseNetwork();  // already failing or closing: nothing more to report
      guard_.reset();
      io_thread_.join();
    } else if (ws_ || raw_) {
      (void)CloseNetwork();  // already failing or closing: nothing more to report
    }
  }

  net::io_context ioc_;
  net::executor_work_guard<net::io_context::executor_type> guard_;
  std::optional<ssl::context> tls_;  // before ws_: the stream refers to it
  std::shared_ptr<ssl::context> server_tls_;
  std::optional<tcp::socket> raw_;   // server side, until the handshake
  std::optional<Stream> ws_;
  std::thread io_thread_;
  std::thread::id io_id_;
  // The write queue: the messages themselves are the I/O thread's; their
  // size and the first failure are shared with the writers.
  std::deque<QueuedWrite> queue_;
  bool writing_ = false;
  bool write_timed_out_ = false;
  uint64_t write_gen_ = 0;  // tells a stale time-out from the current write's
  net::steady_timer write_timer_{ioc_};
  std::mutex queue_mu_;
  std::condition_variable queue_cv_;
  size_t queued_bytes_ = 0;
  size_t queued_count_ = 0;
  std::optional<util::Error> write_error_;
  mutable std::mutex mu_;
  std::function<void(uint16_t, std::string)> close_handler_;
  std::optional<uint16_t> peer_close_code_;
  HeaderMap peer_headers_;
};

using PlainConn = BeastConn<beast::tcp_stream>;
using TLSConn = BeastConn<beast::ssl_stream<beast::tcp_stream>>;


}  // namespace transport::detail
