#include "app/ui/theme.h"

#include <QApplication>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>

// The icon lives in a resource file compiled into the static library; it
// must be registered explicitly or the linker may drop it.
static void InitQuelbaResources() { Q_INIT_RESOURCE(app); }

namespace app::ui {

void ApplyLightTheme(QApplication& app) {
  InitQuelbaResources();
  QStyle* style = QStyleFactory::create("Fusion");
  if (style) app.setStyle(style);
  // Fusion's standard palette is the light one; set it explicitly so a dark
  // desktop preference does not leak in.
  QPalette p = app.style()->standardPalette();
  p.setColor(QPalette::Window, QColor(0xF5, 0xF5, 0xF5));
  p.setColor(QPalette::Base, Qt::white);
  p.setColor(QPalette::Text, QColor(0x21, 0x21, 0x21));
  p.setColor(QPalette::WindowText, QColor(0x21, 0x21, 0x21));
  p.setColor(QPalette::Button, QColor(0xE8, 0xE8, 0xE8));
  p.setColor(QPalette::ButtonText, QColor(0x21, 0x21, 0x21));
  p.setColor(QPalette::Highlight, QColor(0x25, 0xA1, 0x5A));
  p.setColor(QPalette::HighlightedText, Qt::white);
  app.setPalette(p);
}

}  // namespace app::ui
