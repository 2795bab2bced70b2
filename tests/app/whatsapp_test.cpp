// "Start" with the WhatsApp session: the real window (offscreen), the test
// MariaDB, and wasim with its simulated phone.
#include "app/whatsapp.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <atomic>
#include <cstdio>
#include <filesystem>

#include "app/gateway.h"
#include "app/logs.h"
#include "app/ui/main_window.h"
#include "app/ui/qr_window.h"
#include "test_util.h"
#include "tests/app/wasim_window.h"
#include "tests/expect_ok.h"
#include "tools/wasim/service.h"
#include "tools/wasim/users.h"
#include "types/events/connection.h"
#include "util/crypto.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using testing::TempWorkDir;

// Decodes a QR image with zbarimg; empty when it cannot.
std::string DecodeQr(const fs::path& image) {
  // The path goes to the shell in single quotes, so it must not contain one itself. --raw leaves
  // out the symbology prefix, which makes the output comparable with the pairing text.
  std::string cmd = "zbarimg --quiet --raw '" + image.string() + "' 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "";
  std::string out;
  char buf[1024];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // The exit status is not used: a failed decode prints nothing and so yields an empty string.
  pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

bool HaveZbarimg() { return std::system("command -v zbarimg >/dev/null 2>&1") == 0; }

// Drives the window as an operator would, by clicking its buttons, and judges the outcome by the
// log lines shown, the client's state and what the simulated service saw.
class WhatsappStartTest : public ::testing::Test, protected testing::WasimWindow {
 protected:
  void SetUp() override {
    REQUIRE_TEST_DATABASE();
    // The configuration is saved before the window is made, so the start under test finds the test
    // database's settings.
    ASSERT_OK(SaveConfig(testing::TestDbConfig(testing::Env("QUELBA_TEST_DB_NAME"))));
    ASSERT_OK(StartWindow({}, /*with_users=*/false));
  }

  // This runs after a skipped SetUp as well; StopWindow copes with a window and service that were
  // never created.
  void TearDown() override { StopWindow(); }

  void ClickStart() {
    QTest::mouseClick(window_->button("Start"), Qt::LeftButton);
    // Runs the actions queued by the click before returning. Tests whose start fails at once
    // depend on this and read Shown() without waiting.
    window_->DrainActions();
  }

  std::vector<std::string> Shown() { return LogLines::Instance().Snapshot(); }

  // Processes GUI events until the line is shown.
  bool WaitShown(const std::string& line, int ms = 10000) {
    // The wait is counted in steps of 20 ms, so the real time can exceed ms. qWait is used instead
    // of a sleep because the window's events must keep running on this thread for new lines and
    // windows to appear. Only a whole line matches, not a part of it.
    for (int waited = 0; waited < ms; waited += 20) {
      for (const auto& l : Shown()) {
        if (l == line) return true;
      }
      QTest::qWait(20);
    }
    return false;
  }

  // Looks for a visible window, because a closed one can stay among the top-level widgets until it
  // is deleted.
  static ui::QrWindow* QrWindow() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (auto* qr = dynamic_cast<ui::QrWindow*>(w); qr && qr->isVisible()) return qr;
    }
    return nullptr;
  }

  // Null when the gateway has no session or one of another type. The result shares ownership, so
  // the client stays valid even if the gateway drops its session meanwhile.
  std::shared_ptr<client::Client> Client() {
    auto session = std::dynamic_pointer_cast<ClientSession>(Gateway::Instance().Session());
    return session ? session->client : nullptr;
  }

  // Built before SetUp and destroyed after TearDown, so the configuration, wa.db and media/ land
  // in a fresh folder that outlives the window and the client using them.
  TempWorkDir dir_;
};

