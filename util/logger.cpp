/*
 * Turns leveled messages into single console lines and hands them to a line sink. A console logger
 * checks the level, reads the local clock, has FormatConsoleLine build the text and passes it on.
 * Child loggers share their parent's sink and inherit its colour setting and threshold, so only
 * the module path differs. The no-op logger refuses every level, so the formatted helpers never
 * build their text for it.
 */
#include "util/logger.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace util {

int LevelRank(std::string_view name) {
  if (name == "DEBUG") return 0;
  if (name == "INFO") return 1;
  if (name == "WARN") return 2;
  if (name == "ERROR") return 3;
  return -1;
}

const char* LevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug: return "DEBUG";
    case LogLevel::kInfo: return "INFO";
    case LogLevel::kWarn: return "WARN";
    case LogLevel::kError: return "ERROR";
  }
  // Reached only when the value is none of the enumerators.
  return "";
}

namespace {

const char* ColorOf(LogLevel level) {
  switch (level) {
    case LogLevel::kInfo: return "\x1b[36m";
    case LogLevel::kWarn: return "\x1b[33m";
    case LogLevel::kError: return "\x1b[31m";
    default: return "";
  }
}

class NoopLoggerImpl : public Logger {
 public:
  bool Enabled(LogLevel) const override { return false; }
  void Write(LogLevel, std::string_view) override {}
  std::shared_ptr<Logger> Sub(std::string_view) override { return NoopLogger(); }
};

class StdoutSink : public LineSink {
 public:
  void WriteLine(std::string_view line) override {
    // Static, so all instances share one lock and a line, its break and the flush stay together
    // across threads.
    static std::mutex mu;
    std::lock_guard<std::mutex> lk(mu);
    // A console that cannot take the line (closed, full) has no one to tell.
    (void)std::fwrite(line.data(), 1, line.size(), stdout);
    (void)std::fputc('\n', stdout);
    (void)std::fflush(stdout);
  }
};

class ConsoleLoggerImpl : public Logger {
 public:
  ConsoleLoggerImpl(std::shared_ptr<LineSink> sink, std::string module, bool color, int min_rank)
      : sink_(std::move(sink)), module_(std::move(module)), color_(color), min_rank_(min_rank) {}

  // An unknown level name has rank -1, below kDebug at 0, so everything passes; "WARN" has rank 2
  // and drops debug and info.
  bool Enabled(LogLevel level) const override { return static_cast<int>(level) >= min_rank_; }

  void Write(LogLevel level, std::string_view message) override {
    // Write is public, so a direct caller may not have asked Enabled first.
    if (!Enabled(level)) return;
    using namespace std::chrono;
    auto now = system_clock::now();
    std::time_t t = system_clock::to_time_t(now);
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &t);
#else
    localtime_r(&t, &tm);
#endif
    // tm stops at whole seconds, so the milliseconds come from the clock value itself.
    int64_t ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    // 01:02:03 plus 4 ms gives 3723 * 1000 + 4 = 3723004.
    int64_t ms_of_day = ((tm.tm_hour * 60 + tm.tm_min) * 60 + tm.tm_sec) * 1000 + ms;
    sink_->WriteLine(FormatConsoleLine(ms_of_day, module_, level, message, color_));
  }

  std::shared_ptr<Logger> Sub(std::string_view module) override {
    return std::make_shared<ConsoleLoggerImpl>(sink_, fmt::format("{}/{}", module_, module), color_,
                                               min_rank_);
  }

 private:
  std::shared_ptr<LineSink> sink_;
  std::string module_;
  bool color_;
  int min_rank_;
};

}  // namespace

std::string FormatConsoleLine(int64_t ms_of_day, std::string_view module, LogLevel level,
                              std::string_view message, bool color) {
  // Undoes that sum: 3723004 splits into 1, 2, 3 and 4, printed as "01:02:03.004". Hours are not
  // wrapped at 24.
  int64_t h = ms_of_day / 3600000, m = ms_of_day / 60000 % 60, s = ms_of_day / 1000 % 60,
          ms = ms_of_day % 1000;
  std::string time = fmt::format("{:02}:{:02}:{:02}.{:03}", h, m, s, ms);
  // The time stays uncoloured. With colour on, a debug line has no colour code but still ends with
  // the reset.
  return fmt::format("{}{} [{} {}] {}{}", time, color ? ColorOf(level) : "", module,
                     LevelName(level), message, color ? "\x1b[0m" : "");
}

LoggerPtr NoopLogger() {
  static const LoggerPtr noop = std::make_shared<NoopLoggerImpl>();
  return noop;
}

LoggerPtr ConsoleLogger(std::shared_ptr<LineSink> sink, std::string module, bool color,
                        std::string_view min_level) {
  return std::make_shared<ConsoleLoggerImpl>(std::move(sink), std::move(module), color,
                                             LevelRank(min_level));
}

LoggerPtr StdoutLogger(std::string module, bool color, std::string_view min_level) {
  static const auto sink = std::make_shared<StdoutSink>();
  return ConsoleLogger(sink, std::move(module), color, min_level);
}

}  // namespace util
