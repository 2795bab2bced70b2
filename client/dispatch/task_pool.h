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
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace client {

class TaskPool {
 public:
  explicit TaskPool(size_t max_workers);
  // Drops the tasks that have not started and waits for the running ones.
  // A task may destroy the pool it runs on (for example by dropping the
  // last reference to its owner): its worker is then left to finish on its
  // own, and touches nothing of the pool object afterwards.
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
  // What the workers use; each worker holds it, so it outlives the pool
  // object when a task ends the pool from inside.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> queue;
    std::vector<std::thread> workers;
    size_t idle = 0;
    bool stopping = false;
  };
  static void Work(const std::shared_ptr<State>& state);

  const size_t max_workers_;
  const std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace client
