// The ring of the last 256 messages sent, for answering retry receipts.
#include "client/client_impl.h"

namespace client {

// Keeps recently sent messages in memory, found by recipient and id. The list is a ring of keys
// that decides what is dropped next, and the map holds the messages; both are guarded by
// recentMessagesLock_.
void ClientImpl::addRecentMessage(const types::JID& to, const std::string& id,
                                  const WAWebProtobufsE2E::Message& message) {
  std::unique_lock<std::shared_mutex> lk(recentMessagesLock_);
  RecentMessageKey& slot = recentMessagesList_[recentMessagesPtr_];
  // The slot about to be reused holds the oldest key, whose message must leave the map before the
  // key is overwritten, or it could no longer be found for removal.
  if (!slot.ID.empty()) recentMessagesMap_.erase(slot);
  RecentMessageKey key{to, id};
  recentMessagesMap_[key] = message;
  slot = std::move(key);
  // Wraps around: with 256 slots, 255 is followed by 0.
  recentMessagesPtr_ = (recentMessagesPtr_ + 1) % recentMessagesList_.size();
}

std::optional<WAWebProtobufsE2E::Message> ClientImpl::getRecentMessage(const types::JID& to,
                                                                       const std::string& id) {
  std::shared_lock<std::shared_mutex> lk(recentMessagesLock_);
  auto it = recentMessagesMap_.find(RecentMessageKey{to, id});
  if (it == recentMessagesMap_.end()) return std::nullopt;
  // Returned as a copy, so it stays valid after the lock is released and the slot reused.
  return it->second;
}

void ClientImpl::replaceRecentMessage(const types::JID& to, const std::string& id,
                                      const WAWebProtobufsE2E::Message& message) {
  std::unique_lock<std::shared_mutex> lk(recentMessagesLock_);
  auto it = recentMessagesMap_.find(RecentMessageKey{to, id});
  // Changes the content only: the message keeps its place in the ring, and an unknown key isn't
  // added.
  if (it != recentMessagesMap_.end()) it->second = message;
}

}  // namespace client
