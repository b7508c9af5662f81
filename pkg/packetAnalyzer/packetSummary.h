// The packet summary (tuple, retention, size and time of one packet) and the tuple's text.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "capture/decodedPacket.h"
#include "decoder/decoder.h"
#include "pkg/packetAnalyzer/flowTuple.h"
#include "timepoint/timepoint.h"

namespace packetAnalyzer {

// The summary of one packet, in binary form. retained is false exactly when the reverse
// tuple text is "nil".
struct Summary {
  FlowTuple tuple;
  bool retained = false;
  int64_t packetSize = 0;
  timepoint::Timestamp packetTime;
};

// Summarises a packet; logs the info line of a decode failure.
Summary Summarize(const capture::DecodedPacket& packet);
// The parts of the summary, for callers that only count packets and flows (nothing logged):
// the tuple of a packet's first IPv4, TCP and UDP layers (decoder::Layers, or the reader's
// capture::DecodedPacket), and whether a packet of that tuple and time is retained.
template <typename Decoded>
FlowTuple TupleOf(const Decoded& d);
bool IsRetained(const FlowTuple& t, timepoint::Timestamp packetTime);

// The reverse of a retained tuple: addresses swapped, the first port part swapped, any
// second part dropped (the reverse has five fields).
FlowTuple Reverse(const FlowTuple& t);

// The tuple's text, the flow key ("src--dst--PROTO--sport(name)--dport(name)"), in out (what
// out held before is replaced) and, as views of it, its first
// five fields: a flow's five identity texts (the report's first five lines, the file's address
// columns). A key without IPv4 has an empty first field followed by its ports, as its text
// has; missing fields are empty.
std::array<std::string_view, 5> TupleTextAndFields(std::string& out, const FlowTuple& t);

// Dotted-decimal text of an IPv4 address.
void AppendIPv4(std::string& out, const std::array<uint8_t, 4>& a);
std::string IPv4Text(const std::array<uint8_t, 4>& a);

// The port field of a port read over TCP or UDP, and the id of a field's service name (the
// decoder's, for its text).
inline PortField TcpPortField(uint16_t port) { return {port, 0}; }
inline PortField UdpPortField(uint16_t port) {
  return {port, static_cast<uint16_t>(decoder::UdpPortNameDiffers(port))};
}
inline uint16_t NameIdOf(PortField f) {
  return f.udpName != 0 ? decoder::UdpPortNameId(f.port) : decoder::TcpPortNameId(f.port);
}

template <typename Decoded>
FlowTuple TupleOf(const Decoded& d) {
  FlowTuple t;
  if (d.hasIPv4) {
    t.hasIPv4 = true;
    t.src = d.ipv4.src;
    t.dst = d.ipv4.dst;
    t.protocol = d.ipv4.protocol;
  }
  if (d.hasTCP) {
    t.ports[0] = TcpPortField(d.tcp.src);
    t.ports[1] = TcpPortField(d.tcp.dst);
    t.partCount = 1;
  }
  if (d.hasUDP) {
    const size_t at = size_t{t.partCount} * 2;
    t.ports[at] = UdpPortField(d.udp.src);
    t.ports[at + 1] = UdpPortField(d.udp.dst);
    ++t.partCount;
  }
  return t;
}

}  // namespace packetAnalyzer
