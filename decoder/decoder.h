// The packet decoder: turns the captured bytes of one packet and the capture's link type into
// its layers, without allocating. Every read is bounds-checked; decoding stops at the first
// failure, keeping the layers decoded before it.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace decoder {

enum class LayerType : uint8_t {
  Ethernet,
  LinuxSLL,
  LinuxSLL2,
  Loopback,
  Dot1Q,
  MPLS,
  PPPoE,
  IPv4,
  IPv6,
  IPv6Extension,
  TCP,
  UDP,
  GRE,
  VXLAN,
  Geneve,
  GTPU,
  Payload,  // bytes that are not decoded further
};

// One decoded layer: where its bytes stand in the packet.
struct Layer {
  LayerType type;
  uint32_t offset;  // first byte of the layer in the packet
  uint32_t length;  // bytes of the layer, header and payload
};

struct Ipv4Header {
  std::array<uint8_t, 4> src{};
  std::array<uint8_t, 4> dst{};
  uint8_t protocol = 0;
};

struct Ports {
  uint16_t src = 0;
  uint16_t dst = 0;
};

// The first decode failure of a packet. Its text is "Packet decoding error: " and the reason,
// made on demand from the code and its numbers (the reason of each code: text.cpp).
enum class FailureCode : uint8_t {
  None,
  UnknownLinkType,
  EthernetTooSmall,
  LinuxSLLTooSmall,
  LinuxSLL2TooSmall,
  LoopbackTooSmall,
  UnknownAddressFamily,
  UnknownIPVersion,
  UnknownEtherType,
  Dot1QTooSmall,
  MPLSTooSmall,
  PPPoETooSmall,
  IPv4HeaderTooShort,
  IPv4LengthTooSmall,
  IPv4HeaderLengthTooSmall,
  IPv4HeaderLongerThanIP,
  IPv4HeaderBytesMissing,
  UnknownIPProtocol,
  IPv6HeaderTooShort,
  IPv6ExtensionTooSmall,
  TCPHeaderTooShort,
  TCPDataOffsetTooSmall,
  TCPDataOffsetTooLarge,
  TCPOptionLengthTooSmall,
  TCPOptionLengthTooLarge,
  UDPHeaderTooShort,
  UDPLengthTooSmall,
  GRETooSmall,
  VXLANTooSmall,
  GeneveTooSmall,
  GTPTooSmall,
};

struct Failure {
  FailureCode code = FailureCode::None;
  // The numbers of the reason's text, in order: the value found, and the bound it broke
  // where the text names one.
  int64_t value = 0;
  int64_t bound = 0;

  explicit operator bool() const { return code != FailureCode::None; }
};

// Appends "Packet decoding error: " and the reason.
void AppendFailureText(std::string& out, const Failure& f);

// The layers of one packet, in a fixed set of slots; the first IPv4, TCP and UDP layers are
// also kept apart, with the values the packet summary needs.
struct Layers {
  static constexpr int kMaxLayers = 24;
  // The summary values first, side by side: they are what the reader copies into the ring's
  // record of the packet (capture/decodedPacket.h).
  bool hasIPv4 = false;
  bool hasTCP = false;
  bool hasUDP = false;
  uint8_t count = 0;
  Ipv4Header ipv4;  // the first IPv4 layer
  Ports tcp;        // the first TCP layer (ports 0 when its fixed part is cut)
  Ports udp;        // the first UDP layer (likewise)
  Failure failure;
  std::array<Layer, kMaxLayers> layers{};
};

// Decodes data from the decoder of linkType (the value pcap_datalink gives) into out,
// which is reset first. Plain Ethernet, IPv4 and TCP or UDP frames take a one-pass shortcut
// with the same result as the general decoders (internal.h: DecodeStepwise).
void Decode(std::span<const uint8_t> data, int linkType, Layers& out);

// The decoder's name of an IP protocol number: "TCP" for 6, "UDP" for 17, "ICMPv4" for 1, ...
std::string_view ProtocolName(uint8_t protocol);

// The ids of the ports' service names (IANA registry), 0 when the port has none. Every
// distinct name has its own id, so that two ports of either table give the same text exactly
// when their numbers and ids are equal.
uint16_t TcpPortNameId(uint16_t port);
uint16_t UdpPortNameId(uint16_t port);
// Whether a port's UDP service name is another text than its TCP one (a name in one table
// only, or two names): false for most ports, so most ports read the same over both.
bool UdpPortNameDiffers(uint16_t port);

// Port text: "%d(%s)" with the service name, or the bare number.
void AppendPortText(std::string& out, uint16_t port, uint16_t nameId);

}  // namespace decoder
