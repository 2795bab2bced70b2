// The turns sends take: per chat (ChatTurns) and, after a lost connection,
// for writing their frames again (ResendOrder).
#include <algorithm>

#include "client/send/send_state.h"

namespace client {

namespace {

// Wakes the condition variable's waiters when ctx ends, for as long as it
// lives.
class WakeOnCancel {
 public:
  // The callback takes mu before notifying, so a cancellation cannot slip in between a waiter's
  // check of its condition and its going to sleep, where the wake-up would be lost.
  WakeOnCancel(const util::Context& ctx, std::mutex& mu, std::condition_variable& cv)
      : ctx_(ctx), id_(ctx.OnCancel([&mu, &cv] {
          std::lock_guard<std::mutex> lk(mu);
          cv.notify_all();
        })) {}
  ~WakeOnCancel() { ctx_.RemoveOnCancel(id_); }
  WakeOnCancel(const WakeOnCancel&) = delete;
  WakeOnCancel& operator=(const WakeOnCancel&) = delete;

 private:
  const util::Context& ctx_;
  uint64_t id_;
};

}  // namespace

// Joins the back of the chat's line and sleeps until its own entry reaches the front or ctx ends.
// After true the caller holds the turn until Release; after false its entry is already gone and
// Release must not be called.
bool ChatTurns::Take(const util::Context& ctx, const types::JID& chat) {
  const auto me = std::make_shared<Waiter>();
  // Declared before the lock and so destroyed after it: the hook is registered and removed with
  // mu_ free, which its callback needs to lock.
  WakeOnCancel wake(ctx, mu_, me->cv);
  std::unique_lock<std::mutex> lk(mu_);
  auto& line = lines_[chat];
  line.push_back(me);
  if (line.front() == me) return true;
  auto ready = [&] { return lines_[chat].front() == me || ctx.Done(); };
  if (auto deadline = ctx.Deadline()) {
    while (!ready() && std::chrono::steady_clock::now() < *deadline) me->cv.wait_until(lk, *deadline);
  } else {
    me->cv.wait(lk, ready);
  }
  auto& mine = lines_[chat];
  // The front is checked before the cancellation, so a turn that arrives together with the end of
  // ctx is still taken and no entry stays stuck at the front.
  if (mine.front() == me) return true;
  // Not at the front: leaving changes no one's turn.
  mine.erase(std::find(mine.begin(), mine.end(), me));
  return false;
}

void ChatTurns::Release(const types::JID& chat) {
  // A shared copy keeps the waiter's condition variable alive for the notify after unlocking, even
  // if that waiter has already woken and returned from Take.
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = lines_.find(chat);
    if (it == lines_.end() || it->second.empty()) return;
    it->second.pop_front();
    if (it->second.empty()) {
      lines_.erase(it);
    } else {
      next = it->second.front();
    }
  }
  if (next) next->cv.notify_one();
}

uint64_t ResendOrder::Written() {
  std::lock_guard<std::mutex> lk(mu_);
  const uint64_t place = next_++;
  open_.insert(place);
  return place;
}

void ResendOrder::Done(uint64_t place) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (open_.erase(place) == 0) return;
  }
  cv_.notify_all();
}

// Waits until no place below this one is open. With 4 and 6 open, place 6 waits; once Done(4)
// runs, the smallest open place is 6 and the wait ends. False means that ctx ended or an earlier
// place was still open when the time ran out.
bool ResendOrder::WaitForEarlier(const util::Context& ctx, uint64_t place,
                                 std::optional<std::chrono::steady_clock::time_point> until) {
  WakeOnCancel wake(ctx, mu_, cv_);
  std::unique_lock<std::mutex> lk(mu_);
  auto ready = [&] { return ctx.Done() || open_.empty() || *open_.begin() >= place; };
  // The earlier of the two limits counts; with neither set, the wait is bounded by cancellation
  // alone.
  if (auto deadline = ctx.Deadline(); deadline && (!until || *deadline < *until)) until = deadline;
  if (until) {
    cv_.wait_until(lk, *until, ready);
  } else {
    cv_.wait(lk, ready);
  }
  const bool earlier_open = !open_.empty() && *open_.begin() < place;
  return !earlier_open && !ctx.Done();
}

}  // namespace client
