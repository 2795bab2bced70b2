// Error values in the style the whole library uses: an operation returns an
// Error last; a null Error means success (`ok()`). Errors may wrap causes and
// are matched through the chain by identity (fixed errors) or by the matching
// rules of typed errors.
//
//   return util::NewError("unknown user server '{}'", server);
//   return util::Wrap(err, "failed to get prekeys for {}", jid);   // "...: <err>"
//   if (util::Error err = Save(); !err.ok()) ...
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace util {

class Error;

// Base of every concrete error. Typed errors derive from it and may override
// Is() to define their own matching rule (for example an IQ error that
// matches any error with the same code).
class ErrorBase {
 public:
  virtual ~ErrorBase() = default;
  virtual std::string Text() const = 0;
  // Causes this error wraps, outermost first. Most errors wrap one or none.
  virtual std::vector<Error> Causes() const;
  // Custom match against a target; identity is checked by the caller first.
  virtual bool Is(const ErrorBase& target) const;
};

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorBase> impl) : impl_(std::move(impl)) {}

  // A new error with its own identity: two calls with the same text give two
  // errors that do not match each other.
  static Error New(std::string text);
  // text + ": " + cause, keeping the cause reachable.
  static Error Wrap(const Error& cause, std::string_view what);

  // True when this is no error. There is deliberately no conversion to
  // bool: `if (!err.ok())` would read as success to half of the readers.
  bool ok() const { return impl_ == nullptr; }

  // The full text ("<nil>" for no error).
  std::string Message() const;
  std::string String() const { return Message(); }

  // Causes of the outermost error.
  std::vector<Error> Unwrap() const;

  // Walks this error and its causes (depth first) looking for target: by
  // identity, or by a typed error's own rule.
  bool Is(const Error& target) const;

  // Finds the first error of type T in the chain.
  template <class T>
  const T* As() const {
    if (!impl_) return nullptr;
    if (auto p = dynamic_cast<const T*>(impl_.get())) return p;
    for (const Error& c : Unwrap()) {
      if (auto p = c.As<T>()) return p;
    }
    return nullptr;
  }

  const ErrorBase* get() const { return impl_.get(); }

  // Identity comparison (the same error object), like comparing error values.
  friend bool operator==(const Error& a, const Error& b) { return a.impl_ == b.impl_; }

 private:
  std::shared_ptr<const ErrorBase> impl_;
};

inline bool Is(const Error& err, const Error& target) { return err.Is(target); }

// An error made of a fixed text and the causes it wraps.
class WrappedError : public ErrorBase {
 public:
  WrappedError(std::string text, std::vector<Error> causes)
      : text_(std::move(text)), causes_(std::move(causes)) {}
  std::string Text() const override { return text_; }
  std::vector<Error> Causes() const override { return causes_; }

 private:
  std::string text_;
  std::vector<Error> causes_;
};

// Stops the program with a message: for failures that ordinary input cannot
// cause (a failing random source, an unsupported value given to an encoder).
[[noreturn]] void Fatal(std::string_view message);

// Several errors reported together; the text is their texts joined by line
// breaks and every one of them stays reachable.
[[nodiscard]] Error Join(std::vector<Error> errs);

// An error whose whole text is given and which keeps `causes` reachable, for
// texts where the cause is not simply the tail ("<cause> at position 3").
[[nodiscard]] Error WithCauses(std::string text, std::vector<Error> causes);

// A new error from a format.
template <class... Args>
[[nodiscard]] Error NewError(fmt::format_string<Args...> format, Args&&... args) {
  return Error::New(fmt::format(format, std::forward<Args>(args)...));
}

// "<what>: <cause>", with the cause kept reachable for Is/As.
template <class... Args>
[[nodiscard]] Error Wrap(const Error& cause, fmt::format_string<Args...> what, Args&&... args) {
  return Error::Wrap(cause, fmt::format(what, std::forward<Args>(args)...));
}

}  // namespace util

// An error prints as its text ("<nil>" for none).
template <>
struct fmt::formatter<util::Error> : fmt::formatter<std::string_view> {
  auto format(const util::Error& err, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(err.Message(), ctx);
  }
};
