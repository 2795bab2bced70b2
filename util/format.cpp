#include "util/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace util {

namespace {

const char kHexLower[] = "0123456789abcdef";
const char kHexUpper[] = "0123456789ABCDEF";

// Length of a valid UTF-8 sequence starting at s[i], or 0 when invalid.
size_t Utf8Len(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t cp;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) { n = 2; cp = c & 0x1F; }
  else if ((c & 0xF0) == 0xE0) { n = 3; cp = c & 0x0F; }
  else if ((c & 0xF8) == 0xF0) { n = 4; cp = c & 0x07; }
  else return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) ||
      cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n;
}

}  // namespace

std::string HexEncode(std::span<const uint8_t> b, bool upper) {
  const char* digits = upper ? kHexUpper : kHexLower;
  std::string out;
  out.resize(b.size() * 2);
  for (size_t i = 0; i < b.size(); ++i) {
    out[2 * i] = digits[b[i] >> 4];
    out[2 * i + 1] = digits[b[i] & 15];
  }
  return out;
}

std::string HexEncode(std::string_view s, bool upper) {
  return HexEncode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()),
                   upper);
}

void Pad(std::string& out, std::string_view body, const FormatSpec& fs) {
  size_t width = fs.width > 0 ? static_cast<size_t>(fs.width) : 0;
  if (body.size() >= width) {
    out += body;
    return;
  }
  size_t fill = width - body.size();
  if (fs.minus) {
    out += body;
    out.append(fill, ' ');
  } else if (fs.zero) {
    // Zero padding goes after a sign.
    if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
      out += body[0];
      out.append(fill, '0');
      out += body.substr(1);
    } else {
      out.append(fill, '0');
      out += body;
    }
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t n = Utf8Len(s, i);
      if (n == 0) {
        out += "\\x";
        out += kHexLower[c >> 4];
        out += kHexLower[c & 15];
        ++i;
      } else {
        out += s.substr(i, n);
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\x";
          out += kHexLower[c >> 4];
          out += kHexLower[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

void FormatBadVerb(std::string& out, const FormatSpec& fs, std::string_view type,
                   std::string_view value) {
  out += "%!";
  out += fs.verb;
  out += '(';
  out += type;
  out += '=';
  out += value;
  out += ')';
}

void FormatString(std::string& out, std::string_view s, const FormatSpec& fs) {
  switch (fs.verb) {
    case 's':
    case 'v': {
      std::string_view body = s;
      if (fs.precision >= 0 && static_cast<size_t>(fs.precision) < body.size()) {
        body = body.substr(0, fs.precision);
      }
      if (fs.sharp && fs.verb == 'v') {
        Pad(out, Quote(body), fs);
      } else {
        Pad(out, body, fs);
      }
      return;
    }
    case 'q':
      Pad(out, Quote(s), fs);
      return;
    case 'x':
    case 'X':
      Pad(out, HexEncode(s, fs.verb == 'X'), fs);
      return;
    default:
      FormatBadVerb(out, fs, "string", s);
  }
}

void FormatBytes(std::string& out, std::span<const uint8_t> b, const FormatSpec& fs) {
  switch (fs.verb) {
    case 's':
      Pad(out, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()), fs);
      return;
    case 'q':
      Pad(out, Quote(std::string_view(reinterpret_cast<const char*>(b.data()), b.size())), fs);
      return;
    case 'x':
    case 'X':
      Pad(out, HexEncode(b, fs.verb == 'X'), fs);
      return;
    case 'v':
    case 'd': {
      std::string body;
      if (fs.sharp && fs.verb == 'v') {
        body = "[]byte{";
        for (size_t i = 0; i < b.size(); ++i) {
          if (i) body += ", ";
          body += "0x";
          char buf[4];
          std::snprintf(buf, sizeof buf, "%x", b[i]);
          body += buf;
        }
        body += '}';
      } else {
        body = "[";
        for (size_t i = 0; i < b.size(); ++i) {
          if (i) body += ' ';
          body += std::to_string(b[i]);
        }
        body += ']';
      }
      Pad(out, body, fs);
      return;
    }
    default:
      FormatBadVerb(out, fs, "[]uint8", HexEncode(b));
  }
}

namespace {
std::string UintText(uint64_t v, int base, bool upper) {
  char buf[80];
  auto r = std::to_chars(buf, buf + sizeof buf, v, base);
  std::string s(buf, r.ptr);
  if (upper) {
    for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  }
  return s;
}

void FormatInteger(std::string& out, bool negative, uint64_t mag, const FormatSpec& fs,
                   std::string_view type) {
  std::string digits;
  std::string prefix;
  switch (fs.verb) {
    case 'd':
    case 'v':
      digits = UintText(mag, 10, false);
      break;
    case 'x':
      digits = UintText(mag, 16, false);
      if (fs.sharp) prefix = "0x";
      break;
    case 'X':
      digits = UintText(mag, 16, true);
      if (fs.sharp) prefix = "0X";
      break;
    case 'o':
      digits = UintText(mag, 8, false);
      if (fs.sharp) prefix = "0";
      break;
    case 'b':
      digits = UintText(mag, 2, false);
      break;
    case 'c': {
      std::string s;
      uint32_t cp = static_cast<uint32_t>(mag);
      if (cp < 0x80) {
        s += static_cast<char>(cp);
      } else if (cp < 0x800) {
        s += static_cast<char>(0xC0 | (cp >> 6));
        s += static_cast<char>(0x80 | (cp & 0x3F));
      } else if (cp < 0x10000) {
        s += static_cast<char>(0xE0 | (cp >> 12));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
      } else {
        s += static_cast<char>(0xF0 | (cp >> 18));
        s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
      }
      Pad(out, s, fs);
      return;
    }
    default: {
      std::string v = (negative ? "-" : "") + UintText(mag, 10, false);
      FormatBadVerb(out, fs, type, v);
      return;
    }
  }
  if (fs.precision >= 0 && digits.size() < static_cast<size_t>(fs.precision)) {
    digits.insert(0, fs.precision - digits.size(), '0');
  }
  std::string body;
  if (negative) {
    body = "-";
  } else if (fs.plus) {
    body = "+";
  } else if (fs.space) {
    body = " ";
  }
  body += prefix;
  body += digits;
  Pad(out, body, fs);
}
}  // namespace

void FormatInt(std::string& out, int64_t v, const FormatSpec& fs, std::string_view type) {
  bool neg = v < 0;
  uint64_t mag = neg ? (~static_cast<uint64_t>(v) + 1) : static_cast<uint64_t>(v);
  FormatInteger(out, neg, mag, fs, type);
}

void FormatUint(std::string& out, uint64_t v, const FormatSpec& fs, std::string_view type) {
  FormatInteger(out, false, v, fs, type);
}

void FormatFloat(std::string& out, double v, const FormatSpec& fs, std::string_view type) {
  char buf[512];
  std::string body;
  if (std::isnan(v)) {
    body = "NaN";
  } else if (std::isinf(v)) {
    body = v > 0 ? "+Inf" : "-Inf";
  } else {
    switch (fs.verb) {
      case 'v':
      case 'g': {
        if (fs.precision >= 0) {
          std::snprintf(buf, sizeof buf, "%.*g", fs.precision, v);
          body = buf;
        } else {
          // Shortest text that reads back to the same value; exponent form
          // for very large or small magnitudes as the %v convention does.
          double a = std::fabs(v);
          std::to_chars_result r;
          if (a != 0 && (a < 1e-4 || a >= 1e21)) {
            r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
          } else {
            r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
          }
          body.assign(buf, r.ptr);
        }
        break;
      }
      case 'f':
      case 'F':
        std::snprintf(buf, sizeof buf, "%.*f", fs.precision >= 0 ? fs.precision : 6, v);
        body = buf;
        break;
      case 'e':
        std::snprintf(buf, sizeof buf, "%.*e", fs.precision >= 0 ? fs.precision : 6, v);
        body = buf;
        break;
      default:
        std::snprintf(buf, sizeof buf, "%g", v);
        FormatBadVerb(out, fs, type, buf);
        return;
    }
    if (fs.plus && v >= 0) body.insert(0, "+");
  }
  Pad(out, body, fs);
}

void FormatBool(std::string& out, bool v, const FormatSpec& fs) {
  if (fs.verb == 'v' || fs.verb == 't' || fs.verb == 's') {
    Pad(out, v ? "true" : "false", fs);
  } else {
    FormatBadVerb(out, fs, "bool", v ? "true" : "false");
  }
}

void FormatPointer(std::string& out, const void* p, const FormatSpec& fs) {
  if (p == nullptr && fs.verb != 'p') {
    Pad(out, "<nil>", fs);
    return;
  }
  std::string body = "0x" + UintText(reinterpret_cast<uintptr_t>(p), 16, false);
  Pad(out, body, fs);
}

void FormatError(std::string& out, const Error& e, const FormatSpec& fs) {
  switch (fs.verb) {
    case 'v':
    case 's':
    case 'w':
      Pad(out, e.Message(), fs);
      return;
    case 'q':
      Pad(out, Quote(e.Message()), fs);
      return;
    default:
      FormatBadVerb(out, fs, e.TypeName(), e.Message());
  }
}

namespace {
std::string ArgTypeName(const FormatArg& a) {
  return a.dynamic_type_name ? a.dynamic_type_name(a.ptr) : a.type_name();
}
}  // namespace

std::string VFormat(std::string_view fmt, std::span<const FormatArg> args,
                    std::vector<Error>* wrapped) {
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  size_t argi = 0;
  bool reordered = false;
  size_t i = 0;
  while (i < fmt.size()) {
    char c = fmt[i];
    if (c != '%') {
      size_t j = fmt.find('%', i);
      if (j == std::string_view::npos) j = fmt.size();
      out.append(fmt.substr(i, j - i));
      i = j;
      continue;
    }
    ++i;
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    FormatSpec fs;
    // Flags.
    for (; i < fmt.size(); ++i) {
      char f = fmt[i];
      if (f == '+') fs.plus = true;
      else if (f == '#') fs.sharp = true;
      else if (f == '-') fs.minus = true;
      else if (f == '0') fs.zero = true;
      else if (f == ' ') fs.space = true;
      else break;
    }
    auto parse_index = [&]() {
      if (i < fmt.size() && fmt[i] == '[') {
        size_t close = fmt.find(']', i);
        if (close != std::string_view::npos) {
          int n = 0;
          auto r = std::from_chars(fmt.data() + i + 1, fmt.data() + close, n);
          if (r.ec == std::errc() && r.ptr == fmt.data() + close && n >= 1) {
            argi = static_cast<size_t>(n - 1);
            reordered = true;
          }
          i = close + 1;
        }
      }
    };
    auto parse_num = [&](int& target) {
      if (i < fmt.size() && fmt[i] == '*') {
        ++i;
        if (argi < args.size()) {
          std::string tmp;
          FormatSpec d;
          d.verb = 'd';
          args[argi].fn(tmp, args[argi].ptr, d);
          int n = 0;
          std::from_chars(tmp.data(), tmp.data() + tmp.size(), n);
          target = n;
          ++argi;
        }
        return;
      }
      size_t start = i;
      while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') ++i;
      if (i > start) {
        int n = 0;
        std::from_chars(fmt.data() + start, fmt.data() + i, n);
        target = n;
      }
    };
    parse_index();
    parse_num(fs.width);
    if (fs.width < -1) {
      fs.minus = true;
      fs.width = -fs.width;
    }
    if (i < fmt.size() && fmt[i] == '.') {
      ++i;
      fs.precision = 0;
      parse_index();
      parse_num(fs.precision);
    }
    parse_index();
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    fs.verb = fmt[i++];
    if (fs.verb == '%') {
      out += '%';
      continue;
    }
    if (argi >= args.size()) {
      out += "%!";
      out += fs.verb;
      out += "(MISSING)";
      continue;
    }
    const FormatArg& a = args[argi++];
    if (fs.verb == 'T') {
      Pad(out, ArgTypeName(a), fs);
      continue;
    }
    if (fs.verb == 'w') {
      if (a.error != nullptr) {
        if (wrapped && *a.error) wrapped->push_back(*a.error);
        a.fn(out, a.ptr, fs);
      } else {
        // Not an error: formatted as a bad verb like the %w convention.
        std::string v;
        FormatSpec d;
        a.fn(v, a.ptr, d);
        FormatBadVerb(out, fs, ArgTypeName(a), v);
      }
      continue;
    }
    a.fn(out, a.ptr, fs);
  }
  if (!reordered && argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      out += ArgTypeName(args[k]);
      out += '=';
      FormatSpec d;
      args[k].fn(out, args[k].ptr, d);
    }
    out += ')';
  }
  return out;
}

}  // namespace util
