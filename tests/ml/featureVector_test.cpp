// The feature vector: which slot feeds which feature, units, and the unguarded rates.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string_view>

#include "pkg/common/flowRecord.h"
#include "pkg/ml/classifier.h"
#include "pkg/slots/slots.h"

namespace {

using slots::Key;

// Rows keep views of these texts, so the array sits at namespace scope and outlives every row
// built from it.
const std::array<std::string_view, 5> kTexts = {"192.0.2.1", "198.51.100.7", "TCP", "40000",
                                                "443(https)"};

// Takes the same two steps for each test: the record becomes a row of values, and the row becomes
// the 39 features.
ml::Features VectorOf(const common::FlowRecord& r) {
  return ml::FeatureVectorOf(ml::ReportRowOf(r, kTexts));
}

// Every one of the first 33 features reads its own slot: each slot of a flow's row gets a
// value of its own, so a swapped or repeated slot shows as a wrong number at that position.
TEST(FeatureVector, EachStatisticComesFromItsSlotInOrder) {
  // Position k in this list is feature k + 1, so the order is itself the expectation.
  static constexpr std::array<std::string_view, slots::kNumStatFeatures> kSlots = {
      "flowDuration",
      "flowLength",
      "fwdFlowLength",
      "bwdFlowLength",
      "packetSizeTotal",
      "packetSizeMean",
      "packetSizeStd",
      "packetSizeMin",
      "packetSizeMax",
      "fwdPacketSizeTotal",
      "bwdPacketSizeTotal",
      "fwdPacketSizeMean",
      "bwdPacketSizeMean",
      "fwdPacketSizeStd",
      "bwdPacketSizeStd",
      "fwdPacketSizeMin",
      "bwdPacketSizeMin",
      "fwdPacketSizeMax",
      "bwdPacketSizeMax",
      "IATMean",
      "IATStd",
      "IATMin",
      "IATMax",
      "fwdIATTotal",
      "bwdIATTotal",
      "fwdIATMean",
      "bwdIATMean",
      "fwdIATStd",
      "bwdIATStd",
      "fwdIATMin",
      "bwdIATMin",
      "fwdIATMax",
      "bwdIATMax",
  };
  ml::ReportRow row;
  for (int k = 0; k < slots::kNumStatFeatures; ++k) {
    // The slot is looked up by name, and -1 marks a name not found. The assertion after the search
    // stops the test before a negative index reaches the values array.
    int slot = -1;
    for (int i = 0; i < slots::kNumSlots; ++i) {
      if (slots::kNames[i] == kSlots[k]) slot = i;
    }
    ASSERT_GE(slot, 0) << kSlots[k];
    common::FlowValue& v = row.values[slot - ml::ReportRow::kFirstValueSlot];
    // The kind of the slot decides which member is written. The added .25 shows whether a real
    // value was read as a real: k = 5 must come back as 1005.25, while k = 4 is plain 1004.
    if (slots::kKinds[slot] == slots::Kind::Real) {
      v.real = 1000.25 + k;
    } else {
      v.integer = 1000 + k;
    }
  }
  row.values[Key("IATTotal") - ml::ReportRow::kFirstValueSlot].integer = 777777;  // no feature
  const auto v = ml::FeatureVectorOf(row);
  for (int k = 0; k < slots::kNumStatFeatures; ++k) {
    // The real positions are written out by hand, not taken from kKinds, so a wrong kind in that
    // table fails here. They are the packet size means and deviations.
    const bool real = k == 5 || k == 6 || (k >= 11 && k <= 14);
    EXPECT_EQ(v[k], (real ? 1000.25 : 1000.0) + k) << "feature " << k + 1 << " " << kSlots[k];
  }
  // No other value in the row comes near 777777, and the rates are near 1 with a duration of 1000,
  // so finding it would mean IATTotal had leaked into the vector.
  for (double x : v) EXPECT_NE(x, 777777.0);
}

// Comparing data pointers shows that the row does not copy the texts, so the caller has to keep
// them alive as long as the row is used.
TEST(FeatureVector, IdentityTextsAreTheGivenOnes) {
  common::FlowRecord r;
  const ml::ReportRow row = ml::ReportRowOf(r, kTexts);
  EXPECT_EQ(row.texts[0], "192.0.2.1");
  EXPECT_EQ(row.texts[1], "198.51.100.7");
  EXPECT_EQ(row.texts[2], "TCP");
  EXPECT_EQ(row.texts[3], "40000");
  EXPECT_EQ(row.texts[4], "443(https)");
  EXPECT_EQ(row.texts[0].data(), kTexts[0].data());  // views of the caller's
}

struct RateRow {
  const char* name;
  int64_t durationNs;
  // The rates follow the same order as these six counts, each divided by the duration.
  int64_t flowLength, fwd, bwd, size, fwdSize, bwdSize;
  std::array<double, 6> rates;  // features 34 to 39
};

// Unlike the report, the vector divides by the full nanosecond count: 10 / 2e9 gives 5e-9. Nothing
// guards the divisor, so 15 / 0 is infinity, 0 / 0 is NaN, and a negative duration gives negative
// rates.
TEST(FeatureVector, RatesPerNanosecond) {
  const double inf = INFINITY;
  const double nan = NAN;
  const RateRow rows[] = {
      {"10 packets in 2 s",
       2'000'000'000,
       10,
       6,
       4,
       1000,
       600,
       400,
       {5e-9, 3e-9, 2e-9, 5e-7, 3e-7, 2e-7}},
      {"zero duration, no backward packet",
       0,
       15,
       15,
       0,
       900,
       900,
       0,
       {inf, inf, nan, inf, inf, nan}},
      {"zero duration, both directions",
       0,
       15,
       10,
       5,
       900,
       600,
       300,
       {inf, inf, inf, inf, inf, inf}},
      {"negative duration", -1000, 2, 1, 1, 100, 60, 40, {-2e-3, -1e-3, -1e-3, -0.1, -0.06, -0.04}},
  };
  for (const RateRow& row : rows) {
    SCOPED_TRACE(row.name);
    common::FlowRecord r;
    r.SetDuration(Key("flowDuration"), row.durationNs);
    r.SetInteger(Key("flowLength"), row.flowLength);
    r.SetInteger(Key("fwdFlowLength"), row.fwd);
    r.SetInteger(Key("bwdFlowLength"), row.bwd);
    r.SetInteger(Key("packetSizeTotal"), row.size);
    r.SetInteger(Key("fwdPacketSizeTotal"), row.fwdSize);
    r.SetInteger(Key("bwdPacketSizeTotal"), row.bwdSize);
    const auto v = VectorOf(r);
    EXPECT_EQ(v[0], static_cast<double>(row.durationNs));
    for (int k = 0; k < 6; ++k) {
      // The rates come right after the 33 statistics, so k = 0 reads v[33], which is feature 34.
      const double got = v[slots::kNumStatFeatures + k];
      // NaN compares unequal even to itself, so an expected NaN needs its own check.
      if (std::isnan(row.rates[k])) {
        EXPECT_TRUE(std::isnan(got)) << "feature " << 34 + k;
      } else {
        // The same division as the rule: count as a real over nanoseconds as a real.
        EXPECT_EQ(got, row.rates[k]) << "feature " << 34 + k;
      }
    }
  }
}

TEST(FeatureVector, DurationIsInNanoseconds) {
  common::FlowRecord r;
  r.SetDuration(Key("flowDuration"), 1'500'000'000);
  r.SetInteger(Key("flowLength"), 2);
  // A single gap is appended and the mean is never set directly, so v[25] below has to be worked
  // out from the list: 250000 / 1.
  r.Append(Key("fwdIATArr"), 250'000);
  const auto v = VectorOf(r);
  // 1.5 s must appear as 1.5e9; seconds or milliseconds would give 1.5 or 1500.
  EXPECT_EQ(v[0], 1.5e9);
  EXPECT_EQ(v[25], 250000.0);  // fwdIATMean, 250 us
}

}  // namespace
