/*
 * Parses dotenv text in one forward pass. Run cuts the text into lines, splits each at its first
 * '=' and passes unquoted and double-quoted values to Expand, which calls Substitute for
 * variables. An entry enters entries_ and latest_ only once its value is complete, so a reference
 * sees just the keys read before it. The first error ends the parse without returning entries.
 * Lookups later scan the finished vector and need no parser.
 */
#include "app/dotenv.h"

#include <algorithm>
#include <cctype>
#include <unordered_map>

#include "util/format.h"

namespace app {

namespace {

// '\n' is left out because Run cuts lines there first; '\r' is in, so that lines ending in "\r\n"
// lose it when trimmed.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Narrower than IsKeyChar: a key such as "db.host" can be defined but not referenced, and "$PORTs"
// reads PORT and leaves the "s".
bool IsNameChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

bool IsKeyChar(char c) {
  // The cast is needed because isalnum is undefined for negative values, which bytes above 127
  // have where char is signed.
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-';
}

// Counts from 1. It scans the text from its start, so Run calls it just when building an error.
size_t LineOf(std::string_view text, size_t pos) {
  return 1 + static_cast<size_t>(std::count(text.begin(), text.begin() + pos, '\n'));
}

// Good for one Run, which moves the entries out. The text is not copied and must outlive that
// call.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  util::Result<DotenvEntries> Run();

 private:
  // Writes `v` to `out` with $NAME / ${NAME} replaced by values read
  // earlier and "\$" kept as '$'; in double-quoted values the backslash
  // escapes are expanded in the same pass, so that no character is read
  // twice.
  util::Error Expand(std::string_view key, std::string_view v, bool double_quoted,
                     std::string* out);
  util::Error Substitute(std::string_view key, std::string_view name, std::string* out);

  std::string_view text_;
  DotenvEntries entries_;
  // Indexes rather than pointers, because entries_ may move its elements as it grows.
  std::unordered_map<std::string, size_t> latest_;  // key -> index of its last entry
  // Runs over the whole text and is not reset between values.
  size_t expanded_ = 0;                             // bytes added by substitutions
};

util::Error Parser::Substitute(std::string_view key, std::string_view name, std::string* out) {
  auto it = latest_.find(std::string(name));
  // An unknown name adds nothing and is no error.
  if (it == latest_.end()) return util::Error();
  const std::string& value = entries_[it->second].value;
  // Each value may repeat earlier ones many times over: without a bound a
  // few lines grow without limit.
  if (value.size() > kMaxDotenvExpansion - expanded_) {
    return util::NewError("expanding variables in {} exceeds {} bytes", key, kMaxDotenvExpansion);
  }
  // The check above keeps expanded_ within the limit, so its subtraction cannot wrap. With
  // 1,048,000 of the 1,048,576 bytes used, a value of 576 bytes still fits and one of 577 fails.
  expanded_ += value.size();
  // The value was expanded when it was read and goes straight to the output, so a '$' inside it is
  // not looked at again.
  out->append(value);
  return util::Error();
}

util::Error Parser::Expand(std::string_view key, std::string_view v, bool double_quoted,
                           std::string* out) {
  out->reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    // A backslash that ends the value has nothing to escape and is copied like other text.
    if (c == '\\' && i + 1 < v.size()) {
      char n = v[i + 1];
      if (n == '$') {
        *out += '$';
        ++i;
        continue;
      }
      // Outside double quotes the backslash is ordinary: C:\new stays as written.
      if (double_quoted) {
        ++i;
        switch (n) {
          case 'n':
            *out += '\n';
            break;
          case 'r':
            *out += '\r';
            break;
          case 't':
            *out += '\t';
            break;
          case '"':
            *out += '"';
            break;
          case '\\':
            *out += '\\';
            break;
          // An unknown escape keeps its backslash, so "\d" stays "\d".
          default:
            *out += '\\';
            *out += n;
        }
        continue;
      }
    }
    if (c == '$' && i + 1 < v.size()) {
      if (v[i + 1] == '{') {
        size_t close = v.find('}', i + 2);
        if (close != std::string_view::npos) {
          std::string_view name = v.substr(i + 2, close - i - 2);
          // With no closing brace or an unfit name, the '$' is copied and the rest is read as
          // plain text: "${a}" stays "${a}".
          if (!name.empty() && std::all_of(name.begin(), name.end(), IsNameChar)) {
            if (util::Error e = Substitute(key, name, out); !e.ok()) return e;
            i = close;
            continue;
          }
        }
      } else if (IsNameChar(v[i + 1])) {
        size_t j = i + 1;
        while (j < v.size() && IsNameChar(v[j])) ++j;
        if (util::Error e = Substitute(key, v.substr(i + 1, j - i - 1), out); !e.ok()) return e;
        // The loop's own ++i then lands on the first character after the name. For "$AB-c", j
        // stops at 3, the name is "AB" and reading goes on at '-'.
        i = j - 1;
        continue;
      }
    }
    *out += c;
  }
  return util::Error();
}

