// The relay between WhatsApp and the reseller's tables, against a real
// MariaDB and a recording WhatsApp session: inbound messages become inbox
// rows exactly once, outbox rows are sent exactly once and deleted only
// after the service accepted them, and no row is lost on the way.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "app/numbers.h"
#include "app/outbound.h"
#include "app/whatsapp_handler.h"
#include "proto/WAWebProtobufsE2E.pb.h"
#include "tests/app/db_proxies.h"
#include "tests/app/reseller_db_fixture.h"
#include "types/events/connection.h"
#include "types/events/message.h"
#include "util/format.h"

namespace app {
namespace {

using namespace std::chrono_literals;

// Records every text sent; refuses numbers the service would refuse (a "+"
// in the user part); can hold sends until released.
class FakeSession : public WhatsAppSession {
 public:
  struct Sent {
    std::string to;
    std::string text;
    std::string id;  // the message id sent with
  };
  bool IsConnected() const override { return connected; }
  void Disconnect() override { connected = false; }
  util::Error Logout() override {
    ++logouts;
    return {};
  }
  std::string NewMessageID() override { return "M" + std::to_string(++ids); }
  std::optional<types::JID> PhoneForLID(const types::JID& lid) override {
    std::lock_guard<std::mutex> lk(mu);
    auto it = lid_map.find(lid.User);
    if (it == lid_map.end()) return std::nullopt;
    return types::NewJID(it->second, types::kDefaultUserServer);
  }
  util::Error SendText(const types::JID& to, const std::string& text,
                       const SendParams& params) override {
    {
      std::unique_lock<std::mutex> lk(mu);
      ++running;
      max_running = std::max(max_running, running);
      cv.notify_all();
      cv.wait(lk, [&] { return !hold; });
      --running;
      if (to.User.find('+') != std::string::npos) return util::Error::New("invalid recipient");
      if (fail_sends > 0) {
        --fail_sends;
        return util::Error::New("no devices");
      }
      sent.push_back({to.String(), text, params.message_id});
    }
    cv.notify_all();
    return {};
  }

  std::vector<Sent> Snapshot() {
    std::lock_guard<std::mutex> lk(mu);
    return sent;
  }
  bool WaitSent(size_t n, util::Duration timeout = 10s) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, timeout, [&] { return sent.size() >= n; });
  }
  bool WaitRunning(int n, util::Duration timeout = 10s) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, timeout, [&] { return running >= n; });
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lk(mu);
      hold = false;
    }
    cv.notify_all();
  }

  std::atomic<bool> connected{true};
  std::atomic<int> logouts{0};
  std::atomic<int> ids{0};
  std::atomic<int> fail_sends{0};              // the next sends that fail
  std::map<std::string, std::string> lid_map;  // hidden id -> phone user
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;
  int running = 0;
  int max_running = 0;
  std::vector<Sent> sent;
};

