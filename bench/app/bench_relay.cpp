// The gateway end to end, linked to wasim on loopback and writing to the
// private MariaDB that scripts/bench.sh starts (QUELBA_TEST_DB_*):
//   - outbound: rows queued at once to one simulated user, until all are
//     acknowledged and deleted, against a bare SendMessage loop to the same
//     user in the same run, and the time to the first acknowledgement. The
//     two alternate for a few rounds and each round gives a ratio: the
//     bare loop's rate swings with whatever else the machine does, so a
//     ratio of neighbouring measurements is the fair one (the median
//     round is reported);
//   - inbound: from a simulated user's send to the inbox row committed,
//     against a bare INSERT of the same row and a bare SendMessage (the
//     reply), which leaves the relay's own share;
//   - idle: CPU share and resident memory while the poller polls an empty
//     outbox (this process also runs the simulated service, which idles
//     too);
//   - the window: outbound rows/s and inbound latency with the log list's
//     traffic lines on against off (alternating rounds, medians), and
//     outbound rows/s while every paint of the log list takes 50 ms against
//     the same run with normal paints (the relay never waits for the
//     window thread);
//   - a real network's latency: a second gateway against wasim with a
//     one-way delay on every frame, rows spread over 16 users, until all
//     are acknowledged and deleted (after a warm-up round that sets up the
//     sessions).
// Usage: bench_app [--rows N] [--rounds N] [--inbound N] [--idle-seconds N]
//                  [--one-way-ms N] [--latency-rows N] [--latency-only]
#include <sys/resource.h>
#include <unistd.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QEvent>
#include <QEventLoop>
#include <QListView>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/database.h"
#include "app/gateway.h"
#include "app/logs.h"
#include "app/ui/main_window.h"
#include "app/whatsapp.h"
#include "app/whatsapp_handler.h"
#include "proto/WAWebProtobufsE2E.pb.h"
#include "tests/app/test_database_env.h"
#include "tools/wasim/service.h"
#include "tools/wasim/users.h"
#include "types/events/message.h"
#include "util/crypto.h"
#include "util/format.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kPhone = "6289900000001";
constexpr const char* kUser = "6281111111111";
constexpr const char* kTerminal = "bench";
constexpr const char* kReplyText = "Pesan anda sedang diproses...";

using app::testing::Env;

// The figures; the gateway's diagnostic lines on standard output go to
// /dev/null.
FILE* g_out = stdout;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

const char* Verdict(bool ok) { return ok ? "" : "  MISSED TARGET"; }

// Runs the GUI event loop until cond holds or the limit passes.
bool Until(const std::function<bool()>& cond,
           std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (cond()) return true;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return cond();
}

bool Shown(const std::string& line, size_t times = 1) {
  auto lines = app::LogLines::Instance().Snapshot();
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), line)) >= times;
}

struct Args {
  int rows = 1000;
  int rounds = 3;
  int inbound = 200;
  int idle_seconds = 60;
  int one_way_ms = 75;
  int latency_rows = 600;
  bool latency_only = false;
};

// The simulated users rows go to: the first is kUser.
std::string UserPhone(int k) { return k == 0 ? kUser : fmt::format("628111111{:04}", k); }
// How the outbox writes the number.
std::string OutboxNumber(int k) { return "0" + UserPhone(k).substr(2); }

Args ParseArgs(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    const std::string k = argv[i];
    if (k == "--latency-only") {
      a.latency_only = true;
      continue;
    }
    if (i + 1 == argc) break;
    if (k == "--rows")
      a.rows = std::max(1, std::atoi(argv[++i]));
    else if (k == "--rounds")
      a.rounds = std::max(1, std::atoi(argv[++i]));
    else if (k == "--inbound")
      a.inbound = std::max(1, std::atoi(argv[++i]));
    else if (k == "--idle-seconds")
      a.idle_seconds = std::max(1, std::atoi(argv[++i]));
    else if (k == "--one-way-ms")
      a.one_way_ms = std::max(0, std::atoi(argv[++i]));
    else if (k == "--latency-rows")
      a.latency_rows = std::max(1, std::atoi(argv[++i]));
  }
  return a;
}

