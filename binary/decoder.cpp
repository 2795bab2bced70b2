// Decoder: walks one byte buffer with a position. Every read is checked
// against the end of the buffer; byte content is returned as views of the
// buffer rather than copies.
#include <cstring>
#include <memory>

#include "binary/codec.h"
#include "binary/errors.h"
#include "binary/token.h"
#include "util/format.h"

namespace binary {
namespace {

using namespace token;  // NOLINT: wire markers

// Two characters per packed byte (high nibble first). Nibble codes 12 to
// 14 are invalid; the filler 15 decodes to NUL.
struct Pair {
  char chars[2];
  uint8_t bad;
};
struct PairTable {
  Pair pairs[256];
};
constexpr PairTable MakePairs(const char (&alphabet)[16], bool nibble) {
  PairTable t{};
  for (int b = 0; b < 256; ++b) {
    const int hi = b >> 4, lo = b & 0x0F;
    t.pairs[b].chars[0] = alphabet[hi];
    t.pairs[b].chars[1] = alphabet[lo];
    t.pairs[b].bad = nibble && ((hi >= 12 && hi <= 14) || (lo >= 12 && lo <= 14));
  }
  return t;
}
constexpr char kNibbleChars[16] = {'0', '1', '2', '3', '4', '5', '6', '7',
                                   '8', '9', '-', '.', '?', '?', '?', '\0'};
constexpr char kHexChars[16] = {'0', '1', '2', '3', '4', '5', '6', '7',
                                '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};
constexpr PairTable kNibblePairs = MakePairs(kNibbleChars, true);
constexpr PairTable kHexPairs = MakePairs(kHexChars, false);

// Short texts (up to the inline capacity of a string in the usual standard
// libraries) are copied as a fixed 15-byte block and then cut to length: a
// copy of known size compiles to a few moves, one of variable size to a
// call. That needs 15 readable bytes behind the text, so the token tables are
// kept once more with each short entry padded to 16 bytes.
constexpr size_t kShortText = 15;

struct PaddedTokens {
  char single[kSingleByteTokenCount][kShortText + 1];
  char dictionaries[kDoubleByteDictionaryCount][kDoubleByteDictionarySize][kShortText + 1];
};

constexpr void Pad(char (&dst)[kShortText + 1], std::string_view text) {
  for (size_t i = 0; i < text.size() && i < kShortText; ++i) dst[i] = text[i];
}

constexpr PaddedTokens MakePaddedTokens() {
  PaddedTokens t{};
  for (size_t i = 0; i < kSingleByteTokenCount; ++i) Pad(t.single[i], kSingleByteTokens[i]);
  for (size_t d = 0; d < kDoubleByteDictionaryCount; ++d) {
    for (size_t i = 0; i < kDoubleByteDictionarySize; ++i) {
      Pad(t.dictionaries[d][i], kDoubleByteTokens[d][i]);
    }
  }
  return t;
}
constexpr PaddedTokens kPaddedTokens = MakePaddedTokens();

class Decoder {
 public:
  explicit Decoder(const Bytes& data)
      : data_(data.data()), size_(data.size()), owner_(data.owner()) {}

  size_t position() const { return pos_; }
  size_t remaining() const { return size_ - pos_; }

  util::Error ReadNode(Node& node) {
    if (depth_ >= kMaxNodeDepth) return ErrTooDeep();
    ++depth_;
    util::Error err = ReadNodeBody(node);
    --depth_;
    return err;
  }

 private:
  util::Error ReadByte(uint8_t& b) {
    if (pos_ >= size_) return ErrEndOfInput();
    b = data_[pos_++];
    return {};
  }

  util::Error ReadInt(size_t n, uint32_t& v) {
    if (remaining() < n) return ErrEndOfInput();
    v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | data_[pos_ + i];
    pos_ += n;
    return {};
  }

  util::Error ReadListSize(uint8_t tag, size_t& n) {
    uint32_t v = 0;
    switch (tag) {
      case kListEmpty:
        n = 0;
        return {};
      case kList8:
        if (auto err = ReadInt(1, v); !err.ok()) return err;
        n = v;
        return {};
      case kList16:
        if (auto err = ReadInt(2, v); !err.ok()) return err;
        n = v;
        return {};
      default:
        return util::NewError("readListSize with unknown tag {} at position {}", tag, pos_);
    }
  }

  util::Error ReadNodeBody(Node& node) {
    uint8_t tag_byte = 0;
    if (auto err = ReadByte(tag_byte); !err.ok()) return err;
    size_t size = 0;
    if (auto err = ReadListSize(tag_byte, size); !err.ok()) return err;
    if (size == 0) return ErrInvalidNode();

    std::string_view text;
    TextKind kind = TextKind::kOther;
    if (auto err = ReadTextView(text, kind); !err.ok()) return err;
    if (kind != TextKind::kText) {
      // Reading the item as a value may fail on its own account first.
      pos_ = item_start_;
      Value tag;
      if (auto err = ReadItem(true, tag); !err.ok()) return err;
      return ErrInvalidNode();
    }
    if (text.empty()) return ErrInvalidNode();
    node.Tag = MakeName(text);

    const size_t attr_count = (size - 1) / 2;
    if (attr_count > 0) {
      // Each attribute takes at least two bytes; never reserve more than the
      // input could hold.
      node.Attrs.reserve(std::min(attr_count, remaining() / 2));
      // Repeated names are rare; a signature per name (length, first and
      // last byte) tells when the map must look for them.
      uint32_t sigs[kSignatures];
      bool maybe_repeated = attr_count > kSignatures;
      for (size_t i = 0; i < attr_count; ++i) {
        if (auto err = ReadTextView(text, kind); !err.ok()) return err;
        if (kind != TextKind::kText) {
          // Read the offending item again as a value, for the message.
          pos_ = item_start_;
          Value key;
          if (auto err = ReadItem(true, key); !err.ok()) return err;
          return util::WithCauses(fmt::format("{} at position {} ({}): {}", ErrNonStringKey(), pos_,
                                              key.TypeName(), key),
                                  {ErrNonStringKey()});
        }
        if (!maybe_repeated) {
          const uint32_t sig = Signature(text);
          for (size_t j = 0; j < i; ++j) maybe_repeated |= sigs[j] == sig;
          sigs[i] = sig;
        }
        Value& value = node.Attrs.AppendUnchecked(MakeName(text));
        if (auto err = ReadItem(true, value); !err.ok()) return err;
      }
      if (maybe_repeated) node.Attrs.Deduplicate();
    }

    if (size % 2 == 0) {
      if (auto err = ReadItem(false, node.Content); !err.ok()) return err;
    }
    return {};
  }

  // Every item is read into a fresh null value (a new attribute, a node's
  // content, a new list element or a local). The new kind is built in its
  // place: emplace would first dispatch on the old kind to destroy it, and
  // null has nothing to destroy.
  template <class T, class... Args>
  static T& Put(Value& out, Args&&... args) {
    Value::Storage& storage = out.storage();
    if (!out.IsNull()) out = Value();  // never taken; keeps a slip harmless
    std::construct_at(&storage, std::in_place_type<T>, std::forward<Args>(args)...);
    return *std::get_if<T>(&storage);
  }

  static constexpr size_t kSignatures = 16;
  static uint32_t Signature(std::string_view name) {
    if (name.empty()) return 0;
    return static_cast<uint32_t>(name.size()) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(name.front())) << 8 |
           static_cast<uint8_t>(name.back());
  }

  // Text of `n` bytes at `p`, `readable` bytes being readable there.
  static void PutText(Value& out, const char* p, size_t n, size_t readable) {
    if (n <= kShortText && readable >= kShortText) {
      Put<std::string>(out, p, kShortText).resize(n);
    } else {
      Put<std::string>(out, p, n);
    }
  }
  // A token's text, which keeps its place in the tables for the encoder.
  static void PutToken(Value& out, std::string_view text, const char* padded, TokenRef ref) {
    if (text.size() <= kShortText) {
      Put<std::string>(out, padded, kShortText).resize(text.size());
    } else {
      Put<std::string>(out, text);
    }
    ValueHints::Set(out, ref);
  }

  // A tag or attribute name from the text ReadTextView gave last: a token
  // keeps viewing the table and knows its place; other text is copied.
  Name MakeName(std::string_view text) const {
    if (token_.kind != TokenRef::kNone) return Name::Token(token_text_, token_);
    return Name(text);
  }

  // A token's text, viewing its padded copy when it is short.
  std::string_view Token(std::string_view text, const char* padded) {
    token_text_ = text;
    if (text.size() <= kShortText) {
      readable_ = kShortText;
      return std::string_view(padded, text.size());
    }
    readable_ = text.size();
    return text;
  }

  enum class TextKind { kText, kNull, kOther };

  // Reads an item that is expected to be text as a view: a token views the
  // token tables, raw bytes view the input and packed text is unpacked into
  // scratch_ (valid until the next packed read). A null item consumes its
  // byte and gives kNull; any other item consumes nothing and gives kOther.
  // item_start_ marks where the item begins.
  util::Error ReadTextView(std::string_view& out, TextKind& kind) {
    item_start_ = pos_;
    token_ = {};
    if (pos_ >= size_) return ErrEndOfInput();
    const uint8_t tag = data_[pos_++];
    if (tag >= 1 && tag < kSingleByteTokenCount) {
      token_ = TokenRef{TokenRef::kSingle, 0, tag};
      out = Token(kSingleByteTokens[tag], kPaddedTokens.single[tag]);
      kind = TextKind::kText;
      return {};
    }
    switch (tag) {
      case kListEmpty:
        kind = TextKind::kNull;
        return {};
      case kDictionary0:
      case kDictionary1:
      case kDictionary2:
      case kDictionary3: {
        if (pos_ >= size_) return ErrEndOfInput();
        const size_t d = tag - kDictionary0, index = data_[pos_++];
        token_ = TokenRef{TokenRef::kDouble, static_cast<uint8_t>(d), static_cast<uint8_t>(index)};
        out = Token(kDoubleByteTokens[d][index], kPaddedTokens.dictionaries[d][index]);
        kind = TextKind::kText;
        return {};
      }
      case kNibble8:
      case kHex8: {
        size_t n = 0;
        if (auto err = UnpackInto(tag, scratch_, n); !err.ok()) return err;
        out = std::string_view(scratch_, n);
        readable_ = sizeof(scratch_);
        kind = TextKind::kText;
        return {};
      }
      case kBinary8:
      case kBinary20:
      case kBinary32: {
        size_t n = 0;
        if (auto err = ReadLength(tag, n); !err.ok()) return err;
        if (remaining() < n) return ErrEndOfInput();
        out = std::string_view(reinterpret_cast<const char*>(data_ + pos_), n);
        readable_ = size_ - pos_;
        pos_ += n;
        kind = TextKind::kText;
        return {};
      }
      default:
        pos_ = item_start_;
        kind = TextKind::kOther;
        return {};
    }
  }

  util::Error ReadLength(uint8_t tag, size_t& n) {
    uint32_t v = 0;
    if (tag == kBinary8) {
      if (auto err = ReadInt(1, v); !err.ok()) return err;
    } else if (tag == kBinary20) {
      if (auto err = ReadInt(3, v); !err.ok()) return err;
      v &= 0xFFFFF;
    } else {
      if (auto err = ReadInt(4, v); !err.ok()) return err;
    }
    n = v;
    return {};
  }

  util::Error ReadList(size_t count, Value& out) {
    Nodes nodes;
    // A node takes at least three bytes.
    nodes.reserve(std::min(count, remaining() / 3 + 1));
    for (size_t i = 0; i < count; ++i) {
      nodes.emplace_back();
      if (auto err = ReadNode(nodes.back()); !err.ok()) return err;
    }
    Put<Nodes>(out, std::move(nodes));
    return {};
  }

  util::Error ReadBytesOrString(size_t n, bool as_string, Value& out) {
    if (remaining() < n) return ErrEndOfInput();
    const uint8_t* p = data_ + pos_;
    pos_ += n;
    if (as_string) {
      PutText(out, reinterpret_cast<const char*>(p), n, static_cast<size_t>(data_ + size_ - p));
    } else {
      Put<Bytes>(out, Bytes::View(owner_, p, n));
    }
    return {};
  }

  util::Error ReadPacked(uint8_t marker, Value& out) {
    size_t n = 0;
    if (auto err = UnpackInto(marker, scratch_, n); !err.ok()) return err;
    PutText(out, scratch_, n, sizeof(scratch_));
    return {};
  }

  // Unpacks a packed text into `dst` (room for 254 characters) and sets
  // `n` to its length. Each input byte becomes two characters through a
  // 256-entry table; invalid nibble codes are flagged in the same table.
  util::Error UnpackInto(uint8_t marker, char* dst, size_t& n) {
    if (pos_ >= size_) return ErrEndOfInput();
    const uint8_t header = data_[pos_++];
    const size_t bytes = header & 0x7F;
    if (remaining() < bytes) return ErrEndOfInput();
    const uint8_t* p = data_ + pos_;
    const PairTable& table = marker == kNibble8 ? kNibblePairs : kHexPairs;
    uint8_t bad = 0;
    for (size_t i = 0; i < bytes; ++i) {
      const Pair& pair = table.pairs[p[i]];
      dst[2 * i] = pair.chars[0];
      dst[2 * i + 1] = pair.chars[1];
      bad |= pair.bad;
    }
    if (bad != 0) {
      // Name the first invalid code, as a byte-by-byte reading would.
      for (size_t i = 0; i < bytes; ++i) {
        const uint8_t hi = p[i] >> 4, lo = p[i] & 0x0F;
        if (hi >= 12 && hi <= 14) return util::NewError("unpackNibble with value {}", hi);
        if (lo >= 12 && lo <= 14) return util::NewError("unpackNibble with value {}", lo);
      }
    }
    pos_ += bytes;
    n = bytes * 2;
    if ((header & 0x80) != 0 && n > 0) --n;
    return {};
  }

  // A JID part that must be text; null stands for an empty part.
  static util::Error TextPart(Value& v, std::string& out) {
    if (v.IsNull()) return {};
    std::string* s = std::get_if<std::string>(&v.storage());
    if (s == nullptr) return ErrInvalidJIDType();
    out = std::move(*s);
    return {};
  }

  util::Error CheckServer(const Value& server, std::string_view expected) {
    const std::string* s = server.AsString();
    if (s == nullptr || *s != expected) {
      return util::WithCauses(
          fmt::format("{}: expected {:?}, got {:?}", ErrInvalidJIDType(), expected, server),
          {ErrInvalidJIDType()});
    }
    return {};
  }

  // Items nest: a list holds nodes, and each part of an address is an item
  // of its own. Every item counts towards the nesting limit, so no chain of
  // markers can take the decoder deeper than kMaxNodeDepth calls.
  util::Error ReadItem(bool as_string, Value& out) {
    if (depth_ >= kMaxNodeDepth) return ErrTooDeep();
    ++depth_;
    util::Error err = ReadItemBody(as_string, out);
    --depth_;
    return err;
  }

  util::Error ReadItemBody(bool as_string, Value& out) {
    uint8_t tag = 0;
    if (auto err = ReadByte(tag); !err.ok()) return err;
    switch (tag) {
      case kListEmpty:
        if (!out.IsNull()) out = Value();
        return {};
      case kList8:
      case kList16: {
        size_t count = 0;
        if (auto err = ReadListSize(tag, count); !err.ok()) return err;
        return ReadList(count, out);
      }
      case kBinary8:
      case kBinary20:
      case kBinary32: {
        size_t n = 0;
        if (auto err = ReadLength(tag, n); !err.ok()) return err;
        return ReadBytesOrString(n, as_string, out);
      }
      case kNibble8:
      case kHex8:
        return ReadPacked(tag, out);
      case kInteropJID:
      case kFBJID:
      case kJIDPair: {
        const size_t start = pos_;
        if (ReadTextAddress(tag, out)) return {};
        // A part that is not plain text: read the parts as items, which
        // gives the precise error (or the nesting limit) for what is there.
        pos_ = start;
        return ReadAddress(tag, out);
      }
      case kADJID: {
        uint8_t agent = 0, device = 0;
        if (auto err = ReadByte(agent); !err.ok()) return err;
        if (auto err = ReadByte(device); !err.ok()) return err;
        if (depth_ >= kMaxNodeDepth) return ErrTooDeep();
        const size_t start = pos_;
        std::string_view user;
        TextKind kind = TextKind::kOther;
        if (auto err = ReadTextView(user, kind); !err.ok()) return err;
        if (kind == TextKind::kOther) {
          pos_ = start;
          Value item;
          if (auto err = ReadItem(true, item); !err.ok()) return err;
          return ErrInvalidJIDType();
        }
        types::JID& jid = Put<types::JID>(out);
        if (kind == TextKind::kText) jid.User.assign(user);
        jid.Device = device;
        if (agent == 0) {
          jid.Server.assign(types::kDefaultUserServer);
        } else if (agent == 1) {
          jid.Server.assign(types::kHiddenUserServer);
        } else {
          jid.Server.assign(types::kHostedServer);
          jid.RawAgent = agent;
        }
        return {};
      }
      case kDictionary0:
      case kDictionary1:
      case kDictionary2:
      case kDictionary3: {
        // One byte indexes one of four full dictionaries: always in range.
        if (pos_ >= size_) return ErrEndOfInput();
        const size_t d = tag - kDictionary0, index = data_[pos_++];
        PutToken(out, kDoubleByteTokens[d][index], kPaddedTokens.dictionaries[d][index],
                 TokenRef{TokenRef::kDouble, static_cast<uint8_t>(d), static_cast<uint8_t>(index)});
        return {};
      }
      default:
        if (tag < kSingleByteTokenCount) {
          PutToken(out, kSingleByteTokens[tag], kPaddedTokens.single[tag],
                   TokenRef{TokenRef::kSingle, 0, tag});
          return {};
        }
        return util::WithCauses(fmt::format("{} {} at position {}", ErrInvalidToken(), tag, pos_),
                                {ErrInvalidToken()});
    }
  }

  // The address forms whose parts are plain text (or a null user), read
  // without building an item per part. False when a part is of another
  // kind, the server is not the form's own, or the input ends; the caller
  // then reads the parts again as items, which gives the usual error.
  bool ReadTextAddress(uint8_t tag, Value& out) {
    // The parts would be items one level down.
    if (depth_ >= kMaxNodeDepth) return false;
    std::string_view text;
    TextKind user_kind = TextKind::kOther, server_kind = TextKind::kOther;
    if (!ReadTextView(text, user_kind).ok() || user_kind == TextKind::kOther) return false;
    types::JID jid;
    if (user_kind == TextKind::kText) jid.User.assign(text);
    uint32_t device = 0, integrator = 0;
    if (tag != kJIDPair) {
      if (!ReadInt(2, device).ok()) return false;
      if (tag == kInteropJID) {
        if (!ReadInt(2, integrator).ok()) return false;
      }
    }
    if (!ReadTextView(text, server_kind).ok() || server_kind != TextKind::kText) return false;
    if (tag == kInteropJID && text != types::kInteropServer) return false;
    if (tag == kFBJID && text != types::kMessengerServer) return false;
    jid.Server.assign(text);
    jid.Device = static_cast<uint16_t>(device);
    jid.Integrator = static_cast<uint16_t>(integrator);
    Put<types::JID>(out, std::move(jid));
    return true;
  }

  // The address forms read part by part as items, with the precise errors.
  util::Error ReadAddress(uint8_t tag, Value& out) {
    switch (tag) {
      case kInteropJID: {
        Value user, server;
        uint32_t device = 0, integrator = 0;
        if (auto err = ReadItem(true, user); !err.ok()) return err;
        if (auto err = ReadInt(2, device); !err.ok()) return err;
        if (auto err = ReadInt(2, integrator); !err.ok()) return err;
        if (auto err = ReadItem(true, server); !err.ok()) return err;
        if (auto err = CheckServer(server, types::kInteropServer); !err.ok()) return err;
        types::JID jid;
        if (auto err = TextPart(user, jid.User); !err.ok()) return err;
        jid.Device = static_cast<uint16_t>(device);
        jid.Integrator = static_cast<uint16_t>(integrator);
        jid.Server = types::kInteropServer;
        out = Value(std::move(jid));
        return {};
      }
      case kFBJID: {
        Value user, server;
        uint32_t device = 0;
        if (auto err = ReadItem(true, user); !err.ok()) return err;
        if (auto err = ReadInt(2, device); !err.ok()) return err;
        if (auto err = ReadItem(true, server); !err.ok()) return err;
        if (auto err = CheckServer(server, types::kMessengerServer); !err.ok()) return err;
        types::JID jid;
        if (auto err = TextPart(user, jid.User); !err.ok()) return err;
        jid.Device = static_cast<uint16_t>(device);
        jid.Server = types::kMessengerServer;
        out = Value(std::move(jid));
        return {};
      }
      default: {  // kJIDPair
        Value user, server;
        if (auto err = ReadItem(true, user); !err.ok()) return err;
        if (auto err = ReadItem(true, server); !err.ok()) return err;
        const std::string* server_text = server.AsString();
        if (server_text == nullptr) return ErrInvalidJIDType();
        types::JID jid;
        if (auto err = TextPart(user, jid.User); !err.ok()) return err;
        jid.Server = *server_text;
        out = Value(std::move(jid));
        return {};
      }
    }
  }

  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  size_t item_start_ = 0;
  int depth_ = 0;
  std::shared_ptr<const void> owner_;
  // Packed text unpacks here: at most 127 bytes of two characters each.
  char scratch_[254];
  // How many bytes can be read from the start of the text ReadTextView
  // gave last (at least its length).
  size_t readable_ = 0;
  // When that text was a token: its place and its text in the tables.
  TokenRef token_;
  std::string_view token_text_;
};

}  // namespace

util::Result<Node> Unmarshal(const Bytes& data) {
  Decoder d(data);
  Node node;
  if (auto err = d.ReadNode(node); !err.ok()) return err;
  if (d.remaining() != 0) {
    return util::NewError("{} leftover bytes after decoding", d.remaining());
  }
  return node;
}

}  // namespace binary