class LogList {
 public:
  void Add(const std::string& s) {
    std::lock_guard<std::mutex> lk(mu_);
    lines_.push_back(s);
  }
  size_t Count(const std::string& s) {
    std::lock_guard<std::mutex> lk(mu_);
    return std::count(lines_.begin(), lines_.end(), s);
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class RelayTest : public testing::ResellerDbTest {
 protected:
  void SetUp() override {
    testing::ResellerDbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    cfg_.UserTerminal = "term1";
    cfg_.PesanProses = "Pesan anda sedang diproses...";
    auto j = RelayJournal::Open(work_.path() / "relay.db");
    ASSERT_OK(j);
    journal_ = std::move(j).value();
  }

  WhatsAppHandler Handler() {
    WhatsAppHandler h;
    h.Client = session_;
    h.Db = db_;
    h.Config = cfg_;
    h.Jalurharga = "rute-9";
    h.PrintLog = [this](const std::string& s) { log_.Add(s); };
    h.LoggedOut = [] {};
    h.StartedTime = std::chrono::system_clock::now() - 1min;
    h.Journal = journal_;
    return h;
  }

  static events::Message Text(const std::string& user, const std::string& id,
                              const std::string& text) {
    events::Message m;
    m.Info.Sender = types::NewJID(user, types::kDefaultUserServer);
    m.Info.Chat = m.Info.Sender;
    m.Info.ID = id;
    m.Info.Timestamp = std::chrono::system_clock::now();
    auto msg = std::make_shared<WAWebProtobufsE2E::Message>();
    msg->set_conversation(text);
    m.Message = msg;
    return m;
  }

  std::unique_ptr<OutboundDispatcher> Dispatcher(size_t max_senders = 4,
                                                 std::function<void()> after_select = nullptr) {
    OutboundDispatcher::Sources src;
    src.after_select = std::move(after_select);
    src.before_delete = before_delete_;
    src.session = [s = session_] { return s; };
    src.db = [this] { return db_; };
    src.user_terminal = [] { return std::string("term1"); };
    src.print_log = [this](const std::string& s) { log_.Add(s); };
    src.journal = journal_;
    src.poll_interval = 20ms;
    src.max_senders = max_senders;
    src.now = [this] { return clock_base_ + clock_offset_.load(); };
    src.rate_limit = rate_limit_;
    src.after_poll = [this](bool) { ++polls_; };
    return std::make_unique<OutboundDispatcher>(src);
  }

  void Queue(const std::string& to, const std::string& isi, const std::string& when = "NOW()",
             const std::string& terminal = "term1") {
    ASSERT_OK(db_->Exec(
        "INSERT INTO pesankirimcenterGT (WaktuKirim, userserver, untukuser, isi) VALUES (" + when +
            ", ?, ?, ?)",
        {terminal, to, isi}));
  }
  // Every delete from the outbox fails until the row of no_delete is gone.
  void RefuseDeletes() {
    ASSERT_OK(db_->Exec("CREATE TABLE no_delete (x INT)", {}));
    ASSERT_OK(db_->Exec("INSERT INTO no_delete VALUES (1)", {}));
    ASSERT_OK(
        db_->Exec("CREATE TRIGGER keep_rows BEFORE DELETE ON pesankirimcenterGT FOR EACH ROW BEGIN "
                  "IF (SELECT COUNT(*) FROM no_delete) > 0 THEN SIGNAL SQLSTATE '45000' SET "
                  "MESSAGE_TEXT = 'no delete'; "
                  "END IF; END",
                  {}));
  }

  std::string Outbox() {
    DbPool::Rows rows;
    EXPECT_OK(db_->Query("SELECT GROUP_CONCAT(isi ORDER BY idpesankirim) FROM pesankirimcenterGT",
                         {}, &rows));
    return rows.rows.empty() || !rows.rows[0][0] ? "" : *rows.rows[0][0];
  }

  // The dispatcher's clock stands still until moved on.
  void Advance(std::chrono::milliseconds by) { clock_offset_ = clock_offset_.load() + by; }
  const std::chrono::steady_clock::time_point clock_base_ = std::chrono::steady_clock::now();
  std::atomic<std::chrono::milliseconds> clock_offset_{0ms};
  std::function<void(const std::vector<int64_t>&)> before_delete_;
  std::function<int()> rate_limit_;
  std::atomic<int> polls_{0};
  testing::TempWorkDir work_;
  std::shared_ptr<FakeSession> session_ = std::make_shared<FakeSession>();
  std::shared_ptr<RelayJournal> journal_;
  LogList log_;
};

TEST_F(RelayTest, ATextBecomesOneInboxRowWithTheServersDigestAndIsAnswered) {
  WhatsAppHandler h = Handler();
  h.WhatsappEventHandler(Text("6281234567890", "A1", "isi 10 0812"));
  ASSERT_EQ(session_->Snapshot().size(), 1u);
  EXPECT_EQ(session_->Snapshot()[0].to, "6281234567890@s.whatsapp.net");
  EXPECT_EQ(session_->Snapshot()[0].text, "Pesan anda sedang diproses...");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM pesanterimacentergt"), "1");
  EXPECT_EQ(Scalar("SELECT CONCAT_WS('|', userterminal, pengirim, pesan) FROM pesanterimacentergt"),
            "term1|081234567890|isi 10 0812");
  // The key text is sender, receive time, text and price route; the digest is MariaDB's own.
  EXPECT_EQ(
      Scalar(
          "SELECT kunci = md5(sha1(CONCAT(pengirim, DATE_FORMAT(WaktuTerima, '%Y/%m/%d %H:%i:%s'), "
          "pesan, 'rute-9'))) FROM pesanterimacentergt"),
      "1");
}

TEST_F(RelayTest, InboundFiltersAndTexts) {
  auto older = Text("6281111", "B1", "lama");
  older.Info.Timestamp -= 2min;
  auto group = Text("6281112", "B2", "grup");
  group.Info.IsGroup = true;
  auto edit = Text("6281113", "B3", "ubah");
  edit.IsEdit = true;
  auto own = Text("6281114", "B4", "sendiri");
  own.Info.IsFromMe = true;
  auto extended = Text("6281115", "B5", "");
  auto ext = std::make_shared<WAWebProtobufsE2E::Message>();
  ext->mutable_extendedtextmessage()->set_text("teks panjang https://example.com");
  extended.Message = ext;
  auto picture = Text("6281116", "B6", "");
  auto pic = std::make_shared<WAWebProtobufsE2E::Message>();
  pic->mutable_imagemessage();
  picture.Message = pic;
  auto short_sender = Text("62", "B7", "pendek");

  struct Case {
    const char* name;
    events::Message evt;
    std::string row;  // pengirim|pesan, or empty for no row
  };
  const Case cases[] = {
      {"older than start", older, ""},
      {"group", group, ""},
      {"edit", edit, ""},
      {"own message", own, ""},
      {"extended text", extended, "081115|teks panjang https://example.com"},
      {"picture without caption", picture, "081116|"},
      {"two-character sender", short_sender, "62|pendek"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_OK(db_->Exec("DELETE FROM pesanterimacentergt", {}));
    const size_t replies = session_->Snapshot().size();
    Handler().WhatsappEventHandler(c.evt);
    if (c.row.empty()) {
      EXPECT_EQ(Scalar("SELECT COUNT(*) FROM pesanterimacentergt"), "0");
      EXPECT_EQ(session_->Snapshot().size(), replies);
    } else {
      EXPECT_EQ(Scalar("SELECT CONCAT_WS('|', pengirim, pesan) FROM pesanterimacentergt"), c.row);
      EXPECT_EQ(session_->Snapshot().size(), replies + 1);
    }
  }
}

TEST_F(RelayTest, EmptyReplyTextSendsNothingButInserts) {
  WhatsAppHandler h = Handler();
  h.Config.PesanProses = "";
  h.WhatsappEventHandler(Text("6281234", "C1", "cek"));
  EXPECT_TRUE(session_->Snapshot().empty());
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM pesanterimacentergt"), "1");
}

TEST_F(RelayTest, AFailedInsertTellsTheSender) {
  ASSERT_OK(db_->Exec("ALTER TABLE pesanterimacentergt ADD UNIQUE KEY (pesan(20))", {}));
  WhatsAppHandler h = Handler();
  h.WhatsappEventHandler(Text("6281234", "D1", "sama"));
  h.WhatsappEventHandler(Text("6281234", "D2", "sama"));  // violates the unique key
  // The reply follows the stored row: the failed one gets only "Gagal".
  auto sent = session_->Snapshot();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].text, "Pesan anda sedang diproses...");
  EXPECT_EQ(sent[1].text, "Gagal mengirim pesan");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM pesanterimacentergt"), "1");
  // The failed one was released: delivered again, it is tried again.
  ASSERT_OK(db_->Exec("ALTER TABLE pesanterimacentergt DROP KEY pesan", {}));
  h.WhatsappEventHandler(Text("6281234", "D2", "sama"));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM pesanterimacentergt"), "2");
}

TEST_F(RelayTest, AMessageDeliveredAgainIsInsertedOnce) {
  WhatsAppHandler h = Handler();
  auto m = Text("6281234", "E1", "isi 5");
  h.WhatsappEventHandler(m);
  h.WhatsappEventHandler(m);
  // Also after a restart of the gateway (a new handler on the same file).
  journal_.reset();
  auto reopened = RelayJournal::Open(work_.path() / "relay.db");
  ASSERT_OK(reopened);
  WhatsAppHandler again = Handler();
  again.Journal = std::move(reopened).value();
  again.WhatsappEventHandler(m);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM pesanterimacentergt"), "1");
  EXPECT_EQ(session_->Snapshot().size(), 1u);
  // The same id from another sender is another message.
  again.WhatsappEventHandler(Text("6289999", "E1", "isi 5"));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM pesanterimacentergt"), "2");
}

// The gateway died between the claim and its mark: with the row written or
// not, the message ends as exactly one row, whether it is finished at the
// next start or when the service delivers it again.
TEST_F(RelayTest, AnInterruptedClaimIsFinishedAsExactlyOneRow) {
  struct Case {
    const char* name;
    bool row_written;  // the insert ran before the gateway died
    bool at_start;     // finished by FinishUnfinished, else by the delivery again
  };
  const Case cases[] = {
      {"row written, finished at start", true, true},
      {"row not written, finished at start", false, true},
      {"row written, delivered again", true, false},
      {"row not written, delivered again", false, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_OK(db_->Exec("DELETE FROM pesanterimacentergt", {}));
    const std::string id = "F" + std::to_string(++n);
    const auto msg = Text("6281234", id, "isi 7");
    // What the killed run had recorded (its receive time, not the new one).
    RelayJournal::InboundRow row{"2025/02/19 23:59:58", "081234", "isi 7",
                                 "0812342025/02/19 23:59:58isi 7rute-9", "6281234@s.whatsapp.net"};
    ASSERT_OK(journal_->ClaimInbound("6281234@s.whatsapp.net", id, &row));
    if (c.row_written) {
      ASSERT_OK(InsertPesanTerima(db_, row.waktu, "term1", row.pengirim, row.pesan, row.kunci));
    }
    const size_t replies = session_->Snapshot().size();
    WhatsAppHandler h = Handler();
    if (c.at_start) {
      auto pending = h.FinishUnfinished();
      ASSERT_EQ(pending.size(), 1u);
      EXPECT_EQ(pending[0].text, "Pesan anda sedang diproses...");
      EXPECT_EQ(pending[0].to.String(), "6281234@s.whatsapp.net");
    }
    h.WhatsappEventHandler(msg);  // the service delivers it (again)
    h.WhatsappEventHandler(msg);
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM pesanterimacentergt"), "1");
    EXPECT_EQ(Scalar("SELECT WaktuTerima FROM pesanterimacentergt"), "2025-02-19 23:59:58");
    EXPECT_EQ(session_->Snapshot().size(), replies + (c.at_start ? 0 : 1));
    auto left = journal_->UnfinishedInbound();
    ASSERT_OK(left);
    EXPECT_TRUE(left->empty());
  }
}

// The connection is cut after the server ran the insert: the relay looks
// for the row instead of telling the customer it failed, keeps its claim,
// and a delivery again makes no second row.
TEST_F(RelayTest, AnInsertWhoseOutcomeIsUnknownIsLookedForNotDoubled) {
  testing::CuttingProxy proxy(static_cast<unsigned>(std::stoul(cfg_.PortIrs)));
  Config via_proxy = cfg_;
  via_proxy.PortIrs = std::to_string(proxy.port());
  DbHandle db;
  ASSERT_TRUE(ConnectDatabase(db, via_proxy));
  WhatsAppHandler h = Handler();
  h.Db = db;
  proxy.CutAfterNextExecute();
  const auto msg = Text("6281234", "G1", "isi 9");
  h.WhatsappEventHandler(msg);
  EXPECT_EQ(proxy.cuts(), 1);
  h.WhatsappEventHandler(msg);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM pesanterimacentergt"), "1");
  auto sent = session_->Snapshot();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].text, "Pesan anda sedang diproses...");
}

