// A closable queue between tasks, with a capacity (0 means hand-over: a send
// waits until a receiver has taken the item). Receives and sends can wait
// on a context and a deadline at the same time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "util/context.h"

namespace util {

enum class ChanStatus {
  kOk,        // value sent or received
  kClosed,    // the channel is closed (and, for receives, drained)
  kTimeout,   // the deadline passed first
  kCanceled,  // the context ended first
  kFull,      // TrySend: no room (or no waiting receiver for hand-over)
  kEmpty,     // TryRecv: nothing queued
};

template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity = 0) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  size_t Capacity() const { return capacity_; }
  size_t Size() const {
    std::lock_guard<std::mutex> lk(mu_);
    return queue_.size();
  }
  bool Closed() const {
    std::lock_guard<std::mutex> lk(mu_);
    return closed_;
  }

  // Closes the channel: queued items can still be received; sends fail.
  void Close() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  bool Send(T v) { return Send(Context::Background(), std::move(v)) == ChanStatus::kOk; }

  ChanStatus Send(const Context& ctx, T v, std::optional<TimePoint> until = std::nullopt) {
    Waker w(ctx, this);
    std::unique_lock<std::mutex> lk(mu_);
    auto deadline = Earliest(ctx, until);
    if (capacity_ > 0) {
      while (!closed_ && queue_.size() >= capacity_) {
        if (auto st = Block(lk, ctx, deadline); st != ChanStatus::kOk) return st;
      }
      if (closed_) return ChanStatus::kClosed;
      queue_.emplace_back(next_seq_++, std::move(v));
      lk.unlock();
      cv_.notify_all();
      return ChanStatus::kOk;
    }
    if (closed_) return ChanStatus::kClosed;
    uint64_t seq = next_seq_++;
    queue_.emplace_back(seq, std::move(v));
    cv_.notify_all();
    while (!IsTaken(seq)) {
      ChanStatus st = ChanStatus::kOk;
      if (closed_) {
        st = ChanStatus::kClosed;
      } else {
        st = Block(lk, ctx, deadline);
      }
      if (st != ChanStatus::kOk) {
        // Withdraw the item if no receiver took it meanwhile.
        for (auto it = queue_.begin(); it != queue_.end(); ++it) {
          if (it->first == seq) {
            queue_.erase(it);
            return st;
          }
        }
        return ChanStatus::kOk;
      }
    }
    return ChanStatus::kOk;
  }

  // Sends without waiting.
  ChanStatus TrySend(T v) {
    std::unique_lock<std::mutex> lk(mu_);
    if (closed_) return ChanStatus::kClosed;
    if (capacity_ > 0) {
      if (queue_.size() >= capacity_) return ChanStatus::kFull;
    } else if (waiting_receivers_ <= queue_.size()) {
      return ChanStatus::kFull;
    }
    queue_.emplace_back(next_seq_++, std::move(v));
    lk.unlock();
    cv_.notify_all();
    return ChanStatus::kOk;
  }

  // Blocks until an item arrives; empty when closed and drained.
  std::optional<T> Recv() {
    T out;
    if (Recv(Context::Background(), out) == ChanStatus::kOk) return std::optional<T>(std::move(out));
    return std::nullopt;
  }

  ChanStatus Recv(const Context& ctx, T& out, std::optional<TimePoint> until = std::nullopt) {
    Waker w(ctx, this);
    std::unique_lock<std::mutex> lk(mu_);
    auto deadline = Earliest(ctx, until);
    ++waiting_receivers_;
    cv_.notify_all();  // a hand-over TrySend may be waiting for us
    // The context is checked before a queued item is taken: a receiver
    // whose context ended leaves the item to the next receiver.
    for (;;) {
      if (ctx.Done()) {
        --waiting_receivers_;
        return ChanStatus::kCanceled;
      }
      if (!queue_.empty()) break;
      if (closed_) {
        --waiting_receivers_;
        return ChanStatus::kClosed;
      }
      if (auto st = Block(lk, ctx, deadline); st != ChanStatus::kOk) {
        --waiting_receivers_;
        return st;
      }
    }
    --waiting_receivers_;
    Pop(out);
    lk.unlock();
    cv_.notify_all();
    return ChanStatus::kOk;
  }

  ChanStatus RecvFor(const Context& ctx, T& out, Duration d) {
    return Recv(ctx, out, Clock::now() + d);
  }

  std::optional<T> TryRecv() {
    std::unique_lock<std::mutex> lk(mu_);
    if (queue_.empty()) return std::nullopt;
    T out;
    Pop(out);
    lk.unlock();
    cv_.notify_all();
    return std::optional<T>(std::move(out));
  }

 private:
  // Wakes this channel's waiters when the context is cancelled.
  struct Waker {
    Waker(const Context& ctx, Channel* ch) : ctx_(ctx) {
      id_ = ctx_.OnCancel([ch] {
        std::lock_guard<std::mutex> lk(ch->mu_);
        ch->cv_.notify_all();
      });
    }
    ~Waker() { ctx_.RemoveOnCancel(id_); }
    const Context& ctx_;
    uint64_t id_;
  };

  static std::optional<TimePoint> Earliest(const Context& ctx, std::optional<TimePoint> until) {
    auto d = ctx.Deadline();
    if (!d) return until;
    if (!until) return d;
    return std::min(*d, *until);
  }

  // Waits once; kOk means "check the condition again". The context is
  // checked under our lock: its waker takes the same lock before notifying,
  // so a cancel cannot slip between the check and the wait.
  ChanStatus Block(std::unique_lock<std::mutex>& lk, const Context& ctx,
                   std::optional<TimePoint> deadline) {
    if (ctx.Done()) return ChanStatus::kCanceled;
    if (deadline) {
      if (cv_.wait_until(lk, *deadline) == std::cv_status::timeout && Clock::now() >= *deadline) {
        if (ctx.Done()) return ChanStatus::kCanceled;
        return ChanStatus::kTimeout;
      }
    } else {
      cv_.wait(lk);
    }
    return ChanStatus::kOk;
  }

  bool IsTaken(uint64_t seq) const {
    for (const auto& e : queue_) {
      if (e.first == seq) return false;
    }
    return true;
  }

  void Pop(T& out) {
    out = std::move(queue_.front().second);
    queue_.pop_front();
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<uint64_t, T>> queue_;
  uint64_t next_seq_ = 1;
  size_t waiting_receivers_ = 0;
  bool closed_ = false;
};

}  // namespace util
