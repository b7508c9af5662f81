// The checkpoint's snapshot: every saved flow's key text and report row come back from its
// packed form exactly (texts, integers, times, reals to the bit), and the feature vector made
// from a row is the record's.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "pkg/common/flowRecord.h"
#include "pkg/ml/classifier.h"
#include "pkg/packetAnalyzer/checkpoint.h"
#include "pkg/slots/slots.h"

namespace {

using slots::Key;
// Fills flow records with extreme values, turns them into report rows, packs the rows into a
// CheckpointSnapshot and reads them back by index. Each row read is compared with the one packed,
// and its feature vector with the one computed straight from the record. A second test packs
// enough rows to spread over several blocks. Comparisons go by bits, so NaN and negative zero
// count as values like any other.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct Case {
  const char* name;
  std::string key;
  std::array<std::string, 5> texts;
  int64_t integer;  // every integer and duration slot: this plus its slot number
  double real;      // every real slot
  int64_t start;    // flowStartTime
  int64_t latest;   // flowPrevTime
};

// The row of a case, as a checkpoint takes it from a record; its texts are views of the case's.
ml::ReportRow RowOf(const Case& c) {
  ml::ReportRow row;
  for (int i = 0; i < 5; ++i) row.texts[i] = c.texts[i];
  for (int slot = ml::ReportRow::kFirstValueSlot; slot < slots::kNumLabels; ++slot) {
    common::FlowValue& v = row.values[slot - ml::ReportRow::kFirstValueSlot];
    switch (slots::kKinds[slot]) {
      case slots::Kind::Real:
        v.real = c.real;
        break;
      case slots::Kind::Duration:
        v.integer = static_cast<int64_t>(static_cast<uint64_t>(c.integer) + slot);
        break;
      case slots::Kind::Integer:
        v.integer = static_cast<int64_t>(static_cast<uint64_t>(c.integer) - slot);
        break;
      default:
        break;
    }
  }
  row.values[Key("flowStartTime") - ml::ReportRow::kFirstValueSlot].integer = c.start;
  row.values[Key("flowPrevTime") - ml::ReportRow::kFirstValueSlot].integer = c.latest;
  return row;
}

// Compares the bytes, because == would call a vector holding NaN different from itself.
bool SameBits(const ml::Features& a, const ml::Features& b) {
  return std::memcmp(a.data(), b.data(), sizeof a) == 0;
}

// The values are compared through their integer member in real slots too, which also works for
// NaN. The five texts come first, so values[k] belongs to slot k + 5.
void ExpectSameRow(const ml::ReportRow& got, const ml::ReportRow& want) {
  for (size_t t = 0; t < want.texts.size(); ++t) EXPECT_EQ(got.texts[t], want.texts[t]) << t;
  for (size_t k = 0; k < want.values.size(); ++k) {
    EXPECT_EQ(got.values[k].integer, want.values[k].integer) << "slot " << k + 5;
  }
}

// The key is stored apart from the texts and need not be made of them, as the row with key "x"
// shows. The start may also lie after the latest time.
const Case kCases[] = {
    {"zero", "", {"", "", "", "", ""}, 0, 0.0, 0, 0},
    {"a usual flow",
     "192.0.2.1--198.51.100.7--TCP--40000--443(https)",
     {"192.0.2.1", "198.51.100.7", "TCP", "40000", "443(https)"},
     1500,
     512.25,
     1700000000123456789,
     1700000002623456789},
    {"the largest integers, reals that are not numbers",
     "10.0.0.1--10.0.0.1--UDP--53(domain)--53(domain)",
     {"10.0.0.1", "10.0.0.1", "UDP", "53(domain)", "53(domain)"},
     kMax,
     std::numeric_limits<double>::quiet_NaN(),
     kMin,
     kMax},
    {"the smallest integers, negative zero, a time before the start",
     "x",
     {"not", "in", "the", "key", "x"},
     kMin,
     -0.0,
     kMax,
     kMin},
    {"infinity, a subnormal real",
     "--1024--443--7--8",
     {"", "", "", "1024", "443"},
     -1,
     kInf,
     -5,
     std::numeric_limits<int64_t>::min() / 2},
    {"a subnormal real",
     "k",
     {"k", "", "k", "", "k"},
     1,
     std::numeric_limits<double>::denorm_min(),
     1,
     2},
};

