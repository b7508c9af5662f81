// The decoder on crafted packets: which layers each shape yields, every failure text, the
// values kept from the first IPv4, TCP and UDP layers, the nesting bound.
#include "decoder/decoder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <set>
#include <string>

#include "support/craft.h"
#include "tests/support/decoderPacket.h"
#include "timepoint/timepoint.h"

using namespace craft;

namespace {

// Counts the allocations of the test program, to show that decoding makes none.
thread_local long allocations = 0;

}  // namespace

// Replaces the global allocation function for the whole test binary; the library's new[] and
// nothrow forms forward to it, so they are counted as well. The counter is thread_local, so only
// allocations of the calling thread show up in it: a decoder that allocated on another thread
// would go unnoticed by AllocatesNothing.
void* operator new(std::size_t n) {
  ++allocations;
  // malloc(0) may return null, which would be taken here for exhausted memory. Asking for one byte
  // instead keeps a zero-size new returning a usable pointer.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Memory from the operator new above comes from malloc, so both delete forms have to give it back
// with free. The sized form is replaced too because the compiler may call it when the size of the
// object is known.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

// The strings become the expected layer lists of the cases, so renaming one breaks every case that
// spells it. The switch has no default, which lets a compiler that checks enum switches point out
// an enumerator added without a name.
const char* TypeName(decoder::LayerType t) {
  using decoder::LayerType;
  switch (t) {
    case LayerType::Ethernet:
      return "Ethernet";
    case LayerType::LinuxSLL:
      return "LinuxSLL";
    case LayerType::LinuxSLL2:
      return "LinuxSLL2";
    case LayerType::Loopback:
      return "Loopback";
    case LayerType::Dot1Q:
      return "Dot1Q";
    case LayerType::MPLS:
      return "MPLS";
    case LayerType::PPPoE:
      return "PPPoE";
    case LayerType::IPv4:
      return "IPv4";
    case LayerType::IPv6:
      return "IPv6";
    case LayerType::IPv6Extension:
      return "IPv6Extension";
    case LayerType::TCP:
      return "TCP";
    case LayerType::UDP:
      return "UDP";
    case LayerType::GRE:
      return "GRE";
    case LayerType::VXLAN:
      return "VXLAN";
    case LayerType::Geneve:
      return "Geneve";
    case LayerType::GTPU:
      return "GTPU";
    case LayerType::Payload:
      return "Payload";
  }
  // Reached only for a value that matches none of the cases; the "?" then shows up in the layer
  // list and fails the comparison there.
  return "?";
}

// Joins the names of the first l.count slots with single spaces, without a trailing one. No layers
// give the empty string, which is what a case expects when the link header itself is too short.
std::string Types(const decoder::Layers& l) {
  std::string s;
  for (int i = 0; i < l.count; ++i) {
    if (i) s += ' ';
    s += TypeName(l.layers[i].type);
  }
  return s;
}

// An empty string stands for "no failure", so a case can check both the presence and the wording
// of a failure with one comparison.
std::string Failure(const decoder::Layers& l) {
  return l.failure ? decoder::FailureText(l.failure) : std::string();
}

// Every layer lies inside the packet and inside the layer before it.
void ExpectNested(const decoder::Layers& l, size_t packetSize) {
  // The allowed window starts as the whole packet and shrinks to each layer in turn. For a 60-byte
  // frame with padding it goes 0..60 for Ethernet, 14..42 for IPv4, 34..42 for UDP. Offsets are
  // widened to 64 bits before the length is added, so a huge length cannot wrap round and pass the
  // check.
  uint64_t begin = 0, end = packetSize;
  for (int i = 0; i < l.count; ++i) {
    const decoder::Layer& layer = l.layers[i];
    EXPECT_GE(layer.offset, begin) << "layer " << i;
    EXPECT_LE(uint64_t{layer.offset} + layer.length, end) << "layer " << i;
    begin = layer.offset;
    end = uint64_t{layer.offset} + layer.length;
  }
}

// Starts from a fresh Layers and runs the nesting check on the result, so each crafted packet
// decoded through here has its bounds checked too, including those that end in a failure.
decoder::Layers DecodeBytes(const Bytes& b, int linkType) {
  decoder::Layers l;
  decoder::Decode(b, linkType, l);
  ExpectNested(l, b.size());
  return l;
}

constexpr const char* kE = "Packet decoding error: ";

// The layer list and the failure are independent: a packet that fails still lists the layers
// recorded up to then. Whether the failing header is itself listed depends on the protocol: a cut
// TCP header leaves a TCP layer, a cut Dot1Q tag leaves none.
struct Case {
  const char* name;
  int linkType;
  Bytes bytes;
  std::string layers;   // layer types in order
  std::string failure;  // reason after "Packet decoding error: ", empty for none
};

// Uses EXPECT rather than ASSERT, so one wrong case does not hide those after it; the trace puts
// the case's name into the message.
void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const decoder::Layers l = DecodeBytes(c.bytes, c.linkType);
    EXPECT_EQ(Types(l), c.layers);
    // The prefix is added only when a reason is given. Adding it to an empty reason would demand a
    // failure text from packets that decode cleanly.
    EXPECT_EQ(Failure(l), c.failure.empty() ? std::string() : kE + c.failure);
  }
}

// 58 bytes: 14 Ethernet, 20 IPv4, 20 TCP and 4 of payload. The GRE case with every flag counts on
// this size, as its IPv4 payload of 74 is a 16-byte GRE header plus this frame, so a change here
// has to be carried over there.
Bytes EthTcpFrame() { return Eth(0x0800) + Ip4Tcp(40000, 443, Fill(4)); }

