// Node: one element of the tree the client exchanges with the service after
// the connection handshake: a tag, attributes, and content that is nothing,
// child elements, bytes, text or an address.
//
// Lifetime of decoded nodes: texts are the node's own strings, and tags and
// attribute names own their text or view static storage (a literal, the
// token tables; see Name), but byte content is a view of the received
// payload (see Bytes), not a copy. Every such view shares ownership of the
// whole payload: a node, or a Bytes taken from it, stays valid on its own
// for as long as it is kept, and keeping even a small piece keeps the whole
// payload (up to a frame's 16 MiB) in memory. Whoever stores byte content
// for long (a blob kept beyond the handling of its frame) should keep a copy
// (Bytes::Copy) rather than the view.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "binary/bytes.h"
#include "binary/name.h"
#include "types/jid.h"
#include "util/format.h"

namespace binary {

struct Node;
using Nodes = std::vector<Node>;

// A value of an attribute or of a node's content. The encoder accepts every
// kind; the decoder produces null, text, JID, bytes (content only) and node
// lists. Integers and booleans are written as their decimal or "true" /
// "false" text and come back as text.
class Value {
 public:
  using Storage = std::variant<std::monostate, std::string, types::JID, int32_t, int64_t, uint32_t,
                               uint64_t, bool, Bytes, Nodes>;

  // Defined below Node: constructing the variant needs Node complete (GCC
  // lets it pass inside the class, Clang rightly does not).
  constexpr Value();
  Value(std::nullptr_t);          // NOLINT
  Value(std::string s);           // NOLINT
  Value(std::string_view s);      // NOLINT
  Value(const char* s);           // NOLINT
  Value(types::JID jid);          // NOLINT
  Value(bool b);                  // NOLINT
  Value(Bytes b);                 // NOLINT
  Value(std::vector<uint8_t> b);  // NOLINT
  Value(Nodes nodes);             // NOLINT
  Value(char* s);                 // NOLINT
  Value(const Name& s);           // NOLINT: the name's text

  Value(const Value& other);
  Value& operator=(const Value& other);
  // A moved-from value keeps no token hint for a text it no longer holds.
  Value(Value&& other) noexcept;
  Value& operator=(Value&& other) noexcept;
  // Kinds the wire has no form for are rejected when compiling rather than
  // silently turned into booleans: the encoder's "unsupported payload type".
  Value(char) = delete;
  template <std::floating_point T>
  Value(T) = delete;
  template <class T>
  Value(const T*) = delete;
  // Integers keep their signedness and width class (32 or 64 bits).
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) Value(T n);  // NOLINT

  bool IsNull() const { return std::holds_alternative<std::monostate>(v_); }
  bool IsString() const { return std::holds_alternative<std::string>(v_); }
  bool IsJID() const { return std::holds_alternative<types::JID>(v_); }
  bool IsBytes() const { return std::holds_alternative<Bytes>(v_); }
  bool IsNodes() const { return std::holds_alternative<Nodes>(v_); }

  // The held value, or null when the value is of another kind. The pointer
  // refers into this value, so the forms on a temporary are deleted: a
  // temporary (`n.GetChildByTag("x").Content`) is gone at the end of the
  // statement. Bind the node to a named local first.
  const std::string* AsString() const& { return std::get_if<std::string>(&v_); }
  const types::JID* AsJID() const& { return std::get_if<types::JID>(&v_); }
  const Bytes* AsBytes() const& { return std::get_if<Bytes>(&v_); }
  const Nodes* AsNodes() const& { return std::get_if<Nodes>(&v_); }
  Nodes* AsNodes() & { return std::get_if<Nodes>(&v_); }
  const std::string* AsString() const&& = delete;
  const types::JID* AsJID() const&& = delete;
  const Bytes* AsBytes() const&& = delete;
  const Nodes* AsNodes() const&& = delete;

  const Storage& storage() const& { return v_; }
  // Changing the value through this reference is allowed; the token hint
  // is dropped first. Keep the reference no longer than that change.
  Storage& storage() & {
    hint_ = {};
    return v_;
  }
  const Storage& storage() const&& = delete;

