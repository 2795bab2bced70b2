// Why the service refused a connection: the integer code of a failure node.
#pragma once

#include <string>
#include <string_view>

namespace events {

class ConnectFailureReason {
 public:
  constexpr ConnectFailureReason() = default;
  constexpr explicit ConnectFailureReason(int code) : code_(code) {}

  static constexpr const char* kTypeName = "events.ConnectFailureReason";

  constexpr int Code() const { return code_; }
  // "<code>: <text>", with the text "unknown error" for unlisted codes.
  std::string String() const;
  // The decimal code.
  std::string NumberString() const;
  // True for the codes that mean this device is no longer linked (401, 403,
  // 406).
  bool IsLoggedOut() const;
  // The text alone ("unknown error" for unlisted codes).
  std::string_view Message() const;

  friend constexpr bool operator==(ConnectFailureReason, ConnectFailureReason) = default;

 private:
  int code_ = 0;
};

inline constexpr ConnectFailureReason kConnectFailureLoggedOut{401};
inline constexpr ConnectFailureReason kConnectFailureTempBanned{402};
inline constexpr ConnectFailureReason kConnectFailureMainDeviceGone{403};
inline constexpr ConnectFailureReason kConnectFailureClientOutdated{405};
inline constexpr ConnectFailureReason kConnectFailureUnknownLogout{406};
inline constexpr ConnectFailureReason kConnectFailureBadUserAgent{409};
inline constexpr ConnectFailureReason kConnectFailureCATExpired{413};
inline constexpr ConnectFailureReason kConnectFailureCATInvalid{414};

}  // namespace events
