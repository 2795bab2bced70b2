#include "client/dispatch/task_pool.h"

#include "util/thread.h"

namespace client {

TaskPool::TaskPool(size_t max_workers) : max_workers_(max_workers == 0 ? 1 : max_workers) {}

TaskPool::~TaskPool() { Shutdown(); }

bool TaskPool::Submit(std::function<void()> task) {
  State& s = *state_;
  std::unique_lock<std::mutex> lk(s.mu);
  if (s.stopping) return false;
  s.queue.push_back(std::move(task));
  if (s.idle < s.queue.size() && s.workers.size() < max_workers_) {
    s.workers.emplace_back([state = state_] { Work(state); });
  }
  lk.unlock();
  s.cv.notify_one();
  return true;
}

void TaskPool::Shutdown() {
  State& s = *state_;
  std::vector<std::thread> workers;
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> lk(s.mu);
    s.stopping = true;
    dropped.swap(s.queue);
    workers.swap(s.workers);
  }
  s.cv.notify_all();
  // Destroy dropped tasks outside the lock: their captures may own objects
  // whose destructors submit again (which is refused now).
  dropped.clear();
  for (auto& t : workers) util::JoinOrDetach(t);
}

size_t TaskPool::Workers() const {
  std::lock_guard<std::mutex> lk(state_->mu);
  return state_->workers.size();
}

size_t TaskPool::Pending() const {
  std::lock_guard<std::mutex> lk(state_->mu);
  return state_->queue.size();
}

void TaskPool::Work(const std::shared_ptr<State>& state) {
  State& s = *state;
  std::unique_lock<std::mutex> lk(s.mu);
  for (;;) {
    ++s.idle;
    s.cv.wait(lk, [&s] { return s.stopping || !s.queue.empty(); });
    --s.idle;
    if (s.stopping) return;
    std::function<void()> task = std::move(s.queue.front());
    s.queue.pop_front();
    lk.unlock();
    try {
      task();
    } catch (...) {
      // A task must not take its worker down; tasks that care catch
      // their own failures and log them.
    }
    // Its captures may hold the last reference to the pool's owner.
    task = nullptr;
    lk.lock();
  }
}

}  // namespace client
