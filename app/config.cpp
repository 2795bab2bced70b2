#include "app/config.h"

#include <cctype>
#include <cerrno>
#include <optional>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/dotenv.h"
#include "client/connection/client_version.h"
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

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (IsBlank(s[b]) || s[b] == '\n')) ++b;
  while (e > b && (IsBlank(s[e - 1]) || s[e - 1] == '\n')) --e;
  return s.substr(b, e - b);
}

// "1", "ya", "true", "on" and "yes" are on; "0", "tidak", "false", "off"
// and "no" are off; empty is the default.
std::optional<bool> ParseSwitch(const std::string& text, bool dflt) {
  std::string t = Trim(text);
  for (char& ch : t) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (t.empty()) return dflt;
  if (t == "1" || t == "ya" || t == "true" || t == "on" || t == "yes") return true;
  if (t == "0" || t == "tidak" || t == "false" || t == "off" || t == "no") return false;
  return std::nullopt;
}

// An invalid value leaves the default and is noted (never echoed: the
// reader's texts do not repeat values).
void ReadOperatorSettings(const DotenvEntries& kv, Config* c) {
  const Config d;
  auto note = [&](const char* key, const std::string& why) {
    c->Invalid.push_back(fmt::format("Pengaturan {} tidak valid: {}", key, why));
  };
  if (auto v = ParseSwitch(ValueOf(kv, kLogTrafikKey), d.LogTrafik)) {
    c->LogTrafik = *v;
  } else {
    note(kLogTrafikKey, "isi 1 atau 0; memakai 1");
  }
  if (auto v = ParseSwitch(ValueOf(kv, kStartOtomatisKey), d.StartOtomatis)) {
    c->StartOtomatis = *v;
  } else {
    note(kStartOtomatisKey, "isi 1 atau 0; memakai 0");
  }
  const std::string batas = Trim(ValueOf(kv, kBatasKirimKey));
  if (util::Error err = CheckBatasKirim(batas); !err.ok()) {
    note(kBatasKirimKey, fmt::format("isi angka 0 sampai {}; memakai 0 (tanpa batas)", kMaxBatasKirim));
  } else if (!batas.empty()) {
    c->BatasKirim = std::stoi(batas);
  }
  const std::string versi = Trim(ValueOf(kv, kVersiClientKey));
  if (util::Error err = CheckVersiClient(versi); !err.ok()) {
    note(kVersiClientKey,
         fmt::format("isi tiga angka seperti {}; memakai versi bawaan", client::kClientVersion.String()));
  } else {
    c->VersiClient = versi;
  }
  const std::string tutup = Trim(ValueOf(kv, kSaatTutupKey));
  if (tutup.empty() || tutup == kSaatTutupTray || tutup == kSaatTutupBerhenti) {
    c->SaatTutup = tutup;
  } else {
    note(kSaatTutupKey, fmt::format("isi {} atau {}; memakai pertanyaan saat menutup", kSaatTutupTray,
                                    kSaatTutupBerhenti));
  }
}

}  // namespace

Config DefaultConfig() {
  // The database password default is the reseller server's factory setting;
  // it is only a default written into a new `.env`, which the operator
  // changes in the settings window.
  return Config{"rezavarevizuvu", "Pesan anda sedang diproses...", "localhost", "3307", "irs",
                "k9vl2wq", "avr"};
}

util::Error CheckBatasKirim(const std::string& text) {
  const std::string t = Trim(text);
  if (t.empty()) return {};
  if (t.size() > 9 || t.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(t) > kMaxBatasKirim) {
    return util::NewError("{} harus angka 0 sampai {} (0 = tanpa batas)", kBatasKirimKey,
                          kMaxBatasKirim);
  }
  return {};
}

util::Error CheckVersiClient(const std::string& text) {
  const std::string t = Trim(text);
  if (t.empty()) return {};
  if (!client::ParseClientVersion(t).ok()) {
    return util::NewError("{} harus tiga angka seperti {} (kosong = bawaan)", kVersiClientKey,
                          client::kClientVersion.String());
  }
  return {};
}

namespace {

std::string Body(const Config& c) {
  std::string body = fmt::format(
      "DIVARADI_USERTERMINAL={}\nDIVARADI_PESANPROSES={}\nDIVARADI_ALAMAT_IRS={}\nDIVARADI_PORT_"
      "IRS={}\nDIVARADI_USERNAME_IRS={}\nDIVARADI_PASSWORD_IRS={}\nDIVARADI_NAMA_IRS={}\n",
      EncodeValue(c.UserTerminal), EncodeValue(c.PesanProses), EncodeValue(c.AlamatIrs),
      EncodeValue(c.PortIrs), EncodeValue(c.UsernameIrs), EncodeValue(c.PasswordIrs),
      EncodeValue(c.NamaIrs));
  const Config d;
  if (c.LogTrafik != d.LogTrafik) body += fmt::format("{}={}\n", kLogTrafikKey, c.LogTrafik ? 1 : 0);
  if (c.BatasKirim != d.BatasKirim) body += fmt::format("{}={}\n", kBatasKirimKey, c.BatasKirim);
  if (c.VersiClient != d.VersiClient)
    body += fmt::format("{}={}\n", kVersiClientKey, EncodeValue(c.VersiClient));
  if (c.StartOtomatis != d.StartOtomatis)
    body += fmt::format("{}={}\n", kStartOtomatisKey, c.StartOtomatis ? 1 : 0);
  if (c.SaatTutup != d.SaatTutup)
    body += fmt::format("{}={}\n", kSaatTutupKey, EncodeValue(c.SaatTutup));
  return body;
}

}  // namespace

util::Error SaveConfig(const Config& c) {
  // The file holds the database password: owner-only.
  return platform::WritePrivateFile(kConfigFile, Body(c));
}

util::Error SaveConfig(const std::string& user_terminal, const std::string& pesan_proses,
                       const std::string& alamat_irs, const std::string& port_irs,
                       const std::string& username_irs, const std::string& password_irs,
                       const std::string& nama_irs) {
  // The operator's settings of a readable file stay as they are.
  Config c;
  std::error_code ec;
  if (std::filesystem::exists(kConfigFile, ec)) {
    if (auto old = GetConfig(); old.ok()) c = *old;
  }
  c.UserTerminal = user_terminal;
  c.PesanProses = pesan_proses;
  c.AlamatIrs = alamat_irs;
  c.PortIrs = port_irs;
  c.UsernameIrs = username_irs;
  c.PasswordIrs = password_irs;
  c.NamaIrs = nama_irs;
  return SaveConfig(c);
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
  ReadOperatorSettings(kv, &c);
  return c;
}

}  // namespace app
