// Reading the small server notifications into events and records. These
// functions only read: the handlers in notifications.cpp and its siblings
// decide what to store and dispatch. Malformed parts are logged and
// skipped, never fatal.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "binary/node.h"
#include "store/store.h"
#include "types/events/event.h"
#include "types/events/history.h"
#include "types/events/identity.h"
#include "types/jid.h"
#include "types/newsletter.h"
#include "types/privacy_settings.h"
#include "util/logger.h"
#include "util/result.h"

namespace client {

// One Picture event per "set"/"add"/"delete" child of a "picture"
// notification; children with attribute errors are logged and left out.
std::vector<events::Picture> parsePictureNotification(const binary::Node& node,
                                                      const util::LoggerPtr& log);

// The UserAbout of a "status" notification, or nothing (logged) when it
// has no "set" child with a byte string.
std::optional<events::UserAbout> parseStatusNotification(const binary::Node& node,
                                                         const util::LoggerPtr& log);

// A "mediaretry" notification: the phone's answer to a media re-upload
// request.
util::Result<events::MediaRetry> parseMediaRetryNotification(const binary::Node& node);

// The "blocklist" child of an "account_sync" notification.
events::Blocklist parseBlocklist(const binary::Node& blocklist, const util::LoggerPtr& log);

// Applies the "category" children of a "privacy" element to settings and
// returns the event with the changed-flags raised (NewSettings is left to
// the caller).
events::PrivacySettings parsePrivacySettings(const binary::Node& privacy,
                                             types::PrivacySettings& settings);

// The tokens of a "privacy_token" notification's "tokens" child that are
// meant for own_user; the others are logged and skipped. Every token
// belongs to sender.
std::vector<store::PrivacyToken> parsePrivacyTokens(const binary::Node& tokens,
                                                    const types::JID& sender,
                                                    const types::JID& own_user,
                                                    const util::LoggerPtr& log);

// The "message" children of a channel's "live_updates" (or messages) list.
std::vector<types::NewsletterMessage> parseNewsletterMessages(const binary::Node& node,
                                                              const util::LoggerPtr& log);

// The JSON of a "mex" update: NewsletterJoin, NewsletterLeave or
// NewsletterMuteChange (checked in that order), null when it holds none of
// them, or the decoding error.
util::Result<std::shared_ptr<const events::Event>> parseMexUpdate(std::span<const uint8_t> json);

}  // namespace client
