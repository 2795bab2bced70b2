#include "app/outbound.h"

#include <algorithm>

#include "app/logs.h"
#include "types/jid.h"
#include "util/format.h"

namespace app {

OutboundDispatcher::OutboundDispatcher(Sources sources)
    : src_(std::move(sources)), senders_(src_.max_senders) {}

OutboundDispatcher::~OutboundDispatcher() {
  StopPoller();
  senders_.Shutdown();
  // Rows already sent are deleted now rather than left for the next start.
  deleter_.Shutdown();
  FlushDeletes();
}

std::chrono::steady_clock::time_point OutboundDispatcher::Now() const {
  return src_.now ? src_.now() : std::chrono::steady_clock::now();
}

void OutboundDispatcher::Log(const std::string& text) const {
  if (src_.print_log) src_.print_log(text);
}

size_t OutboundDispatcher::SendsRunning() const {
  std::lock_guard<std::mutex> lk(mu_);
  return active_.size();
}

bool OutboundDispatcher::PollerRunning() const {
  std::lock_guard<std::mutex> lk(mu_);
  return poller_.joinable() && poller_done_ && !poller_done_->load();
}

void OutboundDispatcher::StopPoller() {
  std::thread old;
  {
    std::lock_guard<std::mutex> lk(mu_);
    stop_poller_.Cancel();
    old = std::move(poller_);
  }
  if (old.joinable()) old.join();
}

void OutboundDispatcher::ReadMessages() {
  StopPoller();
  std::lock_guard<std::mutex> lk(mu_);
  auto inflight = std::make_shared<InFlight>();
  inflight->ids = active_;  // a row being sent is never taken by a second task
  stop_poller_ = util::Context::WithCancel(util::Context::Background());
  poller_done_ = std::make_shared<std::atomic<bool>>(false);
  poller_ = std::thread([this, stop = stop_poller_, inflight, done = poller_done_] {
    Poll(stop, inflight);
    done->store(true);
  });
}

bool OutboundDispatcher::TakeRateToken(std::chrono::steady_clock::time_point now, int limit) {
  std::lock_guard<std::mutex> lk(rate_mu_);
  while (!handed_.empty() && handed_.front() <= now - std::chrono::minutes(1)) handed_.pop_front();
  if (handed_.size() >= static_cast<size_t>(limit)) return false;
  handed_.push_back(now);
  return true;
}

void OutboundDispatcher::Poll(const util::Context& stop,
                              const std::shared_ptr<InFlight>& inflight) {
  for (;;) {
    if (stop.Done()) return;
    auto session = src_.session ? src_.session() : nullptr;
    DbHandle db = src_.db ? src_.db() : nullptr;
    if (!session || !session->IsConnected() || !db) return;

    QueueDueDeletes();
    uint64_t poll;
    const auto now = Now();
    {
      std::lock_guard<std::mutex> lk(inflight->mu);
      poll = ++inflight->polls_started;
      // Rows whose send failed a while ago are tried again.
      for (auto it = inflight->retry_at.begin(); it != inflight->retry_at.end();) {
        if (it->second > now) {
          ++it;
          continue;
        }
        inflight->ids.erase(it->first);
        it = inflight->retry_at.erase(it);
      }
    }
    // Rows of yesterday are still sent when they are young, or when the
    // outbox could not be read since before they were written.
    std::chrono::seconds late = src_.late_rows;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (last_read_ != std::chrono::steady_clock::time_point{}) {
        late = std::max(late,
                        std::chrono::ceil<std::chrono::seconds>(now - last_read_) + src_.late_rows);
      }
    }
    auto rows = GetPesanTerima(db, src_.user_terminal ? src_.user_terminal() : "", late);
    if (src_.after_select) src_.after_select();
    if (src_.polled) src_.polled(rows.ok() ? std::optional<size_t>(rows->size()) : std::nullopt);
    const int limit = src_.rate_limit ? src_.rate_limit() : 0;
    if (rows.ok()) {
      std::lock_guard<std::mutex> lk(mu_);
      last_read_ = now;
    }
    if (!rows.ok()) {
      Log("Gagal mengambil pesan");
      WriteLog("Error mengambil message: " + rows.error().Message());
    } else {
      for (PesanKirim& row : *rows) {
        bool limited = false;
        {
          std::lock_guard<std::mutex> lk(inflight->mu);
          if (auto d = inflight->deleted.find(row.IdPesanKirim); d != inflight->deleted.end()) {
            if (d->second >= poll) continue;  // read before its delete: already sent
            inflight->deleted.erase(d);       // a new row under an old id
          }
          if (inflight->ids.count(row.IdPesanKirim) != 0) continue;
          if (limit > 0 && !TakeRateToken(now, limit)) {
            limited = true;
          } else {
            inflight->ids.insert(row.IdPesanKirim);
          }
        }
        // Over the limit: this row and the ones after it wait in the table.
        if (limited) break;
        {
          std::lock_guard<std::mutex> lk(mu_);
          active_.insert(row.IdPesanKirim);
        }
        const int64_t id = row.IdPesanKirim;
        if (!senders_.Submit([this, row = std::move(row), inflight]() mutable {
              const int64_t id = row.IdPesanKirim;
              if (auto sent = Send(row, inflight)) {
                QueueDelete(std::move(*sent));  // the row stays active until deleted
                return;
              }
              std::lock_guard<std::mutex> lk(mu_);
              active_.erase(id);
            })) {
          // Shutting down: the row stays in the table for the next start.
          std::lock_guard<std::mutex> lk(mu_);
          active_.erase(id);
        }
      }
    }
    {
      // Rows deleted before this poll started cannot come back stale.
      std::lock_guard<std::mutex> lk(inflight->mu);
      std::erase_if(inflight->deleted, [&](const auto& d) { return d.second < poll; });
    }
    if (src_.after_poll) src_.after_poll(rows.ok());
    if (stop.WaitFor(src_.poll_interval)) return;
  }
}

