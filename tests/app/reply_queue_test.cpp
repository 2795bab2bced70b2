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

// A session cut off by the first send; the test brings it back.
class CutSession : public WhatsAppSession {
 public:
  explicit CutSession(std::string id) : id_(std::move(id)) {}
  bool IsConnected() const override {
    std::lock_guard<std::mutex> lk(mu);
    return connected;
  }
  bool WaitForConnection(std::chrono::milliseconds timeout) override {
    std::unique_lock<std::mutex> lk(mu);
    waiting = true;
    cv.notify_all();
    return cv.wait_for(lk, timeout, [&] { return connected; });
  }
  void Disconnect() override {}
  util::Error Logout() override { return {}; }
  std::string NewMessageID() override { return id_; }
  util::Error SendText(const types::JID&, const std::string& text, const SendParams& p) override {
    std::lock_guard<std::mutex> lk(mu);
    attempts.push_back(p.message_id + " " + text);
    if (attempts.size() == 1) {
      connected = false;
      return util::Error::New("websocket not connected");
    }
    return {};
  }
  void Reconnect() {
    {
      std::lock_guard<std::mutex> lk(mu);
      connected = true;
    }
    cv.notify_all();
  }

  mutable std::mutex mu;
  std::condition_variable cv;
  bool connected = true, waiting = false;
  std::vector<std::string> attempts;

 private:
  const std::string id_;
};

// A reply caught by a dropped connection waits for the connection and goes
// out again under the same message id (the recipient sees one message). A
// session that cannot fix the id gets one attempt only.
TEST(ReplyQueueTest, AReplyCaughtByAReconnectGoesOutAgainUnderItsID) {
  const types::JID to = types::NewJID("6281234", types::kDefaultUserServer);
  {
    auto session = std::make_shared<CutSession>("3EB0AA");
    auto queue = std::make_shared<ReplyQueue>(1);
    queue->Send(session, "6281234", to, "Diproses");
    {
      std::unique_lock<std::mutex> lk(session->mu);
      ASSERT_TRUE(session->cv.wait_for(lk, 10s, [&] { return session->waiting; }));
      EXPECT_EQ(session->attempts.size(), 1u);  // held until the connection is back
    }
    session->Reconnect();
    queue->WaitIdle();
    std::lock_guard<std::mutex> lk(session->mu);
    EXPECT_EQ(session->attempts, (std::vector<std::string>{"3EB0AA Diproses", "3EB0AA Diproses"}));
  }
  {
    auto session = std::make_shared<CutSession>("");
    auto queue = std::make_shared<ReplyQueue>(1);
    queue->Send(session, "6281234", to, "Diproses");
    queue->WaitIdle();
    std::lock_guard<std::mutex> lk(session->mu);
    EXPECT_EQ(session->attempts, std::vector<std::string>{" Diproses"});
    EXPECT_FALSE(session->waiting);
  }
}

}  // namespace
}  // namespace app