TEST_F(WhatsappStartTest, FirstStartShowsTheQrCodeAndTheScanLinksTheDevice) {
  ClickStart();
  ASSERT_TRUE(WaitShown("Scan QR Code Untuk Login")) << ::testing::PrintToString(Shown());
  EXPECT_TRUE(fs::exists("wa.db"));
  auto cli = Client();
  ASSERT_NE(cli, nullptr);

  // The image under media/ is the QR code of the pairing text.
  std::vector<fs::path> images;
  for (const auto& e : fs::directory_iterator("media")) images.push_back(e.path());
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0].extension(), ".jpg");
  // The file holds PNG data despite its .jpg name, so the format is named explicitly.
  QImage image(QString::fromStdString(images[0].string()), "PNG");
  ASSERT_FALSE(image.isNull());
  EXPECT_EQ(image.size(), QSize(256, 256));
  // The pairing text is four parts joined by commas: the first ref the service issued, then the
  // client's public noise key, public identity key and ADV secret, each in Base64. The same string
  // is checked against the image and then handed to Scan as the phone's reading of it.
  const std::string expected = service_->IssuedRefs().at(0) + "," +
                               util::Base64Encode(cli->Store->NoiseKey.Pub) + "," +
                               util::Base64Encode(cli->Store->IdentityKey.Pub) + "," +
                               util::Base64Encode(cli->Store->AdvSecretKey);
  if (HaveZbarimg()) {
    EXPECT_EQ(DecodeQr(images[0]), expected);
  } else {
    ADD_FAILURE() << "zbarimg is missing (scripts/install-deps.sh installs zbar-tools)";
  }

  // A QPointer turns null when its window is deleted, which is how the test later tells deletion
  // from mere closing.
  QPointer<ui::QrWindow> qr = QrWindow();
  ASSERT_FALSE(qr.isNull());
  EXPECT_EQ(qr->windowTitle(), "Scan QR Code");
  EXPECT_EQ(qr->size(), QSize(300, 300));
  auto* label = qr->findChild<QLabel*>("qrImage");
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->pixmap().size(), QSize(256, 256));

  auto paired = service_->Scan(expected);
  ASSERT_OK(paired.error());
  ASSERT_TRUE(paired->confirmed);
  ASSERT_TRUE(WaitShown("Berhasil Menjalankan WhatsApp"));
  // Gives the event loop a turn to carry out the window's deletion.
  QTest::qWait(50);
  EXPECT_TRUE(qr.isNull());  // closed and deleted
  EXPECT_EQ(Shown(), (std::vector<std::string>{"Koneksi Database Berhasil", "Menjalankan Client...",
                                               "Login tidak ditemukan", "Scan QR Code Untuk Login",
                                               "Login Berhasil", "Berhasil Menjalankan WhatsApp"}));

  // A second start finds the linked device and replaces the handler.
  LogLines::Instance().ClearForTest();
  // No scan is needed this time, so the closing line is already there when ClickStart returns and
  // no WaitShown follows.
  ClickStart();
  EXPECT_EQ(Shown(),
            (std::vector<std::string>{"Koneksi Database Berhasil", "Menjalankan Client...",
                                      "Login Ditemukan", "Berhasil Menjalankan WhatsApp"}));
  EXPECT_EQ(QrWindow(), nullptr);
  // The second start keeps the same client object. A handler left over from the first start would
  // therefore still be registered on it, and the count at the end of the test would be 2.
  EXPECT_EQ(Client(), cli);
  // Registration, the login after 515, and this start's login.
  ASSERT_TRUE(service_->WaitHandshakes(3, std::chrono::seconds(10)));
  // Every registered gateway handler reports a lost login once. Handlers
  // run in the order they were added, so once this later one saw the event
  // every gateway handler has had it.
  auto seen = std::make_shared<std::atomic<bool>>(false);
  // The handler holds its own reference to the flag, so an assertion that leaves the test before
  // RemoveEventHandler does not leave it writing to a dead local.
  const uint32_t probe = cli->AddEventHandler([seen](const events::Event& evt) {
    if (events::Is<events::LoggedOut>(evt)) seen->store(true);
  });
  // Sent only after the third handshake, so that it reaches the connection of the second start and
  // not the one being replaced.
  ASSERT_OK(service_->SendStreamError("401", "device_removed"));
  for (int waited = 0; waited < 10000 && !seen->load(); waited += 20) QTest::qWait(20);
  ASSERT_TRUE(seen->load());
  cli->RemoveEventHandler(probe);
  auto shown = Shown();
  EXPECT_EQ(std::count(shown.begin(), shown.end(), "Login Hilang. Silahkan Start Kembali"), 1);
}

