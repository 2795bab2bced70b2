// ws:// and wss:// addresses.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace transport {

// The parts of a ws:// or wss:// address a dialer needs.
struct ParsedWSURL {
  bool tls = false;
  std::string host;
  std::string port;
  std::string target;  // path and query, at least "/"
};
util::Result<ParsedWSURL> ParseWSURL(std::string_view url);

// The URL without its user information ("http://user:secret@host" becomes
// "http://host"), for error texts and logs.
std::string RedactURL(std::string_view url);

}  // namespace transport
