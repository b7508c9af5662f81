// What the decoder's tests, its fuzzer and its benchmark reach beyond decoder.h: the general
// decoders without Decode's shortcut, the failure text as a string of its own, and a packet
// that keeps its bytes with its layers.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "decoder/decoder.h"
#include "textform/textform.h"

namespace decoder {

// The same layers as Decode, always through the general one-layer-per-step decoders (Decode
// takes a shorter path for plain Ethernet, IPv4 and TCP or UDP frames); for checking that
// path against this one.
void DecodeStepwise(std::span<const uint8_t> data, int linkType, Layers& out);

// "Packet decoding error: " and the reason.
inline std::string FailureText(const Failure& f) {
  std::string out;
  AppendFailureText(out, f);
  return out;
}

// One captured packet with a copy of its bytes (a buffer that is reused from packet to
// packet), its capture values and its decoded layers.
struct Packet {
  uint32_t capturedLength = 0;  // data.size()
  uint32_t wireLength = 0;
  textform::Timestamp time;  // capture time (the zero time when the packet carries none)
  bool truncated = false;    // captured length below the wire length
  Layers layers;
  std::vector<uint8_t> data;  // the captured bytes
};

// Copies bytes into packet.data, sets the capture values and decodes the packet.
void Fill(Packet& packet, std::span<const uint8_t> bytes, uint32_t wireLength,
          textform::Timestamp time, int linkType);

}  // namespace decoder