// The whole chain: a simulated user's text becomes one inbox row and is
// answered with the configured reply; an outbox row reaches the user and
// leaves the table.
TEST_F(WhatsappStartTest, TextsAreRelayedBothWays) {
  // The device is linked first, by the same scan as in the test above, because neither direction
  // of the relay works without a login.
  ClickStart();
  ASSERT_TRUE(WaitShown("Scan QR Code Untuk Login")) << ::testing::PrintToString(Shown());
  auto cli = Client();
  ASSERT_NE(cli, nullptr);
  const std::string qr = service_->IssuedRefs().at(0) + "," +
                         util::Base64Encode(cli->Store->NoiseKey.Pub) + "," +
                         util::Base64Encode(cli->Store->IdentityKey.Pub) + "," +
                         util::Base64Encode(cli->Store->AdvSecretKey);
  auto paired = service_->Scan(qr);
  ASSERT_OK(paired.error());
  ASSERT_TRUE(paired->confirmed);
  ASSERT_TRUE(WaitShown("Berhasil Menjalankan WhatsApp"));
  // Users can write to the gateway once its prekeys are on the service.
  const types::JID own = cli->Store->GetJID();
  ASSERT_TRUE(QTest::qWaitFor([&] { return service_->KeysOf(own).has_value(); }, 10000))
      << "the gateway uploaded no prekeys";

  // The fixture was started without users, so this test makes its own set, with a single user on
  // device 0.
  wasim::Users users(*service_);
  users.AddUser("6281200000001", {0});
  const types::JID from = types::NewADJID("6281200000001", 0, 0);
  // This test uses the shared schema, not a private one, so the process id in the text keeps rows
  // of other runs from matching.
  const std::string text = "isi 10 e2e-" + std::to_string(::getpid());
  auto node = users.DirectMessage(from, {"E2E1", text, false});
  ASSERT_OK(node.error());
  ASSERT_OK(users.SendToClient(*node));

  DbHandle db = Gateway::Instance().Database();
  ASSERT_NE(db, nullptr);
  auto scalar = [&](const std::string& sql, const std::vector<std::string>& params) {
    DbPool::Rows rows;
    // A failed query, no row and a NULL all give "", which the polling loops below read as "not
    // there yet".
    if (!db->Query(sql, params, &rows).ok() || rows.rows.empty() || !rows.rows[0][0]) return std::string();
    return *rows.rows[0][0];
  };
  std::string row;
  for (int waited = 0; waited < 10000 && row.empty(); waited += 20) {
    row = scalar("SELECT CONCAT_WS('|', userterminal, pengirim, pesan) FROM pesanterimacentergt WHERE pesan = ?",
                 {text});
    if (row.empty()) QTest::qWait(20);
  }
  // The sender is stored in local form, with the country code 62 replaced by 0: 6281200000001
  // becomes 081200000001.
  EXPECT_EQ(row, DefaultConfig().UserTerminal + "|081200000001|" + text);
  ASSERT_TRUE(users.WaitReceived(1, std::chrono::seconds(10)));
  EXPECT_EQ(users.Received().at(0).text, DefaultConfig().PesanProses);

  // The other way: an outbox row for the terminal user.
  const std::string reply = "Transaksi berhasil " + std::to_string(::getpid());
  // The number is written the way a person might, with a leading 0 and dashes. It must still reach
  // 6281200000001, the only simulated user, for the next wait to succeed.
  ASSERT_OK(db->Exec("INSERT INTO pesankirimcenterGT (WaktuKirim, userserver, untukuser, isi) "
                     "VALUES (NOW(), ?, '0812-0000-0001', ?)",
                     {DefaultConfig().UserTerminal, reply}));
  // The count covers everything received so far: the automatic reply was the first message, so
  // this one is the second and has index 1.
  ASSERT_TRUE(users.WaitReceived(2, std::chrono::seconds(10)));
  EXPECT_EQ(users.Received().at(1).text, reply);
  // Starts at "1" so the loop is entered. A failing query gives "", which is not "0", so it cannot
  // pass for a deleted row.
  std::string left = "1";
  for (int waited = 0; waited < 10000 && left != "0"; waited += 20) {
    left = scalar("SELECT COUNT(*) FROM pesankirimcenterGT WHERE isi = ?", {reply});
    if (left != "0") QTest::qWait(20);
  }
  EXPECT_EQ(left, "0");
}

// An operator who closes the code gives up the login: the client must end up disconnected, with no
// device ID stored, so that a later start does not take it for linked.
TEST_F(WhatsappStartTest, ClosingTheQrWindowFailsTheLogin) {
  ClickStart();
  ASSERT_TRUE(WaitShown("Scan QR Code Untuk Login"));
  ui::QrWindow* qr = QrWindow();
  ASSERT_NE(qr, nullptr);
  qr->close();
  ASSERT_TRUE(WaitShown("Login Gagal"));
  EXPECT_EQ(Shown().back(), "Login Gagal");
  auto cli = Client();
  ASSERT_NE(cli, nullptr);
  EXPECT_FALSE(cli->IsConnected());
  EXPECT_FALSE(cli->Store->GetID().has_value());
}

