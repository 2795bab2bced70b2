#pragma once

#include <QWidget>

class QApplication;
class QLineEdit;
class QPlainTextEdit;

namespace app::ui {

// "Pengaturan": the seven settings in two tabs, "Batal" and "Simpan".
class SettingsWindow : public QWidget {
 public:
  SettingsWindow();

  QLineEdit* userTerminal() const { return user_terminal_; }
  QPlainTextEdit* pesanProses() const { return pesan_proses_; }
  QLineEdit* alamat() const { return alamat_; }
  QLineEdit* port() const { return port_; }
  QLineEdit* username() const { return username_; }
  QLineEdit* password() const { return password_; }
  QLineEdit* nama() const { return nama_; }

  void Save();

 private:
  QLineEdit* user_terminal_;
  QPlainTextEdit* pesan_proses_;
  QLineEdit* alamat_;
  QLineEdit* port_;
  QLineEdit* username_;
  QLineEdit* password_;
  QLineEdit* nama_;
};

SettingsWindow* ShowPengaturan(QApplication& app);

}  // namespace app::ui