// Link type 0 reads the address family as little-endian and 108 as big-endian. The family 2
// written in network order is therefore 0x02000000 under link type 0, which is the 33554432 in the
// expected text.
TEST(Decode, LinkTypes) {
  // Empty input differs by link type: Ethernet reports a short packet, raw IP gives neither layer
  // nor failure, and an unknown link type fails even without bytes. Raw types choose the IP
  // version from the first nibble, while 228 and 229 fix it. An IPv6 packet under 228 is thus read
  // as IPv4, and the low nibble of its first byte, 0, becomes the header length in the error.
  RunCases({
      {"ethernet", 1, EthTcpFrame(), "Ethernet IPv4 TCP Payload", ""},
      {"ethernet 13 bytes", 1, Fill(13), "", "Ethernet packet too small"},
      {"ethernet no bytes", 1, {}, "", "Ethernet packet too small"},
      {"linux sll", 113, Sll(0x0800) + Ip4Udp(53, 53), "LinuxSLL IPv4 UDP", ""},
      {"linux sll 15 bytes", 113, Fill(15), "", "Linux SLL packet too small"},
      {"linux sll2", 276, Sll2(0x0800) + Ip4Tcp(1, 2), "LinuxSLL2 IPv4 TCP", ""},
      {"linux sll2 19 bytes", 276, Fill(19), "", "Linux SLL2 packet too small"},
      {"null ipv4", 0, LoopbackLE(2) + Ip4Udp(1, 2), "Loopback IPv4 UDP", ""},
      {"null ipv6 24", 0, LoopbackLE(24) + Ip6Udp(1, 2), "Loopback IPv6 UDP", ""},
      {"null ipv6 28", 0, LoopbackLE(28) + Ip6Udp(1, 2), "Loopback IPv6 UDP", ""},
      {"null ipv6 30", 0, LoopbackLE(30) + Ip6Tcp(1, 2), "Loopback IPv6 TCP", ""},
      {"null family in network order", 0, LoopbackBE(2) + Ip4Udp(1, 2), "Loopback",
       "Unable to decode address family 33554432"},
      {"null 3 bytes", 0, Fill(3), "", "Loopback packet too small"},
      {"loop ipv4", 108, LoopbackBE(2) + Ip4Udp(1, 2), "Loopback IPv4 UDP", ""},
      {"loop ipv6", 108, LoopbackBE(30) + Ip6Udp(1, 2), "Loopback IPv6 UDP", ""},
      {"loop family 7", 108, LoopbackBE(7) + Fill(20), "Loopback",
       "Unable to decode address family 7"},
      {"loop 2 bytes", 108, Fill(2), "", "Loopback packet too small"},
      {"loopback header only", 0, LoopbackLE(99), "Loopback", ""},
      {"raw 12 ipv4", 12, Ip4Udp(1, 2), "IPv4 UDP", ""},
      {"raw 14 ipv6", 14, Ip6Udp(1, 2), "IPv6 UDP", ""},
      {"raw 101 ipv4", 101, Ip4Tcp(1, 2), "IPv4 TCP", ""},
      {"raw version 3", 12, Bytes{0x30} + Fill(19), "", "Unable to decode IP version 3"},
      {"raw version 0 (one byte)", 101, Bytes{0x00}, "", "Unable to decode IP version 0"},
      {"raw no bytes", 12, {}, "", ""},
      {"ipv4 link", 228, Ip4Udp(1, 2), "IPv4 UDP", ""},
      {"ipv4 link holding ipv6", 228, Ip6Udp(1, 2), "IPv4",
       "Invalid (too small) IP header length (0 < 5)"},
      {"ipv6 link", 229, Ip6Tcp(1, 2), "IPv6 TCP", ""},
      {"ipv6 link holding ipv4", 229, Ip4Udp(1, 2), "",
       "Invalid ip6 header. Length 28 less than 40"},
      {"unknown link type", 271, Fill(40), "", "Unable to decode LinkType 271"},
      {"unknown link type, no bytes", 9, {}, "", "Unable to decode LinkType 9"},
  });
}

// Values below 0x0600 are 802.3 lengths and leave a Payload layer: 0x05DC (1500) passes, while
// 0x0600 (1536) is looked up as an EtherType and fails. An unknown EtherType is reported only if
// bytes follow it. 0x6558 is accepted inside GRE and Geneve but not directly in an Ethernet
// header.
TEST(Decode, EtherTypes) {
  // An MPLS stack has to be read down to its bottom label before its layer is recorded, so a stack
  // that ends early leaves only Ethernet. MPLS names no inner protocol; the first nibble after the
  // stack selects IPv4 or IPv6, and another value gives Payload.
  RunCases({
      {"802.1ad then 802.1q", 1, Eth(0x88A8) + Tag(10, 0x8100) + Tag(20, 0x0800) + Ip4Tcp(1, 2),
       "Ethernet Dot1Q Dot1Q IPv4 TCP", ""},
      {"0x9100 tag, ipv6", 1, Eth(0x9100) + Tag(5, 0x86DD) + Ip6Tcp(1, 2),
       "Ethernet Dot1Q IPv6 TCP", ""},
      {"tag cut", 1, Eth(0x8100) + Fill(3), "Ethernet", "Dot1Q packet too small"},
      {"tag carrying arp", 1, Eth(0x8100) + Tag(1, 0x0806) + Fill(28), "Ethernet Dot1Q Payload",
       ""},
      {"mpls two labels", 1, Eth(0x8847) + Mpls(16, false) + Mpls(17, true) + Ip4Udp(1, 2),
       "Ethernet MPLS IPv4 UDP", ""},
      {"mpls multicast, ipv6", 1, Eth(0x8848) + Mpls(3, true) + Ip6Udp(1, 2),
       "Ethernet MPLS IPv6 UDP", ""},
      {"mpls other nibble", 1, Eth(0x8847) + Mpls(1, true) + Fill(10, 0x00),
       "Ethernet MPLS Payload", ""},
      {"mpls label cut", 1, Eth(0x8847) + Mpls(1, false) + Fill(3), "Ethernet",
       "MPLS packet too small"},
      {"mpls no bottom label", 1, Eth(0x8847) + Mpls(1, false) + Mpls(2, false), "Ethernet",
       "MPLS packet too small"},
      {"pppoe ipv4", 1, Eth(0x8864) + Pppoe(0x0021, 28) + Ip4Udp(1, 2), "Ethernet PPPoE IPv4 UDP",
       ""},
      {"pppoe ipv6", 1, Eth(0x8864) + Pppoe(0x0057, 48) + Ip6Udp(1, 2), "Ethernet PPPoE IPv6 UDP",
       ""},
      {"pppoe lcp", 1, Eth(0x8864) + Pppoe(0xC021, 10) + Fill(10), "Ethernet PPPoE Payload", ""},
      {"pppoe 7 bytes", 1, Eth(0x8864) + Fill(7), "Ethernet", "PPPoE packet too small"},
      {"arp", 1, Eth(0x0806) + Fill(28), "Ethernet Payload", ""},
      {"rarp", 1, Eth(0x8035) + Fill(28), "Ethernet Payload", ""},
      {"lldp", 1, Eth(0x88CC) + Fill(28), "Ethernet Payload", ""},
      {"eapol", 1, Eth(0x888E) + Fill(28), "Ethernet Payload", ""},
      {"802.3 length (llc)", 1, Eth(0x05DC) + Fill(28), "Ethernet Payload", ""},
      {"802.3 length 0", 1, Eth(0x0000) + Fill(28), "Ethernet Payload", ""},
      {"unknown ethertype", 1, Eth(0x9000) + Fill(10), "Ethernet",
       "Unable to decode EthernetType 36864"},
      {"0x0600 is an ethertype", 1, Eth(0x0600) + Fill(10), "Ethernet",
       "Unable to decode EthernetType 1536"},
      {"transparent ethernet outside gre", 1, Eth(0x6558) + EthTcpFrame(), "Ethernet",
       "Unable to decode EthernetType 25944"},
      {"unknown ethertype, nothing after", 1, Eth(0x9000), "Ethernet", ""},
  });
}

