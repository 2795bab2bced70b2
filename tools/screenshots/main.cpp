// Renders the gateway's windows into PNG files for the documentation:
//   quelba_screenshots OUTPUT_DIR
// Run it under a real X server (Xvfb) from an empty folder.
#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <QTimer>

#include "app/logs.h"
#include "app/ui/main_window.h"
#include "app/ui/qr_window.h"
#include "app/ui/settings_window.h"
#include "app/ui/splash.h"
#include "app/ui/theme.h"
#include "app/whatsapp.h"
#include "store/keys.h"
#include "util/crypto.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  QString out = QString::fromLocal8Bit(argv[1]);
  QApplication app(argc, argv);
  app::ui::ApplyLightTheme(app);

  QWidget* splash = app::ui::ShowSplash(app, nullptr, [] {});
  auto* main = app::ui::ShowMainWindow(app);
  main->move(520, 0);
  app::PrintLog("Koneksi Database Berhasil");
  app::PrintLog("WhatsApp Terhenti");
  auto* settings = app::ui::ShowPengaturan(app);
  settings->move(0, 260);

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
    splash->grab().save(out + "/splash.png");
    main->grab().save(out + "/main-window.png");
    settings->grab().save(out + "/settings-window.png");
    app.quit();
  });
  return app.exec();
}
