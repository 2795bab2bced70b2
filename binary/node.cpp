/*
 * Implements the node tree's operations: naming and printing values, keeping attribute maps, and
 * finding children. Attributes sit in one vector searched linearly. Set and operator[] search
 * before they append and so keep names unique; AppendUnchecked does not, so Deduplicate must run
 * after it before lookups or comparisons can be relied on. Child queries go through GetChildren,
 * which gives an empty list for other content, so a walk needs no check of the content's kind.
 */
#include "binary/node.h"

#include <unordered_map>

#include "binary/attr_utility.h"

namespace binary {

// ---- Value ----

std::string Value::TypeName() const {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) return "<nil>";
        if constexpr (std::is_same_v<T, std::string>) return "string";
        if constexpr (std::is_same_v<T, types::JID>) return "types.JID";
        if constexpr (std::is_same_v<T, int32_t>) return "int";
        if constexpr (std::is_same_v<T, int64_t>) return "int64";
        if constexpr (std::is_same_v<T, uint32_t>) return "uint";
        if constexpr (std::is_same_v<T, uint64_t>) return "uint64";
        if constexpr (std::is_same_v<T, bool>) return "bool";
        if constexpr (std::is_same_v<T, Bytes>) return "[]uint8";
        if constexpr (std::is_same_v<T, Nodes>) return "[]binary.Node";
      },
      v_);
}

// Kind and value must both match, so the integer 5 differs from the text "5"; the token hint is
// ignored.
bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

std::string ValueText(const Value& v, bool quoted) {
  return std::visit(
      [quoted](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return quoted ? "%!q(<nil>)" : "<nil>";
        } else if constexpr (std::is_same_v<T, std::string>) {
          return quoted ? fmt::format("{:?}", x) : x;
        } else if constexpr (std::is_same_v<T, types::JID>) {
          return quoted ? fmt::format("{:?}", x.String()) : x.String();
        } else if constexpr (std::is_same_v<T, Bytes>) {
          if (quoted) return fmt::format("{:?}", x.view());
          std::string out = "[";
          for (size_t i = 0; i < x.size(); ++i) {
            if (i) out += ' ';
            out += std::to_string(x.data()[i]);
          }
          return out + "]";
        } else if constexpr (std::is_same_v<T, Nodes>) {
          // Children print in XML form whether or not quoting was asked for.
          std::string out = "[";
          for (size_t i = 0; i < x.size(); ++i) {
            if (i) out += ' ';
            out += x[i].XMLString();
          }
          return out + "]";
        } else {
          return fmt::format("{}", x);
        }
      },
      v.storage());
}

// ---- AttrMap ----

AttrMap::AttrMap(std::initializer_list<Init> entries) {
  entries_.reserve(entries.size());
  // Going through Set makes the last value win when the list repeats a name.
  for (const Init& e : entries) Set(e.name, e.value.ToValue());
}

Value& AttrMap::operator[](std::string_view name) {
  if (Value* v = Find(name)) return *v;
  // Appending may reallocate the entries, so references and pointers to values obtained earlier
  // must not be used afterwards.
  entries_.emplace_back(std::string(name), Value());
  return entries_.back().second;
}

// A replaced value stays at its entry's original position, under the Name already stored.
void AttrMap::Set(Name name, Value value) {
  if (Value* v = Find(name)) {
    *v = std::move(value);
    return;
  }
  entries_.emplace_back(std::move(name), std::move(value));
}

const Value* AttrMap::Find(std::string_view name) const& {
  for (const Entry& e : entries_) {
    if (e.first == name) return &e.second;
  }
  return nullptr;
}

Value* AttrMap::Find(std::string_view name) & {
  for (Entry& e : entries_) {
    if (e.first == name) return &e.second;
  }
  return nullptr;
}

bool AttrMap::Erase(std::string_view name) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first == name) {
      entries_.erase(it);
      return true;
    }
  }
  return false;
}

