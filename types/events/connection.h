// Events of the connection lifecycle and of keepalive and offline sync.
#pragma once

#include <memory>
#include <string>

#include "types/connect_failure_reason.h"
#include "types/events/event.h"
#include "types/temp_ban_reason.h"
#include "types/timestamp.h"
#include "util/error.h"

namespace binary {
struct Node;
}

namespace events {

// Implemented by the events after which the client does not reconnect by
// itself; the description is a text for the user.
class PermanentDisconnect {
 public:
  virtual ~PermanentDisconnect() = default;
  virtual std::string PermanentDisconnectDescription() const = 0;
};

// The connection is up and the service accepted the session.
struct Connected : EventOf<Connected> {
  static constexpr const char* kTypeName = "*events.Connected";
};

// The connection was lost; the client reconnects unless told otherwise.
struct Disconnected : EventOf<Disconnected> {
  static constexpr const char* kTypeName = "*events.Disconnected";
};

// The device was unlinked, either as a connect failure or as a stream error
// (whose reason is then 401).
struct LoggedOut : EventOf<LoggedOut>, PermanentDisconnect {
  static constexpr const char* kTypeName = "*events.LoggedOut";
  bool OnConnect = false;
  ConnectFailureReason Reason;
  // The reason's String.
  std::string PermanentDisconnectDescription() const override;
};

// Another client connected with the same keys.
struct StreamReplaced : EventOf<StreamReplaced>, PermanentDisconnect {
  static constexpr const char* kTypeName = "*events.StreamReplaced";
  std::string PermanentDisconnectDescription() const override;
};

struct ManualLoginReconnect : EventOf<ManualLoginReconnect> {
  static constexpr const char* kTypeName = "*events.ManualLoginReconnect";
};

// The account is temporarily banned.
struct TemporaryBan : EventOf<TemporaryBan>, PermanentDisconnect {
  static constexpr const char* kTypeName = "*events.TemporaryBan";
  TempBanReason Code;
  types::Duration Expire{0};  // 0 when unknown
  // "You've been temporarily banned: <reason>[. The ban expires in <expiry>]".
  std::string String() const;
  // "temporarily banned: " followed by String().
  std::string PermanentDisconnectDescription() const override;
};

// The service refused the connection.
struct ConnectFailure : EventOf<ConnectFailure>, PermanentDisconnect {
  static constexpr const char* kTypeName = "*events.ConnectFailure";
  ConnectFailureReason Reason;
  std::string Message;
  std::shared_ptr<const binary::Node> Raw;  // the failure node
  std::string PermanentDisconnectDescription() const override;
};

// The service considers this client version too old.
struct ClientOutdated : EventOf<ClientOutdated>, PermanentDisconnect {
  static constexpr const char* kTypeName = "*events.ClientOutdated";
  std::string PermanentDisconnectDescription() const override;
};

// Refreshing the messenger crypto auth token failed.
struct CATRefreshError : EventOf<CATRefreshError>, PermanentDisconnect {
  static constexpr const char* kTypeName = "*events.CATRefreshError";
  util::Error Error;
  std::string PermanentDisconnectDescription() const override;
};

// The service sent a stream error the client does not handle itself.
struct StreamError : EventOf<StreamError> {
  static constexpr const char* kTypeName = "*events.StreamError";
  std::string Code;
  std::shared_ptr<const binary::Node> Raw;  // the stream-error node
};

// Keepalive pings are failing.
struct KeepAliveTimeout : EventOf<KeepAliveTimeout> {
  static constexpr const char* kTypeName = "*events.KeepAliveTimeout";
  int ErrorCount = 0;  // consecutive failed keepalives
  types::Time LastSuccess;
};

// A keepalive succeeded again after failures.
struct KeepAliveRestored : EventOf<KeepAliveRestored> {
  static constexpr const char* kTypeName = "*events.KeepAliveRestored";
};

// How much the service is about to deliver from while the device was away.
struct OfflineSyncPreview : EventOf<OfflineSyncPreview> {
  static constexpr const char* kTypeName = "*events.OfflineSyncPreview";
  int Total = 0;
  int AppDataChanges = 0;
  int Messages = 0;
  int Notifications = 0;
  int Receipts = 0;
};

// Everything queued while the device was away has been delivered.
struct OfflineSyncCompleted : EventOf<OfflineSyncCompleted> {
  static constexpr const char* kTypeName = "*events.OfflineSyncCompleted";
  int Count = 0;
};

// The phone scanned the QR code but has multi-device turned off.
struct QRScannedWithoutMultidevice : EventOf<QRScannedWithoutMultidevice> {
  static constexpr const char* kTypeName = "*events.QRScannedWithoutMultidevice";
};

}  // namespace events
