// The relay end to end: the real window (offscreen) linked to wasim, a
// private schema in the test MariaDB, and simulated users who send to the
// gateway and read what it sends them. The rules themselves are tested in
// relay_test.cpp; here the messages go through the whole client, and a
// row must never be lost, inserted twice or sent twice.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QTest>
#include <condition_variable>
#include <mutex>

#include "app/gateway.h"
#include "app/logs.h"
#include "app/status.h"
#include "app/ui/qr_window.h"
#include "app/ui/main_window.h"
#include "app/whatsapp.h"
#include "proto/WAWebProtobufsE2E.pb.h"
#include "tests/app/reseller_db_fixture.h"
#include "tests/app/db_proxies.h"
#include "tests/app/wasim_window.h"
#include "tests/expect_ok.h"
#include "binary/codec.h"
#include "tools/wasim/notifications.h"
#include "tools/wasim/service.h"
#include "tools/wasim/users.h"
#include "util/crypto.h"
#include "client/connection/client_version.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Message = WAWebProtobufsE2E::Message;

// The linked account's phone number.
constexpr const char* kPhone = "6289900000001";
constexpr const char* kRoute = "rute-e2e";
constexpr const char* kReply = "Pesan anda sedang diproses...";

types::JID Device(const std::string& user) { return types::NewADJID(user, 0, 0); }

// A message with the given content instead of a conversation text.
wasim::Users::Outgoing Content(const std::string& id, std::shared_ptr<const Message> content) {
  wasim::Users::Outgoing out(id, "");
  out.content = std::move(content);
  return out;
}
// A text whose time stamp is `age` before now.
wasim::Users::Outgoing Before(const std::string& id, const std::string& text,
                              std::chrono::seconds age) {
  wasim::Users::Outgoing out(id, text);
  out.sentAt = std::chrono::system_clock::now() - age;
  return out;
}

class RelayEndToEndTest : public testing::ResellerDbTest, protected testing::WasimWindow {
 protected:
  void SetUp() override {
    testing::ResellerDbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_OK(db_->Exec("INSERT INTO info VALUES (?)", {kRoute}));
    cfg_.UserTerminal = "term-e2e";
    cfg_.PesanProses = kReply;
    wasim::Service::Options opts;
    opts.phone_user = kPhone;
    opts.offline_delivery = offline_delivery_;
    ASSERT_OK(StartWindow(opts, /*with_users=*/true));
    Gateway::Instance().SetPollHookForTest([this](bool read) {
      {
        std::lock_guard<std::mutex> lk(mu_);
        ++polls_;
        if (!read) ++failed_polls_;
      }
      cv_.notify_all();
    });
  }

  void TearDown() override {
    StopWindow();
    testing::ResellerDbTest::TearDown();
  }

  void Click(const char* button) {
    QTest::mouseClick(window_->button(button), Qt::LeftButton);
    window_->DrainActions();
  }

  // "Start" with cfg, the phone scans the code, and the gateway runs.
  void Link(const Config& cfg) {
    ASSERT_OK(SaveConfig(cfg));
    Click("Start");
    ASSERT_TRUE(WaitShown("Scan QR Code Untuk Login")) << ::testing::PrintToString(Shown());
    auto session = std::dynamic_pointer_cast<ClientSession>(Gateway::Instance().Session());
    ASSERT_NE(session, nullptr);
    const auto& store = *session->client->Store;
    const std::string qr =
        service_->IssuedRefs().at(0) + "," + util::Base64Encode(store.NoiseKey.Pub) + "," +
        util::Base64Encode(store.IdentityKey.Pub) + "," + util::Base64Encode(store.AdvSecretKey);
    auto paired = service_->Scan(qr);
    ASSERT_OK(paired.error());
    ASSERT_TRUE(paired->confirmed);
    ASSERT_TRUE(WaitShown("Berhasil Menjalankan WhatsApp"));
    // Users can write to the gateway once its prekeys are on the service.
    const types::JID own = store.GetJID();
    ASSERT_TRUE(QTest::qWaitFor([&] { return service_->KeysOf(own).has_value(); }, 10000))
        << "the gateway uploaded no prekeys";
  }

  std::vector<std::string> Shown() { return LogLines::Instance().Snapshot(); }
  size_t CountShown(const std::string& line) {
    auto shown = Shown();
    return static_cast<size_t>(std::count(shown.begin(), shown.end(), line));
  }

