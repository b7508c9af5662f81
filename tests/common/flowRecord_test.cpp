// The flow record's slots, lists, texts and blocks.
#include "pkg/common/flowRecord.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/slots/slots.h"
#include "tests/support/recordValues.h"
#include "timepoint/timepoint.h"

namespace {

using slots::Key;
using slots::Kind;

TEST(FlowRecord, NewRecordHoldsZeroOfEachKind) {
  common::FlowRecord r;
  for (int i = 0; i < slots::kNumSlots; ++i) {
    SCOPED_TRACE(i);
    switch (r.KindOf(i)) {
      case Kind::Text:  // fields of the flow's key, not held by the record
        break;
      case Kind::Real:
        EXPECT_EQ(testsupport::SlotReal(r, i), 0.0);
        break;
      case Kind::Boolean:
        EXPECT_FALSE(r.Boolean(i));
        break;
      case Kind::IntegerList:
      case Kind::DurationList:
        EXPECT_TRUE(r.List(i).empty());
        break;
      default:
        EXPECT_EQ(testsupport::SlotInteger(r, i), 0);
    }
  }
  EXPECT_EQ(r.KindOf(Key("flowDuration")), Kind::Duration);
  EXPECT_EQ(r.KindOf(Key("flowPrevTime")), Kind::Timestamp);
  EXPECT_EQ(r.KindOf(Key("fwdIATArr")), Kind::DurationList);
  EXPECT_EQ(r.KindOf(Key("bwdPacketSizeArr")), Kind::IntegerList);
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

// Entries are 32-bit until a value needs more: the list then holds every value, earlier and
// later, at full width, whether the large value comes first, fills a block to the brim or
// arrives after growth; the copy for the statistics reads the same values.
TEST(FlowRecord, ListsKeepValuesBeyond32BitsWhereverTheyArrive) {
  constexpr int64_t kBig[] = {int64_t{INT32_MAX} + 1, int64_t{INT32_MIN} - 1, INT64_MAX, INT64_MIN};
  for (int at : {0, 3, 4, 7, 8, 40, 82}) {  // first, at and past block ends, deep in
    for (int64_t big : kBig) {
      SCOPED_TRACE(testing::Message() << "at " << at << " big " << big);
      common::FlowRecord r;
      const int slot = Key("fwdIATArr");
      std::vector<int64_t> expect;
      for (int i = 0; i < 83; ++i) {
        const int64_t v = i == at ? big : (i % 2 == 0 ? INT32_MAX - i : INT32_MIN + i);
        r.Append(slot, v);
        expect.push_back(v);
      }
      const auto got = r.List(slot);
      ASSERT_EQ(got.size(), expect.size());
      EXPECT_TRUE(std::equal(got.begin(), got.end(), expect.begin()));
      std::array<int64_t, 83> buffer{};
      const auto copied = got.CopyTo(buffer);
      EXPECT_TRUE(std::equal(copied.begin(), copied.end(), expect.begin(), expect.end()));
    }
  }
}

TEST(FlowRecord, ScalarSlotsReadBackWhatWasWritten) {
  common::FlowRecord r;
  r.SetInteger(Key("flowLength"), 83);
  r.SetDuration(Key("IATTotal"), -1500);
  r.SetTimestamp(Key("flowStartTime"), timepoint::Timestamp{1700000000123456789});
  r.SetBoolean(Key("minPacketsBool"), true);
  EXPECT_EQ(r.Integer(Key("flowLength")), 83);
  EXPECT_EQ(r.Duration(Key("IATTotal")), -1500);
  EXPECT_EQ(r.Timestamp(Key("flowStartTime")).ns, 1700000000123456789);
  EXPECT_TRUE(r.Boolean(Key("minPacketsBool")));
  // Neighbouring slots are separate values.
  EXPECT_EQ(r.Integer(Key("fwdFlowLength")), 0);
  EXPECT_EQ(r.Duration(Key("fwdIATTotal")), 0);
  // A statistic is no value of the record: setting one changes nothing.
  r.SetDuration(Key("IATMin"), -1500);
  r.SetInteger(Key("packetSizeMax"), 7);
  EXPECT_EQ(testsupport::SlotInteger(r, Key("IATMin")), 0);
  EXPECT_EQ(testsupport::SlotInteger(r, Key("packetSizeMax")), 0);
}

// The statistics are a function of the lists: they follow the record's lists as they grow,
// and a record made where another one was, on the blocks that one gave back and with lists of
// the same sizes, sees its own.
TEST(FlowRecordStatistics, ReadsFollowTheListsOfTheRecordRead) {
  const int sizes = Key("packetSizeArr");
  const int fwdSizes = Key("fwdPacketSizeArr");
  alignas(common::FlowRecord) unsigned char place[sizeof(common::FlowRecord)];
  auto* a = new (place) common::FlowRecord();
  a->SetInteger(Key("flowLength"), 1);
  for (int64_t v : {100, 300}) {
    a->Append(sizes, v);
    a->Append(fwdSizes, v);
  }
  EXPECT_EQ(testsupport::SlotReal(*a, Key("packetSizeMean")), 200.0);
  EXPECT_EQ(testsupport::SlotInteger(*a, Key("packetSizeMax")), 300);
  // A direction's extremes are 0 until the flow's first update.
  EXPECT_EQ(testsupport::SlotInteger(*a, Key("fwdPacketSizeMax")), 0);
  a->SetInteger(Key("flowLength"), 2);
  EXPECT_EQ(testsupport::SlotInteger(*a, Key("fwdPacketSizeMax")), 300);
  a->Append(sizes, 500);
  EXPECT_EQ(testsupport::SlotReal(*a, Key("packetSizeMean")), 300.0);
  EXPECT_EQ(testsupport::SlotInteger(*a, Key("packetSizeMax")), 500);
  EXPECT_EQ(testsupport::SlotReal(*a, Key("fwdPacketSizeMean")), 200.0);
  a->~FlowRecord();

  auto* b = new (place) common::FlowRecord();
  b->SetInteger(Key("flowLength"), 2);
  for (int64_t v : {1, 2, 6}) b->Append(sizes, v);
  for (int64_t v : {1, 2}) b->Append(fwdSizes, v);
  EXPECT_EQ(testsupport::SlotReal(*b, Key("packetSizeMean")), 3.0);
  EXPECT_EQ(testsupport::SlotInteger(*b, Key("packetSizeMax")), 6);
  EXPECT_EQ(testsupport::SlotInteger(*b, Key("fwdPacketSizeMax")), 2);
  // All at once: the same values as one by one.
  const common::Statistics all = common::StatisticsOf(*b);
  EXPECT_EQ(all.Of(Key("packetSizeMean")).real, 3.0);
  EXPECT_EQ(all.Of(Key("fwdPacketSizeMin")).integer, 1);
  EXPECT_EQ(all.Of(Key("IATMax")).integer, 0);
  b->~FlowRecord();
}

// List blocks come from a per-thread pool of fixed sizes. A block given back (by growth or by
// a destroyed record) is handed to the next record that
// needs one of its size: that record must see its own values only.
TEST(FlowRecordBlocks, FreedBlocksOfEverySizeServeTheNextRecordWithItsOwnValues) {
  const int slot = Key("IATArr");
  // Without another record alive the thread's blocks are all free once a is gone, and the
  // pool starts again from its first chunk; with one, a's blocks wait in the free lists.
  auto anchor = std::make_unique<common::FlowRecord>();
  anchor->Append(slot, 1);
  for (bool anchored : {true, false}) {
    if (!anchored) anchor.reset();
    for (int n : {1, 5, 9, 17, 25, 33, 49, 65, 83, 84, 170}) {  // each capacity, and beyond
      SCOPED_TRACE(testing::Message() << "anchored " << anchored << " n " << n);
      const void* freed = nullptr;
      {
        common::FlowRecord a;
        for (int i = 0; i < n; ++i) a.Append(slot, 1000 + i);
        freed = a.List(slot).data();
      }
      common::FlowRecord b;
      for (int i = 0; i < n; ++i) b.Append(slot, -i);
      auto got = b.List(slot);
      ASSERT_EQ(got.size(), static_cast<size_t>(n));
      for (int i = 0; i < n; ++i) ASSERT_EQ(got[i], -i);
      if (n <= 83) {
        EXPECT_EQ(got.data(), freed);  // the block was reused
      }
    }
  }
}

// Many records growing their six lists in interleaved order, some destroyed and replaced
// midway, each keeping exactly its own entries.
TEST(FlowRecordBlocks, InterleavedGrowthKeepsEachRecordsEntries) {
  constexpr int kRecords = 300;
  const int lists[] = {44, 45, 46, 47, 48, 49};
  std::vector<std::unique_ptr<common::FlowRecord>> records(kRecords);
  std::vector<std::vector<std::vector<int64_t>>> expect(kRecords,
                                                        std::vector<std::vector<int64_t>>(6));
  for (auto& r : records) r = std::make_unique<common::FlowRecord>();
  for (int round = 0; round < 90; ++round) {
    for (int k = 0; k < kRecords; ++k) {
      if (round == 40 && k % 7 == 3) {  // a record ends and a new one takes its place
        records[k] = std::make_unique<common::FlowRecord>();
        for (auto& e : expect[k]) e.clear();
      }
      for (int l = 0; l < 6; ++l) {
        if ((k + l + round) % (l + 1) != 0) continue;  // lists grow at different paces
        int64_t v = (static_cast<int64_t>(k) << 32) | (l << 16) | round;
        records[k]->Append(lists[l], v);
        expect[k][l].push_back(v);
      }
    }
  }
  for (int k = 0; k < kRecords; ++k) {
    for (int l = 0; l < 6; ++l) {
      auto got = records[k]->List(lists[l]);
      ASSERT_TRUE(std::equal(got.begin(), got.end(), expect[k][l].begin(), expect[k][l].end()))
          << "record " << k << " list " << lists[l];
    }
  }
}

// Records made on one thread and destroyed on another (the test threads of one process do
// so): the blocks must not be handed out twice.
TEST(FlowRecordBlocks, RecordsDestroyedOnAnotherThread) {
  std::vector<std::unique_ptr<common::FlowRecord>> made;
  std::thread maker([&] {
    for (int k = 0; k < 50; ++k) {
      auto r = std::make_unique<common::FlowRecord>();
      for (int i = 0; i < 20 + k; ++i) r->Append(Key("packetSizeArr"), k * 1000 + i);
      made.push_back(std::move(r));
    }
    // The maker keeps one record and grows it after the others moved away.
    made.back()->Append(Key("IATArr"), 7);
  });
  maker.join();

  std::thread destroyer([&] {
    // This thread's own records, made before and after the others are destroyed here.
    std::vector<std::unique_ptr<common::FlowRecord>> own;
    auto make = [&](int k) {
      own.push_back(std::make_unique<common::FlowRecord>());
      for (int i = 0; i < 20 + k; ++i) own.back()->Append(Key("packetSizeArr"), -i);
    };
    for (int k = 0; k < 25; ++k) make(k);
    for (int k = 0; k < 49; ++k) made[k].reset();
    for (int k = 25; k < 49; ++k) make(k);
    const auto kept = made[49]->List(Key("packetSizeArr"));
    ASSERT_EQ(kept.size(), 69u);
    for (int i = 0; i < 69; ++i) ASSERT_EQ(kept[i], 49 * 1000 + i);
    for (int k = 0; k < 49; ++k) {
      auto got = own[k]->List(Key("packetSizeArr"));
      ASSERT_EQ(got.size(), static_cast<size_t>(20 + k));
      for (int i = 0; i < 20 + k; ++i) ASSERT_EQ(got[i], -i);
    }
  });
  destroyer.join();
  // And the last one on the main thread.
  EXPECT_EQ(made[49]->List(Key("IATArr")).size(), 1u);
  made[49].reset();
}

}  // namespace
