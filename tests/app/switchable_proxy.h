// A loopback TCP relay to the test database that a test can switch off and
// on: while off, every open connection is cut and new ones are accepted and
// closed at once, as when the database server went away.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace app::testing {

// One acceptor thread takes connections and starts one relay thread for each. No thread blocks for
// long in poll, so each soon sees stop_ or a changed generation_ without being woken.
class SwitchableProxy {
 public:
  explicit SwitchableProxy(unsigned target_port) : target_port_(target_port) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port in the zeroed address is 0, so the kernel picks a free one and getsockname reads it
    // back. This lets several proxies run at the same time.
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(listen_fd_, 64) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "proxy: cannot listen";
      // On this path port() stays 0 and the acceptor is never started, which is why the destructor
      // checks joinable().
      return;
    }
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  ~SwitchableProxy() {
    stop_ = true;
    // The acceptor is joined first because it is the one that adds to relays_; after that the
    // swapped-out list is complete.
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> relays;
    {
      std::lock_guard<std::mutex> lk(mu_);
      relays.swap(relays_);
    }
    for (auto& t : relays) t.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
  }
  SwitchableProxy(const SwitchableProxy&) = delete;
  SwitchableProxy& operator=(const SwitchableProxy&) = delete;

  unsigned port() const { return port_; }
  // Off: cuts every relayed connection (they notice within a few
  // milliseconds) and turns new ones away until switched on again.
  void SetDown(bool down) {
    std::lock_guard<std::mutex> lk(mu_);
    // Relays compare against the number they started with, so a quick off and on still cuts them:
    // one started at 0 sees 1 after SetDown(true), and SetDown(false) leaves it at 1.
    if (down) ++generation_;
    down_ = down;
  }

 private:
  void AcceptLoop() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      int client = ::accept(listen_fd_, nullptr, nullptr);
      if (client < 0) continue;
      // Held from the down_ check until the relay is stored, so SetDown cannot slip in between. A
      // connection is either turned away or carries a generation that the next switch-off makes
      // stale.
      std::lock_guard<std::mutex> lk(mu_);
      if (down_) {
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
      // The generation is read here, under the lock, and not in the new thread, which might start
      // only after a switch-off and then take the newer number for its own.
      relays_.emplace_back(
          [this, client, server, gen = generation_.load()] { Relay(client, server, gen); });
    }
  }

  static bool SendAll(int fd, const char* p, size_t n) {
    while (n > 0) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE could
      // end the whole test process. send may also take fewer than n bytes, hence the loop.
      ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }

  void Relay(int client, int server, int generation) {
    char buf[16384];
    while (!stop_ && generation_ == generation) {
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(p, 2, 5) <= 0) continue;
      // Hang-up and error flags count as well as data: recv then returns 0 or less and the relay
      // ends, closing both sides.
      if (p[0].revents) {
        ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n <= 0 || !SendAll(server, buf, static_cast<size_t>(n))) break;
      }
      if (p[1].revents) {
        ssize_t n = ::recv(server, buf, sizeof buf, 0);
        if (n <= 0 || !SendAll(client, buf, static_cast<size_t>(n))) break;
      }
    }
    ::close(client);
    ::close(server);
  }

  unsigned target_port_;
  int listen_fd_ = -1;
  unsigned port_ = 0;
  std::atomic<bool> stop_{false}, down_{false};
  std::atomic<int> generation_{0};
  std::mutex mu_;
  std::vector<std::thread> relays_;
  std::thread acceptor_;
};

}  // namespace app::testing
