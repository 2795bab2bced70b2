// Points in time and spans of time as the message records carry them.
#pragma once

#include <chrono>

namespace types {

// Wall-clock time. The default value (the epoch) stands for "not set".
using Time = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

inline bool IsZeroTime(Time t) { return t.time_since_epoch().count() == 0; }

// Seconds and milliseconds since the epoch, as the service sends them.
inline Time TimeFromUnix(int64_t seconds) { return Time(std::chrono::seconds(seconds)); }
inline Time TimeFromUnixMilli(int64_t ms) { return Time(std::chrono::milliseconds(ms)); }

}  // namespace types