// Messages the service held while the gateway was stopped are stale
// orders; the service says which they are (its offline delivery), so a PC
// clock running an hour ahead drops nothing live. After a kill, what the
// service held is the gateway's own and is relayed.
TEST_F(RelayTest, StaleOrdersAreJudgedByTheServiceNotThePCClock) {
  struct Case {
    const char* name;
    bool accept_held;  // the last run was killed
    bool live;         // delivered after the service's offline delivery
    bool relayed;
  };
  const Case cases[] = {
      {"held, after Stop", false, false, false},
      {"held, after a kill", true, false, true},
      {"live", false, true, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_OK(db_->Exec("DELETE FROM pesanterimacentergt", {}));
    WhatsAppHandler h = Handler();
    h.StartedTime = std::chrono::system_clock::now() + 1h;  // the PC's clock runs ahead
    h.Start = std::make_shared<StartFilter>();
    h.Start->accept_held = c.accept_held;
    if (c.live) h.WhatsappEventHandler(events::OfflineSyncCompleted{});
    auto m = Text("6281234", "H" + std::to_string(++n), "isi");
    m.Info.Timestamp -= 10s;
    h.WhatsappEventHandler(m);
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM pesanterimacentergt"), c.relayed ? "1" : "0");
  }
}

// One key per person: the same message under the phone number and under
// the hidden id is one row; the replies reach the sender either way.
TEST_F(RelayTest, SendersAreStoredByTheirNumberAndAnsweredThere) {
  WhatsAppHandler h = Handler();
  auto by_phone = Text("6281111111111", "L1", "isi 1");
  auto by_lid = Text("96281111111111", "L1", "isi 1");
  by_lid.Info.Sender = types::NewJID("96281111111111", types::kHiddenUserServer);
  by_lid.Info.SenderAlt = types::NewJID("6281111111111", types::kDefaultUserServer);
  h.WhatsappEventHandler(by_phone);
  h.WhatsappEventHandler(by_lid);
  EXPECT_EQ(Scalar("SELECT GROUP_CONCAT(pengirim) FROM pesanterimacentergt"), "081111111111");

  // A hidden id without a known number: stored in a form that leads back.
  auto unknown = by_lid;
  unknown.Info.ID = "L2";
  unknown.Info.Sender.User = "77777777777777";
  unknown.Info.SenderAlt = types::JID{};
  h.WhatsappEventHandler(unknown);
  // The same with the number in the hidden-id map.
  auto mapped = unknown;
  mapped.Info.ID = "L3";
  mapped.Info.Sender.User = "88888888888888";
  session_->lid_map["88888888888888"] = "60123456789";
  h.WhatsappEventHandler(mapped);
  EXPECT_EQ(Scalar("SELECT GROUP_CONCAT(pengirim ORDER BY idpesanterima) FROM pesanterimacentergt"),
            "081111111111,77777777777777@lid,+60123456789");
  auto sent = session_->Snapshot();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].to, "6281111111111@s.whatsapp.net");
  EXPECT_EQ(sent[1].to, "77777777777777@lid");
  EXPECT_EQ(sent[2].to, "60123456789@s.whatsapp.net");
}

