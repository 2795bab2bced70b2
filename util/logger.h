// The library's logger: leveled, formatted messages per module, with child
// loggers for sub-modules. The default logger discards everything.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "util/format.h"

namespace util {

enum class LogLevel { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3 };

// Rank of a level name: "DEBUG" 0, "INFO" 1, "WARN" 2, "ERROR" 3; anything
// else (including the empty name) -1.
int LevelRank(std::string_view name);
const char* LevelName(LogLevel level);

class Logger {
 public:
  virtual ~Logger() = default;
  // Whether a message of this level would be written (so callers skip the
  // formatting otherwise).
  virtual bool Enabled(LogLevel level) const = 0;
  virtual void Write(LogLevel level, std::string_view message) = 0;
  // A child logger whose module is "<parent>/<module>".
  virtual std::shared_ptr<Logger> Sub(std::string_view module) = 0;

  // Formatted messages; the text is only built when the level is enabled.
  template <class... Args>
  void Errorf(fmt::format_string<Args...> format, Args&&... args) {
    Log(LogLevel::kError, format, fmt::make_format_args(args...));
  }
  template <class... Args>
  void Warnf(fmt::format_string<Args...> format, Args&&... args) {
    Log(LogLevel::kWarn, format, fmt::make_format_args(args...));
  }
  template <class... Args>
  void Infof(fmt::format_string<Args...> format, Args&&... args) {
    Log(LogLevel::kInfo, format, fmt::make_format_args(args...));
  }
  template <class... Args>
  void Debugf(fmt::format_string<Args...> format, Args&&... args) {
    Log(LogLevel::kDebug, format, fmt::make_format_args(args...));
  }

 private:
  void Log(LogLevel level, fmt::string_view format, fmt::format_args args) {
    if (Enabled(level)) Write(level, fmt::vformat(format, args));
  }
};

using LoggerPtr = std::shared_ptr<Logger>;

// A logger that writes nothing; its children write nothing either.
LoggerPtr NoopLogger();

// Writes "HH:MM:SS.mmm<colour> [<module> <LEVEL>] <message><reset>\n" to
// standard output (colour codes only when `color` is set), dropping messages
// ranked below `min_level` (a level name such as "ERROR").
LoggerPtr StdoutLogger(std::string module, bool color, std::string_view min_level);

// Same line format, written to any sink (used by tests and the simulator).
class LineSink {
 public:
  virtual ~LineSink() = default;
  virtual void WriteLine(std::string_view line) = 0;
};
LoggerPtr ConsoleLogger(std::shared_ptr<LineSink> sink, std::string module, bool color,
                        std::string_view min_level);

// Formats one console line (without the line break) for the given local
// wall-clock time in milliseconds since midnight.
std::string FormatConsoleLine(int64_t ms_of_day, std::string_view module, LogLevel level,
                              std::string_view message, bool color);

}  // namespace util