class Bench {
 public:
  // `one_way`: wasim's delay on every frame each way; `users`: how many
  // simulated users the rows are spread over.
  Bench(QApplication& qapp, Args args, std::chrono::milliseconds one_way = {}, int users = 1)
      : qapp_(qapp), args_(args), one_way_(one_way), users_count_(users) {}
  ~Bench() {
    delete window_;
    app::Gateway::Instance().ResetForTest();
    app::SetServiceEndpoint(std::nullopt);
    users_.reset();
    service_.reset();
    if (admin_ && !schema_.empty()) (void)admin_->Exec("DROP DATABASE IF EXISTS " + schema_, {});
    fs::current_path(old_dir_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  bool SetUp() {
    old_dir_ = fs::current_path();
    dir_ = fs::temp_directory_path() / ("quelba-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    fs::current_path(dir_);

    if (!app::testing::HaveTestDatabase()) {
      return Fail("QUELBA_TEST_DB_* not set; run scripts/bench.sh");
    }
    app::Config cfg = app::testing::TestDbConfig();
    if (!app::ConnectDatabase(admin_, cfg)) return Fail("cannot reach the database");
    schema_ = "quelba_bench" + std::to_string(::getpid());
    if (!admin_->Exec("CREATE DATABASE " + schema_, {}).ok()) return Fail("create database");
    cfg.NamaIrs = schema_;
    cfg.UserTerminal = kTerminal;
    cfg.PesanProses = kReplyText;
    if (!app::ConnectDatabase(db_, cfg)) return Fail("cannot reach the bench schema");
    std::ifstream in(Env("QUELBA_TEST_FIXTURE_SQL"));
    std::string fixture, line;
    while (std::getline(in, line)) {
      if (line.rfind("--", 0) != 0) fixture += line + "\n";
    }
    size_t pos = 0;
    for (size_t end; (end = fixture.find(';', pos)) != std::string::npos; pos = end + 1) {
      std::string stmt = fixture.substr(pos, end - pos);
      if (stmt.find_first_not_of(" \n") == std::string::npos) continue;
      if (!db_->Exec(stmt, {}).ok()) return Fail("fixture: " + stmt);
    }
    if (!db_->Exec("INSERT INTO info VALUES ('rute-bench')", {}).ok()) return Fail("info");
    if (!app::SaveConfig(cfg).ok()) return Fail(".env");

    wasim::Service::Options opts;
    opts.phone_user = kPhone;
    opts.latency.oneWay = one_way_;
    auto svc = wasim::Service::Start(opts);
    if (!svc.ok()) return Fail("wasim: " + svc.error().Message());
    service_ = std::move(svc).value();
    users_ = std::make_unique<wasim::Users>(*service_);
    for (int k = 0; k < users_count_; ++k) users_->AddUser(UserPhone(k), {0});
    users_->SetOnReceived([this](const wasim::ReceivedMessage& r) {
      if (!r.destination.empty()) return;
      // The replies of the inbound rounds may still arrive during the next
      // outbound round: only the outbox's texts count there.
      if (r.error.empty() && r.text.rfind("Transaksi ", 0) != 0) {
        ++replies_;
        return;
      }
      const auto at = Clock::now();
      if (received_.fetch_add(1) == 0) first_received_ = at;
      last_received_ = at;
      std::lock_guard<std::mutex> lk(mu_);
      texts_.push_back(r.error.empty() ? r.id + " " + r.text : r.id + " error: " + r.error);
    });
    app::SetServiceEndpoint(app::ServiceEndpoint{service_->URL(), service_->RootKey()});
    app::Gateway::Instance().SetStartWhatsapp(app::StartWhatsapp);
    app::Gateway::Instance().SetInboundTimingsHookForTest(
        [this](Clock::duration total, Clock::duration reply, Clock::duration insert) {
          {
            std::lock_guard<std::mutex> lk(mu_);
            handled_.push_back({Clock::now(), total, reply, insert});
          }
          handled_cv_.notify_all();
        });

    // A gateway started earlier in this process left its lines: only this
    // one's count.
    app::LogLines::Instance().Append("bench_app: a new gateway");
    app::LogLines::Instance().SetMaxLinesForTest(1);
    app::LogLines::Instance().SetMaxLinesForTest(0);
    window_ = new app::ui::MainWindow(qapp_);
    window_->show();
    window_->button("Start")->click();
    window_->DrainActions();
    if (!Until([] { return Shown("Scan QR Code Untuk Login"); })) return Fail("no QR code");
    client_ = Client();
    if (!client_) return Fail("no client");
    const auto& store = *client_->Store;
    const std::string qr =
        service_->IssuedRefs().at(0) + "," + util::Base64Encode(store.NoiseKey.Pub) + "," +
        util::Base64Encode(store.IdentityKey.Pub) + "," + util::Base64Encode(store.AdvSecretKey);
    auto paired = service_->Scan(qr);
    if (!paired.ok() || !paired->confirmed) return Fail("pairing");
    if (!Until([] { return Shown("Berhasil Menjalankan WhatsApp"); })) return Fail("no start");
    // Over a slow network the login after the pairing reaches the service
    // later than the window shows the start.
    if (!Until([this] {
          auto login = service_->LastLogin();
          return login && !login->IsRegistration();
        }))
      return Fail("no login after the pairing");

    // Sessions in both directions: one message each way.
    // The prekeys the client uploads after its login come later too.
    auto node = users_->DirectMessage(Device(), wasim::Users::Outgoing("WARM1", "halo"));
    Until([&] {
      if (!node.ok()) node = users_->DirectMessage(Device(), wasim::Users::Outgoing("WARM1", "halo"));
      return node.ok();
    });
    if (!node.ok()) return Fail("warm-up message: " + node.error().Message());
    if (util::Error err = users_->SendToClient(*node); !err.ok())
      return Fail("warm-up message: " + err.Message());
    if (!Until([this] { return replies_.load() >= 1 && InboxCount() == 1; }))
      return Fail("warm-up relay");
    return true;
  }

  // Bare SendMessage to the user, one after another; latencies in ms.
  bool BareSends(int n, double* rate) {
    WAWebProtobufsE2E::Message msg;
    msg.set_conversation("Saldo Anda Rp 125.000. Terima kasih telah bertransaksi.");
    const types::JID to = types::NewJID(kUser, types::kDefaultUserServer);
    const auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
      const auto t = Clock::now();
      auto [res, err] = client_->SendMessage(util::Context::Background(), to, msg);
      if (!err.ok()) return Fail("bare send: " + err.Message());
      send_ms_.push_back(Ms(Clock::now() - t));
    }
    *rate = n / std::chrono::duration<double>(Clock::now() - start).count();
    return true;
  }

  // `delivered_rate`: rows per second until the last text reached the user
  // (what the measuring loop does after that, such as waiting for a slow
  // window, is left out).
  bool Outbound(int n, double* rate, double* first_ms, double* delivered_rate = nullptr) {
    std::string sql =
        "INSERT INTO pesankirimcenterGT (WaktuKirim, userserver, untukuser, isi) VALUES ";
    std::vector<std::string> params;
    for (int i = 0; i < n; ++i) {
      sql += i ? ",(NOW(), ?, ?, ?)" : "(NOW(), ?, ?, ?)";
      params.push_back(kTerminal);
      params.push_back(users_count_ == 1 ? "0811-1111-1111" : OutboxNumber(i % users_count_));
      params.push_back("Transaksi " + std::to_string(i) + " berhasil. Saldo Rp 125.000");
    }
    received_ = 0;
    {
      std::lock_guard<std::mutex> lk(mu_);
      texts_.clear();
    }
    if (!db_->Exec(sql, params).ok()) return Fail("queue rows");
    const auto queued = Clock::now();
    // Counting the outbox is a query to the same server the dispatcher
    // deletes from: ask only once every message arrived (or now and then,
    // for a message that never arrives), so the measuring does not slow
    // down what it measures.
    auto next_count = Clock::now();
    if (!Until(
            [&] {
              if (received_.load() < n && Clock::now() < next_count) return false;
              next_count = Clock::now() + std::chrono::milliseconds(200);
              return OutboxCount() == 0;
            },
            std::chrono::seconds(300)))
      return Fail("rows left in the outbox");
    const auto done = Clock::now();
    if (received_.load() != n) {
      // What came twice, or could not be read.
      std::lock_guard<std::mutex> lk(mu_);
      std::map<std::string, int> seen;
      for (const auto& t : texts_) {
        const std::string text = t.substr(t.find(' ') + 1);
        if (++seen[text] == 2 || text.rfind("error:", 0) == 0)
          (void)std::fprintf(g_out, "bench_app: %s\n", t.c_str());
      }
    }
    if (received_.load() != n)
      return Fail("the user received " + std::to_string(received_.load()) + " of " +
                  std::to_string(n));
    *rate = n / std::chrono::duration<double>(done - queued).count();
    *first_ms = Ms(first_received_.load() - queued);
    if (delivered_rate)
      *delivered_rate = n / std::chrono::duration<double>(last_received_.load() - queued).count();
    return true;
  }

  // One message at a time: from the user's send until the gateway's handler
  // has inserted the row; the handler's own timings split its work.
  bool Inbound(int n, double* total_ms, double* handler_ms, double* reply_ms, double* insert_ms,
               double* own_ms, const std::string& prefix = "IN",
               const std::function<void(int i)>& before_each = nullptr,
               std::vector<std::pair<double, double>>* samples = nullptr) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      handled_.clear();
    }
    const long inbox_before = InboxCount();
    std::vector<double> total, handler, reply, insert, own;
    for (int i = 0; i < n; ++i) {
      const std::string id = prefix + std::to_string(i);
      if (before_each) before_each(i);
      auto node = users_->DirectMessage(
          Device(), wasim::Users::Outgoing(id, "isi 10 081111111111 " + std::to_string(i)));
      if (!node.ok()) return Fail("build message");
      const auto sent = Clock::now();
      if (!users_->SendToClient(*node).ok()) return Fail("send message");
      Handled h;
      {
        std::unique_lock<std::mutex> lk(mu_);
        if (!handled_cv_.wait_for(lk, std::chrono::seconds(30),
                                  [&] { return handled_.size() > static_cast<size_t>(i); }))
          return Fail("message not relayed");
        h = handled_[static_cast<size_t>(i)];
      }
      total.push_back(Ms(h.at - sent));
      handler.push_back(Ms(h.total));
      reply.push_back(Ms(h.reply));
      insert.push_back(Ms(h.insert));
      own.push_back(Ms(h.total - h.reply - h.insert));
      if (samples) samples->emplace_back(total.back(), own.back());
    }
    if (InboxCount() != inbox_before + n) return Fail("inbox rows missing");
    *total_ms = Median(total);
    *handler_ms = Median(handler);
    *reply_ms = Median(reply);
    *insert_ms = Median(insert);
    *own_ms = Median(own);
    return true;
  }

