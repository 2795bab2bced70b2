// Records shared by the call events.
#pragma once

#include <string>

#include "types/jid.h"
#include "types/timestamp.h"

namespace types {

struct BasicCallMeta {
  JID From;
  Time Timestamp;
  JID CallCreator;
  std::string CallID;
};

struct CallRemoteMeta {
  std::string RemotePlatform;
  std::string RemoteVersion;
};

}  // namespace types
