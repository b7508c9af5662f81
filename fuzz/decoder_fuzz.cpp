// libFuzzer target for the decoder and the packet summary. The first input byte picks a
// link type (and whether the packet has a capture time), the rest is the packet. Every
// result is checked against what must hold for any input; a violation aborts.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "capture/decodedPacket.h"
#include "decoder/decoder.h"
#include "fuzz/fuzzCheck.h"
#include "pkg/packetAnalyzer/packetSummary.h"
#include "tests/support/decoderPacket.h"
#include "tests/support/tupleText.h"
#include "timepoint/timepoint.h"

namespace {

// The first input byte selects by remainder, so changing the order or number of entries changes
// what saved inputs exercise.
constexpr int kLinkTypes[] = {1, 113, 276, 0, 108, 12, 14, 101, 228, 229, 9};
constexpr size_t kLinkTypeCount = sizeof(kLinkTypes) / sizeof(kLinkTypes[0]);

using fuzzcheck::Check;

// Separators plus one, so an empty text counts as one field. Stepping on by 2 keeps separators
// from overlapping: "a---b" has two fields.
size_t FieldCount(std::string_view tuple) {
  size_t n = 1;
  for (size_t at = tuple.find("--"); at != std::string_view::npos; at = tuple.find("--", at + 2)) {
    ++n;
  }
  return n;
}

// Walks the layers from the outside in, narrowing begin and end to the layer just seen. In 60
// bytes, a layer at offset 14 with length 46 leaves 14 to 60 for the next one.
void CheckLayers(const decoder::Layers& l, size_t size) {
  // Must come before the loop, which indexes the array up to count.
  Check(l.count <= decoder::Layers::kMaxLayers, "layer count");
  uint64_t begin = 0, end = size;
  bool ipv4 = false, tcp = false, udp = false;
  for (int i = 0; i < l.count; ++i) {
    const decoder::Layer& layer = l.layers[i];
    Check(layer.offset >= begin, "layer starts inside the one before");
    // Added in 64 bits, so a huge offset and length can't wrap round and pass as small.
    Check(uint64_t{layer.offset} + layer.length <= end, "layer ends inside the one before");
    begin = layer.offset;
    end = uint64_t{layer.offset} + layer.length;
    ipv4 |= layer.type == decoder::LayerType::IPv4;
    tcp |= layer.type == decoder::LayerType::TCP;
    udp |= layer.type == decoder::LayerType::UDP;
  }
  Check(ipv4 == l.hasIPv4, "first IPv4 layer recorded");
  Check(tcp == l.hasTCP, "first TCP layer recorded");
  Check(udp == l.hasUDP, "first UDP layer recorded");
  if (l.failure) {
    const std::string text = decoder::FailureText(l.failure);
    Check(text.rfind("Packet decoding error: ", 0) == 0, "failure text prefix");
    // The prefix is 23 characters long, so at least one character of reason must follow.
    Check(text.size() > 23, "failure reason");
  }
}

// Compares addresses, protocol and ports even when the has flags are false, so both decoders must
// leave the same values in members they don't fill. Array entries from count on are ignored.
bool SameLayers(const decoder::Layers& a, const decoder::Layers& b) {
  if (a.count != b.count || a.hasIPv4 != b.hasIPv4 || a.hasTCP != b.hasTCP ||
      a.hasUDP != b.hasUDP || a.ipv4.src != b.ipv4.src || a.ipv4.dst != b.ipv4.dst ||
      a.ipv4.protocol != b.ipv4.protocol || a.tcp.src != b.tcp.src || a.tcp.dst != b.tcp.dst ||
      a.udp.src != b.udp.src || a.udp.dst != b.udp.dst || a.failure.code != b.failure.code ||
      a.failure.value != b.failure.value || a.failure.bound != b.failure.bound) {
    return false;
  }
  for (int i = 0; i < a.count; ++i) {
    const decoder::Layer& x = a.layers[i];
    const decoder::Layer& y = b.layers[i];
    if (x.type != y.type || x.offset != y.offset || x.length != y.length) return false;
  }
  return true;
}

// Decode (with its shortcut for plain Ethernet frames) gives what the general decoders give.
void CheckAgainstStepwise(std::span<const uint8_t> bytes, int linkType,
                          const decoder::Layers& decoded) {
  // A fresh object, so that nothing from the decoding under test can make the two agree.
  decoder::Layers stepwise;
  decoder::DecodeStepwise(bytes, linkType, stepwise);
  Check(SameLayers(decoded, stepwise), "decoding matches the general decoders");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzcheck::QuietLogger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Without a first byte there is no link type to choose. One byte alone goes on, as an empty
  // packet.
  if (size == 0) return 0;
  const int linkType = kLinkTypes[data[0] % kLinkTypeCount];
  // The top bit also takes part in the remainder above: 0x80 is 128, which leaves 7 and so picks
  // link type 101 with the zero time.
  const bool zeroTime = data[0] & 0x80;
  const std::span<const uint8_t> bytes(data + 1, size - 1);

  decoder::Layers layers;
  decoder::Decode(bytes, linkType, layers);
  CheckLayers(layers, bytes.size());
  CheckAgainstStepwise(bytes, linkType, layers);
  if (linkType != 1) {
    // Every input also as an Ethernet frame, the link type of the decoder's shortcut.
    decoder::Layers ethernet;
    decoder::Decode(bytes, 1, ethernet);
    CheckAgainstStepwise(bytes, 1, ethernet);
  }

  // The same bytes go a second time through capture::DecodePacket, whose layers and packet must
  // agree with the direct decoding.
  decoder::Layers again;
  capture::DecodedPacket packet;
  const timepoint::Timestamp time = zeroTime ? timepoint::kZeroTime : timepoint::Timestamp{1000};
  // An odd first byte makes this length one more than the bytes present; the packet size checked
  // below must still be the number of bytes.
  capture::DecodePacket(bytes, static_cast<uint32_t>(bytes.size()) + (data[0] & 1), time, linkType,
                        again, packet);
  CheckLayers(again, packet.capturedLength);
  Check(again.count == layers.count && again.failure.code == layers.failure.code &&
            packet.failure.code == layers.failure.code && packet.hasIPv4 == layers.hasIPv4 &&
            packet.hasTCP == layers.hasTCP && packet.hasUDP == layers.hasUDP,
        "decoding is repeatable");

  const packetAnalyzer::Summary s = packetAnalyzer::Summarize(packet);
  const packetAnalyzer::PacketInfoResult info = packetAnalyzer::PacketInfo(packet);
  Check(info.packetSize == static_cast<int64_t>(bytes.size()), "packet size");
  Check(info.packet5Tuple == packetAnalyzer::TupleText(s.tuple), "tuple text");
  // The text "nil" stands for no reverse, and the binary summary has to agree with it.
  Check(s.retained == (info.reverseTuple != "nil"), "retained exactly when a reverse exists");
  const size_t fields = FieldCount(info.packet5Tuple);
  // IPv4 gives three fields, its absence one, and each port part adds two: IPv4 with a single part
  // makes 5, with two parts 7.
  Check(fields == (s.tuple.hasIPv4 ? 3u : 1u) + 2u * s.tuple.partCount, "field count");
  if (s.retained) {
    Check(fields >= 5, "a reverse needs five fields");
    Check(info.reverseTuple == packetAnalyzer::TupleText(packetAnalyzer::Reverse(s.tuple)),
          "binary reverse matches the text");
    const std::string back = packetAnalyzer::Reverse5Tuple(info.reverseTuple);
    // Just the beginning has to match, over the length of back, so a seven-field tuple passes when
    // back holds its first five.
    Check(info.packet5Tuple.compare(0, back.size(), back) == 0, "reversing twice gives back");
  }
  (void)packetAnalyzer::Reverse5Tuple(info.packet5Tuple);  // any text, never fails
  return 0;
}