  // Processes GUI events until cond holds.
  static bool Until(const std::function<bool()>& cond, int ms = 10000) {
    for (int waited = 0; waited < ms; waited += 10) {
      if (cond()) return true;
      QTest::qWait(10);
    }
    return cond();
  }
  bool WaitShown(const std::string& line) {
    return Until([&] { return CountShown(line) > 0; });
  }

  util::Error Send(const types::JID& from, const wasim::Users::Outgoing& out) {
    auto node = users_->DirectMessage(from, out);
    if (!node.ok()) return node.error();
    return users_->SendToClient(*node);
  }

  // What the gateway sent to users (not the copies for the account's own
  // devices), as "user|text".
  std::vector<std::string> Delivered() {
    std::vector<std::string> out;
    for (const auto& r : users_->Received()) {
      if (r.destination.empty()) out.push_back(r.device.User + "|" + r.text);
    }
    return out;
  }
  bool WaitDelivered(size_t n) {
    return Until([&] { return Delivered().size() >= n; });
  }

  // Inbox rows as "pengirim|pesan", oldest first.
  std::vector<std::string> Inbox() {
    DbPool::Rows rows;
    EXPECT_OK(db_->Query(
        "SELECT CONCAT_WS('|', pengirim, pesan) FROM pesanterimacentergt ORDER BY idpesanterima",
        {}, &rows));
    std::vector<std::string> out;
    for (const auto& r : rows.rows) out.push_back(r[0] ? *r[0] : "<null>");
    return out;
  }
  // Outbox texts, oldest first.
  std::vector<std::string> Outbox() {
    DbPool::Rows rows;
    EXPECT_OK(db_->Query("SELECT isi FROM pesankirimcenterGT ORDER BY idpesankirim", {}, &rows));
    std::vector<std::string> out;
    for (const auto& r : rows.rows) out.push_back(r[0] ? *r[0] : "<null>");
    return out;
  }

  void Queue(const std::string& to, const std::string& isi, const std::string& when = "NOW()",
             const std::string& terminal = "term-e2e") {
    ASSERT_OK(db_->Exec(
        "INSERT INTO pesankirimcenterGT (WaktuKirim, userserver, untukuser, isi) VALUES (" + when +
            ", ?, ?, ?)",
        {terminal, to, isi}));
  }

  int Polls() {
    std::lock_guard<std::mutex> lk(mu_);
    return polls_;
  }
  int FailedPolls() {
    std::lock_guard<std::mutex> lk(mu_);
    return failed_polls_;
  }
  // Waits until n more polls than `after` have finished.
  bool WaitPolls(int after, int n) {
    return Until([&] { return Polls() >= after + n; });
  }

  bool offline_delivery_ = false;  // the service delivers again what was not acknowledged
  testing::TempWorkDir dir_;
  std::mutex mu_;
  std::condition_variable cv_;
  int polls_ = 0;
  int failed_polls_ = 0;
};

TEST_F(RelayEndToEndTest, ATextIsAnsweredAndBecomesAnInboxRowWithTheServersDigest) {
  Link(cfg_);
  users_->AddUser("6281398765432", {0});
  DbPool::Rows now;
  ASSERT_OK(db_->Query("SELECT UNIX_TIMESTAMP()", {}, &now));
  const std::string text = "isi 10 081398765432 1234";
  ASSERT_OK(Send(Device("6281398765432"), {"IN1", text}));
  ASSERT_TRUE(Until([&] { return Inbox().size() == 1; }));

  // (auto id, receive time, terminal user, 0 + subscriber number, text,
  // MariaDB's md5(sha1()) of sender, receive time text, text and route).
  EXPECT_EQ(
      Scalar("SELECT CONCAT_WS('|', idpesanterima > 0, UNIX_TIMESTAMP(WaktuTerima) BETWEEN ? AND "
             "UNIX_TIMESTAMP(), userterminal, pengirim, pesan) FROM pesanterimacentergt",
             {*now.rows[0][0]}),
      "1|1|term-e2e|081398765432|" + text);
  EXPECT_EQ(Scalar("SELECT kunci = md5(sha1(CONCAT('081398765432', DATE_FORMAT(WaktuTerima, "
                   "'%Y/%m/%d %H:%i:%s'), ?, ?))) FROM pesanterimacentergt",
                   {text, kRoute}),
            "1");
  ASSERT_TRUE(WaitDelivered(1));
  // The sender's own device read the reply.
  EXPECT_EQ(Delivered(), std::vector<std::string>{std::string("6281398765432|") + kReply});
}

