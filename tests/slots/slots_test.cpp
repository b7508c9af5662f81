// The slot table: names, labels and places, and its printed form against stored text.
#include "pkg/slots/slots.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

#include "pkg/slots/text.h"
#include "support/support.h"

namespace {

using slots::Key;

TEST(SlotTable, NamesCoverEverySlotOnceAndLabelsTheFirst41) {
  // Every name once, and Key gives each name its own index.
  ASSERT_EQ(slots::kNames.size(), 50u);
  std::set<std::string_view> names(slots::kNames.begin(), slots::kNames.end());
  EXPECT_EQ(names.size(), 50u);

  // The labels: slots 0 to 40, in slot order.
  ASSERT_EQ(slots::kLabels.size(), 41u);
  for (int i = 0; i < slots::kNumSlots; ++i) {
    EXPECT_EQ(slots::kTable[i].label.empty(), i >= 41) << slots::kNames[i];
  }
  EXPECT_EQ(slots::kLabels[0], "Source IP");
  EXPECT_EQ(slots::kLabels[6], "Flow Length");
  EXPECT_EQ(slots::kLabels[24], "IAT Total");
  EXPECT_EQ(slots::kLabels[40], "Flow Latest Time");

  static_assert(Key("srcIP") == 0 && Key("flowLength") == 6 && Key("IATStd") == 26);
  static_assert(Key("flowStartTime") == 39 && Key("minPacketsBool") == 43);
  static_assert(Key("packetSizeArr") == 49);
}

// The printed table is what the Python side reads: any change to a name, label, kind,
// group or place shows here, to be made on purpose (tests/data/slots.csv) and in the readers.
TEST(SlotTable, PrintedTableIsTheStoredOne) {
  EXPECT_EQ(slots::TableText(),
            testsupport::ReadFile(std::string(FLOWANALYZER_TEST_DATA) + "/slots.csv"));
}

// The places the feature vector and the statistics file are built from.
TEST(SlotTable, FeaturesAndColumnsInOrder) {
  EXPECT_EQ(slots::kStatisticSlots.front(), Key("flowDuration"));
  EXPECT_EQ(slots::kStatisticSlots[19], Key("IATMean"));  // IATTotal has no feature
  EXPECT_EQ(slots::kStatisticSlots.back(), Key("bwdIATMax"));
  EXPECT_EQ(slots::kRateSlots.front(), Key("flowLength"));
  EXPECT_EQ(slots::kRateSlots.back(), Key("bwdPacketSizeTotal"));
  EXPECT_EQ(slots::kColumnSlots.front(), Key("srcIP"));
  EXPECT_EQ(slots::kColumnSlots[5], Key("flowDuration"));
  const slots::GroupSlots& gaps = slots::kGroups[3];
  EXPECT_TRUE(gaps.gaps);
  EXPECT_EQ(gaps.list, Key("fwdIATArr"));
  EXPECT_EQ(gaps.secondList, Key("bwdIATArr"));
  EXPECT_EQ(gaps.std, Key("IATStd"));
}

}  // namespace
