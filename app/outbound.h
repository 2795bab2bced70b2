// The outbound dispatcher: polls the reseller's outbox for the terminal
// user ten times a second, sends each new row as a WhatsApp text and
// deletes it once the service accepted the message.
//
// A row is never sent twice: an id is taken by one send task at a time
// (across pollers too), the message id of a row is recorded before its
// first send and every later attempt uses it again (the service and the
// recipient see one message), and a row that was sent but could not be
// deleted is recorded in the relay journal, so only its delete is retried
// (backing off, by the running poller and after a restart). A row is never
// lost: every failure leaves it in the table. A row whose send fails is
// reported once and tried again at most once a minute.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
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
#include "app/numbers.h"
#include "app/relay_journal.h"
#include "client/dispatch/task_pool.h"
#include "util/context.h"
#include "util/result.h"
#include "util/thread_annotations.h"

namespace app {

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
    // How long a row whose send failed waits before it is tried again.
    std::chrono::milliseconds send_retry_after{std::chrono::minutes(1)};
    // A row whose delete failed waits this long before the next try,
    // doubling up to the maximum.
    std::chrono::milliseconds delete_backoff_first{std::chrono::seconds(1)};
    std::chrono::milliseconds delete_backoff_max{std::chrono::minutes(1)};
    // Yesterday's rows younger than this are still sent, and so are older
    // ones while the outbox could not be read for longer.
    std::chrono::seconds late_rows{std::chrono::minutes(15)};
    // Each send gives up after this long.
    std::chrono::milliseconds send_deadline{std::chrono::seconds(60)};
    // The clock of the waits above (tests inject one).
    std::function<std::chrono::steady_clock::time_point()> now;
    // Rows are sent in parallel by at most this many tasks.
    size_t max_senders = 16;
    // At most this many rows are handed to send tasks in any minute (read
    // at every poll; 0 or unset: no limit). Rows over the limit wait in the
    // table, in the order the outbox returns them.
    std::function<int()> rate_limit;
    // The operator's view: the rows of each poll (nothing when the outbox
    // could not be read), each row the service accepted, each send and
    // each delete that failed.
    std::function<void(std::optional<size_t> rows)> polled;
    std::function<void(const PesanKirim& row)> sent;
    std::function<void()> send_failed;
    std::function<void()> delete_failed;
    // Tests: called after each poll (its rows handed to send tasks) with
    // whether the outbox could be read.
    std::function<void(bool read)> after_poll;
    // Tests: called after the outbox was read, before its rows are handed
    // to send tasks.
    std::function<void()> after_select;
    // Tests: called with a row's id once the service accepted it, before
    // anything is recorded.
    std::function<void(int64_t id)> after_send;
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
  // Rows whose delete failed and that wait for their next try.
  size_t DeletesBackingOff() const;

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
    // Rows whose send failed, and when they may be tried again.
    std::map<int64_t, std::chrono::steady_clock::time_point> retry_at;
  };
  std::chrono::steady_clock::time_point Now() const;
  void Poll(const util::Context& stop, const std::shared_ptr<InFlight>& inflight);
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
  std::optional<SentRow> Send(const PesanKirim& row, const std::shared_ptr<InFlight>& inflight);
  // Deletes run on a task of their own, so a send task is free for the
  // next row as soon as its row is accepted; rows sent meanwhile are
  // deleted together by one statement.
  void QueueDelete(SentRow row);
  void FlushDeletes();
  // Rows the delete of `batch` left in the table.
  void Deleted(const std::vector<SentRow>& batch);
  void DeleteFailed(const SentRow& row, const util::Error& err);
  // Queues the deletes whose back-off has passed.
  void QueueDueDeletes();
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
  // Rows whose delete failed, waiting for their next try.
  struct DeleteRetry {
    SentRow row;
    std::chrono::steady_clock::time_point next;
    std::chrono::milliseconds wait{0};
  };
  std::map<int64_t, DeleteRetry> delete_retry_ GUARDED_BY(delete_mu_);
  // Rows whose send failure was reported (once per row).
  std::set<int64_t> send_failed_ GUARDED_BY(mu_);
  // When the outbox was last read.
  std::chrono::steady_clock::time_point last_read_ GUARDED_BY(mu_){};
  // When the rows of the last minute were handed to send tasks (for the
  // rate limit), oldest first. Its lock is taken last, never around another.
  std::mutex rate_mu_;
  std::deque<std::chrono::steady_clock::time_point> handed_ GUARDED_BY(rate_mu_);
  // Whether one more row may be handed out now under the rate limit; counts
  // it when so.
  bool TakeRateToken(std::chrono::steady_clock::time_point now, int limit);
};

}  // namespace app