// Pins the order of the header checks, as a packet with several defects reports only the first: 20
// bytes present, total length at least 20, header length at least 5 words, header within the total
// length, header within the captured bytes. Fewer than 20 bytes leave no IPv4 layer; the later
// failures do leave one.
TEST(Decode, IPv4) {
  // Header length counts 4-byte words, so 15 means 60 bytes, more than a total length of 40.
  // Either the more-fragments bit (0x2000) or a non-zero offset turns the rest into Payload, while
  // don't-fragment (0x4000) has no such effect. GRE's flag byte sets its header size: 0x20 adds
  // one 4-byte field to the basic 4, and 0xB0 adds three, giving 16.
  RunCases({
      {"19 bytes", 1, Eth(0x0800) + Fill(19, 0x45), "Ethernet",
       "Invalid ip4 header. Length 19 less than 20"},
      {"total length 19", 1, Eth(0x0800) + Ip4(6, 20, {.totalLength = 19}) + Tcp(1, 2),
       "Ethernet IPv4", "Invalid (too small) IP length (19 < 20)"},
      {"ihl 4", 1, Eth(0x0800) + Ip4(6, 20, {.ihl = 4}) + Tcp(1, 2), "Ethernet IPv4",
       "Invalid (too small) IP header length (4 < 5)"},
      {"ihl beyond total length", 1,
       Eth(0x0800) + Ip4(6, 20, {.ihl = 15, .totalLength = 40}) + Tcp(1, 2) + Fill(40),
       "Ethernet IPv4", "Invalid IP header length > IP length (60 > 40)"},
      {"header cut by the capture", 1,
       Eth(0x0800) + Ip4(6, 60, {.ihl = 15, .totalLength = 80}) + Fill(20), "Ethernet IPv4",
       "Not all IP header bytes available"},
      {"total length checked before ihl", 1,
       Eth(0x0800) + Ip4(6, 0, {.ihl = 2, .totalLength = 10}) + Fill(20), "Ethernet IPv4",
       "Invalid (too small) IP length (10 < 20)"},
      {"ihl checked before the header fits", 1,
       Eth(0x0800) + Ip4(6, 0, {.ihl = 3, .totalLength = 400}) + Fill(4), "Ethernet IPv4",
       "Invalid (too small) IP header length (3 < 5)"},
      {"total length 0: all the bytes", 1, Eth(0x0800) + Ip4(6, 20, {.totalLength = 0}) + Tcp(1, 2),
       "Ethernet IPv4 TCP", ""},
      {"capture shorter than total length", 1, Eth(0x0800) + Ip4(6, 120) + Tcp(1, 2) + Fill(10),
       "Ethernet IPv4 TCP Payload", ""},
      {"options", 1, Eth(0x0800) + Ip4(17, 12, {.ihl = 6}) + Fill(4, 1) + Udp(1, 2, 0),
       "Ethernet IPv4 UDP", ""},
      {"more fragments", 1,
       Eth(0x0800) + Ip4(17, 16, {.fragment = 0x2000}) + Udp(1, 2, 8) + Fill(8),
       "Ethernet IPv4 Payload", ""},
      {"fragment offset", 1, Eth(0x0800) + Ip4(6, 20, {.fragment = 0x0010}) + Tcp(1, 2),
       "Ethernet IPv4 Payload", ""},
      {"don't fragment", 1, Eth(0x0800) + Ip4Udp(1, 2, Fill(4), {.fragment = 0x4000}),
       "Ethernet IPv4 UDP Payload", ""},
      {"header only", 1, Eth(0x0800) + Ip4(6, 0), "Ethernet IPv4", ""},
      {"unknown protocol, header only", 1, Eth(0x0800) + Ip4(240, 0), "Ethernet IPv4", ""},
      {"icmp", 1, Eth(0x0800) + Ip4(1, 8) + Fill(8), "Ethernet IPv4 Payload", ""},
      {"unknown protocol", 1, Eth(0x0800) + Ip4(240, 8) + Fill(8), "Ethernet IPv4",
       "Unable to decode IPProtocol 240"},
      {"ip in ip", 1, Eth(0x0800) + Ip4(4, 40) + Ip4Tcp(1, 2), "Ethernet IPv4 IPv4 TCP", ""},
      {"ipv6 in ipv4", 1, Eth(0x0800) + Ip4(41, 60) + Ip6Tcp(1, 2), "Ethernet IPv4 IPv6 TCP", ""},
      {"gre with key", 1, Eth(0x0800) + Ip4(47, 36) + Gre(0x20, 0x0800) + Ip4Udp(1, 2),
       "Ethernet IPv4 GRE IPv4 UDP", ""},
      {"gre, every flag, ethernet", 1,
       Eth(0x0800) + Ip4(47, 74) + Gre(0xB0, 0x6558) + EthTcpFrame(),
       "Ethernet IPv4 GRE Ethernet IPv4 TCP Payload", ""},
      {"gre carrying a tag", 1,
       Eth(0x0800) + Ip4(47, 36) + Gre(0, 0x8100) + Tag(3, 0x0800) + Ip4Udp(1, 2),
       "Ethernet IPv4 GRE Dot1Q IPv4 UDP", ""},
      {"gre 3 bytes", 1, Eth(0x0800) + Ip4(47, 3) + Fill(3), "Ethernet IPv4",
       "GRE packet too small"},
      {"gre key cut", 1, Eth(0x0800) + Ip4(47, 6) + Cut(Gre(0x20, 0x0800), 6), "Ethernet IPv4",
       "GRE packet too small"},
      {"gre unknown protocol", 1, Eth(0x0800) + Ip4(47, 12) + Gre(0, 0x880B) + Fill(8),
       "Ethernet IPv4 GRE", "Unable to decode EthernetType 34827"},
  });
}

