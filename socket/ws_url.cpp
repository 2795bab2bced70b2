#include "socket/ws_url.h"

#include <string>

#include "util/format.h"

namespace transport {

util::Result<ParsedWSURL> ParseWSURL(std::string_view url) {
  ParsedWSURL u;
  std::string_view rest;
  if (url.substr(0, 5) == "ws://") {
    rest = url.substr(5);
  } else if (url.substr(0, 6) == "wss://") {
    u.tls = true;
    rest = url.substr(6);
  } else {
    return util::NewError("malformed ws or wss URL {:?}", RedactURL(url));
  }
  size_t slash = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, slash);
  u.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (u.target[0] == '?') u.target = "/" + u.target;
  if (authority.find('@') != std::string_view::npos) {
    return util::NewError("malformed ws or wss URL {:?}", RedactURL(url));
  }
  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos)
      return util::NewError("malformed ws or wss URL {:?}", RedactURL(url));
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return util::NewError("malformed ws or wss URL {:?}", RedactURL(url));
      port = after.substr(1);
    }
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return util::NewError("malformed ws or wss URL {:?}", RedactURL(url));
  if (port.empty()) port = u.tls ? "443" : "80";
  for (char c : port) {
    if (c < '0' || c > '9') return util::NewError("malformed ws or wss URL {:?}", RedactURL(url));
  }
  if (port.size() > 5 || std::stoul(std::string(port)) > 65535) {
    return util::NewError("malformed ws or wss URL {:?}", RedactURL(url));
  }
  u.host = std::string(host);
  u.port = std::string(port);
  return u;
}

std::string RedactURL(std::string_view url) {
  size_t start = url.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  const size_t end = url.find_first_of("/?#", start);
  const std::string_view authority =
      url.substr(start, end == std::string_view::npos ? url.npos : end - start);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
}

}  // namespace transport
