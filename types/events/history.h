// Events of history sync and media re-uploads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "proto/WAWebProtobufsHistorySync.pb.h"
#include "types/events/event.h"
#include "types/jid.h"
#include "types/timestamp.h"

namespace events {

// A decoded history sync blob.
struct HistorySync : EventOf<HistorySync> {
  static constexpr const char* kTypeName = "*events.HistorySync";
  std::shared_ptr<const WAWebProtobufsHistorySync::HistorySync> Data;
};

struct MediaRetryError {
  int Code = 0;
};

// The phone answered a media re-upload request.
struct MediaRetry : EventOf<MediaRetry> {
  static constexpr const char* kTypeName = "*events.MediaRetry";
  std::vector<uint8_t> Ciphertext;
  std::vector<uint8_t> IV;
  // Present when the phone could not re-upload; then nothing else is set.
  std::optional<MediaRetryError> Error;
  types::Time Timestamp;
  std::string MessageID;
  types::JID ChatID;
  types::JID SenderID;
  bool FromMe = false;
};

}  // namespace events