util::Result<DotenvEntries> Parser::Run() {
  std::string_view text = text_;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    // A last line without a newline ends at the end of the text; next then lies past it and the
    // loop stops.
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view line = Trim(text.substr(pos, eol - pos));
    size_t next = eol + 1;
    if (line.empty() || line.front() == '#') {
      pos = next;
      continue;
    }
    if (line.substr(0, 7) == "export ") line = Trim(line.substr(7));
    // Later '=' characters belong to the value: "URL=a=b" gives "a=b".
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      // Possibly a piece of a value broken over lines: never shown.
      return util::NewError("unexpected text on line {}: expected KEY=value", LineOf(text, pos));
    }
    std::string_view key = Trim(line.substr(0, eq));
    for (char c : key) {
      if (!IsKeyChar(c)) {
        return util::NewError("unexpected character {:?} in variable name {:?} on line {}",
                              std::string(1, c), std::string(key), LineOf(text, pos));
      }
    }
    if (key.empty()) return util::NewError("missing variable name on line {}", LineOf(text, pos));
    // The value starts after '=' in the original text so that quoted values
    // can run across lines.
    size_t after_eq = static_cast<size_t>(line.data() - text.data()) + eq + 1;
    // The scan stops at eol, so an empty value does not pick up the next line. In "A=  x" at the
    // start of the text, after_eq is 2 and vstart becomes 4.
    size_t vstart = after_eq;
    while (vstart < eol && IsSpace(text[vstart])) ++vstart;
    DotenvEntry entry;
    entry.key = std::string(key);
    if (vstart < eol && (text[vstart] == '"' || text[vstart] == '\'')) {
      char q = text[vstart];
      size_t close = std::string_view::npos;
      for (size_t i = vstart + 1; i < text.size(); ++i) {
        // Skipping the escaped character keeps \" from closing the value. In single quotes a
        // backslash has no such effect.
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
        return util::NewError("unterminated quoted value for {} on line {}", key,
                              LineOf(text, pos));
      }
      std::string_view inner = text.substr(vstart + 1, close - vstart - 1);
      if (q == '"') {
        entry.double_quoted = true;
        if (util::Error e = Expand(key, inner, true, &entry.value); !e.ok()) return e;
      } else {
        entry.value = std::string(inner);
      }
      size_t after = text.find('\n', close);
      // Parsing resumes on the line after the closing quote, so the inner lines of a long value
      // are not taken for keys.
      next = after == std::string_view::npos ? text.size() : after + 1;
    } else {
      std::string_view raw = text.substr(vstart, eol - vstart);
      // A '#' after white space starts a comment, also the first one after
      // "= ".
      for (size_t i = 0; i < raw.size(); ++i) {
        // "A=b #c" gives "b" and "A= #c" gives nothing, while "A=b#c" and "A=#c" keep the '#'.
        bool after_space = i > 0 ? IsSpace(raw[i - 1]) : vstart > after_eq;
        if (raw[i] == '#' && after_space) {
          raw = raw.substr(0, i);
          break;
        }
      }
      // Trimmed before expansion, so white space that comes from a variable's value survives.
      if (util::Error e = Expand(key, Trim(raw), false, &entry.value); !e.ok()) return e;
    }
    // The size before push_back is the new entry's index. This must come before the move below
    // empties entry.key, and after Expand, so that "A=$A" reads the earlier A.
    latest_[entry.key] = entries_.size();
    entries_.push_back(std::move(entry));
    pos = next;
  }
  return std::move(entries_);
}

}  // namespace

// The pointer refers into entries and is good only until that vector changes or goes away.
const DotenvEntry* DotenvFind(const DotenvEntries& entries, std::string_view key) {
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (it->key == key) return &*it;
  }
  return nullptr;
}

// A missing key and an empty value look the same here; DotenvFind tells them apart.
std::string DotenvLookup(const DotenvEntries& entries, std::string_view key) {
  const DotenvEntry* e = DotenvFind(entries, key);
  return e ? e->value : std::string();
}

util::Result<DotenvEntries> ParseDotenv(std::string_view text) { return Parser(text).Run(); }

}  // namespace app
