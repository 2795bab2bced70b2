// The ring of the last 256 messages sent, for answering retry receipts, and
// the book of the retry receipts answered.
#include <algorithm>

#include "client/send/send_state.h"

namespace client {

// list_ holds the order of sending and map_ the contents, so both change under one exclusive lock.
void RecentMessages::Add(const types::JID& to, const std::string& id,
                         const WAWebProtobufsE2E::Message& message) {
  std::unique_lock<std::shared_mutex> lk(mu_);
  Key& slot = list_[next_];
  // An empty ID marks a slot not used yet.
  if (!slot.ID.empty()) map_.erase(slot);
  Key key{to, id};
  map_[key] = message;
  slot = std::move(key);
  next_ = (next_ + 1) % list_.size();
}

std::optional<WAWebProtobufsE2E::Message> RecentMessages::Get(const types::JID& to,
                                                              const std::string& id) const {
  std::shared_lock<std::shared_mutex> lk(mu_);
  auto it = map_.find(Key{to, id});
  if (it == map_.end()) return std::nullopt;
  // Returns a copy, which the caller may change after the lock is released.
  return it->second;
}

// A message already evicted isn't put back, and no ring slot is used.
void RecentMessages::Replace(const types::JID& to, const std::string& id,
                             const WAWebProtobufsE2E::Message& message) {
  std::unique_lock<std::shared_mutex> lk(mu_);
  auto it = map_.find(Key{to, id});
  if (it != map_.end()) it->second = message;
}

// Counts this request too: the first returns 1.
int RetryAnswerBook::CountRequest(const types::JID& device, const std::string& id) {
  std::lock_guard<std::mutex> lk(countersMu_);
  return ++counters_[{device, id}];
}

// `decide` runs under the lock, making decision and record one step; it must not call back into
// this method. A refusal leaves the earlier time unchanged.
bool RetryAnswerBook::RecordRecreation(
    const types::JID& device,
    const std::function<bool(std::optional<Clock::time_point> last)>& decide,
    Clock::time_point now) {
  std::lock_guard<std::mutex> lk(recreatedMu_);
  auto it = recreated_.find(device);
  std::optional<Clock::time_point> last;
  if (it != recreated_.end()) last = it->second;
  if (!decide(last)) return false;
  recreated_[device] = now;
  return true;
}

}  // namespace client
