// Helpers of the analyser tests: tuples from dotted text, and a whole-record comparison.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "decoder/decoder.h"
#include "pkg/common/flowRecord.h"
#include "pkg/packetAnalyzer/flowTable.h"
#include "pkg/packetAnalyzer/flowUpdate.h"
#include "pkg/packetAnalyzer/packetSummary.h"
#include "pkg/slots/slots.h"
#include "tests/support/recordValues.h"
#include "tests/support/tupleText.h"

namespace testflows {

inline std::array<uint8_t, 4> Addr(const std::string& dotted) {
  std::array<uint8_t, 4> a{};
  unsigned v[4] = {0, 0, 0, 0};
  EXPECT_EQ(std::sscanf(dotted.c_str(), "%u.%u.%u.%u", &v[0], &v[1], &v[2], &v[3]), 4) << dotted;
  for (int i = 0; i < 4; ++i) a[i] = static_cast<uint8_t>(v[i]);
  return a;
}

// The tuple of a TCP (protocol 6) or UDP (17) packet.
inline packetAnalyzer::FlowTuple Tuple(const std::string& src, const std::string& dst,
                                       uint8_t protocol, uint16_t sport, uint16_t dport) {
  packetAnalyzer::FlowTuple t;
  t.hasIPv4 = true;
  t.src = Addr(src);
  t.dst = Addr(dst);
  t.protocol = protocol;
  t.partCount = 1;
  auto field = [&](uint16_t p) {
    return protocol == 6 ? packetAnalyzer::TcpPortField(p) : packetAnalyzer::UdpPortField(p);
  };
  t.ports[0] = field(sport);
  t.ports[1] = field(dport);
  return t;
}

// Inserts the new flow (key absent) and fills its record from its first packet, as the
// analyser does.
inline packetAnalyzer::Flow& CreateFlow(packetAnalyzer::FlowTable& table,
                                        const packetAnalyzer::FlowTuple& key,
                                        packetAnalyzer::Direction direction, int64_t packetSize,
                                        timepoint::Timestamp packetTime) {
  packetAnalyzer::Flow& flow = table.Insert(key, table.Hash(key));
  packetAnalyzer::InitRecord(flow.record, direction, packetSize, packetTime);
  return flow;
}

using Value = std::variant<int64_t, double, bool, std::string, std::vector<int64_t>>;
using Expectations = std::vector<std::pair<std::string, Value>>;

// The five identity texts of a flow with that key, as a checkpoint makes them.
inline std::array<std::string, 5> KeyTexts(const packetAnalyzer::FlowTuple& key) {
  std::string buffer;
  const auto views = packetAnalyzer::TupleTextAndFields(buffer, key);
  std::array<std::string, 5> out;
  for (size_t i = 0; i < out.size(); ++i) out[i] = std::string(views[i]);
  return out;
}

// Compares every one of the 50 slots of the flow of key and record r: the listed ones with
// their value, every other one with the zero of its kind (empty text, 0, 0.0, false, empty
// list). The texts are the key's fields; timestamps are given as integers (nanoseconds since
// the epoch).
inline void ExpectRecord(const common::FlowRecord& r, const packetAnalyzer::FlowTuple& key,
                         const Expectations& expect) {
  const std::array<std::string, 5> texts = KeyTexts(key);
  std::vector<const Value*> bySlot(slots::kNumSlots, nullptr);
  for (const auto& [name, value] : expect) {
    auto it = std::find(slots::kNames.begin(), slots::kNames.end(), name);
    ASSERT_NE(it, slots::kNames.end()) << name;
    bySlot[it - slots::kNames.begin()] = &value;
  }
  for (int i = 0; i < slots::kNumSlots; ++i) {
    const std::string name(slots::kNames[i]);
    SCOPED_TRACE(name);
    const Value* v = bySlot[i];
    switch (r.KindOf(i)) {
      case slots::Kind::Text:
        EXPECT_EQ(texts[i], v ? std::get<std::string>(*v) : std::string());
        break;
      case slots::Kind::Integer:
      case slots::Kind::Duration:
      case slots::Kind::Timestamp:
        EXPECT_EQ(testsupport::SlotInteger(r, i), v ? std::get<int64_t>(*v) : 0);
        break;
      case slots::Kind::Real:
        EXPECT_EQ(testsupport::SlotReal(r, i), v ? std::get<double>(*v) : 0.0);
        break;
      case slots::Kind::Boolean:
        EXPECT_EQ(r.Boolean(i), v ? std::get<bool>(*v) : false);
        break;
      case slots::Kind::IntegerList:
      case slots::Kind::DurationList: {
        auto got = r.List(i);
        EXPECT_EQ(std::vector<int64_t>(got.begin(), got.end()),
                  v ? std::get<std::vector<int64_t>>(*v) : std::vector<int64_t>());
        break;
      }
    }
  }
}

// Every slot's text form (the texts, which are the key's, left empty), for comparing a record
// before and after.
inline std::string Dump(const common::FlowRecord& r) {
  std::string out;
  for (int i = 0; i < slots::kNumSlots; ++i) {
    out.append(slots::kNames[i]).append("=");
    testsupport::AppendSlotText(out, r, i);
    out.append("\n");
  }
  return out;
}

}  // namespace testflows
