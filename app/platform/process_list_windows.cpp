// <windows.h> without the min/max macros and the rarely used APIs (the build
// defines both for Windows; this file does not depend on that).
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// <tlhelp32.h> needs <windows.h> first.
#include <tlhelp32.h>

#include <string>
#include <utility>
#include <vector>

#include "app/platform/process_list.h"
#include "util/format.h"

namespace app::platform {

namespace {
// Names of all processes from one snapshot, keyed by id.
struct Snapshot {
  std::vector<std::pair<int64_t, std::string>> procs;
};

// Walks the whole process table and appends to s->procs, so callers pass an empty Snapshot.
util::Error TakeSnapshot(Snapshot* s) {
  HANDLE h = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (h == INVALID_HANDLE_VALUE)
    return util::NewError("CreateToolhelp32Snapshot: error {}", (int)GetLastError());
  PROCESSENTRY32W e{};
  // Process32FirstW fails unless dwSize holds the size of the structure.
  e.dwSize = sizeof e;
  for (BOOL ok = Process32FirstW(h, &e); ok; ok = Process32NextW(h, &e)) {
    // With length -1 the count includes the terminating NUL: "a.exe" gives 6, so the string gets 5
    // characters. A failed conversion gives 0 and leaves an empty name.
    int n = WideCharToMultiByte(CP_UTF8, 0, e.szExeFile, -1, nullptr, 0, nullptr, nullptr);
    std::string name(n > 0 ? n - 1 : 0, '\0');
    // n is one more than name.size(); the extra byte is the terminator, which lands on the
    // string's own closing NUL.
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, e.szExeFile, -1, name.data(), n, nullptr, nullptr);
    s->procs.emplace_back(static_cast<int64_t>(e.th32ProcessID), std::move(name));
  }
  CloseHandle(h);
  return util::Error();
}
}  // namespace

util::Error ListProcesses(std::vector<ProcessEntry>* out) {
  Snapshot s;
  // *out is cleared only after this succeeds, so on an error the caller's list is unchanged.
  if (util::Error err = TakeSnapshot(&s); !err.ok()) return err;
  out->clear();
  for (auto& p : s.procs) out->push_back(ProcessEntry{p.first});
  return util::Error();
}

// Each call takes a fresh snapshot, so naming N processes costs N walks of the table. For an id
// that is not found, *name is left as it was.
util::Error ProcessName(int64_t pid, std::string* name, bool* gone) {
  Snapshot s;
  if (util::Error err = TakeSnapshot(&s); !err.ok()) return err;
  for (auto& p : s.procs) {
    if (p.first == pid) {
      *name = p.second;
      *gone = false;
      return util::Error();
    }
  }
  *gone = true;
  return util::Error();
}

util::Error TerminateProcess(int64_t pid) {
  HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
  if (!h) return util::NewError("OpenProcess: error {}", (int)GetLastError());
  // The leading :: picks the Win32 function; without it the name would find this namespace's own
  // TerminateProcess. The process ends with exit code 0 and gets no chance to clean up.
  BOOL ok = ::TerminateProcess(h, 0);
  CloseHandle(h);
  if (!ok) return util::NewError("TerminateProcess: error {}", (int)GetLastError());
  return util::Error();
}

int64_t CurrentProcessId() { return static_cast<int64_t>(GetCurrentProcessId()); }

}  // namespace app::platform