// From the sender of a message to the stored number, to where the reply
// goes, and from the stored number (as the reseller writes it back into the
// outbox) to the same person.
TEST(Numbers, SenderToStoredNumberToDestinationAndBack) {
  struct Case {
    const char* name;
    types::JID sender;
    types::JID alt;
    std::string stored;
    std::string reply_to;
  };
  auto lid = [](const char* user) { return types::NewJID(user, types::kHiddenUserServer); };
  auto pn = [](const char* user) { return types::NewJID(user, types::kDefaultUserServer); };
  const Case cases[] = {
      {"Indonesia", pn("6281234567890"), {}, "081234567890", "6281234567890@s.whatsapp.net"},
      {"Malaysia", pn("60123456789"), {}, "+60123456789", "60123456789@s.whatsapp.net"},
      {"United States", pn("12025550123"), {}, "+12025550123", "12025550123@s.whatsapp.net"},
      {"device address",
       types::NewADJID("6281234567890", 0, 7),
       {},
       "081234567890",
       "6281234567890@s.whatsapp.net"},
      {"hidden id with its number", lid("96281111111111"), pn("6281111111111"), "081111111111",
       "6281111111111@s.whatsapp.net"},
      {"hidden id, number mapped",
       lid("5550001"),
       {},
       "+60198765432",
       "60198765432@s.whatsapp.net"},
      {"hidden id, number unknown",
       lid("96281111111111"),
       {},
       "96281111111111@lid",
       "96281111111111@lid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    types::MessageInfo info;
    info.Sender = c.sender;
    info.SenderAlt = c.alt;
    const SenderNumber who = ResolveSender(info, [](const types::JID& l) {
      return l.User == "5550001"
                 ? std::optional(types::NewJID("60198765432", types::kDefaultUserServer))
                 : std::nullopt;
    });
    EXPECT_EQ(who.stored, c.stored);
    EXPECT_EQ(who.reply_to.String(), c.reply_to);
    // The reseller answers the stored number: it reaches the same person.
    auto back = TujuanJID(who.stored);
    ASSERT_OK(back);
    EXPECT_EQ(back->String(), c.reply_to);
  }
}

TEST_F(RelayTest, LoggedOutIsReportedAndLogsOut) {
  bool called = false;
  WhatsAppHandler h = Handler();
  h.LoggedOut = [&] { called = true; };
  h.WhatsappEventHandler(events::LoggedOut{});
  EXPECT_EQ(log_.Count("Login Hilang. Silahkan Start Kembali"), 1u);
  EXPECT_EQ(session_->logouts.load(), 1);
  EXPECT_TRUE(called);
}

// Writes of concurrent send tasks share transactions: none may be lost or
// applied to the wrong row, and each caller returns only once its write is
// on disk (seen by a new connection to the file).
TEST(RelayJournalTest, ConcurrentWritesAreAllCommitted) {
  testing::TempWorkDir work;
  auto opened = RelayJournal::Open((work.path() / "relay.db").string());
  ASSERT_OK(opened);
  std::shared_ptr<RelayJournal> journal = std::move(opened).value();
  std::vector<std::thread> tasks;
  tasks.reserve(16);
  for (int t = 0; t < 16; ++t) {
    tasks.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        const int64_t id = t * 100 + i;
        EXPECT_OK(journal->MarkSent(id, "d"));
        auto reader = RelayJournal::Open((work.path() / "relay.db").string());
        ASSERT_OK(reader);
        auto seen = (*reader)->WasSent(id, "d");
        ASSERT_OK(seen);
        EXPECT_TRUE(*seen) << id;
        if (i % 2 == 1) EXPECT_OK(journal->ForgetSent(id, "d"));
      }
    });
  }
  for (auto& t : tasks) t.join();
  journal.reset();
  auto reopened = RelayJournal::Open((work.path() / "relay.db").string());
  ASSERT_OK(reopened);
  for (int t = 0; t < 16; ++t) {
    for (int i = 0; i < 20; ++i) {
      auto sent = (*reopened)->WasSent(t * 100 + i, "d");
      ASSERT_OK(sent);
      EXPECT_EQ(*sent, i % 2 == 0) << t * 100 + i;
    }
  }
}

