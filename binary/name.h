// Name: the text of a node's tag or of an attribute name, together with
// where it sits in the token tables, so the encoder writes it without
// looking it up.
//
// A name written as a string literal is resolved at compile time and views
// the literal, copying nothing. A name the decoder read as a token views the
// token table and keeps the token it came from. Any other name (built from a
// std::string, a string_view or a runtime char pointer, or read as raw or
// packed text) owns a copy of its text and is looked up when it is encoded,
// as plain text is.
//
// Otherwise it behaves as the text: it compares with strings and literals,
// converts to std::string_view (and to std::string), prints with fmt and on
// streams, and hashes as its text.
#pragma once

#include <compare>
#include <concepts>
#include <cstddef>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binary/token.h"
#include "binary/token_index.h"
#include "util/format.h"

namespace binary {

class Name {
 public:
  // The empty name; it is not a token.
  constexpr Name() noexcept = default;

  // A literal: viewed, not copied, and resolved while compiling. Only a
  // constant character array ending in its terminator is accepted here;
  // other texts take the constructors below.
  template <size_t N>
  consteval Name(const char (&text)[N])  // NOLINT: implicit like a string
      : view_(text, N - 1), ref_(Resolve(text)), resolved_(true) {}

  Name(std::string_view text)  // NOLINT
      : owned_(text.begin(), text.end()), view_(Own()), resolved_(false) {}
  Name(const std::string& text) : Name(std::string_view(text)) {}  // NOLINT
  // Runtime C strings (a literal picks the constructor above).
  template <class T>
  requires(std::same_as<T, const char*> || std::same_as<T, char*>) Name(T text)  // NOLINT
      : Name(std::string_view(text)) {}

  // A token's text as the tables hold it (static storage), with its place.
  static Name Token(std::string_view table_text, token::TokenRef ref) {
    Name n;
    n.view_ = table_text;
    n.ref_ = ref;
    n.resolved_ = true;
    return n;
  }

  Name(const Name& other)
      : owned_(other.owned_),
        view_(owned_.empty() ? other.view_ : Own()),
        ref_(other.ref_),
        resolved_(other.resolved_) {}
  // The owned buffer moves with its text, so the view stays valid.
  Name(Name&& other) noexcept
      : owned_(std::move(other.owned_)),
        view_(other.view_),
        ref_(other.ref_),
        resolved_(other.resolved_) {
    other.Clear();
  }
  Name& operator=(const Name& other) {
    if (this != &other) *this = Name(other);
    return *this;
  }
  Name& operator=(Name&& other) noexcept {
    if (this == &other) return *this;
    owned_ = std::move(other.owned_);
    view_ = other.view_;
    ref_ = other.ref_;
    resolved_ = other.resolved_;
    other.Clear();
    return *this;
  }
  constexpr ~Name() = default;

  std::string_view view() const { return view_; }
  operator std::string_view() const { return view_; }          // NOLINT
  operator std::string() const { return std::string(view_); }  // NOLINT
  std::string str() const { return std::string(view_); }
  const char* data() const { return view_.data(); }
  size_t size() const { return view_.size(); }
  bool empty() const { return view_.empty(); }
  char operator[](size_t i) const { return view_[i]; }

  // Whether the place in the token tables is known (true for literals and
  // names decoded from tokens), and that place (kind kNone: not a token).
  bool resolved() const { return resolved_; }
  token::TokenRef token() const { return ref_; }

  friend bool operator==(const Name& a, const Name& b) { return a.view_ == b.view_; }
  friend std::strong_ordering operator<=>(const Name& a, const Name& b) {
    return a.view_.compare(b.view_) <=> 0;
  }
  // Any text: strings, views, literals and C strings.
  template <class T>
  requires(!std::same_as<T, Name> && std::convertible_to<const T&, std::string_view>) friend bool
  operator==(const Name& a, const T& b) {
    return a.view_ == std::string_view(b);
  }
  template <class T>
  requires(!std::same_as<T, Name> &&
           std::convertible_to<const T&, std::string_view>) friend std::strong_ordering
  operator<=>(const Name& a, const T& b) {
    return a.view_.compare(std::string_view(b)) <=> 0;
  }

  friend std::ostream& operator<<(std::ostream& os, const Name& n) { return os << n.view_; }

 private:
  template <size_t N>
  static consteval token::TokenRef Resolve(const char (&text)[N]) {
    if (text[N - 1] != '\0') throw "a name literal must end with its terminator";
    return token::index::FindConstant(std::string_view(text, N - 1));
  }

  std::string_view Own() const { return std::string_view(owned_.data(), owned_.size()); }

  void Clear() {
    owned_.clear();
    view_ = std::string_view();
    ref_ = {};
    resolved_ = true;
  }

  // Holds the text when the name owns it; view_ then refers to it. A vector
  // rather than a string: its buffer stays put when it moves, and an empty
  // one is a valid result of constant evaluation.
  std::vector<char> owned_;
  std::string_view view_;
  token::TokenRef ref_;
  bool resolved_ = true;
};

}  // namespace binary

template <>
struct std::hash<binary::Name> {
  size_t operator()(const binary::Name& n) const { return std::hash<std::string_view>()(n.view()); }
};

template <>
struct fmt::formatter<binary::Name> : fmt::formatter<std::string_view> {
  auto format(const binary::Name& n, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(n.view(), ctx);
  }
};
