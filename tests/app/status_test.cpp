// The operator's view without a window: the status and its day counters,
// the alerts, the connection lines and the traffic lines, and the bounded
// log list.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "app/logs.h"
#include "app/session_monitor.h"
#include "app/status.h"
#include "types/events/connection.h"

namespace app {
namespace {

using namespace std::chrono_literals;
using Time = std::chrono::system_clock::time_point;

// A local time of day on a fixed date.
Time LocalAt(int hour, int minute, int second, int day = 15) {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 5;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

class StatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    now_ = LocalAt(10, 0, 0);
    status_.SetClock([this] { return now_; });
    status_.Reset();
    status_.SetAlertListener([this](const std::string& text) { alerts_.push_back(text); });
  }
  Time now_;
  GatewayStatus status_;
  std::vector<std::string> alerts_;
};

TEST_F(StatusTest, CountersFollowTheRelayAndRestartAtLocalMidnight) {
  now_ = LocalAt(23, 59, 50);
  status_.Received();
  status_.Received();
  status_.Sent();
  status_.InsertFailed();
  status_.SendFailed();
  status_.DeleteFailed();
  status_.Waiting(4);
  DayCounters want{2, 1, 1, 1, 1};
  EXPECT_EQ(status_.Snapshot().today, want);
  EXPECT_NE(StatusText(status_.Snapshot()).find("masuk 2 · terkirim 1 · antre 4"),
            std::string::npos)
      << StatusText(status_.Snapshot());

  now_ = LocalAt(23, 59, 59);
  EXPECT_EQ(status_.Snapshot().today, want);
  // The next day: nothing has happened yet today, whatever reads first.
  now_ = LocalAt(0, 0, 1, 16);
  EXPECT_EQ(status_.Snapshot().today, DayCounters{});
  status_.Sent();
  EXPECT_EQ(status_.Snapshot().today, (DayCounters{0, 1, 0, 0, 0}));
  // The outbox count is no day counter: the rows are still waiting.
  EXPECT_EQ(status_.Snapshot().waiting, 4);
  // An increment is the first to notice the next day too.
  now_ = LocalAt(0, 0, 1, 17);
  status_.Received();
  EXPECT_EQ(status_.Snapshot().today, (DayCounters{1, 0, 0, 0, 0}));
}

TEST_F(StatusTest, LevelAndTextOfEachState) {
  struct Case {
    WaState wa;
    DbState db;
    const char* level;
    const char* wa_text;
  } cases[] = {
      {WaState::kConnected, DbState::kConnected, "[OK]", "terhubung sebagai +6281234 sejak 10:00:00"},
      {WaState::kStopped, DbState::kConnected, "[PERHATIAN]", "berhenti"},
      {WaState::kWaitingQr, DbState::kConnected, "[PERHATIAN]", "menunggu scan QR"},
      {WaState::kConnecting, DbState::kConnected, "[PERHATIAN]", "menghubungkan"},
      {WaState::kReconnecting, DbState::kConnected, "[PERHATIAN]", "menyambung ulang"},
      {WaState::kConnected, DbState::kUnknown, "[PERHATIAN]", "Database: belum terhubung"},
      {WaState::kConnected, DbState::kFailing, "[MASALAH]", "Database: gagal sejak 10:00:00"},
      {WaState::kUnlinked, DbState::kConnected, "[MASALAH]", "tidak tertaut"},
      {WaState::kBanned, DbState::kConnected, "[MASALAH]", "diblokir sementara"},
      {WaState::kOutdated, DbState::kConnected, "[MASALAH]", "versi client ditolak"},
      {WaState::kReplaced, DbState::kConnected, "[MASALAH]", "dipakai di tempat lain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wa_text);
    status_.Reset();
    status_.SetPhone("6281234");
    status_.SetWhatsApp(c.wa);
    if (c.db == DbState::kConnected) status_.DatabaseOk();
    if (c.db == DbState::kFailing) status_.DatabaseFailed();
    const std::string text = StatusText(status_.Snapshot());
    EXPECT_EQ(text.rfind(c.level, 0), 0u) << text;
    EXPECT_NE(text.find(c.wa_text), std::string::npos) << text;
  }
}

TEST_F(StatusTest, AlertsReachTheOperatorOncePerTrouble) {
  // The database: only after a minute of failing, once, and again after it
  // came back and failed for another minute.
  status_.DatabaseFailed();
  now_ += 30s;
  status_.DatabaseFailed();
  status_.Tick();
  EXPECT_TRUE(alerts_.empty());
  now_ += 31s;
  status_.Tick();
  ASSERT_EQ(alerts_.size(), 1u);
  EXPECT_NE(alerts_[0].find("Database"), std::string::npos);
  now_ += 5min;
  status_.DatabaseFailed();
  status_.Tick();
  EXPECT_EQ(alerts_.size(), 1u);
  status_.DatabaseOk();
  status_.DatabaseFailed();
  now_ += 61s;
  status_.DatabaseFailed();  // the poller's next failure notices it too
  EXPECT_EQ(alerts_.size(), 2u);

  // Sends: after kSendFailuresAlert failures in a row, once until one works.
  alerts_.clear();
  status_.SendFailed();
  status_.SendFailed();
  status_.Sent();
  status_.SendFailed();
  status_.SendFailed();
  EXPECT_TRUE(alerts_.empty());
  status_.SendFailed();
  status_.SendFailed();
  ASSERT_EQ(alerts_.size(), 1u);
  EXPECT_NE(alerts_[0].find("terus gagal"), std::string::npos);

  // The link: only when asked (the operator's own logout raises none).
  alerts_.clear();
  status_.SetWhatsApp(WaState::kUnlinked);
  EXPECT_TRUE(alerts_.empty());
  status_.SetWhatsApp(WaState::kConnected);
  status_.SetWhatsApp(WaState::kUnlinked, "", /*alert=*/true);
  EXPECT_EQ(alerts_.size(), 1u);
}

TEST_F(StatusTest, ConnectionEventsSetTheStateAndSayWhatToDo) {
  std::vector<std::string> lines;
  bool outbound_running = true;
  SessionMonitor monitor;
  monitor.Status = &status_;
  monitor.PrintLog = [&](const std::string& s) { lines.push_back(s); };
  monitor.OutboundRunning = [&] { return outbound_running; };
  auto ban = std::make_shared<events::TemporaryBan>();
  ban->Code = events::kTempBanSentToTooManyPeople;
  ban->Expire = std::chrono::hours(2) + std::chrono::minutes(5);
  auto keepalive = std::make_shared<events::KeepAliveTimeout>();
  keepalive->ErrorCount = 2;

  struct Step {
    std::shared_ptr<events::Event> evt;
    WaState want;
    const char* line;  // a part of the one line added; null: none
  } steps[] = {
      {std::make_shared<events::Connected>(), WaState::kConnected, nullptr},
      {keepalive, WaState::kConnected, "tidak menjawab ping (2 kali"},
      {std::make_shared<events::KeepAliveRestored>(), WaState::kConnected, "menjawab ping lagi"},
      {std::make_shared<events::Disconnected>(), WaState::kReconnecting, "terputus"},
      {std::make_shared<events::Connected>(), WaState::kConnected, "tersambung kembali"},
      {std::make_shared<events::StreamReplaced>(), WaState::kReplaced, "tekan Start"},
      // A settled state is not left by a late event.
      {std::make_shared<events::Disconnected>(), WaState::kReplaced, nullptr},
      {ban, WaState::kBanned, "sampai sekitar 12:05:00 (lagi 2 jam 5 menit)"},
      {std::make_shared<events::ClientOutdated>(), WaState::kOutdated, "Versi Client di Pengaturan"},
      // The relay's own line tells of a lost login.
      {std::make_shared<events::LoggedOut>(), WaState::kUnlinked, nullptr},
  };
  status_.SetWhatsApp(WaState::kConnecting);
  for (const Step& s : steps) {
    SCOPED_TRACE(s.evt->TypeName());
    const size_t before = lines.size();
    monitor.Observe(*s.evt);
    EXPECT_EQ(status_.WhatsApp(), s.want);
    if (s.line == nullptr) {
      EXPECT_EQ(lines.size(), before);
    } else {
      ASSERT_EQ(lines.size(), before + 1);
      EXPECT_NE(lines.back().find(s.line), std::string::npos) << lines.back();
    }
  }
  // Alerts for the troubles the operator did not cause.
  EXPECT_EQ(alerts_.size(), 4u);

  // A reconnect after which the outbound poller is gone says to press Start.
  status_.SetWhatsApp(WaState::kConnected);
  monitor.Observe(events::Disconnected{});
  outbound_running = false;
  monitor.Observe(events::Connected{});
  EXPECT_NE(lines.back().find("tekan Start untuk melanjutkan pengiriman"), std::string::npos)
      << lines.back();
  // After "Stop" a late disconnect changes nothing.
  status_.SetWhatsApp(WaState::kStopped);
  const size_t before = lines.size();
  monitor.Observe(events::Disconnected{});
  monitor.Observe(events::Connected{});
  EXPECT_EQ(status_.WhatsApp(), WaState::kStopped);
  EXPECT_EQ(lines.size(), before);
}

TEST(TrafficLines, FirstFortyCharactersOnOneLine) {
  EXPECT_EQ(InboundTrafficLine("081234", "saldo"), "Masuk 081234: saldo");
  EXPECT_EQ(InboundTrafficLine("081234", "a\nb\tc"), "Masuk 081234: a b c");
  const std::string forty(40, 'x');
  EXPECT_EQ(InboundTrafficLine("0", forty + "TAIL"), "Masuk 0: " + forty);
  // Characters, not bytes: "é" is two bytes and is never cut in half.
  std::string accents;
  for (int i = 0; i < 45; ++i) accents += "\xC3\xA9";
  std::string want;
  for (int i = 0; i < 40; ++i) want += "\xC3\xA9";
  EXPECT_EQ(InboundTrafficLine("0", accents), "Masuk 0: " + want);
  EXPECT_EQ(InboundTrafficLine("0", ""), "Masuk 0: ");
  EXPECT_EQ(OutboundTrafficLine("0812-3456"), "Terkirim ke 0812-3456");
}

TEST(LogLines, StayBoundedAndKeepTheNewest) {
  LogLines& lines = LogLines::Instance();
  lines.ClearForTest();
  const uint64_t first = lines.Held().first;
  for (int i = 0; i < 100000; ++i) PrintLog("baris " + std::to_string(i));
  EXPECT_EQ(lines.Size(), LogLines::kMaxLines);
  const LogLines::Range held = lines.Held();
  EXPECT_EQ(held.end - first, 100000u);
  EXPECT_EQ(held.end - held.first, LogLines::kMaxLines);
  EXPECT_EQ(lines.At(lines.Size() - 1), "baris 99999");
  EXPECT_EQ(lines.At(0), "baris " + std::to_string(100000 - LogLines::kMaxLines));
  EXPECT_FALSE(lines.Line(held.first - 1).has_value());
  ASSERT_TRUE(lines.Line(held.end - 1).has_value());
  EXPECT_EQ(lines.Line(held.end - 1)->text, "baris 99999");

  // Traffic lines follow the setting.
  lines.SetTrafficShown(false);
  PrintTraffic("Masuk 0812: off");
  lines.SetTrafficShown(true);
  PrintTraffic("Masuk 0812: on");
  EXPECT_EQ(lines.At(lines.Size() - 1), "Masuk 0812: on");
  EXPECT_EQ(lines.At(lines.Size() - 2), "baris 99999");
  lines.ClearForTest();
}

}  // namespace
}  // namespace app
