// Encoder: one pass over the tree bounds the encoded size, the buffer grows
// once to that bound, and a second pass writes through a raw cursor with no
// per-byte capacity checks; the buffer is then cut to what was written.
#include <charconv>
#include <cstring>
#include <string>

#include "binary/codec.h"
#include "binary/token.h"
#include "binary/token_index.h"
#include "util/format.h"

namespace binary {
namespace {

using namespace token;  // NOLINT: wire markers

constexpr size_t kMaxPackedLength = 127;

// Packing table: the 4-bit code of each character, with kNotNibble set for
// characters outside the nibble alphabet ("0"-"9", "-", ".") and kNotHex
// for characters outside the hex alphabet ("0"-"9", "A"-"F"). The two
// alphabets share the digits' codes, so one pass packs and classifies.
constexpr uint8_t kNotNibble = 0x10;
constexpr uint8_t kNotHex = 0x20;

struct PackTable {
  uint8_t code[256] = {};
};

constexpr PackTable MakePackTable() {
  PackTable t;
  for (int c = 0; c < 256; ++c) t.code[c] = kNotNibble | kNotHex;
  for (int c = '0'; c <= '9'; ++c) t.code[c] = static_cast<uint8_t>(c - '0');
  t.code[static_cast<uint8_t>('-')] = 10 | kNotHex;
  t.code[static_cast<uint8_t>('.')] = 11 | kNotHex;
  for (int c = 'A'; c <= 'F'; ++c) t.code[c] = static_cast<uint8_t>((c - 'A' + 10) | kNotNibble);
  return t;
}
constexpr PackTable kPack = MakePackTable();

// Upper bounds of the encoded sizes. A string takes at most a 5-byte length
// header and its bytes (a token or a packed form is never longer); a JID at
// most its marker, two 2-byte numbers and its two parts as strings.
constexpr size_t kMaxStringOverhead = 5;
size_t BoundValue(const Value& v);

size_t BoundString(size_t n) { return kMaxStringOverhead + n; }

size_t BoundNode(const Node& n) {
  size_t size = 3 + BoundString(n.Tag.size());
  for (const auto& [name, value] : n.Attrs) size += BoundString(name.size()) + BoundValue(value);
  return size + BoundValue(n.Content);
}

size_t BoundValue(const Value& v) {
  const Value::Storage& s = v.storage();
  switch (s.index()) {
    case 0:  // null
      return 1;
    case 1:  // text
      return BoundString(std::get<1>(s).size());
    case 2: {  // JID
      const types::JID& j = std::get<2>(s);
      return 5 + BoundString(j.User.size()) + BoundString(j.Server.size());
    }
    case 8:  // bytes
      return BoundString(std::get<8>(s).size());
    case 9: {  // nodes
      size_t size = 3;
      for (const Node& child : std::get<9>(s)) size += BoundNode(child);
      return size;
    }
    default:  // integers (at most 20 characters) and booleans
      return BoundString(20);
  }
}

class Encoder {
 public:
  explicit Encoder(uint8_t* out) : p_(out) {}
  uint8_t* cursor() const { return p_; }

  void WriteNode(const Node& n) {
    if (n.Tag.size() == 1 && n.Tag[0] == '0') {
      p_[0] = kList8;
      p_[1] = kListEmpty;
      p_ += 2;
      return;
    }
    size_t attrs = 0;
    for (const auto& [name, value] : n.Attrs) attrs += Written(value);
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
    const Value::Storage& s = v.storage();
    if (s.index() == 0) return false;
    if (s.index() == 1) return !std::get<1>(s).empty();
    return true;
  }

  void Byte(uint8_t b) { *p_++ = b; }
  void Raw(const void* data, size_t n) {
    if (n != 0) std::memcpy(p_, data, n);
    p_ += n;
  }

