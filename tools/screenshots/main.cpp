// Renders the gateway's windows into PNG files for the documentation:
//   quelba_screenshots OUTPUT_DIR
// Run it under a real X server (Xvfb) from an empty folder. With a reseller
// database in QUELBA_TEST_DB_* (scripts/screenshots.sh starts one), the
// main window is shown after a real run against wasim: "Start", the
// simulated phone scans the code, a simulated user's text becomes an inbox
// row and an outbox row reaches the user.
#include <QApplication>
#include <QTabWidget>
#include <QDir>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include "app/database.h"
#include "app/gateway.h"
#include "app/logs.h"
#include "app/ui/main_window.h"
#include "app/ui/qr_window.h"
#include "app/ui/settings_window.h"
#include "app/ui/splash.h"
#include "app/ui/theme.h"
#include "app/whatsapp.h"
#include "store/keys.h"
#include "tests/app/test_database_env.h"
#include "tools/wasim/service.h"
#include "tools/wasim/users.h"
#include "util/crypto.h"

namespace {

using app::testing::Env;

bool Until(const std::function<bool()>& cond) {
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

bool Shown(const std::string& line) {
  for (const auto& l : app::LogLines::Instance().Snapshot()) {
    if (l == line) return true;
  }
  return false;
}

long Count(const app::DbHandle& db, const std::string& sql) {
  app::DbPool::Rows rows;
  if (!db->Query(sql, {}, &rows).ok() || rows.rows.empty() || !rows.rows[0][0]) return -1;
  return std::atol(rows.rows[0][0]->c_str());
}

// The main window through a real relay in both directions; false (with the
// reason on standard error) when a step fails.
bool RelayRun(QApplication& app, app::ui::MainWindow* main, wasim::Service& service,
              wasim::Users& users) {
  auto fail = [](const char* what) {
    (void)std::fprintf(stderr, "screenshots: %s\n", what);
    return false;
  };
  app::Config cfg = app::testing::TestDbConfig();
  cfg.UserTerminal = "demo";
  if (!app::SaveConfig(cfg).ok()) return fail("cannot write .env");
  app::DbHandle db;
  if (!app::ConnectDatabase(db, cfg)) return fail("no database");
  app::SetServiceEndpoint(app::ServiceEndpoint{service.URL(), service.RootKey()});
  app::Gateway::Instance().SetStartWhatsapp(app::StartWhatsapp);
  users.AddUser("6281200000001", {0});

  main->button("Start")->click();
  if (!Until([] { return Shown("Scan QR Code Untuk Login"); })) return fail("no QR code");
  auto session = std::dynamic_pointer_cast<app::ClientSession>(app::Gateway::Instance().Session());
  if (!session) return fail("no client");
  const auto& store = *session->client->Store;
  const std::string qr = service.IssuedRefs().at(0) + "," + util::Base64Encode(store.NoiseKey.Pub) +
                         "," + util::Base64Encode(store.IdentityKey.Pub) + "," +
                         util::Base64Encode(store.AdvSecretKey);
  auto paired = service.Scan(qr);
  if (!paired.ok() || !paired->confirmed) return fail("the phone could not link the gateway");
  if (!Until([] { return Shown("Berhasil Menjalankan WhatsApp"); })) return fail("no start");

  const std::string inbox =
      "SELECT COUNT(*) FROM pesanterimacentergt WHERE pengirim = '081200000001'";
  const long before = Count(db, inbox);
  auto node = users.DirectMessage(types::NewADJID("6281200000001", 0, 0),
                                  wasim::Users::Outgoing("SHOT1", "isi 10 081200000001 1234"));
  if (!node.ok() || !users.SendToClient(*node).ok()) return fail("cannot send as the user");
  if (!Until([&] { return Count(db, inbox) == before + 1; }))
    return fail("the text did not reach the inbox");
  if (!db->Exec("INSERT INTO pesankirimcenterGT (WaktuKirim, userserver, untukuser, isi) VALUES "
                "(NOW(), 'demo', '0812-0000-0001', 'Isi pulsa 10.000 ke 081200000001 berhasil')",
                {})
           .ok())
    return fail("cannot queue an outbox row");
  if (!Until([&] {
        return Count(db, "SELECT COUNT(*) FROM pesankirimcenterGT WHERE userserver = 'demo'") == 0;
      }))
    return fail("the outbox row was not sent");
  if (!users.WaitReceived(2, std::chrono::seconds(10))) return fail("the user got no messages");
  (void)app;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  QString out = QString::fromLocal8Bit(argv[1]);
  QApplication app(argc, argv);
  app::ui::ApplyLightTheme(app);

  QWidget* splash = app::ui::ShowSplash(app, nullptr, [] {});
  // The start-up window closes itself after a second, which the relay run
  // below outlasts: it is taken now.
  QCoreApplication::processEvents();
  const QPixmap splash_shot = splash->grab();
  // The settings window shows the defaults: it reads .env before the relay
  // run writes it.
  auto* settings = app::ui::ShowPengaturan(app);
  settings->move(0, 260);
  auto* main = app::ui::ShowMainWindow(app);
  main->move(520, 0);
  std::unique_ptr<wasim::Service> service;
  std::unique_ptr<wasim::Users> users;
  if (app::testing::HaveTestDatabase()) {
    wasim::Service::Options opts;
    opts.phone_user = "6281299999999";
    auto svc = wasim::Service::Start(opts);
    if (!svc.ok()) return 1;
    service = std::move(svc).value();
    users = std::make_unique<wasim::Users>(*service);
    if (!RelayRun(app, main, *service, *users)) {
      app::Gateway::Instance().ResetForTest();  // the client goes before the service
      return 1;
    }
  } else {
    app::PrintLog("Koneksi Database Berhasil");
    app::PrintLog("WhatsApp Terhenti");
  }

  // A pairing text of the real form, with made-up keys.
  const std::string qr_text = "2@" + util::Base64Encode(util::crypto::RandomBytes(48)) + "," +
                              util::Base64Encode(store::NewKeyPair().Pub) + "," +
                              util::Base64Encode(store::NewKeyPair().Pub) + "," +
                              util::Base64Encode(util::crypto::RandomBytes(32));
  if (!app::WriteQrImage(qr_text, "media/example.jpg").ok()) return 1;
  auto* qr = app::ui::ShowQrcode(app, "media/example.jpg");
  qr->move(0, 600);

  QTimer::singleShot(500, [&] {
    qr->grab().save(out + "/qr-window.png");
    splash_shot.save(out + "/splash.png");
    main->grab().save(out + "/main-window.png");
    settings->grab().save(out + "/settings-window.png");
    // The operator's settings, on their own tab.
    if (auto* tabs = settings->findChild<QTabWidget*>("tabs")) {
      tabs->setCurrentIndex(2);
      settings->grab().save(out + "/settings-gateway.png");
    }
    app.quit();
  });
  const int rc = app.exec();
  // The client goes before the service it talks to.
  app::Gateway::Instance().ResetForTest();
  users.reset();
  service.reset();
  return rc;
}
