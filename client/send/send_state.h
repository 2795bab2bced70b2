// What the send room keeps between sends, with the locks that guard it:
// the send lock, the device-list cache, the ring of recent messages and the
// bookkeeping of the retry receipts we answer.
//
// Lock order: the chat's turn (ChatTurns), then messageSendLock, then
// userDevicesCacheLock or the ring's own lock, each taken briefly; the
// retry-answer locks and the locks inside ChatTurns and ResendOrder are never
// held together with another.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "client/send/device_discovery.h"
#include "proto/WAWebProtobufsE2E.pb.h"
#include "types/jid.h"
#include "util/context.h"
#include "util/thread_annotations.h"

namespace client {

// The last 256 messages sent (not peer messages), for answering retry
// receipts. A recorded message keeps its slot until 256 newer ones pushed it
// out.
class RecentMessages {
 public:
  void Add(const types::JID& to, const std::string& id, const WAWebProtobufsE2E::Message& message);
  std::optional<WAWebProtobufsE2E::Message> Get(const types::JID& to, const std::string& id) const;
  // Changes a recorded message in place; does nothing once the ring has
  // forgotten it.
  void Replace(const types::JID& to, const std::string& id,
               const WAWebProtobufsE2E::Message& message);

 private:
  struct Key {
    types::JID To;
    std::string ID;
    friend bool operator<(const Key& a, const Key& b) {
      return std::tie(a.To, a.ID) < std::tie(b.To, b.ID);
    }
  };
  mutable std::shared_mutex mu_;
  std::map<Key, WAWebProtobufsE2E::Message> map_ GUARDED_BY(mu_);
  std::array<Key, 256> list_ GUARDED_BY(mu_);
  size_t next_ GUARDED_BY(mu_) = 0;
};

// Retry receipts answered per (requesting device, message id), and when
// this client last rebuilt the session with a device on its own initiative.
// Neither shrinks.
class RetryAnswerBook {
 public:
  using Clock = std::chrono::system_clock;
  // Counts one more retry request of the device for the message; returns the
  // new count.
  int CountRequest(const types::JID& device, const std::string& id);
  // Runs decide(last rebuild of the device, if any) under the book's lock;
  // when it answers true, now is recorded as the device's last rebuild.
  bool RecordRecreation(const types::JID& device,
                        const std::function<bool(std::optional<Clock::time_point> last)>& decide,
                        Clock::time_point now);

 private:
  std::mutex countersMu_;
  std::map<std::pair<types::JID, std::string>, int> counters_ GUARDED_BY(countersMu_);
  std::mutex recreatedMu_;
  std::map<types::JID, Clock::time_point> recreated_ GUARDED_BY(recreatedMu_);
};

// Sends to one chat take turns, in the order they asked, from before the
// device lookup until their acknowledgement (or failure): a second message to
// a chat never overtakes the first. Sends to other chats do not wait here.
class ChatTurns {
 public:
  // Waits for the chat's turn; false when ctx ended first (no turn taken).
  bool Take(const util::Context& ctx, const types::JID& chat);
  // Gives the turn to the next send to the chat.
  void Release(const types::JID& chat);

 private:
  // One per waiting send: a release wakes only the send whose turn it is
  // (many sends to one chat would otherwise all wake on every release).
  struct Waiter {
    std::condition_variable cv;
  };
  std::mutex mu_;
  // Per chat, the sends holding (front) and waiting for the turn.
  std::map<types::JID, std::deque<std::shared_ptr<Waiter>>> lines_ GUARDED_BY(mu_);
};

// Message frames written and not yet acknowledged, numbered in the order
// they were written (under the send lock). A connection that drops takes
// all their acknowledgements with it; the frames are written again on the
// next connection in their first order, so every device still gets its
// ciphertexts in the order they were made.
class ResendOrder {
 public:
  // The place of a frame just written; call under the send lock.
  uint64_t Written();
  // The frame needs no more resending: acknowledged, resent, or given up.
  void Done(uint64_t place);
  // Waits until no frame written before `place` is still waiting for its
  // acknowledgement or its resend; false when `until` or ctx came first.
  bool WaitForEarlier(const util::Context& ctx, uint64_t place,
                      std::optional<std::chrono::steady_clock::time_point> until);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_ GUARDED_BY(mu_) = 0;
  std::set<uint64_t> open_ GUARDED_BY(mu_);
};

struct SendState {
  // Serialises what must happen one send at a time: device lookup, session
  // and sender-key state, encryption and handing the frame to the socket,
  // so frames leave in the order their ciphertexts were made. The wait for
  // the service's acknowledgement happens outside it.
  std::mutex messageSendLock;
  ChatTurns chatTurns;
  ResendOrder resendOrder;
  // Tests only: runs just before SendMessage waits for its chat's turn and
  // messageSendLock.
  std::function<void(const std::string& id)> beforeSendLock;

  // Users' known devices; the notifications of the notify room edit it too.
  std::mutex userDevicesCacheLock;
  std::unordered_map<types::JID, DeviceCache> userDevicesCache GUARDED_BY(userDevicesCacheLock);

  RecentMessages recentMessages;
  RetryAnswerBook retryAnswers;
};

}  // namespace client
