#include "app/outbound.h"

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
              Send(std::move(row), inflight);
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

void OutboundDispatcher::Send(PesanKirim row, std::shared_ptr<InFlight> inflight) {
  const int64_t id = row.IdPesanKirim;
  auto nomor = PrepareTujuan(row.UntukUser);
  if (!nomor.ok()) {
    Diagnostic(nomor.error().Message());
    return;  // stays in flight: not tried again by this poller
  }
  const std::string digest = RelayJournal::RowDigest(id, row.WaktuKirim, row.UntukUser, row.Isi);
  bool sent_before = false;
  if (src_.journal) {
    auto was = src_.journal->WasSent(id, digest);
    if (!was.ok()) {
      // Without knowing, sending could double the message: keep the row.
      WriteLog(fmt::format("Error membaca catatan pesan {}: {}", id, was.error()));
      return;
    }
    sent_before = *was;
  }

  if (!sent_before) {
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
      return;
    }
    if (src_.journal) {
      if (util::Error jerr = src_.journal->MarkSent(id, digest); !jerr.ok()) {
        WriteLog(fmt::format("Error mencatat pesan terkirim {}: {}", id, jerr));
        sent_before = false;  // unrecorded: the row must not come back to this poller
      } else {
        sent_before = true;
      }
    }
  }

  if (util::Error err = DeleteData(src_.db ? src_.db() : nullptr, std::to_string(id)); !err.ok()) {
    WriteLog("Error menghapus pesan: " + err.Message());
    Log("Gagal menghapus pesan");
    if (src_.journal && sent_before) {
      // Recorded as sent: a later poll retries only the delete.
      std::lock_guard<std::mutex> lk(inflight->mu);
      inflight->ids.erase(id);
    }
    return;
  }
  if (src_.journal) {
    if (util::Error jerr = src_.journal->ForgetSent(id, digest); !jerr.ok()) {
      WriteLog(fmt::format("Error mencatat pesan terkirim {}: {}", id, jerr));
    }
  }
  std::lock_guard<std::mutex> lk(inflight->mu);
  inflight->ids.erase(id);
  inflight->deleted[id] = inflight->polls_started;
}

}  // namespace app
