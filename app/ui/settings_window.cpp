#include "app/ui/settings_window.h"

#include <QApplication>
#include <QFormLayout>
#include <QGridLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include "app/config.h"
#include "app/database.h"

namespace app::ui {

namespace {
QString Q(const std::string& s) { return QString::fromStdString(s); }
std::string S(const QString& s) { return s.toStdString(); }
}  // namespace

SettingsWindow::SettingsWindow() {
  setWindowTitle("Pengaturan");
  resize(500, 300);

  Config cfg;
  if (auto loaded = GetConfig(); loaded.ok()) {
    cfg = *loaded;
  } else {
    Diagnostic(loaded.error().Message());
  }

  user_terminal_ = new QLineEdit(Q(cfg.UserTerminal));
  pesan_proses_ = new QPlainTextEdit(Q(cfg.PesanProses));
  alamat_ = new QLineEdit(Q(cfg.AlamatIrs));
  port_ = new QLineEdit(Q(cfg.PortIrs));
  username_ = new QLineEdit(Q(cfg.UsernameIrs));
  password_ = new QLineEdit(Q(cfg.PasswordIrs));
  password_->setEchoMode(QLineEdit::Password);
  nama_ = new QLineEdit(Q(cfg.NamaIrs));

  auto* settings = new QWidget;
  auto* f1 = new QFormLayout(settings);
  f1->addRow("Username Terminal", user_terminal_);
  f1->addRow("Pesan Diproses", pesan_proses_);

  auto* irs = new QWidget;
  auto* f2 = new QFormLayout(irs);
  f2->addRow("Alamat", alamat_);
  f2->addRow("Port", port_);
  f2->addRow("Username", username_);
  f2->addRow("Password", password_);
  f2->addRow("Nama", nama_);

  auto* tabs = new QTabWidget(this);
  tabs->setObjectName("tabs");
  tabs->addTab(settings, "Settings");
  tabs->addTab(irs, "IRS");

  auto* buttons = new QWidget(this);
  auto* grid = new QGridLayout(buttons);
  grid->setContentsMargins(0, 0, 0, 0);
  auto* batal = new QPushButton("Batal", buttons);
  batal->setObjectName("Batal");
  auto* simpan = new QPushButton("Simpan", buttons);
  simpan->setObjectName("Simpan");
  grid->addWidget(batal, 0, 0);
  grid->addWidget(simpan, 0, 1);
  connect(batal, &QPushButton::clicked, this, [this] { close(); });
  connect(simpan, &QPushButton::clicked, this, [this] { Save(); });

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(tabs, 1);
  layout->addWidget(buttons, 0);
}

void SettingsWindow::Save() {
  util::Error err = SaveConfig(S(user_terminal_->text()), S(pesan_proses_->toPlainText()),
                               S(alamat_->text()), S(port_->text()), S(username_->text()),
                               S(password_->text()), S(nama_->text()));
  if (!err.ok()) Diagnostic(err.Message());
}

SettingsWindow* ShowPengaturan(QApplication&) {
  auto* w = new SettingsWindow();
  w->setAttribute(Qt::WA_DeleteOnClose);
  w->setWindowIcon(QIcon(":/favicon.png"));
  w->show();
  return w;
}

}  // namespace app::ui
