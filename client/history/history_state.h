// What the history room keeps in the Client: the queue of history-sync
// notices from the own phone, the flag of the loop that works it off, and
// the bound on a history chunk's size.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>

#include "proto/WAWebProtobufsE2E.pb.h"
#include "util/channel.h"

namespace client {

struct HistoryState {
  using Notice = std::shared_ptr<const WAWebProtobufsE2E::HistorySyncNotification>;
  // At most 32 notices wait; a full queue makes the producer wait.
  std::shared_ptr<util::Channel<Notice>> historySyncNotifications =
      std::make_shared<util::Channel<Notice>>(32);
  std::atomic<bool> historySyncHandlerStarted{false};
  // The largest history chunk accepted, downloaded or inflated; a chunk
  // that grows beyond it is dropped.
  std::atomic<size_t> maxHistorySize{size_t{256} << 20};
  // Tests: runs after each notice was handled (also when it was dropped).
  std::function<void(const WAWebProtobufsE2E::HistorySyncNotification&)> afterNotification;
};

}  // namespace client
