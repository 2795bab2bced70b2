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
    SendParams params;
    params.deadline = deadline_;
    (void)item.session->SendText(item.to, item.text, params);  // replies are best effort
  }
}

void ReplyQueue::WaitIdle() {
  std::unique_lock<std::mutex> lk(mu_);
  idle_.wait(lk, [&] { return queues_.empty(); });
}

}  // namespace app
