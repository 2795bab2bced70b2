// Why the account is temporarily banned: the code of a 402 connect failure.
#pragma once

#include <string>
#include <string_view>

namespace events {

class TempBanReason {
 public:
  constexpr TempBanReason() = default;
  constexpr explicit TempBanReason(int code) : code_(code) {}

  static constexpr const char* kTypeName = "events.TempBanReason";

  constexpr int Code() const { return code_; }
  // "<code>: <text>"; unlisted codes read "you may have violated the terms
  // of service (unknown error)".
  std::string String() const;
  std::string_view Message() const;

  friend constexpr bool operator==(TempBanReason, TempBanReason) = default;

 private:
  int code_ = 0;
};

inline constexpr TempBanReason kTempBanSentToTooManyPeople{101};
inline constexpr TempBanReason kTempBanBlockedByUsers{102};
inline constexpr TempBanReason kTempBanCreatedTooManyGroups{103};
inline constexpr TempBanReason kTempBanSentTooManySameMessage{104};
inline constexpr TempBanReason kTempBanBroadcastList{106};

}  // namespace events
