// Cancellable contexts: a tree of cancellation scopes with optional
// deadlines and values. Cancelling a context cancels all its children.
// Cheap to copy (shared state).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "util/error.h"

namespace util {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;
using TimePoint = Clock::time_point;

// Returned by Err() of a cancelled context.
const Error& ErrCanceled();          // "context canceled"
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"

class Context {
 public:
  // A context that is never cancelled.
  static Context Background();

  // A child that can be cancelled with the returned context's Cancel().
  static Context WithCancel(const Context& parent);
  static Context WithTimeout(const Context& parent, Duration timeout);
  static Context WithDeadline(const Context& parent, TimePoint deadline);
  // A child carrying a value under key (any object identity serves as a key).
  static Context WithValue(const Context& parent, const void* key, std::shared_ptr<void> value);

  Context();  // same as Background()

  // Cancels this context and its children; later calls do nothing.
  void Cancel() const;

  // True when cancelled or past its deadline.
  bool Done() const;
  // ErrCanceled / ErrDeadlineExceeded once done, else a null error.
  Error Err() const;
  std::optional<TimePoint> Deadline() const;

  // Blocks until done or until `until`; returns Done().
  bool WaitUntil(TimePoint until) const;
  bool WaitFor(Duration d) const { return WaitUntil(Clock::now() + d); }
  void Wait() const;

  std::shared_ptr<void> Value(const void* key) const;

  // Calls fn once when the context is cancelled (at once if it already is).
  // Deadlines do not trigger callbacks; waiters include the deadline in their
  // own wait. The returned id removes the callback.
  uint64_t OnCancel(std::function<void()> fn) const;
  void RemoveOnCancel(uint64_t id) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace util
