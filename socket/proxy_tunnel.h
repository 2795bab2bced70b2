// Opening a tunnel through a proxy: HTTP CONNECT (with basic authentication)
// and SOCKS5 (with or without user name and password). The handshake is
// kept apart from the network: the dialer sends what TakeOutput gives,
// feeds whatever the proxy answers, and stops at Done or at an error. Every
// error names the proxy without its user information.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/result.h"

namespace transport {

struct ProxyURL {
  enum class Kind {
    kHTTP,     // http://: CONNECT
    kSOCKS5,   // socks5://: the client resolves the target's name
    kSOCKS5H,  // socks5h://: the proxy resolves the target's name
  };
  Kind kind = Kind::kHTTP;
  std::string host;
  std::string port;
  bool has_auth = false;  // user information was given (even empty)
  std::string user;       // percent-decoded
  std::string password;   // percent-decoded
  std::string display;    // the URL without user information, for texts
};

// Parses "scheme://[user[:password]@]host[:port][/]". Missing ports are 80
// for http and 1080 for SOCKS.
util::Result<ProxyURL> ParseProxyURL(std::string_view url);

// The largest proxy answer read before the tunnel opens (an HTTP reply
// header); anything longer is refused.
inline constexpr size_t kMaxProxyReply = 16 * 1024;

class ProxyHandshake {
 public:
  // target_host is a name or a numeric address (IPv6 without brackets);
  // a SOCKS5 request carries a numeric address as such and a name for the
  // proxy to resolve.
  ProxyHandshake(ProxyURL proxy, std::string target_host, std::string target_port);

  // Bytes to send now (empty when the handshake waits for the proxy).
  std::string TakeOutput();
  // Takes bytes received from the proxy. An error ends the handshake.
  util::Error Feed(std::string_view data);
  // The tunnel is open: from now on the connection reaches the target.
  bool Done() const { return state_ == State::kDone; }

  const ProxyURL& proxy() const { return proxy_; }

 private:
  enum class State {
    kStart,
    kHTTPReply,
    kSOCKSMethod,
    kSOCKSAuth,
    kSOCKSReplyHead,
    kSOCKSReplyRest,
    kDone,
    kFailed,
  };
  util::Error Fail(util::Error err);
  util::Error Step();
  util::Error StepHTTP();
  util::Error StepSOCKS();
  util::Error QueueSOCKSConnect();

  ProxyURL proxy_;
  std::string target_host_;
  std::string target_port_;
  State state_ = State::kStart;
  std::string out_;
  std::string in_;
  size_t reply_rest_ = 0;  // bytes of the SOCKS5 reply after its first 5
};

}  // namespace transport
