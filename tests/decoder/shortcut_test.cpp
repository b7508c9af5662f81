// Decode's shortcut for plain Ethernet frames against the general decoders
// (DecodeStepwise): the same layers, values and failure for the frames the shortcut takes,
// for every frame cut short and for every header byte changed, so that each condition the
// shortcut checks is met and missed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decoder/decoder.h"
#include "support/craft.h"
#include "tests/support/decoderPacket.h"

using namespace craft;

namespace {

std::string Describe(const decoder::Layers& l) {
  std::string s = "layers";
  for (int i = 0; i < l.count; ++i) {
    const decoder::Layer& layer = l.layers[i];
    s += " " + std::to_string(static_cast<int>(layer.type)) + "@" + std::to_string(layer.offset) +
         "+" + std::to_string(layer.length);
  }
  s += " ipv4 " + std::to_string(l.hasIPv4);
  for (uint8_t b : l.ipv4.src) s += "." + std::to_string(b);
  for (uint8_t b : l.ipv4.dst) s += "." + std::to_string(b);
  s += " p" + std::to_string(l.ipv4.protocol);
  s += " tcp " + std::to_string(l.hasTCP) + " " + std::to_string(l.tcp.src) + ">" +
       std::to_string(l.tcp.dst);
  s += " udp " + std::to_string(l.hasUDP) + " " + std::to_string(l.udp.src) + ">" +
       std::to_string(l.udp.dst);
  s += " failure " + std::to_string(static_cast<int>(l.failure.code)) + " " +
       std::to_string(l.failure.value) + " " + std::to_string(l.failure.bound);
  return s;
}

// Decodes into `reused` (which holds the layers of an earlier, different packet, as a
// reused packet slot does) and into a fresh record through the general decoders.
void ExpectSame(const Bytes& frame, decoder::Layers& reused) {
  decoder::Decode(frame, 1, reused);
  decoder::Layers stepwise;
  decoder::DecodeStepwise(frame, 1, stepwise);
  ASSERT_EQ(Describe(reused), Describe(stepwise));
}

Bytes TcpOptions(const Bytes& options) {
  return Eth(0x0800) + Ip4(6, 20 + options.size() + 5) + Tcp(40000, 443, options) + Fill(5);
}

struct Frame {
  const char* name;
  Bytes bytes;
};

std::vector<Frame> Frames() {
  const Bytes mssSackTimestamps = {2, 4, 5, 0xb4, 4, 2, 8, 10, 0, 0, 0, 1, 0, 0, 0, 0, 1, 3, 3, 7};
  Ip4Opts padded;
  padded.totalLength = 20 + 8 + 4;  // 6 bytes of link padding after the datagram
  Ip4Opts offloaded;
  offloaded.totalLength = 0;
  Ip4Opts fragment;
  fragment.fragment = 0x2000;
  Ip4Opts withOption;
  withOption.ihl = 6;
  return {
      {"tcp", EthTcp(40000, 443, 12)},
      {"tcp without payload", EthTcp(40000, 443)},
      {"tcp options", TcpOptions(mssSackTimestamps)},
      {"tcp end of options", TcpOptions({1, 0, 0xff, 0xff})},
      {"tcp option too long", TcpOptions({1, 1, 8, 3})},
      {"tcp option length 1", TcpOptions({1, 1, 1, 5, 2, 4})},
      {"udp", EthUdp(5353, 53, 20)},
      {"udp length 0", Eth(0x0800) + Ip4(17, 12) + Udp(1000, 2000, 4, 0) + Fill(4)},
      {"udp length beyond the bytes", Eth(0x0800) + Ip4(17, 12) + Udp(1, 2, 4, 40) + Fill(4)},
      {"udp length below the bytes", Eth(0x0800) + Ip4(17, 20) + Udp(1, 2, 12, 10) + Fill(12)},
      {"link padding", Eth(0x0800) + Ip4(17, 12, padded) + Udp(7, 9, 4) + Fill(4) + Fill(6, 0)},
      {"total length 0", Eth(0x0800) + Ip4(6, 30, offloaded) + Tcp(1, 2) + Fill(10)},
      {"vlan tcp", Eth(0x8100) + Tag(12, 0x0800) + Ip4Tcp(1234, 80, Fill(3))},
      {"vlan udp", Eth(0x8100) + Tag(12, 0x0800) + Ip4Udp(1234, 53, Fill(3))},
      {"two vlan tags", Eth(0x8100) + Tag(12, 0x8100) + Tag(13, 0x0800) + Ip4Udp(1, 2)},
      {"vxlan", Eth(0x0800) + Ip4Udp(50000, 4789, Vxlan() + EthTcp(1, 2))},
      {"fragment", EthUdp(1, 2, 8, fragment)},
      {"ip option", Eth(0x0800) + Ip4(6, 24, withOption) + Fill(4, 1) + Tcp(1, 2)},
      {"icmp", Eth(0x0800) + Ip4(1, 8) + Fill(8)},
      {"ipv6", Eth(0x86DD) + Ip6Tcp(1, 2)},
  };
}

TEST(DecodeShortcut, MatchesTheGeneralDecoders) {
  decoder::Layers reused;
  const Bytes deep =
      Eth(0x0800) +
      Ip4Udp(50000, 4789, Vxlan() + Eth(0x8100) + Tag(1, 0x0800) + Ip4Tcp(1, 2, Fill(4), {}));
  for (const Frame& f : Frames()) {
    SCOPED_TRACE(f.name);
    for (size_t n = 0; n <= f.bytes.size(); ++n) {
      SCOPED_TRACE("cut to " + std::to_string(n));
      decoder::Decode(deep, 1, reused);
      ExpectSame(Cut(f.bytes, n), reused);
    }
    // Every byte of the headers (the payload is not looked at) set to values that cross the
    // limits the shortcut checks: zero, all ones, each bit flipped.
    const size_t headers = f.bytes.size() < 96 ? f.bytes.size() : 96;
    for (size_t at = 0; at < headers; ++at) {
      std::vector<uint8_t> values = {0x00, 0xff};
      for (int bit = 0; bit < 8; ++bit) {
        values.push_back(static_cast<uint8_t>(f.bytes[at] ^ (1u << bit)));
      }
      for (uint8_t v : values) {
        SCOPED_TRACE("byte " + std::to_string(at) + " = " + std::to_string(v));
        Bytes changed = f.bytes;
        changed[at] = v;
        ExpectSame(changed, reused);
      }
    }
  }
}

}  // namespace
