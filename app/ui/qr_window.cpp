#include "app/ui/qr_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QPixmap>
#include <QVBoxLayout>

namespace app::ui {

QrWindow::QrWindow(const QString& image_path) {
  setWindowTitle("Scan QR Code");
  resize(300, 300);
  auto* image = new QLabel(this);
  image->setObjectName("qrImage");
  // Shown pixel for pixel: a scaled QR code may no longer scan.
  image->setPixmap(QPixmap(image_path));
  image->setScaledContents(false);
  image->setAlignment(Qt::AlignCenter);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(image);
}

void QrWindow::closeEvent(QCloseEvent* event) {
  if (on_close_) on_close_();
  event->accept();
}

QrWindow* ShowQrcode(QApplication& app, const QString& image_path) {
  (void)app;  // the window belongs to the running application
  auto* w = new QrWindow(image_path);
  w->setAttribute(Qt::WA_DeleteOnClose);
  w->show();
  return w;
}

}  // namespace app::ui
