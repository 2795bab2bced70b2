// Decoder: walks one byte buffer with a position. Every read is checked
// against the end of the buffer; byte content is returned as views of the
// buffer rather than copies.
#include <cstring>

#include "binary/codec.h"
#include "binary/errors.h"
#include "binary/token.h"
#include "util/format.h"

namespace binary {
namespace {

using namespace token;  // NOLINT: wire markers

class Decoder {
 public:
  explicit Decoder(const Bytes& data) : data_(data.data()), size_(data.size()), owner_(data.owner()) {}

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

    bool is_text = false;
    if (auto err = ReadText(node.Tag, is_text); !err.ok()) return err;
    if (!is_text) {
      // Reading the item as a value may fail on its own account first.
      pos_ = item_start_;
      Value tag;
      if (auto err = ReadItem(true, tag); !err.ok()) return err;
      return ErrInvalidNode();
    }
    if (node.Tag.empty()) return ErrInvalidNode();

    const size_t attr_count = (size - 1) / 2;
    if (attr_count > 0) {
      // Each attribute takes at least two bytes; never reserve more than the
      // input could hold.
      node.Attrs.reserve(std::min(attr_count, remaining() / 2));
      for (size_t i = 0; i < attr_count; ++i) {
        std::string name;
        bool key_is_text = false;
        if (auto err = ReadText(name, key_is_text); !err.ok()) return err;
        if (!key_is_text) {
          // Read the offending item again as a value, for the message.
          pos_ = item_start_;
          Value key;
          if (auto err = ReadItem(true, key); !err.ok()) return err;
          return util::WithCauses(fmt::format("{} at position {} ({}): {}", ErrNonStringKey(),
                                              pos_, key.TypeName(), key),
                                  {ErrNonStringKey()});
        }
        node.Attrs.AppendUnchecked(std::move(name), Value());
        if (auto err = ReadItem(true, node.Attrs.Last()); !err.ok()) return err;
      }
      node.Attrs.Deduplicate();
    }

    if (size % 2 == 0) {
      if (auto err = ReadItem(false, node.Content); !err.ok()) return err;
    }
    return {};
  }

  // Reads an item that is expected to be text straight into `out`. When the
  // item is of another kind nothing is consumed, `is_text` stays false and
  // item_start_ marks where it begins.
  util::Error ReadText(std::string& out, bool& is_text) {
    item_start_ = pos_;
    uint8_t tag = 0;
    if (auto err = ReadByte(tag); !err.ok()) return err;
    if (tag >= 1 && tag < kSingleByteTokenCount) {
      out.assign(kSingleByteTokens[tag]);
      is_text = true;
      return {};
    }
    switch (tag) {
      case kDictionary0:
      case kDictionary1:
      case kDictionary2:
      case kDictionary3: {
        uint8_t index = 0;
        if (auto err = ReadByte(index); !err.ok()) return err;
        out.assign(kDoubleByteTokens[tag - kDictionary0][index]);
        is_text = true;
        return {};
      }
      case kNibble8:
      case kHex8:
        is_text = true;
        return ReadPackedInto(tag, out);
      case kBinary8:
      case kBinary20:
      case kBinary32: {
        size_t n = 0;
        if (auto err = ReadLength(tag, n); !err.ok()) return err;
        if (remaining() < n) return ErrEndOfInput();
        out.assign(reinterpret_cast<const char*>(data_ + pos_), n);
        pos_ += n;
        is_text = true;
        return {};
      }
      default:
        pos_ = item_start_;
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
    out = Value(std::move(nodes));
    return {};
  }

  util::Error ReadBytesOrString(size_t n, bool as_string, Value& out) {
    if (remaining() < n) return ErrEndOfInput();
    const uint8_t* p = data_ + pos_;
    pos_ += n;
    if (as_string) {
      out.storage().emplace<std::string>(reinterpret_cast<const char*>(p), n);
    } else {
      out.storage().emplace<Bytes>(Bytes::View(owner_, p, n));
    }
    return {};
  }

  util::Error ReadPacked(uint8_t marker, Value& out) {
    return ReadPackedInto(marker, out.storage().emplace<std::string>());
  }

  util::Error ReadPackedInto(uint8_t marker, std::string& s) {
    uint8_t header = 0;
    if (auto err = ReadByte(header); !err.ok()) return err;
    const size_t bytes = header & 0x7F;
    const bool odd = (header & 0x80) != 0;
    if (remaining() < bytes) return ErrEndOfInput();
    s.resize(bytes * 2);
    const uint8_t* p = data_ + pos_;
    if (marker == kNibble8) {
      for (size_t i = 0; i < bytes; ++i) {
        const uint8_t b = p[i];
        const char hi = kNibbleChars[b >> 4], lo = kNibbleChars[b & 0x0F];
        if ((hi == '?' || lo == '?')) {
          return util::NewError("unpackNibble with value {}", hi == '?' ? b >> 4 : b & 0x0F);
        }
        s[2 * i] = hi;
        s[2 * i + 1] = lo;
      }
    } else {
      for (size_t i = 0; i < bytes; ++i) {
        s[2 * i] = kHexChars[p[i] >> 4];
        s[2 * i + 1] = kHexChars[p[i] & 0x0F];
      }
    }
    pos_ += bytes;
    if (odd && !s.empty()) s.pop_back();
    return {};
  }

  // Nibble codes 12 to 14 are invalid ('?'); the filler 15 decodes to NUL.
  static constexpr char kNibbleChars[16] = {'0', '1', '2', '3', '4', '5', '6', '7',
                                            '8', '9', '-', '.', '?', '?', '?', '\0'};
  static constexpr char kHexChars[16] = {'0', '1', '2', '3', '4', '5', '6', '7',
                                         '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};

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
        out = Value();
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
      case kADJID: {
        uint8_t agent = 0, device = 0;
        if (auto err = ReadByte(agent); !err.ok()) return err;
        if (auto err = ReadByte(device); !err.ok()) return err;
        Value user;
        if (auto err = ReadItem(true, user); !err.ok()) return err;
        std::string user_text;
        if (auto err = TextPart(user, user_text); !err.ok()) return err;
        out = Value(types::NewADJID(user_text, agent, device));
        return {};
      }
      case kJIDPair: {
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
      case kDictionary0:
      case kDictionary1:
      case kDictionary2:
      case kDictionary3: {
        uint8_t index = 0;
        if (auto err = ReadByte(index); !err.ok()) return err;
        util::Result<std::string_view> text = GetDoubleToken(tag - kDictionary0, index);
        if (!text.ok()) return text.error();
        out.storage().emplace<std::string>(*text);
        return {};
      }
      default:
        if (tag < kSingleByteTokenCount) {
          out.storage().emplace<std::string>(kSingleByteTokens[tag]);
          return {};
        }
        return util::WithCauses(fmt::format("{} {} at position {}", ErrInvalidToken(), tag, pos_),
                                {ErrInvalidToken()});
    }
  }

  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  size_t item_start_ = 0;
  int depth_ = 0;
  std::shared_ptr<const void> owner_;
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
