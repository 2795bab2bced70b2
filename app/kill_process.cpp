/*
 * Walks the process list and terminates the first match other than the calling process, returning
 * the result of that one attempt.
 */
#include "app/kill_process.h"

#include <algorithm>
#include <cctype>

#include "app/platform/process_list.h"

namespace app {

util::Error KillProcessMatching(std::string_view pattern) {
  std::vector<platform::ProcessEntry> procs;
  if (util::Error err = platform::ListProcesses(&procs); !err.ok()) return err;
  const int64_t self = platform::CurrentProcessId();
  for (const auto& p : procs) {
    std::string name;
    bool gone = false;
    // A read error ends the search, even if a later process would match.
    if (util::Error err = platform::ProcessName(p.pid, &name, &gone); !err.ok()) return err;
    // A process that ended between listing and reading is simply skipped.
    if (gone || p.pid == self) continue;
    // Only the name is lowered, so a pattern with capital letters never matches.
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (name.find(pattern) != std::string::npos) return platform::TerminateProcess(p.pid);
  }
  return util::Error::New("process not found");
}

util::Error KillProcess() { return KillProcessMatching("rezavarevizuvu"); }

}  // namespace app
