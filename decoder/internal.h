// The decoder's internal API, for decoder.cpp and the decoder's tests, fuzzer and benchmark:
// the general decoders without Decode's shortcut.
#pragma once

#include <cstdint>
#include <span>

#include "decoder/decoder.h"

namespace decoder {

// The same layers as Decode, always through the general one-layer-per-step decoders (Decode
// takes a shorter path for plain Ethernet, IPv4 and TCP or UDP frames); for checking that
// path against this one.
void DecodeStepwise(std::span<const uint8_t> data, int linkType, Layers& out);

}  // namespace decoder
