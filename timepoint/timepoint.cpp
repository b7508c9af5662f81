/*
 * Subtracts two capture times in 128-bit arithmetic, because the year 1 instant, about -6.2e19 ns,
 * lies outside int64_t, and clamps only the final result.
 */
#include "timepoint/timepoint.h"

namespace timepoint {

int64_t Difference(Timestamp a, Timestamp b) {
  auto wide = [](Timestamp t) -> __int128 {
    if (t.IsZero()) return -static_cast<__int128>(kYear1ToEpochSeconds) * kNsPerSecond;
    return t.ns;
  };
  const __int128 d = wide(a) - wide(b);
  if (d > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (d < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

}  // namespace timepoint
