// The difference of two capture times: exact within the 64-bit range, saturated beyond it.
#include "timepoint/timepoint.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

using timepoint::Difference;
using timepoint::Timestamp;
constexpr int64_t kSec = timepoint::kNsPerSecond;

TEST(TimepointDifference, DifferencesAndSaturation) {
  const int64_t max = std::numeric_limits<int64_t>::max();
  const int64_t min = std::numeric_limits<int64_t>::min();
  EXPECT_EQ(Difference(Timestamp{5 * kSec}, Timestamp{2 * kSec + 1}), 3 * kSec - 1);
  EXPECT_EQ(Difference(Timestamp{-kSec}, Timestamp{kSec}), -2 * kSec);
  EXPECT_EQ(Difference(Timestamp{max}, Timestamp{min + 1}), max);  // true result beyond the range
  EXPECT_EQ(Difference(Timestamp{min + 1}, Timestamp{max}), min);
  // The zero time lies about 1970 years before the epoch, far outside the range.
  EXPECT_EQ(Difference(Timestamp{0}, timepoint::kZeroTime), max);
  EXPECT_EQ(Difference(timepoint::kZeroTime, Timestamp{0}), min);
  EXPECT_EQ(Difference(timepoint::kZeroTime, timepoint::kZeroTime), 0);
  EXPECT_EQ(Difference(Timestamp{kSec}, Timestamp{kSec}), 0);
}

}  // namespace
