/*
 * Keeps each context as a node that owns its parent, while the parent reaches down only through
 * callbacks holding weak pointers, so the tree has no ownership cycle. Cancel marks the node,
 * wakes its waiters and runs its callbacks, and the ones children registered repeat this a level
 * down. A deadline sets no flag and fires no callback: it is copied down at creation, and Done,
 * Err and the waits check it against the clock. The node's mutex guards its cancelled flag, id
 * counter and callback map.
 */
#include "util/context.h"

#include <map>
#include <vector>

namespace util {

// A single static object, since matching goes by identity and a second Error::New with this text
// would not match it.
const Error& ErrCanceled() {
  static const Error e = Error::New("context canceled");
  return e;
}

const Error& ErrDeadlineExceeded() {
  static const Error e = Error::New("context deadline exceeded");
  return e;
}

struct Context::State : std::enable_shared_from_this<Context::State> {
  std::shared_ptr<State> parent;
  std::optional<TimePoint> deadline;
  const void* key = nullptr;
  std::shared_ptr<void> value;

  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  bool cancellable = true;  // false only for the background context
  // Starts at 1 so that 0 can mean "not registered" in parent_cb, OnCancel and RemoveOnCancel.
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t parent_cb = 0;  // our registration on the parent

  ~State() {
    if (parent && parent_cb) {
      // Detach from the parent so it does not keep calling into us.
      std::lock_guard<std::mutex> lk(parent->mu);
      parent->callbacks.erase(parent_cb);
    }
  }

  void DoCancel() {
    // Callbacks are moved out and run after mu is released, because they may lock it again:
    // dropping the last reference to a child runs ~State, which locks its parent's mutex.
    std::map<uint64_t, std::function<void()>> cbs;
    {
      std::lock_guard<std::mutex> lk(mu);
      if (cancelled) return;
      cancelled = true;
      cbs.swap(callbacks);
    }
    cv.notify_all();
    for (auto& [id, fn] : cbs) fn();
  }
};

namespace {
std::shared_ptr<Context::State> NewChild(const std::shared_ptr<Context::State>& parent) {
  auto s = std::make_shared<Context::State>();
  s->parent = parent;
  if (parent) {
    s->deadline = parent->deadline;
    if (!parent->cancellable) return s;
    std::weak_ptr<Context::State> weak = s;
    std::unique_lock<std::mutex> lk(parent->mu);
    // Checked under the lock that also covers registration, so a concurrent cancel is either seen
    // here or finds the callback in the map.
    if (parent->cancelled) {
      lk.unlock();
      s->cancelled = true;
    } else {
      uint64_t id = parent->next_id++;
      parent->callbacks[id] = [weak] {
        if (auto c = weak.lock()) c->DoCancel();
      };
      s->parent_cb = id;
    }
  }
  return s;
}
}  // namespace

Context::Context() : s_(Background().s_) {}

Context Context::Background() {
  static const std::shared_ptr<State> bg = [] {
    auto s = std::make_shared<State>();
    s->cancellable = false;
    return s;
  }();
  return Context(bg);
}

Context Context::WithCancel(const Context& parent) { return Context(NewChild(parent.s_)); }

Context Context::WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Context Context::WithDeadline(const Context& parent, TimePoint deadline) {
  auto s = NewChild(parent.s_);
  // The earlier deadline wins: a child asking for 10 s under a parent with 5 s left keeps the
  // parent's.
  if (!s->deadline || deadline < *s->deadline) s->deadline = deadline;
  return Context(s);
}

Context Context::WithValue(const Context& parent, const void* key, std::shared_ptr<void> value) {
  auto s = NewChild(parent.s_);
  s->key = key;
  s->value = std::move(value);
  return Context(s);
}

void Context::Cancel() const {
  if (s_->cancellable) s_->DoCancel();
}

bool Context::Done() const {
  {
    std::lock_guard<std::mutex> lk(s_->mu);
    if (s_->cancelled) return true;
  }
  return s_->deadline && Clock::now() >= *s_->deadline;
}

Error Context::Err() const {
  {
    std::lock_guard<std::mutex> lk(s_->mu);
    if (s_->cancelled) {
      // A child cancelled because its deadline passed reports the deadline.
      if (s_->deadline && Clock::now() >= *s_->deadline) return ErrDeadlineExceeded();
      return ErrCanceled();
    }
  }
  if (s_->deadline && Clock::now() >= *s_->deadline) return ErrDeadlineExceeded();
  return Error();
}

std::optional<TimePoint> Context::Deadline() const { return s_->deadline; }

bool Context::WaitUntil(TimePoint until) const {
  if (s_->deadline && *s_->deadline < until) until = *s_->deadline;
  std::unique_lock<std::mutex> lk(s_->mu);
  s_->cv.wait_until(lk, until, [&] { return s_->cancelled; });
  // Done locks the same non-recursive mutex, so it must be released first.
  lk.unlock();
  return Done();
}

void Context::Wait() const {
  if (s_->deadline) {
    WaitUntil(*s_->deadline);
    return;
  }
  std::unique_lock<std::mutex> lk(s_->mu);
  s_->cv.wait(lk, [&] { return s_->cancelled; });
}

std::shared_ptr<void> Context::Value(const void* key) const {
  for (State* s = s_.get(); s != nullptr; s = s->parent.get()) {
    if (s->key == key) return s->value;
  }
  return nullptr;
}

uint64_t Context::OnCancel(std::function<void()> fn) const {
  std::unique_lock<std::mutex> lk(s_->mu);
  if (s_->cancelled) {
    lk.unlock();
    fn();
    return 0;
  }
  uint64_t id = s_->next_id++;
  s_->callbacks[id] = std::move(fn);
  return id;
}

void Context::RemoveOnCancel(uint64_t id) const {
  if (id == 0) return;
  std::lock_guard<std::mutex> lk(s_->mu);
  // Has no effect once DoCancel has taken the map, so fn may still run after this returns.
  s_->callbacks.erase(id);
}

}  // namespace util
