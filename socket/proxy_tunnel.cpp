/*
 * Splits a proxy URL into its parts, then plays the client side of an HTTP CONNECT or SOCKS5
 * exchange as a state machine over two strings, out_ and in_. The constructor queues the first
 * request and picks the first waiting state. Each Feed appends to in_ and runs Step, which
 * consumes complete messages and may queue the next request in out_, so output has to be taken
 * after construction and again after each Feed. Replies may arrive in pieces of any size, since an
 * incomplete message stays in in_.
 */
#include "socket/proxy_tunnel.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cctype>

#include "socket/ws_url.h"
#include "util/crypto.h"
#include "util/format.h"

namespace transport {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values other than EOF, so each char goes through unsigned
  // char first.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Fails on a '%' without two hex digits after it; out then holds only the part decoded so far.
// "a%40b" gives "a@b", as 4 * 16 + 0 is 64. A '+' is kept as it is.
bool PercentDecode(std::string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    if (i + 2 >= in.size()) return false;
    const int hi = HexDigit(in[i + 1]);
    const int lo = HexDigit(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

bool ValidPort(std::string_view port) {
  // With at most five characters, all digits, stoul below can neither throw nor overflow.
  if (port.empty() || port.size() > 5) return false;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  return std::stoul(std::string(port)) <= 65535 && std::stoul(std::string(port)) > 0;
}

// Proxy-supplied text in an error: printable ASCII only, bounded.
std::string Printable(std::string_view s) {
  std::string out;
  // Bytes from 0x80 up become '?' whether char is signed (they are negative) or unsigned (they are
  // not below 0x7f).
  for (char c : s.substr(0, 120)) out.push_back(c >= 0x20 && c < 0x7f ? c : '?');
  return out;
}

std::string HostPort(const std::string& host, const std::string& port) {
  // A colon in the host means an IPv6 address, which needs brackets to keep its last group apart
  // from the port.
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

const char* SOCKSReplyText(uint8_t code) {
  switch (code) {
    case 1:
      return "general SOCKS server failure";
    case 2:
      return "connection not allowed by ruleset";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    default:
      return "unknown failure";
  }
}

}  // namespace

util::Result<ProxyURL> ParseProxyURL(std::string_view url) {
  // The errors below quote this redacted form, since the raw URL may carry a password.
  const std::string shown = RedactURL(url);
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return util::NewError("malformed proxy URL {:?}", shown);
  ProxyURL p;
  const std::string scheme = Lower(url.substr(0, sep));
  std::string default_port;
  if (scheme == "http") {
    p.kind = ProxyURL::Kind::kHTTP;
    default_port = "80";
  } else if (scheme == "socks5") {
    p.kind = ProxyURL::Kind::kSOCKS5;
    default_port = "1080";
  } else if (scheme == "socks5h") {
    p.kind = ProxyURL::Kind::kSOCKS5H;
    default_port = "1080";
  } else {
    return util::NewError("proxy {:?}: unsupported proxy scheme {:?} (use http, socks5 or socks5h)",
                          shown, scheme);
  }
  std::string_view rest = url.substr(sep + 3);
  // Without any of these characters find_first_of returns npos and the authority is the whole
  // rest. After it only a lone "/" is accepted.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  const std::string_view after = rest.substr(authority.size());
  if (!after.empty() && after != "/") return util::NewError("malformed proxy URL {:?}", shown);
  // Splitting at the last '@' keeps an unescaped one in the password: "u:p@q@host" gives user "u",
  // password "p@q" and host "host". The first ':' ends the user name, so a colon inside the name
  // must be written as %3A.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    authority = authority.substr(at + 1);
    p.has_auth = true;
    const size_t colon = info.find(':');
    if (!PercentDecode(info.substr(0, colon), p.user) ||
        (colon != std::string_view::npos && !PercentDecode(info.substr(colon + 1), p.password))) {
      return util::NewError("malformed proxy URL {:?}", shown);
    }
  }
  std::string_view host = authority;
  std::string_view port;
  // Brackets are handled first because the address inside has colons of its own, which the rfind
  // below would take for the port separator. The host is stored without them.
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return util::NewError("malformed proxy URL {:?}", shown);
    host = authority.substr(1, close - 1);
    const std::string_view tail = authority.substr(close + 1);
    if (!tail.empty()) {
      if (tail[0] != ':') return util::NewError("malformed proxy URL {:?}", shown);
      port = tail.substr(1);
    }
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return util::NewError("malformed proxy URL {:?}", shown);
  if (port.empty()) port = default_port;
  if (!ValidPort(port)) return util::NewError("malformed proxy URL {:?}", shown);
  // SOCKS5 sends each length as a single byte, and StepSOCKS relies on this limit when it casts
  // the sizes. The decoded length counts, so "%41" is one byte.
  if (p.kind != ProxyURL::Kind::kHTTP && (p.user.size() > 255 || p.password.size() > 255)) {
    return util::NewError("proxy {:?}: user name or password longer than 255 bytes", shown);
  }
  p.host = std::string(host);
  p.port = std::string(port);
  p.display = scheme + "://" + HostPort(p.host, p.port);
  return p;
}

ProxyHandshake::ProxyHandshake(ProxyURL proxy, std::string target_host, std::string target_port)
    : proxy_(std::move(proxy)),
      target_host_(std::move(target_host)),
      target_port_(std::move(target_port)) {
  if (proxy_.kind == ProxyURL::Kind::kHTTP) {
    const std::string hp = HostPort(target_host_, target_port_);
    out_ = fmt::format("CONNECT {} HTTP/1.1\r\nHost: {}\r\n", hp, hp);
    // The credentials go out with the first request, so a 407 answer later means they were
    // refused.
    if (proxy_.has_auth) {
      out_ += "Proxy-Authorization: Basic " +
              util::Base64Encode(util::AsBytes(proxy_.user + ":" + proxy_.password)) + "\r\n";
    }
    out_ += "\r\n";
    state_ = State::kHTTPReply;
  } else {
    // Version 5; "no authentication", and "user name and password" when
    // the URL carries them.
    out_ = proxy_.has_auth ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
    state_ = State::kSOCKSMethod;
  }
}

// Leaves out_ empty, so no request is handed out twice.
std::string ProxyHandshake::TakeOutput() { return std::exchange(out_, {}); }

util::Error ProxyHandshake::Fail(util::Error err) {
  // Every later Feed is refused in this state, and clearing out_ keeps a request already queued
  // from being sent after the error.
  state_ = State::kFailed;
  out_.clear();
  return err;
}

// Stop feeding once Done() is true: further bytes would be taken for stray proxy data and turn the
// finished handshake into a failed one.
util::Error ProxyHandshake::Feed(std::string_view data) {
  if (state_ == State::kFailed)
    return util::NewError("proxy {:?}: handshake already failed", proxy_.display);
  in_.append(data);
  return Step();
}

util::Error ProxyHandshake::Step() {
  util::Error err = proxy_.kind == ProxyURL::Kind::kHTTP ? StepHTTP() : StepSOCKS();
  if (!err.ok()) return Fail(std::move(err));
  if (state_ == State::kDone && !in_.empty()) {
    // Neither TLS nor the WebSocket upgrade lets the server speak first, so
    // these bytes can only be the proxy's own.
    return Fail(util::NewError("proxy {:?} sent data before the tunnel opened", proxy_.display));
  }
  return {};
}

util::Error ProxyHandshake::StepHTTP() {
  if (state_ != State::kHTTPReply) return {};
  // The whole buffer is searched each time, so a terminator split between two Feed calls is still
  // found.
  const size_t end = in_.find("\r\n\r\n");
  if (end == std::string::npos) {
    if (in_.size() > kMaxProxyReply) {
      return util::NewError("proxy {:?} sent a reply header over {} bytes", proxy_.display,
                            kMaxProxyReply);
    }
    return {};
  }
  // The end of the header can arrive in the same Feed that passes the limit, so the size is
  // checked here too. Exactly kMaxProxyReply bytes, blank line included, are accepted.
  if (end + 4 > kMaxProxyReply) {
    return util::NewError("proxy {:?} sent a reply header over {} bytes", proxy_.display,
                          kMaxProxyReply);
  }
  // These views point into in_ and become invalid at the erase below.
  const std::string_view head(in_.data(), end);
  const std::string_view status_line = head.substr(0, head.find("\r\n"));
  // "HTTP/1.1 200 Connection established"
  if (status_line.size() < 12 || status_line.substr(0, 7) != "HTTP/1." || status_line[8] != ' ' ||
      !std::isdigit(static_cast<unsigned char>(status_line[9])) ||
      !std::isdigit(static_cast<unsigned char>(status_line[10])) ||
      !std::isdigit(static_cast<unsigned char>(status_line[11])) ||
      (status_line.size() > 12 && status_line[12] != ' ')) {
    return util::NewError("proxy {:?} sent a malformed reply {:?}", proxy_.display,
                          Printable(status_line));
  }
  const int code =
      (status_line[9] - '0') * 100 + (status_line[10] - '0') * 10 + (status_line[11] - '0');
  const std::string status = Printable(status_line.substr(9));
  if (code == 407) {
    if (!proxy_.has_auth) {
      return util::NewError("proxy {:?} asks for authentication and none was given ({})",
                            proxy_.display, status);
    }
    return util::NewError("proxy {:?} rejected the user name or password ({})", proxy_.display,
                          status);
  }
  if (code < 200 || code > 299) {
    return util::NewError("proxy {:?} refused the tunnel to {}: {}", proxy_.display,
                          HostPort(target_host_, target_port_), status);
  }
  // Bytes after the blank line stay in in_, where Step finds them and fails.
  in_.erase(0, end + 4);
  state_ = State::kDone;
  return {};
}

// The address form follows from target_host_ alone, not from the proxy kind: a numeric address is
// sent as 4 or 16 raw bytes, anything else as a length byte and the name.
util::Error ProxyHandshake::QueueSOCKSConnect() {
  std::string req("\x05\x01\x00", 3);
  boost::system::error_code ec;
  const auto addr = boost::asio::ip::make_address(target_host_, ec);
  if (!ec && addr.is_v4()) {
    req.push_back('\x01');
    for (uint8_t b : addr.to_v4().to_bytes()) req.push_back(static_cast<char>(b));
  } else if (!ec && addr.is_v6()) {
    req.push_back('\x04');
    for (uint8_t b : addr.to_v6().to_bytes()) req.push_back(static_cast<char>(b));
  } else {
    if (target_host_.empty() || target_host_.size() > 255) {
      return util::NewError("proxy {:?}: host name of {} bytes cannot be sent to a SOCKS5 proxy",
                            proxy_.display, target_host_.size());
    }
    req.push_back('\x03');
    req.push_back(static_cast<char>(target_host_.size()));
    req += target_host_;
  }
  unsigned long port = 0;
  for (char c : target_port_) {
    // Testing the range before each multiplication prevents overflow: "655360" stops at its last
    // digit, with port at 65536. "65536" itself and an empty string (port 0) are caught after the
    // loop.
    if (c < '0' || c > '9' || port > 65535)
      return util::NewError("proxy {:?}: bad target port", proxy_.display);
    port = port * 10 + static_cast<unsigned long>(c - '0');
  }
  if (port == 0 || port > 65535)
    return util::NewError("proxy {:?}: bad target port", proxy_.display);
  // High byte first: 443 is 0x01bb and goes out as 01 bb.
  req.push_back(static_cast<char>((port >> 8) & 0xff));
  req.push_back(static_cast<char>(port & 0xff));
  out_ += req;
  state_ = State::kSOCKSReplyHead;
  return {};
}

// Runs through as many states as the buffered bytes allow: continue re-enters the loop in the new
// state, and an empty error returned early means more bytes are needed. Each state erases what it
// consumed, so the next one reads from index 0.
util::Error ProxyHandshake::StepSOCKS() {
  for (;;) {
    switch (state_) {
      case State::kSOCKSMethod: {
        if (in_.size() < 2) return {};
        const auto ver = static_cast<uint8_t>(in_[0]);
        const auto method = static_cast<uint8_t>(in_[1]);
        in_.erase(0, 2);
        if (ver != 5) return util::NewError("proxy {:?} is not a SOCKS5 proxy", proxy_.display);
        // The proxy may choose this even when credentials were offered; they are then never sent.
        if (method == 0x00) {
          if (auto err = QueueSOCKSConnect(); !err.ok()) return err;
          continue;
        }
        if (method == 0x02 && proxy_.has_auth) {
          std::string auth(1, '\x01');
          auth.push_back(static_cast<char>(proxy_.user.size()));
          auth += proxy_.user;
          auth.push_back(static_cast<char>(proxy_.password.size()));
          auth += proxy_.password;
          out_ += auth;
          state_ = State::kSOCKSAuth;
          continue;
        }
        if (!proxy_.has_auth) {
          return util::NewError("proxy {:?} asks for authentication and none was given",
                                proxy_.display);
        }
        return util::NewError("proxy {:?} accepts none of our authentication methods",
                              proxy_.display);
      }
      case State::kSOCKSAuth: {
        if (in_.size() < 2) return {};
        const auto status = static_cast<uint8_t>(in_[1]);
        in_.erase(0, 2);
        if (status != 0) {
          return util::NewError("proxy {:?} rejected the user name or password", proxy_.display);
        }
        if (auto err = QueueSOCKSConnect(); !err.ok()) return err;
        continue;
      }
      case State::kSOCKSReplyHead: {
        // VER REP RSV ATYP and the first byte of the bound address.
        if (in_.size() < 5) return {};
        const auto ver = static_cast<uint8_t>(in_[0]);
        const auto rep = static_cast<uint8_t>(in_[1]);
        const auto atyp = static_cast<uint8_t>(in_[3]);
        if (ver != 5) return util::NewError("proxy {:?} is not a SOCKS5 proxy", proxy_.display);
        if (rep != 0) {
          return util::NewError("proxy {:?} refused the tunnel to {}: {}", proxy_.display,
                                HostPort(target_host_, target_port_), SOCKSReplyText(rep));
        }
        // One byte of the address field is already among the first five, and two port bytes follow
        // it. IPv4 leaves 4 - 1 + 2 = 5 bytes. For a name that byte is its length, so a 9-byte
        // name leaves 11.
        switch (atyp) {
          case 1:
            reply_rest_ = 4 - 1 + 2;
            break;
          case 4:
            reply_rest_ = 16 - 1 + 2;
            break;
          case 3:
            reply_rest_ = static_cast<uint8_t>(in_[4]) + 2;
            break;
          default:
            return util::NewError("proxy {:?} sent a malformed reply (address type {})",
                                  proxy_.display, atyp);
        }
        in_.erase(0, 5);
        state_ = State::kSOCKSReplyRest;
        continue;
      }
      case State::kSOCKSReplyRest:
        if (in_.size() < reply_rest_) return {};
        // The bound address and port are not used, but must be removed in full, or Step would take
        // them for data sent too early.
        in_.erase(0, reply_rest_);
        state_ = State::kDone;
        return {};
      default:
        return {};
    }
  }
}

}  // namespace transport
