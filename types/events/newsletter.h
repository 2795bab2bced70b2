// Events of channels (newsletters).
#pragma once

#include <string>
#include <vector>

#include "types/events/event.h"
#include "types/jid.h"
#include "types/newsletter.h"
#include "types/timestamp.h"

namespace events {

// The account joined a channel; carries the channel's metadata.
struct NewsletterJoin : EventOf<NewsletterJoin>, types::NewsletterMetadata {
  static constexpr const char* kTypeName = "*events.NewsletterJoin";
};

struct NewsletterLeave : EventOf<NewsletterLeave> {
  static constexpr const char* kTypeName = "*events.NewsletterLeave";
  types::JID ID;
  std::string Role;
};

struct NewsletterMuteChange : EventOf<NewsletterMuteChange> {
  static constexpr const char* kTypeName = "*events.NewsletterMuteChange";
  types::JID ID;
  std::string Mute;
};

// New view and reaction counts (and messages) of a channel.
struct NewsletterLiveUpdate : EventOf<NewsletterLiveUpdate> {
  static constexpr const char* kTypeName = "*events.NewsletterLiveUpdate";
  types::JID JID;
  types::Time Time;
  std::vector<types::NewsletterMessage> Messages;
};

}  // namespace events
