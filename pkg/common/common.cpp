#include "pkg/common/common.h"

#include <cmath>
#include <cstdint>

namespace common {

namespace {

constexpr int64_t kNsPerUs = 1000;

}  // namespace

int64_t TruncToInt64(double v) {
  // -2^63 and 2^63 are exact doubles; every double in [-2^63, 2^63) truncates into range.
  constexpr double kLimit = 9223372036854775808.0;
  if (v >= -kLimit && v < kLimit) return static_cast<int64_t>(v);
  return INT64_MIN;
}

int64_t Sum(std::span<const int64_t> xs) {
  uint64_t s = 0;
  for (int64_t x : xs) s += static_cast<uint64_t>(x);
  return static_cast<int64_t>(s);
}

double Mean(std::span<const int64_t> xs) {
  if (xs.empty()) return 0.0;
  return static_cast<double>(Sum(xs)) / static_cast<double>(xs.size());
}

std::pair<int64_t, int64_t> MinMax(std::span<const int64_t> xs) {
  if (xs.empty()) return {0, 0};
  int64_t lo = xs[0];
  int64_t hi = xs[0];
  for (size_t i = 1; i < xs.size(); ++i) {
    if (xs[i] > hi) hi = xs[i];
    if (xs[i] < lo) lo = xs[i];
  }
  return {lo, hi};
}

double StdDev(std::span<const int64_t> xs) {
  if (xs.empty()) return 0.0;
  const double m = Mean(xs);
  double acc = 0.0;
  for (int64_t x : xs) {
    const double d = static_cast<double>(x) - m;
    acc += d * d;
  }
  return std::sqrt(acc / static_cast<double>(xs.size()));
}

int64_t SumTimeDuration(std::span<const int64_t> ns) { return Sum(ns); }

int64_t MeanTimeDuration(std::span<const int64_t> ns) {
  if (ns.empty()) return 0;
  const int64_t us = SumTimeDuration(ns) / kNsPerUs;
  const double q = static_cast<double>(us) / static_cast<double>(ns.size());
  return WrapMul(TruncToInt64(q), kNsPerUs);
}

std::pair<int64_t, int64_t> MinMaxTimeDuration(std::span<const int64_t> ns) { return MinMax(ns); }

int64_t StdDevTimeDuration(std::span<const int64_t> ns) {
  if (ns.empty()) return 0;
  const int64_t m = MeanTimeDuration(ns);
  const double n = static_cast<double>(ns.size());

  // The squared deviations are whole numbers. Below 2^23 microseconds each square is below
  // 2^46, and up to 128 of them sum below 2^53: every double addition is then exact, so the
  // integer sum is the very value that adding the squares as doubles in list order gives.
  constexpr int64_t kExactLimit = int64_t{1} << 23;
  if (ns.size() <= 128) {
    uint64_t acc = 0;
    uint64_t bits = 0;  // the bits of every |d|: below the limit when their OR is
    for (int64_t x : ns) {
      const int64_t d = WrapSub(x, m) / kNsPerUs;
      const uint64_t a = d < 0 ? uint64_t{0} - static_cast<uint64_t>(d) : static_cast<uint64_t>(d);
      bits |= a;
      acc += a * a;
    }
    if (bits < static_cast<uint64_t>(kExactLimit)) {
      const double r = std::sqrt(static_cast<double>(acc) / n);
      return WrapMul(TruncToInt64(r), kNsPerUs);
    }
  }

  double acc = 0.0;
  for (int64_t x : ns) {
    // NOLINTNEXTLINE(bugprone-integer-division): whole microseconds, as above
    const double d = static_cast<double>(WrapSub(x, m) / kNsPerUs);
    acc += d * d;
  }
  const double r = std::sqrt(acc / n);
  return WrapMul(TruncToInt64(r), kNsPerUs);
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

  // As in StdDevTimeDuration: exact in integers while every deviation is below 2^23 us.
  constexpr int64_t kExactLimit = int64_t{1} << 23;
  if (count <= 128) {
    uint64_t acc = 0;
    uint64_t bits = 0;
    for (std::span<const int64_t> part : {a, b}) {
      for (int64_t x : part) {
        const int64_t d = WrapSub(x, m) / kNsPerUs;
        const uint64_t v = d < 0 ? uint64_t{0} - static_cast<uint64_t>(d) : static_cast<uint64_t>(d);
        bits |= v;
        acc += v * v;
      }
    }
    if (bits < static_cast<uint64_t>(kExactLimit)) {
      out.std = WrapMul(TruncToInt64(std::sqrt(static_cast<double>(acc) / n)), kNsPerUs);
      return out;
    }
  }
  double acc = 0.0;
  for (std::span<const int64_t> part : {a, b}) {
    for (int64_t x : part) {
      // NOLINTNEXTLINE(bugprone-integer-division): whole microseconds, as above
      const double d = static_cast<double>(WrapSub(x, m) / kNsPerUs);
      acc += d * d;
    }
  }
  out.std = WrapMul(TruncToInt64(std::sqrt(acc / n)), kNsPerUs);
  return out;
}

bool IfPresentInSlice(std::span<const int64_t> xs, int64_t value) {
  for (int64_t x : xs) {
    if (x == value) return true;
  }
  return false;
}

}  // namespace common
