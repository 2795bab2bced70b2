/*
 * Holds the state shared by the gateway's tasks and runs the actions that change it. Start loads
 * the configuration, connects the database, reads the price route and calls the plugged-in start
 * step; ReadMessages builds a dispatcher whose callbacks read that state afresh. mu_ guards the
 * configuration, database, route, session and start step; relay_mu_ guards the journal, the
 * dispatcher and the test hooks. Callbacks take mu_ while relay_mu_ may be held, so relay_mu_ must
 * not be taken under mu_.
 */
#include "app/gateway.h"

#include "app/logs.h"
#include "app/outbound.h"
#include "app/status.h"
#include "util/format.h"

namespace app {

Gateway& Gateway::Instance() {
  static Gateway* g = new Gateway();  // lives for the whole process
  return *g;
}

Gateway::Gateway() = default;
// Defined here, where OutboundDispatcher is a complete type; the header only declares it, and
// unique_ptr needs the full type to delete it.
Gateway::~Gateway() = default;

// Returns a copy, so a caller keeps one consistent configuration while Start replaces it.
Config Gateway::ActiveConfig() const {
  std::lock_guard<std::mutex> lk(mu_);
  return config_;
}

DbHandle Gateway::Database() const {
  std::lock_guard<std::mutex> lk(mu_);
  return db_;
}

std::string Gateway::JalurHarga() const {
  std::lock_guard<std::mutex> lk(mu_);
  return jalur_harga_;
}

// The returned pointer keeps the session alive for the caller even if SetSession replaces it
// meanwhile.
std::shared_ptr<WhatsAppSession> Gateway::Session() const {
  std::lock_guard<std::mutex> lk(mu_);
  return session_;
}

void Gateway::SetSession(std::shared_ptr<WhatsAppSession> session) {
  std::lock_guard<std::mutex> lk(mu_);
  session_ = std::move(session);
}

void Gateway::SetStartWhatsapp(StartStep step) {
  std::lock_guard<std::mutex> lk(mu_);
  start_whatsapp_ = std::move(step);
}

std::shared_ptr<RelayJournal> Gateway::Journal() {
  std::lock_guard<std::mutex> lk(relay_mu_);
  if (!journal_tried_) {
    // Set before opening, so a failure also counts as the one attempt: it is logged once and later
    // calls return null without trying again.
    journal_tried_ = true;
    auto opened = RelayJournal::Open(kRelayJournalFile);
    if (opened.ok()) {
      journal_ = std::move(opened).value();
    } else {
      PrintLog(fmt::format("Gagal membuka {}", kRelayJournalFile));
      WriteLog(fmt::format("Error membuka {}: {}", kRelayJournalFile, opened.error()));
    }
  }
  return journal_;
}

void Gateway::ReadMessages() {
  // Journal takes relay_mu_ itself and the mutex is not recursive, so this call must come before
  // the lock.
  auto journal = Journal();
  std::lock_guard<std::mutex> lk(relay_mu_);
  // Built once and kept for later calls. The journal and poll hook are fixed at this point, so a
  // hook set afterwards has no effect on it.
  if (!outbound_) {
    OutboundDispatcher::Sources src;
    // This and the other callbacks on the gateway read its state at each call, so a new session,
    // database or configuration is used without rebuilding the dispatcher.
    src.session = [this] { return Session(); };
    src.db = [this] { return Database(); };
    src.user_terminal = [this] { return ActiveConfig().UserTerminal; };
    src.print_log = [](const std::string& text) { PrintLog(text); };
    src.journal = journal;
    src.after_poll = poll_hook_;
    src.rate_limit = [this] { return ActiveConfig().BatasKirim; };
    src.polled = [](std::optional<size_t> rows) {
      GatewayStatus& st = GatewayStatus::Instance();
      // An empty outbox is still a good read: zero rows reports the database as working with
      // nothing waiting. No value at all means failure.
      if (rows) {
        st.DatabaseOk();
        st.Waiting(static_cast<int64_t>(*rows));
      } else {
        st.DatabaseFailed();
      }
    };
    src.sent = [](const PesanKirim& row) {
      GatewayStatus::Instance().Sent();
      PrintTraffic(OutboundTrafficLine(row.UntukUser));
    };
    src.send_failed = [] { GatewayStatus::Instance().SendFailed(); };
    src.delete_failed = [] { GatewayStatus::Instance().DeleteFailed(); };
    outbound_ = std::make_unique<OutboundDispatcher>(std::move(src));
  }
  outbound_->ReadMessages();
}

void Gateway::StopReadMessages() {
  std::lock_guard<std::mutex> lk(relay_mu_);
  if (outbound_) outbound_->StopPoller();
}

bool Gateway::PollerRunning() const {
  std::lock_guard<std::mutex> lk(relay_mu_);
  return outbound_ && outbound_->PollerRunning();
}

void Gateway::SetPollHookForTest(std::function<void(bool read)> hook) {
  std::lock_guard<std::mutex> lk(relay_mu_);
  poll_hook_ = std::move(hook);
}

void Gateway::SetInboundTimingsHookForTest(InboundTimingsHook hook) {
  std::lock_guard<std::mutex> lk(relay_mu_);
  inbound_timings_hook_ = std::move(hook);
}

void Gateway::SetInboundHookForTest(std::function<void(const char* point)> hook) {
  std::lock_guard<std::mutex> lk(relay_mu_);
  inbound_hook_ = std::move(hook);
}

std::function<void(const char* point)> Gateway::InboundHookForTest() const {
  std::lock_guard<std::mutex> lk(relay_mu_);
  return inbound_hook_;
}

Gateway::InboundTimingsHook Gateway::InboundTimingsHookForTest() const {
  std::lock_guard<std::mutex> lk(relay_mu_);
  return inbound_timings_hook_;
}

void Gateway::ResetForTest() {
  {
    std::lock_guard<std::mutex> lk(relay_mu_);
    // Dropped first, before the session and database that its callbacks read are cleared.
    outbound_.reset();
    poll_hook_ = nullptr;
    inbound_timings_hook_ = nullptr;
    inbound_hook_ = nullptr;
    journal_.reset();
    // Lets the next Journal call open the file again.
    journal_tried_ = false;
  }
  GatewayStatus::Instance().Reset();
  LogLines::Instance().SetTrafficShown(true);
  std::lock_guard<std::mutex> lk(mu_);
  config_ = Config{};
  db_.reset();
  jalur_harga_.clear();
  session_.reset();
  start_whatsapp_ = nullptr;
}

void Gateway::Start() {
  // Held for the whole sequence, unlike mu_, which is taken only for short reads and writes so
  // that the getters do not wait on a slow connection.
  std::lock_guard<std::mutex> serial(start_mu_);

  auto loaded = GetConfig();
  {
    std::lock_guard<std::mutex> lk(mu_);
    // A failed load puts the defaults in place of an earlier configuration.
    config_ = loaded.ok() ? *loaded : Config{};
  }
  if (!loaded.ok()) {
    PrintLog("Gagal mengambil config");
    PrintLog(loaded.error().Message());
    return;
  }
  const Config cfg = *loaded;
  for (const std::string& note : cfg.Invalid) {
    PrintLog(note);
    WriteLog(note);
  }
  LogLines::Instance().SetTrafficShown(cfg.LogTrafik);

  // The handle is replaced in place; other tasks see the new one once it is
  // published below.
  DbHandle db = Database();
  bool connected = ConnectDatabase(db, cfg);
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Stored even when connecting failed, so readers get the handle of the latest attempt.
    db_ = db;
  }
  if (!connected) {
    GatewayStatus::Instance().DatabaseFailed();
    PrintLog("Koneksi Database Gagal, Periksa Config");
    return;
  }
  GatewayStatus::Instance().DatabaseOk();
  PrintLog("Koneksi Database Berhasil");

