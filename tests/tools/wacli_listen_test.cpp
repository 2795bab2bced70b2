// wacli listen as its own process against wasim: a text a simulated user
// sends shows up as one JSON line; as one long-lived session it also sends
// the texts given on its standard input and answers a simulated user's retry
// receipt for one of them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>  // NOLINT(modernize-deprecated-headers): kill() is POSIX, not in <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "tests/tools/tool_processes.h"

namespace {

using namespace toolproc;

// wacli listen with a pipe to its standard input and its standard output
// read line by line, each read bounded by a deadline; stopped with SIGTERM
// like an operator's Ctrl-C.
class ListenProcess {
 public:
  bool Start(const std::vector<std::string>& args, const fs::path& err_file) {
    int in[2], out[2];
    if (pipe(in) != 0) return false;
    if (pipe(out) != 0) {
      close(in[0]);
      close(in[1]);
      return false;
    }
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (err >= 0) dup2(err, 2);
      close(in[1]);
      close(out[0]);
      std::vector<char*> argv{const_cast<char*>(WACLI_PATH)};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(WACLI_PATH, argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    fd_ = out[0];
    return pid_ > 0;
  }
  ~ListenProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
    if (in_ >= 0) close(in_);
  }
  // Writes one line to the process's standard input.
  bool Line(const std::string& line) {
    const std::string data = line + "\n";
    return write(in_, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  }
  // The next line whose "type" is type (others are skipped); null on
  // timeout or end of output.
  nlohmann::json Next(const std::string& type,
                      std::chrono::seconds timeout = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      size_t nl;
      while ((nl = buf_.find('\n')) != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (!j.is_discarded() && j.value("type", "") == type) return j;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return nullptr;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return nullptr;
      char chunk[4096];
      ssize_t n = read(fd_, chunk, sizeof chunk);
      if (n <= 0) return nullptr;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  // Every line up to and including the first of this type whose "name" (or
  // "chat") is key; empty on timeout.
  std::vector<nlohmann::json> Until(const std::string& type, const std::string& key) {
    std::vector<nlohmann::json> lines;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      size_t nl;
      while ((nl = buf_.find('\n')) != std::string::npos) {
        auto j = nlohmann::json::parse(buf_.substr(0, nl), nullptr, false);
        buf_.erase(0, nl + 1);
        if (j.is_discarded()) continue;
        lines.push_back(j);
        if (j.value("type", "") == type && (j.value("name", "") == key || j.value("chat", "") == key)) {
          return lines;
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {};
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
      char chunk[4096];
      ssize_t n = read(fd_, chunk, sizeof chunk);
      if (n <= 0) return {};
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  // Sends SIGTERM and returns the exit code (-1 when it did not exit
  // normally).
  int Stop() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  int in_ = -1;
  std::string buf_;
};

class WacliListen : public WasimTest {
 protected:
  // wacli listen for a paired store, started with these extra arguments.
  bool StartListening(ListenProcess& listen, const std::vector<std::string>& extra = {}) {
    const fs::path store = MakeDeviceStore(dir_ / "wa.db", types::NewADJID("6281234567890", 0, 3));
    std::vector<std::string> args{"listen", "--store",    store.string(), "--service",
                                  url_,     "--root-key", root_key_};
    args.insert(args.end(), extra.begin(), extra.end());
    return listen.Start(args, dir_ / "stderr.txt");
  }
};

TEST_F(WacliListen, PrintsTheTextOfASimulatedUser) {
  ASSERT_NO_FATAL_FAILURE(AddUser("6285555", {0, 2}));
  ListenProcess listen;
  ASSERT_TRUE(StartListening(listen));
  // Connected comes after the prekey upload the simulated user needs.
  ASSERT_TRUE(listen.Next("connected").is_object());
  wasim_.Send({{"cmd", "user_send"},
               {"from", "6285555:2@s.whatsapp.net"},
               {"id", "L1"},
               {"text", "halo gateway"}});
  // A failed send shows as no line before the deadline (wasim reports it
  // among lines this test does not wait on).
  auto line = listen.Next("message");
  ASSERT_TRUE(line.is_object());
  EXPECT_EQ(line["id"], "L1");
  EXPECT_EQ(line["chat"], "6285555@s.whatsapp.net");
  EXPECT_EQ(line["sender"], "6285555:2@s.whatsapp.net");
  EXPECT_EQ(line["text"], "halo gateway");
  EXPECT_EQ(listen.Stop(), 0);
}

TEST_F(WacliListen, PrintsGroupChangesCallsPresenceAndChatState) {
  ASSERT_NO_FATAL_FAILURE(AddUser("6285555", {0}));
  wasim_.Send({{"cmd", "add_group"},
               {"group", "120363000000000001@g.us"},
               {"members", {"6281234567890@s.whatsapp.net"}}});
  ASSERT_TRUE(wasim_.Next("group_added").is_object());
  ListenProcess listen;
  ASSERT_TRUE(StartListening(listen));
  ASSERT_TRUE(listen.Next("connected").is_object());

  wasim_.Send({{"cmd", "group_add"},
               {"group", "120363000000000001@g.us"},
               {"members", {"6285555@s.whatsapp.net"}},
               {"by", "6281234567890@s.whatsapp.net"}});
  auto group = listen.Next("group_info");
  ASSERT_TRUE(group.is_object());
  EXPECT_EQ(group["group"], "120363000000000001@g.us");
  EXPECT_EQ(group["join"], nlohmann::json::array({"6285555@s.whatsapp.net"}));

  wasim_.Send({{"cmd", "call"}, {"from", "6285555@s.whatsapp.net"}, {"kind", "offer"}, {"id", "CALL1"}});
  auto offer = listen.Next("call_offer");
  ASSERT_TRUE(offer.is_object());
  EXPECT_EQ(offer["from"], "6285555@s.whatsapp.net");
  EXPECT_EQ(offer["call_id"], "CALL1");

  wasim_.Send({{"cmd", "presence"}, {"from", "6285555@s.whatsapp.net"}, {"last", "1700000000"}});
  auto presence = listen.Next("presence");
  ASSERT_TRUE(presence.is_object());
  EXPECT_EQ(presence["from"], "6285555@s.whatsapp.net");
  EXPECT_EQ(presence["unavailable"], false);
  EXPECT_EQ(presence["last_seen"], 1700000000);

  wasim_.Send({{"cmd", "chatstate"}, {"chat", "6285555@s.whatsapp.net"}, {"state", "composing"}});
  auto typing = listen.Next("chat_presence");
  ASSERT_TRUE(typing.is_object());
  EXPECT_EQ(typing["chat"], "6285555@s.whatsapp.net");
  EXPECT_EQ(typing["state"], "composing");
  EXPECT_EQ(listen.Stop(), 0);
}

TEST_F(WacliListen, SendsInputLinesAndAnswersRetryReceipts) {
  ASSERT_NO_FATAL_FAILURE(AddUser("6285555", {0}));
  ListenProcess listen;
  ASSERT_TRUE(StartListening(listen, {"--timeout", "20"}));
  ASSERT_TRUE(listen.Next("connected").is_object());

  ASSERT_TRUE(listen.Line("6285555 halo dunia"));
  auto sent = listen.Next("sent");
  ASSERT_TRUE(sent.is_object());
  const std::string id = sent["id"].get<std::string>();
  EXPECT_EQ(sent["to"], "6285555@s.whatsapp.net");
  auto got = wasim_.Next("received");
  ASSERT_TRUE(got.is_object());
  EXPECT_EQ(got["id"], id);
  EXPECT_EQ(got["text"], "halo dunia");

  // The user's device lost its session and asks again with new keys.
  wasim_.Send({{"cmd", "lose_session"}, {"device", "6285555@s.whatsapp.net"}});
  wasim_.Send({{"cmd", "retry_receipt"},
               {"device", "6285555@s.whatsapp.net"},
               {"id", id},
               {"count", 1},
               {"keys", true}});
  auto again = wasim_.Next("received");
  ASSERT_TRUE(again.is_object());
  EXPECT_EQ(again["id"], id);
  EXPECT_EQ(again["text"], "halo dunia");
  EXPECT_FALSE(again.contains("error")) << again.dump();
  auto retry = listen.Next("receipt");
  ASSERT_TRUE(retry.is_object());
  EXPECT_EQ(retry["receipt_type"], "retry");

  ASSERT_TRUE(listen.Line("0812 salah"));
  auto failed = listen.Next("send_failed");
  ASSERT_TRUE(failed.is_object());
  EXPECT_NE(failed["error"].get<std::string>().find("country code"), std::string::npos)
      << failed.dump();
  EXPECT_EQ(listen.Stop(), 0);
}

// The simulated account's app state: once the phone shares its key, the
// first sync prints the contact name, the mute and the pin; the next start
// fetches only what changed since (here one new patch).
TEST_F(WacliListen, PrintsTheAccountsAppStateAndNextTimeOnlyItsChanges) {
  const fs::path store = MakeDeviceStore(dir_ / "wa.db", types::NewADJID("6281234567890", 0, 3));
  const std::vector<std::string> args{"listen",     "--store",  store.string(), "--service", url_,
                                      "--root-key", root_key_, "--ca-file",     ca_file_};
  auto find = [](const std::vector<nlohmann::json>& lines, const std::string& type) {
    for (const auto& l : lines) {
      if (l.value("type", "") == type) return l;
    }
    return nlohmann::json();
  };
  {
    ListenProcess listen;
    ASSERT_TRUE(listen.Start(args, dir_ / "stderr.txt"));
    ASSERT_TRUE(listen.Next("connected").is_object());
    wasim_.Send({{"cmd", "app_state_key_share"}});
    // Up to the last of the five collections: stopping wacli while a
    // download is still running can end the process under it.
    const auto lines = listen.Until("app_state_sync_complete", "regular_low");
    ASSERT_FALSE(lines.empty());
    const auto contact = find(lines, "contact");
    ASSERT_TRUE(contact.is_object());
    EXPECT_EQ(contact["chat"], "6281111111111@s.whatsapp.net");
    EXPECT_EQ(contact["full_name"], "Ani Rahma");
    const auto mute = find(lines, "mute");
    ASSERT_TRUE(mute.is_object());
    EXPECT_EQ(mute["muted"], true);
    EXPECT_EQ(mute["full_sync"], true);
    const auto pin = find(lines, "pin");
    ASSERT_TRUE(pin.is_object());
    EXPECT_EQ(pin["chat"], "6282222222222@s.whatsapp.net");
    EXPECT_EQ(pin["pinned"], true);
    EXPECT_EQ(find(lines, "push_name_setting")["name"], "Wasim Pulsa");
    EXPECT_EQ(listen.Stop(), 0);
  }
  ListenProcess again;
  ASSERT_TRUE(again.Start(args, dir_ / "stderr2.txt"));
  ASSERT_TRUE(again.Next("connected").is_object());
  wasim_.Send({{"cmd", "app_state"},
               {"collection", "regular_high"},
               {"kind", "archive"},
               {"chat", "6282222222222@s.whatsapp.net"}});
  const auto lines = again.Until("archive", "6282222222222@s.whatsapp.net");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back()["archived"], true);
  EXPECT_EQ(lines.back()["full_sync"], false);
  // Nothing synced before comes again.
  for (const char* type : {"contact", "mute", "pin", "push_name_setting"}) {
    EXPECT_TRUE(find(lines, type).is_null()) << type;
  }
  EXPECT_EQ(again.Stop(), 0);
}

}  // namespace
