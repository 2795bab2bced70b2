/*
 * Walks up to 64 frames of the calling thread and returns one line per frame, leaving out frame 0,
 * which is CurrentStackTrace itself.
 */
#include "client/stack_trace.h"

#if defined(__GLIBC__) || defined(__APPLE__)
#include <execinfo.h>

#include <cstdlib>
#endif

namespace client {

std::string CurrentStackTrace() {
#if defined(__GLIBC__) || defined(__APPLE__)
  void* frames[64];
  int n = backtrace(frames, 64);
  char** symbols = backtrace_symbols(frames, n);
  if (symbols == nullptr) return {};
  std::string out;
  for (int i = 1; i < n; ++i) {
    out += symbols[i];
    out += '\n';
  }
  // The strings live in the same block as the array, so one free releases them together.
  std::free(symbols);
  return out;
#else
  return {};
#endif
}

}  // namespace client
