// The feature vector: which slot feeds which feature, units, and the unguarded rates.
#include "pkg/common/flowFields.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string_view>

#include "pkg/constants/constants.h"

namespace {

using constants::Key;

// Fills the five text slots in the fixed order source IP, destination IP, protocol, source port,
// destination port. SetTexts takes them by position, so swapping two entries here would put them
// in the wrong slots.
void SetIdentity(common::FlowRecord& r) {
  const std::array<std::string_view, 5> texts = {"192.0.2.1", "198.51.100.7", "TCP", "40000",
                                                 "443(https)"};
  r.SetTexts(std::span<const std::string_view, 5>(texts));
}

// Every one of the first 33 features reads its own slot: each slot gets a value of its own,
// so a swapped or repeated slot shows as a wrong number at that position.
TEST(FlowData, EachStatisticComesFromItsSlotInOrder) {
  // Position k holds the slot name behind feature k + 1. The order matters twice: it sets the
  // value expected at v[k], and the positions of real-valued slots are written out as numbers in
  // the check below.
  static constexpr std::array<std::string_view, common::kNumStatFeatures> kSlots = {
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
  common::FlowRecord r;
  SetIdentity(r);
  for (int k = 0; k < common::kNumStatFeatures; ++k) {
    // A name missing from the key table leaves -1, and the assertion then ends the test before -1
    // can be used as a slot index.
    int slot = -1;
    for (int i = 0; i < constants::kNumSlots; ++i) {
      if (constants::kKeyNames[i] == kSlots[k]) slot = i;
    }
    ASSERT_GE(slot, 0) << kSlots[k];
    // The setter must match the slot's kind. Real slots also get a fraction, so packetSizeMean at
    // k = 5 holds 1005.25 and a loss of the fraction on the way would show.
    switch (r.KindOf(slot)) {
      case common::Kind::Real:
        r.SetReal(slot, 1000.25 + k);
        break;
      case common::Kind::Duration:
        r.SetDuration(slot, 1000 + k);
        break;
      default:
        r.SetInteger(slot, 1000 + k);
        break;
    }
  }
  r.SetDuration(Key("IATTotal"), 777777);  // has no feature
  const auto v = common::FeatureVector(common::FlowData(r));
  for (int k = 0; k < common::kNumStatFeatures; ++k) {
    // These positions are the packet size means and deviations, overall and per direction. The IAT
    // means and deviations are durations, so they carry whole nanoseconds and no .25.
    const bool real = k == 5 || k == 6 || (k >= 11 && k <= 14);
    EXPECT_EQ(v[k], (real ? 1000.25 : 1000.0) + k) << "feature " << k + 1 << " " << kSlots[k];
  }
  // Runs over the rates as well. With a flowDuration of 1000 they stay near 1, such as 1001 / 1000
  // = 1.001, so none can match 777777 by chance.
  for (double x : v) EXPECT_NE(x, 777777.0);
}

TEST(FlowData, IdentityTextsAreTheRecordsOwn) {
  common::FlowRecord r;
  SetIdentity(r);
  const common::FlowFeatures f = common::FlowData(r);
  EXPECT_EQ(f.SrcIP, "192.0.2.1");
  EXPECT_EQ(f.DstIP, "198.51.100.7");
  EXPECT_EQ(f.Protocol, "TCP");
  EXPECT_EQ(f.SrcPort, "40000");
  EXPECT_EQ(f.DstPort, "443(https)");
}

// One flow's duration, packet counts and sizes. The rates follow the order of the six count and
// size fields, each divided by durationNs.
struct RateRow {
  const char* name;
  int64_t durationNs;
  int64_t flowLength, fwd, bwd, size, fwdSize, bwdSize;
  std::array<double, 6> rates;  // features 34 to 39
};

TEST(FlowData, RatesPerNanosecond) {
  const double inf = INFINITY;
  const double nan = NAN;
  // Division by zero is left to floating point: 15 / 0 gives infinity and 0 / 0 gives NaN. A
  // negative duration keeps its sign, as in 2 / -1000 = -2e-3.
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
    SetIdentity(r);
    r.SetDuration(Key("flowDuration"), row.durationNs);
    r.SetInteger(Key("flowLength"), row.flowLength);
    r.SetInteger(Key("fwdFlowLength"), row.fwd);
    r.SetInteger(Key("bwdFlowLength"), row.bwd);
    r.SetInteger(Key("packetSizeTotal"), row.size);
    r.SetInteger(Key("fwdPacketSizeTotal"), row.fwdSize);
    r.SetInteger(Key("bwdPacketSizeTotal"), row.bwdSize);
    const common::FlowFeatures f = common::FlowData(r);
    const auto v = common::FeatureVector(f);
    EXPECT_EQ(f.FlowDuration, static_cast<double>(row.durationNs));
    for (int k = 0; k < 6; ++k) {
      // The rates follow the 33 statistics, so k = 0 reads v[33], which is feature 34.
      const double got = v[common::kNumStatFeatures + k];
      // NaN is unequal even to itself, so it needs its own check, while infinities compare equal
      // and take the ordinary branch.
      if (std::isnan(row.rates[k])) {
        EXPECT_TRUE(std::isnan(got)) << "feature " << 34 + k;
      } else {
        // The same division as the rule: count as a real over nanoseconds as a real.
        EXPECT_EQ(got, row.rates[k]) << "feature " << 34 + k;
      }
    }
  }
}

// The 250 ns mean would become 0 if durations were cut to whole microseconds on the way to the
// features.
TEST(FlowData, DurationIsInNanoseconds) {
  common::FlowRecord r;
  r.SetDuration(Key("flowDuration"), 1'500'000'000);
  r.SetDuration(Key("fwdIATMean"), 250);
  const common::FlowFeatures f = common::FlowData(r);
  EXPECT_EQ(f.FlowDuration, 1.5e9);
  EXPECT_EQ(f.FwdIATMean, 250.0);
}

}  // namespace