  // Where a held text sits in the token tables, when that was known without
  // a lookup: a literal attribute value (resolved while compiling), a token
  // the decoder read, a resolved name. Every other way of setting the value
  // clears it, so a known hint always describes the held text.
  struct TokenHint {
    token::TokenRef ref;
    bool known = false;
  };
  TokenHint token_hint() const { return hint_; }

  // The value's type name as "%T" prints it ("string", "types.JID",
  // "[]uint8", "[]binary.Node", "<nil>", ...).
  std::string TypeName() const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  friend class AttrMap;
  friend struct ValueHints;

  Storage v_;
  TokenHint hint_;
};

// For the codec: sets the hint of a text value that was just built.
struct ValueHints {
  static void Set(Value& v, token::TokenRef ref) { v.hint_ = Value::TokenHint{ref, true}; }
};

// The held value as text: strings as they are, numbers in decimal, JIDs in
// their text form, bytes as a list of numbers ("[1 2 3]"), null "<nil>".
// `quoted` puts strings, JIDs and bytes in double quotes with escapes (null
// then reads "%!q(<nil>)").
std::string ValueText(const Value& v, bool quoted);

// Attributes of a node: a small map from name to value. Names are unique;
// setting an existing name replaces its value. Iteration order is insertion
// order and carries no meaning on the wire.
class AttrMap {
 public:
  using Entry = std::pair<Name, Value>;
  // One attribute of an initializer list. An aggregate rather than the
  // pair, so a literal name is turned into a Name where it is written and
  // thus resolved while compiling.
  // Its value: a literal text is resolved while compiling, as names are,
  // and anything else a Value accepts is taken as that Value.
  class InitValue {
   public:
    constexpr InitValue() = default;
    template <size_t N>
    consteval InitValue(const char (&text)[N])  // NOLINT: implicit like a string
        : literal_(text, N - 1), ref_(token::index::FindConstant(literal_)), is_literal_(true) {
      if (text[N - 1] != '\0') throw "an attribute literal must end with its terminator";
    }
    template <class T>
    requires(!std::is_array_v<std::remove_cvref_t<T>> &&
             !std::same_as<std::remove_cvref_t<T>, InitValue> &&
             std::constructible_from<Value, T&&>) InitValue(T&& v)  // NOLINT
        : value_(std::in_place, std::forward<T>(v)) {}

    Value ToValue() const;

   private:
    std::optional<Value> value_;
    std::string_view literal_;
    token::TokenRef ref_;
    bool is_literal_ = false;
  };
  struct Init {
    Name name;
    InitValue value;
  };

  AttrMap() = default;
  AttrMap(std::initializer_list<Init> entries);

  // Inserts a null value when the name is absent.
  Value& operator[](std::string_view name);
  void Set(Name name, Value value);
  // The value of the name, or null; it refers into this map, hence no form
  // on a temporary.
  const Value* Find(std::string_view name) const&;
  Value* Find(std::string_view name) &;
  const Value* Find(std::string_view name) const&& = delete;
  bool Contains(std::string_view name) const { return Find(name) != nullptr; }
  bool Erase(std::string_view name);

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void reserve(size_t n);
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  auto begin() { return entries_.begin(); }
  auto end() { return entries_.end(); }

  // Appends without checking for an existing name; the caller restores
  // uniqueness with Deduplicate (keeping the last value of each name).
  void AppendUnchecked(Name name, const Value& value);
  // The same with a null value built in place; returns the value.
  Value& AppendUnchecked(Name&& name);
  void Deduplicate();
  // The value of the entry added last.
  Value& Last() { return entries_.back().second; }

  // Equal when both hold the same names with equal values, in any order.
  friend bool operator==(const AttrMap& a, const AttrMap& b);

 private:
  std::vector<Entry> entries_;
};

class AttrUtility;

struct Node {
  Name Tag;
  AttrMap Attrs;
  Value Content;

  static constexpr const char* kTypeName = "binary.Node";

  // The content when it is a list of nodes, else an empty list. On a
  // temporary node the children are moved out rather than referred to.
  const Nodes& GetChildren() const&;
  Nodes GetChildren() &&;
  // All children with the tag, in order.
  Nodes GetChildrenByTag(std::string_view tag) const;
  // Walks down the path taking the first child with each tag; nothing when
  // a step finds no child.
  std::optional<Node> GetOptionalChildByTag(std::initializer_list<std::string_view> tags) const;
  template <class... Tags>
  std::optional<Node> GetOptionalChildByTag(const Tags&... tags) const {
    return GetOptionalChildByTag({std::string_view(tags)...});
  }
  // The same walk; when a step fails it returns the last node reached (this
  // node when the first step fails), so callers check the returned tag.
  Node GetChildByTag(std::initializer_list<std::string_view> tags) const;
  template <class... Tags>
  Node GetChildByTag(const Tags&... tags) const {
    return GetChildByTag({std::string_view(tags)...});
  }

