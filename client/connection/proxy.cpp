// The standard proxy environment variables for the WebSocket dial.
#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "client/client_impl.h"
#include "socket/websocket.h"

namespace client {

namespace {

// A variable that is set but empty counts as unset, so an empty upper-case one falls through to
// the lower-case one.
std::string Env(const char* upper, const char* lower) {
  if (const char* v = std::getenv(upper); v != nullptr && *v != '\0') return v;
  if (const char* v = std::getenv(lower); v != nullptr && *v != '\0') return v;
  return {};
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

bool IsLoopback(const std::string& host) {
  const std::string h = Lower(host);
  return h == "localhost" || h == "::1" || h.rfind("127.", 0) == 0 || h.ends_with(".localhost");
}

// NO_PROXY: comma-separated host names, domain suffixes (".example.com" or
// "example.com" matching sub-domains too), "host:port", or "*".
bool NoProxyMatches(const std::string& no_proxy, const std::string& host, const std::string& port) {
  const std::string h = Lower(host);
  size_t start = 0;
  while (start <= no_proxy.size()) {
    size_t comma = no_proxy.find(',', start);
    std::string entry = no_proxy.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    // After the last entry, start moves past size(), which ends the loop. A trailing comma gives
    // one more empty entry, skipped below.
    start = comma == std::string::npos ? no_proxy.size() + 1 : comma + 1;
    entry.erase(0, entry.find_first_not_of(" \t"));
    // An entry of blanks only is already empty here: find_last_not_of returns npos, and npos + 1
    // wraps to 0.
    entry.erase(entry.find_last_not_of(" \t") + 1);
    entry = Lower(entry);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    std::string entry_host = entry;
    // Only a single colon splits off a port: "example.com:443" applies to port 443 alone, while
    // "::1" stays whole as a host.
    if (size_t colon = entry.rfind(':'); colon != std::string::npos && entry.find(']') == std::string::npos &&
                                         entry.find(':') == colon) {
      if (entry.substr(colon + 1) != port) continue;
      entry_host = entry.substr(0, colon);
    }
    if (!entry_host.empty() && entry_host.front() == '.') entry_host.erase(0, 1);
    // The added dot keeps the match on a label boundary: "example.com" covers "a.example.com" but
    // not "myexample.com".
    if (h == entry_host || (h.size() > entry_host.size() && h.ends_with("." + entry_host))) return true;
  }
  return false;
}

}  // namespace

// An empty result means a direct connection; an error comes only from a URL that does not parse.
util::Result<std::string> ProxyFromEnvironment(const std::string& url) {
  auto parsed = transport::ParseWSURL(url);
  if (!parsed.ok()) return parsed.error();
  if (IsLoopback(parsed->host)) return std::string();
  std::string proxy = parsed->tls ? Env("HTTPS_PROXY", "https_proxy") : Env("HTTP_PROXY", "http_proxy");
  if (proxy.empty()) proxy = Env("ALL_PROXY", "all_proxy");
  if (proxy.empty()) return std::string();
  if (NoProxyMatches(Env("NO_PROXY", "no_proxy"), parsed->host, parsed->port)) return std::string();
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

}  // namespace client
