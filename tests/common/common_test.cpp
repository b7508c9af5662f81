// The statistics of a flow's lists, one table per family; every row checks all results of
// its list, in the summaries the flow update uses and in the plain definitions below.
#include "pkg/common/common.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "pkg/constants/checkpoints.h"
#include "tests/support/plainStatistics.h"

namespace {

using common::Mean;
using common::MeanTimeDuration;
using common::MinMax;
using common::MinMaxTimeDuration;
using common::StdDev;
using common::StdDevTimeDuration;
using common::Sum;
using common::SumTimeDuration;

// The extremes, mean and deviation of a summary against those of a table row.
template <typename Summary, typename Row>
void ExpectSummaryOfRow(const Summary& s, const Row& r) {
  EXPECT_EQ(s.mean, r.mean);
  EXPECT_EQ(s.min, r.min);
  EXPECT_EQ(s.max, r.max);
  EXPECT_EQ(s.std, r.std);
}

struct IntegerRow {
  std::string name;
  std::vector<int64_t> xs;
  int64_t sum;
  double mean;
  int64_t min, max;
  double std;
};

TEST(IntegerStatistics, Table) {
  // Means and deviations are compared exactly: they must come from the same double
  // operations in the same order (sum, then divide; deviations squared in list order).
  const std::vector<IntegerRow> rows = {
      {"empty", {}, 0, 0.0, 0, 0, 0.0},
      {"single", {7}, 7, 7.0, 7, 7, 0.0},
      {"one and two", {1, 2}, 3, 1.5, 1, 2, 0.5},
      {"textbook", {2, 4, 4, 4, 5, 5, 7, 9}, 40, 5.0, 2, 9, 2.0},
      {"negative entry", {5, -3, 9}, 11, 3.6666666666666665, -3, 9, 4.988876515698588},
      {"packet sizes", {1514, 60, 60, 1514, 66}, 3214, 642.8, 60, 1514, 711.335195249047},
      {"longer",
       {60, 1514, 66, 1514, 60, 590, 1514},
       5318,
       759.7142857142857,
       60,
       1514,
       675.7095137252217},
      {"min first then max", {9, 1, 5}, 15, 5.0, 1, 9, 3.265986323710904},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ExpectSummaryOfRow(common::SizeStats(r.xs), r);
    EXPECT_EQ(Sum(r.xs), r.sum);
    EXPECT_EQ(Mean(r.xs), r.mean);
    auto [lo, hi] = MinMax(r.xs);
    EXPECT_EQ(lo, r.min);
    EXPECT_EQ(hi, r.max);
    EXPECT_EQ(StdDev(r.xs), r.std);
  }
}

struct DurationRow {
  std::string name;
  std::vector<int64_t> ns;
  int64_t sum, mean, min, max, std;
};

TEST(DurationStatistics, Table) {
  const std::vector<DurationRow> rows = {
      {"empty", {}, 0, 0, 0, 0, 0},
      {"single", {2500}, 2500, 2000, 2500, 2500, 0},
      {"sub-microsecond part of the sum dropped", {1500, 2500}, 4000, 2000, 1500, 2500, 0},
      {"below one microsecond", {999}, 999, 0, 999, 999, 0},
      {"just below two microseconds", {1999}, 1999, 1000, 1999, 1999, 0},
      // 7 us / 3 = 2.33 -> 2 us; deviations -1, 0, 2 us: sqrt(5 / 3) = 1.29 -> 1 us.
      {"mean truncated", {1000, 2000, 4000}, 7000, 2000, 1000, 4000, 1000},
      // mean 2 us, deviations -1 and 1 us, sqrt(2 / 2) = 1 us.
      {"deviation of two", {1000, 3000}, 4000, 2000, 1000, 3000, 1000},
      // mean 3 us, deviations -2, -1, 3 us: sqrt(14 / 3) = 2.16 -> 2 us.
      {"deviation truncated", {1000, 2000, 6000}, 9000, 3000, 1000, 6000, 2000},
      // mean 2 us; -1500 ns counts as -1 us (not -2): sqrt(2 / 3) = 0.82 -> 0.
      {"negative deviation truncated toward zero", {500, 2000, 3500}, 6000, 2000, 500, 3500, 0},
      // -1500 ns is -1 us (toward zero), not -2 us.
      {"negative sum truncated toward zero", {-1500}, -1500, -1000, -1500, -1500, 0},
      // sum 2 us / 2 = 1 us; deviations -3 and 3 us: sqrt(18 / 2) = 3 us.
      {"mixed signs", {-2000, 4000}, 2000, 1000, -2000, 4000, 3000},
      {"gap of 1500 us 700 ns", {1500700}, 1500700, 1500000, 1500700, 1500700, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ExpectSummaryOfRow(common::GapStats(r.ns), r);
    EXPECT_EQ(SumTimeDuration(r.ns), r.sum);
    EXPECT_EQ(MeanTimeDuration(r.ns), r.mean);
    auto [lo, hi] = MinMaxTimeDuration(r.ns);
    EXPECT_EQ(lo, r.min);
    EXPECT_EQ(hi, r.max);
    EXPECT_EQ(StdDevTimeDuration(r.ns), r.std);
  }
}

TEST(DurationStatistics, ExtremeGapsWrapInsteadOfTrapping) {
  // Gaps against the zero time saturate at the ends of the 64-bit range; adding them must
  // wrap like two's-complement arithmetic (the sanitizer build traps on signed overflow).
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const std::vector<int64_t> both = {kMax, kMin};
  EXPECT_EQ(SumTimeDuration(both), -1);
  EXPECT_EQ(common::GapStats(both).mean, 0);
  const std::vector<int64_t> big = {kMax, kMax};
  EXPECT_EQ(Sum(big), -2);
  (void)common::GapStats(big);
  (void)common::SizeStats(big);
}

// The summaries the flow update uses must give exactly what the plain definitions give, for
// every list and, for gaps, wherever the list is split into its two parts.
TEST(Summaries, SameValuesAsThePlainDefinitions) {
  std::mt19937_64 rng(7);
  std::vector<std::vector<int64_t>> lists = {{}, {7}, {1, 2}, {5, -3, 9}, {1500, 2500}, {-1500}};
  for (int n : {3, 15, 82, 83, 130}) {
    for (int64_t spread :
         {int64_t{1500}, int64_t{900000}, int64_t{40000000000}, int64_t{4000000000000000000}}) {
      // The last two give deviations beyond 2^23 us (the deviation's double path); with the
      // last, rounding makes the order of the additions show in the result.
      std::vector<int64_t> xs;
      std::uniform_int_distribution<int64_t> d(-spread / 10, spread);
      for (int i = 0; i < n; ++i) xs.push_back(d(rng));
      lists.push_back(xs);
    }
  }
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  lists.push_back({kMax, std::numeric_limits<int64_t>::min()});
  lists.push_back({kMax, kMax});
  for (const auto& xs : lists) {
    SCOPED_TRACE(::testing::PrintToString(xs));
    const common::SizeSummary s = common::SizeStats(xs);
    const auto [lo, hi] = MinMax(xs);
    EXPECT_EQ(s.min, lo);
    EXPECT_EQ(s.max, hi);
    EXPECT_EQ(s.mean, Mean(xs));
    EXPECT_EQ(s.std, StdDev(xs));
    const auto [glo, ghi] = MinMaxTimeDuration(xs);
    const int64_t mean = MeanTimeDuration(xs);
    const int64_t std = StdDevTimeDuration(xs);
    for (size_t split = 0; split <= xs.size(); ++split) {
      const std::span<const int64_t> all(xs);
      const common::GapSummary g = common::GapStats(all.first(split), all.subspan(split));
      EXPECT_EQ(g.min, glo) << "split " << split;
      EXPECT_EQ(g.max, ghi) << "split " << split;
      EXPECT_EQ(g.mean, mean) << "split " << split;
      EXPECT_EQ(g.std, std) << "split " << split;
    }
  }
}

TEST(TruncToInt64, TowardZeroAndOutOfRange) {
  EXPECT_EQ(common::TruncToInt64(2.9), 2);
  EXPECT_EQ(common::TruncToInt64(-2.9), -2);
  EXPECT_EQ(common::TruncToInt64(-9223372036854775808.0), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(common::TruncToInt64(9223372036854775808.0), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(common::TruncToInt64(std::numeric_limits<double>::quiet_NaN()),
            std::numeric_limits<int64_t>::min());
}

TEST(Contains, Table) {
  struct Row {
    std::vector<int64_t> xs;
    int64_t value;
    bool present;
  };
  const std::vector<Row> rows = {
      {{3, 7}, 7, true}, {{3, 7}, 3, true}, {{3, 7}, 4, false}, {{}, 0, false}, {{0}, 0, true},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(common::Contains(r.xs, r.value), r.present) << r.value;
  }
  EXPECT_TRUE(common::Contains(constants::kCheckpointCounts, 100000));
  EXPECT_TRUE(common::Contains(constants::kCheckpointCounts, 5000000));
  EXPECT_FALSE(common::Contains(constants::kCheckpointCounts, 99999));
  EXPECT_FALSE(common::Contains(constants::kCheckpointCounts, 2000000));
}

}  // namespace