  // A reader over this node's attributes with an empty error list. The
  // reader refers to the attributes, so it must not outlive the node.
  AttrUtility AttrGetter() const&;
  AttrUtility AttrGetter() && = delete;

  // The one-line log form.
  std::string XMLString() const;
  std::string String() const { return XMLString(); }

  friend bool operator==(const Node& a, const Node& b);
};

// Members that grow containers of values, which hold nodes.
inline void AttrMap::reserve(size_t n) { entries_.reserve(n); }
inline void AttrMap::AppendUnchecked(Name name, const Value& value) {
  entries_.emplace_back(std::move(name), value);
}
inline Value& AttrMap::AppendUnchecked(Name&& name) {
  return entries_
      .emplace_back(std::piecewise_construct, std::forward_as_tuple(std::move(name)),
                    std::forward_as_tuple())
      .second;
}

inline constexpr Value::Value() = default;
inline Value::Value(std::nullptr_t) {}
inline Value::Value(std::string s) : v_(std::move(s)) {}
inline Value::Value(std::string_view s) : v_(std::string(s)) {}
inline Value::Value(const char* s) : v_(std::string(s)) {}
inline Value::Value(types::JID jid) : v_(std::move(jid)) {}
inline Value::Value(bool b) : v_(b) {}
inline Value::Value(Bytes b) : v_(std::move(b)) {}
inline Value::Value(std::vector<uint8_t> b) : v_(Bytes(std::move(b))) {}
inline Value::Value(Nodes nodes) : v_(std::move(nodes)) {}
inline Value::Value(char* s) : v_(std::string(s)) {}
inline Value::Value(const Name& s) : v_(std::string(s.view())) {
  if (s.resolved()) hint_ = TokenHint{s.token(), true};
}

inline Value::Value(const Value& other) = default;
inline Value& Value::operator=(const Value& other) = default;
inline Value::Value(Value&& other) noexcept
    : v_(std::move(other.v_)), hint_(std::exchange(other.hint_, TokenHint{})) {}
inline Value& Value::operator=(Value&& other) noexcept {
  v_ = std::move(other.v_);
  hint_ = std::exchange(other.hint_, TokenHint{});
  return *this;
}

inline Value AttrMap::InitValue::ToValue() const {
  if (!is_literal_) return value_ ? *value_ : Value();
  Value v(literal_);
  v.hint_ = Value::TokenHint{ref_, true};
  return v;
}

template <std::integral T>
requires(!std::same_as<T, bool> && !std::same_as<T, char>) Value::Value(T n) {
  if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) <= 4) {
      v_ = static_cast<int32_t>(n);
    } else {
      v_ = static_cast<int64_t>(n);
    }
  } else {
    if constexpr (sizeof(T) <= 4) {
      v_ = static_cast<uint32_t>(n);
    } else {
      v_ = static_cast<uint64_t>(n);
    }
  }
}

}  // namespace binary

// "{}" prints a value as ValueText does; "{:?}" prints it quoted.
template <>
struct fmt::formatter<binary::Value> {
  bool quoted = false;
  constexpr auto parse(format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '?') {
      quoted = true;
      ++it;
    }
    if (it != ctx.end() && *it != '}') throw format_error("invalid format for a node value");
    return it;
  }
  auto format(const binary::Value& v, format_context& ctx) const {
    const std::string text = binary::ValueText(v, quoted);
    return std::copy(text.begin(), text.end(), ctx.out());
  }
};

// "{}" prints a node as its XML text; the text is only built when the
// message is, so a disabled debug line costs nothing.
template <>
struct fmt::formatter<binary::Node> : fmt::formatter<std::string_view> {
  auto format(const binary::Node& n, format_context& ctx) const {
    const std::string text = n.XMLString();
    return fmt::formatter<std::string_view>::format(text, ctx);
  }
};
