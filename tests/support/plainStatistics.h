// The statistics of a list in their plainest form, for tests and fuzz targets only: one pass
// per value and double arithmetic in list order, what the one-pass summaries of common.h must
// give exactly.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <utility>

#include "pkg/common/common.h"

namespace common {

inline int64_t Sum(std::span<const int64_t> xs) {
  uint64_t s = 0;
  for (int64_t x : xs) s += static_cast<uint64_t>(x);
  return static_cast<int64_t>(s);
}

inline double Mean(std::span<const int64_t> xs) {
  if (xs.empty()) return 0.0;
  return static_cast<double>(Sum(xs)) / static_cast<double>(xs.size());
}

inline std::pair<int64_t, int64_t> MinMax(std::span<const int64_t> xs) {
  if (xs.empty()) return {0, 0};
  return {*std::min_element(xs.begin(), xs.end()), *std::max_element(xs.begin(), xs.end())};
}

inline double StdDev(std::span<const int64_t> xs) {
  if (xs.empty()) return 0.0;
  const double m = Mean(xs);
  double acc = 0.0;
  for (int64_t x : xs) {
    const double d = static_cast<double>(x) - m;
    acc += d * d;
  }
  return std::sqrt(acc / static_cast<double>(xs.size()));
}

inline int64_t SumTimeDuration(std::span<const int64_t> ns) { return Sum(ns); }

inline int64_t MeanTimeDuration(std::span<const int64_t> ns) {
  if (ns.empty()) return 0;
  const int64_t us = SumTimeDuration(ns) / 1000;
  const double q = static_cast<double>(us) / static_cast<double>(ns.size());
  return WrapMul(TruncToInt64(q), 1000);
}

inline std::pair<int64_t, int64_t> MinMaxTimeDuration(std::span<const int64_t> ns) {
  return MinMax(ns);
}

inline int64_t StdDevTimeDuration(std::span<const int64_t> ns) {
  if (ns.empty()) return 0;
  const int64_t m = MeanTimeDuration(ns);
  double acc = 0.0;
  for (int64_t x : ns) {
    const double d = static_cast<double>(WrapSub(x, m) / 1000);
    acc += d * d;
  }
  const double r = std::sqrt(acc / static_cast<double>(ns.size()));
  return WrapMul(TruncToInt64(r), 1000);
}

}  // namespace common
