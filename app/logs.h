// The gateway's two logging operations: the on-screen log list (PrintLog)
// and the daily log file (WriteLog), plus the media folder clean-up.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "util/error.h"

namespace app {

// The process-wide log lines shown in the main window. Lines are never
// trimmed. Appends and reads are guarded by one lock; the listener (the log
// list widget) is told after each append, from the appending thread.
class LogLines {
 public:
  static LogLines& Instance();

  void Append(std::string text);
  size_t Size() const;
  std::string At(size_t i) const;
  std::vector<std::string> Snapshot() const;

  // Called after every append; the widget uses it to schedule a refresh on
  // its own thread. Passing an empty function removes it.
  void SetListener(std::function<void()> listener);

  // Tests only: forget every line.
  void ClearForTest();

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::function<void()> listener_;
};

// Appends one line to the log list and refreshes the list widget.
void PrintLog(const std::string& text);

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
