// What the notify room keeps: the account's privacy settings once fetched,
// and the hooks of the features that own some notifications' subjects.
// While a hook is unset, its notifications are logged and acknowledged.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "binary/node.h"
#include "types/events/event.h"
#include "types/privacy_settings.h"
#include "util/context.h"
#include "util/error.h"
#include "util/result.h"

namespace client {

struct NotifyState {
  // Replaced as a whole.
  std::atomic<std::shared_ptr<const types::PrivacySettings>> privacySettingsCache;

  // The group feature: a "w:gp2" notification as its GroupInfo or
  // JoinedGroup event (null: nothing to dispatch).
  std::function<util::Result<std::shared_ptr<const events::Event>>(const binary::Node&)>
      parseGroupNotification;
  // The app-state feature: fetches the patches of one collection.
  std::function<util::Error(const util::Context&, const std::string& name, bool full_sync,
                            bool only_if_not_synced)>
      fetchAppStatePatch;
  // Tests only: runs when a notification handled on a task of its own is
  // done (set before Connect).
  std::function<void(const binary::Node&)> notificationTaskDone;
};

}  // namespace client
