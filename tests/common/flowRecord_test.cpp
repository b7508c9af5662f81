// The flow record's slots and the key and label tables.
#include "pkg/common/flowRecord.h"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/constants/constants.h"

namespace {

using common::Kind;
using constants::Key;

TEST(KeyTables, NamesCoverEverySlotOnceAndLabelsTheFirst41) {
  constants::BuildTables();
  const auto& keys = constants::MapKeys();
  ASSERT_EQ(keys.size(), 50u);
  std::set<int> indices;
  for (const auto& [name, index] : keys) {
    indices.insert(index);
    EXPECT_EQ(constants::kKeyNames[index], name);
  }
  EXPECT_EQ(indices.size(), 50u);
  EXPECT_EQ(*indices.begin(), 0);
  EXPECT_EQ(*indices.rbegin(), 49);

  const auto& labels = constants::MapLabels();
  ASSERT_EQ(labels.size(), 41u);
  EXPECT_EQ(labels.begin()->first, 0);
  EXPECT_EQ(labels.rbegin()->first, 40);
  EXPECT_EQ(labels.at(0), "Source IP");
  EXPECT_EQ(labels.at(6), "Flow Length");
  EXPECT_EQ(labels.at(24), "IAT Total");
  EXPECT_EQ(labels.at(40), "Flow Latest Time");
  EXPECT_EQ(labels.count(41), 0u);

  static_assert(Key("srcIP") == 0 && Key("flowLength") == 6 && Key("IATStd") == 26);
  static_assert(Key("flowStartTime") == 39 && Key("minPacketsBool") == 43);
  static_assert(Key("packetSizeArr") == 49);
}

TEST(FlowRecord, NewRecordHoldsZeroOfEachKind) {
  common::FlowRecord r;
  for (int i = 0; i < constants::kNumSlots; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r.KindOf(i), common::kSlotKinds[i]);
    switch (r.KindOf(i)) {
      case Kind::Text:
        EXPECT_EQ(r.Text(i), "");
        break;
      case Kind::Real:
        EXPECT_EQ(r.Real(i), 0.0);
        break;
      case Kind::Boolean:
        EXPECT_FALSE(r.Boolean(i));
        break;
      case Kind::IntegerList:
      case Kind::DurationList:
        EXPECT_TRUE(r.List(i).empty());
        break;
      default:
        EXPECT_EQ(r.Integer(i), 0);
    }
  }
  EXPECT_EQ(r.KindOf(Key("flowDuration")), Kind::Duration);
  EXPECT_EQ(r.KindOf(Key("flowPrevTime")), Kind::Timestamp);
  EXPECT_EQ(r.KindOf(Key("fwdIATArr")), Kind::DurationList);
  EXPECT_EQ(r.KindOf(Key("bwdPacketSizeArr")), Kind::IntegerList);
}

TEST(FlowRecord, TextsAreCopiedAndCanBeReplaced) {
  common::FlowRecord r;
  {
    std::array<std::string_view, 5> f = {"192.0.2.1", "198.51.100.7", "TCP", "40000", "443(https)"};
    std::string scratch(f[0]);
    f[0] = scratch;
    r.SetTexts(f);
    scratch.assign(scratch.size(), 'x');  // the record keeps its own copy
  }
  EXPECT_EQ(r.Text(Key("srcIP")), "192.0.2.1");
  EXPECT_EQ(r.Text(Key("dstIP")), "198.51.100.7");
  EXPECT_EQ(r.Text(Key("protocol")), "TCP");
  EXPECT_EQ(r.Text(Key("srcPort")), "40000");
  EXPECT_EQ(r.Text(Key("dstPort")), "443(https)");

  const std::array<std::string_view, 5> empty = {"", "", "", "", ""};
  r.SetTexts(empty);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(r.Text(i), "");
}

TEST(FlowRecord, ListsKeepEveryEntryInOrderAcrossGrowth) {
  common::FlowRecord r;
  const int slot = Key("packetSizeArr");
  std::vector<int64_t> expect;
  for (int64_t i = 0; i < 200; ++i) {  // every growth step, and beyond a flow's 83
    r.Append(slot, i * 7 - 100);
    expect.push_back(i * 7 - 100);
    auto got = r.List(slot);
    ASSERT_EQ(got.size(), expect.size());
    ASSERT_TRUE(std::equal(got.begin(), got.end(), expect.begin()));
  }
  // Other lists stay untouched.
  EXPECT_TRUE(r.List(Key("IATArr")).empty());
  r.Append(Key("IATArr"), -5);
  EXPECT_EQ(r.List(Key("IATArr")).size(), 1u);
  EXPECT_EQ(r.List(Key("IATArr"))[0], -5);
  EXPECT_EQ(r.List(slot).size(), 200u);
}

TEST(FlowRecord, ScalarSlotsReadBackWhatWasWritten) {
  common::FlowRecord r;
  r.SetInteger(Key("flowLength"), 83);
  r.SetReal(Key("packetSizeStd"), 0.5);
  r.SetDuration(Key("IATMin"), -1500);
  r.SetTimestamp(Key("flowStartTime"), textform::Timestamp{1700000000123456789});
  r.SetBoolean(Key("minPacketsBool"), true);
  EXPECT_EQ(r.Integer(Key("flowLength")), 83);
  EXPECT_EQ(r.Real(Key("packetSizeStd")), 0.5);
  EXPECT_EQ(r.Duration(Key("IATMin")), -1500);
  EXPECT_EQ(r.Timestamp(Key("flowStartTime")).ns, 1700000000123456789);
  EXPECT_TRUE(r.Boolean(Key("minPacketsBool")));
  // Neighbouring slots are separate values.
  EXPECT_EQ(r.Integer(Key("fwdFlowLength")), 0);
  EXPECT_EQ(r.Real(Key("packetSizeMean")), 0.0);
}

}  // namespace
