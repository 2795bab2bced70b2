#pragma once

class QApplication;

namespace app::ui {

// The built-in light look, whatever the operating system prefers.
void ApplyLightTheme(QApplication& app);

}  // namespace app::ui