  auto jalur_read = GetJalurHarga(db);
  // A failed read leaves the route empty and is logged below, but does not end the start.
  std::string jalur = jalur_read.value_or("");
  StartStep next;
  {
    std::lock_guard<std::mutex> lk(mu_);
    jalur_harga_ = jalur;
    next = start_whatsapp_;
  }
  if (!jalur_read.ok()) PrintLog("Gagal mengambil jalur harga");

  // Called on a copy after mu_ is released, because the step may use getters and SetSession, which
  // lock it. start_mu_ is still held, so the step must not call Start.
  if (next) next(*this);
}

void Gateway::Stop() {
  // An orderly stop: what the service holds for the gateway until the next
  // start is stale.
  if (auto journal = Journal()) {
    // A journal error is only logged; the session is still disconnected.
    if (util::Error err = journal->EndRun(); !err.ok()) {
      WriteLog(fmt::format("Error mencatat Stop: {}", err));
    }
  }
  auto session = Session();
  if (session && session->IsConnected()) session->Disconnect();
  // Set with or without a session, so the status reads stopped after each Stop.
  GatewayStatus::Instance().SetWhatsApp(WaState::kStopped);
  PrintLog("WhatsApp Terhenti");
}

void Gateway::Logout() {
  auto session = Session();
  // Without a connected session the journal and status stay as they are.
  if (session && session->IsConnected()) {
    if (auto journal = Journal()) (void)journal->EndRun();
    (void)session->Logout();
    GatewayStatus::Instance().SetWhatsApp(WaState::kUnlinked);
    PrintLog("Logout Berhasil");
  } else {
    PrintLog("WhatsApp Belum Dijalankan, Silahkan Click Start");
  }
}

}  // namespace app