TEST_F(WhatsappStartTest, StartWhileWaitingForTheScanShowsANewCodeThatLinks) {
  ClickStart();
  ASSERT_TRUE(WaitShown("Scan QR Code Untuk Login"));
  // Held as a QPointer because the second start is expected to delete this window while the test
  // still looks at it.
  QPointer<ui::QrWindow> first = QrWindow();
  ASSERT_FALSE(first.isNull());
  // Cleared before the second click, so the wait that follows cannot be satisfied by the first
  // start's line.
  LogLines::Instance().ClearForTest();
  ClickStart();
  ASSERT_TRUE(WaitShown("Scan QR Code Untuk Login"));
  for (int waited = 0; waited < 5000 && !first.isNull(); waited += 20) QTest::qWait(20);
  EXPECT_TRUE(first.isNull());  // the first task ended quietly
  ASSERT_NE(QrWindow(), nullptr);

  // The second connection's first ref is the code on screen now.
  auto cli = Client();
  ASSERT_NE(cli, nullptr);
  const auto refs = service_->IssuedRefs();
  // Each of the two connections was issued six refs: 0 to 5 belong to the first and 6 to 11 to the
  // second, which makes refs[6] the code now on screen.
  ASSERT_EQ(refs.size(), 12u);
  const std::string text = refs[6] + "," + util::Base64Encode(cli->Store->NoiseKey.Pub) + "," +
                           util::Base64Encode(cli->Store->IdentityKey.Pub) + "," +
                           util::Base64Encode(cli->Store->AdvSecretKey);
  auto paired = service_->Scan(text);
  ASSERT_OK(paired.error());
  ASSERT_TRUE(paired->confirmed);
  ASSERT_TRUE(WaitShown("Berhasil Menjalankan WhatsApp"));
  // The exact list also shows that the abandoned first task added nothing, such as "Login Gagal",
  // after the lines were cleared.
  EXPECT_EQ(Shown(), (std::vector<std::string>{"Koneksi Database Berhasil", "Menjalankan Client...",
                                               "Login tidak ditemukan", "Scan QR Code Untuk Login",
                                               "Login Berhasil", "Berhasil Menjalankan WhatsApp"}));
  EXPECT_TRUE(cli->WaitForConnection(std::chrono::seconds(10)));
}

// "Logout" unlinks the device: the next "Start" asks for a new link with a
// QR code instead of claiming a login that is gone.
TEST_F(WhatsappStartTest, StartAfterLogoutShowsTheQrWindow) {
  ClickStart();
  ASSERT_TRUE(WaitShown("Scan QR Code Untuk Login"));
  auto cli = Client();
  ASSERT_NE(cli, nullptr);
  auto paired = service_->Scan(service_->IssuedRefs().at(0) + "," +
                               util::Base64Encode(cli->Store->NoiseKey.Pub) + "," +
                               util::Base64Encode(cli->Store->IdentityKey.Pub) + "," +
                               util::Base64Encode(cli->Store->AdvSecretKey));
  ASSERT_OK(paired.error());
  ASSERT_TRUE(WaitShown("Berhasil Menjalankan WhatsApp"));
  // The click comes only once the client is connected, so the logout runs on a live link and not
  // during the reconnect that follows pairing.
  ASSERT_TRUE(cli->WaitForConnection(std::chrono::seconds(10)));
  QTest::mouseClick(window_->button("Logout"), Qt::LeftButton);
  window_->DrainActions();
  ASSERT_TRUE(WaitShown("Logout Berhasil"));
  // With the stored ID gone, the next start has no login to find and must ask for a scan.
  EXPECT_FALSE(cli->Store->GetID().has_value());

  LogLines::Instance().ClearForTest();
  ClickStart();
  ASSERT_TRUE(WaitShown("Scan QR Code Untuk Login")) << ::testing::PrintToString(Shown());
  ui::QrWindow* qr = QrWindow();
  ASSERT_NE(qr, nullptr);
  auto shown = Shown();
  EXPECT_EQ(std::count(shown.begin(), shown.end(), "Login Ditemukan"), 0);
  // Ends the login still waiting for a scan and sees its last line, so the test does not stop in
  // the middle of it.
  qr->close();
  ASSERT_TRUE(WaitShown("Login Gagal"));
}

TEST_F(WhatsappStartTest, UnreadableStoreLeavesTheGatewayStopped) {
  fs::create_directory("wa.db");  // a folder where the store file belongs
  ClickStart();
  auto shown = Shown();
  // Exactly two lines are expected: one from before the WhatsApp start, then the failure at index
  // 1. Only the beginning of the failure is compared, so the detail after it may vary.
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1].rfind("Gagal Menjalankan WhatsApp: failed to open wa.db", 0), 0u) << shown[1];
  EXPECT_EQ(Client(), nullptr);
}

TEST_F(WhatsappStartTest, UnreachableServiceLeavesTheGatewayStopped) {
  // A port nobody listens on any more.
  const std::string url = service_->URL();
  // The URL was copied first because this destroys the service. StopWindow later resets the empty
  // pointer without harm.
  service_.reset();
  // Replaces the endpoint set by StartWindow; StopWindow clears it again, so it does not carry
  // over to the next test.
  SetServiceEndpoint(ServiceEndpoint{url, {}});
  ClickStart();
  auto shown = Shown();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1].rfind("Gagal Menjalankan WhatsApp: couldn't dial whatsapp web websocket", 0),
            0u)
      << shown[1];
  // The start fails while connecting, before there is a code to show, so no QR window may be open.
  EXPECT_EQ(QrWindow(), nullptr);
}

}  // namespace
}  // namespace app