TEST(PrepareTujuan, Rules) {
  struct Case {
    std::string in;
    std::string out;  // empty: an error
  };
  const Case cases[] = {
      {"0812-3456 78.90", "6281234567890"},
      {"6281234567890", "6281234567890"},
      {"62 812,345", "62812345"},
      {"+6281234", "6281234"},
      {"+60 12-345 6789", "60123456789"},
      {"+", ""},
      {"96281111111111@lid", "96281111111111@lid"},
      {"- . ,", ""},
      {"0", ""},
      {"08", ""},
      {"081", "6281"},
      {"abc", "abc"},
  };
  for (const Case& c : cases) {
    auto r = PrepareTujuan(c.in);
    if (c.out.empty()) {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().Message(), "sender has fewer than 3 characters");
    } else {
      ASSERT_OK(r) << c.in;
      EXPECT_EQ(*r, c.out);
    }
  }
}

TEST_F(RelayTest, OutboxRowsAreSentOnceAndDeletedAfterAcceptance) {
  Queue("0812-3456 78.90", "satu");
  Queue("6285555", "dua");
  Queue("+60123456789", "plus");
  Queue("- .", "pemisah");
  Queue("0", "nol");
  Queue("0813", "kemarin", "NOW() - INTERVAL 1 DAY");
  Queue("0814", "lain", "NOW()", "term2");
  auto d = Dispatcher();
  d->ReadMessages();
  ASSERT_TRUE(testing::Eventually([&] { return Outbox() == "pemisah,nol,kemarin,lain"; }))
      << Outbox();
  std::this_thread::sleep_for(200ms);  // ten more polls: nothing is tried again
  auto sent = session_->Snapshot();
  ASSERT_EQ(sent.size(), 3u);
  std::sort(sent.begin(), sent.end(), [](auto& a, auto& b) { return a.text > b.text; });
  EXPECT_EQ(sent[0].to, "6281234567890@s.whatsapp.net");
  EXPECT_EQ(sent[0].text, "satu");
  EXPECT_EQ(sent[1].to, "60123456789@s.whatsapp.net");  // "+60…" reaches 60…
  EXPECT_EQ(sent[2].to, "6285555@s.whatsapp.net");
  EXPECT_EQ(log_.Count("Gagal mengirim pesan"), 0u);
}