  void ListStart(size_t n) {
    if (n == 0) {
      Byte(kListEmpty);
    } else if (n < 256) {
      p_[0] = kList8;
      p_[1] = static_cast<uint8_t>(n);
      p_ += 2;
    } else if (n < 65536) {
      p_[0] = kList16;
      p_[1] = static_cast<uint8_t>(n >> 8);
      p_[2] = static_cast<uint8_t>(n);
      p_ += 3;
    } else {
      // Two bytes cannot hold the count; writing it truncated would corrupt
      // the stream silently.
      util::Fatal(fmt::format("list is too large: {}", n));
    }
  }

  void LengthHeader(size_t n) {
    if (n < 256) {
      p_[0] = kBinary8;
      p_[1] = static_cast<uint8_t>(n);
      p_ += 2;
    } else if (n < (size_t{1} << 20)) {
      p_[0] = kBinary20;
      p_[1] = static_cast<uint8_t>((n >> 16) & 0x0F);
      p_[2] = static_cast<uint8_t>(n >> 8);
      p_[3] = static_cast<uint8_t>(n);
      p_ += 4;
    } else if (n < (size_t{1} << 31) - 1) {
      p_[0] = kBinary32;
      p_[1] = static_cast<uint8_t>(n >> 24);
      p_[2] = static_cast<uint8_t>(n >> 16);
      p_[3] = static_cast<uint8_t>(n >> 8);
      p_[4] = static_cast<uint8_t>(n);
      p_ += 5;
    } else {
      util::Fatal(fmt::format("length is too large: {}", n));
    }
  }

  // Writes the packed form of a text when all its characters are of one
  // packable alphabet (the nibble form first) and returns true; otherwise
  // returns false, having written nothing the cursor covers.
  bool TryPack(std::string_view s) {
    const size_t n = s.size();
    if (n > kMaxPackedLength) return false;
    const auto* in = reinterpret_cast<const uint8_t*>(s.data());
    const size_t pairs = n / 2;
    uint8_t* out = p_ + 2;
    unsigned seen = 0;
    for (size_t i = 0; i < pairs; ++i) {
      const uint8_t hi = kPack.code[in[2 * i]], lo = kPack.code[in[2 * i + 1]];
      seen |= hi | lo;
      if ((seen & (kNotNibble | kNotHex)) == (kNotNibble | kNotHex)) return false;
      out[i] = static_cast<uint8_t>((hi << 4) | (lo & 0x0F));
    }
    if (n & 1) {
      const uint8_t hi = kPack.code[in[n - 1]];
      seen |= hi;
      out[pairs] = static_cast<uint8_t>((hi << 4) | 0x0F);
    }
    uint8_t marker;
    if ((seen & kNotNibble) == 0) {
      marker = kNibble8;
    } else if ((seen & kNotHex) == 0) {
      marker = kHex8;
    } else {
      return false;
    }
    const size_t bytes = (n + 1) / 2;
    p_[0] = marker;
    p_[1] = static_cast<uint8_t>(bytes | ((n & 1) ? 0x80 : 0));
    p_ += 2 + bytes;
    return true;
  }

  // Tokens, the common case, are written inline; other texts take the
  // out-of-line path so the callers stay small.
  void String(std::string_view s) {
    const TokenRef ref = index::Find(s);
    if (ref.kind == TokenRef::kSingle) {
      Byte(ref.index);
    } else if (ref.kind == TokenRef::kDouble) {
      p_[0] = static_cast<uint8_t>(kDictionary0 + ref.dictionary);
      p_[1] = ref.index;
      p_ += 2;
    } else {
      NonToken(s);
    }
  }

  [[gnu::noinline]] void NonToken(std::string_view s) {
    if (TryPack(s)) return;
    LengthHeader(s.size());
    Raw(s.data(), s.size());
  }

