// The relay killed (SIGKILL) and started again: a headless gateway process
// (relay_child) with the real relay and journal over the test database,
// and this test in the role of the WhatsApp service. Like the service, it
// delivers again every message the gateway did not acknowledge, after the
// restart, and a recipient sees one message per message id. Every text
// must end as exactly one inbox row and every outbox row must reach its
// user exactly once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>  // NOLINT(modernize-deprecated-headers): kill() is POSIX, not in <csignal>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/app/reseller_db_fixture.h"
#include "tests/expect_ok.h"
#include "util/format.h"

namespace app {
namespace {

using namespace std::chrono_literals;

// What the service knows, across the gateway's runs.
struct ServiceSide {
  struct Delivery {
    std::string id, user, text;
    int64_t t = 0;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Delivery> unacked;  // delivered, not acknowledged, in order
  std::set<std::string> acked;
  // Sends the service accepted: message id -> "to text"; a message id sent
  // again is the same message (the recipient sees it once).
  std::map<std::string, std::string> accepted;
  std::vector<std::string> send_lines;  // every send, in order
  std::vector<std::string> conflicts;   // a message id sent with two contents
  std::vector<std::string> unreadable;  // lines from the gateway that fit no form
  bool answer_sends = true;             // false: acknowledgements withheld
  std::vector<std::string> withheld;    // message ids not answered yet
};

class ChildGateway {
 public:
  ChildGateway(ServiceSide& svc, const std::string& folder, const std::string& schema,
               const std::string& kill_at, int kill_after_lines = 0)
      : svc_(svc), kill_after_lines_(kill_after_lines) {
    // Everything the child needs is made before the fork: between fork and
    // exec only async-signal-safe calls.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string(*e).rfind("QUELBA_KILL_AT=", 0) != 0) env.emplace_back(*e);
    }
    if (!kill_at.empty()) env.push_back("QUELBA_KILL_AT=" + kill_at);
    std::vector<char*> envp;
    envp.reserve(env.size() + 1);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string bin = QUELBA_RELAY_CHILD, dir = folder, db = schema;
    char* argv[] = {bin.data(), dir.data(), db.data(), nullptr};
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);  // dup2 clears close-on-exec on the copies
      ::dup2(out[1], 1);
      ::execve(argv[0], argv, envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_child_ = in[1];
    from_child_ = out[0];
    reader_ = std::thread([this] { Read(); });
  }
  ~ChildGateway() {
    Kill();
    if (reader_.joinable()) reader_.join();
    ::close(to_child_);
    ::close(from_child_);
  }

  bool WaitReady() {
    std::unique_lock<std::mutex> lk(svc_.mu);
    return svc_.cv.wait_for(lk, 20s, [&] { return ready_ || ended_; }) && ready_;
  }
  // The service delivers a message (again).
  void Deliver(const ServiceSide::Delivery& d, bool again = false) {
    {
      std::lock_guard<std::mutex> lk(svc_.mu);
      if (!again) svc_.unacked.push_back(d);
    }
    Write(fmt::format("msg {} {} {} {}", d.id, d.user, d.t, d.text));
  }
  // What it held for the gateway: every unacknowledged message, then the
  // end of the offline delivery.
  void DeliverHeld() {
    std::vector<ServiceSide::Delivery> held;
    {
      std::lock_guard<std::mutex> lk(svc_.mu);
      held = svc_.unacked;
    }
    for (const auto& d : held) Deliver(d, /*again=*/true);
    Write("offline-done");
  }
  void Answer(const std::string& mid) { Write("sent " + mid); }
  // Waits for the process to end by itself (its kill point).
  bool WaitEnded() {
    std::unique_lock<std::mutex> lk(svc_.mu);
    return svc_.cv.wait_for(lk, 20s, [&] { return ended_; });
  }
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  bool Ended() {
    std::lock_guard<std::mutex> lk(svc_.mu);
    return ended_;
  }

