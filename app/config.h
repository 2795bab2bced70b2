// The gateway's seven settings and their file, `.env` in the working
// directory.
#pragma once

#include <string>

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

  bool operator==(const Config&) const = default;
};

inline constexpr const char* kConfigFile = ".env";

// The values written into a new `.env`.
Config DefaultConfig();

// Reads `.env` (creating it with the defaults when missing).
util::Result<Config> GetConfig();

// Writes the seven values to `.env` (mode 0600) so that GetConfig returns
// them exactly. A value the reader takes back unchanged is written bare,
// each line feed as backslash + 'n' (the form files have always had);
// any other value (leading or trailing blanks, a leading quote or '#', " #",
// '$', a backslash, a carriage return) is written in double quotes with
// backslash, quote, '$', line feed and carriage return escaped.
util::Error SaveConfig(const std::string& user_terminal, const std::string& pesan_proses,
                       const std::string& alamat_irs, const std::string& port_irs,
                       const std::string& username_irs, const std::string& password_irs,
                       const std::string& nama_irs);
inline util::Error SaveConfig(const Config& c) {
  return SaveConfig(c.UserTerminal, c.PesanProses, c.AlamatIrs, c.PortIrs, c.UsernameIrs,
                    c.PasswordIrs, c.NamaIrs);
}

}  // namespace app
