// The one-line log form of a node.
#include <algorithm>

#include "binary/node.h"
#include "util/format.h"

namespace binary {
namespace {

constexpr size_t kMaxHexContent = 128;

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when the
// bytes are not valid UTF-8 (overlong forms, surrogates and values above
// U+10FFFF included).
size_t DecodeRune(const uint8_t* s, size_t n, size_t i, uint32_t& rune) {
  const uint8_t b0 = s[i];
  if (b0 < 0x80) {
    rune = b0;
    return 1;
  }
  auto cont = [&](size_t k) { return i + k < n && (s[i + k] & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1)) return 0;
    rune = ((b0 & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    rune = ((b0 & 0x0Fu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu);
    if (rune < 0x800 || (rune >= 0xD800 && rune <= 0xDFFF)) return 0;
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    rune = ((b0 & 0x07u) << 18) | ((s[i + 1] & 0x3Fu) << 12) | ((s[i + 2] & 0x3Fu) << 6) |
           (s[i + 3] & 0x3Fu);
    if (rune < 0x10000 || rune > 0x10FFFF) return 0;
    return 4;
  }
  return 0;
}

// Printable: graphic characters and the plain space. Controls, format
// characters, separators other than U+0020, private-use characters and
// noncharacters are not.
bool IsPrintable(uint32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r < 0xA0) return false;                     // C1 controls
  if (r == 0xA0 || r == 0xAD) return false;       // no-break space, soft hyphen
  if (r >= 0x600 && r <= 0x605) return false;     // Arabic number signs (format)
  if (r == 0x61C || r == 0x6DD || r == 0x70F || r == 0x180E) return false;
  if (r == 0x1680) return false;                  // ogham space
  if (r >= 0x2000 && r <= 0x200F) return false;   // spaces, zero-width, marks
  if (r >= 0x2028 && r <= 0x202F) return false;   // separators, embeddings
  if (r >= 0x205F && r <= 0x206F) return false;   // math space, invisible ops
  if (r == 0x3000) return false;                  // ideographic space
  if (r >= 0xE000 && r <= 0xF8FF) return false;   // private use
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;   // noncharacters
  if (r == 0xFEFF) return false;                  // byte order mark
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;   // interlinear annotation
  if ((r & 0xFFFE) == 0xFFFE) return false;       // U+xxFFFE / U+xxFFFF
  if (r >= 0xE0000 && r <= 0xE007F) return false; // tags
  if (r >= 0xF0000) return false;                 // supplementary private use
  return true;
}

bool IsPrintableText(const Bytes& b) {
  const uint8_t* s = b.data();
  const size_t n = b.size();
  for (size_t i = 0; i < n;) {
    uint32_t r;
    const size_t len = DecodeRune(s, n, i, r);
    if (len == 0 || !IsPrintable(r)) return false;
    i += len;
  }
  return true;
}

void AppendEscapedLines(std::string& out, std::string_view s) {
  for (char c : s) {
    if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

void AppendAttributes(std::string& out, const AttrMap& attrs) {
  if (attrs.empty()) return;
  std::vector<std::string> pieces;
  pieces.reserve(attrs.size());
  for (const auto& [name, value] : attrs) {
    pieces.push_back(fmt::format("{}=\"{}\"", name, value));
  }
  std::sort(pieces.begin(), pieces.end());
  for (const std::string& p : pieces) {
    out += ' ';
    out += p;
  }
}

void AppendXML(std::string& out, const Node& n);

void AppendContent(std::string& out, const Value& content) {
  if (const Nodes* children = content.AsNodes()) {
    for (const Node& child : *children) AppendXML(out, child);
  } else if (const Bytes* bytes = content.AsBytes()) {
    if (bytes->empty()) return;
    if (IsPrintableText(*bytes)) {
      out.append(bytes->view());
    } else if (bytes->size() <= kMaxHexContent) {
      out += util::HexEncode(bytes->span());
    } else {
      out += fmt::format("<!-- {} bytes -->", bytes->size());
    }
  } else {
    AppendEscapedLines(out, fmt::format("{}", content));
  }
}

void AppendXML(std::string& out, const Node& n) {
  out += '<';
  out += n.Tag;
  AppendAttributes(out, n.Attrs);
  if (n.Content.IsNull()) {
    out += "/>";
    return;
  }
  out += '>';
  AppendContent(out, n.Content);
  out += "</";
  out += n.Tag;
  out += '>';
}

}  // namespace

std::string Node::XMLString() const {
  std::string out;
  AppendXML(out, *this);
  return out;
}

}  // namespace binary