  // The same rows through the gateway's own pool.
  double BareInsertMs(int n) {
    std::vector<double> ms;
    app::DbHandle db = app::Gateway::Instance().Database();
    for (int i = 0; i < n; ++i) {
      const std::string waktu = app::ReceiveTimeText(std::chrono::system_clock::now());
      const std::string text = "isi 10 081111111111 bare " + std::to_string(i);
      const auto t = Clock::now();
      if (!app::InsertPesanTerima(db, waktu, kTerminal, "081111111111", text,
                                  fmt::format("081111111111{}{}rute-bench", waktu, text))
               .ok())
        return -1;
      ms.push_back(Ms(Clock::now() - t));
    }
    return Median(ms);
  }

  void Idle(int seconds, double* cpu_percent, double* rss_mb) {
    auto cpu = [] {
      rusage u{};
      getrusage(RUSAGE_SELF, &u);
      return u.ru_utime.tv_sec + u.ru_stime.tv_sec +
             (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    };
    const double c0 = cpu();
    const auto t0 = Clock::now();
    QEventLoop loop;
    QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
    loop.exec();
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    *cpu_percent = 100.0 * (cpu() - c0) / wall;
    *rss_mb = 0;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmRSS:", 0) == 0) *rss_mb = std::atof(line.c_str() + 6) / 1024.0;
    }
  }

