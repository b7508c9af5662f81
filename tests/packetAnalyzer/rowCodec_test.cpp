// The snapshot's packed rows: variable-length numbers and zigzag at their edges, and rows
// packed one after another come back exactly, each ending where the next begins. (The
// snapshot's own test covers rows of every kind of value through CheckpointSnapshot.)
#include "pkg/packetAnalyzer/rowCodec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "pkg/slots/slots.h"

namespace {

namespace rowCodec = packetAnalyzer::rowCodec;
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

TEST(RowCodec, VarintsTakeSevenBitsAByte) {
  const struct {
    uint64_t value;
    size_t bytes;
  } cases[] = {
      {0, 1},
      {1, 1},
      {0x7f, 1},
      {0x80, 2},
      {0x3fff, 2},
      {0x4000, 3},
      {uint64_t{1} << 63, rowCodec::kMaxVarintBytes},
      {std::numeric_limits<uint64_t>::max(), rowCodec::kMaxVarintBytes},
  };
  std::string all;
  for (const auto& c : cases) {
    std::string one;
    rowCodec::PutVarint(one, c.value);
    EXPECT_EQ(one.size(), c.bytes) << c.value;
    EXPECT_EQ(static_cast<uint8_t>(one.back()) & 0x80, 0) << c.value;
    all += one;
  }
  // Back to back, each read ends where the next number starts.
  const auto* p = reinterpret_cast<const uint8_t*>(all.data());
  for (const auto& c : cases) EXPECT_EQ(rowCodec::GetVarint(p), c.value);
  EXPECT_EQ(p, reinterpret_cast<const uint8_t*>(all.data()) + all.size());
}

TEST(RowCodec, ZigzagKeepsSmallMagnitudesSmall) {
  const struct {
    int64_t value;
    uint64_t zigzag;
  } cases[] = {
      {0, 0},
      {-1, 1},
      {1, 2},
      {-2, 3},
      {kMax, std::numeric_limits<uint64_t>::max() - 1},
      {kMin, std::numeric_limits<uint64_t>::max()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rowCodec::Zigzag(c.value), c.zigzag) << c.value;
    EXPECT_EQ(rowCodec::Unzigzag(c.zigzag), c.value) << c.value;
  }
}

// Every value slot of the row set to v (reals to the bit pattern of r), times included.
ml::ReportRow RowOf(int64_t v, double r, std::string_view text) {
  ml::ReportRow row;
  row.texts = {text, "", "TCP", text, "elsewhere"};
  for (int slot = ml::ReportRow::kFirstValueSlot; slot < slots::kNumLabels; ++slot) {
    common::FlowValue& value = row.values[slot - ml::ReportRow::kFirstValueSlot];
    if (slots::kKinds[slot] == slots::Kind::Real) {
      value.real = r;
    } else {
      // Neighbouring times far apart in both directions: their differences wrap.
      value.integer = slot % 2 == 0 ? v : static_cast<int64_t>(~static_cast<uint64_t>(v));
    }
  }
  return row;
}

TEST(RowCodec, RowsBackToBackComeBackExactly) {
  const struct {
    std::string key;
    ml::ReportRow row;
  } cases[] = {
      {"", RowOf(0, 0.0, "")},
      {"a--b--TCP--1--2", RowOf(-1, -0.0, "a")},
      {"10.0.0.1--10.0.0.2--TCP--443--1024",
       RowOf(kMin, std::numeric_limits<double>::quiet_NaN(), "10.0.0.2")},
      {"k", RowOf(kMax, std::numeric_limits<double>::denorm_min(), "not in the key")},
      {"x", RowOf(1, -std::numeric_limits<double>::infinity(), "x")},
  };
  std::string packed;
  for (const auto& c : cases) rowCodec::PackRow(packed, c.key, c.row);
  const auto* p = reinterpret_cast<const uint8_t*>(packed.data());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    std::string_view key;
    ml::ReportRow row;
    p = rowCodec::UnpackRow(p, key, row);
    EXPECT_EQ(key, c.key);
    for (size_t t = 0; t < row.texts.size(); ++t) EXPECT_EQ(row.texts[t], c.row.texts[t]) << t;
    EXPECT_EQ(std::memcmp(row.values.data(), c.row.values.data(), sizeof row.values), 0);
  }
  EXPECT_EQ(p, reinterpret_cast<const uint8_t*>(packed.data()) + packed.size());
}

}  // namespace
