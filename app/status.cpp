/*
 * Keeps the shared record of the WhatsApp state, the database state and the day's counters, and
 * turns it into text for the operator. The reporting methods change s_ under mu_ and call the
 * listeners only after releasing it, because a listener may call straight back into Snapshot,
 * which takes the same non-recursive lock. Methods that need the time read it before locking,
 * since Now takes the lock as well. LevelOf and StatusText work on a snapshot copy and need no
 * lock.
 */
#include "app/status.h"

#include <ctime>

#include "util/format.h"

namespace app {

namespace {

// The two platform calls take their arguments in opposite order; both fill a caller-owned tm, so
// threads do not share a static buffer.
std::tm Local(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &tt);
#else
  localtime_r(&tt, &tm);
#endif
  return tm;
}

int DayKey(std::chrono::system_clock::time_point t) {
  const std::tm tm = Local(t);
  // tm_year counts from 1900 and tm_mon from 0, so 5 March 2024 (124, 2, 5) becomes 20240305.
  return (tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday;
}

}  // namespace

std::string ClockText(std::chrono::system_clock::time_point t) {
  const std::tm tm = Local(t);
  return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string InboundTrafficLine(const std::string& sender, const std::string& text) {
  // Whole UTF-8 characters: a byte that does not start one (10xxxxxx)
  // belongs to the character before it.
  std::string head;
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    const bool starts = (b & 0xC0) != 0x80;
    // The count rises only on a byte that starts a character, so the loop stops at the start of
    // the 41st and the trailing bytes of the 40th are still copied. Forty two-byte characters
    // therefore keep all 80 bytes.
    if (starts && chars++ == kTrafficTextChars) break;
    head += (text[i] == '\n' || text[i] == '\r' || text[i] == '\t') ? ' ' : text[i];
  }
  return fmt::format("Masuk {}: {}", sender, head);
}

std::string OutboundTrafficLine(const std::string& to) { return "Terkirim ke " + to; }

GatewayStatus& GatewayStatus::Instance() {
  static GatewayStatus* s = new GatewayStatus();  // lives for the whole process
  return *s;
}

GatewayStatus::GatewayStatus() {
  // No clock can be set yet, so this is the system time. A clock installed later does not move
  // wa_since or day_ until Reset or the next change.
  const auto now = Now();
  s_.wa_since = now;
  day_ = DayKey(now);
}

void GatewayStatus::SetClock(Clock clock) {
  std::lock_guard<std::mutex> lk(mu_);
  clock_ = std::move(clock);
}

// Copies the clock under the lock and calls it outside. Must not be called with mu_ held, or the
// thread would lock the mutex twice.
std::chrono::system_clock::time_point GatewayStatus::Now() const {
  Clock c;
  {
    std::lock_guard<std::mutex> lk(mu_);
    c = clock_;
  }
  return c ? c() : std::chrono::system_clock::now();
}

void GatewayStatus::SetListener(std::function<void()> listener) {
  std::lock_guard<std::mutex> lk(mu_);
  listener_ = std::move(listener);
}

void GatewayStatus::SetAlertListener(std::function<void(const std::string&)> listener) {
  std::lock_guard<std::mutex> lk(mu_);
  alert_listener_ = std::move(listener);
}

// Works on a copy of the listener, so replacing it meanwhile is harmless to this call. For the
// same reason a listener may still run once shortly after SetListener(nullptr), and what it
// captures has to outlive that.
void GatewayStatus::Changed() {
  std::function<void()> l;
  {
    std::lock_guard<std::mutex> lk(mu_);
    l = listener_;
  }
  if (l) l();
}

void GatewayStatus::Alert(const std::string& text) {
  std::function<void(const std::string&)> l;
  {
    std::lock_guard<std::mutex> lk(mu_);
    l = alert_listener_;
  }
  if (l) l(text);
}

void GatewayStatus::RollDay(std::chrono::system_clock::time_point now) {
  const int day = DayKey(now);
  // Any difference counts, so a clock set back to yesterday also zeroes the counters. The run of
  // failed sends is not tied to the day and carries on over midnight.
  if (day == day_) return;
  day_ = day;
  s_.today = DayCounters{};
}

namespace {
// Returns null for states that need no alert, and SetWhatsApp then raises none even when asked to.
const char* AlertText(WaState s) {
  switch (s) {
    case WaState::kUnlinked:
      return "Gateway tidak lagi tertaut ke WhatsApp. Tekan Start lalu scan QR code.";
    case WaState::kBanned:
      return "WhatsApp memblokir nomor ini sementara. Pesan tidak diteruskan.";
    case WaState::kOutdated:
      return "WhatsApp menolak versi client. Isi Versi Client di Pengaturan lalu tekan Start.";
    case WaState::kReplaced:
      return "Login WhatsApp dipakai di tempat lain. Gateway terputus.";
    default:
      return nullptr;
  }
}
}  // namespace

void GatewayStatus::SetWhatsApp(WaState state, std::string detail, bool alert) {
  const auto now = Now();
  {
    std::lock_guard<std::mutex> lk(mu_);
    // A repeated report keeps the original "since" time and neither alerts nor notifies. A changed
    // detail alone is enough to count as new.
    if (s_.wa == state && s_.detail == detail) return;
    s_.wa = state;
    s_.wa_since = now;
    s_.detail = std::move(detail);
  }
  if (alert) {
    if (const char* text = AlertText(state)) Alert(text);
  }
  Changed();
}

void GatewayStatus::SetPhone(std::string phone) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (s_.phone == phone) return;
    s_.phone = std::move(phone);
  }
  Changed();
}

