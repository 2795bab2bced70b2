// The QR channel: how an application follows a pairing. GetQRChannel (on
// Client) hands out the read side of a queue of items: "code" items while
// the service offers QR texts to show, then one final item that tells how
// the pairing ended, after which the queue is closed.
#pragma once

#include <memory>
#include <string>

#include "util/channel.h"
#include "util/context.h"
#include "util/duration.h"
#include "util/error.h"

namespace client {

// Event words of the QR channel.
inline constexpr const char* kQRCode = "code";
inline constexpr const char* kQRSuccess = "success";
inline constexpr const char* kQRError = "error";
inline constexpr const char* kQRTimeout = "timeout";
inline constexpr const char* kQRUnexpectedState = "err-unexpected-state";
inline constexpr const char* kQRClientOutdated = "err-client-outdated";
inline constexpr const char* kQRScannedWithoutMultidevice = "err-scanned-without-multidevice";

struct QRChannelItem {
  std::string Event;
  // Set only when Event is "error".
  util::Error Error;
  // The QR text and how long it stays valid; set only when Event is "code".
  std::string Code;
  util::Duration Timeout{0};
};

using QRChannel = std::shared_ptr<util::Channel<QRChannelItem>>;

}  // namespace client
