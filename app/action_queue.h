// Runs the main window's button actions one after another on a worker
// thread, so a slow database or network never freezes the window.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace app {

class ActionQueue {
 public:
  // Actions waiting behind the running one at most.
  static constexpr size_t kMaxWaiting = 64;

  ActionQueue();
  ~ActionQueue();  // finishes the queued actions, then joins
  ActionQueue(const ActionQueue&) = delete;
  ActionQueue& operator=(const ActionQueue&) = delete;

  // Queues the action of one click of the button `name` and returns at
  // once, also while an action hangs. A click of the same button as the
  // last waiting one is coalesced with it, and a click beyond kMaxWaiting
  // waiting actions is dropped: false then.
  bool Post(std::string name, std::function<void()> action);
  // Blocks until every action posted before this call has run.
  void Drain();

 private:
  struct Item {
    std::string name;  // empty for the markers of Drain
    std::function<void()> action;
  };
  void Enqueue(Item item);

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> waiting_;
  bool closed_ = false;
  std::thread worker_;
};

}  // namespace app
