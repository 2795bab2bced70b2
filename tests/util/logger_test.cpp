/*
 * Checks the console logger from line layout to filtering, using a sink that collects lines in
 * memory. A sub-logger writes to its parent's sink, keeps its minimum level and extends its module
 * name with a slash.
 */
#include "util/logger.h"

#include <gtest/gtest.h>

namespace util {
namespace {

struct Lines : LineSink {
  std::vector<std::string> lines;
  void WriteLine(std::string_view l) override { lines.emplace_back(l); }
};

TEST(Logger, ConsoleLineFormat) {
  // Milliseconds since midnight for 13:05:09.007, that is 47109007.
  int64_t t = ((13 * 60 + 5) * 60 + 9) * 1000 + 7;
  EXPECT_EQ(FormatConsoleLine(t, "Client", LogLevel::kInfo, "hi", true),
            "13:05:09.007\x1b[36m [Client INFO] hi\x1b[0m");
  EXPECT_EQ(FormatConsoleLine(t, "Client", LogLevel::kError, "x", true),
            "13:05:09.007\x1b[31m [Client ERROR] x\x1b[0m");
  EXPECT_EQ(FormatConsoleLine(t, "C", LogLevel::kWarn, "w", true), "13:05:09.007\x1b[33m [C WARN] w\x1b[0m");
  // Debug has no colour of its own, yet the reset code still ends the line when colour is on.
  EXPECT_EQ(FormatConsoleLine(t, "C", LogLevel::kDebug, "d", true), "13:05:09.007 [C DEBUG] d\x1b[0m");
  EXPECT_EQ(FormatConsoleLine(t, "C", LogLevel::kDebug, "d", false), "13:05:09.007 [C DEBUG] d");
}

TEST(Logger, MinimumLevelSubModulesAndInheritance) {
  auto sink = std::make_shared<Lines>();
  auto log = ConsoleLogger(sink, "Client", false, "WARN");
  log->Infof("dropped {}", 1);
  log->Warnf("kept {}", "w");
  auto sub = log->Sub("Recv");
  sub->Errorf("e");
  sub->Debugf("dropped");
  // Only the warning and the sub-logger's error pass the WARN minimum; both lower-level calls
  // leave no line.
  ASSERT_EQ(sink->lines.size(), 2u);
  EXPECT_NE(sink->lines[0].find(" [Client WARN] kept w"), std::string::npos);
  EXPECT_NE(sink->lines[1].find(" [Client/Recv ERROR] e"), std::string::npos);
  // An unknown minimum ranks -1: everything passes.
  auto all = ConsoleLogger(sink, "M", false, "");
  all->Debugf("d");
  EXPECT_EQ(sink->lines.size(), 3u);
  EXPECT_EQ(LevelRank("TRACE"), -1);
}

// Sub-loggers of the discarding logger must discard as well.
TEST(Logger, NoopDiscards) {
  auto log = NoopLogger();
  EXPECT_FALSE(log->Enabled(LogLevel::kError));
  log->Errorf("nothing {}", 1);
  EXPECT_FALSE(log->Sub("x")->Enabled(LogLevel::kError));
}

}  // namespace
}  // namespace util
