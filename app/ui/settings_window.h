#pragma once

#include <QWidget>

class QApplication;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;

namespace app::ui {

// "Pengaturan": the seven settings in two tabs, the operator's settings in
// a third ("Gateway"), "Batal" and "Simpan". A field that is not valid is
// marked and named, and nothing is saved until it is.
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
  QCheckBox* logTrafik() const { return log_trafik_; }
  QLineEdit* batasKirim() const { return batas_kirim_; }
  QLineEdit* versiClient() const { return versi_client_; }
  QCheckBox* startOtomatis() const { return start_otomatis_; }
  QComboBox* saatTutup() const { return saat_tutup_; }
  QLabel* problem() const { return problem_; }

  // Saves when every field is valid; true when saved.
  bool Save();

 private:
  QLineEdit* user_terminal_;
  QPlainTextEdit* pesan_proses_;
  QLineEdit* alamat_;
  QLineEdit* port_;
  QLineEdit* username_;
  QLineEdit* password_;
  QLineEdit* nama_;
  QCheckBox* log_trafik_;
  QLineEdit* batas_kirim_;
  QLineEdit* versi_client_;
  QCheckBox* start_otomatis_;
  QComboBox* saat_tutup_;
  QLabel* problem_;
};

SettingsWindow* ShowPengaturan(QApplication& app);

}  // namespace app::ui
