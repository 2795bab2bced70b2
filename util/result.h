// Result<T>: a value or an error, for operations that return a value.
#pragma once

#include <cstdlib>
#include <cstdio>
#include <optional>
#include <utility>

#include "util/error.h"

namespace util {

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : err_(std::move(err)) {     // NOLINT: implicit by design
    if (err_.ok()) err_ = Error::New("Result constructed from a null error");
  }

  bool ok() const { return err_.ok(); }
  const Error& error() const { return err_; }

  T& value() & { Check(); return *value_; }
  const T& value() const& { Check(); return *value_; }
  T&& value() && { Check(); return std::move(*value_); }
  T value_or(T fallback) const { return ok() ? *value_ : std::move(fallback); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  void Check() const {
    if (!err_.ok()) {
      // About to abort: a failed write to stderr changes nothing.
      (void)std::fprintf(stderr, "Result::value() on error: %s\n", err_.Message().c_str());
      std::abort();
    }
  }
  std::optional<T> value_;
  Error err_;
};

}  // namespace util
