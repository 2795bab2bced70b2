#include "app/kill_process.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "test_util.h"
#include "tests/expect_ok.h"

namespace app {
namespace {

// Starts a copy of `sleep` under a name that contains `name`.
pid_t SpawnNamed(const std::filesystem::path& dir, const std::string& name) {
  auto exe = dir / name;
  std::filesystem::copy_file("/bin/sleep", exe);
  pid_t pid = fork();
  if (pid == 0) {
    execl(exe.c_str(), exe.c_str(), "30", static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

TEST(KillProcess, TerminatesAnEarlierInstance) {
  testing::TempWorkDir dir;
  pid_t child = SpawnNamed(dir.path(), "RezavaRevizUvu");
  // Wait until the child runs under its new name.
  for (int i = 0; i < 100; ++i) {
    std::string comm = testing::ReadFile("/proc/" + std::to_string(child) + "/comm");
    if (comm.rfind("RezavaRevizUvu", 0) == 0) break;
    usleep(10000);
  }
  util::Error err = KillProcess();
  EXPECT_OK(err) << err.Message();
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

TEST(KillProcess, NeverItselfAndReportsNotFound) {
  // This test's own process name matches its own pattern; it must be skipped.
  std::string self = testing::ReadFile("/proc/self/comm");
  self.erase(self.find_last_not_of('\n') + 1);
  std::transform(self.begin(), self.end(), self.begin(), ::tolower);
  util::Error err = KillProcessMatching(self);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Message(), "process not found");
  EXPECT_EQ(KillProcessMatching("no-such-process-name-xyz").Message(), "process not found");
}

}  // namespace
}  // namespace app
