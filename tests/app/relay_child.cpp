// A headless gateway for the crash tests: the real inbound relay and
// outbound dispatcher over the test database and a relay.db in the folder
// it is given, with the WhatsApp service played by the parent test over
// standard input and output, one line each:
//   parent -> child: "msg <id> <sender user> <unix time> <text>" (a message
//                    delivered), "offline-done" (the service delivered what
//                    it held), "sent <message id>" / "fail <message id>"
//                    (the service's answer to a send);
//   child -> parent: "ready", "ack <id>" (the message's acknowledgement,
//                    sent once the handler returned, as the gateway's client
//                    does), "send <message id> <to> <text>".
// QUELBA_KILL_AT="<point>:<n>" makes the process SIGKILL itself the n-th
// time it reaches a point: "claimed", "inserted", "marked" (inbound) or
// "sent" (outbound: the service accepted the row, nothing recorded yet).
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <deque>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "app/outbound.h"
#include "app/whatsapp_handler.h"
#include "proto/WAWebProtobufsE2E.pb.h"
#include "tests/app/test_util.h"
#include "types/events/connection.h"
#include "types/events/message.h"
#include "util/format.h"

namespace {

// The protocol has the process's standard output to itself: the gateway's
// own console lines ("Sending to: ...") go to standard error instead, so
// they cannot land inside a protocol line. Each line is one write (a pipe
// keeps writes of up to PIPE_BUF bytes whole).
int g_proto_fd = -1;
std::mutex g_out_mu;
void Say(const std::string& line) {
  const std::string l = line + "\n";
  std::lock_guard<std::mutex> lk(g_out_mu);
  for (size_t off = 0; off < l.size();) {
    const ssize_t n = ::write(g_proto_fd, l.data() + off, l.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::_Exit(0);  // the parent went away
    off += static_cast<size_t>(n);
  }
}

std::string g_kill_point;
int g_kill_after = 0;
std::mutex g_kill_mu;
std::map<std::string, int> g_reached;
void Reached(const std::string& point) {
  std::lock_guard<std::mutex> lk(g_kill_mu);
  if (point == g_kill_point && ++g_reached[point] == g_kill_after) {
    // The kill point must end the process here, one way or the other.
    if (std::raise(SIGKILL) != 0) std::abort();
  }
}

// The service as the parent plays it.
class PipeSession : public app::WhatsAppSession {
 public:
  bool IsConnected() const override { return true; }
  void Disconnect() override {}
  util::Error Logout() override { return {}; }
  // Called by the outbox senders and the reply queue at once, as the
  // client's generator is.
  std::string NewMessageID() override {
    std::lock_guard<std::mutex> lk(id_mu_);
    return fmt::format("3EB0{:016X}", id_rng_());
  }
  util::Error SendText(const types::JID& to, const std::string& text,
                       const app::SendParams& params) override {
    const std::string id = params.message_id.empty() ? NewMessageID() : params.message_id;
    std::unique_lock<std::mutex> lk(mu_);
    answers_.erase(id);
    Say(fmt::format("send {} {} {}", id, to.String(), text));
    if (!cv_.wait_for(lk, params.deadline, [&] { return answers_.contains(id); })) {
      return util::Error::New("timed out waiting for message send response");
    }
    const bool ok = answers_[id];
    answers_.erase(id);
    return ok ? util::Error() : util::Error::New("server returned error 400");
  }
  void Answer(const std::string& id, bool ok) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      answers_[id] = ok;
    }
    cv_.notify_all();
  }

