/*
 * Runs queued steps on one background thread, each after a simulated delay. Push works out the due
 * time and queues the step; Run sleeps until the front step is due. The mutex guards the queue,
 * the last due time and the stop flag.
 */
#include "tools/wasim/latency.h"

#include <algorithm>
#include <random>

namespace wasim {

DelayLine::DelayLine(Latency latency) : latency_(latency), thread_([this] { Run(); }) {}

DelayLine::~DelayLine() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void DelayLine::Push(std::function<void()> step) {
  util::Duration extra{0};
  if (latency_.jitter > util::Duration::zero()) {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    std::uniform_int_distribution<int64_t> pick(0, latency_.jitter.count());
    extra = util::Duration(pick(rng));
  }
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Never before the frame in front of it: a link does not reorder.
    last_due_ = std::max(last_due_, util::Clock::now() + latency_.oneWay + extra);
    steps_.push_back(Step{last_due_, std::move(step)});
  }
  cv_.notify_all();
}

void DelayLine::Run() {
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return stop_ || !steps_.empty(); });
    if (stop_) return;
    const util::TimePoint due = steps_.front().due;
    if (util::Clock::now() < due) {
      // Due times never decrease, so a newly pushed step cannot overtake the front one and only a
      // stop needs to end this wait early.
      cv_.wait_until(lk, due, [&] { return stop_; });
      continue;
    }
    Step step = std::move(steps_.front());
    steps_.pop_front();
    // The step runs unlocked, so it may itself call Push.
    lk.unlock();
    step.fn();
    lk.lock();
  }
}

}  // namespace wasim