std::optional<OutboundDispatcher::SentRow> OutboundDispatcher::Send(
    const PesanKirim& row, const std::shared_ptr<InFlight>& inflight) {
  const int64_t id = row.IdPesanKirim;
  auto to = TujuanJID(row.UntukUser);
  if (!to.ok()) {
    Diagnostic(to.error().Message());
    if (src_.send_failed) src_.send_failed();
    return std::nullopt;  // stays in flight: not tried again by this poller
  }
  SentRow sent{id, RelayJournal::RowDigest(id, row.WaktuKirim, row.UntukUser, row.Isi), false,
               inflight};
  auto session = src_.session ? src_.session() : nullptr;
  SendParams params;
  params.deadline = src_.send_deadline;
  if (src_.journal) {
    auto was = src_.journal->WasSent(id, sent.digest);
    if (!was.ok()) {
      // Without knowing, sending could double the message: keep the row.
      WriteLog(fmt::format("Error membaca catatan pesan {}: {}", id, was.error()));
      return std::nullopt;
    }
    sent.recorded = *was;
    if (sent.recorded) return sent;  // sent before: only its delete is left
    // The id is on disk before the first send, so every attempt of this
    // row (after a failure, a Stop/Start, a crash) is the same message.
    auto message_id =
        src_.journal->OutboundMessageID(id, sent.digest, session ? session->NewMessageID() : "");
    if (!message_id.ok()) {
      WriteLog(fmt::format("Error mencatat pesan {}: {}", id, message_id.error()));
      return std::nullopt;
    }
    params.message_id = *message_id;
  }

  Diagnostic("Sending to:  " + to->User);
  Diagnostic("Sending message:  " + row.Isi);
  util::Error err =
      session ? session->SendText(*to, row.Isi, params) : util::Error::New("client is not connected");
  if (!err.ok()) {
    Diagnostic("Error sending message:  " + err.Message());
    if (src_.send_failed) src_.send_failed();
    bool first = false;
    {
      std::lock_guard<std::mutex> lk(mu_);
      first = send_failed_.insert(id).second;
    }
    if (first) {
      WriteLog("Error sending message: " + err.Message());
      Log("Gagal mengirim pesan");
    }
    std::lock_guard<std::mutex> lk(inflight->mu);
    inflight->retry_at[id] = Now() + src_.send_retry_after;
    return std::nullopt;
  }
  if (src_.after_send) src_.after_send(id);
  if (src_.sent) src_.sent(row);
  {
    std::lock_guard<std::mutex> lk(mu_);
    send_failed_.erase(id);
  }
  if (src_.journal) {
    if (util::Error jerr = src_.journal->MarkSent(id, sent.digest); !jerr.ok()) {
      // Unrecorded: the row keeps its message id, so a second send after a
      // failed delete is still one message for the recipient.
      WriteLog(fmt::format("Error mencatat pesan terkirim {}: {}", id, jerr));
    } else {
      sent.recorded = true;
    }
  }
  return sent;
}

namespace {
// Rows per delete statement at most.
constexpr size_t kMaxDeleteBatch = 256;
}  // namespace

size_t OutboundDispatcher::DeletesWaiting() const {
  std::lock_guard<std::mutex> lk(delete_mu_);
  return delete_queue_.size();
}

