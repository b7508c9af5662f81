// What the hash flooding test and benchmark craft their tuples from (header-only, for the
// benchmark): client tuples to one server, and the hash of an index that is not keyed.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "pkg/packetAnalyzer/flowTuple.h"
#include "pkg/packetAnalyzer/packetSummary.h"

namespace testsupport {

// The server of every crafted flow: 198.51.100.7, port 443.
inline constexpr uint32_t kFloodServer = 0xC6336407;

// A TCP tuple from a client address and port to the server.
inline packetAnalyzer::FlowTuple ClientTuple(uint32_t client, uint16_t port) {
  packetAnalyzer::FlowTuple t;
  t.hasIPv4 = true;
  t.protocol = 6;
  t.partCount = 1;
  for (int i = 0; i < 4; ++i) {
    t.src[i] = static_cast<uint8_t>(client >> (24 - 8 * i));
    t.dst[i] = static_cast<uint8_t>(kFloodServer >> (24 - 8 * i));
  }
  t.ports[0] = packetAnalyzer::TcpPortField(port);
  t.ports[1] = packetAnalyzer::TcpPortField(443);
  return t;
}

// A fixed mixer over the tuple's words, a tuple and its reverse alike, such as an unkeyed
// index uses: anyone can run it offline to find tuples that share a slot.
inline uint64_t UnkeyedMix(const packetAnalyzer::FlowTuple& t) {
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

}  // namespace testsupport
