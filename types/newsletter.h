// Channel (newsletter) records: a channel's metadata and the messages of a
// live update.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "proto/WAWebProtobufsE2E.pb.h"
#include "types/jid.h"
#include "types/timestamp.h"

namespace types {

// A text of a channel with its id and last update time.
struct NewsletterText {
  std::string Text;
  std::string ID;
  Time UpdateTime;  // microsecond precision
};

struct ProfilePictureInfo {
  std::string URL;
  std::string ID;
  std::string Type;
  std::string DirectPath;
};

struct NewsletterReactionSettings {
  std::string Value;
};

struct NewsletterSettings {
  NewsletterReactionSettings ReactionCodes;
};

struct NewsletterThreadMetadata {
  Time CreationTime;
  std::string InviteCode;
  NewsletterText Name;
  NewsletterText Description;
  int64_t SubscriberCount = 0;
  std::string VerificationState;  // lower-cased
  std::optional<ProfilePictureInfo> Picture;
  ProfilePictureInfo Preview;
  NewsletterSettings Settings;
};

struct NewsletterState {
  std::string Type;  // lower-cased
};

struct NewsletterViewerMetadata {
  std::string Mute;  // lower-cased
  std::string Role;  // lower-cased
};

// A channel's metadata record.
struct NewsletterMetadata {
  JID ID;
  NewsletterState State;
  NewsletterThreadMetadata ThreadMeta;
  std::optional<NewsletterViewerMetadata> ViewerMeta;
};

// One message of a channel live update.
struct NewsletterMessage {
  int64_t MessageServerID = 0;
  std::string MessageID;
  std::string Type;
  Time Timestamp;
  int64_t ViewsCount = 0;
  std::map<std::string, int64_t> ReactionCounts;  // reaction text to count
  std::shared_ptr<const WAWebProtobufsE2E::Message> Message;  // absent when not parsed
};

}  // namespace types
