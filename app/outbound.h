// The outbound dispatcher: polls the reseller's outbox for the terminal
// user ten times a second, sends each new row as a WhatsApp text and
// deletes it once the service accepted the message.
//
// A row is never sent twice: an id is taken by one send task at a time
// (across pollers too), a failed row is not tried again by the same poller,
// and a row that was sent but could not be deleted is recorded in the relay
// journal, so only its delete is retried (by the running poller and after a
// restart). A row is never lost: every failure leaves it in the table.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/database.h"
#include "app/gateway.h"
#include "app/relay_journal.h"
#include "client/dispatch/task_pool.h"
#include "util/context.h"
#include "util/result.h"
#include "util/thread_annotations.h"

namespace app {

// The number a destination text stands for: separators ("-", " ", ".",
// ",") removed, a leading "0" replaced by "62".
util::Result<std::string> PrepareTujuan(const std::string& tujuan);

class OutboundDispatcher {
 public:
  struct Sources {
    // Read from the gateway state at every poll.
    std::function<std::shared_ptr<WhatsAppSession>()> session;
    std::function<DbHandle()> db;
    std::function<std::string()> user_terminal;
    std::function<void(const std::string&)> print_log;
    std::shared_ptr<RelayJournal> journal;  // may be null
    std::chrono::milliseconds poll_interval{100};
    // Rows are sent in parallel by at most this many tasks.
    size_t max_senders = 16;
    // Tests: called after each poll (its rows handed to send tasks) with
    // whether the outbox could be read.
    std::function<void(bool read)> after_poll;
    // Tests: called after the outbox was read, before its rows are handed
    // to send tasks.
    std::function<void()> after_select;
    // Tests: called with the ids of one delete statement before it runs.
    std::function<void(const std::vector<int64_t>& ids)> before_delete;
  };

  explicit OutboundDispatcher(Sources sources);
  // Stops the poller and waits for the send tasks.
  ~OutboundDispatcher();
  OutboundDispatcher(const OutboundDispatcher&) = delete;
  OutboundDispatcher& operator=(const OutboundDispatcher&) = delete;

  // Stops an earlier poller and waits for it, then starts a new one whose
  // rows in flight begin with those of the send tasks still running.
  void ReadMessages();
  // Stops the poller (if any) and waits for it; send tasks go on.
  void StopPoller();
  bool PollerRunning() const;
  // Rows queued, being sent or waiting for their delete.
  size_t SendsRunning() const;
  // Sent rows waiting to be taken into a delete statement.
  size_t DeletesWaiting() const;

 private:
  struct InFlight {
    std::mutex mu;
    std::set<int64_t> ids;
    // Polls started so far, and for each row deleted by a send task the
    // number of polls started when it was deleted: a poll that started
    // before the delete may still return the row and must not send it
    // again.
    uint64_t polls_started = 0;
    std::map<int64_t, uint64_t> deleted;
  };
  void Poll(util::Context stop, std::shared_ptr<InFlight> inflight);
  // A row the service accepted (now or before a restart), waiting for its
  // delete.
  struct SentRow {
    int64_t id = 0;
    std::string digest;
    bool recorded = false;  // in the relay journal as sent
    std::shared_ptr<InFlight> inflight;
  };
  // The row when it is sent (or was sent before), else nothing: it failed
  // and stays in the table.
  std::optional<SentRow> Send(PesanKirim row, std::shared_ptr<InFlight> inflight);
  // Deletes run on a task of their own, so a send task is free for the
  // next row as soon as its row is accepted; rows sent meanwhile are
  // deleted together by one statement.
  void QueueDelete(SentRow row);
  void FlushDeletes();
  void Log(const std::string& text) const;

  Sources src_;
  client::TaskPool senders_;

  mutable std::mutex mu_;
  std::thread poller_ GUARDED_BY(mu_);
  util::Context stop_poller_ GUARDED_BY(mu_);
  std::shared_ptr<std::atomic<bool>> poller_done_ GUARDED_BY(mu_);
  // Ids of rows whose send task was queued and has not ended.
  std::set<int64_t> active_ GUARDED_BY(mu_);

  client::TaskPool deleter_{1};
  mutable std::mutex delete_mu_;
  std::vector<SentRow> delete_queue_ GUARDED_BY(delete_mu_);
  bool flush_queued_ GUARDED_BY(delete_mu_) = false;
};

}  // namespace app
