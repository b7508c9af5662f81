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
#include "pkg/constants/constants.h"
#include "pkg/packetAnalyzer/networkCommon.h"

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
  auto id = [&](uint16_t p) {
    return protocol == 6 ? decoder::TcpPortNameId(p) : decoder::UdpPortNameId(p);
  };
  t.ports[0] = {sport, id(sport)};
  t.ports[1] = {dport, id(dport)};
  return t;
}

using Value = std::variant<int64_t, double, bool, std::string, std::vector<int64_t>>;
using Expectations = std::vector<std::pair<std::string, Value>>;

// Compares every one of the 50 slots: the listed ones with their value, every other one
// with the zero of its kind (empty text, 0, 0.0, false, empty list). Timestamps are given
// as integers (nanoseconds since the epoch).
inline void ExpectRecord(const common::FlowRecord& r, const Expectations& expect) {
  std::vector<const Value*> bySlot(constants::kNumSlots, nullptr);
  for (const auto& [name, value] : expect) {
    auto it = std::find(constants::kKeyNames.begin(), constants::kKeyNames.end(), name);
    ASSERT_NE(it, constants::kKeyNames.end()) << name;
    bySlot[it - constants::kKeyNames.begin()] = &value;
  }
  for (int i = 0; i < constants::kNumSlots; ++i) {
    const std::string name(constants::kKeyNames[i]);
    SCOPED_TRACE(name);
    const Value* v = bySlot[i];
    switch (r.KindOf(i)) {
      case common::Kind::Text:
        EXPECT_EQ(r.Text(i), v ? std::get<std::string>(*v) : std::string());
        break;
      case common::Kind::Integer:
      case common::Kind::Duration:
      case common::Kind::Timestamp:
        EXPECT_EQ(r.Integer(i), v ? std::get<int64_t>(*v) : 0);
        break;
      case common::Kind::Real:
        EXPECT_EQ(r.Real(i), v ? std::get<double>(*v) : 0.0);
        break;
      case common::Kind::Boolean:
        EXPECT_EQ(r.Boolean(i), v ? std::get<bool>(*v) : false);
        break;
      case common::Kind::IntegerList:
      case common::Kind::DurationList: {
        auto got = r.List(i);
        EXPECT_EQ(std::vector<int64_t>(got.begin(), got.end()),
                  v ? std::get<std::vector<int64_t>>(*v) : std::vector<int64_t>());
        break;
      }
    }
  }
}

// Every slot's text form, for comparing a record before and after.
inline std::string Dump(const common::FlowRecord& r) {
  std::string out;
  for (int i = 0; i < constants::kNumSlots; ++i) {
    out.append(constants::kKeyNames[i]).append("=");
    common::AppendSlotText(out, r, i);
    out.append("\n");
  }
  return out;
}

}  // namespace testflows
