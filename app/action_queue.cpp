#include "app/action_queue.h"

#include <future>

namespace app {

ActionQueue::ActionQueue() {
  worker_ = std::thread([this] {
    while (auto action = queue_.Recv()) (*action)();
  });
}

ActionQueue::~ActionQueue() {
  queue_.Close();
  worker_.join();
}

void ActionQueue::Post(std::function<void()> action) { queue_.Send(std::move(action)); }

void ActionQueue::Drain() {
  std::promise<void> done;
  auto f = done.get_future();
  Post([&done] { done.set_value(); });
  f.wait();
}

}  // namespace app
