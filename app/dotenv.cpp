#include "app/dotenv.h"

#include <cctype>

#include "util/format.h"

namespace app {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool IsNameChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

bool IsKeyChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-';
}

// Replaces $NAME / ${NAME} with values read earlier; "\$" keeps the text.
std::string Expand(std::string_view v, const DotenvEntries& earlier) {
  std::string out;
  out.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (c == '\\' && i + 1 < v.size() && v[i + 1] == '$') {
      // Escaped: drop the backslash, keep "$NAME" verbatim.
      out += '$';
      ++i;
      size_t j = i + 1;
      if (j < v.size() && v[j] == '{') {
        size_t close = v.find('}', j);
        if (close != std::string_view::npos) {
          out.append(v.substr(j, close - j + 1));
          i = close;
        }
      } else {
        while (j < v.size() && IsNameChar(v[j])) out += v[j++];
        i = j - 1;
      }
      continue;
    }
    if (c == '$' && i + 1 < v.size()) {
      if (v[i + 1] == '{') {
        size_t close = v.find('}', i + 2);
        if (close != std::string_view::npos) {
          std::string_view name = v.substr(i + 2, close - i - 2);
          bool valid = !name.empty();
          for (char n : name) valid = valid && IsNameChar(n);
          if (valid) {
            out += DotenvLookup(earlier, name);
            i = close;
            continue;
          }
        }
      } else if (IsNameChar(v[i + 1])) {
        size_t j = i + 1;
        while (j < v.size() && IsNameChar(v[j])) ++j;
        out += DotenvLookup(earlier, v.substr(i + 1, j - i - 1));
        i = j - 1;
        continue;
      }
    }
    out += c;
  }
  return out;
}

std::string Unescape(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\\' || i + 1 >= v.size()) {
      out += v[i];
      continue;
    }
    char n = v[++i];
    switch (n) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '$': out += "\\$"; break;  // left for Expand, which drops the backslash
      default:
        out += '\\';
        out += n;
    }
  }
  return out;
}

}  // namespace

std::string DotenvLookup(const DotenvEntries& entries, std::string_view key) {
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (it->first == key) return it->second;
  }
  return "";
}

util::Result<DotenvEntries> ParseDotenv(std::string_view text) {
  DotenvEntries entries;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view line = Trim(text.substr(pos, eol - pos));
    size_t next = eol + 1;
    if (line.empty() || line.front() == '#') {
      pos = next;
      continue;
    }
    if (line.substr(0, 7) == "export ") line = Trim(line.substr(7));
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      return util::NewError("unexpected character {:?} in variable name near {:?}", std::string(1, line.front()), std::string(line));
    }
    std::string_view key = Trim(line.substr(0, eq));
    for (char c : key) {
      if (!IsKeyChar(c)) {
        return util::NewError("unexpected character {:?} in variable name near {:?}", std::string(1, c), std::string(line));
      }
    }
    // The value starts after '=' in the original text so that quoted values
    // can run across lines.
    size_t vstart = static_cast<size_t>(line.data() - text.data()) + eq + 1;
    while (vstart < eol && IsSpace(text[vstart])) ++vstart;
    std::string value;
    if (vstart < text.size() && (text[vstart] == '"' || text[vstart] == '\'')) {
      char q = text[vstart];
      size_t close = std::string_view::npos;
      for (size_t i = vstart + 1; i < text.size(); ++i) {
        if (q == '"' && text[i] == '\\') {
          ++i;
          continue;
        }
        if (text[i] == q) {
          close = i;
          break;
        }
      }
      if (close == std::string_view::npos) {
        std::string_view rest = text.substr(vstart, eol - vstart);
        return util::NewError("unterminated quoted value {}", std::string(Trim(rest)));
      }
      std::string_view inner = text.substr(vstart + 1, close - vstart - 1);
      value = q == '"' ? Expand(Unescape(inner), entries) : std::string(inner);
      size_t after = text.find('\n', close);
      next = after == std::string_view::npos ? text.size() : after + 1;
    } else {
      std::string_view raw = text.substr(vstart, eol - vstart);
      for (size_t i = 1; i < raw.size(); ++i) {
        if (raw[i] == '#' && IsSpace(raw[i - 1])) {
          raw = raw.substr(0, i);
          break;
        }
      }
      value = Expand(Trim(raw), entries);
    }
    entries.emplace_back(std::string(key), std::move(value));
    pos = next;
  }
  return entries;
}

}  // namespace app
