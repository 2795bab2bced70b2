// The gateway's settings and their file, `.env` in the working directory:
// the seven of the reseller connection and the reply, and the operator's
// settings after them (each written only when it differs from its default,
// so a file of defaults keeps its seven lines).
#pragma once

#include <string>
#include <vector>

#include "util/error.h"
#include "util/result.h"

namespace app {

struct Config {
  std::string UserTerminal;
  std::string PesanProses;
  std::string AlamatIrs;
  std::string PortIrs;
  std::string UsernameIrs;
  std::string PasswordIrs;
  std::string NamaIrs;

  // "DIVARADI_LOG_TRAFIK": one line per relayed text in the log list.
  bool LogTrafik = true;
  // "DIVARADI_BATAS_KIRIM": at most this many outbox rows sent per minute;
  // 0 means no limit.
  int BatasKirim = 0;
  // "DIVARADI_VERSI_CLIENT": the client version announced to WhatsApp
  // (three numbers); empty means the built-in one.
  std::string VersiClient;
  // "DIVARADI_START_OTOMATIS": press "Start" at launch when wa.db holds a
  // linked device.
  bool StartOtomatis = false;
  // "DIVARADI_SAAT_TUTUP": what closing the main window does while a tray
  // is available: empty asks, "tray" keeps running there, "berhenti" stops.
  std::string SaatTutup;

  // What the reader found invalid in the operator's settings (the default
  // is used instead), one text per setting, for the log list.
  std::vector<std::string> Invalid;

  bool operator==(const Config&) const = default;
};

inline constexpr const char* kLogTrafikKey = "DIVARADI_LOG_TRAFIK";
inline constexpr const char* kBatasKirimKey = "DIVARADI_BATAS_KIRIM";
inline constexpr const char* kVersiClientKey = "DIVARADI_VERSI_CLIENT";
inline constexpr const char* kStartOtomatisKey = "DIVARADI_START_OTOMATIS";
inline constexpr const char* kSaatTutupKey = "DIVARADI_SAAT_TUTUP";
inline constexpr const char* kSaatTutupTray = "tray";
inline constexpr const char* kSaatTutupBerhenti = "berhenti";
// The largest rate limit accepted (texts per minute).
inline constexpr int kMaxBatasKirim = 100000;

// Validation of the operator's settings: an empty error when the text is
// acceptable (the settings window and the reader share them).
util::Error CheckBatasKirim(const std::string& text);
util::Error CheckVersiClient(const std::string& text);

inline constexpr const char* kConfigFile = ".env";

// The values written into a new `.env`.
Config DefaultConfig();

// Reads `.env` (creating it with the defaults when missing).
util::Result<Config> GetConfig();

// Writes the seven values to `.env` (mode 0600) so that GetConfig returns
// them exactly; the operator's settings already in the file are kept. A value the reader takes back unchanged is written bare,
// each line feed as backslash + 'n' (the form files have always had);
// any other value (leading or trailing blanks, a leading quote or '#', " #",
// '$', a backslash, a carriage return) is written in double quotes with
// backslash, quote, '$', line feed and carriage return escaped.
util::Error SaveConfig(const std::string& user_terminal, const std::string& pesan_proses,
                       const std::string& alamat_irs, const std::string& port_irs,
                       const std::string& username_irs, const std::string& password_irs,
                       const std::string& nama_irs);
// Writes every setting of c, the operator's ones after the seven lines and
// only where they differ from their defaults.
util::Error SaveConfig(const Config& c);

}  // namespace app
