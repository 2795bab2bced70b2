/*
 * Lists, names and signals processes through procfs and POSIX calls. The ids come from the numeric
 * entries under /proc, and a name is read later from the comm file of one id. A process may end
 * between those two steps, which is reported through a flag instead of an error. No state is kept
 * between calls.
 */
#include <fcntl.h>
#include <signal.h>  // NOLINT(modernize-deprecated-headers): kill() is POSIX, not in <csignal>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "app/platform/process_list.h"
#include "util/format.h"

namespace app::platform {

util::Error ListProcesses(std::vector<ProcessEntry>* out) {
  out->clear();
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc", ec);
  if (ec) return util::NewError("open /proc: {}", ec.message());
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return util::NewError("readdirent /proc: {}", ec.message());
    const std::string name = it->path().filename().string();
    // Only all-digit entries are processes: "1234" is kept, "self" and "meminfo" are skipped. It
    // also means std::stoll gets nothing but digits.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    out->push_back(ProcessEntry{std::stoll(name)});
  }
  return util::Error();
}

util::Error ProcessName(int64_t pid, std::string* name, bool* gone) {
  *gone = false;
  // The short command name is readable for every process; it holds the
  // first 15 bytes of the executable's file name.
  std::string path = "/proc/" + std::to_string(pid) + "/comm";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ESRCH) {
      *gone = true;
      return util::Error();
    }
    return util::NewError("open {}: {}", path, std::strerror(errno));
  }
  char buf[256];
  ssize_t n = ::read(fd, buf, sizeof buf);
  // Saved before close(), which may change errno.
  int read_err = errno;
  ::close(fd);
  if (n < 0) {
    // The process can also end after the open succeeded; the read then fails with ESRCH.
    if (read_err == ESRCH) {
      *gone = true;
      return util::Error();
    }
    return util::NewError("read {}: {}", path, std::strerror(read_err));
  }
  name->assign(buf, static_cast<size_t>(n));
  while (!name->empty() && (name->back() == '\n' || name->back() == '\0')) name->pop_back();
  return util::Error();
}

util::Error TerminateProcess(int64_t pid) {
  // SIGTERM can be handled or ignored, so success means the signal was sent, not that the process
  // has ended.
  if (::kill(static_cast<pid_t>(pid), SIGTERM) != 0) {
    return util::NewError("terminate process {}: {}", pid, std::strerror(errno));
  }
  return util::Error();
}

int64_t CurrentProcessId() { return ::getpid(); }

}  // namespace app::platform
