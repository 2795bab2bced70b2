// The gateway's two logging operations: the on-screen log list (PrintLog)
// and the daily log file (WriteLog), plus the media folder clean-up.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"

namespace app {

// One line of the log list and when it was printed.
struct LogLine {
  std::chrono::system_clock::time_point at;
  std::string text;
};

// The process-wide log lines shown in the main window. The list keeps the
// newest kMaxLines lines (a week of relayed traffic would otherwise grow
// without bound); the log file keeps everything. Lines are numbered from
// the first line of the run, so a reader can tell which lines were dropped.
// Appends and reads are guarded by one lock; the listener (the log list
// widget) is told after each append, from the appending thread.
class LogLines {
 public:
  static constexpr size_t kMaxLines = 5000;

  static LogLines& Instance();

  void Append(std::string text);
  void AppendAt(std::chrono::system_clock::time_point at, std::string text);
  // Lines held (at most kMaxLines) and the i-th of them.
  size_t Size() const;
  std::string At(size_t i) const;
  std::vector<std::string> Snapshot() const;

  // The numbers of the lines held: [first, end).
  struct Range {
    uint64_t first = 0;
    uint64_t end = 0;
  };
  Range Held() const;
  // The line numbered n, unless it was dropped (or not printed yet).
  std::optional<LogLine> Line(uint64_t n) const;

  // Whether relayed texts get a line each (PrintTraffic); on by default.
  void SetTrafficShown(bool shown) { traffic_.store(shown, std::memory_order_relaxed); }
  bool TrafficShown() const { return traffic_.load(std::memory_order_relaxed); }

  // Tests: a smaller bound (0 restores kMaxLines).
  void SetMaxLinesForTest(size_t max);

  // Called after every append; the widget uses it to schedule a refresh on
  // its own thread. Passing an empty function removes it.
  void SetListener(std::function<void()> listener);

  // Tests only: forget every line (their numbers are not used again).
  void ClearForTest();

 private:
  mutable std::mutex mu_;
  std::deque<LogLine> lines_;
  uint64_t dropped_ = 0;  // lines dropped from the front so far
  size_t max_ = kMaxLines;
  std::function<void()> listener_;
  std::atomic<bool> traffic_{true};
};

// Appends one line to the log list and refreshes the list widget.
void PrintLog(const std::string& text);
// The same for a line about relayed traffic, which the operator may turn
// off; such lines never go to the log file.
void PrintTraffic(const std::string& text);

// Appends "YYYY/MM/DD HH:MM:SS <text>" to logs/YYYY-MM-DD.log (local time).
// A folder or file that cannot be made, opened or written is reported on
// standard error and the caller goes on: a full disk never ends the
// gateway.
void WriteLog(const std::string& text);
// The same for a given moment (the day's file is chosen from it).
void WriteLogAt(std::chrono::system_clock::time_point when, const std::string& text);

// The first line of the run. Like WriteLog, but when the folder cannot be
// made or the file cannot be opened, prints the reason and ends the process
// with status 1; a failed write is only reported, as in WriteLog.
void WriteStartupLog(const std::string& text);
void WriteStartupLogAt(std::chrono::system_clock::time_point when, const std::string& text);

// Makes sure `media` exists and removes everything inside it.
util::Error CleanMediaFolder();

}  // namespace app
