/*
 * Decodes one packet and assigns every field of the caller's record, so the reader can reuse one
 * record for successive packets.
 */
#include "capture/decodedPacket.h"

#include "timepoint/timepoint.h"

namespace capture {

void DecodePacket(std::span<const uint8_t> bytes, uint32_t wireLength, timepoint::Timestamp time,
                  int linkType, decoder::Layers& layers, DecodedPacket& out) {
  decoder::Decode(bytes, linkType, layers);
  out.capturedLength = static_cast<uint32_t>(bytes.size());
  out.wireLength = wireLength;
  out.time = time;
  // 96 bytes captured of 1514 on the wire give true; equal lengths give false.
  out.truncated = bytes.size() < wireLength;
  out.hasIPv4 = layers.hasIPv4;
  out.hasTCP = layers.hasTCP;
  out.hasUDP = layers.hasUDP;
  out.ipv4 = layers.ipv4;
  out.tcp = layers.tcp;
  out.udp = layers.udp;
  out.failure = layers.failure;
}

}  // namespace capture
