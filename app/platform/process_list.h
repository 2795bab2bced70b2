// The running processes of the machine, per platform.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/error.h"

namespace app::platform {

struct ProcessEntry {
  int64_t pid = 0;
};

// Lists running processes in the order the operating system gives them.
util::Error ListProcesses(std::vector<ProcessEntry>* out);
// The executable name of a process. *gone is set when the process ended
// after it was listed (not an error of the scan).
util::Error ProcessName(int64_t pid, std::string* name, bool* gone);
util::Error TerminateProcess(int64_t pid);
int64_t CurrentProcessId();

}  // namespace app::platform
