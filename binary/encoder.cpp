// Encoder: appends one node to a growing byte buffer.
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "binary/codec.h"
#include "binary/token.h"
#include "util/format.h"

namespace binary {
namespace {

using namespace token;  // NOLINT: wire markers

constexpr size_t kMaxPackedLength = 127;

inline bool IsNibbleChar(char c) { return (c >= '0' && c <= '9') || c == '-' || c == '.'; }
inline bool IsHexChar(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

inline uint8_t NibbleCode(char c) {
  if (c == '-') return 10;
  if (c == '.') return 11;
  return static_cast<uint8_t>(c - '0');
}
inline uint8_t HexCode(char c) {
  if (c >= 'A') return static_cast<uint8_t>(c - 'A' + 10);
  return static_cast<uint8_t>(c - '0');
}

class Encoder {
 public:
  explicit Encoder(std::vector<uint8_t>& out) : out_(out) {}

  void WriteNode(const Node& n) {
    if (n.Tag == "0") {
      Byte(kList8);
      Byte(kListEmpty);
      return;
    }
    size_t attrs = 0;
    for (const auto& [name, value] : n.Attrs) {
      if (Written(value)) ++attrs;
    }
    const bool has_content = !n.Content.IsNull();
    ListStart(1 + 2 * attrs + (has_content ? 1 : 0));
    String(n.Tag);
    for (const auto& [name, value] : n.Attrs) {
      if (!Written(value)) continue;
      String(name);
      Item(value);
    }
    if (has_content) Item(n.Content);
  }

 private:
  // Attributes with a null or empty-text value are left out entirely.
  static bool Written(const Value& v) {
    if (v.IsNull()) return false;
    const std::string* s = v.AsString();
    return s == nullptr || !s->empty();
  }

  void Byte(uint8_t b) { out_.push_back(b); }
  void Raw(const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    out_.insert(out_.end(), p, p + n);
  }

  void ListStart(size_t n) {
    if (n == 0) {
      Byte(kListEmpty);
    } else if (n < 256) {
      Byte(kList8);
      Byte(static_cast<uint8_t>(n));
    } else if (n < 65536) {
      Byte(kList16);
      Byte(static_cast<uint8_t>(n >> 8));
      Byte(static_cast<uint8_t>(n));
    } else {
      // Two bytes cannot hold the count; writing it truncated would corrupt
      // the stream silently.
      util::Fatal(fmt::format("list is too large: {}", n));
    }
  }

  void LengthHeader(size_t n) {
    if (n < 256) {
      Byte(kBinary8);
      Byte(static_cast<uint8_t>(n));
    } else if (n < (size_t{1} << 20)) {
      Byte(kBinary20);
      Byte(static_cast<uint8_t>((n >> 16) & 0x0F));
      Byte(static_cast<uint8_t>(n >> 8));
      Byte(static_cast<uint8_t>(n));
    } else if (n < (size_t{1} << 31) - 1) {
      Byte(kBinary32);
      Byte(static_cast<uint8_t>(n >> 24));
      Byte(static_cast<uint8_t>(n >> 16));
      Byte(static_cast<uint8_t>(n >> 8));
      Byte(static_cast<uint8_t>(n));
    } else {
      util::Fatal(fmt::format("length is too large: {}", n));
    }
  }

  void Pack(std::string_view s, uint8_t marker, uint8_t (*code)(char)) {
    const size_t n = s.size();
    if (n > kMaxPackedLength) util::Fatal(fmt::format("too many bytes to pack: {}", n));
    const size_t pairs = n / 2;
    const size_t bytes = (n + 1) / 2;
    const size_t at = out_.size();
    out_.resize(at + 2 + bytes);
    uint8_t* p = out_.data() + at;
    p[0] = marker;
    p[1] = static_cast<uint8_t>(bytes | ((n & 1) ? 0x80 : 0));
    p += 2;
    for (size_t i = 0; i < pairs; ++i) {
      p[i] = static_cast<uint8_t>((code(s[2 * i]) << 4) | code(s[2 * i + 1]));
    }
    if (n & 1) p[pairs] = static_cast<uint8_t>((code(s[n - 1]) << 4) | 0x0F);
  }

  void String(std::string_view s) {
    TokenRef ref = Lookup(s);
    if (ref.kind == TokenRef::kSingle) {
      Byte(ref.index);
      return;
    }
    if (ref.kind == TokenRef::kDouble) {
      Byte(static_cast<uint8_t>(kDictionary0 + ref.dictionary));
      Byte(ref.index);
      return;
    }
    if (s.size() <= kMaxPackedLength) {
      bool nibble = true, hex = true;
      for (char c : s) {
        nibble = nibble && IsNibbleChar(c);
        hex = hex && IsHexChar(c);
        if (!nibble && !hex) break;
      }
      if (nibble) return Pack(s, kNibble8, NibbleCode);
      if (hex) return Pack(s, kHex8, HexCode);
    }
    LengthHeader(s.size());
    Raw(s.data(), s.size());
  }

  void JID(const types::JID& jid) {
    const bool default_server = jid.Server == types::kDefaultUserServer;
    if ((default_server && jid.Device != 0) || jid.Server == types::kHiddenUserServer ||
        jid.Server == types::kHostedServer) {
      Byte(kADJID);
      Byte(jid.ActualAgent());
      Byte(static_cast<uint8_t>(jid.Device));
      String(jid.User);
    } else if (jid.Server == types::kMessengerServer) {
      Byte(kFBJID);
      String(jid.User);
      Uint16(jid.Device);
      String(jid.Server);
    } else if (jid.Server == types::kInteropServer) {
      Byte(kInteropJID);
      String(jid.User);
      Uint16(jid.Device);
      Uint16(jid.Integrator);
      String(jid.Server);
    } else {
      Byte(kJIDPair);
      if (jid.User.empty()) {
        Byte(kListEmpty);
      } else {
        String(jid.User);
      }
      String(jid.Server);
    }
  }

  void Uint16(uint16_t v) {
    Byte(static_cast<uint8_t>(v >> 8));
    Byte(static_cast<uint8_t>(v));
  }

  template <class T>
  void Decimal(T v) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof(buf), v);
    String(std::string_view(buf, static_cast<size_t>(res.ptr - buf)));
  }

