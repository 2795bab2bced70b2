// Starts the real gateway executable in an empty folder and checks what it
// leaves behind.
#include <signal.h>  // NOLINT(modernize-deprecated-headers): kill() is POSIX, not in <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "test_util.h"

namespace {

std::string Today(const char* fmt) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  // 0 when it does not fit, and then buf holds nothing defined.
  const size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
  return std::string(buf, n);
}

TEST(Startup, FirstStartInAnEmptyFolder) {
  app::testing::TempWorkDir dir;
  std::filesystem::create_directories("media/old");
  app::testing::WriteFile("media/qr.png", "stale");
  pid_t pid = fork();
  if (pid == 0) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    execl(QUELBA_GATEWAY_BIN, QUELBA_GATEWAY_BIN, static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  // The main window (which writes .env) opens about a second after start.
  for (int i = 0; i < 150 && !std::filesystem::exists(".env"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  int status = 0;
  bool still_running = waitpid(pid, &status, WNOHANG) == 0;
  kill(pid, SIGTERM);
  waitpid(pid, &status, 0);
  EXPECT_TRUE(still_running);

  std::string log = app::testing::ReadFile("logs/" + Today("%Y-%m-%d") + ".log");
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.rfind(Today("%Y/%m/%d "), 0), 0u);
  EXPECT_NE(log.find(" Starting App...\n"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_directory("media"));
  EXPECT_TRUE(std::filesystem::is_empty("media"));
  std::string env = app::testing::ReadFile(".env");
  EXPECT_EQ(std::count(env.begin(), env.end(), '\n'), 7);
  EXPECT_EQ(env.rfind("DIVARADI_USERTERMINAL=rezavarevizuvu\n", 0), 0u);
  struct stat st;
  ASSERT_EQ(stat(".env", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
