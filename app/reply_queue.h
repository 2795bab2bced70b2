// The inbound relay's replies to senders. They leave from tasks of their
// own, so the client's node handling never waits for a send (a reply cut
// off by a reconnect would otherwise hold up the new connection's login);
// replies to one sender keep their order.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "app/gateway.h"
#include "client/dispatch/task_pool.h"
#include "types/jid.h"

namespace app {

// Owned through a std::shared_ptr (std::make_shared): a running reply keeps
// the queue alive, since the send may drop the last reference to the
// session that owns it.
class ReplyQueue : public std::enable_shared_from_this<ReplyQueue> {
 public:
  explicit ReplyQueue(size_t workers = 4,
                      std::chrono::milliseconds deadline = std::chrono::seconds(30));
  // Waits for the replies under way; queued ones are dropped.
  ~ReplyQueue();
  ReplyQueue(const ReplyQueue&) = delete;
  ReplyQueue& operator=(const ReplyQueue&) = delete;

  // Sends `text` to `to` after the replies queued before under `key`. A
  // reply whose send fails is tried again once the session is connected
  // (at most three times, within the deadline), under the message id the
  // session gave it.
  void Send(std::shared_ptr<WhatsAppSession> session, const std::string& key, types::JID to,
            std::string text);
  // Tests: waits until every queued reply was sent (or failed).
  void WaitIdle();

 private:
  struct Item {
    std::shared_ptr<WhatsAppSession> session;
    types::JID to;
    std::string text;
  };
  void Drain(const std::string& key);
  // Sends one reply, again after a reconnect when it failed.
  void Deliver(const Item& item);
  static constexpr int kMaxAttempts = 3;

  const std::chrono::milliseconds deadline_;
  std::mutex mu_;
  std::condition_variable idle_;
  std::map<std::string, std::deque<Item>> queues_;  // a key is present while its task runs
  client::TaskPool pool_;
};

}  // namespace app
