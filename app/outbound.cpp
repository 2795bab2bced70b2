#include "app/outbound.h"

#include <algorithm>

#include "app/logs.h"
#include "types/jid.h"
#include "util/format.h"

namespace app {

util::Result<std::string> PrepareTujuan(const std::string& tujuan) {
  std::string n = tujuan;
  for (char sep : {'-', ' ', '.', ','}) std::erase(n, sep);
  if (n.empty()) return util::Error::New("sender has fewer than 3 characters");
  if (n[0] != '0') return n;
  if (n.size() < 3) return util::Error::New("sender has fewer than 3 characters");
  return "62" + n.substr(1);
}

OutboundDispatcher::OutboundDispatcher(Sources sources)
    : src_(std::move(sources)), senders_(src_.max_senders) {}

OutboundDispatcher::~OutboundDispatcher() {
  StopPoller();
  senders_.Shutdown();
  // Rows already sent are deleted now rather than left for the next start.
  deleter_.Shutdown();
  FlushDeletes();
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

void OutboundDispatcher::Poll(util::Context stop, std::shared_ptr<InFlight> inflight) {
  for (;;) {
    if (stop.Done()) return;
    auto session = src_.session ? src_.session() : nullptr;
    DbHandle db = src_.db ? src_.db() : nullptr;
    if (!session || !session->IsConnected() || !db) return;

    uint64_t poll;
    {
      std::lock_guard<std::mutex> lk(inflight->mu);
      poll = ++inflight->polls_started;
    }
    auto rows = GetPesanTerima(db, src_.user_terminal ? src_.user_terminal() : "");
    if (src_.after_select) src_.after_select();
    if (!rows.ok()) {
      Log("Gagal mengambil pesan");
      WriteLog("Error mengambil message: " + rows.error().Message());
    } else {
      for (PesanKirim& row : *rows) {
        {
          std::lock_guard<std::mutex> lk(inflight->mu);
          if (auto d = inflight->deleted.find(row.IdPesanKirim); d != inflight->deleted.end()) {
            if (d->second >= poll) continue;  // read before its delete: already sent
            inflight->deleted.erase(d);       // a new row under an old id
          }
          if (!inflight->ids.insert(row.IdPesanKirim).second) continue;
        }
        {
          std::lock_guard<std::mutex> lk(mu_);
          active_.insert(row.IdPesanKirim);
        }
        const int64_t id = row.IdPesanKirim;
        if (!senders_.Submit([this, row = std::move(row), inflight]() mutable {
              const int64_t id = row.IdPesanKirim;
              if (auto sent = Send(std::move(row), inflight)) {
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
    PesanKirim row, std::shared_ptr<InFlight> inflight) {
  const int64_t id = row.IdPesanKirim;
  auto nomor = PrepareTujuan(row.UntukUser);
  if (!nomor.ok()) {
    Diagnostic(nomor.error().Message());
    return std::nullopt;  // stays in flight: not tried again by this poller
  }
  SentRow sent{id, RelayJournal::RowDigest(id, row.WaktuKirim, row.UntukUser, row.Isi), false,
               std::move(inflight)};
  if (src_.journal) {
    auto was = src_.journal->WasSent(id, sent.digest);
    if (!was.ok()) {
      // Without knowing, sending could double the message: keep the row.
      WriteLog(fmt::format("Error membaca catatan pesan {}: {}", id, was.error()));
      return std::nullopt;
    }
    sent.recorded = *was;
  }
  if (sent.recorded) return sent;  // sent before: only its delete is left

  Diagnostic("Sending to:  " + *nomor);
  Diagnostic("Sending message:  " + row.Isi);
  auto session = src_.session ? src_.session() : nullptr;
  util::Error err =
      session ? session->SendText(types::NewJID(*nomor, types::kDefaultUserServer), row.Isi)
              : util::Error::New("client is not connected");
  if (!err.ok()) {
    Diagnostic("Error sending message:  " + err.Message());
    WriteLog("Error sending message: " + err.Message());
    Log("Gagal mengirim pesan");
    return std::nullopt;
  }
  if (src_.journal) {
    if (util::Error jerr = src_.journal->MarkSent(id, sent.digest); !jerr.ok()) {
      // Unrecorded: if its delete fails, the row must not come back to this poller.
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

    if (!err.ok()) {
      for (const SentRow& r : batch) {
        WriteLog("Error menghapus pesan: " + err.Message());
        Log("Gagal menghapus pesan");
        // Recorded as sent: a later poll retries only the delete. Unrecorded
        // rows stay in flight, so this poller never sends them again.
        if (r.recorded) {
          std::lock_guard<std::mutex> lk(r.inflight->mu);
          r.inflight->ids.erase(r.id);
        }
      }
    } else {
      std::vector<std::pair<int64_t, std::string>> recorded;
      for (const SentRow& r : batch) {
        if (r.recorded) recorded.emplace_back(r.id, r.digest);
      }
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
    }
    std::lock_guard<std::mutex> lk(mu_);
    for (const SentRow& r : batch) active_.erase(r.id);
  }
}

}  // namespace app
