// Capture times and durations as values of their own: a count of nanoseconds since the Unix
// epoch (with a sentinel for the zero time) and a signed count of nanoseconds, and the
// difference of two times. Their text forms live in textform.
#pragma once

#include <cstdint>
#include <limits>

namespace timepoint {

inline constexpr int64_t kNsPerSecond = 1000000000;
// Seconds from the first instant of year 1 (UTC) to the Unix epoch.
inline constexpr int64_t kYear1ToEpochSeconds = 62135596800;

// A signed count of nanoseconds, as a value of its own so that it prints as a duration
// ("1.5ms") and not as an integer.
struct Duration {
  int64_t ns = 0;
};

// A capture time: nanoseconds since the Unix epoch, shown in the process's local time zone.
// The zero time (the first instant of year 1, UTC) is held as a sentinel value.
struct Timestamp {
  static constexpr int64_t kZeroNs = std::numeric_limits<int64_t>::min();
  int64_t ns = kZeroNs;

  bool IsZero() const { return ns == kZeroNs; }
  friend bool operator==(Timestamp, Timestamp) = default;
};

inline constexpr Timestamp kZeroTime{};

// a - b in nanoseconds. The zero time counts as the first instant of year 1; results
// beyond the 64-bit range saturate at its ends.
int64_t Difference(Timestamp a, Timestamp b);

}  // namespace timepoint
