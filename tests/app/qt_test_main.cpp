// GoogleTest entry for tests that need a QApplication (offscreen platform).
#include <QApplication>

#include <gtest/gtest.h>

#include "app/ui/theme.h"

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen"
                                                                  : qgetenv("QT_QPA_PLATFORM"));
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  app::ui::ApplyLightTheme(app);
  return RUN_ALL_TESTS();
}
