// wacli listen as one long-lived session: it sends the texts given on its
// standard input while it listens, and answers a simulated user's retry
// receipt for one of them.
#include <gtest/gtest.h>
#include <signal.h>

#include "tests/tools/tool_processes.h"

namespace {

using namespace toolproc;

// wacli listen with pipes to its standard input and from its standard
// output.
class ListenProcess {
 public:
  bool Start(const std::string& args, const fs::path& err_file) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      const std::string cmd =
          "exec " + std::string(WACLI_PATH) + " listen " + args + " 2>" + err_file.string();
      execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
    return pid_ > 0 && to_ && from_;
  }
  // Interrupts the process and returns its exit code.
  int Stop() {
    if (pid_ <= 0) return -1;
    // The shell replaced itself with wacli (exec), so wacli gets the signal.
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ~ListenProcess() {
    (void)Stop();
    if (to_) std::fclose(to_);
    if (from_) std::fclose(from_);
  }
  void Line(const std::string& line) {
    std::fputs((line + "\n").c_str(), to_);
    std::fflush(to_);
  }
  // The next JSON line of this type (others are skipped).
  nlohmann::json Next(const std::string& type) {
    char buf[65536];
    while (std::fgets(buf, sizeof buf, from_)) {
      auto j = nlohmann::json::parse(buf, nullptr, false);
      if (!j.is_discarded() && j.value("type", "") == type) return j;
    }
    return nullptr;
  }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

TEST(WacliListen, SendsInputLinesAndAnswersRetryReceipts) {
  const fs::path dir = fs::temp_directory_path() / ("wacli_listen_" + std::to_string(getpid()));
  fs::create_directories(dir);
  WasimProcess wasim;
  ASSERT_TRUE(wasim.Start());
  auto listening = wasim.Next("listening");
  ASSERT_TRUE(listening.is_object());
  fs::path store = MakeDeviceStore(dir / "wa.db", types::NewADJID("6281234567890", 0, 3));
  wasim.Send({{"cmd", "add_user"}, {"user", "6285555"}, {"devices", {0}}});
  ASSERT_TRUE(wasim.Next("user_added").is_object());

  ListenProcess listen;
  ASSERT_TRUE(listen.Start("--store " + store.string() + " --service " +
                               listening["url"].get<std::string>() + " --root-key " +
                               listening["root_key"].get<std::string>() + " --timeout 20",
                           dir / "stderr.txt"));
  ASSERT_TRUE(listen.Next("*events.Connected").is_object());

  listen.Line("6285555 halo dunia");
  auto sent = listen.Next("sent");
  ASSERT_TRUE(sent.is_object());
  const std::string id = sent["id"].get<std::string>();
  EXPECT_EQ(sent["to"], "6285555@s.whatsapp.net");
  auto got = wasim.Next("received");
  ASSERT_TRUE(got.is_object());
  EXPECT_EQ(got["id"], id);
  EXPECT_EQ(got["text"], "halo dunia");

  // The user's device lost its session and asks again with new keys.
  wasim.Send({{"cmd", "lose_session"}, {"device", "6285555@s.whatsapp.net"}});
  wasim.Send({{"cmd", "retry_receipt"},
              {"device", "6285555@s.whatsapp.net"},
              {"id", id},
              {"count", 1},
              {"keys", true}});
  auto again = wasim.Next("received");
  ASSERT_TRUE(again.is_object());
  EXPECT_EQ(again["id"], id);
  EXPECT_EQ(again["text"], "halo dunia");
  EXPECT_FALSE(again.contains("error")) << again.dump();
  auto retry = listen.Next("receipt");
  ASSERT_TRUE(retry.is_object());
  EXPECT_EQ(retry["receipt_type"], "retry");

  listen.Line("0812 salah");
  auto failed = listen.Next("send_failed");
  ASSERT_TRUE(failed.is_object());
  EXPECT_NE(failed["error"].get<std::string>().find("country code"), std::string::npos)
      << failed.dump();
  EXPECT_EQ(listen.Stop(), 0);
  fs::remove_all(dir);
}

}  // namespace
