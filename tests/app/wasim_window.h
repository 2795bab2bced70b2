// What the Qt end-to-end tests start with: the gateway's real main window
// (offscreen) with the real WhatsApp start, pointed at a wasim service of
// its own, and the tear-down in the order that matters. A fixture derives
// from it and calls StartWindow in SetUp and StopWindow in TearDown.
#pragma once

#include <QApplication>
#include <QTest>
#include <memory>
#include <optional>
#include <utility>

#include "app/gateway.h"
#include "app/logs.h"
#include "app/ui/main_window.h"
#include "app/whatsapp.h"
#include "tools/wasim/service.h"
#include "tools/wasim/users.h"
#include "util/error.h"

namespace app::testing {

class WasimWindow {
 protected:
  // Clears the shown lines, resets the gateway, starts the service (and its
  // simulated users when `with_users`), points the gateway at it and shows
  // the window.
  [[nodiscard]] util::Error StartWindow(const wasim::Service::Options& opts, bool with_users) {
    LogLines::Instance().ClearForTest();
    Gateway::Instance().ResetForTest();
    Gateway::Instance().SetStartWhatsapp(StartWhatsapp);
    auto svc = wasim::Service::Start(opts);
    if (!svc.ok()) return svc.error();
    service_ = std::move(svc).value();
    if (with_users) users_ = std::make_unique<wasim::Users>(*service_);
    SetServiceEndpoint(ServiceEndpoint{service_->URL(), service_->RootKey()});
    auto* app = static_cast<QApplication*>(QCoreApplication::instance());
    window_ = new ui::MainWindow(*app);
    window_->show();
    return {};
  }

  // The window first (its queued actions run), then the client (the gateway
  // reset), and only then the users and the service it talks to. Safe after
  // a start that failed half-way or never ran.
  void StopWindow() {
    if (window_) {
      window_->DrainActions();
      delete window_;
      window_ = nullptr;
    }
    Gateway::Instance().ResetForTest();
    SetServiceEndpoint(std::nullopt);
    QTest::qWait(10);
    users_.reset();
    service_.reset();
  }

  std::unique_ptr<wasim::Service> service_;
  std::unique_ptr<wasim::Users> users_;
  ui::MainWindow* window_ = nullptr;
};

}  // namespace app::testing
