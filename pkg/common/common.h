// Statistics over the lists of a flow record: sizes (integers) and gaps (durations in
// nanoseconds), and a membership test.
//
// The size statistics work in double arithmetic. The gap statistics work in whole
// microseconds: their mean and standard deviation are truncated toward zero to whole
// microseconds and returned in nanoseconds. Integer sums wrap around on overflow.
#pragma once

#include <cstdint>
#include <span>

namespace common {

// The extremes, the mean (the sum as a double divided by the count as a double) and the
// population standard deviation (sqrt(sum of (x - mean)^2, in list order, / n)) of a list of
// sizes, in two passes; all 0 for an empty list.
struct SizeSummary {
  int64_t min = 0;
  int64_t max = 0;
  double mean = 0.0;
  double std = 0.0;
};
SizeSummary SizeStats(std::span<const int64_t> xs);

// The extremes, the mean and the standard deviation of the gaps of the list a followed by
// the list b, in two passes and without joining the lists; all 0 for empty lists. The mean
// is the whole microseconds of the nanosecond sum divided by n, truncated; the deviation is
// sqrt(sum of d^2 / n), d the whole microseconds of (x - mean), truncated; both in
// nanoseconds.
struct GapSummary {
  int64_t min = 0;
  int64_t max = 0;
  int64_t mean = 0;
  int64_t std = 0;
};
GapSummary GapStats(std::span<const int64_t> a, std::span<const int64_t> b = {});

bool Contains(std::span<const int64_t> xs, int64_t value);

// Truncation of a double toward zero; NaN and values outside the 64-bit range give the
// lowest 64-bit value.
int64_t TruncToInt64(double v);

// Two's-complement arithmetic that wraps instead of overflowing.
inline int64_t WrapAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
inline int64_t WrapSub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}
inline int64_t WrapMul(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}

}  // namespace common
