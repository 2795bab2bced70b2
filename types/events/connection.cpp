/*
 * Supplies the texts handlers get through PermanentDisconnect, some fixed and some built from the
 * event's reason or ban code.
 */
#include "types/events/connection.h"

#include "util/duration.h"
#include "util/format.h"

namespace events {

std::string LoggedOut::PermanentDisconnectDescription() const { return Reason.String(); }

std::string StreamReplaced::PermanentDisconnectDescription() const { return "stream replaced"; }

std::string TemporaryBan::String() const {
  // Zero stands for an unknown expiry, so the second sentence is dropped rather than printing a
  // zero duration.
  if (Expire.count() == 0) return fmt::format("You've been temporarily banned: {}", Code);
  return fmt::format("You've been temporarily banned: {}. The ban expires in {}", Code, Expire);
}

std::string TemporaryBan::PermanentDisconnectDescription() const {
  return fmt::format("temporarily banned: {}", String());
}

std::string ConnectFailure::PermanentDisconnectDescription() const {
  // Only the reason enters the text; Message and Raw stay available on the event.
  return fmt::format("connect failure: {}", Reason.String());
}

std::string ClientOutdated::PermanentDisconnectDescription() const { return "client outdated"; }

std::string CATRefreshError::PermanentDisconnectDescription() const {
  return "CAT refresh failed";
}

}  // namespace events
