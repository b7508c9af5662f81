// What the analyser gets of one captured packet: its capture values and the values of its
// decoded layers that the packet summary reads. The reader decodes the packet where libpcap
// read it; its bytes never reach the ring.
#pragma once

#include <cstdint>
#include <span>

#include "decoder/decoder.h"
#include "timepoint/timepoint.h"

namespace capture {

struct DecodedPacket {
  uint32_t capturedLength = 0;
  uint32_t wireLength = 0;
  timepoint::Timestamp time;  // capture time (the zero time when the packet carries none)
  bool truncated = false;     // captured length below the wire length
  bool hasIPv4 = false;
  bool hasTCP = false;
  bool hasUDP = false;
  decoder::Ipv4Header ipv4;  // the first IPv4 layer
  decoder::Ports tcp;        // the first TCP layer (ports 0 when its fixed part is cut)
  decoder::Ports udp;        // the first UDP layer (likewise)
  decoder::Failure failure;  // the first decode failure, for the analyser's log line
};
// One cache line: handing a packet from the reader's core to the analyser's moves one line.
static_assert(sizeof(DecodedPacket) <= 64);

// Decodes bytes (read in place) with the decoder of linkType into out; layers is the caller's
// work space for the decoder, left holding every layer of the packet.
void DecodePacket(std::span<const uint8_t> bytes, uint32_t wireLength, timepoint::Timestamp time,
                  int linkType, decoder::Layers& layers, DecodedPacket& out);

}  // namespace capture
