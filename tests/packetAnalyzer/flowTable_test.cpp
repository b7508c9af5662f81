// The flow table: lookups and insertions across growth of its index.
#include "pkg/packetAnalyzer/flowTable.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/packetAnalyzer/testFlows.h"

namespace {

using packetAnalyzer::Flow;
using packetAnalyzer::FlowTuple;

// Tuples that differ in one field each: addresses, protocol, ports, port names, the second
// port part.
std::vector<FlowTuple> ManyTuples(int n) {
  std::vector<FlowTuple> out;
  for (int i = 0; i < n; ++i) {
    FlowTuple t = testflows::Tuple("10.0.0.1", "192.0.2.1", i % 2 ? 6 : 17,
                                   static_cast<uint16_t>(40001 + i / 4), 443);
    t.src[3] = static_cast<uint8_t>(i % 4);
    out.push_back(t);
  }
  FlowTuple tunnel = out[0];
  tunnel.partCount = 2;
  tunnel.ports[2] = {4789, 1};
  out.push_back(tunnel);
  FlowTuple otherName = out[0];
  otherName.ports[1].udpName = static_cast<uint16_t>(1 - otherName.ports[1].udpName);
  out.push_back(otherName);
  return out;
}

TEST(FlowTable, FindsEveryInsertedFlowAcrossGrowth) {
  packetAnalyzer::FlowTable table;
  const auto tuples = ManyTuples(20000);
  std::vector<Flow*> flows;
  for (const auto& t : tuples) {
    ASSERT_EQ(table.Find(t), nullptr);
    Flow& f = table.Insert(t);
    f.record.SetInteger(slots::Key("flowLength"), static_cast<int64_t>(flows.size()));
    flows.push_back(&f);
  }
  EXPECT_EQ(table.Size(), tuples.size());
  for (size_t i = 0; i < tuples.size(); ++i) {
    Flow* f = table.Find(tuples[i]);
    ASSERT_EQ(f, flows[i]) << i;  // pointers stay valid while the index grows
    EXPECT_EQ(f->key, tuples[i]);
    EXPECT_EQ(f->record.Integer(slots::Key("flowLength")), static_cast<int64_t>(i));
  }
  // Reverses of the inserted tuples are other keys.
  for (size_t i = 0; i < 100; ++i) {
    EXPECT_EQ(table.Find(packetAnalyzer::Reverse(tuples[i])), nullptr);
  }
  size_t visited = 0;
  for (Flow& f : table.Flows()) {
    ASSERT_EQ(&f, flows[visited]) << visited;  // in the order of insertion
    ++visited;
  }
  EXPECT_EQ(visited, tuples.size());
  EXPECT_EQ(&table.Flows().front(), flows[0]);
}

// Keys under one hash value (as a key and its reverse are, or any colliding keys): each
// lookup finds its own flow, and FindPair finds whichever of a pair is stored, whatever its
// place in the index.
TEST(FlowTable, KeysOfOneHashKeptApart) {
  const auto tuples = ManyTuples(6);
  const uint64_t hash = 12345;
  for (bool keyFirst : {true, false}) {
    packetAnalyzer::FlowTable table;
    Flow* a = nullptr;
    Flow* b = nullptr;
    table.Insert(tuples[2], hash);
    if (keyFirst) {
      a = &table.Insert(tuples[0], hash);
      b = &table.Insert(tuples[1], hash);
    } else {
      b = &table.Insert(tuples[1], hash);
      a = &table.Insert(tuples[0], hash);
    }
    EXPECT_EQ(table.Find(tuples[0], hash), a);
    EXPECT_EQ(table.Find(tuples[1], hash), b);
    EXPECT_EQ(table.Find(tuples[3], hash), nullptr);
    auto pair = table.FindPair(tuples[0], tuples[3], hash);
    EXPECT_EQ(pair.byKey, a);
    EXPECT_EQ(pair.byOther, nullptr);
    pair = table.FindPair(tuples[3], tuples[1], hash);
    EXPECT_EQ(pair.byKey, nullptr);
    EXPECT_EQ(pair.byOther, b);
    pair = table.FindPair(tuples[3], tuples[4], hash);
    EXPECT_EQ(pair.byKey, nullptr);
    EXPECT_EQ(pair.byOther, nullptr);
    pair = table.FindPair(tuples[0], tuples[0], hash);  // a key that is its own reverse
    EXPECT_EQ(pair.byKey, a);
    EXPECT_EQ(pair.byOther, a);
  }
}

TEST(FlowTable, EmptyTableFindsNothing) {
  packetAnalyzer::FlowTable table;
  EXPECT_EQ(table.Find(FlowTuple{}), nullptr);
  EXPECT_EQ(table.Size(), 0u);
}

}  // namespace