  bool PollerRunning() const { return app::Gateway::Instance().PollerRunning(); }
  QListView* LogList() const { return window_->logList(); }
  double MedianSendMs() const { return Median(send_ms_); }

 private:
  bool Fail(const std::string& what) {
    (void)std::fprintf(g_out, "bench_app: %s\n", what.c_str());
    return false;
  }
  static types::JID Device() { return types::NewADJID(kUser, 0, 0); }
  std::shared_ptr<client::Client> Client() {
    auto s = std::dynamic_pointer_cast<app::ClientSession>(app::Gateway::Instance().Session());
    return s ? s->client : nullptr;
  }
  long Count(const std::string& table) {
    app::DbPool::Rows rows;
    if (!db_->Query("SELECT COUNT(*) FROM " + table, {}, &rows).ok() || rows.rows.empty() ||
        !rows.rows[0][0])
      return -1;
    return std::atol(rows.rows[0][0]->c_str());
  }
  long OutboxCount() { return Count("pesankirimcenterGT"); }
  long InboxCount() { return Count("pesanterimacentergt"); }

  QApplication& qapp_;
  Args args_;
  const std::chrono::milliseconds one_way_;
  const int users_count_;
  fs::path old_dir_, dir_;
  app::DbHandle admin_, db_;
  std::string schema_;
  std::unique_ptr<wasim::Service> service_;
  std::unique_ptr<wasim::Users> users_;
  app::ui::MainWindow* window_ = nullptr;
  std::shared_ptr<client::Client> client_;
  std::atomic<int> received_{0};
  std::atomic<int> replies_{0};
  std::atomic<Clock::time_point> first_received_{};
  std::atomic<Clock::time_point> last_received_{};
  std::vector<double> send_ms_;
  struct Handled {
    Clock::time_point at;
    Clock::duration total{}, reply{}, insert{};
  };
  std::mutex mu_;
  std::condition_variable handled_cv_;
  std::vector<Handled> handled_;
  std::vector<std::string> texts_;  // what the user read, guarded by mu_
};

}  // namespace