 private:
  void Write(const std::string& line) {
    const std::string l = line + "\n";
    (void)!::write(to_child_, l.data(), l.size());
  }
  void Read() {
    std::string buf;
    char chunk[4096];
    int lines = 0;
    for (;;) {
      const ssize_t n = ::read(from_child_, chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
      for (size_t nl; (nl = buf.find('\n')) != std::string::npos;) {
        const std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        Handle(line);
        // A kill at a random point of the traffic.
        if (kill_after_lines_ > 0 && ++lines == kill_after_lines_) ::kill(pid_, SIGKILL);
      }
    }
    std::lock_guard<std::mutex> lk(svc_.mu);
    ended_ = true;
    svc_.cv.notify_all();
  }
  void Handle(const std::string& line) {
    std::istringstream in(line);
    std::string word;
    in >> word;
    std::lock_guard<std::mutex> lk(svc_.mu);
    // Every line has exactly its fields: a line mixed with other output
    // must show as such, not as a lost or unacknowledged message.
    const auto fields = [&](auto&... out) {
      std::string extra;
      return static_cast<bool>((in >> ... >> out)) && !(in >> extra);
    };
    std::string id, mid, to, text;
    const bool readable = word == "ready"  ? fields()
                          : word == "ack"  ? fields(id)
                          : word == "send" ? fields(mid, to, text)
                                           : false;
    if (!readable) {
      svc_.unreadable.push_back(line);
      svc_.cv.notify_all();
      return;
    }
    if (word == "ready") {
      ready_ = true;
    } else if (word == "ack") {
      svc_.acked.insert(id);
      std::erase_if(svc_.unacked, [&](const auto& d) { return d.id == id; });
    } else if (word == "send") {
      svc_.send_lines.push_back(line);
      // One message id is one message: sent again, it must be the same
      // text to the same user, or a recipient got someone else's message.
      const std::string what = to + " " + text;
      if (auto [it, fresh] = svc_.accepted.try_emplace(mid, what); !fresh && it->second != what) {
        svc_.conflicts.push_back(mid + ": " + it->second + " / " + what);
      }
      if (svc_.answer_sends) {
        Write("sent " + mid);
      } else {
        svc_.withheld.push_back(mid);
      }
    }
    svc_.cv.notify_all();
  }

  ServiceSide& svc_;
  const int kill_after_lines_;
  pid_t pid_ = -1;
  int to_child_ = -1, from_child_ = -1;
  std::thread reader_;
  bool ready_ = false;  // guarded by svc_.mu
  bool ended_ = false;  // guarded by svc_.mu
};

class RelayCrashTest : public testing::ResellerDbTest {
 protected:
  void SetUp() override {
    // A write to a gateway just killed fails instead; SIG_ERR only for an
    // invalid signal.
    (void)::signal(SIGPIPE, SIG_IGN);
    testing::ResellerDbTest::SetUp();
  }
  void TearDown() override {
    {
      std::lock_guard<std::mutex> lk(svc_.mu);
      EXPECT_TRUE(svc_.unreadable.empty()) << ::testing::PrintToString(svc_.unreadable);
    }
    testing::ResellerDbTest::TearDown();
  }
  std::unique_ptr<ChildGateway> Run(const std::string& kill_at = "", int kill_after_lines = 0) {
    auto child = std::make_unique<ChildGateway>(svc_, work_.path().string(), schema_, kill_at,
                                                kill_after_lines);
    EXPECT_TRUE(child->WaitReady());
    return child;
  }
  bool WaitAllAcked() {
    std::unique_lock<std::mutex> lk(svc_.mu);
    return svc_.cv.wait_for(lk, 30s, [&] { return svc_.unacked.empty(); });
  }
  // Inbox rows per text.
  std::map<std::string, int> Inbox() {
    DbPool::Rows rows;
    EXPECT_OK(
        db_->Query("SELECT pesan, COUNT(*) FROM pesanterimacentergt GROUP BY pesan", {}, &rows));
    std::map<std::string, int> out;
    for (auto& r : rows.rows) out[*r[0]] = std::stoi(*r[1]);
    return out;
  }
  // Messages the recipients got per outbox text (distinct message ids).
  std::map<std::string, int> Delivered() {
    std::lock_guard<std::mutex> lk(svc_.mu);
    std::map<std::string, int> out;
    for (const auto& [mid, what] : svc_.accepted) {
      const std::string text = what.substr(what.find(' ') + 1);
      if (text != "Diproses") ++out[text];
    }
    return out;
  }
  ServiceSide::Delivery Text(int i) {
    return {fmt::format("{}{:03}", prefix_, i), fmt::format("62811000{:05}", i % 10),
            fmt::format("t{:03}", i),
            std::chrono::duration_cast<std::chrono::seconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count()};
  }
  void QueueRow(int i) {
    ASSERT_OK(db_->Exec(
        "INSERT INTO pesankirimcenterGT (WaktuKirim, userserver, untukuser, isi) VALUES (NOW(), "
        "'term1', ?, ?)",
        {fmt::format("0812200{:05}", i % 10), fmt::format("r{:03}", i)}));
  }

