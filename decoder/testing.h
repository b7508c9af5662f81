// What the decoder's tests, its fuzzer and its benchmark reach beyond decoder.h: the general
// decoders without Decode's shortcut, and the failure text as a string of its own.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "decoder/decoder.h"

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

}  // namespace decoder
