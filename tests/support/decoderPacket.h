// The decoder as its tests, fuzzer and benchmark use it: the failure text as a string of its
// own, and a packet that keeps a copy of its bytes with its layers.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "decoder/decoder.h"
#include "decoder/internal.h"
#include "timepoint/timepoint.h"

namespace decoder {

// "Packet decoding error: " and the reason.
inline std::string FailureText(const Failure& f) {
  std::string out;
  AppendFailureText(out, f);
  return out;
}

// One captured packet with a copy of its bytes (a buffer that is reused from packet to
// packet), its capture values and its decoded layers.
struct CopiedPacket {
  uint32_t capturedLength = 0;  // data.size()
  uint32_t wireLength = 0;
  timepoint::Timestamp time;  // capture time (the zero time when the packet carries none)
  bool truncated = false;     // captured length below the wire length
  Layers layers;
  std::vector<uint8_t> data;  // the captured bytes
};

// Copies bytes into packet.data, sets the capture values and decodes the packet.
inline void Fill(CopiedPacket& packet, std::span<const uint8_t> bytes, uint32_t wireLength,
                 timepoint::Timestamp time, int linkType) {
  packet.data.assign(bytes.begin(), bytes.end());
  packet.capturedLength = static_cast<uint32_t>(bytes.size());
  packet.wireLength = wireLength;
  packet.truncated = bytes.size() < wireLength;
  packet.time = time;
  // The layers are positions and values, the same from either buffer; reading the source
  // instead of the copy does not wait for the copy's stores to land.
  Decode(bytes, linkType, packet.layers);
}

}  // namespace decoder
