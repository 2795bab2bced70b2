// What the receive room keeps between messages, with the locks that guard
// it: the retry receipts sent per message, the requests to the own phone
// that are waiting, and the hooks through which later features take the
// payloads addressed to them.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "proto/WAWebProtobufsE2E.pb.h"
#include "types/message_info.h"
#include "util/context.h"
#include "util/duration.h"
#include "util/thread_annotations.h"

namespace client {

// Retry receipts sent per message id; never shrinks.
class RetryReceiptCounter {
 public:
  // Counts one more retry receipt for the message and returns its number.
  // A sender that already retried on its own (count_in_message > 0)
  // continues its own count.
  int Next(const std::string& id, int64_t count_in_message);

 private:
  std::mutex mu_;
  std::unordered_map<std::string, int> counts_ GUARDED_BY(mu_);
};

// Requests for a message to the own phone that wait for their delay, by
// message id; cancelling an entry's context ends its wait.
class PhoneRerequests {
 public:
  // Registers the wait of a request; false when one is already waiting.
  bool Start(const std::string& id, const util::Context& wait);
  void Forget(const std::string& id);
  void Cancel(const std::string& id) const;
  void CancelAll() const;
  bool Has(const std::string& id) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, util::Context> waits_ GUARDED_BY(mu_);
};

struct ReceiveState {
  RetryReceiptCounter retryReceipts;
  PhoneRerequests phoneRerequests;
  // The wait before a phone request; tests shorten or lengthen it.
  std::atomic<util::Duration> phoneRerequestDelay{std::chrono::seconds(5)};
  // When the decrypted-event buffer was last cleared of old entries; only
  // touched by node handling, which runs one node at a time.
  std::chrono::system_clock::time_point lastDecryptedBufferClear{};

  // Messages handled whose buffered plaintext is not cleared yet, and the
  // acknowledgements that wait for those clears (in arrival order).
  std::mutex bufferClearLock;
  std::vector<std::array<uint8_t, 32>> handledUncleared GUARDED_BY(bufferClearLock);
  std::vector<std::function<void()>> acksAfterClear GUARDED_BY(bufferClearLock);

  // Hooks of the features that follow; unset hooks are skipped.
  // History sync notices from own devices (the client sets this one to its
  // history loop at creation; tests replace it) and app-state key shares.
  std::function<void(const types::MessageInfo&, const WAWebProtobufsE2E::HistorySyncNotification&)>
      historySyncNotificationHook;
  std::function<void(const WAWebProtobufsE2E::AppStateSyncKeyShare&)> appStateSyncKeyShareHook;
};

}  // namespace client
