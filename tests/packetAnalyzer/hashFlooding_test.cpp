// Tuples chosen to collide cost the index what random tuples cost: the flow-key hash is keyed
// by a seed of the run, so collisions found offline, under an unkeyed hash or under another
// seed, land on scattered slots. Cost is counted in index slots visited, not timed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "decoder/decoder.h"
#include "pkg/packetAnalyzer/flowTable.h"
#include "pkg/packetAnalyzer/networkCommon.h"

namespace {

using packetAnalyzer::FlowTable;
using packetAnalyzer::FlowTuple;
using packetAnalyzer::HashSeed;

constexpr int kFlows = 4000;         // an index of 8192 slots
constexpr uint64_t kLowBits = 1023;  // crafted tuples agree in the low 10 bits of their hash

// A TCP tuple from a client address and port to 198.51.100.7 port 443.
FlowTuple ClientTuple(uint32_t client, uint16_t port) {
  FlowTuple t;
  t.hasIPv4 = true;
  t.protocol = 6;
  t.partCount = 1;
  for (int i = 0; i < 4; ++i) t.src[i] = static_cast<uint8_t>(client >> (24 - 8 * i));
  t.dst = {198, 51, 100, 7};
  t.ports[0] = {port, decoder::TcpPortNameId(port)};
  t.ports[1] = {443, decoder::TcpPortNameId(443)};
  return t;
}

// A fixed mixer such as an unkeyed index uses: anyone can run it offline to find tuples
// that share a slot.
uint64_t UnkeyedMix(const FlowTuple& t) {
  uint32_t a, b, p, q;
  std::memcpy(&a, t.src.data(), 4);
  std::memcpy(&b, t.dst.data(), 4);
  std::memcpy(&p, &t.ports[0], 4);
  std::memcpy(&q, &t.ports[1], 4);
  const uint64_t addresses = (uint64_t{std::min(a, b)} << 32) | std::max(a, b);
  const uint64_t ports = (uint64_t{std::min(p, q)} << 32) | std::max(p, q);
  uint64_t h =
      (addresses ^ (uint64_t{t.protocol} << 8 | uint64_t{t.hasIPv4})) * 0x9E3779B97F4A7C15ull;
  h ^= h >> 32;
  h += ports;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 29;
  h *= 0x94D049BB133111EBull;
  h ^= h >> 32;
  return h;
}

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
