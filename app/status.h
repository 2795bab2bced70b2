// What the operator sees at a glance: the WhatsApp state, the database
// state and today's counters, kept up to date by the buttons, the relay and
// the client's events, and the alerts that should reach the operator even
// when the window is hidden.
//
// Everything is guarded by one lock and cheap: the relay only counts here,
// it never waits for the window. The window is told that something changed
// (at most one pending notice at a time) and reads a snapshot.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace app {

enum class WaState {
  kStopped,       // before "Start", after "Stop" or a failed start
  kWaitingQr,     // the QR window waits for the phone
  kConnecting,    // "Start" is connecting
  kConnected,     // logged in and relaying
  kReconnecting,  // the connection was lost; the client reconnects by itself
  kUnlinked,      // logged out (from the phone or with "Logout")
  kBanned,        // temporarily banned by the service
  kOutdated,      // the service refuses this client version
  kReplaced,      // another client took over the session
};

enum class DbState { kUnknown, kConnected, kFailing };

// Green, amber, red.
enum class StatusLevel { kOk, kWarning, kProblem };

struct DayCounters {
  uint64_t received = 0;       // texts received and written to the inbox
  uint64_t sent = 0;           // outbox rows the service accepted
  uint64_t insert_failed = 0;  // inbox inserts that failed
  uint64_t send_failed = 0;    // sends that failed
  uint64_t delete_failed = 0;  // outbox deletes that failed
  bool operator==(const DayCounters&) const = default;
};

struct StatusSnapshot {
  WaState wa = WaState::kStopped;
  std::chrono::system_clock::time_point wa_since{};
  std::string phone;   // the linked number ("62..."), when known
  std::string detail;  // e.g. the ban's expiry
  DbState db = DbState::kUnknown;
  std::chrono::system_clock::time_point db_since{};
  DayCounters today;
  // Outbox rows of today for the terminal user, as the last poll saw them
  // (-1: not read yet).
  int64_t waiting = -1;
};

class GatewayStatus {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  static GatewayStatus& Instance();
  GatewayStatus();

  // Tests: the clock of the time stamps and of the day boundary.
  void SetClock(Clock clock);
  std::chrono::system_clock::time_point Now() const;

  // A new WhatsApp state (its time is now). `alert` raises an alert when
  // the state is a problem the operator did not cause.
  void SetWhatsApp(WaState state, std::string detail = "", bool alert = false);
  void SetPhone(std::string phone);
  WaState WhatsApp() const;

  void DatabaseOk();
  void DatabaseFailed();

  void Received();
  void InsertFailed();
  void Sent();
  void SendFailed();
  void DeleteFailed();
  void Waiting(int64_t rows);

  // The current state; the counters restart at local midnight.
  StatusSnapshot Snapshot();
  // Raises the alerts that depend on time passing (the database failing for
  // a minute); the window calls it every second.
  void Tick();

  // Told (from any thread) that something changed.
  void SetListener(std::function<void()> listener);
  // Told (from any thread) an alert text for the tray.
  void SetAlertListener(std::function<void(const std::string&)> listener);

  // Tests only: back to the initial state (the clock stays).
  void Reset();

  // Sends that fail one after another before the operator is alerted.
  static constexpr int kSendFailuresAlert = 3;
  // How long the database fails before the operator is alerted.
  static constexpr std::chrono::seconds kDbFailingAlert{60};

 private:
  // Zeroes the counters when the local day changed; with mu_ held.
  void RollDay(std::chrono::system_clock::time_point now);
  void Changed();
  void Alert(const std::string& text);
  // Evaluates the database alert; with mu_ held. True to raise it.
  bool DbAlertDue(std::chrono::system_clock::time_point now);

  mutable std::mutex mu_;
  Clock clock_;
  StatusSnapshot s_;
  int day_ = 0;  // yyyymmdd of the counters
  int send_failures_in_row_ = 0;
  bool send_alerted_ = false;
  bool db_alerted_ = false;
  std::function<void()> listener_;
  std::function<void(const std::string&)> alert_listener_;
};

// The status line's text, readable without colour: level word, WhatsApp
// state with the time of its change, database state, today's counters.
std::string StatusText(const StatusSnapshot& s);
StatusLevel LevelOf(const StatusSnapshot& s);
// "OK", "PERHATIAN", "MASALAH".
const char* LevelWord(StatusLevel level);
// The log list's traffic lines: "Masuk <sender>: <first 40 characters of
// the text>" (line breaks as blanks) and "Terkirim ke <destination>".
std::string InboundTrafficLine(const std::string& sender, const std::string& text);
std::string OutboundTrafficLine(const std::string& to);
inline constexpr size_t kTrafficTextChars = 40;

// "HH:MM:SS" of a time in local time.
std::string ClockText(std::chrono::system_clock::time_point t);

}  // namespace app
