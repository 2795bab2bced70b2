/*
 * Shows a frameless start-up window, calls kill_earlier or else KillProcess to end an earlier
 * instance, and hands over to ready from a timer.
 */
#include "app/ui/splash.h"

#include <QApplication>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include "app/kill_process.h"
#include "app/ui/card.h"

namespace app::ui {

QWidget* ShowSplash(QApplication& app, std::function<void()> ready,
                    const std::function<void()>& kill_earlier) {
  auto* splash = new QWidget(nullptr, Qt::SplashScreen | Qt::FramelessWindowHint);
  splash->setObjectName("splash");
  splash->setAttribute(Qt::WA_DeleteOnClose);
  splash->resize(500, 220);
  auto* layout = new QVBoxLayout(splash);
  layout->addStretch(1);
  layout->addWidget(new Card("Quelba WhatsApp", QString(), nullptr, splash), 0, Qt::AlignCenter);
  layout->addStretch(1);

  if (kill_earlier) {
    kill_earlier();
  } else {
    (void)KillProcess();
  }

  // The delay starts after the kill call has returned. With splash as context, ready is not called
  // if the window is deleted first.
  QTimer::singleShot(1000, splash, [splash, ready = std::move(ready)] {
    if (ready) ready();
    splash->close();
  });
  splash->show();
  return splash;
}

}  // namespace app::ui