// Keeps each name's last entry, at that entry's place: a=1, b=2, a=3 becomes b=2, a=3. Up to 16
// entries, the allocation-free scan decides first; larger maps go straight to the hash table,
// whose size tells whether anything repeats.
void AttrMap::Deduplicate() {
  const size_t n = entries_.size();
  if (n < 2) return;
  if (n <= 16) {
    // The usual case: a handful of names, almost never repeated. Look for a
    // repeat without allocating, comparing a cheap signature (length and
    // first and last byte) before the texts; on one, keep only the last
    // entry per name.
    uint32_t sig[16];
    for (size_t i = 0; i < n; ++i) {
      const std::string_view name = entries_[i].first;
      // Equal names give equal signatures, but not the reverse: "from" and "form" both give
      // 0x04666d, so the texts still decide. An empty name has no front or back to read.
      sig[i] = name.empty() ? 0
                            : static_cast<uint32_t>(name.size()) << 16 |
                                  static_cast<uint32_t>(static_cast<uint8_t>(name.front())) << 8 |
                                  static_cast<uint8_t>(name.back());
    }
    bool any = false;
    for (size_t i = 0; i < n && !any; ++i) {
      for (size_t j = i + 1; j < n; ++j) {
        if (sig[i] == sig[j] && entries_[i].first == entries_[j].first) {
          any = true;
          break;
        }
      }
    }
    if (!any) return;
  }
  // Hostile input may carry thousands of attributes: stay linear.
  std::unordered_map<std::string_view, size_t> last;
  last.reserve(n);
  // Later indexes overwrite earlier ones, leaving each name's last position.
  for (size_t i = 0; i < n; ++i) last[entries_[i].first] = i;
  if (last.size() == n) return;
  std::vector<bool> keep(n, false);
  for (const auto& [name, index] : last) keep[index] = true;
  last.clear();  // its keys view the names about to move
  size_t w = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!keep[i]) continue;
    // w never passes i, so a move only overwrites an entry already dropped or moved away.
    if (w != i) entries_[w] = std::move(entries_[i]);
    ++w;
  }
  entries_.resize(w);
}

// Equal sizes plus a match for each name in a prove equality only because names are unique.
bool operator==(const AttrMap& a, const AttrMap& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [name, value] : a) {
    const Value* other = b.Find(name);
    if (other == nullptr || !(*other == value)) return false;
  }
  return true;
}

// ---- Node ----

const Nodes& Node::GetChildren() const& {
  // Static, so the reference returned for childless content outlives the call.
  static const Nodes kEmpty;
  if (const Nodes* children = Content.AsNodes()) return *children;
  return kEmpty;
}

Nodes Node::GetChildren() && {
  if (Nodes* children = Content.AsNodes()) return std::move(*children);
  return {};
}

Nodes Node::GetChildrenByTag(std::string_view tag) const {
  Nodes out;
  for (const Node& child : GetChildren()) {
    if (child.Tag == tag) out.push_back(child);
  }
  return out;
}

namespace {

// Follows the path as far as it goes; returns the last node reached and
// whether every step found its child.
std::pair<const Node*, bool> Walk(const Node& start, std::initializer_list<std::string_view> tags) {
  // Points into the caller's tree, so no node is copied while walking. There is no backtracking:
  // if only the second "a" child holds a "b", the path a, b fails at the first "a". An empty path
  // succeeds at the start node.
  const Node* cur = &start;
  for (std::string_view tag : tags) {
    const Node* next = nullptr;
    for (const Node& child : cur->GetChildren()) {
      if (child.Tag == tag) {
        next = &child;
        break;
      }
    }
    if (next == nullptr) return {cur, false};
    cur = next;
  }
  return {cur, true};
}

}  // namespace

std::optional<Node> Node::GetOptionalChildByTag(
    std::initializer_list<std::string_view> tags) const {
  auto [node, ok] = Walk(*this, tags);
  if (!ok) return std::nullopt;
  return *node;
}

Node Node::GetChildByTag(std::initializer_list<std::string_view> tags) const {
  // The success flag is dropped; the result is a copy of that node with its subtree.
  return *Walk(*this, tags).first;
}

AttrUtility Node::AttrGetter() const& { return AttrUtility(Attrs); }

bool operator==(const Node& a, const Node& b) {
  return a.Tag == b.Tag && a.Attrs == b.Attrs && a.Content == b.Content;
}

}  // namespace binary
