// Loopback TCP relays between the code under test and the test database,
// for faults the database server itself cannot be made to show on demand:
//   - SwitchableProxy: the server goes away (every connection cut, new ones
//     turned away) and comes back;
//   - CuttingProxy: a connection is lost right after the server ran a
//     statement, before its answer arrives.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace app::testing {

// Accepts connections on a loopback port and hands each, with a new
// connection to the target port, to a relay function on a thread of its
// own; the function moves the bytes and closes both sockets. Owners keep it
// as their last member, so its threads are joined before the state they
// use goes away.
class TcpRelay {
 public:
  using Pipe = std::function<void(int client, int server)>;
  // Asked for each accepted connection; an empty pipe turns it away.
  using Admit = std::function<Pipe()>;

  TcpRelay(unsigned target_port, Admit admit)
      : target_port_(target_port), admit_(std::move(admit)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(listen_fd_, 64) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "proxy: cannot listen";
      return;
    }
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  ~TcpRelay() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> pipes;
    {
      std::lock_guard<std::mutex> lk(mu_);
      pipes.swap(pipes_);
    }
    for (auto& t : pipes) t.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
  }
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  unsigned port() const { return port_; }
  // Relay functions return once this is set.
  bool stopping() const { return stop_; }

  static bool SendAll(int fd, const char* p, size_t n) {
    while (n > 0) {
      ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }

 private:
  void AcceptLoop() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      int client = ::accept(listen_fd_, nullptr, nullptr);
      if (client < 0) continue;
      Pipe pipe = admit_();
      if (!pipe) {
        ::close(client);
        continue;
      }
      int server = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(target_port_));
      if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(server);
        ::close(client);
        continue;
      }
      std::lock_guard<std::mutex> lk(mu_);
      pipes_.emplace_back([pipe = std::move(pipe), client, server] { pipe(client, server); });
    }
  }

  unsigned target_port_;
  Admit admit_;
  int listen_fd_ = -1;
  unsigned port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::thread> pipes_;
  std::thread acceptor_;
};

// Switched off, it cuts every relayed connection (they notice within a few
// milliseconds) and turns new ones away until switched on again.
class SwitchableProxy {
 public:
  explicit SwitchableProxy(unsigned target_port)
      : relay_(target_port, [this]() -> TcpRelay::Pipe {
          std::lock_guard<std::mutex> lk(mu_);
          if (down_) return {};
          return [this, gen = generation_.load()](int client, int server) {
            Relay(client, server, gen);
          };
        }) {}

  unsigned port() const { return relay_.port(); }
  void SetDown(bool down) {
    std::lock_guard<std::mutex> lk(mu_);
    if (down) ++generation_;
    down_ = down;
  }

 private:
  void Relay(int client, int server, int generation) {
    char buf[16384];
    while (!relay_.stopping() && generation_ == generation) {
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(p, 2, 5) <= 0) continue;
      if (p[0].revents) {
        ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n <= 0 || !TcpRelay::SendAll(server, buf, static_cast<size_t>(n))) break;
      }
      if (p[1].revents) {
        ssize_t n = ::recv(server, buf, sizeof buf, 0);
        if (n <= 0 || !TcpRelay::SendAll(client, buf, static_cast<size_t>(n))) break;
      }
    }
    ::close(client);
    ::close(server);
  }

  std::mutex mu_;
  bool down_ = false;
  std::atomic<int> generation_{0};
  TcpRelay relay_;  // last: its threads use the members above
};

// Once armed, forwards the next statement execution to the server, waits
// until the server answers and then cuts both sockets without passing the
// answer on: the client sees its connection lost after the server ran (and
// committed) the statement.
class CuttingProxy {
 public:
  explicit CuttingProxy(unsigned target_port)
      : relay_(target_port, [this]() -> TcpRelay::Pipe {
          return [this](int client, int server) { Relay(client, server); };
        }) {}

  unsigned port() const { return relay_.port(); }
  void CutAfterNextExecute() { armed_ = true; }
  int cuts() const { return cuts_; }

 private:
  // Statement execution in the client/server protocol.
  static constexpr unsigned char kComStmtExecute = 0x17;

  void Relay(int client, int server) {
    std::string from_client;  // bytes of a client packet not yet complete
    bool cut_on_answer = false;
    char buf[16384];
    while (!relay_.stopping()) {
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(p, 2, 20) <= 0) continue;
      if (p[1].revents) {
        ssize_t n = ::recv(server, buf, sizeof buf, 0);
        if (n <= 0 || cut_on_answer) {
          if (cut_on_answer) ++cuts_;
          break;
        }
        if (!TcpRelay::SendAll(client, buf, static_cast<size_t>(n))) break;
      }
      if (p[0].revents) {
        ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n <= 0) break;
        from_client.append(buf, static_cast<size_t>(n));
        // Forward whole packets: 3-byte length, sequence number, payload.
        while (from_client.size() >= 4) {
          auto* h = reinterpret_cast<const unsigned char*>(from_client.data());
          size_t len = h[0] | (h[1] << 8) | (h[2] << 16);
          if (from_client.size() < 4 + len) break;
          if (h[3] == 0 && len > 0 && h[4] == kComStmtExecute && armed_.exchange(false)) {
            cut_on_answer = true;
          }
          if (!TcpRelay::SendAll(server, from_client.data(), 4 + len)) break;
          from_client.erase(0, 4 + len);
        }
      }
    }
    ::close(client);
    ::close(server);
  }

  std::atomic<bool> armed_{false};
  std::atomic<int> cuts_{0};
  TcpRelay relay_;  // last: its threads use the members above
};

}  // namespace app::testing