// A known protocol without a decoder of its own becomes a Payload layer, whereas an unknown one is
// a failure. The two lists pin that border for IPv4.
TEST(Decode, KnownProtocolsAreOpaque) {
  // 0, 43, 44 and 60 are opaque here although the IPv6 test walks through the same numbers as
  // extension headers: that treatment applies behind an IPv6 header, not behind IPv4.
  for (int p : {0, 1, 2, 43, 44, 50, 51, 58, 59, 60, 88, 89, 103, 112, 115, 132, 136}) {
    SCOPED_TRACE(p);
    const decoder::Layers l =
        DecodeBytes(Eth(0x0800) + Ip4(static_cast<uint8_t>(p), 8) + Fill(8), 1);
    EXPECT_EQ(Types(l), "Ethernet IPv4 Payload");
    EXPECT_FALSE(l.failure);
  }
  // The 8 bytes after the header matter: with nothing behind the IPv4 header, an unknown protocol
  // number is not reported.
  for (int p : {3, 5, 7, 42, 46, 48, 135, 143, 255}) {
    SCOPED_TRACE(p);
    const decoder::Layers l =
        DecodeBytes(Eth(0x0800) + Ip4(static_cast<uint8_t>(p), 8) + Fill(8), 1);
    // The inner parentheses are needed: kE and the literal are both plain character pointers,
    // which cannot be added, so the std::string has to be formed first.
    EXPECT_EQ(Failure(l), kE + ("Unable to decode IPProtocol " + std::to_string(p)));
  }
}

// Extension headers give their length in 8-byte units beyond the first 8, so a length byte of 1
// asks for 16 bytes and fails when only 8 are there. The three-header chain has a payload length
// of 44: 3 × 8 plus 20 for TCP.
TEST(Decode, IPv6) {
  // A fragment header with an offset or the more-fragments bit ends in Payload; with both zero,
  // decoding goes on to UDP. A payload length of 0 means an empty payload unless a hop-by-hop
  // header carries the jumbo option (0xC2). The case with padding shows that the options are
  // walked to find it: one byte of type 0, then type 1 with length 2, then the jumbo option.
  RunCases({
      {"39 bytes", 1, Eth(0x86DD) + Fill(39, 0x60), "Ethernet",
       "Invalid ip6 header. Length 39 less than 40"},
      {"extension chain", 1,
       Eth(0x86DD) + Ip6(0, 44) + Ip6Ext(43) + Ip6Ext(60) + Ip6Ext(6) + Tcp(1, 2),
       "Ethernet IPv6 IPv6Extension IPv6Extension IPv6Extension TCP", ""},
      {"first fragment", 1, Eth(0x86DD) + Ip6(44, 24) + Ip6Frag(17, 0x0001) + Udp(1, 2, 8),
       "Ethernet IPv6 IPv6Extension Payload", ""},
      {"later fragment", 1, Eth(0x86DD) + Ip6(44, 24) + Ip6Frag(17, 0x0008) + Udp(1, 2, 8),
       "Ethernet IPv6 IPv6Extension Payload", ""},
      {"atomic fragment", 1, Eth(0x86DD) + Ip6(44, 16) + Ip6Frag(17, 0) + Udp(1, 2, 0),
       "Ethernet IPv6 IPv6Extension UDP", ""},
      {"extension longer than the bytes", 1,
       Eth(0x86DD) + Ip6(43, 8) + Bytes{6, 1, 0, 0, 0, 0, 0, 0}, "Ethernet IPv6",
       "IPv6 extension header too small"},
      {"extension of one byte", 1, Eth(0x86DD) + Ip6(60, 1) + Bytes{6}, "Ethernet IPv6",
       "IPv6 extension header too small"},
      {"fragment header cut", 1, Eth(0x86DD) + Ip6(44, 4) + Fill(4), "Ethernet IPv6",
       "IPv6 extension header too small"},
      {"payload length bounds the payload", 1, Eth(0x86DD) + Ip6(17, 8) + Udp(1, 2, 0) + Fill(10),
       "Ethernet IPv6 UDP", ""},
      {"payload length 0 without jumbo option", 1, Eth(0x86DD) + Ip6(17, 0) + Udp(1, 2, 0),
       "Ethernet IPv6", ""},
      {"hop-by-hop without jumbo option, length 0", 1,
       Eth(0x86DD) + Ip6(0, 0) + Ip6Ext(6) + Tcp(1, 2), "Ethernet IPv6", ""},
      {"jumbo payload", 1, Eth(0x86DD) + Ip6(0, 0) + Ip6Jumbo(6, 28) + Tcp(1, 2),
       "Ethernet IPv6 IPv6Extension TCP", ""},
      {"jumbo option after padding", 1,
       Eth(0x86DD) + Ip6(0, 0) + Bytes{17, 1, 0, 1, 2, 0, 0, 0xC2, 4, 0, 0, 0, 0, 0, 0, 0} +
           Udp(1, 2, 0),
       "Ethernet IPv6 IPv6Extension UDP", ""},
      {"icmpv6", 1, Eth(0x86DD) + Ip6(58, 8) + Fill(8), "Ethernet IPv6 Payload", ""},
      {"no next header", 1, Eth(0x86DD) + Ip6(59, 4) + Fill(4), "Ethernet IPv6 Payload", ""},
      {"unknown next header", 1, Eth(0x86DD) + Ip6(135, 8) + Fill(8), "Ethernet IPv6",
       "Unable to decode IPProtocol 135"},
      {"unknown after an extension", 1, Eth(0x86DD) + Ip6(60, 16) + Ip6Ext(143) + Fill(8),
       "Ethernet IPv6 IPv6Extension", "Unable to decode IPProtocol 143"},
      {"ipv6 in ipv6", 1, Eth(0x86DD) + Ip6(41, 60) + Ip6Tcp(1, 2), "Ethernet IPv6 IPv6 TCP", ""},
  });
}