// With a limit of 10 texts a minute, 30 rows leave ten by ten in the order
// of the outbox; the others wait in the table, and polls that come within
// the minute send nothing more.
TEST_F(RelayTest, ARateLimitLetsRowsOutInOrderAndNeverFasterThanAllowed) {
  rate_limit_ = [] { return 10; };
  std::vector<std::string> texts;
  for (int i = 0; i < 30; ++i) {
    texts.push_back(fmt::format("m{:02}", i));
    Queue(fmt::format("0812{:02}", i), texts.back());
  }
  auto joined = [&](size_t from) {
    std::string out;
    for (size_t i = from; i < texts.size(); ++i) out += (out.empty() ? "" : ",") + texts[i];
    return out;
  };
  auto polls_pass = [&](int n) {
    const int p = polls_.load();
    return testing::Eventually([&] { return polls_.load() >= p + n; });
  };
  auto d = Dispatcher(/*max_senders=*/4);
  d->ReadMessages();
  for (size_t minute = 0; minute < 3; ++minute) {
    SCOPED_TRACE(minute);
    const size_t upto = 10 * (minute + 1);
    ASSERT_TRUE(session_->WaitSent(upto));
    ASSERT_TRUE(testing::Eventually([&] { return Outbox() == joined(upto); })) << Outbox();
    ASSERT_TRUE(polls_pass(3));
    Advance(59s);  // the same minute still
    ASSERT_TRUE(polls_pass(3));
    auto sent = session_->Snapshot();
    ASSERT_EQ(sent.size(), upto);
    // This minute's rows are the next ten of the outbox (sent in parallel,
    // so in any order among themselves).
    std::vector<std::string> batch;
    for (size_t i = upto - 10; i < upto; ++i) batch.push_back(sent[i].text);
    std::sort(batch.begin(), batch.end());
    EXPECT_EQ(batch, std::vector<std::string>(texts.begin() + static_cast<long>(upto - 10),
                                              texts.begin() + static_cast<long>(upto)));
    EXPECT_EQ(Outbox(), joined(upto));
    Advance(1s);
  }
  ASSERT_TRUE(testing::Eventually([&] { return Outbox().empty(); }));
  EXPECT_EQ(session_->Snapshot().size(), 30u);

  // 0 lifts the limit: everything queued now leaves at once.
  d.reset();
  rate_limit_ = [] { return 0; };
  for (int i = 0; i < 15; ++i) Queue("0813", fmt::format("n{:02}", i));
  auto free = Dispatcher(/*max_senders=*/4);
  free->ReadMessages();
  ASSERT_TRUE(session_->WaitSent(45));
}

TEST_F(RelayTest, ARowBeingSentIsNotSentAgainAndSendersAreBounded) {
  session_->hold = true;
  for (int i = 0; i < 8; ++i) Queue("0812" + std::to_string(i), "m" + std::to_string(i));
  auto d = Dispatcher(/*max_senders=*/3);
  d->ReadMessages();
  ASSERT_TRUE(session_->WaitRunning(3));
  std::this_thread::sleep_for(100ms);  // several polls return the same rows meanwhile
  // A new start while sends are running: the rows being sent stay taken.
  d->ReadMessages();
  std::this_thread::sleep_for(100ms);
  session_->Release();
  ASSERT_TRUE(testing::Eventually([&] { return Outbox().empty(); }));
  EXPECT_EQ(session_->Snapshot().size(), 8u);
  EXPECT_EQ(session_->max_running, 3);
}

// A poll reads the row while its send is under way; the send finishes and
// deletes it before that poll looks at its rows: the stale row is not sent
// again.
TEST_F(RelayTest, ARowDeletedAfterAPollReadItIsNotSentAgain) {
  Queue("0812", "sekali");
  session_->hold = true;
  std::atomic<int> selects{0};
  OutboundDispatcher* d = nullptr;
  auto dispatcher = Dispatcher(4, [&] {
    if (++selects != 2) return;
    // The second poll has read the row, still being sent by the first.
    session_->Release();
    ASSERT_TRUE(testing::Eventually([&] { return d->SendsRunning() == 0; }));
  });
  d = dispatcher.get();
  d->ReadMessages();
  ASSERT_TRUE(testing::Eventually([&] { return selects.load() >= 4; }));
  EXPECT_EQ(Outbox(), "");
  EXPECT_EQ(session_->Snapshot().size(), 1u);
}

// A delete that keeps failing is retried after 1 s, 2 s, 4 s … (at most a
// minute) and logged once; the row is never sent again, not even after a
// restart.
TEST_F(RelayTest, AFailingDeleteBacksOffIsLoggedOnceAndNeverResends) {
  ASSERT_NO_FATAL_FAILURE(RefuseDeletes());
  std::atomic<int> deletes{0};
  before_delete_ = [&](const std::vector<int64_t>&) { ++deletes; };
  Queue("0812", "sekali");
  {
    auto d = Dispatcher();
    d->ReadMessages();
    ASSERT_TRUE(session_->WaitSent(1));
    ASSERT_TRUE(testing::Eventually([&] { return d->DeletesBackingOff() == 1; }));
    EXPECT_EQ(deletes.load(), 1);
    // Without time passing, polls do not retry the delete.
    const int before = deletes.load();
    std::this_thread::sleep_for(150ms);  // several polls
    EXPECT_EQ(deletes.load(), before);
    const int expected_waits[] = {1000, 2000, 4000};
    for (int i = 0; i < 3; ++i) {
      const int wait = expected_waits[i];
      Advance(std::chrono::milliseconds(wait - 1));
      std::this_thread::sleep_for(100ms);
      EXPECT_EQ(deletes.load(), before + i) << "retried early at " << wait;
      Advance(1ms);
      ASSERT_TRUE(testing::Eventually([&] { return deletes.load() == before + i + 1; })) << wait;
      ASSERT_TRUE(testing::Eventually([&] { return d->DeletesBackingOff() == 1; })) << wait;
    }
    EXPECT_EQ(log_.Count("Gagal menghapus pesan"), 1u);
  }
  // A restart with the row still in the table: only the delete is retried.
  ASSERT_OK(db_->Exec("DELETE FROM no_delete", {}));  // deletes work again
  auto d = Dispatcher();
  d->ReadMessages();
  ASSERT_TRUE(testing::Eventually([&] { return Outbox().empty(); }));
  EXPECT_EQ(session_->Snapshot().size(), 1u);
}