// Every kind of message a person can send, each followed by a plain text
// from another user: once that one's row is there, the case before it has
// been handled completely (events are handled one at a time, in order).
TEST_F(RelayEndToEndTest, WhatIsRelayedAndWhatIsIgnored) {
  Link(cfg_);
  const char* kSender = "6281311112222";
  const char* kMarker = "6281355556666";
  users_->AddUser(kSender, {0});
  users_->AddUser(kMarker, {0});
  users_->AddUser("62", {0});
  users_->AddUser(kPhone, {0});  // the account's phone
  const types::JID group = types::NewJID("120363000000000001", types::kGroupServer);
  users_->AddGroup(group, {Device(kPhone).ToNonAD(), Device(kSender).ToNonAD()});
  const int handshakes = service_->Handshakes();

  auto extended = std::make_shared<Message>();
  const std::string long_text =
      "Cek harga terbaru di https://example.com/harga?produk=pulsa&nominal=10000 " +
      std::string(600, 'x');
  extended->mutable_extendedtextmessage()->set_text(long_text);
  extended->mutable_extendedtextmessage()->set_title("Harga Pulsa");
  auto picture = std::make_shared<Message>();
  picture->mutable_imagemessage()->set_directpath("/v/t62/abc");
  picture->mutable_imagemessage()->set_filelength(1234);
  auto edit = std::make_shared<Message>();
  auto* pm = edit->mutable_editedmessage()->mutable_message()->mutable_protocolmessage();
  pm->set_type(WAWebProtobufsE2E::ProtocolMessage::MESSAGE_EDIT);
  pm->mutable_key()->set_remotejid(std::string(kPhone) + "@s.whatsapp.net");
  pm->mutable_key()->set_id("EARLIER");
  pm->mutable_editedmessage()->set_conversation("isi 20 diubah");

  struct Case {
    const char* name;
    std::function<util::Result<binary::Node>()> message;
    std::string row;  // "pengirim|pesan", or empty: no row and no reply
  };
  const Case cases[] = {
      {"written before Start",
       [&] { return users_->DirectMessage(Device(kSender), Before("C1", "lama", 1h)); }, ""},
      {"group",
       [&] {
         return users_->GroupMessage(Device(kSender), group, {"C2", "grup"}, true);
       },
       ""},
      {"group member added",
       [&] {
         return users_->ChangeGroupMembers(group, true, {Device(kMarker).ToNonAD()},
                                           Device(kSender).ToNonAD());
       },
       ""},
      {"call offer",
       [&] {
         return util::Result<binary::Node>(wasim::CallNode(Device(kSender), "offer", "CALL1"));
       },
       ""},
      {"edit", [&] { return users_->DirectMessage(Device(kSender), Content("C3", edit)); }, ""},
      {"from the account's phone",
       [&] {
         return users_->DirectMessage(Device(kPhone), {"C4", "sendiri"});
       },
       ""},
      {"extended text with a link preview",
       [&] { return users_->DirectMessage(Device(kSender), Content("C5", extended)); },
       "081311112222|" + long_text},
      {"picture without caption",
       [&] { return users_->DirectMessage(Device(kSender), Content("C6", picture)); },
       "081311112222|"},
      {"two-character sender",
       [&] {
         return users_->DirectMessage(Device("62"), {"C7", "pendek"});
       },
       "62|pendek"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t rows = Inbox().size(), replies = Delivered().size();
    auto msg = c.message();
    ASSERT_OK(msg.error());
    ASSERT_OK(users_->SendToClient(*msg));
    const std::string marker = "penanda " + std::to_string(++n);
    ASSERT_OK(Send(Device(kMarker), {"M" + std::to_string(n), marker}));
    const std::string marker_row = "081355556666|" + marker;
    ASSERT_TRUE(Until([&] { return Inbox().size() > rows && Inbox().back() == marker_row; }))
        << ::testing::PrintToString(Inbox());
    auto inbox = Inbox();
    std::vector<std::string> added(inbox.begin() + static_cast<long>(rows), inbox.end());
    std::vector<std::string> want_rows{marker_row};
    std::vector<std::string> want_replies{std::string(kMarker) + "|" + kReply};
    if (!c.row.empty()) {
      want_rows.insert(want_rows.begin(), c.row);
      const std::string user = c.row.substr(0, c.row.find('|')) == "62" ? "62" : kSender;
      want_replies.insert(want_replies.begin(), user + "|" + kReply);
    }
    EXPECT_EQ(added, want_rows);
    // The replies follow their rows, each sender's in order (the two
    // senders' replies leave independently).
    ASSERT_TRUE(WaitDelivered(replies + want_replies.size()));
    auto delivered = Delivered();
    std::vector<std::string> got(delivered.begin() + static_cast<long>(replies), delivered.end());
    std::sort(got.begin(), got.end());
    std::sort(want_replies.begin(), want_replies.end());
    EXPECT_EQ(got, want_replies);
  }
  // None of it disturbed the connection.
  EXPECT_EQ(service_->Handshakes(), handshakes);
}

TEST_F(RelayEndToEndTest, WithoutAReplyTextOnlyTheRowIsWritten) {
  Config cfg = cfg_;
  cfg.PesanProses = "";
  Link(cfg);
  users_->AddUser("6281377778888", {0});
  ASSERT_OK(Send(Device("6281377778888"), {"N1", "saldo"}));
  ASSERT_TRUE(Until([&] { return Inbox().size() == 1; }));
  EXPECT_EQ(Inbox(), std::vector<std::string>{"081377778888|saldo"});
  // A reply would have been acknowledged before the row was written.
  EXPECT_TRUE(Delivered().empty());
}

TEST_F(RelayEndToEndTest, AFailedInsertIsAnsweredWithGagalMengirimPesan) {
  // The reseller's table refuses a second row with the same text.
  ASSERT_OK(db_->Exec("ALTER TABLE pesanterimacentergt ADD UNIQUE KEY (pesan(32))", {}));
  Link(cfg_);
  users_->AddUser("6281300001111", {0});
  ASSERT_OK(Send(Device("6281300001111"), {"F1", "isi 5 0812"}));
  ASSERT_OK(Send(Device("6281300001111"), {"F2", "isi 5 0812"}));
  ASSERT_TRUE(WaitDelivered(2));
  // Only a stored order is answered as being processed.
  const std::string user = "6281300001111|";
  EXPECT_EQ(Delivered(), (std::vector<std::string>{user + kReply, user + "Gagal mengirim pesan"}));
  EXPECT_EQ(Inbox(), std::vector<std::string>{"081300001111|isi 5 0812"});
  EXPECT_EQ(CountShown("Gagal mengirim pesan"), 0u);  // nothing on screen
}

TEST_F(RelayEndToEndTest, OutboxRowsReachTheirNumberOnceOrStay) {
  Link(cfg_);
  users_->AddUser("6281234567890", {0});
  users_->AddUser("6285511112222", {0});
  users_->AddUser("60123456789", {0});
  struct Case {
    std::string to, isi, when, terminal;
    std::string delivered_to;  // empty: the row stays, nothing is sent
  };
  const Case cases[] = {
      {"0812-3456 78.90", "satu", "NOW()", "term-e2e", "6281234567890"},
      {"6285511112222", "dua", "NOW()", "term-e2e", "6285511112222"},
      {"+60 12-345 6789", "plus", "NOW()", "term-e2e", "60123456789"},
      {"- . ,", "pemisah", "NOW()", "term-e2e", ""},
      {"0", "nol", "NOW()", "term-e2e", ""},
      {"081234567890", "kemarin", "NOW() - INTERVAL 1 DAY", "term-e2e", ""},
      {"081234567890", "terminal lain", "NOW()", "term-lain", ""},
  };
  std::vector<std::string> want_delivered, want_left;
  for (const Case& c : cases) {
    Queue(c.to, c.isi, c.when, c.terminal);
    if (c.delivered_to.empty()) {
      want_left.push_back(c.isi);
    } else {
      want_delivered.push_back(c.delivered_to + "|" + c.isi);
    }
  }
  ASSERT_TRUE(Until([&] { return Outbox() == want_left; })) << ::testing::PrintToString(Outbox());
  // Three more polls: nothing left is tried again.
  ASSERT_TRUE(WaitPolls(Polls(), 3));
  auto delivered = Delivered();
  std::sort(delivered.begin(), delivered.end());
  std::sort(want_delivered.begin(), want_delivered.end());
  EXPECT_EQ(delivered, want_delivered);
  EXPECT_EQ(Outbox(), want_left);
  // "+60…" reached 60…; the others were never sent.
  EXPECT_EQ(CountShown("Gagal mengirim pesan"), 0u);
  EXPECT_EQ(service_->CountNodes([](const binary::Node& n) { return n.Tag == "message"; }), 3u);
}

TEST_F(RelayEndToEndTest, ARowIsDeletedOnlyAfterTheAckAndNeverSentTwice) {
  Link(cfg_);
  users_->AddUser("6281234567890", {0});
  std::atomic<bool> hold{true};
  users_->SetAckPlan([&](const binary::Node&) {
    wasim::AckPlan plan;
    plan.hold = hold.load();
    return plan;
  });
  Queue("081234567890", "tahan");
  ASSERT_TRUE(Until([&] { return users_->HeldAcks() == 1; }));
  // The row comes back with every poll while its send waits for the ack.
  ASSERT_TRUE(WaitPolls(Polls(), 3));
  EXPECT_EQ(Outbox(), std::vector<std::string>{"tahan"});
  EXPECT_EQ(users_->HeldAcks(), 1u);
  hold = false;
  users_->ReleaseHeldAcks();
  ASSERT_TRUE(Until([&] { return Outbox().empty(); }));
  ASSERT_TRUE(WaitPolls(Polls(), 2));
  EXPECT_EQ(Delivered(), std::vector<std::string>{"6281234567890|tahan"});
}

TEST_F(RelayEndToEndTest, StopEndsThePollerAndASecondStartRunsOnlyOne) {
  Link(cfg_);
  users_->AddUser("6281234567890", {0});
  ASSERT_TRUE(Gateway::Instance().PollerRunning());
  Click("Stop");
  const int at_stop = Polls();
  ASSERT_TRUE(Until([&] { return !Gateway::Instance().PollerRunning(); }, 2000));
  // At most the poll under way when "Stop" was pressed finished after it.
  EXPECT_LE(Polls(), at_stop + 1);
  Queue("081234567890", "setelah stop");
  EXPECT_EQ(Outbox(), std::vector<std::string>{"setelah stop"});
  Click("Start");
  ASSERT_TRUE(Until([&] { return Outbox().empty(); })) << ::testing::PrintToString(Outbox());
  EXPECT_EQ(Delivered(), std::vector<std::string>{"6281234567890|setelah stop"});

  // Another start replaces the poller (and the event handler): one of each
  // runs, so every row and every message is handled once.
  Click("Start");
  ASSERT_TRUE(Until([&] { return Gateway::Instance().PollerRunning(); }));
  for (int i = 0; i < 5; ++i) Queue("081234567890", "baris " + std::to_string(i));
  ASSERT_TRUE(Until([&] { return Outbox().empty(); })) << ::testing::PrintToString(Outbox());
  ASSERT_TRUE(WaitPolls(Polls(), 3));
  auto delivered = Delivered();
  std::sort(delivered.begin(), delivered.end());
  EXPECT_EQ(delivered,
            (std::vector<std::string>{"6281234567890|baris 0", "6281234567890|baris 1",
                                      "6281234567890|baris 2", "6281234567890|baris 3",
                                      "6281234567890|baris 4", "6281234567890|setelah stop"}));
  ASSERT_OK(Send(Device("6281234567890"), {"S1", "cek saldo"}));
  ASSERT_TRUE(Until([&] { return Inbox().size() == 1; }));
  ASSERT_TRUE(WaitDelivered(7));
  EXPECT_EQ(Delivered().back(), std::string("6281234567890|") + kReply);
  EXPECT_EQ(Delivered().size(), 7u);
  EXPECT_EQ(Inbox(), std::vector<std::string>{"081234567890|cek saldo"});
}

TEST_F(RelayEndToEndTest, TheDatabaseGoingAwayAndComingBackLosesNothing) {
  testing::SwitchableProxy proxy(static_cast<unsigned>(std::stoul(cfg_.PortIrs)));
  Config cfg = cfg_;
  cfg.PortIrs = std::to_string(proxy.port());
  Link(cfg);
  users_->AddUser("6281234567890", {0});
  Queue("081234567890", "sebelum");
  ASSERT_TRUE(Until([&] { return Outbox().empty(); }));

  // A row whose message is accepted while the database is away: its delete
  // fails, and it must not be sent again when the database comes back.
  std::atomic<bool> hold{true};
  users_->SetAckPlan([&](const binary::Node&) {
    wasim::AckPlan plan;
    plan.hold = hold.load();
    return plan;
  });
  Queue("081234567890", "di jalan");
  ASSERT_TRUE(Until([&] { return users_->HeldAcks() == 1; }));
  proxy.SetDown(true);
  hold = false;
  users_->ReleaseHeldAcks();
  ASSERT_TRUE(WaitShown("Gagal menghapus pesan"));

  const int failed_before = FailedPolls();
  ASSERT_TRUE(Until([&] { return FailedPolls() >= failed_before + 3; }));
  Queue("081234567890", "selama putus");  // written by the reseller server meanwhile
  // A message that arrives meanwhile cannot be written: its sender is told.
  users_->AddUser("6281300002222", {0});
  ASSERT_OK(Send(Device("6281300002222"), {"D1", "isi 5"}));
  ASSERT_TRUE(Until([&] {
    auto d = Delivered();
    return std::count(d.begin(), d.end(), "6281300002222|Gagal mengirim pesan") == 1;
  }));

  proxy.SetDown(false);
  ASSERT_TRUE(Until([&] { return Outbox().empty(); })) << ::testing::PrintToString(Outbox());
  ASSERT_TRUE(WaitPolls(Polls(), 3));
  // One "Gagal mengambil pesan" for each failed poll.
  EXPECT_GE(FailedPolls(), 3);
  EXPECT_EQ(CountShown("Gagal mengambil pesan"), static_cast<size_t>(FailedPolls()));
  auto to_user = Delivered();
  std::erase_if(to_user, [](const std::string& d) { return d.rfind("6281234567890|", 0) != 0; });
  std::sort(to_user.begin(), to_user.end());
  EXPECT_EQ(to_user, (std::vector<std::string>{"6281234567890|di jalan", "6281234567890|sebelum",
                                               "6281234567890|selama putus"}));
  EXPECT_TRUE(Inbox().empty());
}

// The operator's view of a running gateway: the status line, the counters
// and the log list follow a received text, a sent row, a failed insert
// while the database is cut, a lost connection and its reconnect, and a
// logout from the phone; the counters restart with the day (the status's
// clock injected).
TEST_F(RelayEndToEndTest, TheOperatorSeesTheGatewayWork) {
  using std::chrono::system_clock;
  // Shared with the relay's threads, which may still read it after the test.
  struct TestClock {
    std::mutex mu;
    system_clock::time_point now = system_clock::now();
  };
  auto clock = std::make_shared<TestClock>();
  GatewayStatus::Instance().SetClock([clock] {
    std::lock_guard<std::mutex> lk(clock->mu);
    return clock->now;
  });
  struct RestoreClock {
    ~RestoreClock() { GatewayStatus::Instance().SetClock(nullptr); }
  } restore;
  auto line = [&] {
    QCoreApplication::processEvents();
    return window_->statusLine()->text().toStdString();
  };
  auto line_has = [&](const std::string& part) {
    return Until([&] { return line().find(part) != std::string::npos; });
  };

  testing::SwitchableProxy proxy(static_cast<unsigned>(std::stoul(cfg_.PortIrs)));
  Config cfg = cfg_;
  cfg.PortIrs = std::to_string(proxy.port());
  Link(cfg);
  ASSERT_TRUE(line_has("[OK] WhatsApp: terhubung sebagai +6289900000001")) << line();
  EXPECT_NE(line().find("Database: terhubung"), std::string::npos) << line();

  users_->AddUser("6281234567890", {0});
  ASSERT_OK(Send(Device("6281234567890"), {"O1", "cek saldo 0812345678 sebelum pukul dua belas siang"}));
  ASSERT_TRUE(line_has("masuk 1 · terkirim 0")) << line();
  EXPECT_EQ(CountShown("Masuk 081234567890: cek saldo 0812345678 sebelum pukul dua b"), 1u)
      << ::testing::PrintToString(Shown());
  Queue("0812-3456-7890", "saldo anda 5000");
  ASSERT_TRUE(line_has("masuk 1 · terkirim 1 · antre 0")) << line();
  EXPECT_EQ(CountShown("Terkirim ke 0812-3456-7890"), 1u);

  // The database goes away: the failed insert is counted, the database
  // shows as failing, the level turns red.
  proxy.SetDown(true);
  ASSERT_OK(Send(Device("6281234567890"), {"O2", "isi 10 0812"}));
  ASSERT_TRUE(line_has("simpan 1")) << line();
  ASSERT_TRUE(line_has("Database: gagal sejak")) << line();
  EXPECT_EQ(line().rfind("[MASALAH]", 0), 0u) << line();
  EXPECT_EQ(CountShown("Masuk 081234567890: isi 10 0812"), 0u);
  proxy.SetDown(false);
  ASSERT_TRUE(line_has("Database: terhubung")) << line();

  // A lost connection, and the client's own reconnect.
  service_->DropConnection();
  ASSERT_TRUE(WaitShown(
      "Koneksi WhatsApp terputus. Gateway menyambung ulang otomatis; periksa koneksi internet"))
      << ::testing::PrintToString(Shown());
  ASSERT_TRUE(Until([&] {
    for (const std::string& l : Shown())
      if (l.rfind("Koneksi WhatsApp tersambung kembali", 0) == 0) return true;
    return false;
  })) << ::testing::PrintToString(Shown());
  ASSERT_TRUE(line_has("WhatsApp: terhubung sebagai")) << line();

  // The day ends: today's counters start again from nothing.
  {
    std::lock_guard<std::mutex> lk(clock->mu);
    clock->now += std::chrono::hours(24);
  }
  window_->RefreshStatus();
  EXPECT_NE(line().find("masuk 0 · terkirim 0 · antre 0 · gagal: simpan 0, kirim 0, hapus 0"),
            std::string::npos)
      << line();

  // The phone unlinks the gateway: red, and an alert.
  ASSERT_OK(service_->SendStreamError("401", "device_removed"));
  ASSERT_TRUE(WaitShown("Login Hilang. Silahkan Start Kembali"));
  ASSERT_TRUE(line_has("[MASALAH] WhatsApp: tidak tertaut")) << line();
  ASSERT_TRUE(Until([&] { return !window_->Alerts().isEmpty(); }));
  EXPECT_TRUE(window_->Alerts().back().contains("tidak lagi tertaut"));
}

// With the traffic lines off the list shows only what the gateway itself
// has to say; the counters still count. The operator's client version is
// the one announced at login, and its build hash at registration.
TEST_F(RelayEndToEndTest, TrafficLinesOffAndTheOperatorsClientVersion) {
  Config cfg = cfg_;
  cfg.LogTrafik = false;
  cfg.VersiClient = "2.3000.1099999999";
  Link(cfg);
  auto login = service_->LastLogin();
  ASSERT_TRUE(login.has_value());
  EXPECT_EQ(login->payload.useragent().appversion().tertiary(), 1099999999u);
  users_->AddUser("6281234567890", {0});
  ASSERT_OK(Send(Device("6281234567890"), {"T1", "saldo"}));
  Queue("081234567890", "jawaban");
  ASSERT_TRUE(Until([&] { return Outbox().empty() && Inbox().size() == 1; }));
  ASSERT_TRUE(Until([&] {
    QCoreApplication::processEvents();
    return window_->statusLine()->text().contains("masuk 1 · terkirim 1");
  })) << window_->statusLine()->text().toStdString();
  for (const std::string& l : Shown()) {
    EXPECT_NE(l.rfind("Masuk ", 0), 0u) << l;
    EXPECT_NE(l.rfind("Terkirim ke ", 0), 0u) << l;
  }
  client::SetClientVersion(client::kClientVersion);
}

// The relay never waits for the window: with the window thread held (as by
// a paint that never ends), rows still leave, texts are still stored and
// answered, and the list and the status line catch up once it is free.
TEST_F(RelayEndToEndTest, TheRelayNeverWaitsForTheWindowThread) {
  Link(cfg_);
  users_->AddUser("6281234567890", {0});
  QCoreApplication::processEvents();
  const size_t lines_before = window_->logList()->model()->rowCount();
  // From here until the end of the block the window thread handles no
  // event: Eventually polls without running the event loop.
  for (int i = 0; i < 20; ++i) Queue("081234567890", "baris " + std::to_string(i));
  ASSERT_OK(Send(Device("6281234567890"), {"H1", "saldo"}));
  ASSERT_TRUE(testing::Eventually([&] { return Outbox().empty() && Inbox().size() == 1; }))
      << ::testing::PrintToString(Outbox());
  ASSERT_TRUE(testing::Eventually([&] { return Delivered().size() == 21; }));
  EXPECT_EQ(static_cast<size_t>(window_->logList()->model()->rowCount()), lines_before);
  // Free again: the window shows what happened meanwhile.
  ASSERT_TRUE(Until([&] {
    return window_->statusLine()->text().contains("masuk 1 · terkirim 20") &&
           window_->logList()->model()->rowCount() >= static_cast<int>(lines_before) + 21;
  })) << window_->statusLine()->text().toStdString();
}

// "Start otomatis": a linked store starts by itself at launch, without a QR
// window; the same setting with an unlinked store is covered by the window
// tests (it does not start).
TEST_F(RelayEndToEndTest, AutoStartRunsALinkedGatewayAtLaunch) {
  Link(cfg_);
  // The next launch of the program.
  delete window_;
  window_ = nullptr;
  Gateway::Instance().ResetForTest();
  Gateway::Instance().SetStartWhatsapp(StartWhatsapp);
  LogLines::Instance().ClearForTest();
  Config cfg = cfg_;
  cfg.StartOtomatis = true;
  ASSERT_OK(SaveConfig(cfg));
  window_ = new ui::MainWindow(*static_cast<QApplication*>(QCoreApplication::instance()));
  window_->show();
  ASSERT_TRUE(WaitShown("Berhasil Menjalankan WhatsApp")) << ::testing::PrintToString(Shown());
  EXPECT_EQ(Shown(), (std::vector<std::string>{"Start otomatis", "Koneksi Database Berhasil",
                                               "Menjalankan Client...", "Login Ditemukan",
                                               "Berhasil Menjalankan WhatsApp"}));
  for (QWidget* w : QApplication::topLevelWidgets())
    EXPECT_EQ(dynamic_cast<ui::QrWindow*>(w), nullptr);
  users_->AddUser("6281234567890", {0});
  Queue("081234567890", "otomatis");
  ASSERT_TRUE(Until([&] { return Outbox().empty(); }));
  EXPECT_EQ(Delivered(), std::vector<std::string>{"6281234567890|otomatis"});
}

class RelayRedeliveryTest : public RelayEndToEndTest {
 protected:
  void SetUp() override {
    offline_delivery_ = true;
    RelayEndToEndTest::SetUp();
  }
};

// The service delivers again, after the next login, what was not
// acknowledged when the connection dropped. The gateway acknowledges a
// message only once it is stored, and the copy delivered again (served from
// the buffer of decrypted messages, its prekey being used up) is not
// stored a second time.
TEST_F(RelayRedeliveryTest, AMessageCaughtByAConnectionDropIsStoredAndAnsweredOnce) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  Gateway::Instance().SetInboundHookForTest([&](const char* point) {
    if (std::string(point) != "claimed") return;
    std::unique_lock<std::mutex> lk(mu);
    if (entered) return;
    entered = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
  });
  // Released however the test ends, so the client's handler never stays blocked.
  struct OnExit {
    std::function<void()> run;
    ~OnExit() { run(); }
  } releaser{[&] {
    {
      std::lock_guard<std::mutex> lk(mu);
      release = true;
    }
    cv.notify_all();
  }};
  Link(cfg_);
  users_->AddUser("6281300003333", {0});
  ASSERT_OK(Send(Device("6281300003333"), {"R1", "isi 10 0812"}));
  {
    std::unique_lock<std::mutex> lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return entered; }));
  }
  // Not acknowledged yet: the connection drops before the handler is done,
  // the client logs in again and the service delivers the message again.
  EXPECT_GE(service_->Unacknowledged(), 1u);
  const int logins = service_->Logins();
  service_->DropConnection();
  releaser.run();
  ASSERT_TRUE(Until([&] { return service_->Logins() > logins; }));
  ASSERT_TRUE(Until([&] { return Inbox().size() == 1 && service_->Unacknowledged() == 0; }))
      << ::testing::PrintToString(Inbox()) << " unacknowledged " << service_->Unacknowledged();
  // It was delivered twice, byte for byte.
  std::vector<std::vector<uint8_t>> copies;
  for (const auto& r : service_->Records()) {
    const binary::Value* id = r.node.Attrs.Find("id");
    if (r.dir == wasim::Direction::kOut && r.node.Tag == "message" && id && id->AsString() &&
        *id->AsString() == "R1") {
      copies.push_back(binary::Marshal(r.node));
    }
  }
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_EQ(copies[0], copies[1]);
  ASSERT_TRUE(WaitDelivered(1));
  // One more message through the same path: everything before it is done.
  ASSERT_OK(Send(Device("6281300003333"), {"R2", "saldo"}));
  ASSERT_TRUE(Until([&] { return Inbox().size() == 2; }));
  ASSERT_TRUE(WaitDelivered(2));
  EXPECT_EQ(Inbox(),
            (std::vector<std::string>{"081300003333|isi 10 0812", "081300003333|saldo"}));
  EXPECT_EQ(Delivered(), (std::vector<std::string>{std::string("6281300003333|") + kReply,
                                                   std::string("6281300003333|") + kReply}));
}

}  // namespace
}  // namespace app