// Option checks run only after the data offset is accepted, and every failure here still leaves a
// TCP layer. Cases with a bad option expect no Payload layer.
TEST(Decode, TCP) {
  // Takes the IPv4 payload size from the bytes given, so the TCP decoder sees exactly these bytes
  // and a cut header is not reported as an IPv4 problem.
  auto frame = [](const Bytes& tcp) { return Eth(0x0800) + Ip4(6, tcp.size()) + tcp; };
  // The data offset counts 4-byte words: 8 asks for 32 bytes where 28 exist. In the options {1, 8,
  // 10, 0}, the single-byte option 1 is skipped, leaving 3 bytes for an option that claims 10. A
  // kind in the last byte has no length byte and is reported as length 1. Lengths below 2 are
  // refused because they do not even cover the kind and length bytes; kind 0 stops the walk, so
  // the 99 after it is not looked at.
  RunCases({
      {"10 bytes", 1, frame(Cut(Tcp(1, 2), 10)), "Ethernet IPv4 TCP",
       "Invalid TCP header. Length 10 less than 20"},
      {"data offset 4", 1, frame(Tcp(1, 2, {}, 4)), "Ethernet IPv4 TCP",
       "Invalid TCP data offset 4 < 5"},
      {"data offset 0", 1, frame(Tcp(1, 2, {}, 0)), "Ethernet IPv4 TCP",
       "Invalid TCP data offset 0 < 5"},
      {"data offset past the bytes", 1, frame(Tcp(1, 2, Fill(8, 1), 8)), "Ethernet IPv4 TCP",
       "TCP data offset greater than packet length"},
      {"options", 1,
       frame(
           Tcp(1, 2, {2, 4, 5, 0xb4, 1, 1, 4, 2, 8, 10, 0, 0, 0, 1, 0, 0, 0, 0, 1, 3, 3, 7, 1, 1}) +
           Fill(5)),
       "Ethernet IPv4 TCP Payload", ""},
      {"option length 0", 1, frame(Tcp(1, 2, {1, 5, 0, 0})), "Ethernet IPv4 TCP",
       "Invalid TCP option length 0 < 2"},
      {"option length 1", 1, frame(Tcp(1, 2, {8, 1, 0, 0})), "Ethernet IPv4 TCP",
       "Invalid TCP option length 1 < 2"},
      {"kind in the last byte", 1, frame(Tcp(1, 2, {1, 1, 1, 8})), "Ethernet IPv4 TCP",
       "Invalid TCP option length 1 < 2"},
      {"option past the header", 1, frame(Tcp(1, 2, {1, 8, 10, 0})), "Ethernet IPv4 TCP",
       "Invalid TCP option length 10 exceeds remaining 3 bytes"},
      {"option filling the header exactly", 1, frame(Tcp(1, 2, {1, 1, 30, 2})), "Ethernet IPv4 TCP",
       ""},
      {"end of options ends the check", 1, frame(Tcp(1, 2, {0, 8, 99, 0})), "Ethernet IPv4 TCP",
       ""},
  });
}

// The length field includes the 8 header bytes. 0 means all the remaining bytes, 1 to 7 are too
// small, and 8 means an empty datagram even when 6 more bytes follow. A length of 108 with 6
// payload bytes captured is no failure; the payload is simply what is there.
TEST(Decode, UDP) {
  RunCases({
      {"4 bytes", 1, Eth(0x0800) + Ip4(17, 4) + Cut(Udp(1, 2, 0), 4), "Ethernet IPv4 UDP",
       "Invalid UDP header. Length 4 less than 8"},
      {"length field 7", 1, Eth(0x0800) + Ip4(17, 12) + Udp(1, 2, 4, 7) + Fill(4),
       "Ethernet IPv4 UDP", "UDP packet too small: 7 bytes"},
      {"length field 1", 1, Eth(0x0800) + Ip4(17, 8) + Udp(1, 2, 0, 1), "Ethernet IPv4 UDP",
       "UDP packet too small: 1 bytes"},
      {"length field 0: the rest", 1, Eth(0x0800) + Ip4(17, 14) + Udp(1, 2, 0, 0) + Fill(6),
       "Ethernet IPv4 UDP Payload", ""},
      {"length beyond the capture", 1, Eth(0x0800) + Ip4(17, 108) + Udp(1, 2, 100) + Fill(6),
       "Ethernet IPv4 UDP Payload", ""},
      {"length 8 ends the datagram", 1, Eth(0x0800) + Ip4(17, 14) + Udp(1, 2, 0) + Fill(6),
       "Ethernet IPv4 UDP", ""},
      {"vxlan port 8472 is not a tunnel", 1, Eth(0x0800) + Ip4Udp(1, 8472, Vxlan() + EthTcpFrame()),
       "Ethernet IPv4 UDP Payload", ""},
  });
}

