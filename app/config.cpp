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

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

// Whether the value reads back unchanged when written bare (line feeds as
// backslash + 'n', as files have always held them).
bool FitsUnquoted(const std::string& s) {
  if (s.empty()) return true;
  if (IsBlank(s.front()) || IsBlank(s.back())) return false;
  if (s.front() == '"' || s.front() == '\'' || s.front() == '#') return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '$' || c == '\\' || c == '\r') return false;
    if (c == '#' && IsBlank(s[i - 1])) return false;
  }
  return true;
}

// One value as the reader takes it back exactly: bare where that is safe,
// otherwise in double quotes with every character the reader would change
// escaped.
std::string EncodeValue(const std::string& s) {
  std::string out;
  out.reserve(s.size() + 2);
  if (FitsUnquoted(s)) {
    for (char c : s) {
      if (c == '\n') {
        out += "\\n";
      } else {
        out += c;
      }
    }
    return out;
  }
  out += '"';
  for (char c : s) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '$':
        out += "\\$";
        break;
      default:
        out += c;
    }
  }
  out += '"';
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

// A double-quoted value has its escapes expanded by the reader already;
// bare values carry line feeds as backslash + 'n'.
std::string ValueOf(const DotenvEntries& kv, std::string_view key) {
  const DotenvEntry* e = DotenvFind(kv, key);
  if (!e) return "";
  return e->double_quoted ? e->value : UnescapeNewlines(e->value);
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
  std::string body = fmt::format(
      "DIVARADI_USERTERMINAL={}\nDIVARADI_PESANPROSES={}\nDIVARADI_ALAMAT_IRS={}\nDIVARADI_PORT_"
      "IRS={}\nDIVARADI_USERNAME_IRS={}\nDIVARADI_PASSWORD_IRS={}\nDIVARADI_NAMA_IRS={}\n",
      EncodeValue(user_terminal), EncodeValue(pesan_proses), EncodeValue(alamat_irs),
      EncodeValue(port_irs), EncodeValue(username_irs), EncodeValue(password_irs),
      EncodeValue(nama_irs));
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
  c.UserTerminal = ValueOf(kv, "DIVARADI_USERTERMINAL");
  c.PesanProses = ValueOf(kv, "DIVARADI_PESANPROSES");
  c.AlamatIrs = ValueOf(kv, "DIVARADI_ALAMAT_IRS");
  c.PortIrs = ValueOf(kv, "DIVARADI_PORT_IRS");
  c.UsernameIrs = ValueOf(kv, "DIVARADI_USERNAME_IRS");
  c.PasswordIrs = ValueOf(kv, "DIVARADI_PASSWORD_IRS");
  c.NamaIrs = ValueOf(kv, "DIVARADI_NAMA_IRS");
  return c;
}

}  // namespace app
