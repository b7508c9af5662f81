// The binary flow key: the five-tuple of a packet as the analyser stores it, and its keyed
// hash.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace packetAnalyzer {

// One port field of a tuple: the number and which table names it. Most ports have the same
// name (or none) in the TCP and the UDP table; udpName is 1 only for a port read over UDP whose
// UDP name is another text than its TCP one (decoder::UdpPortNameDiffers). So two fields are
// equal exactly when their texts are, and a packet's tuple is made without looking up a name:
// the name is looked up when the text is made (NameIdOf in packetSummary.h).
struct PortField {
  uint16_t port = 0;
  uint16_t udpName = 0;  // 0 or 1
  friend bool operator==(PortField, PortField) = default;
};

// The binary form of a five-tuple text. Two tuples are equal exactly when their texts are:
//   hasIPv4: "A--B--NAME", then "--p--q" for each port part (TCP part first, then UDP);
//   no IPv4: "" followed by the port parts ("--p--q", or the empty text).
// Unused members stay zero, so that equality and hashing can take the whole value.
struct FlowTuple {
  std::array<uint8_t, 4> src{};
  std::array<uint8_t, 4> dst{};
  uint8_t protocol = 0;  // IPv4 protocol number, named by decoder::ProtocolName
  bool hasIPv4 = false;
  uint8_t partCount = 0;  // port parts: 0, 1 or 2
  uint8_t pad = 0;
  std::array<PortField, 4> ports{};  // part 0: [0] source, [1] destination; part 1: [2], [3]
  friend bool operator==(const FlowTuple&, const FlowTuple&) = default;
};

// The key of the flow-key hash. Drawn at random for every run (RandomHashSeed), so that
// nobody outside can choose tuples that fall on one place of the index; fixed only in tests
// and benchmarks.
struct HashSeed {
  uint64_t k0 = 0;
  uint64_t k1 = 0;
};

// 16 bytes from the system's random source (getrandom).
HashSeed RandomHashSeed();

// SipHash-1-3 under the seed over the tuple's fields, in two 8-byte words (three with a second
// port part). A tuple and its reverse hash alike: the two addresses and the two ports of the
// first part go in each pair in the order of their values. The second port part, which the
// reverse drops, goes in as it is, so such a tuple and its reverse hash apart.
struct FlowTupleHash {
  HashSeed seed;
  size_t operator()(const FlowTuple& t) const;
};

}  // namespace packetAnalyzer
