// What the groups room keeps: the small per-group metadata cache that group
// sends read their members from. Entries come from a "w:g2" metadata query,
// are edited by join and leave notifications and are dropped when a send's
// acknowledgement names another participant list; they never expire.
//
// Lock order: groupCacheLock is taken before the send lock (a group send
// reads its members first) and may be held across a metadata query; the
// send path's mismatch removal and the notification edits take it briefly.
#pragma once

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "types/jid.h"
#include "util/thread_annotations.h"

namespace client {

struct groupMetaCache {
  std::string AddressingMode;  // "lid", "pn" or empty
  // An announcement group that is the default sub-group of a community.
  bool CommunityAnnouncementGroup = false;
  // The participants as the group info listed them.
  std::vector<types::JID> Members;
};

struct GroupState {
  std::mutex groupCacheLock;
  std::unordered_map<types::JID, groupMetaCache> groupCache GUARDED_BY(groupCacheLock);
};

}  // namespace client