  void Item(const Value& v) {
    std::visit(
        [this](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::monostate>) {
            Byte(kListEmpty);
          } else if constexpr (std::is_same_v<T, std::string>) {
            String(x);
          } else if constexpr (std::is_same_v<T, types::JID>) {
            JID(x);
          } else if constexpr (std::is_same_v<T, bool>) {
            String(x ? "true" : "false");
          } else if constexpr (std::is_integral_v<T>) {
            Decimal(x);
          } else if constexpr (std::is_same_v<T, Bytes>) {
            LengthHeader(x.size());
            Raw(x.data(), x.size());
          } else if constexpr (std::is_same_v<T, Nodes>) {
            ListStart(x.size());
            for (const Node& child : x) WriteNode(child);
          } else {
            // Every kind a Value can hold is handled above; a new kind
            // must be given its wire form before it compiles.
            static_assert(sizeof(T) == 0, "unsupported payload type");
          }
        },
        v.storage());
  }

  std::vector<uint8_t>& out_;
};

// An upper bound of the encoded size, so the output grows once.
size_t EstimateValue(const Value& v);

size_t EstimateNode(const Node& n) {
  size_t size = 4 + n.Tag.size();
  for (const auto& [name, value] : n.Attrs) size += 5 + name.size() + EstimateValue(value);
  return size + EstimateValue(n.Content);
}

size_t EstimateValue(const Value& v) {
  return std::visit(
      [](const auto& x) -> size_t {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return 5 + x.size();
        } else if constexpr (std::is_same_v<T, types::JID>) {
          return 16 + x.User.size() + x.Server.size();
        } else if constexpr (std::is_same_v<T, Bytes>) {
          return 5 + x.size();
        } else if constexpr (std::is_same_v<T, Nodes>) {
          size_t size = 3;
          for (const Node& child : x) size += EstimateNode(child);
          return size;
        } else {
          return 24;
        }
      },
      v.storage());
}

}  // namespace

void EncodeNode(const Node& node, std::vector<uint8_t>& out) { Encoder(out).WriteNode(node); }

std::vector<uint8_t> Marshal(const Node& node) {
  std::vector<uint8_t> out;
  out.reserve(1 + EstimateNode(node));
  out.push_back(0);  // flags: not compressed
  EncodeNode(node, out);
  return out;
}

}  // namespace binary
