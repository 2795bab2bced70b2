/*
 * Edits the stored configuration in a window of three tabs. The constructor fills the widgets once
 * from GetConfig, and Save turns them back into a Config for SaveConfig, so unsaved edits live
 * only in the widgets. Save first runs CheckBatasKirim and CheckVersiClient; a rejected value ends
 * it before anything is written. "Batal" closes the window without calling Save.
 */
#include "app/ui/settings_window.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QLabel>
#include <QGridLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include "app/config.h"
#include "app/database.h"

#include <algorithm>

namespace app::ui {

namespace {
QString Q(const std::string& s) { return QString::fromStdString(s); }
std::string S(const QString& s) { return s.toStdString(); }
}  // namespace

SettingsWindow::SettingsWindow() {
  setWindowTitle("Pengaturan");
  resize(500, 300);

  Config cfg;
  // When the settings cannot be read, cfg keeps its defaults and the window still opens; saving
  // then writes what the fields show.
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
  // Masks the display only: text() still returns the typed password, which Save relies on.
  password_->setEchoMode(QLineEdit::Password);
  nama_ = new QLineEdit(Q(cfg.NamaIrs));

  log_trafik_ = new QCheckBox("Tampilkan pesan masuk dan terkirim di log");
  log_trafik_->setChecked(cfg.LogTrafik);
  batas_kirim_ = new QLineEdit(QString::number(cfg.BatasKirim));
  batas_kirim_->setPlaceholderText("0 = tanpa batas");
  versi_client_ = new QLineEdit(Q(cfg.VersiClient));
  versi_client_->setPlaceholderText("kosong = versi bawaan");
  start_otomatis_ = new QCheckBox("Tekan Start saat aplikasi dibuka (jika sudah login)");
  start_otomatis_->setChecked(cfg.StartOtomatis);
  saat_tutup_ = new QComboBox;
  // The attached data, not the label, is what Save stores, so a label can be reworded without
  // touching saved settings.
  saat_tutup_->addItem("Tanya", QString());
  saat_tutup_->addItem("Tetap jalan di tray", QString(kSaatTutupTray));
  saat_tutup_->addItem("Hentikan gateway", QString(kSaatTutupBerhenti));
  // findData returns -1 for a stored value that matches no item; max turns that into index 0,
  // "Tanya".
  saat_tutup_->setCurrentIndex(std::max(0, saat_tutup_->findData(Q(cfg.SaatTutup))));

  // The fields were made without a parent; adding them to a form hands them to the page, and
  // addTab hands the page to the tabs, so they are deleted with the window.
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

  auto* gateway = new QWidget;
  auto* f3 = new QFormLayout(gateway);
  f3->addRow("Log Trafik", log_trafik_);
  f3->addRow("Batas Kirim / menit", batas_kirim_);
  f3->addRow("Versi Client", versi_client_);
  f3->addRow("Start Otomatis", start_otomatis_);
  f3->addRow("Saat Ditutup", saat_tutup_);

  auto* tabs = new QTabWidget(this);
  tabs->setObjectName("tabs");
  tabs->addTab(settings, "Settings");
  tabs->addTab(irs, "IRS");
  tabs->addTab(gateway, "Gateway");

  problem_ = new QLabel(this);
  problem_->setObjectName("problem");
  problem_->setWordWrap(true);
  problem_->setStyleSheet("color: #B71C1C;");
  problem_->hide();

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
  layout->addWidget(problem_, 0);
  layout->addWidget(buttons, 0);
}

bool SettingsWindow::Save() {
  // The operator's settings are checked first; a bad one is marked and
  // named, and the file stays as it is.
  const std::string batas = S(batas_kirim_->text().trimmed());
  const std::string versi = S(versi_client_->text().trimmed());
  const util::Error bad_batas = CheckBatasKirim(batas);
  const util::Error bad_versi = CheckVersiClient(versi);
  const QString mark = "QLineEdit { border: 1px solid #D32F2F; }";
  // An empty style sheet takes away the mark of an earlier attempt once the field passes.
  batas_kirim_->setStyleSheet(bad_batas.ok() ? QString() : mark);
  versi_client_->setStyleSheet(bad_versi.ok() ? QString() : mark);
  QStringList problems;
  // Both messages are collected, so two bad fields show up in one attempt.
  if (!bad_batas.ok()) problems << Q(bad_batas.Message());
  if (!bad_versi.ok()) problems << Q(bad_versi.Message());
  problem_->setText(problems.join("\n"));
  problem_->setVisible(!problems.isEmpty());
  if (!problems.isEmpty()) return false;

  // Starts from a default Config, not the loaded one: a new setting must be copied here too, or
  // saving passes on its default.
  Config c;
  c.UserTerminal = S(user_terminal_->text());
  c.PesanProses = S(pesan_proses_->toPlainText());
  c.AlamatIrs = S(alamat_->text());
  c.PortIrs = S(port_->text());
  c.UsernameIrs = S(username_->text());
  c.PasswordIrs = S(password_->text());
  c.NamaIrs = S(nama_->text());
  c.LogTrafik = log_trafik_->isChecked();
  // Empty text means 0, as std::stoi would throw on it. Other text gets here only after
  // CheckBatasKirim accepted it, already trimmed: " 25 " is checked as "25" and stored as 25.
  c.BatasKirim = batas.empty() ? 0 : std::stoi(batas);
  c.VersiClient = versi;
  c.StartOtomatis = start_otomatis_->isChecked();
  c.SaatTutup = S(saat_tutup_->currentData().toString());
  util::Error err = SaveConfig(c);
  if (!err.ok()) Diagnostic(err.Message());
  return err.ok();
}

SettingsWindow* ShowPengaturan(QApplication&) {
  auto* w = new SettingsWindow();
  // Closing deletes the window, so the returned pointer must not be used after that.
  w->setAttribute(Qt::WA_DeleteOnClose);
  w->setWindowIcon(QIcon(":/favicon.png"));
  w->show();
  return w;
}

}  // namespace app::ui
