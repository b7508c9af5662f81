#include "pkg/common/common.h"

#include <cmath>
#include <cstdint>

namespace common {

namespace {

constexpr int64_t kNsPerUs = 1000;

// The sum of d^2 over the lists a and b in order, d the whole microseconds of (x - mean), as
// adding the squares as doubles in list order gives it.
double SquaredDeviationsUs(std::span<const int64_t> a, std::span<const int64_t> b, int64_t mean) {
  // The squared deviations are whole numbers. Below 2^23 microseconds each square is below
  // 2^46, and up to 128 of them sum below 2^53: every double addition is then exact, so the
  // integer sum is the very value of the double additions.
  constexpr uint64_t kExactLimit = uint64_t{1} << 23;
  if (a.size() + b.size() <= 128) {
    uint64_t acc = 0;
    uint64_t bits = 0;  // the bits of every |d|: below the limit when their OR is
    for (std::span<const int64_t> part : {a, b}) {
      for (int64_t x : part) {
        const int64_t d = WrapSub(x, mean) / kNsPerUs;
        const uint64_t v =
            d < 0 ? uint64_t{0} - static_cast<uint64_t>(d) : static_cast<uint64_t>(d);
        bits |= v;
        acc += v * v;
      }
    }
    if (bits < kExactLimit) return static_cast<double>(acc);
  }
  double acc = 0.0;
  for (std::span<const int64_t> part : {a, b}) {
    for (int64_t x : part) {
      // NOLINTNEXTLINE(bugprone-integer-division): whole microseconds, as above
      const double d = static_cast<double>(WrapSub(x, mean) / kNsPerUs);
      acc += d * d;
    }
  }
  return acc;
}

}  // namespace

int64_t TruncToInt64(double v) {
  // -2^63 and 2^63 are exact doubles; every double in [-2^63, 2^63) truncates into range.
  constexpr double kLimit = 9223372036854775808.0;
  if (v >= -kLimit && v < kLimit) return static_cast<int64_t>(v);
  return INT64_MIN;
}

SizeSummary SizeStats(std::span<const int64_t> xs) {
  SizeSummary out;
  if (xs.empty()) return out;
  int64_t lo = xs[0];
  int64_t hi = xs[0];
  uint64_t sum = 0;
  for (int64_t x : xs) {
    if (x > hi) hi = x;
    if (x < lo) lo = x;
    sum += static_cast<uint64_t>(x);
  }
  const double n = static_cast<double>(xs.size());
  const double m = static_cast<double>(static_cast<int64_t>(sum)) / n;
  double acc = 0.0;
  for (int64_t x : xs) {
    const double d = static_cast<double>(x) - m;
    acc += d * d;
  }
  out.min = lo;
  out.max = hi;
  out.mean = m;
  out.std = std::sqrt(acc / n);
  return out;
}

GapSummary GapStats(std::span<const int64_t> a, std::span<const int64_t> b) {
  GapSummary out;
  const size_t count = a.size() + b.size();
  if (count == 0) return out;
  int64_t lo = a.empty() ? b[0] : a[0];
  int64_t hi = lo;
  uint64_t sum = 0;
  for (std::span<const int64_t> part : {a, b}) {
    for (int64_t x : part) {
      if (x > hi) hi = x;
      if (x < lo) lo = x;
      sum += static_cast<uint64_t>(x);
    }
  }
  const double n = static_cast<double>(count);
  const int64_t us = static_cast<int64_t>(sum) / kNsPerUs;
  const int64_t m = WrapMul(TruncToInt64(static_cast<double>(us) / n), kNsPerUs);
  out.min = lo;
  out.max = hi;
  out.mean = m;
  out.std = WrapMul(TruncToInt64(std::sqrt(SquaredDeviationsUs(a, b, m) / n)), kNsPerUs);
  return out;
}

bool Contains(std::span<const int64_t> xs, int64_t value) {
  for (int64_t x : xs) {
    if (x == value) return true;
  }
  return false;
}

}  // namespace common
