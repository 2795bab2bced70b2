#pragma once

#include <QWidget>
#include <functional>

class QApplication;

namespace app::ui {

// "Scan QR Code": the QR image at its natural size in a 300 x 300 window.
// Closing the window calls the close callback first.
class QrWindow : public QWidget {
 public:
  explicit QrWindow(const QString& image_path);
  void SetOnClose(std::function<void()> on_close) { on_close_ = std::move(on_close); }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  std::function<void()> on_close_;
};

// Shows the QR window for the image file and returns it (deleted when
// closed).
QrWindow* ShowQrcode(QApplication& app, const QString& image_path);

}  // namespace app::ui