// A tunnel is recognised by UDP port, the destination being tried before the source: with 4789 as
// source and 6081 as destination the payload is read as Geneve. A tunnel header that is too short
// leaves no layer of its own, unlike a cut TCP or UDP header.
TEST(Decode, Tunnels) {
  // Wraps a payload in Ethernet, IPv4 and UDP, so the cases differ only in ports and tunnel bytes.
  auto udp = [](uint16_t sport, uint16_t dport, const Bytes& payload) {
    return Eth(0x0800) + Ip4Udp(sport, dport, payload);
  };
  const Bytes inner = Eth(0x0800) + Ip4Tcp(1, 2);
  // GTP-U extension headers count 4-byte units, and their last byte names the next one. In the
  // extension case, {1, 0x10, 0, 0xC0} is 4 bytes and leads to the 8-byte one starting with 2,
  // whose final 0 ends the chain. A length of 0 would never advance, so it is a failure. Only
  // message type 255 followed by an IP version nibble of 4 or 6 is decoded further; otherwise the
  // rest is Payload.
  RunCases({
      {"vxlan", 1, udp(50000, 4789, Vxlan() + inner), "Ethernet IPv4 UDP VXLAN Ethernet IPv4 TCP",
       ""},
      {"vxlan by source port", 1, udp(4789, 50000, Vxlan() + inner),
       "Ethernet IPv4 UDP VXLAN Ethernet IPv4 TCP", ""},
      {"vxlan inside a vlan", 1,
       Eth(0x8100) + Tag(7, 0x0800) + Ip4Udp(50000, 4789, Vxlan() + inner),
       "Ethernet Dot1Q IPv4 UDP VXLAN Ethernet IPv4 TCP", ""},
      {"vxlan 7 bytes", 1, udp(1, 4789, Fill(7)), "Ethernet IPv4 UDP", "VXLAN packet too small"},
      {"vxlan carrying a bad frame", 1, udp(1, 4789, Vxlan() + Fill(10)), "Ethernet IPv4 UDP VXLAN",
       "Ethernet packet too small"},
      {"destination port first", 1, udp(4789, 6081, Geneve(0x0800, 0) + Ip4Tcp(1, 2)),
       "Ethernet IPv4 UDP Geneve IPv4 TCP", ""},
      {"geneve options, ethernet", 1, udp(1, 6081, Geneve(0x6558, 2) + inner),
       "Ethernet IPv4 UDP Geneve Ethernet IPv4 TCP", ""},
      {"geneve ipv6", 1, udp(6081, 1, Geneve(0x86DD, 0) + Ip6Tcp(1, 2)),
       "Ethernet IPv4 UDP Geneve IPv6 TCP", ""},
      {"geneve other protocol", 1, udp(1, 6081, Geneve(0x1234, 0) + Fill(8)),
       "Ethernet IPv4 UDP Geneve Payload", ""},
      {"geneve options cut", 1, udp(1, 6081, Cut(Geneve(0x0800, 4), 16)), "Ethernet IPv4 UDP",
       "Geneve packet too small"},
      {"geneve 6 bytes", 1, udp(1, 6081, Fill(6)), "Ethernet IPv4 UDP", "Geneve packet too small"},
      {"gtp-u ipv4", 1, udp(2152, 2152, Gtp(0, 255) + Ip4Tcp(1, 2)),
       "Ethernet IPv4 UDP GTPU IPv4 TCP", ""},
      {"gtp-u sequence number", 1, udp(1, 2152, Gtp(0x02, 255) + Ip4Tcp(1, 2)),
       "Ethernet IPv4 UDP GTPU IPv4 TCP", ""},
      {"gtp-u extension headers", 1,
       udp(1, 2152,
           Gtp(0x04, 255, 0x85) + Bytes{1, 0x10, 0, 0xC0} + Bytes{2, 0, 0, 0, 0, 0, 0, 0} +
               Ip4Tcp(1, 2)),
       "Ethernet IPv4 UDP GTPU IPv4 TCP", ""},
      {"gtp-u ipv6", 1, udp(2152, 1, Gtp(0, 255) + Ip6Udp(1, 2)), "Ethernet IPv4 UDP GTPU IPv6 UDP",
       ""},
      {"gtp-u other message", 1, udp(1, 2152, Gtp(0, 1) + Fill(8)),
       "Ethernet IPv4 UDP GTPU Payload", ""},
      {"gtp-u other version", 1, udp(1, 2152, Gtp(0, 255) + Fill(8, 0x20)),
       "Ethernet IPv4 UDP GTPU Payload", ""},
      {"gtp 7 bytes", 1, udp(1, 2152, Fill(7)), "Ethernet IPv4 UDP", "GTP packet too small"},
      {"gtp optional bytes cut", 1, udp(1, 2152, Cut(Gtp(0x01, 255), 10)), "Ethernet IPv4 UDP",
       "GTP packet too small"},
      {"gtp extension of length 0", 1, udp(1, 2152, Gtp(0x04, 255, 0x85) + Bytes{0, 0, 0, 0}),
       "Ethernet IPv4 UDP", "GTP packet too small"},
      {"gtp extension cut", 1, udp(1, 2152, Gtp(0x04, 255, 0x85) + Bytes{2, 0, 0, 0}),
       "Ethernet IPv4 UDP", "GTP packet too small"},
  });
}

