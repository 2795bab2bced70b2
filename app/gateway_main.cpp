/*
 * Prepares the log, the media folder and the Qt application, then runs the event loop until the
 * program ends. The start step and service endpoint are set before the splash leads to the main
 * window, so a start from there finds both.
 */
#include "app/gateway_main.h"

#include <QApplication>
#include <QIcon>

#include "app/app_info.h"
#include "app/logs.h"
#include "app/ui/main_window.h"
#include "app/ui/splash.h"
#include "app/ui/theme.h"

namespace app {

int RunGateway(int argc, char** argv, std::optional<ServiceEndpoint> endpoint) {
  // Comes first because it ends the process when the log file cannot be opened.
  app::WriteStartupLog("Starting App...");
  (void)app::CleanMediaFolder();

  QCoreApplication::setApplicationName(app::kExecutableName);
  QCoreApplication::setApplicationVersion(app::kApplicationMetadataVersion);
  QCoreApplication::setOrganizationDomain(app::kApplicationId);
  QGuiApplication::setDesktopFileName(app::kApplicationId);
  QApplication application(argc, argv);
  application.setProperty("build", app::kApplicationBuild);
  application.setProperty("release", true);
  application.setWindowIcon(QIcon(":/favicon.png"));

  app::ui::ApplyLightTheme(application);
  app::Gateway::Instance().SetStartWhatsapp(app::StartWhatsapp);
  app::SetServiceEndpoint(std::move(endpoint));
  app::ui::ShowSplash(application, [&application] { app::ui::ShowMainWindow(application); });
  return application.exec();
}

}  // namespace app
