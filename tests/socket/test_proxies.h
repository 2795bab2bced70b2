// Small proxies for tests, on loopback only: an HTTP CONNECT proxy and a
// SOCKS5 proxy, each with optional user name and password. Host names are
// resolved by the proxy through its own table (so a name the test machine
// cannot resolve proves the client left the lookup to the proxy), and every
// tunnel relays bytes both ways until either side closes.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/crypto.h"

namespace testproxy {

namespace net = boost::asio;
using tcp = net::ip::tcp;

class Proxy {
 public:
  enum class Kind { kConnect, kSOCKS5 };
  struct Options {
    Kind kind = Kind::kConnect;
    std::string user;  // required when not empty
    std::string password;
    bool refuse = false;   // refuse every tunnel (403 / SOCKS "not allowed")
    bool hang_up = false;  // close the connection instead of answering
    // Names the proxy resolves itself, to a loopback address.
    std::map<std::string, std::string> hosts;
  };

  explicit Proxy(Options opts) : opts_(std::move(opts)), acceptor_(ioc_) {
    tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    Accept();
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~Proxy() {
    std::promise<void> closed;
    net::post(ioc_, [this, &closed] {
      boost::system::error_code ec;
      acceptor_.close(ec);
      for (auto& w : sessions_) {
        if (auto s = w.lock()) s->Close();
      }
      closed.set_value();
    });
    closed.get_future().wait();
    ioc_.stop();
    thread_.join();
  }
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  uint16_t port() const { return port_; }
  // "http://user:password@127.0.0.1:port" and the like.
  std::string URL(std::string_view scheme, std::string_view userinfo = "") const {
    std::string u(scheme);
    u += "://";
    if (!userinfo.empty()) {
      u += userinfo;
      u += "@";
    }
    return u + "127.0.0.1:" + std::to_string(port_);
  }
  // Connections accepted so far.
  size_t Accepted() const { return accepted_.load(); }
  // Targets of the tunnels opened so far, as the client named them.
  std::vector<std::string> Targets() const {
    std::lock_guard<std::mutex> lk(mu_);
    return targets_;
  }

 private:
  struct Session : std::enable_shared_from_this<Session> {
    Session(Proxy* p, tcp::socket s)
        : proxy(p), client(std::move(s)), upstream(client.get_executor()) {}
    Proxy* proxy;
    tcp::socket client;
    tcp::socket upstream;
    net::streambuf in;
    std::array<uint8_t, 512> small{};
    std::array<char, 16384> up_buf{}, down_buf{};

    void Close() {
      boost::system::error_code ec;
      client.close(ec);
      upstream.close(ec);
    }
    void Reply(std::string bytes, bool then_close) {
      auto self = shared_from_this();
      auto data = std::make_shared<std::string>(std::move(bytes));
      net::async_write(client, net::buffer(*data),
                       [self, data, then_close](boost::system::error_code ec, size_t) {
                         if (ec || then_close) self->Close();
                       });
    }
    // Connects to host:port and calls done(true) when the tunnel may open.
    template <class Done>
    void Dial(const std::string& host, const std::string& port, Done done) {
      {
        std::lock_guard<std::mutex> lk(proxy->mu_);
        proxy->targets_.push_back(host + ":" + port);
      }
      std::string addr = host;
      if (auto it = proxy->opts_.hosts.find(host); it != proxy->opts_.hosts.end())
        addr = it->second;
      boost::system::error_code ec;
      auto ip = net::ip::make_address(addr, ec);
      if (ec) return done(false);
      auto self = shared_from_this();
      upstream.async_connect(tcp::endpoint(ip, static_cast<uint16_t>(std::stoi(port))),
                             [self, done](boost::system::error_code ec) { done(!ec); });
    }
    void Relay() {
      // Bytes the client sent after its request belong to the target.
      auto self = shared_from_this();
      if (in.size() > 0) {
        auto pending = std::make_shared<std::string>(net::buffers_begin(in.data()),
                                                     net::buffers_end(in.data()));
        in.consume(in.size());
        net::async_write(upstream, net::buffer(*pending),
                         [self, pending](boost::system::error_code ec, size_t) {
                           if (ec) return self->Close();
                           self->Pipe(self->client, self->upstream, self->up_buf);
                           self->Pipe(self->upstream, self->client, self->down_buf);
                         });
        return;
      }
      Pipe(client, upstream, up_buf);
      Pipe(upstream, client, down_buf);
    }
    void Pipe(tcp::socket& from, tcp::socket& to, std::array<char, 16384>& buf) {
      auto self = shared_from_this();
      from.async_read_some(
          net::buffer(buf), [self, &from, &to, &buf](boost::system::error_code ec, size_t n) {
            if (ec) return self->Close();
            net::async_write(to, net::buffer(buf.data(), n),
                             [self, &from, &to, &buf](boost::system::error_code ec, size_t) {
                               if (ec) return self->Close();
                               self->Pipe(from, to, buf);
                             });
          });
    }

    // HTTP CONNECT.
    void StartConnect() {
      auto self = shared_from_this();
      net::async_read_until(client, in, "\r\n\r\n", [self](boost::system::error_code ec, size_t n) {
        if (ec) return self->Close();
        std::string head(net::buffers_begin(self->in.data()),
                         net::buffers_begin(self->in.data()) + n);
        self->in.consume(n);
        self->OnConnectRequest(head);
      });
    }
    void OnConnectRequest(const std::string& head) {
      const Options& o = proxy->opts_;
      if (o.hang_up) return Close();
      // "CONNECT host:port HTTP/1.1"
      const size_t sp1 = head.find(' ');
      const size_t sp2 = head.find(' ', sp1 + 1);
      if (head.compare(0, sp1, "CONNECT") != 0 || sp2 == std::string::npos) {
        return Reply("HTTP/1.1 405 Method Not Allowed\r\n\r\n", true);
      }
      const std::string target = head.substr(sp1 + 1, sp2 - sp1 - 1);
      if (!o.user.empty()) {
        const std::string want = "Proxy-Authorization: Basic " +
                                 util::Base64Encode(util::AsBytes(o.user + ":" + o.password)) +
                                 "\r\n";
        if (head.find(want) == std::string::npos) {
          return Reply(
              "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
              "realm=\"test\"\r\n"
              "Content-Length: 0\r\n\r\n",
              true);
        }
      }
      if (o.refuse) return Reply("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", true);
      const size_t colon = target.rfind(':');
      std::string host = target.substr(0, colon);
      if (!host.empty() && host.front() == '[') host = host.substr(1, host.size() - 2);
      auto self = shared_from_this();
      Dial(host, target.substr(colon + 1), [self](bool ok) {
        if (!ok) return self->Reply("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n", true);
        auto data = std::make_shared<std::string>("HTTP/1.1 200 Connection established\r\n\r\n");
        net::async_write(self->client, net::buffer(*data),
                         [self, data](boost::system::error_code ec, size_t) {
                           if (ec) return self->Close();
                           self->Relay();
                         });
      });
    }

    // SOCKS5.
    template <class Next>
    void ReadExactly(size_t n, Next next) {
      auto self = shared_from_this();
      net::async_read(client, net::buffer(small.data(), n),
                      [self, next](boost::system::error_code ec, size_t) {
                        if (ec) return self->Close();
                        next();
                      });
    }
    void StartSOCKS() {
      auto self = shared_from_this();
      ReadExactly(2, [self] {
        if (self->small[0] != 5) return self->Close();
        const size_t n = self->small[1];
        self->ReadExactly(n, [self, n] {
          if (self->proxy->opts_.hang_up) return self->Close();
          const bool want_auth = !self->proxy->opts_.user.empty();
          const uint8_t need = want_auth ? 2 : 0;
          bool offered = false;
          for (size_t i = 0; i < n; ++i) offered = offered || self->small[i] == need;
          if (!offered) return self->Reply(std::string("\x05\xff", 2), true);
          self->WriteThen(std::string{'\x05', static_cast<char>(need)}, [self, want_auth] {
            if (want_auth) return self->ReadAuth();
            self->ReadRequest();
          });
        });
      });
    }
    template <class Next>
    void WriteThen(std::string bytes, Next next) {
      auto self = shared_from_this();
      auto data = std::make_shared<std::string>(std::move(bytes));
      net::async_write(client, net::buffer(*data),
                       [self, data, next](boost::system::error_code ec, size_t) {
                         if (ec) return self->Close();
                         next();
                       });
    }
    void ReadAuth() {
      auto self = shared_from_this();
      ReadExactly(2, [self] {
        const size_t ulen = self->small[1];
        self->ReadExactly(ulen + 1, [self, ulen] {
          std::string user(reinterpret_cast<char*>(self->small.data()), ulen);
          const size_t plen = self->small[ulen];
          self->ReadExactly(plen, [self, user, plen] {
            std::string pass(reinterpret_cast<char*>(self->small.data()), plen);
            const Options& o = self->proxy->opts_;
            if (user != o.user || pass != o.password)
              return self->Reply(std::string("\x01\x01", 2), true);
            self->WriteThen(std::string("\x01\x00", 2), [self] { self->ReadRequest(); });
          });
        });
      });
    }
    void ReadRequest() {
      auto self = shared_from_this();
      ReadExactly(4, [self] {
        if (self->small[0] != 5 || self->small[1] != 1) return self->Close();
        const uint8_t atyp = self->small[3];
        auto with_host = [self](const std::string& host) {
          self->ReadExactly(2, [self, host] {
            const std::string port = std::to_string(self->small[0] * 256 + self->small[1]);
            if (self->proxy->opts_.refuse) {
              return self->Reply(std::string("\x05\x02\x00\x01\x00\x00\x00\x00\x00\x00", 10), true);
            }
            self->Dial(host, port, [self](bool ok) {
              if (!ok)
                return self->Reply(std::string("\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10),
                                   true);
              self->WriteThen(std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x00", 10),
                              [self] { self->Relay(); });
            });
          });
        };
        if (atyp == 1) {
          self->ReadExactly(4, [self, with_host] {
            net::ip::address_v4::bytes_type b;
            std::copy_n(self->small.begin(), 4, b.begin());
            with_host(net::ip::address_v4(b).to_string());
          });
        } else if (atyp == 4) {
          self->ReadExactly(16, [self, with_host] {
            net::ip::address_v6::bytes_type b;
            std::copy_n(self->small.begin(), 16, b.begin());
            with_host(net::ip::address_v6(b).to_string());
          });
        } else if (atyp == 3) {
          self->ReadExactly(1, [self, with_host] {
            const size_t len = self->small[0];
            self->ReadExactly(len, [self, with_host, len] {
              with_host(std::string(reinterpret_cast<char*>(self->small.data()), len));
            });
          });
        } else {
          self->Close();
        }
      });
    }
  };

  void Accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket s) {
      if (ec) return;
      ++accepted_;
      auto session = std::make_shared<Session>(this, std::move(s));
      sessions_.push_back(session);
      if (opts_.kind == Kind::kConnect) {
        session->StartConnect();
      } else {
        session->StartSOCKS();
      }
      Accept();
    });
  }

  Options opts_;
  net::io_context ioc_;
  tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::vector<std::weak_ptr<Session>> sessions_;  // on the I/O thread only
  std::atomic<size_t> accepted_{0};
  mutable std::mutex mu_;
  std::vector<std::string> targets_;
};

}  // namespace testproxy