size_t OutboundDispatcher::DeletesBackingOff() const {
  std::lock_guard<std::mutex> lk(delete_mu_);
  size_t n = 0;
  for (const auto& [id, retry] : delete_retry_) {
    n += retry.next != std::chrono::steady_clock::time_point::max();
  }
  return n;
}

void OutboundDispatcher::QueueDelete(SentRow row) {
  bool submit = false;
  {
    std::lock_guard<std::mutex> lk(delete_mu_);
    delete_queue_.push_back(std::move(row));
    submit = !flush_queued_;
    flush_queued_ = true;
  }
  // Refused only while shutting down: the destructor deletes what is left.
  if (submit) (void)deleter_.Submit([this] { FlushDeletes(); });
}

void OutboundDispatcher::FlushDeletes() {
  for (;;) {
    std::vector<SentRow> batch;
    {
      std::lock_guard<std::mutex> lk(delete_mu_);
      flush_queued_ = false;
      if (delete_queue_.empty()) return;
      const size_t take = std::min(delete_queue_.size(), kMaxDeleteBatch);
      batch.assign(std::make_move_iterator(delete_queue_.begin()),
                   std::make_move_iterator(delete_queue_.begin() + take));
      delete_queue_.erase(delete_queue_.begin(), delete_queue_.begin() + take);
    }
    std::vector<int64_t> ids;
    ids.reserve(batch.size());
    for (const SentRow& r : batch) ids.push_back(r.id);
    if (src_.before_delete) src_.before_delete(ids);
    const util::Error err = DeleteData(src_.db ? src_.db() : nullptr, ids);

    if (err.ok()) {
      Deleted(batch);
      continue;
    }
    // One bad row must not hold back the others: each row is deleted on
    // its own, and only those that still fail wait for a retry.
    if (batch.size() == 1) {
      DeleteFailed(batch[0], err);
      continue;
    }
    for (const SentRow& r : batch) {
      if (src_.before_delete) src_.before_delete({r.id});
      const util::Error one = DeleteData(src_.db ? src_.db() : nullptr, std::vector<int64_t>{r.id});
      if (one.ok()) {
        Deleted({r});
      } else {
        DeleteFailed(r, one);
      }
    }
  }
}

void OutboundDispatcher::Deleted(const std::vector<SentRow>& batch) {
  std::vector<std::pair<int64_t, std::string>> recorded;
  recorded.reserve(batch.size());
  for (const SentRow& r : batch) recorded.emplace_back(r.id, r.digest);
  if (src_.journal && !recorded.empty()) {
    if (util::Error jerr = src_.journal->ForgetSent(recorded); !jerr.ok()) {
      std::string ids;
      for (const auto& [id, digest] : recorded)
        ids += (ids.empty() ? "" : ",") + std::to_string(id);
      WriteLog(fmt::format("Error mencatat pesan terkirim {}: {}", ids, jerr));
    }
  }
  for (const SentRow& r : batch) {
    std::lock_guard<std::mutex> lk(r.inflight->mu);
    r.inflight->ids.erase(r.id);
    r.inflight->deleted[r.id] = r.inflight->polls_started;
  }
  {
    std::lock_guard<std::mutex> lk(delete_mu_);
    for (const SentRow& r : batch) delete_retry_.erase(r.id);
  }
  std::lock_guard<std::mutex> lk(mu_);
  for (const SentRow& r : batch) active_.erase(r.id);
}

void OutboundDispatcher::DeleteFailed(const SentRow& row, const util::Error& err) {
  if (src_.delete_failed) src_.delete_failed();
  bool first = false;
  {
    std::lock_guard<std::mutex> lk(delete_mu_);
    auto [it, inserted] = delete_retry_.try_emplace(row.id);
    first = inserted;
    DeleteRetry& retry = it->second;
    retry.row = row;
    retry.wait =
        inserted ? src_.delete_backoff_first : std::min(retry.wait * 2, src_.delete_backoff_max);
    retry.next = Now() + retry.wait;
  }
  // Logged once per row until its delete succeeds; the row stays taken
  // (in flight), so polls do not send it again meanwhile.
  if (first) {
    WriteLog("Error menghapus pesan: " + err.Message());
    Log("Gagal menghapus pesan");
  }
}

void OutboundDispatcher::QueueDueDeletes() {
  std::vector<SentRow> due;
  const auto now = Now();
  {
    std::lock_guard<std::mutex> lk(delete_mu_);
    for (auto& [id, retry] : delete_retry_) {
      if (retry.next > now) continue;
      // Not due again until this try has failed (or the row is gone).
      retry.next = std::chrono::steady_clock::time_point::max();
      due.push_back(retry.row);
    }
  }
  for (SentRow& r : due) QueueDelete(std::move(r));
}

}  // namespace app
