#pragma once

#include <functional>

class QApplication;
class QWidget;

namespace app::ui {

// Shows the borderless start-up window (500 x 220, card "Quelba WhatsApp"),
// terminates an earlier instance, and after one second calls `ready` and
// closes itself. `kill_earlier` defaults to KillProcess.
QWidget* ShowSplash(QApplication& app, std::function<void()> ready,
                    const std::function<void()>& kill_earlier = nullptr);

}  // namespace app::ui
