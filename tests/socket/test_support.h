// Helpers shared by the transport tests.
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "util/crypto.h"

namespace testsupport {

inline util::Bytes Hex(std::string_view s) {
  util::Bytes out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

inline util::Bytes Pattern(size_t n, uint8_t seed = 1) {
  util::Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 31 + (i >> 8));
  return b;
}

// Threads a sanitizer runtime may start on its own during a test.
#if defined(__SANITIZE_THREAD__)
inline constexpr size_t kRuntimeThreads = 1;
#else
inline constexpr size_t kRuntimeThreads = 0;
#endif

// Number of threads of this process.
inline size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Waits (briefly) for the thread count to fall back to `baseline`; exited
// threads leave the task list asynchronously.
inline size_t SettledThreadCount(size_t baseline) {
  size_t n = ThreadCount();
  for (int i = 0; i < 200 && n > baseline; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    n = ThreadCount();
  }
  return n;
}

// True when no thread started during the test is left (allowing for the
// sanitizer runtime's own).
inline bool NoThreadsLeft(size_t baseline) { return SettledThreadCount(baseline) <= baseline + kRuntimeThreads; }

// A frame as it travels: 3-byte big-endian length, then the payload.
inline util::Bytes WithLength(util::ByteView payload) {
  util::Bytes b(3 + payload.size());
  b[0] = static_cast<uint8_t>(payload.size() >> 16);
  b[1] = static_cast<uint8_t>(payload.size() >> 8);
  b[2] = static_cast<uint8_t>(payload.size());
  std::copy(payload.begin(), payload.end(), b.begin() + 3);
  return b;
}

}  // namespace testsupport
