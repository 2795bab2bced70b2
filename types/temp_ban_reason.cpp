#include "types/temp_ban_reason.h"

#include "util/format.h"

namespace events {

std::string_view TempBanReason::Message() const {
  switch (code_) {
    case 101: return "you sent too many messages to people who don't have you in their address books";
    case 102: return "too many people blocked you";
    case 103: return "you created too many groups with people who don't have you in their address books";
    case 104: return "you sent the same message to too many people";
    case 106: return "you sent too many messages to a broadcast list";
    default: return "you may have violated the terms of service (unknown error)";
  }
}

std::string TempBanReason::String() const { return fmt::format("{}: {}", code_, Message()); }

}  // namespace events
