// Who sees the account's status updates: one entry per list the service
// keeps, the one in use first.
#pragma once

#include <string>
#include <vector>

#include "types/jid.h"

namespace types {

// "contacts", "whitelist" or "blacklist".
using StatusPrivacyType = std::string;

struct StatusPrivacy {
  StatusPrivacyType Type;
  std::vector<JID> List;
  bool IsDefault = false;
};

}  // namespace types