 private:
  std::mutex id_mu_;
  std::mt19937_64 id_rng_{std::random_device{}()};
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, bool> answers_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    (void)std::fprintf(stderr, "usage: relay_child <folder> <schema>\n");
    return 2;
  }
  g_proto_fd = ::dup(STDOUT_FILENO);
  if (g_proto_fd < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    (void)std::fprintf(stderr, "relay_child: cannot set up its output\n");
    return 1;
  }
  if (const char* at = std::getenv("QUELBA_KILL_AT")) {
    std::string point = at;
    const size_t colon = point.find(':');
    g_kill_point = point.substr(0, colon);
    g_kill_after = colon == std::string::npos ? 1 : std::atoi(point.c_str() + colon + 1);
  }
  const std::string folder = argv[1];
  app::Config cfg = app::testing::TestDbConfig(argv[2]);
  cfg.UserTerminal = "term1";
  cfg.PesanProses = "Diproses";
  app::DbHandle db;
  if (!app::ConnectDatabase(db, cfg)) {
    (void)std::fprintf(stderr, "relay_child: no database\n");
    return 1;
  }
  auto opened = app::RelayJournal::Open(folder + "/relay.db");
  if (!opened.ok()) {
    (void)std::fprintf(stderr, "relay_child: %s\n", opened.error().Message().c_str());
    return 1;
  }
  std::shared_ptr<app::RelayJournal> journal = std::move(opened).value();
  auto session = std::make_shared<PipeSession>();

  // Events are handled one at a time, in arrival order, as the client's
  // handler queue does.
  std::mutex ev_mu;
  std::condition_variable ev_cv;
  std::deque<std::string> events;
  std::thread reader([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      std::istringstream in(line);
      std::string word, id;
      in >> word;
      if (word == "sent" || word == "fail") {
        in >> id;
        session->Answer(id, word == "sent");
        continue;
      }
      {
        std::lock_guard<std::mutex> lk(ev_mu);
        events.push_back(line);
      }
      ev_cv.notify_all();
    }
    std::_Exit(0);  // the parent went away
  });

  auto filter = std::make_shared<app::StartFilter>();
  if (auto unclean = journal->BeginRun(); unclean.ok()) filter->accept_held = *unclean;
  app::WhatsAppHandler handler;
  handler.Client = session;
  handler.Db = db;
  handler.Config = cfg;
  handler.Jalurharga = "rute";
  handler.StartedTime = std::chrono::system_clock::now();
  handler.Start = filter;
  handler.Journal = journal;
  handler.Replies = std::make_shared<app::ReplyQueue>();
  handler.Hook = [](const char* point) { Reached(point); };
  handler.SendReplies(handler.FinishUnfinished());

  app::OutboundDispatcher::Sources src;
  src.session = [session] { return session; };
  src.db = [db] { return db; };
  src.user_terminal = [] { return std::string("term1"); };
  src.journal = journal;
  src.poll_interval = std::chrono::milliseconds(20);
  src.send_retry_after = std::chrono::milliseconds(200);
  src.send_deadline = std::chrono::seconds(5);
  src.after_send = [](int64_t) { Reached("sent"); };
  app::OutboundDispatcher outbound(src);
  outbound.ReadMessages();
  Say("ready");

  for (;;) {
    std::string line;
    {
      std::unique_lock<std::mutex> lk(ev_mu);
      ev_cv.wait(lk, [&] { return !events.empty(); });
      line = std::move(events.front());
      events.pop_front();
    }
    std::istringstream in(line);
    std::string word;
    in >> word;
    if (word == "offline-done") {
      handler.WhatsappEventHandler(events::OfflineSyncCompleted{});
    } else if (word == "msg") {
      std::string id, user, text;
      int64_t t = 0;
      in >> id >> user >> t >> text;
      events::Message m;
      m.Info.Sender = types::NewJID(user, types::kDefaultUserServer);
      m.Info.Chat = m.Info.Sender;
      m.Info.ID = id;
      m.Info.Timestamp = std::chrono::system_clock::time_point(std::chrono::seconds(t));
      auto msg = std::make_shared<WAWebProtobufsE2E::Message>();
      msg->set_conversation(text);
      m.Message = msg;
      handler.WhatsappEventHandler(m);
      Say("ack " + id);
    }
  }
}
