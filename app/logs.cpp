/*
 * Keeps two separate logs and empties the media folder. PrintLog and PrintTraffic add to LogLines,
 * a bounded list in memory that calls a listener on new lines; WriteLog and WriteStartupLog append
 * to a file per day through the local Append. Each log has its own lock and neither feeds the
 * other. Lines in memory have running numbers, dropped_ plus their index, which stay the same when
 * older lines go.
 */
#include "app/logs.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "app/platform/files.h"
#include "util/format.h"

namespace app {

LogLines& LogLines::Instance() {
  static LogLines* lines = new LogLines();  // lives for the whole process
  return *lines;
}

void LogLines::Append(std::string text) {
  AppendAt(std::chrono::system_clock::now(), std::move(text));
}

void LogLines::AppendAt(std::chrono::system_clock::time_point at, std::string text) {
  std::function<void()> listener;
  {
    std::lock_guard<std::mutex> lk(mu_);
    lines_.push_back(LogLine{at, std::move(text)});
    // With max_ at 3, five appended lines leave dropped_ at 2 and the lines numbered 2 to 4.
    while (lines_.size() > max_) {
      lines_.pop_front();
      ++dropped_;
    }
    listener = listener_;
  }
  // Called on a copy after the lock is released, so the listener can read the lines without
  // deadlock. It runs on the appending thread.
  if (listener) listener();
}

size_t LogLines::Size() const {
  std::lock_guard<std::mutex> lk(mu_);
  return lines_.size();
}

std::string LogLines::At(size_t i) const {
  std::lock_guard<std::mutex> lk(mu_);
  // Counts from the oldest line held, so the same index means another line after a drop; Line
  // takes the lasting number.
  return i < lines_.size() ? lines_[i].text : std::string();
}

std::vector<std::string> LogLines::Snapshot() const {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<std::string> out;
  out.reserve(lines_.size());
  for (const LogLine& l : lines_) out.push_back(l.text);
  return out;
}

LogLines::Range LogLines::Held() const {
  std::lock_guard<std::mutex> lk(mu_);
  // The end is one past the last line: 2 dropped and 3 held give 2 to 5. Equal bounds mean no
  // lines.
  return Range{dropped_, dropped_ + lines_.size()};
}

std::optional<LogLine> LogLines::Line(uint64_t n) const {
  std::lock_guard<std::mutex> lk(mu_);
  // The first test keeps the unsigned subtraction from wrapping for a line already dropped.
  if (n < dropped_ || n - dropped_ >= lines_.size()) return std::nullopt;
  return lines_[static_cast<size_t>(n - dropped_)];
}

void LogLines::SetMaxLinesForTest(size_t max) {
  std::lock_guard<std::mutex> lk(mu_);
  // Zero restores the normal limit.
  max_ = max == 0 ? kMaxLines : max;
  while (lines_.size() > max_) {
    lines_.pop_front();
    ++dropped_;
  }
}

void LogLines::SetListener(std::function<void()> listener) {
  std::lock_guard<std::mutex> lk(mu_);
  listener_ = std::move(listener);
}

void LogLines::ClearForTest() {
  std::function<void()> listener;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Cleared lines count as dropped, so their numbers are not used again.
    dropped_ += lines_.size();
    lines_.clear();
    listener = listener_;
  }
  if (listener) listener();
}

void PrintLog(const std::string& text) { LogLines::Instance().Append(text); }

void PrintTraffic(const std::string& text) {
  LogLines& lines = LogLines::Instance();
  // Traffic that arrives while hidden is not stored, so showing it later does not bring it back.
  if (lines.TrafficShown()) lines.Append(text);
}

namespace {

std::tm LocalTime(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
#ifdef _WIN32
  // The two systems take the arguments in opposite order. Both fill the caller's own tm, where
  // plain localtime shares one buffer between threads.
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  return tm;
}

std::mutex& LogFileMutex() {
  static std::mutex mu;
  return mu;
}

enum class OnUnusableFile { kReport, kExit };

void Fail(OnUnusableFile mode, const std::string& message) {
  if (mode == OnUnusableFile::kExit) {
    // Whether the message got out or not, the gateway stops here.
    std::printf("%s\n", message.c_str());
    (void)std::fflush(stdout);
    // Append still holds the log file mutex here, so nothing that runs at exit may write to this
    // log.
    std::exit(1);
  }
  // The log file is unusable; a console that fails as well has no one to tell.
  (void)std::fprintf(stderr, "%s\n", message.c_str());
  (void)std::fflush(stderr);
}

void Append(std::chrono::system_clock::time_point when, const std::string& text,
            OnUnusableFile mode) {
  std::tm tm = LocalTime(when);
  // tm_year counts from 1900 and tm_mon from 0. The file follows the local day of the given time,
  // not the moment of writing.
  std::string day = fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}\n", tm.tm_year + 1900,
                                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, text);
  std::lock_guard<std::mutex> lk(LogFileMutex());
  // Done for each line, so a folder removed while the program runs is made again.
  if (util::Error err = platform::MakeDirs("logs"); !err.ok()) {
    Fail(mode, fmt::format("error creating directory: {}", err));
    return;
  }
  bool opened = false;
  util::Error err = platform::AppendToFile("logs/" + day + ".log", line, &opened);
  if (err.ok()) return;
  if (!opened) {
    Fail(mode, fmt::format("error opening file: {}", err));
  } else {
    // Once the file was opened, a failed write is only reported, even for a startup line.
    Fail(OnUnusableFile::kReport, fmt::format("error writing file: {}", err));
  }
}

}  // namespace

void WriteLogAt(std::chrono::system_clock::time_point when, const std::string& text) {
  Append(when, text, OnUnusableFile::kReport);
}

void WriteLog(const std::string& text) { WriteLogAt(std::chrono::system_clock::now(), text); }

void WriteStartupLogAt(std::chrono::system_clock::time_point when, const std::string& text) {
  Append(when, text, OnUnusableFile::kExit);
}

void WriteStartupLog(const std::string& text) {
  WriteStartupLogAt(std::chrono::system_clock::now(), text);
}

util::Error CleanMediaFolder() {
  namespace fs = std::filesystem;
  // Made first, so that a first run finds an empty folder instead of failing to open it.
  if (util::Error err = platform::MakeDirs("media"); !err.ok()) return err;
  std::error_code ec;
  // Paths are collected before removal, because deleting while iterating leaves it unspecified
  // what the iterator still sees.
  std::vector<fs::path> entries;
  fs::directory_iterator it("media", ec);
  if (ec) return util::NewError("open media: {}", ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return util::NewError("readdirent media: {}", ec.message());
    entries.push_back(it->path());
  }
  // A failed increment turns the iterator into the end iterator, which leaves the loop before the
  // check inside it runs.
  if (ec) return util::NewError("readdirent media: {}", ec.message());
  for (const auto& p : entries) {
    // Takes subfolders with their contents, while media itself stays. The first failure leaves the
    // remaining entries in place.
    fs::remove_all(p, ec);
    if (ec) return util::NewError("unlinkat {}: {}", p.string(), ec.message());
  }
  return util::Error();
}

}  // namespace app
