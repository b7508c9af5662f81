// Tuples chosen to collide cost the index what random tuples cost: the flow-key hash is keyed
// by a seed of the run, so collisions found offline, under an unkeyed hash or under another
// seed, land on scattered slots. Cost is counted in index slots visited, not timed.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "decoder/decoder.h"
#include "pkg/packetAnalyzer/flowTable.h"
#include "pkg/packetAnalyzer/packetSummary.h"
#include "support/floodTuples.h"

namespace {

using packetAnalyzer::FlowTable;
using packetAnalyzer::FlowTuple;
using packetAnalyzer::HashSeed;
using testsupport::ClientTuple;
using testsupport::UnkeyedMix;

constexpr int kFlows = 4000;         // an index of 8192 slots
constexpr uint64_t kLowBits = 1023;  // crafted tuples agree in the low 10 bits of their hash

// kFlows distinct client tuples whose hash under `hash` has the low bits of the first one,
// found by trying client ports and addresses in turn, as an attacker would.
std::vector<FlowTuple> Crafted(const std::function<uint64_t(const FlowTuple&)>& hash) {
  std::vector<FlowTuple> out;
  uint64_t target = 0;
  for (uint32_t client = 0x0A000001; out.size() < kFlows; ++client) {
    for (uint32_t port = 1024; port < 65536 && out.size() < kFlows; ++port) {
      const FlowTuple t = ClientTuple(client, static_cast<uint16_t>(port));
      const uint64_t h = hash(t) & kLowBits;
      if (out.empty()) target = h;
      if (h == target) out.push_back(t);
    }
  }
  return out;
}

std::vector<FlowTuple> Random() {
  std::mt19937_64 rng(7);
  std::vector<FlowTuple> out;
  for (int i = 0; i < kFlows; ++i) {
    out.push_back(ClientTuple(static_cast<uint32_t>(rng()), static_cast<uint16_t>(rng())));
  }
  return out;
}

// The slots that finding every flow visits, the flows inserted under `hash` (the table's own
// when empty).
uint64_t Probes(const HashSeed& seed, const std::vector<FlowTuple>& tuples,
                const std::function<uint64_t(const FlowTuple&)>& hash = {}) {
  FlowTable table(seed);
  for (const FlowTuple& t : tuples) {
    const uint64_t h = hash ? hash(t) : table.Hash(t);
    EXPECT_EQ(table.FindPair(t, packetAnalyzer::Reverse(t), h).byKey, nullptr);
    table.Insert(t, h);
  }
  for (const FlowTuple& t : tuples)
    EXPECT_NE(table.Find(t, hash ? hash(t) : table.Hash(t)), nullptr);
  return table.ProbesToFindAll();
}

TEST(HashFlooding, CraftedTuplesCostWhatRandomOnesCost) {
  const HashSeed run{0x0123456789abcdefull, 0xfedcba9876543210ull};
  const HashSeed other{42, 43};
  const uint64_t random = Probes(run, Random());
  EXPECT_LT(random, 2u * kFlows);  // about 1.3 slots per flow at this load

  // Tuples that collide under an unkeyed mixer: under it they pile up in a few clusters
  // (hundreds of slots per lookup); under the run's seed they spread like random ones.
  const auto unkeyed = Crafted(UnkeyedMix);
  EXPECT_GT(Probes(run, unkeyed, UnkeyedMix), 50 * random);
  EXPECT_LT(Probes(run, unkeyed), 2 * random);

  // Tuples that collide under one seed (found by someone who knew it) cost nothing special
  // under another.
  const packetAnalyzer::FlowTupleHash underOther{other};
  const auto keyed = Crafted(underOther);
  EXPECT_GT(Probes(other, keyed), 50 * random);
  EXPECT_LT(Probes(run, keyed), 2 * random);
}

// Two runs draw different seeds, and the seed changes the hash of every tuple.
TEST(HashFlooding, SeedDrawnPerRun) {
  const HashSeed a = packetAnalyzer::RandomHashSeed();
  const HashSeed b = packetAnalyzer::RandomHashSeed();
  EXPECT_FALSE(a.k0 == b.k0 && a.k1 == b.k1);
  const FlowTuple t = ClientTuple(0x0A000001, 40000);
  EXPECT_NE(FlowTable(a).Hash(t), FlowTable(b).Hash(t));
  EXPECT_EQ(FlowTable(a).Hash(t), FlowTable(a).Hash(packetAnalyzer::Reverse(t)));
}

}  // namespace