WaState GatewayStatus::WhatsApp() const {
  std::lock_guard<std::mutex> lk(mu_);
  return s_.wa;
}

void GatewayStatus::DatabaseOk() {
  const auto now = Now();
  {
    std::lock_guard<std::mutex> lk(mu_);
    // The relay may report success over and over; only the change to connected restarts db_since
    // and makes the next outage able to alert.
    if (s_.db == DbState::kConnected) return;
    s_.db = DbState::kConnected;
    s_.db_since = now;
    db_alerted_ = false;
  }
  Changed();
}

bool GatewayStatus::DbAlertDue(std::chrono::system_clock::time_point now) {
  // True once per outage: for a database failing since 10:00:00 it is false at 10:00:59 and true
  // at the first check from 10:01:00 on. DatabaseFailed and Tick both ask, and db_alerted_ keeps
  // the second from repeating the alert.
  if (s_.db != DbState::kFailing || db_alerted_ || now - s_.db_since < kDbFailingAlert) return false;
  db_alerted_ = true;
  return true;
}

void GatewayStatus::DatabaseFailed() {
  const auto now = Now();
  bool changed = false, alert = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Only the first failure of an outage sets db_since. Later ones leave it alone, or the minute
    // would start over with each failure and the alert might not come.
    if (s_.db != DbState::kFailing) {
      s_.db = DbState::kFailing;
      s_.db_since = now;
      db_alerted_ = false;
      changed = true;
    }
    alert = DbAlertDue(now);
  }
  if (alert) Alert("Database IRS gagal diakses lebih dari satu menit. Periksa server database.");
  if (changed) Changed();
}

void GatewayStatus::Tick() {
  const auto now = Now();
  bool alert = false, rolled = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // RollDay returns nothing, so comparing day_ before and after shows whether the counters were
    // zeroed and the display needs a notice.
    const int day = day_;
    RollDay(now);
    rolled = day != day_;
    alert = DbAlertDue(now);
  }
  if (alert) Alert("Database IRS gagal diakses lebih dari satu menit. Periksa server database.");
  if (rolled) Changed();
}

void GatewayStatus::Received() {
  const auto now = Now();
  {
    std::lock_guard<std::mutex> lk(mu_);
    RollDay(now);
    ++s_.today.received;
  }
  Changed();
}

void GatewayStatus::InsertFailed() {
  const auto now = Now();
  {
    std::lock_guard<std::mutex> lk(mu_);
    RollDay(now);
    ++s_.today.insert_failed;
  }
  Changed();
}

void GatewayStatus::Sent() {
  const auto now = Now();
  {
    std::lock_guard<std::mutex> lk(mu_);
    RollDay(now);
    ++s_.today.sent;
    // One success ends the run of failures and allows a new alert.
    send_failures_in_row_ = 0;
    send_alerted_ = false;
  }
  Changed();
}

