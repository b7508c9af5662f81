// The packet summary (five-tuple text, reverse tuple, size and time of one packet) and the
// local address probe.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "capture/decodedPacket.h"
#include "decoder/decoder.h"
#include "textform/textform.h"

namespace packetAnalyzer {

// One port field of a tuple: the number and the id of its service name in the table of the
// transport it was read from (decoder::TcpPortNameId / UdpPortNameId).
struct PortField {
  uint16_t port = 0;
  uint16_t nameId = 0;
  friend bool operator==(PortField, PortField) = default;
};

// The binary form of a five-tuple text. Two tuples are equal exactly when their texts are:
//   hasIPv4: "A--B--NAME", then "--p--q" for each port part (TCP part first, then UDP);
//   no IPv4: "" followed by the port parts ("--p--q", or the empty text).
// Unused members stay zero, so that equality and hashing can take the whole value.
struct FlowTuple {
  std::array<uint8_t, 4> src{};
  std::array<uint8_t, 4> dst{};
  uint8_t protocol = 0;   // IPv4 protocol number, named by decoder::ProtocolName
  bool hasIPv4 = false;
  uint8_t partCount = 0;  // port parts: 0, 1 or 2
  uint8_t pad = 0;
  std::array<PortField, 4> ports{};  // part 0: [0] source, [1] destination; part 1: [2], [3]
  friend bool operator==(const FlowTuple&, const FlowTuple&) = default;
};

// The summary of one packet, in binary form. retained is false exactly when the reverse
// tuple text is "nil".
struct Summary {
  FlowTuple tuple;
  bool retained = false;
  int64_t packetSize = 0;
  textform::Timestamp packetTime;
};

// Summarises a packet; logs the info line of a decode failure.
Summary Summarize(const capture::DecodedPacket& packet);

// The reverse of a retained tuple: addresses swapped, the first port part swapped, any
// second part dropped (the reverse has five fields).
FlowTuple Reverse(const FlowTuple& t);

void AppendTupleText(std::string& out, const FlowTuple& t);
std::string TupleText(const FlowTuple& t);

// The text form of the summary.
struct PacketInfoResult {
  std::string packet5Tuple;
  std::string reverseTuple;  // "nil" when the packet is not retained
  int64_t packetSize = 0;
  textform::Timestamp packetTime;
};
PacketInfoResult PacketInfo(const capture::DecodedPacket& packet);

// Reverses a tuple text of at least five fields: f2--f1--f3--f5--f4.
std::string Reverse5Tuple(std::string_view fTuple);

// The local IPv4 address used to reach the public internet, from a UDP socket connected
// (nothing sent) to constants::kProbeAddress port 80. Fatal line and exit 1 on failure.
std::array<uint8_t, 4> GetOutboundIP();

// Dotted-decimal text of an IPv4 address.
void AppendIPv4(std::string& out, const std::array<uint8_t, 4>& a);
std::string IPv4Text(const std::array<uint8_t, 4>& a);

}  // namespace packetAnalyzer