  testing::TempWorkDir work_;
  ServiceSide svc_;
  std::string prefix_ = "A";  // of the message ids
};

// Three texts, the gateway killed while relaying the second: at its claim,
// right after its insert, right after the claim was marked. After the
// restart each text is exactly one row.
TEST_F(RelayCrashTest, TextsKilledDuringTheirInsertEndAsOneRowEach) {
  for (const char* point : {"claimed:2", "inserted:2", "marked:2"}) {
    SCOPED_TRACE(point);
    prefix_ = std::string(1, point[0]);
    ASSERT_OK(db_->Exec("DELETE FROM pesanterimacentergt", {}));
    {
      auto child = Run(point);
      for (int i = 1; i <= 3; ++i) child->Deliver(Text(i));
      ASSERT_TRUE(child->WaitEnded());
    }
    auto child = Run();
    child->DeliverHeld();
    ASSERT_TRUE(WaitAllAcked());
    EXPECT_EQ(Inbox(), (std::map<std::string, int>{{"t001", 1}, {"t002", 1}, {"t003", 1}}));
    // Delivered yet again later (a lost acknowledgement): still one row.
    child->Deliver(Text(2));
    ASSERT_TRUE(WaitAllAcked());
    EXPECT_EQ(Inbox()["t002"], 1);
  }
}

// An outbox row whose send the service accepted, killed before anything
// was recorded, or killed while the acknowledgement was still outstanding:
// after the restart it goes out again under the same message id, so the
// user gets it once, and the row is deleted.
TEST_F(RelayCrashTest, ARowKilledAroundItsSendReachesItsUserOnce) {
  struct Case {
    const char* name;
    std::string kill_at;  // empty: the test kills while the ack is withheld
  };
  const Case cases[] = {{"accepted, nothing recorded", "sent:1"}, {"ack outstanding", ""}};
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++i;
    {
      std::lock_guard<std::mutex> lk(svc_.mu);
      svc_.answer_sends = !c.kill_at.empty();
      svc_.send_lines.clear();
    }
    QueueRow(i);
    {
      auto child = Run(c.kill_at);
      if (c.kill_at.empty()) {
        std::unique_lock<std::mutex> lk(svc_.mu);
        ASSERT_TRUE(svc_.cv.wait_for(lk, 10s, [&] { return !svc_.withheld.empty(); }));
      } else {
        ASSERT_TRUE(child->WaitEnded());
      }
    }
    {
      std::lock_guard<std::mutex> lk(svc_.mu);
      svc_.answer_sends = true;
      svc_.withheld.clear();
    }
    auto child = Run();
    ASSERT_TRUE(testing::Eventually(
        [&] { return Scalar("SELECT COUNT(*) FROM pesankirimcenterGT") == "0"; }));
    EXPECT_EQ(Delivered()[fmt::format("r{:03}", i)], 1);
    std::lock_guard<std::mutex> lk(svc_.mu);
    EXPECT_EQ(svc_.send_lines.size(), 2u)  // sent before the kill and after, as one message
        << ::testing::PrintToString(svc_.send_lines);
  }
}

// 200 texts in and 200 rows out while the gateway is killed at random
// points five times.
TEST_F(RelayCrashTest, CrashLoopLosesAndDoublesNothing) {
  constexpr int kItems = 200;
  constexpr int kKills = 5;
  std::mt19937 rng(std::random_device{}());
  int next_text = 1, next_row = 1;
  for (int run = 0; run <= kKills; ++run) {
    const bool last = run == kKills;
    // Killed after a random number of lines from the gateway.
    const int kill_after = last ? 0 : std::uniform_int_distribution<int>(30, 150)(rng);
    auto child = Run("", kill_after);
    child->DeliverHeld();
    // Feed texts and rows until the kill (or all of them in the last run).
    while (!child->Ended() && (next_text <= kItems || next_row <= kItems)) {
      for (int k = 0; k < 8 && next_text <= kItems; ++k) child->Deliver(Text(next_text++));
      for (int k = 0; k < 8 && next_row <= kItems; ++k) QueueRow(next_row++);
      std::unique_lock<std::mutex> lk(svc_.mu);
      // Wait for the gateway to catch up before feeding more.
      svc_.cv.wait_for(lk, 2s, [&] { return svc_.unacked.size() < 8; });
    }
    if (!last) {
      ASSERT_TRUE(child->WaitEnded()) << "run " << run << " was not killed";
      continue;
    }
    ASSERT_TRUE(WaitAllAcked());
    ASSERT_TRUE(testing::Eventually(
        [&] { return Scalar("SELECT COUNT(*) FROM pesankirimcenterGT") == "0"; }, 30s));
  }
  const auto inbox = Inbox();
  const auto delivered = Delivered();
  int stored = 0, in_dup = 0, in_lost = 0, sent = 0, out_dup = 0, out_lost = 0;
  for (int i = 1; i <= kItems; ++i) {
    const auto t = inbox.find(fmt::format("t{:03}", i));
    const int rows = t == inbox.end() ? 0 : t->second;
    stored += rows > 0;
    in_dup += rows > 1 ? rows - 1 : 0;
    in_lost += rows == 0;
    const auto r = delivered.find(fmt::format("r{:03}", i));
    const int got = r == delivered.end() ? 0 : r->second;
    sent += got > 0;
    out_dup += got > 1 ? got - 1 : 0;
    out_lost += got == 0;
  }
  const std::string result = fmt::format(
      "texts in {}, rows stored {}, inbound duplicates {}, inbound losses {}; rows out {}, rows "
      "sent {}, outbound duplicates {}, outbound losses {}; kills {}",
      kItems, stored, in_dup, in_lost, kItems, sent, out_dup, out_lost, kKills);
  std::printf("crash loop: %s\n", result.c_str());
  RecordProperty("crash_loop", result);
  EXPECT_EQ(stored, kItems);
  EXPECT_EQ(in_dup, 0);
  EXPECT_EQ(sent, kItems);
  EXPECT_EQ(out_dup, 0);
  std::lock_guard<std::mutex> lk(svc_.mu);
  EXPECT_TRUE(svc_.conflicts.empty()) << ::testing::PrintToString(svc_.conflicts);
}

}  // namespace
}  // namespace app
