#include "app/reply_queue.h"

namespace app {

ReplyQueue::ReplyQueue(size_t workers, std::chrono::milliseconds deadline)
    : deadline_(deadline), pool_(workers) {}

ReplyQueue::~ReplyQueue() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (auto& [key, items] : queues_) items.clear();
  }
  pool_.Shutdown();
}

void ReplyQueue::Send(std::shared_ptr<WhatsAppSession> session, const std::string& key,
                      types::JID to, std::string text) {
  if (!session) return;
  bool start = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto [it, inserted] = queues_.try_emplace(key);
    it->second.push_back(Item{std::move(session), std::move(to), std::move(text)});
    start = inserted;
  }
  if (start && !pool_.Submit([self = shared_from_this(), key] { self->Drain(key); })) {
    std::lock_guard<std::mutex> lk(mu_);
    queues_.erase(key);  // shutting down: the reply is dropped, as a failed one
    idle_.notify_all();
  }
}

void ReplyQueue::Drain(const std::string& key) {
  for (;;) {
    Item item;
    {
      std::lock_guard<std::mutex> lk(mu_);
      auto it = queues_.find(key);
      if (it == queues_.end()) return;
      if (it->second.empty()) {
        queues_.erase(it);
        idle_.notify_all();
        return;
      }
      item = std::move(it->second.front());
      it->second.pop_front();
    }
    Deliver(item);
  }
}

void ReplyQueue::Deliver(const Item& item) {
  // One message id for every attempt: a copy that did leave before the
  // connection dropped is the same message for the recipient.
  SendParams params;
  params.message_id = item.session->NewMessageID();
  const auto until = std::chrono::steady_clock::now() + deadline_;
  for (int attempt = 1;; ++attempt) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) return;
    params.deadline = left;
    if (item.session->SendText(item.to, item.text, params).ok()) return;
    // Replies are best effort, but one caught by a reconnect goes out once
    // the connection is back, within its deadline. Without a fixed message
    // id a second attempt could reach the recipient twice.
    if (params.message_id.empty() || attempt == kMaxAttempts) return;
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (wait <= std::chrono::milliseconds::zero() || !item.session->WaitForConnection(wait)) return;
  }
}

void ReplyQueue::WaitIdle() {
  std::unique_lock<std::mutex> lk(mu_);
  idle_.wait(lk, [&] { return queues_.empty(); });
}

}  // namespace app
