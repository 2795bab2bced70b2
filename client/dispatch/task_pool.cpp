#include "client/dispatch/task_pool.h"

#include "util/thread.h"

namespace client {

TaskPool::TaskPool(size_t max_workers) : max_workers_(max_workers == 0 ? 1 : max_workers) {}

TaskPool::~TaskPool() { Shutdown(); }

bool TaskPool::Submit(std::function<void()> task) {
  std::unique_lock<std::mutex> lk(mu_);
  if (stopping_) return false;
  queue_.push_back(std::move(task));
  if (idle_ < queue_.size() && workers_.size() < max_workers_) {
    workers_.emplace_back([this] { Work(); });
  }
  lk.unlock();
  cv_.notify_one();
  return true;
}

void TaskPool::Shutdown() {
  std::vector<std::thread> workers;
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> lk(mu_);
    stopping_ = true;
    dropped.swap(queue_);
    workers.swap(workers_);
  }
  cv_.notify_all();
  // Destroy dropped tasks outside the lock: their captures may own objects
  // whose destructors submit again (which is refused now).
  dropped.clear();
  for (auto& t : workers) util::JoinOrDetach(t);
}

size_t TaskPool::Workers() const {
  std::lock_guard<std::mutex> lk(mu_);
  return workers_.size();
}

size_t TaskPool::Pending() const {
  std::lock_guard<std::mutex> lk(mu_);
  return queue_.size();
}

void TaskPool::Work() {
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(lk, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (stopping_) return;
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    lk.unlock();
    try {
      task();
    } catch (...) {
      // A task must not take its worker down; tasks that care catch
      // their own failures and log them.
    }
    task = nullptr;
    lk.lock();
  }
}

}  // namespace client