TEST(CheckpointSnapshot, RowsComeBackExactly) {
  packetAnalyzer::CheckpointSnapshot s;
  std::vector<ml::ReportRow> want;
  std::vector<ml::Features> vectors;
  for (const Case& c : kCases) {
    want.push_back(RowOf(c));
    vectors.push_back(ml::FeatureVectorOf(want.back()));
    s.AddRow(c.key, want.back());
  }
  ASSERT_EQ(s.Rows(), std::size(kCases));
  // Read back in any order, more than once.
  for (const size_t i : {5, 0, 3, 1, 4, 2, 0}) {
    SCOPED_TRACE(kCases[i].name);
    std::string_view key;
    ml::ReportRow row;
    s.Row(i, key, row);
    EXPECT_EQ(key, kCases[i].key);
    ExpectSameRow(row, want[i]);
    EXPECT_TRUE(SameBits(ml::FeatureVectorOf(row), vectors[i]));
  }
}

// Rows past the first block of packed bytes, and a row larger than a block, stay where they
// were packed.
TEST(CheckpointSnapshot, ManyRowsAndALargeOne) {
  packetAnalyzer::CheckpointSnapshot s;
  const ml::ReportRow usual = RowOf(kCases[1]);
  constexpr size_t kRows = 30000;  // about 4 MiB packed
  const std::string large(3 << 20, 'a');
  for (size_t i = 0; i < kRows; ++i) {
    s.AddRow(i == kRows / 2 ? std::string_view(large) : kCases[1].key, usual);
  }
  ASSERT_EQ(s.Rows(), kRows);
  for (size_t i = 0; i < kRows; ++i) {
    std::string_view key;
    ml::ReportRow row;
    s.Row(i, key, row);
    ASSERT_EQ(key, i == kRows / 2 ? std::string_view(large) : kCases[1].key) << i;
    ASSERT_EQ(row.texts[4], "443(https)") << i;
    ASSERT_EQ(std::memcmp(row.values.data(), usual.values.data(), sizeof usual.values), 0) << i;
  }
}

// The next checkpoint's snapshot copies the rows of unchanged flows from the last one, which
// frees its blocks as they are passed: every row, copied or packed anew, comes back as it
// was packed, past block ends and a row of a block of its own (ASan sees a block freed too
// early).
TEST(CheckpointSnapshot, RowsCopiedFromTheLastSnapshot) {
  constexpr size_t kRows = 20000;  // about 3 MiB packed: several blocks
  const std::string large(3 << 20, 'b');
  const auto keyOf = [&](size_t i) {
    return i == kRows / 3 ? std::string_view(large) : std::string_view(kCases[i % 6].key);
  };
  // The packet count a snapshot keeps of a row: 0 for one that does not fit 32 bits.
  const auto packetsOf = [](const ml::ReportRow& row) {
    const int64_t n = row.Integer(Key("flowLength"));
    return n > 0 && n <= INT64_C(0xffffffff) ? static_cast<uint32_t>(n) : uint32_t{0};
  };
  const auto rowOf = [&](size_t i, int64_t extra) {  // texts viewing the case's, values moved
    ml::ReportRow row = RowOf(kCases[i % 6]);
    for (common::FlowValue& v : row.values) {
      v.integer = static_cast<int64_t>(static_cast<uint64_t>(v.integer) + i + extra);
    }
    return row;
  };
  packetAnalyzer::CheckpointSnapshot last;
  for (size_t i = 0; i < kRows; ++i) last.AddRow(keyOf(i), rowOf(i, 0));
  EXPECT_EQ(last.PacketsOf(1), packetsOf(rowOf(1, 0)));
  last.StartPass();
  packetAnalyzer::CheckpointSnapshot next;
  for (size_t i = 0; i < kRows + 10; ++i) {  // ten new flows at the end
    if (i < kRows) {
      const packetAnalyzer::CheckpointSnapshot::PackedRow passed = last.NextPassed();
      ASSERT_EQ(passed.packets, packetsOf(rowOf(i, 0))) << i;
      if (i % 3 != 0) {
        next.AddPackedRow(passed);
        continue;
      }
    }
    next.AddRow(keyOf(i), rowOf(i, 7));
  }
  ASSERT_EQ(next.Rows(), kRows + 10);
  for (size_t i = 0; i < next.Rows(); ++i) {
    std::string_view key;
    ml::ReportRow row;
    next.Row(i, key, row);
    const ml::ReportRow want = rowOf(i, i < kRows && i % 3 != 0 ? 0 : 7);
    ASSERT_EQ(key, keyOf(i)) << i;
    ASSERT_EQ(row.texts, want.texts) << i;
    ASSERT_EQ(std::memcmp(row.values.data(), want.values.data(), sizeof want.values), 0) << i;
    ASSERT_EQ(next.PacketsOf(i), packetsOf(want)) << i;
  }
}

}  // namespace
