// Statistics over the lists of a flow record: sizes (integers) and gaps (durations in
// nanoseconds), and a membership test.
//
// The integer family works in double arithmetic. The duration family works in whole
// microseconds: its mean and standard deviation are truncated toward zero to whole
// microseconds and returned in nanoseconds. Integer sums wrap around on overflow.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

namespace common {

int64_t Sum(std::span<const int64_t> xs);
// The sum as a double divided by the count as a double; 0.0 for an empty list.
double Mean(std::span<const int64_t> xs);
// (smallest, largest); (0, 0) for an empty list.
std::pair<int64_t, int64_t> MinMax(std::span<const int64_t> xs);
// Population standard deviation: sqrt(sum of (x - mean)^2, in list order, / n).
double StdDev(std::span<const int64_t> xs);

int64_t SumTimeDuration(std::span<const int64_t> ns);
// Whole microseconds of the nanosecond sum, divided by n, truncated, in nanoseconds.
int64_t MeanTimeDuration(std::span<const int64_t> ns);
std::pair<int64_t, int64_t> MinMaxTimeDuration(std::span<const int64_t> ns);
// sqrt(sum of d^2 / n), d the whole microseconds of (x - MeanTimeDuration), truncated to
// whole microseconds, in nanoseconds.
int64_t StdDevTimeDuration(std::span<const int64_t> ns);

// MinMax, Mean and StdDev of one list in two passes instead of four; the same values.
struct SizeSummary {
  int64_t min = 0;
  int64_t max = 0;
  double mean = 0.0;
  double std = 0.0;
};
SizeSummary SizeStats(std::span<const int64_t> xs);

// MinMaxTimeDuration, MeanTimeDuration and StdDevTimeDuration of the list a followed by the
// list b, in two passes and without joining the lists; the same values.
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
