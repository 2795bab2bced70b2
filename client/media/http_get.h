// One HTTPS GET through libcurl whose body is handed on piece by piece as
// it arrives. TLS is always verified (against the system's roots plus an
// optional extra authority); the proxy is the one the caller chose, never
// one libcurl would pick from the environment on its own.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "util/context.h"
#include "util/crypto.h"
#include "util/duration.h"
#include "util/error.h"

namespace media {

struct HTTPGetOptions {
  std::map<std::string, std::string> Headers;
  // "http://host:port", "socks5://host:port" and so on; empty: direct.
  std::string Proxy;
  // Extra PEM file of trusted certificates, added to the system roots.
  std::string ExtraCAFile;
  util::Duration ConnectTimeout{std::chrono::seconds(20)};
};

// A failure of the network itself (connect, reset, a body cut short, a
// stream error): worth another attempt. Its text is libcurl's.
class HTTPNetworkError : public util::ErrorBase {
 public:
  explicit HTTPNetworkError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};
bool IsHTTPNetworkError(const util::Error& err);

// GETs url and calls on_body with each piece of a 200 answer's body; an
// error from on_body ends the transfer and is returned. Another status
// gives a DownloadHTTPError (with its Retry-After header) without reading
// the body; the end of ctx gives ctx's error.
[[nodiscard]] util::Error HTTPGet(const util::Context& ctx, const std::string& url,
                                  const HTTPGetOptions& opts,
                                  const std::function<util::Error(util::ByteView)>& on_body);

}  // namespace media
