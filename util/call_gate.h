// A gate for callbacks that may run on other threads after their owner is
// gone: a callback enters before touching the owner and leaves afterwards;
// the owner's destructor closes the gate, which turns later callbacks away
// and waits for those already inside. Callbacks hold the gate by a
// shared_ptr, so it outlives the owner.
#pragma once

#include <condition_variable>
#include <mutex>

namespace util {

class CallGate {
 public:
  // False once the gate is closed; the caller must then not touch the
  // owner. After a true, the caller calls Leave when done.
  bool Enter() {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return false;
    ++inflight_;
    return true;
  }
  void Leave() {
    std::lock_guard<std::mutex> lk(mu_);
    if (--inflight_ == 0) cv_.notify_all();
  }
  // Turns later callers away and waits until every caller inside has left.
  void Close() {
    std::unique_lock<std::mutex> lk(mu_);
    closed_ = true;
    cv_.wait(lk, [this] { return inflight_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int inflight_ = 0;
  bool closed_ = false;
};

}  // namespace util
