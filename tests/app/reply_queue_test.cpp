#include "app/reply_queue.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace app {
namespace {

using namespace std::chrono_literals;

// A session whose first send waits for the test, then drops the last
// reference to the reply queue, as the gateway's session does when it was
// stopped while a reply was under way (the session owns the queue).
class DroppingSession : public WhatsAppSession {
 public:
  bool IsConnected() const override { return true; }
  void Disconnect() override {}
  util::Error Logout() override { return {}; }
  util::Error SendText(const types::JID&, const std::string& text, const SendParams&) override {
    if (text == "first") {
      gate.get_future().wait();
      owner.reset();
    }
    std::lock_guard<std::mutex> lk(mu);
    sent.push_back(text);
    cv.notify_all();
    return {};
  }
  bool WaitSent(size_t n) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, 10s, [&] { return sent.size() >= n; });
  }

  std::promise<void> gate;
  std::shared_ptr<ReplyQueue> owner;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> sent;
};

// The reply task outlives every other owner of its queue: the replies
// queued behind still go out, in order, and nothing is used after it was
// freed (the sanitizers watch the rest).
TEST(ReplyQueueTest, AReplyThatDropsTheLastOwnerFinishesItsSender) {
  auto session = std::make_shared<DroppingSession>();
  auto queue = std::make_shared<ReplyQueue>(1);
  session->owner = queue;
  const types::JID to = types::NewJID("6281234", types::kDefaultUserServer);
  queue->Send(session, "6281234", to, "first");
  queue->Send(session, "6281234", to, "second");
  queue.reset();  // the session holds the only reference now
  session->gate.set_value();
  ASSERT_TRUE(session->WaitSent(2));
  std::lock_guard<std::mutex> lk(session->mu);
  EXPECT_EQ(session->sent, (std::vector<std::string>{"first", "second"}));
}

}  // namespace
}  // namespace app