  void JID(const types::JID& jid) {
    const std::string_view server = jid.Server;
    if ((server == types::kDefaultUserServer && jid.Device != 0) ||
        server == types::kHiddenUserServer || server == types::kHostedServer) {
      p_[0] = kADJID;
      p_[1] = jid.ActualAgent();
      p_[2] = static_cast<uint8_t>(jid.Device);
      p_ += 3;
      String(jid.User);
    } else if (server == types::kMessengerServer) {
      Byte(kFBJID);
      String(jid.User);
      Uint16(jid.Device);
      String(server);
    } else if (server == types::kInteropServer) {
      Byte(kInteropJID);
      String(jid.User);
      Uint16(jid.Device);
      Uint16(jid.Integrator);
      String(server);
    } else {
      Byte(kJIDPair);
      if (jid.User.empty()) {
        Byte(kListEmpty);
      } else {
        String(jid.User);
      }
      String(server);
    }
  }

  void Uint16(uint16_t v) {
    p_[0] = static_cast<uint8_t>(v >> 8);
    p_[1] = static_cast<uint8_t>(v);
    p_ += 2;
  }

  template <class T>
  void Decimal(T v) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof(buf), v);
    String(std::string_view(buf, static_cast<size_t>(res.ptr - buf)));
  }

  void Item(const Value& v) {
    const Value::Storage& s = v.storage();
    switch (s.index()) {
      case 0:
        Byte(kListEmpty);
        return;
      case 1:
        String(std::get<1>(s));
        return;
      case 2:
        JID(std::get<2>(s));
        return;
      case 3:
        Decimal(std::get<3>(s));
        return;
      case 4:
        Decimal(std::get<4>(s));
        return;
      case 5:
        Decimal(std::get<5>(s));
        return;
      case 6:
        Decimal(std::get<6>(s));
        return;
      case 7:
        String(std::get<7>(s) ? "true" : "false");
        return;
      case 8: {
        const Bytes& b = std::get<8>(s);
        LengthHeader(b.size());
        Raw(b.data(), b.size());
        return;
      }
      case 9: {
        const Nodes& nodes = std::get<9>(s);
        ListStart(nodes.size());
        for (const Node& child : nodes) WriteNode(child);
        return;
      }
    }
  }

  uint8_t* p_;
};

// Every kind a Value can hold has its wire form above; a new kind changes
// the variant and must be given one before this compiles.
static_assert(std::variant_size_v<Value::Storage> == 10);
static_assert(std::is_same_v<std::variant_alternative_t<1, Value::Storage>, std::string>);
static_assert(std::is_same_v<std::variant_alternative_t<2, Value::Storage>, types::JID>);
static_assert(std::is_same_v<std::variant_alternative_t<3, Value::Storage>, int32_t>);
static_assert(std::is_same_v<std::variant_alternative_t<4, Value::Storage>, int64_t>);
static_assert(std::is_same_v<std::variant_alternative_t<5, Value::Storage>, uint32_t>);
static_assert(std::is_same_v<std::variant_alternative_t<6, Value::Storage>, uint64_t>);
static_assert(std::is_same_v<std::variant_alternative_t<7, Value::Storage>, bool>);
static_assert(std::is_same_v<std::variant_alternative_t<8, Value::Storage>, Bytes>);
static_assert(std::is_same_v<std::variant_alternative_t<9, Value::Storage>, Nodes>);

// Grows `out` by the bound of `node`, writes the node after `at` and cuts
// the buffer to what was written.
void EncodeAt(const Node& node, std::vector<uint8_t>& out, size_t at) {
  const size_t bound = BoundNode(node);
  out.resize(at + bound);
  Encoder e(out.data() + at);
  e.WriteNode(node);
  const size_t written = static_cast<size_t>(e.cursor() - (out.data() + at));
  // The bound is what makes the unchecked writes safe; should it ever be
  // wrong, stop rather than go on with a corrupted heap.
  if (written > bound)
    util::Fatal(fmt::format("encoder wrote {} bytes over a bound of {}", written, bound));
  out.resize(at + written);
}

}  // namespace

void EncodeNode(const Node& node, std::vector<uint8_t>& out) { EncodeAt(node, out, out.size()); }

std::vector<uint8_t> Marshal(const Node& node) {
  std::vector<uint8_t> out;
  EncodeAt(node, out, 1);
  out[0] = 0;  // flags: not compressed
  return out;
}

}  // namespace binary