// A row one delete statement cannot remove does not hold back the rows
// deleted with it.
TEST_F(RelayTest, HealthyRowsAreNotHeldBackByABadOne) {
  ASSERT_OK(
      db_->Exec("CREATE TRIGGER keep_bad BEFORE DELETE ON pesankirimcenterGT FOR EACH ROW BEGIN "
                "IF OLD.isi = 'buruk' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'no delete'; "
                "END IF; END",
                {}));
  Queue("08121", "baik1");
  Queue("08122", "buruk");
  Queue("08123", "baik2");
  auto d = Dispatcher();
  d->ReadMessages();
  ASSERT_TRUE(testing::Eventually([&] { return Outbox() == "buruk"; })) << Outbox();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(log_.Count("Gagal menghapus pesan"), 1u);
  EXPECT_EQ(session_->Snapshot().size(), 3u);
}

// A row whose send fails (a number nobody can read, a lost connection)
// stays, is reported once, keeps its message id, and is tried again no
// more often than once a minute, and again under the same id after a
// restart.
TEST_F(RelayTest, AFailingRowIsRetriedOnceAMinuteUnderItsOneMessageId) {
  session_->fail_sends = 2;
  Queue("0812", "pulsa");
  {
    auto d = Dispatcher();
    d->ReadMessages();
    ASSERT_TRUE(testing::Eventually([&] { return session_->fail_sends == 1; }));
    std::this_thread::sleep_for(150ms);  // several polls: no retry yet
    EXPECT_EQ(session_->fail_sends, 1);
    Advance(59s);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(session_->fail_sends, 1);
    Advance(1s);
    ASSERT_TRUE(testing::Eventually([&] { return session_->fail_sends == 0; }));
    EXPECT_EQ(log_.Count("Gagal mengirim pesan"), 1u);
  }
  // After a restart (Stop/Start, or a crash) the row goes out under the id
  // chosen before its first attempt.
  auto d = Dispatcher();
  d->ReadMessages();
  ASSERT_TRUE(session_->WaitSent(1));
  ASSERT_TRUE(testing::Eventually([&] { return Outbox().empty(); }));
  auto sent = session_->Snapshot();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].id, "M1");
}

// Rows written just before midnight, and rows written while the outbox
// could not be read late in the day, still go out after midnight; older
// rows of yesterday stay.
TEST_F(RelayTest, RowsOfJustBeforeMidnightStillGoOut) {
  // The server's clock is made to read 00:05 for new connections.
  DbPool::Rows rows;
  ASSERT_OK(db_->Query("SELECT TIME_TO_SEC(UTC_TIME())", {}, &rows));
  const int utc = std::stoi(*rows.rows[0][0]);
  int offset = (5 * 60 - utc) % 86400;
  if (offset > 12 * 3600) offset -= 86400;
  if (offset < -12 * 3600) offset += 86400;
  const std::string tz = fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+',
                                     std::abs(offset) / 3600, std::abs(offset) % 3600 / 60);
  ASSERT_OK(admin_->Exec("SET GLOBAL time_zone = ?", {tz}));
  struct Restore {
    DbHandle admin;
    ~Restore() { (void)admin->Exec("SET GLOBAL time_zone = 'SYSTEM'", {}); }
  } restore{admin_};
  DbHandle at_midnight;
  ASSERT_TRUE(ConnectDatabase(at_midnight, cfg_));
  ASSERT_EQ(
      [&] {
        DbPool::Rows r;
        EXPECT_OK(at_midnight->Query("SELECT HOUR(NOW())", {}, &r));
        return *r.rows[0][0];
      }(),
      "0");
  ASSERT_OK(at_midnight->Exec(
      "INSERT INTO pesankirimcenterGT (WaktuKirim, userserver, untukuser, isi) VALUES "
      "(NOW() - INTERVAL 10 MINUTE, 'term1', '0812', 'tadi'),"
      "(NOW() - INTERVAL 40 MINUTE, 'term1', '0813', 'lama')",
      {}));
  auto src_db = db_;
  db_ = at_midnight;
  auto d = Dispatcher();
  d->ReadMessages();
  ASSERT_TRUE(session_->WaitSent(1));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(session_->Snapshot().size(), 1u);
  EXPECT_EQ(session_->Snapshot()[0].text, "tadi");
  // The outbox cannot be read for an hour: afterwards the rows of that
  // hour before midnight go out too.
  ASSERT_OK(at_midnight->Exec("RENAME TABLE pesankirimcenterGT TO outbox_away", {}));
  ASSERT_TRUE(testing::Eventually([&] { return log_.Count("Gagal mengambil pesan") >= 1; }));
  Advance(1h);
  ASSERT_OK(at_midnight->Exec("RENAME TABLE outbox_away TO pesankirimcenterGT", {}));
  ASSERT_TRUE(session_->WaitSent(2));
  d.reset();
  db_ = src_db;
}

