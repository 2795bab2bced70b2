// Runs the main window's button actions one after another on a worker
// thread, so a slow database or network never freezes the window.
#pragma once

#include <functional>
#include <thread>

#include "util/channel.h"

namespace app {

class ActionQueue {
 public:
  ActionQueue();
  ~ActionQueue();  // finishes the queued actions, then joins
  ActionQueue(const ActionQueue&) = delete;
  ActionQueue& operator=(const ActionQueue&) = delete;

  void Post(std::function<void()> action);
  // Blocks until every action posted before this call has run.
  void Drain();

 private:
  util::Channel<std::function<void()>> queue_{64};
  std::thread worker_;
};

}  // namespace app