int main(int argc, char** argv) {
  const Args args = ParseArgs(argc, argv);
  (void)std::fflush(stdout);
  if (int fd = dup(STDOUT_FILENO); fd >= 0 && (g_out = fdopen(fd, "w")) != nullptr) {
    (void)setvbuf(g_out, nullptr, _IOLBF, 0);
    if (!std::freopen("/dev/null", "w", stdout)) g_out = stdout;
  } else {
    g_out = stdout;
  }
  if (Env("QT_QPA_PLATFORM").empty()) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication qapp(argc, argv);
  if (!args.latency_only) {
    Bench bench(qapp, args);
    if (!bench.SetUp()) return 1;

    std::vector<double> bare_rates, rates, ratios, firsts;
    for (int r = 0; r < args.rounds; ++r) {
      double bare_rate = 0, rate = 0, first_ms = 0;
      if (!bench.BareSends(args.rows, &bare_rate) || !bench.Outbound(args.rows, &rate, &first_ms))
        return 1;
      (void)std::fprintf(
          g_out, "round %d: outbound %.0f rows/s, bare SendMessage %.0f msg/s, ratio %.2f\n", r + 1,
          rate, bare_rate, rate / bare_rate);
      bare_rates.push_back(bare_rate);
      rates.push_back(rate);
      ratios.push_back(rate / bare_rate);
      firsts.push_back(first_ms);
    }
    const double rate = Median(rates), ratio = Median(ratios), first_ms = Median(firsts);
    (void)std::fprintf(g_out,
                       "outbound_rows_per_s = %.0f rows/s for %d rows, median of %d rounds "
                       "(target >= 300)%s\n",
                       rate, args.rows, args.rounds, Verdict(rate >= 300));
    (void)std::fprintf(g_out, "bare_send_message_rate = %.0f msg/s median\n", Median(bare_rates));
    (void)std::fprintf(g_out,
                       "ratio outbound / bare_send_message = %.2f median of the rounds "
                       "(target >= 0.80)%s\n",
                       ratio, Verdict(ratio >= 0.8));
    (void)std::fprintf(g_out,
                       "outbound_first_ack = %.1f ms after queueing, median (target < 150)%s\n",
                       first_ms, Verdict(first_ms < 150));

    double total = 0, handler = 0, reply = 0, insert = 0, own = 0;
    if (!bench.Inbound(args.inbound, &total, &handler, &reply, &insert, &own)) return 1;
    const double bare_insert = bench.BareInsertMs(args.inbound);
    (void)std::fprintf(g_out,
                       "inbound_send_to_row_committed = %.2f ms median of %d (target <= 5)%s\n",
                       total, args.inbound, Verdict(total <= 5));
    (void)std::fprintf(g_out, "bare_insert = %.2f ms median\n", bare_insert);
    (void)std::fprintf(g_out, "ratio inbound_send_to_row_committed / bare_insert = %.1f\n",
                       total / bare_insert);
    (void)std::fprintf(
        g_out,
        "inbound_handler = %.2f ms median: reply %.2f ms (bare SendMessage %.2f ms), "
        "insert %.2f ms\n",
        handler, reply, bench.MedianSendMs(), insert);
    (void)std::fprintf(
        g_out,
        "inbound_relay_own_share = %.2f ms median (handler without reply and insert; "
        "target < 1)%s\n",
        own, Verdict(own < 1));

    if (!bench.PollerRunning()) {
      (void)std::fprintf(g_out, "bench_app: the poller is not running\n");
      return 1;
    }
    double cpu = 0, rss = 0;
    bench.Idle(args.idle_seconds, &cpu, &rss);
    (void)std::fprintf(g_out, "idle_cpu = %.2f%% of one core over %d s (target < 2)%s\n", cpu,
                       args.idle_seconds, Verdict(cpu < 2));
    (void)std::fprintf(g_out, "idle_rss = %.1f MB (target < 150)%s\n", rss, Verdict(rss < 150));

    // After the idle figures, which stay comparable with earlier runs (the
    // simulated service in this process keeps every node it saw, so more
    // traffic before them would grow the resident memory).
    // The window: traffic lines on against off. Outbound rounds alternate;
    // inbound messages alternate one by one, so both see the same load.
    std::vector<double> on_rates, off_rates;
    // Which of a pair runs first alternates too.
    for (int r = 0; r < args.rounds; ++r) {
      for (bool on : {r % 2 == 0, r % 2 != 0}) {
        app::LogLines::Instance().SetTrafficShown(on);
        double rate = 0, first_ms = 0, delivered = 0;
        if (!bench.Outbound(args.rows, &rate, &first_ms, &delivered)) return 1;
        (on ? on_rates : off_rates).push_back(delivered);
      }
    }
    std::vector<std::pair<double, double>> samples;
    {
      double t = 0, h = 0, rp = 0, in = 0, ow = 0;
      if (!bench.Inbound(
              args.inbound, &t, &h, &rp, &in, &ow, "W",
              [](int i) { app::LogLines::Instance().SetTrafficShown(i % 2 == 0); }, &samples))
        return 1;
    }
    app::LogLines::Instance().SetTrafficShown(true);
    std::vector<double> on_ms, off_ms, on_own, off_own;
    for (size_t i = 0; i < samples.size(); ++i) {
      (i % 2 == 0 ? on_ms : off_ms).push_back(samples[i].first);
      (i % 2 == 0 ? on_own : off_own).push_back(samples[i].second);
    }
    const double rate_ratio = Median(on_rates) / Median(off_rates);
    const double latency_ratio = Median(on_ms) / Median(off_ms);
    (void)std::fprintf(g_out,
                       "outbound (until delivered) with traffic lines = %.0f rows/s, without = "
                       "%.0f rows/s, median of %d "
                       "rounds each, ratio %.3f (target >= 0.95)%s\n",
                       Median(on_rates), Median(off_rates), args.rounds, rate_ratio,
                       Verdict(rate_ratio >= 0.95));
    (void)std::fprintf(
        g_out,
        "inbound with traffic lines = %.2f ms, without = %.2f ms, median of %zu each, "
        "ratio %.3f (target <= 1.05)%s\n",
        Median(on_ms), Median(off_ms), on_ms.size(), latency_ratio, Verdict(latency_ratio <= 1.05));
    (void)std::fprintf(
        g_out, "inbound_relay_own_share with traffic lines = %.3f ms, without = %.3f ms median\n",
        Median(on_own), Median(off_own));

    // A window whose every paint of the log list takes 50 ms, against the
    // same rounds painted normally.
    struct SlowPaint : QObject {
      bool on = false;
      int paints = 0;
      bool eventFilter(QObject*, QEvent* e) override {
        if (on && e->type() == QEvent::Paint) {
          ++paints;
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
      }
    } slow;
    bench.LogList()->viewport()->installEventFilter(&slow);
    std::vector<double> slow_rates, normal_rates;
    for (int r = 0; r < args.rounds; ++r) {
      for (bool on : {r % 2 == 0, r % 2 != 0}) {
        slow.on = on;
        double rate = 0, first_ms = 0, delivered = 0;
        if (!bench.Outbound(args.rows, &rate, &first_ms, &delivered)) return 1;
        (on ? slow_rates : normal_rates).push_back(delivered);
      }
    }
    slow.on = false;
    bench.LogList()->viewport()->removeEventFilter(&slow);
    const double slow_ratio = Median(slow_rates) / Median(normal_rates);
    (void)std::fprintf(g_out,
                       "outbound (until delivered) with a 50 ms paint = %.0f rows/s (%d slow "
                       "paints), normal = %.0f "
                       "rows/s, ratio %.3f (target >= 0.95)%s\n",
                       Median(slow_rates), slow.paints, Median(normal_rates), slow_ratio,
                       Verdict(slow_ratio >= 0.95));
  }

  // A real network's round trip: rows to 16 users through a gateway whose
  // service answers every frame a one-way delay later.
  {
    constexpr int kUsers = 16;
    Bench bench(qapp, args, std::chrono::milliseconds(args.one_way_ms), kUsers);
    if (!bench.SetUp()) return 1;
    double rate = 0, first_ms = 0;
    if (!bench.Outbound(kUsers, &rate, &first_ms)) return 1;  // sessions with every user
    std::vector<double> rates;
    for (int r = 0; r < args.rounds; ++r) {
      if (!bench.Outbound(args.latency_rows, &rate, &first_ms)) return 1;
      (void)std::fprintf(g_out,
                         "latency round %d: outbound %.0f rows/s, first acknowledgement %.0f ms\n",
                         r + 1, rate, first_ms);
      rates.push_back(rate);
    }
    (void)std::fprintf(
        g_out,
        "outbound_rows_per_s_%dms_one_way = %.0f rows/s for %d rows to %d users, median of "
        "%d rounds (target >= 60)%s\n",
        args.one_way_ms, Median(rates), args.latency_rows, kUsers, args.rounds,
        Verdict(Median(rates) >= 60));
  }
  return 0;
}
