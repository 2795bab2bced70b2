#include "types/events/connection.h"

#include "util/duration.h"
#include "util/format.h"

namespace events {

std::string LoggedOut::PermanentDisconnectDescription() const { return Reason.String(); }

std::string StreamReplaced::PermanentDisconnectDescription() const { return "stream replaced"; }

std::string TemporaryBan::String() const {
  if (Expire.count() == 0) return util::Sprintf("You've been temporarily banned: %v", Code);
  return util::Sprintf("You've been temporarily banned: %v. The ban expires in %v", Code, Expire);
}

std::string TemporaryBan::PermanentDisconnectDescription() const {
  return util::Sprintf("temporarily banned: %s", String());
}

std::string ConnectFailure::PermanentDisconnectDescription() const {
  return util::Sprintf("connect failure: %s", Reason.String());
}

std::string ClientOutdated::PermanentDisconnectDescription() const { return "client outdated"; }

std::string CATRefreshError::PermanentDisconnectDescription() const {
  return "CAT refresh failed";
}

}  // namespace events
