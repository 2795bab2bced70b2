// A bounded pool of worker threads for the client's short tasks:
// acknowledgements, events emitted on their own task, reconnects, the
// post-login steps and each node handler run. Workers are started lazily up
// to a fixed maximum; tasks beyond that wait in the queue. The pool never
// creates one thread per task.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace client {

class TaskPool {
 public:
  explicit TaskPool(size_t max_workers);
  // Drops the tasks that have not started and waits for the running ones.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues a task; returns false (and drops it) once the pool is shutting
  // down. Exceptions escaping a task are swallowed so a worker never dies.
  bool Submit(std::function<void()> task);
  // Stops accepting tasks, drops the queued ones and joins every worker.
  // A task calling it on its own pool only stops intake.
  void Shutdown();

  size_t MaxWorkers() const { return max_workers_; }
  size_t Workers() const;
  // Tasks queued and not yet started.
  size_t Pending() const;

 private:
  void Work();

  const size_t max_workers_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> workers_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace client
