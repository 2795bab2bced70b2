#include "app/config.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/dotenv.h"
#include "app/platform/files.h"
#include "util/format.h"

namespace app {

namespace {

std::string EscapeNewlines(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string UnescapeNewlines(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == 'n') {
      out += '\n';
      ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

Config DefaultConfig() {
  // The database password default is the reseller server's factory setting;
  // it is only a default written into a new `.env`, which the operator
  // changes in the settings window.
  return Config{"rezavarevizuvu", "Pesan anda sedang diproses...", "localhost", "3307", "irs",
                "k9vl2wq", "avr"};
}

util::Error SaveConfig(const std::string& user_terminal, const std::string& pesan_proses,
                       const std::string& alamat_irs, const std::string& port_irs,
                       const std::string& username_irs, const std::string& password_irs,
                       const std::string& nama_irs) {
  std::string body = fmt::format("DIVARADI_USERTERMINAL={}\nDIVARADI_PESANPROSES={}\nDIVARADI_ALAMAT_IRS={}\nDIVARADI_PORT_IRS={}\nDIVARADI_USERNAME_IRS={}\nDIVARADI_PASSWORD_IRS={}\nDIVARADI_NAMA_IRS={}\n", EscapeNewlines(user_terminal), EscapeNewlines(pesan_proses), EscapeNewlines(alamat_irs), EscapeNewlines(port_irs), EscapeNewlines(username_irs), EscapeNewlines(password_irs), EscapeNewlines(nama_irs));
  // The file holds the database password: owner-only.
  return platform::WritePrivateFile(kConfigFile, body);
}

util::Result<Config> GetConfig() {
  std::error_code ec;
  if (!std::filesystem::exists(kConfigFile, ec)) {
    // A folder we cannot write to still reads as defaults below.
    (void)SaveConfig(DefaultConfig());
  }
  std::string text;
  if (util::Error e = platform::ReadWholeFile(kConfigFile, &text); !e.ok()) return e;
  auto parsed = ParseDotenv(text);
  if (!parsed.ok()) return parsed.error();
  const DotenvEntries& kv = *parsed;
  Config c;
  c.UserTerminal = UnescapeNewlines(DotenvLookup(kv, "DIVARADI_USERTERMINAL"));
  c.PesanProses = UnescapeNewlines(DotenvLookup(kv, "DIVARADI_PESANPROSES"));
  c.AlamatIrs = UnescapeNewlines(DotenvLookup(kv, "DIVARADI_ALAMAT_IRS"));
  c.PortIrs = UnescapeNewlines(DotenvLookup(kv, "DIVARADI_PORT_IRS"));
  c.UsernameIrs = UnescapeNewlines(DotenvLookup(kv, "DIVARADI_USERNAME_IRS"));
  c.PasswordIrs = UnescapeNewlines(DotenvLookup(kv, "DIVARADI_PASSWORD_IRS"));
  c.NamaIrs = UnescapeNewlines(DotenvLookup(kv, "DIVARADI_NAMA_IRS"));
  return c;
}

}  // namespace app