// The kept headers are the first of each kind, not parts of one tunnel level: with VXLAN the
// addresses come from the outer IPv4 header while the TCP ports come from the inner packet.
TEST(Decode, KeepsTheFirstIPv4TCPAndUDPLayers) {
  const Bytes vxlan =
      Eth(0x0800) +
      Ip4Udp(50000, 4789,
             Vxlan() + Eth(0x0800) + Ip4Tcp(1234, 80, {}, {.src = "10.0.0.1", .dst = "10.0.0.2"}),
             {.src = "192.0.2.1", .dst = "198.51.100.7"});
  decoder::Layers l = DecodeBytes(vxlan, 1);
  // ASSERT, because the values below mean nothing if one of these layers was not found.
  ASSERT_TRUE(l.hasIPv4 && l.hasTCP && l.hasUDP);
  // The parentheses around the array keep the macro from splitting its arguments at the commas
  // inside the braces.
  EXPECT_EQ(l.ipv4.src, (std::array<uint8_t, 4>{192, 0, 2, 1}));
  EXPECT_EQ(l.ipv4.dst, (std::array<uint8_t, 4>{198, 51, 100, 7}));
  EXPECT_EQ(l.ipv4.protocol, 17);
  EXPECT_EQ(l.tcp.src, 1234);
  EXPECT_EQ(l.tcp.dst, 80);
  EXPECT_EQ(l.udp.src, 50000);
  EXPECT_EQ(l.udp.dst, 4789);

  // Behind an IPv6 outer header, the first IPv4 layer is the inner one.
  const Bytes outer6 =
      Eth(0x86DD) + Ip6Udp(7, 6081, Geneve(0x0800, 0) + Ip4Tcp(5, 6, {}, {.src = "10.1.1.1"}));
  l = DecodeBytes(outer6, 1);
  ASSERT_TRUE(l.hasIPv4);
  EXPECT_EQ(l.ipv4.src, (std::array<uint8_t, 4>{10, 1, 1, 1}));
  // 6 comes from the inner IPv4 header, yet the UDP layer checked next belongs to the outer IPv6
  // packet, so this protocol value need not match the kept UDP header.
  EXPECT_EQ(l.ipv4.protocol, 6);
  EXPECT_EQ(l.udp.dst, 6081);
  EXPECT_EQ(l.tcp.src, 5);

  // A header that fails its length checks still gives its addresses and protocol.
  l = DecodeBytes(Eth(0x0800) + Ip4(6, 20, {.src = "203.0.113.9", .ihl = 4}) + Tcp(1, 2), 1);
  // hasIPv4 alone does not mean that the header was valid; the failure has to be looked at as
  // well.
  EXPECT_TRUE(l.hasIPv4);
  EXPECT_FALSE(l.hasTCP);
  EXPECT_EQ(l.ipv4.src, (std::array<uint8_t, 4>{203, 0, 113, 9}));
  EXPECT_EQ(l.ipv4.protocol, 6);

  // Transport headers cut before their fixed part count with ports 0; a later failure
  // keeps the ports read.
  l = DecodeBytes(Eth(0x0800) + Ip4(6, 12) + Cut(Tcp(1, 2), 12), 1);
  EXPECT_TRUE(l.hasTCP);
  // 0 and not 1, although the ports lie in the first 4 of the 12 bytes present: nothing is read
  // from a header shorter than its fixed 20 bytes.
  EXPECT_EQ(l.tcp.src, 0);
  EXPECT_EQ(l.tcp.dst, 0);
  l = DecodeBytes(Eth(0x0800) + Ip4(17, 6) + Cut(Udp(1, 2, 0), 6), 1);
  EXPECT_TRUE(l.hasUDP);
  EXPECT_EQ(l.udp.src, 0);
  l = DecodeBytes(Eth(0x0800) + Ip4(6, 20) + Tcp(80, 81, {}, 0), 1);
  // Here all 20 fixed bytes exist and only the data offset is bad, so the ports are read before
  // the check fails.
  EXPECT_EQ(l.tcp.src, 80);
  EXPECT_EQ(l.tcp.dst, 81);
  EXPECT_TRUE(l.failure);

  // Decoding starts afresh for every packet.
  l = DecodeBytes(Eth(0x0806) + Fill(28), 1);
  EXPECT_FALSE(l.hasIPv4 || l.hasTCP || l.hasUDP);
  EXPECT_FALSE(l.failure);
  EXPECT_EQ(l.tcp.src, 0);
}

// Pins exact offsets and lengths, which the nesting check cannot do: it would also accept layers
// that are too short.
TEST(Decode, LayerBounds) {
  // Link padding after the IPv4 total length is not part of the IPv4 layer.
  Bytes frame = Eth(0x0800) + Ip4Udp(1, 2) + Fill(18, 0);
  decoder::Layers l = DecodeBytes(frame, 1);
  ASSERT_EQ(Types(l), "Ethernet IPv4 UDP");
  EXPECT_EQ(l.layers[0].offset, 0u);
  // 14 + 28 + 18: the Ethernet layer keeps the padding, while the IPv4 layer stops at its total
  // length of 28.
  EXPECT_EQ(l.layers[0].length, 60u);
  EXPECT_EQ(l.layers[1].offset, 14u);
  EXPECT_EQ(l.layers[1].length, 28u);
  EXPECT_EQ(l.layers[2].offset, 34u);
  EXPECT_EQ(l.layers[2].length, 8u);

  // The UDP length field ends the datagram; the payload layer is what is left of it.
  frame = Eth(0x0800) + Ip4(17, 20) + Udp(1, 2, 4) + Fill(12);
  l = DecodeBytes(frame, 1);
  ASSERT_EQ(Types(l), "Ethernet IPv4 UDP Payload");
  EXPECT_EQ(l.layers[2].length, 12u);
  // 14 + 20 + 8 puts the payload at 42. The UDP length of 12 leaves 4 bytes for it, so 8 of the 12
  // filler bytes belong to no payload.
  EXPECT_EQ(l.layers[3].offset, 42u);
  EXPECT_EQ(l.layers[3].length, 4u);
}