void GatewayStatus::SendFailed() {
  const auto now = Now();
  bool alert = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    RollDay(now);
    ++s_.today.send_failed;
    // The third failure in a row alerts; the fourth and later ones stay quiet until Sent clears
    // the flag.
    if (++send_failures_in_row_ >= kSendFailuresAlert && !send_alerted_) {
      send_alerted_ = true;
      alert = true;
    }
  }
  if (alert) Alert("Pengiriman pesan keluar terus gagal. Periksa koneksi WhatsApp dan nomor tujuan.");
  Changed();
}

void GatewayStatus::DeleteFailed() {
  const auto now = Now();
  {
    std::lock_guard<std::mutex> lk(mu_);
    RollDay(now);
    ++s_.today.delete_failed;
  }
  Changed();
}

void GatewayStatus::Waiting(int64_t rows) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (s_.waiting == rows) return;
    s_.waiting = rows;
  }
  Changed();
}

StatusSnapshot GatewayStatus::Snapshot() {
  const auto now = Now();
  std::lock_guard<std::mutex> lk(mu_);
  // Rolling the day here keeps a reader from seeing yesterday's counters before the next Tick.
  // This changes s_, which is why the method is not const.
  RollDay(now);
  return s_;
}

// Keeps the listeners as well as the clock, and sends no change notice.
void GatewayStatus::Reset() {
  const auto now = Now();
  std::lock_guard<std::mutex> lk(mu_);
  s_ = StatusSnapshot{};
  s_.wa_since = now;
  day_ = DayKey(now);
  send_failures_in_row_ = 0;
  send_alerted_ = false;
  db_alerted_ = false;
}

// Problems are tested before warnings: a ban is kProblem even with a working database, while a
// stopped gateway is only kWarning unless the database is failing. kOk needs both sides connected.
StatusLevel LevelOf(const StatusSnapshot& s) {
  switch (s.wa) {
    case WaState::kUnlinked:
    case WaState::kBanned:
    case WaState::kOutdated:
    case WaState::kReplaced:
      return StatusLevel::kProblem;
    default:
      break;
  }
  if (s.db == DbState::kFailing) return StatusLevel::kProblem;
  if (s.wa != WaState::kConnected || s.db != DbState::kConnected) return StatusLevel::kWarning;
  return StatusLevel::kOk;
}

const char* LevelWord(StatusLevel level) {
  switch (level) {
    case StatusLevel::kOk:
      return "OK";
    case StatusLevel::kWarning:
      return "PERHATIAN";
    case StatusLevel::kProblem:
      return "MASALAH";
  }
  return "";
}

namespace {

std::string WaText(const StatusSnapshot& s) {
  switch (s.wa) {
    case WaState::kStopped:
      return "berhenti";
    case WaState::kWaitingQr:
      return "menunggu scan QR";
    case WaState::kConnecting:
      return "menghubungkan";
    case WaState::kConnected:
      return s.phone.empty() ? "terhubung" : "terhubung sebagai +" + s.phone;
    case WaState::kReconnecting:
      return "terputus, menyambung ulang";
    case WaState::kUnlinked:
      return "tidak tertaut (logout)";
    case WaState::kBanned:
      return "diblokir sementara";
    case WaState::kOutdated:
      return "versi client ditolak";
    case WaState::kReplaced:
      return "dipakai di tempat lain";
  }
  return "";
}

}  // namespace

std::string StatusText(const StatusSnapshot& s) {
  std::string wa = fmt::format("WhatsApp: {} sejak {}", WaText(s), ClockText(s.wa_since));
  if (!s.detail.empty()) wa += " (" + s.detail + ")";
  std::string db;
  switch (s.db) {
    case DbState::kUnknown:
      db = "Database: belum terhubung";
      break;
    case DbState::kConnected:
      db = "Database: terhubung";
      break;
    case DbState::kFailing:
      db = fmt::format("Database: gagal sejak {}", ClockText(s.db_since));
      break;
  }
  const DayCounters& c = s.today;
  // A negative count means no poll has read the outbox yet and shows as "-", to differ from a real
  // 0.
  const std::string waiting = s.waiting < 0 ? "-" : std::to_string(s.waiting);
  return fmt::format(
      "[{}] {}\n{}\nHari ini: masuk {} · terkirim {} · antre {} · gagal: simpan {}, kirim {}, "
      "hapus {}",
      LevelWord(LevelOf(s)), wa, db, c.received, c.sent, waiting, c.insert_failed, c.send_failed,
      c.delete_failed);
}

}  // namespace app
