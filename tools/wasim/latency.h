// A simulated network delay: every frame in either direction is held for a
// fixed one-way delay (plus an optional random jitter) before it is written
// or handed on, without reordering frames of one direction, as over a
// slower link. Off (zero delay) by default: loopback speed.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "util/context.h"

namespace wasim {

struct Latency {
  util::Duration oneWay{0};
  // Each frame gets an extra delay drawn uniformly from [0, jitter]; frames
  // still leave in order.
  util::Duration jitter{0};
  bool On() const { return oneWay > util::Duration::zero() || jitter > util::Duration::zero(); }
};

// Runs the pushed steps in order, each no earlier than its due time. Steps
// still pending when it is destroyed are dropped.
class DelayLine {
 public:
  explicit DelayLine(Latency latency);
  ~DelayLine();
  DelayLine(const DelayLine&) = delete;
  DelayLine& operator=(const DelayLine&) = delete;

  void Push(std::function<void()> step);

 private:
  void Run();

  const Latency latency_;
  std::mutex mu_;
  std::condition_variable cv_;
  struct Step {
    util::TimePoint due;
    std::function<void()> fn;
  };
  std::deque<Step> steps_;
  util::TimePoint last_due_{};
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace wasim