// Running out of slots ends decoding quietly. Reaching kMaxLayers with no failure therefore does
// not show that the packet was decoded to its end.
TEST(Decode, NestingIsBoundedByTheLayerSlots) {
  // 40 stacked tags: the slots run out, the rest is not decoded, and nothing fails.
  Bytes tags = Eth(0x8100);
  // Each tag, the last included, announces another tag.
  for (int i = 0; i < 40; ++i) tags = tags + Tag(static_cast<uint16_t>(i), 0x8100);
  tags = tags + Ip4Tcp(1, 2);
  decoder::Layers l = DecodeBytes(tags, 1);
  EXPECT_EQ(l.count, decoder::Layers::kMaxLayers);
  EXPECT_FALSE(l.failure);
  EXPECT_FALSE(l.hasIPv4);

  // IP in IP 30 deep.
  Bytes ip = Ip4Tcp(1, 2);
  // Each pass puts a header with protocol 4 in front, its size covering what was built so far: 40
  // bytes become 60, then 80, up to 640.
  for (int i = 0; i < 30; ++i) ip = Ip4(4, ip.size()) + ip;
  l = DecodeBytes(ip, 12);
  EXPECT_EQ(l.count, decoder::Layers::kMaxLayers);
  EXPECT_TRUE(l.hasIPv4);
  // 31 IPv4 headers come before the TCP header, so a full decode would take 32 slots. Raising
  // kMaxLayers to 32 or more would make this expectation fail.
  EXPECT_FALSE(l.hasTCP);

  // A long MPLS label stack is one layer.
  Bytes mpls = Eth(0x8847);
  // Only label 99 carries the bottom-of-stack mark. All 400 bytes of labels share one slot, so the
  // depth of a stack does not use up the layer limit.
  for (int i = 0; i < 100; ++i) mpls = mpls + Mpls(static_cast<uint32_t>(i), i == 99);
  l = DecodeBytes(mpls + Ip4Udp(1, 2), 1);
  EXPECT_EQ(Types(l), "Ethernet MPLS IPv4 UDP");
}

// The frames cover a plain decode, a tunnel, a TCP failure and an unknown EtherType, so reporting
// a failure is held to the same rule. No failure text is built here, since a std::string may
// allocate.
TEST(Decode, AllocatesNothing) {
  const std::vector<Bytes> frames = {
      EthTcpFrame(),
      Eth(0x0800) + Ip4Udp(50000, 4789, Vxlan() + EthTcpFrame()),
      Eth(0x0800) + Ip4(6, 20) + Tcp(1, 2, {}, 0),
      Eth(0x9000) + Fill(20),
  };
  decoder::Layers l;
  // Read after the frames and the Layers object exist, so that their own allocations stay out of
  // the count.
  const long before = allocations;
  // Decodes straight into the one Layers object; a helper that adds checks or messages could
  // allocate and spoil the count.
  for (const Bytes& f : frames) decoder::Decode(f, 1, l);
  EXPECT_EQ(allocations, before);
}

// The name is qualified in the calls below because craft has a Fill of its own, which makes filler
// bytes.
TEST(Fill, CopiesTheBytesAndCaptureValues) {
  decoder::CopiedPacket p;
  const Bytes frame = EthTcpFrame();
  // 58 bytes are passed with a wire length of 1514, which is why truncated is expected.
  decoder::Fill(p, frame, 1514, timepoint::Timestamp{42}, 1);
  EXPECT_EQ(p.data, frame);
  EXPECT_EQ(p.wireLength, 1514u);
  EXPECT_TRUE(p.truncated);
  EXPECT_EQ(p.time, timepoint::Timestamp{42});
  EXPECT_EQ(Types(p.layers), "Ethernet IPv4 TCP Payload");

  // The buffer is reused: a shorter packet replaces the longer one completely.
  const Bytes arp = Eth(0x0806) + Fill(28);
  // The wire length now equals the 42 bytes given, so truncated has to go back to false, and the
  // zero time has to replace the earlier 42.
  decoder::Fill(p, arp, static_cast<uint32_t>(arp.size()), timepoint::kZeroTime, 1);
  EXPECT_EQ(p.data, arp);
  EXPECT_FALSE(p.truncated);
  EXPECT_TRUE(p.time.IsZero());
  EXPECT_EQ(Types(p.layers), "Ethernet Payload");
  // The layers are replaced along with the bytes; a stale IPv4 header would give this ARP frame
  // the addresses of the packet before it.
  EXPECT_FALSE(p.layers.hasIPv4);
}

// AppendFailureText keeps what the string already holds, while FailureText returns a new one.
TEST(FailureText, AppendsToTheText) {
  std::string s = "x:";
  // The two numbers follow the order of the text: header length in bytes first, then total length.
  decoder::AppendFailureText(s, {decoder::FailureCode::IPv4HeaderLongerThanIP, 60, 40});
  EXPECT_EQ(s, "x:Packet decoding error: Invalid IP header length > IP length (60 > 40)");
  // A reason that has one number ignores the second value, so the 0 does not appear.
  EXPECT_EQ(decoder::FailureText({decoder::FailureCode::UnknownEtherType, 36864, 0}),
            "Packet decoding error: Unable to decode EthernetType 36864");
  // The value is kept signed: a negative link type prints as -1 and not as a large positive
  // number.
  EXPECT_EQ(decoder::FailureText({decoder::FailureCode::UnknownLinkType, -1, 0}),
            "Packet decoding error: Unable to decode LinkType -1");
}

TEST(ProtocolName, NamesEveryNumberDistinctly) {
  EXPECT_EQ(decoder::ProtocolName(6), "TCP");
  EXPECT_EQ(decoder::ProtocolName(17), "UDP");
  EXPECT_EQ(decoder::ProtocolName(1), "ICMPv4");
  std::set<std::string_view> names;
  // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would never end.
  for (int p = 0; p < 256; ++p) {
    const std::string_view n = decoder::ProtocolName(static_cast<uint8_t>(p));
    EXPECT_FALSE(n.empty()) << p;
    EXPECT_EQ(n.find('-'), std::string_view::npos) << n;
    // The set stores views and copies no characters, so the text behind each name has to stay
    // valid after the call that returned it.
    names.insert(n);
  }
  // Two numbers sharing a name would make the set smaller than 256, so numbers without a
  // well-known name need distinct texts too.
  EXPECT_EQ(names.size(), 256u);
}

}  // namespace
