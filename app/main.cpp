// RezavaRevizUvu: the Quelba WhatsApp gateway.
#include <QApplication>
#include <QIcon>

#include "app/logs.h"
#include "app/ui/main_window.h"
#include "app/ui/splash.h"
#include "app/ui/theme.h"

int main(int argc, char** argv) {
  app::WriteLog("Starting App...");
  (void)app::CleanMediaFolder();

  QCoreApplication::setApplicationName("RezavaRevizUvu.exe");
  QCoreApplication::setApplicationVersion("0.0.1");
  QCoreApplication::setOrganizationDomain("orvane.whatsapp");
  QGuiApplication::setDesktopFileName("orvane.whatsapp");
  QApplication application(argc, argv);
  application.setProperty("build", 1);
  application.setProperty("release", true);
  application.setWindowIcon(QIcon(":/favicon.png"));

  app::ui::ApplyLightTheme(application);
  app::ui::ShowSplash(application, [&application] { app::ui::ShowMainWindow(application); });
  return application.exec();
}
