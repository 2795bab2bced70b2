// Points in time and spans of time as the message records carry them.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>

namespace types {

// Wall-clock time. The default value (the epoch) stands for "not set".
using Time = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

inline bool IsZeroTime(Time t) { return t.time_since_epoch().count() == 0; }

namespace detail {
// count units of 1/per_second seconds, saturated at the clock's limits:
// values from outside must not overflow the conversion.
inline Time SaturatedTime(int64_t count, int64_t per_second) {
  using Ticks = Time::duration;
  const int64_t ticks_per_unit = Ticks::period::den / (Ticks::period::num * per_second);
  const int64_t max = std::numeric_limits<Ticks::rep>::max() / ticks_per_unit;
  if (count > max) return Time::max();
  if (count < -max) return Time::min();
  return Time(Ticks(count * ticks_per_unit));
}
}  // namespace detail

// Seconds and milliseconds since the epoch, as the service sends them;
// values beyond what the clock can hold give its largest or smallest time.
inline Time TimeFromUnix(int64_t seconds) { return detail::SaturatedTime(seconds, 1); }
inline Time TimeFromUnixMilli(int64_t ms) { return detail::SaturatedTime(ms, 1000); }

}  // namespace types
