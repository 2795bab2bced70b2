/*
 * One worker thread takes items from the front of waiting_ and runs each outside the lock, so
 * posting does not wait for a running action. Drain queues a marker behind the waiting items and
 * blocks until the worker reaches it; called from inside an action it would wait for itself. The
 * destructor sets closed_, and the worker leaves only once waiting_ is empty.
 */
#include "app/action_queue.h"

#include <future>

namespace app {

ActionQueue::ActionQueue() {
  worker_ = std::thread([this] {
    for (;;) {
      Item item;
      {
        std::unique_lock<std::mutex> lk(mu_);
        cv_.wait(lk, [this] { return closed_ || !waiting_.empty(); });
        if (waiting_.empty()) return;  // closed and drained
        item = std::move(waiting_.front());
        waiting_.pop_front();
      }
      item.action();
    }
  });
}

ActionQueue::~ActionQueue() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    closed_ = true;
  }
  cv_.notify_one();
  worker_.join();
}

bool ActionQueue::Post(std::string name, std::function<void()> action) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    // The waiting click of the same button will do what this one asks.
    if (!waiting_.empty() && waiting_.back().name == name) return false;
    size_t clicks = 0;
    // Markers of Drain have empty names and do not count, so they never use up a click's place.
    for (const Item& i : waiting_) clicks += !i.name.empty();
    if (clicks >= kMaxWaiting) return false;
    waiting_.push_back(Item{std::move(name), std::move(action)});
  }
  cv_.notify_one();
  return true;
}

void ActionQueue::Enqueue(Item item) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    waiting_.push_back(std::move(item));
  }
  cv_.notify_one();
}

void ActionQueue::Drain() {
  std::promise<void> done;
  auto f = done.get_future();
  Enqueue(Item{"", [&done] { done.set_value(); }});
  f.wait();
}

}  // namespace app