// Rows whose sends finish while a delete is under way are deleted together
// by the next statement; when that statement fails, every row of it is
// recorded as sent, so later polls retry only the delete.
TEST_F(RelayTest, RowsSentTogetherShareADeleteAndAFailedOneKeepsThemAll) {
  ASSERT_NO_FATAL_FAILURE(RefuseDeletes());
  constexpr int kRows = 5;
  for (int i = 0; i < kRows; ++i) Queue("0812" + std::to_string(i), "m" + std::to_string(i));
  std::mutex mu;
  std::vector<size_t> batches;
  OutboundDispatcher* d = nullptr;
  before_delete_ = [&](const std::vector<int64_t>& ids) {
    bool first;
    {
      std::lock_guard<std::mutex> lk(mu);
      batches.push_back(ids.size());
      first = batches.size() == 1;
    }
    // The first statement waits until the other rows are sent and queued.
    if (first) {
      ASSERT_TRUE(testing::Eventually([&] { return d->DeletesWaiting() == kRows - ids.size(); }));
    }
  };
  auto dispatcher = Dispatcher(/*max_senders=*/kRows);
  d = dispatcher.get();
  d->ReadMessages();
  ASSERT_TRUE(testing::Eventually([&] { return log_.Count("Gagal menghapus pesan") >= kRows; }));
  {
    std::lock_guard<std::mutex> lk(mu);
    ASSERT_GE(batches.size(), 1u);
    // The rows of the first failure: one statement, or the held one and the
    // next one. A failed statement of several rows is tried row by row
    // before the next statement; retries of later polls come after those.
    const size_t first = batches[0];
    if (first < static_cast<size_t>(kRows)) {
      const size_t next = 1 + (first > 1 ? first : 0);
      ASSERT_GT(batches.size(), next) << ::testing::PrintToString(batches);
      EXPECT_EQ(batches[next], kRows - first) << ::testing::PrintToString(batches);
    }
    EXPECT_GT(*std::max_element(batches.begin(), batches.end()), 1u);
  }
  ASSERT_OK(db_->Exec("DELETE FROM no_delete", {}));  // deletes work again
  Advance(1min);                                      // their next tries are due
  ASSERT_TRUE(testing::Eventually([&] { return Outbox().empty(); }));
  EXPECT_EQ(session_->Snapshot().size(), static_cast<size_t>(kRows));
}

// Closing the dispatcher while sent rows wait for their delete: they are
// deleted before it is gone, not left to be sent again by the next start.
TEST_F(RelayTest, RowsWaitingForTheirDeleteAreDeletedOnClose) {
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, release = false;
  before_delete_ = [&](const std::vector<int64_t>&) {
    std::unique_lock<std::mutex> lk(mu);
    if (held) return;
    held = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
  };
  auto Release = [&] {
    {
      std::lock_guard<std::mutex> lk(mu);
      release = true;
    }
    cv.notify_all();
  };
  auto d = Dispatcher();
  // Released however the test ends, before the dispatcher is destroyed.
  struct OnExit {
    std::function<void()> run;
    ~OnExit() { run(); }
  } releaser{Release};

  // The first row's delete is held; two more rows are sent meanwhile.
  Queue("08120", "m0");
  d->ReadMessages();
  {
    std::unique_lock<std::mutex> lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return held; }));
  }
  Queue("08121", "m1");
  Queue("08122", "m2");
  ASSERT_TRUE(session_->WaitSent(3));
  ASSERT_TRUE(testing::Eventually([&] { return d->DeletesWaiting() == 2; }));
  std::thread closer([&] { d.reset(); });
  Release();
  closer.join();
  EXPECT_EQ(Outbox(), "");
  EXPECT_EQ(session_->Snapshot().size(), 3u);
}

TEST_F(RelayTest, ThePollerEndsWithTheConnectionAndOnlyOneRuns) {
  auto d = Dispatcher();
  d->ReadMessages();
  d->ReadMessages();  // a second start replaces the first poller
  Queue("0812", "a");
  ASSERT_TRUE(testing::Eventually([&] { return Outbox().empty(); }));
  EXPECT_EQ(session_->Snapshot().size(), 1u);
  session_->Disconnect();  // "Stop"
  ASSERT_TRUE(testing::Eventually([&] { return !d->PollerRunning(); }, 1s));
  Queue("0812", "b");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Outbox(), "b");  // stays until the next start
}

TEST_F(RelayTest, AnOutboxThatCannotBeReadIsReportedAndNothingIsLost) {
  Queue("0812", "x");
  ASSERT_OK(db_->Exec("RENAME TABLE pesankirimcenterGT TO outbox_away", {}));
  auto d = Dispatcher();
  d->ReadMessages();
  ASSERT_TRUE(testing::Eventually([&] { return log_.Count("Gagal mengambil pesan") >= 3; }));
  EXPECT_TRUE(session_->Snapshot().empty());
  ASSERT_OK(db_->Exec("RENAME TABLE outbox_away TO pesankirimcenterGT", {}));
  ASSERT_TRUE(session_->WaitSent(1));
  ASSERT_TRUE(testing::Eventually([&] { return Outbox().empty(); }));
  EXPECT_EQ(session_->Snapshot().size(), 1u);
}

}  // namespace
}  // namespace app
