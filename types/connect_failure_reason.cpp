/*
 * Derives text and a logged-out verdict from the stored integer alone, so unlisted codes keep
 * their number.
 */
#include "types/connect_failure_reason.h"

#include "util/format.h"

namespace events {

// The views point at string literals, so they outlive this object.
std::string_view ConnectFailureReason::Message() const {
  switch (code_) {
    case 401: return "logged out from another device";
    case 402: return "account temporarily banned";
    case 403: return "primary device was logged out";
    case 405: return "client is out of date";
    case 406: return "logged out for unknown reason";
    case 409: return "client user agent was rejected";
    case 413: return "messenger crypto auth token has expired";
    case 414: return "messenger crypto auth token is invalid";
    default: return "unknown error";
  }
}

// Code 405 gives "405: client is out of date"; a default-constructed 0 gives "0: unknown error".
std::string ConnectFailureReason::String() const { return fmt::format("{}: {}", code_, Message()); }

std::string ConnectFailureReason::NumberString() const { return std::to_string(code_); }

// A temporary ban (402) yields false, as does any code not named here.
bool ConnectFailureReason::IsLoggedOut() const {
  return code_ == 401 || code_ == 403 || code_ == 406;
}

}  // namespace events
