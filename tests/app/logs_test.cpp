/*
 * Exercises the dated log files, the cleaning of the media folder and the on-screen line list
 * against real files. Log calls get a fixed local time, so the expected file name and line prefix
 * are known in advance. Paths are relative, and each file test creates its TempWorkDir before
 * touching them. Failures that end the process, or only print to standard error, run inside
 * EXPECT_EXIT, whose child process keeps the exit away from the test runner.
 */
#include "app/logs.h"

#include <gtest/gtest.h>

#include <thread>

#include "test_util.h"
#include "tests/expect_ok.h"

namespace app {
namespace {

using testing::ReadFile;
using testing::TempWorkDir;

// Takes calendar values as written and shifts them to what std::tm counts from: 2025 becomes 125
// and February becomes 1.
std::chrono::system_clock::time_point LocalMoment(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // A negative value lets mktime work out daylight saving for that date; zero could move the hour
  // in zones that observe it.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

TEST(WriteLog, DailyFileAndLineFormat) {
  TempWorkDir dir;
  WriteLogAt(LocalMoment(2025, 2, 19, 23, 59, 58), "satu");
  WriteLogAt(LocalMoment(2025, 2, 19, 23, 59, 59), "dua");
  // Three seconds after the first line, but past midnight, so it must open a second file.
  WriteLogAt(LocalMoment(2025, 2, 20, 0, 0, 1), "tiga");
  EXPECT_EQ(ReadFile("logs/2025-02-19.log"),
            "2025/02/19 23:59:58 satu\n2025/02/19 23:59:59 dua\n");
  EXPECT_EQ(ReadFile("logs/2025-02-20.log"), "2025/02/20 00:00:01 tiga\n");
}

TEST(WriteLog, ConcurrentWritersNeverInterleave) {
  TempWorkDir dir;
  // One shared moment sends all four threads to the same file.
  auto when = LocalMoment(2025, 3, 1, 12, 0, 0);
  std::vector<std::thread> ts;
  ts.reserve(4);
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([t, when] {
      for (int i = 0; i < 100; ++i) WriteLogAt(when, std::string(50, static_cast<char>('a' + t)));
    });
  }
  for (auto& t : ts) t.join();
  std::string body = ReadFile("logs/2025-03-01.log");
  size_t lines = 0, pos = 0;
  while (pos < body.size()) {
    size_t eol = body.find('\n', pos);
    ASSERT_NE(eol, std::string::npos);
    // The prefix "2025/03/01 12:00:00 " is 20 characters long; what follows must be 50 copies of
    // one thread's letter.
    std::string text = body.substr(pos + 20, eol - pos - 20);
    EXPECT_EQ(text, std::string(50, text[0]));
    ++lines;
    pos = eol + 1;
  }
  // 4 threads times 100 lines: the loop detects mixed lines, this count detects lost ones.
  EXPECT_EQ(lines, 400u);
}

TEST(WriteLog, UnusableLogFolderAtStartEndsTheProcess) {
  TempWorkDir dir;
  testing::WriteFile("logs", "a file where the folder should be");
  EXPECT_EXIT(WriteStartupLog("Starting App..."), ::testing::ExitedWithCode(1), "");
}

TEST(WriteLog, UnopenableLogFileAtStartEndsTheProcess) {
  TempWorkDir dir;
  auto when = LocalMoment(2025, 2, 19, 10, 0, 0);
  std::filesystem::create_directories("logs/2025-02-19.log");  // a folder: cannot be opened
  EXPECT_EXIT(WriteStartupLogAt(when, "Starting App..."), ::testing::ExitedWithCode(1), "");
}

// Once running, a log file that cannot be written (a full disk, a folder
// that went away) is reported on standard error and the gateway goes on.
TEST(WriteLog, FailuresWhileRunningGoToStandardErrorAndTheGatewayGoesOn) {
  auto when = LocalMoment(2025, 2, 19, 10, 0, 0);
  {
    TempWorkDir dir;
    std::filesystem::create_directories("logs");
    // Opening /dev/full succeeds and writing to it fails with "no space left", which isolates the
    // write error.
    std::filesystem::create_symlink("/dev/full", "logs/2025-02-19.log");
    // The explicit exit(0) is reached only if both failed writes return.
    EXPECT_EXIT(
        {
          WriteLogAt(when, "satu");
          WriteLogAt(when, "dua");
          std::exit(0);
        },
        ::testing::ExitedWithCode(0),
        "error writing file: write logs/2025-02-19.log: no space left on device");
    // Opening at start succeeds; only the write fails.
    EXPECT_EXIT(
        {
          WriteStartupLogAt(when, "Starting App...");
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "error writing file: .*no space left on device");
  }
  {
    TempWorkDir dir;
    testing::WriteFile("logs", "a file where the folder should be");
    EXPECT_EXIT(
        {
          WriteLogAt(when, "satu");
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "error creating directory: ");
  }
  {
    TempWorkDir dir;
    std::filesystem::create_directories("logs/2025-02-19.log");
    EXPECT_EXIT(
        {
          WriteLogAt(when, "satu");
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "error opening file: open logs/2025-02-19.log: ");
  }
}

TEST(CleanMediaFolder, CreatesAndEmptiesIt) {
  TempWorkDir dir;
  ASSERT_OK(CleanMediaFolder());
  EXPECT_TRUE(std::filesystem::is_directory("media"));
  testing::WriteFile("media/qr.png", "old");
  std::filesystem::create_directories("media/sub/deeper");
  testing::WriteFile("media/sub/deeper/x", "y");
  ASSERT_OK(CleanMediaFolder());
  EXPECT_TRUE(std::filesystem::is_empty("media"));
}

TEST(PrintLog, AppendsInOrderAndTellsTheListener) {
  // The list is a process-wide singleton, so lines from earlier tests would otherwise appear in
  // the snapshot.
  LogLines::Instance().ClearForTest();
  int told = 0;
  LogLines::Instance().SetListener([&] { ++told; });
  PrintLog("a");
  PrintLog("b");
  // The listener holds a reference to the local counter and must be removed before the test
  // returns.
  LogLines::Instance().SetListener(nullptr);
  EXPECT_EQ(LogLines::Instance().Snapshot(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(told, 2);
}

}  // namespace
}  // namespace app
