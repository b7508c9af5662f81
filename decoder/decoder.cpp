// The layer decoders, and a shortcut for the most common frame. Every packet byte is read
// through a View (view.h). Each layer decoder reads one header, records its layer and returns
// the next step: which decoder takes the payload, and the payload's bytes. DecodeStepwise
// runs the steps in a loop (no recursion), at most one layer per step, so the layer slots
// bound the nesting of tunnels and stacked headers; what is left when they run out is not
// decoded. Decode tries the shortcut first, which gives the same layers in one pass.
#include "decoder/decoder.h"

#include <limits>

#include "decoder/internal.h"
#include "decoder/view.h"

namespace decoder {
namespace {

// Which decoder takes the bytes of a step.
enum class Next : uint8_t {
  None,    // the chain ends
  Opaque,  // bytes that are not decoded (recorded as a payload layer)
  Ethernet,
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
  Count,
};

// Small enough (12 bytes, no pointer: the bytes are a position and a length in the packet) to
// come back from a decoder in two registers instead of through memory.
struct Step {
  Next next = Next::None;
  uint8_t header = 0;  // for IPv6Extension: the extension header's type
  uint32_t offset = 0;
  uint32_t size = 0;
};

const Step kEnd{};

Step To(Next next, View bytes) { return Step{next, 0, bytes.offset(), bytes.size()}; }

Step Fail(Layers& out, FailureCode code, int64_t value = 0, int64_t bound = 0) {
  out.failure = Failure{code, value, bound};
  return kEnd;
}

Layer LayerOf(LayerType type, View bytes) { return Layer{type, bytes.offset(), bytes.size()}; }

// The caller makes sure a slot is free.
void Push(Layers& out, LayerType type, View bytes) {
  out.layers[out.count++] = LayerOf(type, bytes);
}

// ---- Dispatch tables ----

struct EtherTypeRow {
  uint16_t type;
  Next next;
};

constexpr EtherTypeRow kEtherTypes[] = {
    {0x0800, Next::IPv4},   {0x86DD, Next::IPv6},  {0x8100, Next::Dot1Q},
    {0x88A8, Next::Dot1Q},  {0x9100, Next::Dot1Q}, {0x8847, Next::MPLS},
    {0x8848, Next::MPLS},   {0x8864, Next::PPPoE}, {0x0806, Next::Opaque},  // ARP
    {0x8035, Next::Opaque},                                                 // RARP
    {0x88CC, Next::Opaque},                                                 // LLDP
    {0x888E, Next::Opaque},                                                 // EAPOL
};
constexpr uint16_t kTransparentEthernet = 0x6558;  // Ethernet inside GRE
constexpr uint16_t kMinEtherType = 0x0600;         // smaller values are 802.3 lengths (LLC)

Step ByEtherType(Layers& out, uint16_t type, View payload, bool inGRE) {
  if (payload.empty()) return kEnd;
  for (const EtherTypeRow& row : kEtherTypes) {
    if (row.type == type) return To(row.next, payload);
  }
  if (type < kMinEtherType) return To(Next::Opaque, payload);
  if (inGRE && type == kTransparentEthernet) return To(Next::Ethernet, payload);
  return Fail(out, FailureCode::UnknownEtherType, type);
}

// IP protocol numbers: the decoder of each, Next::None for the numbers not known.
constexpr std::array<Next, 256> kIPProtocols = [] {
  std::array<Next, 256> t{};
  t[6] = Next::TCP;
  t[17] = Next::UDP;
  t[4] = Next::IPv4;
  t[41] = Next::IPv6;
  t[47] = Next::GRE;
  for (int p : {0, 1, 2, 43, 44, 50, 51, 58, 59, 60, 88, 89, 103, 112, 115, 132, 136}) {
    t[p] = Next::Opaque;
  }
  return t;
}();

Step ByIPProtocol(Layers& out, uint8_t protocol, View payload) {
  if (payload.empty()) return kEnd;
  Next next = kIPProtocols[protocol];
  if (next == Next::None) return Fail(out, FailureCode::UnknownIPProtocol, protocol);
  return To(next, payload);
}

bool IsIPv6Extension(uint8_t header) {
  return header == 0 || header == 43 || header == 60 || header == 44;
}

// The header that follows an IPv6 header or one of its extension headers.
Step ByIPv6Next(Layers& out, uint8_t header, View payload) {
  if (payload.empty()) return kEnd;
  if (IsIPv6Extension(header)) {
    return Step{Next::IPv6Extension, header, payload.offset(), payload.size()};
  }
  return ByIPProtocol(out, header, payload);
}

// An IP packet whose version is told by its first nibble; other versions are not decoded.
Step ByVersionNibble(View payload) {
  uint8_t b0 = 0;
  if (!payload.U8(0, b0)) return kEnd;
  if (b0 >> 4 == 4) return To(Next::IPv4, payload);
  if (b0 >> 4 == 6) return To(Next::IPv6, payload);
  return To(Next::Opaque, payload);
}

struct TunnelRow {
  uint16_t port;
  Next next;
};
constexpr TunnelRow kUdpTunnels[] = {
    {4789, Next::VXLAN},
    {6081, Next::Geneve},
    {2152, Next::GTPU},
};

Next TunnelOf(uint16_t port) {
  for (const TunnelRow& row : kUdpTunnels) {
    if (row.port == port) return row.next;
  }
  return Next::None;
}

// ---- Link layers ----

Step DecodeEthernet(Layers& out, View bytes, uint8_t) {
  uint16_t type = 0;
  if (bytes.size() < 14 || !bytes.U16(12, type)) {
    return Fail(out, FailureCode::EthernetTooSmall);
  }
  Push(out, LayerType::Ethernet, bytes);
  return ByEtherType(out, type, bytes.From(14), false);
}

Step DecodeLinuxSLL(Layers& out, View bytes, uint8_t) {
  uint16_t type = 0;
  if (bytes.size() < 16 || !bytes.U16(14, type)) return Fail(out, FailureCode::LinuxSLLTooSmall);
  Push(out, LayerType::LinuxSLL, bytes);
  return ByEtherType(out, type, bytes.From(16), false);
}

Step DecodeLinuxSLL2(Layers& out, View bytes, uint8_t) {
  uint16_t type = 0;
  if (bytes.size() < 20 || !bytes.U16(0, type)) return Fail(out, FailureCode::LinuxSLL2TooSmall);
  Push(out, LayerType::LinuxSLL2, bytes);
  return ByEtherType(out, type, bytes.From(20), false);
}

// BSD loopback: a 4-byte address family, in the capturing host's byte order (little-endian
// here) or, for the OpenBSD flavour, in network byte order.
Step DecodeLoopback(Layers& out, View bytes, bool networkOrder) {
  uint32_t family = 0;
  if (!(networkOrder ? bytes.U32(0, family) : bytes.U32LE(0, family))) {
    return Fail(out, FailureCode::LoopbackTooSmall);
  }
  Push(out, LayerType::Loopback, bytes);
  View payload = bytes.From(4);
  if (payload.empty()) return kEnd;
  switch (family) {
    case 2:
      return To(Next::IPv4, payload);
    case 24:
    case 28:
    case 30:
      return To(Next::IPv6, payload);
    default:
      return Fail(out, FailureCode::UnknownAddressFamily, family);
  }
}

Step DecodeHostOrderLoopback(Layers& out, View bytes, uint8_t) {
  return DecodeLoopback(out, bytes, false);
}

Step DecodeNetworkOrderLoopback(Layers& out, View bytes, uint8_t) {
  return DecodeLoopback(out, bytes, true);
}

// IP without a link header, the version told by the first nibble.
Step DecodeRawIP(Layers& out, View bytes, uint8_t) {
  uint8_t b0 = 0;
  if (!bytes.U8(0, b0)) return kEnd;  // no bytes: no layer, and nothing wrong
  if (b0 >> 4 == 4) return To(Next::IPv4, bytes);
  if (b0 >> 4 == 6) return To(Next::IPv6, bytes);
  return Fail(out, FailureCode::UnknownIPVersion, b0 >> 4);
}

Step DecodeRawIPv4(Layers&, View bytes, uint8_t) {
  return bytes.empty() ? kEnd : To(Next::IPv4, bytes);
}

Step DecodeRawIPv6(Layers&, View bytes, uint8_t) {
  return bytes.empty() ? kEnd : To(Next::IPv6, bytes);
}

// Link types: the values pcap_datalink gives.
enum class LinkType : int {
  HostOrderLoopback = 0,       // BSD loopback
  Ethernet = 1,                // Ethernet and 802.3
  RawIP = 12,                  // raw IP as most systems number it
  RawIPOpenBSD = 14,           // raw IP as OpenBSD numbers it
  RawIPLinkType = 101,         // raw IP as capture files number it
  NetworkOrderLoopback = 108,  // OpenBSD loopback
  LinuxSLL = 113,              // Linux cooked capture
  RawIPv4 = 228,               // IPv4 without a link header
  RawIPv6 = 229,               // IPv6 without a link header
  LinuxSLL2 = 276,             // Linux cooked capture, version 2
};

using StepFn = Step (*)(Layers&, View, uint8_t);

struct LinkRow {
  LinkType type;
  StepFn decode;  // the decoder of the whole captured packet
};

// The link types that are decoded, most common first; any other fails the packet.
constexpr LinkRow kLinkTypes[] = {
    {LinkType::Ethernet, DecodeEthernet},
    {LinkType::LinuxSLL, DecodeLinuxSLL},
    {LinkType::LinuxSLL2, DecodeLinuxSLL2},
    {LinkType::HostOrderLoopback, DecodeHostOrderLoopback},
    {LinkType::NetworkOrderLoopback, DecodeNetworkOrderLoopback},
    {LinkType::RawIP, DecodeRawIP},
    {LinkType::RawIPOpenBSD, DecodeRawIP},
    {LinkType::RawIPLinkType, DecodeRawIP},
    {LinkType::RawIPv4, DecodeRawIPv4},
    {LinkType::RawIPv6, DecodeRawIPv6},
};

Step DecodeLink(Layers& out, int linkType, View bytes) {
  for (const LinkRow& row : kLinkTypes) {
    if (static_cast<int>(row.type) == linkType) return row.decode(out, bytes, 0);
  }
  return Fail(out, FailureCode::UnknownLinkType, linkType);
}

// ---- Tags and labels ----

Step DecodeDot1Q(Layers& out, View bytes, uint8_t) {
  uint16_t type = 0;
  if (!bytes.U16(2, type)) return Fail(out, FailureCode::Dot1QTooSmall);
  Push(out, LayerType::Dot1Q, bytes);
  return ByEtherType(out, type, bytes.From(4), false);
}

Step DecodeMPLS(Layers& out, View bytes, uint8_t) {
  uint32_t at = 0;
  for (;;) {
    uint32_t label = 0;
    if (!bytes.U32(at, label)) return Fail(out, FailureCode::MPLSTooSmall);
    at += 4;
    if (label & 0x100) break;  // bottom of stack
  }
  Push(out, LayerType::MPLS, bytes);
  return ByVersionNibble(bytes.From(at));
}

Step DecodePPPoE(Layers& out, View bytes, uint8_t) {
  uint16_t protocol = 0;
  if (!bytes.U16(6, protocol)) return Fail(out, FailureCode::PPPoETooSmall);
  Push(out, LayerType::PPPoE, bytes);
  View payload = bytes.From(8);
  if (protocol == 0x0021) return To(Next::IPv4, payload);
  if (protocol == 0x0057) return To(Next::IPv6, payload);
  return To(Next::Opaque, payload);
}

// ---- IP ----

void RecordIPv4(Layers& out, View bytes, uint8_t protocol) {
  if (out.hasIPv4) return;
  out.hasIPv4 = true;
  out.ipv4.protocol = protocol;
  // The caller has checked that the 20 fixed bytes are there.
  (void)bytes.Bytes(12, out.ipv4.src.data(), 4);
  (void)bytes.Bytes(16, out.ipv4.dst.data(), 4);
}

Step DecodeIPv4(Layers& out, View bytes, uint8_t) {
  const uint32_t n = bytes.size();
  uint8_t b0 = 0, protocol = 0;
  uint16_t totalField = 0, fragment = 0;
  if (n < 20 || !bytes.U8(0, b0) || !bytes.U16(2, totalField) || !bytes.U16(6, fragment) ||
      !bytes.U8(9, protocol)) {
    return Fail(out, FailureCode::IPv4HeaderTooShort, n);
  }
  RecordIPv4(out, bytes, protocol);

  // A total length of 0 comes from segmentation offload: the packet is all the bytes.
  const uint32_t total = totalField == 0 ? n : totalField;
  const uint32_t ihl = b0 & 0x0F;
  const uint32_t headerBytes = ihl * 4;
  FailureCode bad = FailureCode::None;
  if (total < 20) {
    bad = FailureCode::IPv4LengthTooSmall;
  } else if (ihl < 5) {
    bad = FailureCode::IPv4HeaderLengthTooSmall;
  } else if (headerBytes > total) {
    bad = FailureCode::IPv4HeaderLongerThanIP;
  } else if (n < total && headerBytes > n) {
    bad = FailureCode::IPv4HeaderBytesMissing;
  }
  if (bad != FailureCode::None) {
    Push(out, LayerType::IPv4, bytes);
    switch (bad) {
      case FailureCode::IPv4LengthTooSmall:
        return Fail(out, bad, total);
      case FailureCode::IPv4HeaderLengthTooSmall:
        return Fail(out, bad, ihl);
      case FailureCode::IPv4HeaderLongerThanIP:
        return Fail(out, bad, headerBytes, total);
      default:
        return Fail(out, bad);
    }
  }

  const View packet = bytes.First(total);  // bytes after the total length are link padding
  Push(out, LayerType::IPv4, packet);
  const View payload = packet.From(headerBytes);
  const bool moreFragments = fragment & 0x2000;
  const bool offset = fragment & 0x1FFF;
  if (moreFragments || offset) return To(Next::Opaque, payload);
  return ByIPProtocol(out, protocol, payload);
}

// Whether a hop-by-hop header (at the start of bytes) holds a jumbo payload option.
bool HasJumboOption(View bytes) {
  uint8_t lengthField = 0;
  if (!bytes.U8(1, lengthField)) return false;
  const View options = bytes.First((uint32_t{lengthField} + 1) * 8).From(2);
  uint32_t at = 0;
  uint8_t type = 0, length = 0;
  while (options.U8(at, type)) {
    if (type == 0) {  // Pad1
      ++at;
      continue;
    }
    if (type == 0xC2) return true;
    if (!options.U8(at + 1, length)) return false;
    at += 2 + uint32_t{length};
  }
  return false;
}

Step DecodeIPv6(Layers& out, View bytes, uint8_t) {
  uint16_t payloadLength = 0;
  uint8_t nextHeader = 0;
  if (bytes.size() < 40 || !bytes.U16(4, payloadLength) || !bytes.U8(6, nextHeader)) {
    return Fail(out, FailureCode::IPv6HeaderTooShort, bytes.size());
  }
  const View rest = bytes.From(40);
  View payload = rest.First(payloadLength);
  if (payloadLength == 0 && nextHeader == 0 && HasJumboOption(rest)) payload = rest;
  Push(out, LayerType::IPv6, bytes.First(40 + payload.size()));
  return ByIPv6Next(out, nextHeader, payload);
}

Step DecodeIPv6Extension(Layers& out, View bytes, uint8_t header) {
  uint8_t nextHeader = 0;
  if (header == 44) {  // fragment header
    uint16_t fragment = 0;
    if (bytes.size() < 8 || !bytes.U8(0, nextHeader) || !bytes.U16(2, fragment)) {
      return Fail(out, FailureCode::IPv6ExtensionTooSmall);
    }
    Push(out, LayerType::IPv6Extension, bytes);
    if ((fragment >> 3) != 0 || (fragment & 1)) return To(Next::Opaque, bytes.From(8));
    return ByIPv6Next(out, nextHeader, bytes.From(8));
  }
  uint8_t lengthField = 0;
  if (!bytes.U8(0, nextHeader) || !bytes.U8(1, lengthField)) {
    return Fail(out, FailureCode::IPv6ExtensionTooSmall);
  }
  const uint32_t length = (uint32_t{lengthField} + 1) * 8;
  if (length > bytes.size()) return Fail(out, FailureCode::IPv6ExtensionTooSmall);
  Push(out, LayerType::IPv6Extension, bytes);
  return ByIPv6Next(out, nextHeader, bytes.From(length));
}

Step DecodeGRE(Layers& out, View bytes, uint8_t) {
  uint8_t flags = 0;
  uint16_t protocol = 0;
  if (!bytes.U8(0, flags) || !bytes.U16(2, protocol)) return Fail(out, FailureCode::GRETooSmall);
  uint32_t length = 4;
  if (flags & 0x80) length += 4;  // checksum
  if (flags & 0x20) length += 4;  // key
  if (flags & 0x10) length += 4;  // sequence number
  if (length > bytes.size()) return Fail(out, FailureCode::GRETooSmall);
  Push(out, LayerType::GRE, bytes);
  return ByEtherType(out, protocol, bytes.From(length), true);
}

// ---- Transport ----

// The first fault of a TCP header's options (none when they are sound). Kinds 0 (the end of
// the options) and 1 (no-op) are one byte; every other kind has a length byte, which counts
// the kind and itself.
Failure TcpOptionFault(View options) {
  View rest = options;
  uint8_t kind = 0, length = 0;
  while (rest.U8(0, kind)) {
    if (kind == 0) break;
    if (kind == 1) {
      rest = rest.From(1);
      continue;
    }
    if (!rest.U8(1, length)) return Failure{FailureCode::TCPOptionLengthTooSmall, 1};
    if (length < 2) return Failure{FailureCode::TCPOptionLengthTooSmall, length};
    if (length > rest.size()) {
      return Failure{FailureCode::TCPOptionLengthTooLarge, length, rest.size()};
    }
    rest = rest.From(length);
  }
  return Failure{};
}

Step DecodeTCP(Layers& out, View bytes, uint8_t) {
  const uint32_t n = bytes.size();
  Ports ports;
  uint8_t offsetByte = 0;
  const bool whole =
      n >= 20 && bytes.U16(0, ports.src) && bytes.U16(2, ports.dst) && bytes.U8(12, offsetByte);
  Push(out, LayerType::TCP, bytes);
  if (!out.hasTCP) {
    out.hasTCP = true;
    out.tcp = whole ? ports : Ports{};
  }
  if (!whole) return Fail(out, FailureCode::TCPHeaderTooShort, n);

  const uint32_t dataOffset = offsetByte >> 4;
  if (dataOffset < 5) return Fail(out, FailureCode::TCPDataOffsetTooSmall, dataOffset);
  const uint32_t headerBytes = dataOffset * 4;
  if (headerBytes > n) return Fail(out, FailureCode::TCPDataOffsetTooLarge);

  const Failure fault = TcpOptionFault(bytes.First(headerBytes).From(20));
  if (fault) return Fail(out, fault.code, fault.value, fault.bound);
  return To(Next::Opaque, bytes.From(headerBytes));
}

Step DecodeUDP(Layers& out, View bytes, uint8_t) {
  const uint32_t n = bytes.size();
  Ports ports;
  uint16_t length = 0;
  const bool whole =
      n >= 8 && bytes.U16(0, ports.src) && bytes.U16(2, ports.dst) && bytes.U16(4, length);
  if (!out.hasUDP) {
    out.hasUDP = true;
    out.udp = whole ? ports : Ports{};
  }
  if (!whole) {
    Push(out, LayerType::UDP, bytes);
    return Fail(out, FailureCode::UDPHeaderTooShort, n);
  }
  if (length != 0 && length < 8) {
    Push(out, LayerType::UDP, bytes);
    return Fail(out, FailureCode::UDPLengthTooSmall, length);
  }
  // A length of 0 (as jumbograms and offloaded segments have) means all the bytes.
  const View datagram = length == 0 ? bytes : bytes.First(length);
  Push(out, LayerType::UDP, datagram);
  const View payload = datagram.From(8);
  Next tunnel = TunnelOf(ports.dst);
  if (tunnel == Next::None) tunnel = TunnelOf(ports.src);
  return To(tunnel == Next::None ? Next::Opaque : tunnel, payload);
}

// ---- Tunnels ----

Step DecodeVXLAN(Layers& out, View bytes, uint8_t) {
  if (bytes.size() < 8) return Fail(out, FailureCode::VXLANTooSmall);
  Push(out, LayerType::VXLAN, bytes);
  return To(Next::Ethernet, bytes.From(8));
}

Step DecodeGeneve(Layers& out, View bytes, uint8_t) {
  uint8_t b0 = 0;
  uint16_t protocol = 0;
  if (bytes.size() < 8 || !bytes.U8(0, b0) || !bytes.U16(2, protocol)) {
    return Fail(out, FailureCode::GeneveTooSmall);
  }
  const uint32_t length = 8 + uint32_t{b0 & 0x3Fu} * 4;
  if (length > bytes.size()) return Fail(out, FailureCode::GeneveTooSmall);
  Push(out, LayerType::Geneve, bytes);
  const View payload = bytes.From(length);
  switch (protocol) {
    case 0x6558:
      return To(Next::Ethernet, payload);
    case 0x0800:
      return To(Next::IPv4, payload);
    case 0x86DD:
      return To(Next::IPv6, payload);
    default:
      return To(Next::Opaque, payload);
  }
}

Step DecodeGTPU(Layers& out, View bytes, uint8_t) {
  uint8_t flags = 0, messageType = 0;
  if (bytes.size() < 8 || !bytes.U8(0, flags) || !bytes.U8(1, messageType)) {
    return Fail(out, FailureCode::GTPTooSmall);
  }
  uint32_t length = 8;
  if (flags & 0x07) {  // extension header, sequence number or N-PDU number present
    uint8_t nextType = 0;
    if (!bytes.U8(11, nextType)) return Fail(out, FailureCode::GTPTooSmall);
    length = 12;
    while ((flags & 0x04) && nextType != 0) {
      uint8_t units = 0;
      if (!bytes.U8(length, units) || units == 0) return Fail(out, FailureCode::GTPTooSmall);
      const uint32_t extension = uint32_t{units} * 4;
      if (extension > bytes.size() - length) return Fail(out, FailureCode::GTPTooSmall);
      length += extension;
      if (!bytes.U8(length - 1, nextType)) return Fail(out, FailureCode::GTPTooSmall);
    }
  }
  Push(out, LayerType::GTPU, bytes);
  const View payload = bytes.From(length);
  if (messageType == 255) return ByVersionNibble(payload);
  return To(Next::Opaque, payload);
}

// ---- The step table ----

constexpr std::array<StepFn, static_cast<size_t>(Next::Count)> kSteps = [] {
  std::array<StepFn, static_cast<size_t>(Next::Count)> t{};
  t[static_cast<size_t>(Next::Ethernet)] = DecodeEthernet;
  t[static_cast<size_t>(Next::Dot1Q)] = DecodeDot1Q;
  t[static_cast<size_t>(Next::MPLS)] = DecodeMPLS;
  t[static_cast<size_t>(Next::PPPoE)] = DecodePPPoE;
  t[static_cast<size_t>(Next::IPv4)] = DecodeIPv4;
  t[static_cast<size_t>(Next::IPv6)] = DecodeIPv6;
  t[static_cast<size_t>(Next::IPv6Extension)] = DecodeIPv6Extension;
  t[static_cast<size_t>(Next::TCP)] = DecodeTCP;
  t[static_cast<size_t>(Next::UDP)] = DecodeUDP;
  t[static_cast<size_t>(Next::GRE)] = DecodeGRE;
  t[static_cast<size_t>(Next::VXLAN)] = DecodeVXLAN;
  t[static_cast<size_t>(Next::Geneve)] = DecodeGeneve;
  t[static_cast<size_t>(Next::GTPU)] = DecodeGTPU;
  return t;
}();

// The common frame in one pass: Ethernet, at most one 802.1Q tag, IPv4 without options and
// not a fragment, then TCP or UDP (not a tunnel port) whose headers are whole and valid. Each
// fixed header is taken from the View after one check that its bytes are there, the TCP
// options go through the walk DecodeTCP uses. All bytes are read into locals before anything
// is written, so that no store to out can make the compiler read a packet byte again. Gives
// the layers the step loop gives; returns false, writing nothing, for any other packet (which
// then takes the step loop from the start).
bool DecodeCommon(View frame, Layers& out) {
  Header<14> ethernet;
  if (!frame.Take(0, ethernet)) return false;
  uint32_t at = 14;
  uint16_t type = ethernet.U16<12>();
  const bool tagged = type == 0x8100;
  if (tagged) {
    Header<4> tag;
    if (!frame.Take(14, tag)) return false;
    type = tag.U16<2>();
    at = 18;
  }
  if (type != 0x0800) return false;

  Header<20> ip;
  if (!frame.Take(at, ip)) return false;
  const View ipBytes = frame.From(at);
  const uint16_t totalField = ip.U16<2>();
  const uint32_t total = totalField == 0 ? ipBytes.size() : totalField;
  const uint8_t protocol = ip.U8<9>();
  if ((ip.U8<0>() & 0x0F) != 5 || total < 20 || (ip.U16<6>() & 0x3FFF) != 0 ||
      (protocol != 6 && protocol != 17)) {
    return false;
  }
  const View packet = ipBytes.First(total);  // the rest is link padding
  const View transport = packet.From(20);

  Ports ports;
  View segment = transport;  // the transport layer's bytes
  uint32_t header = 0;       // its header's bytes
  if (protocol == 6) {
    Header<20> tcp;
    if (!transport.Take(0, tcp)) return false;
    header = static_cast<uint32_t>(tcp.U8<12>() >> 4) * 4;
    if (header < 20 || header > transport.size()) return false;
    if (TcpOptionFault(transport.First(header).From(20))) return false;
    ports = Ports{tcp.U16<0>(), tcp.U16<2>()};
  } else {
    Header<8> udp;
    if (!transport.Take(0, udp)) return false;
    const uint16_t length = udp.U16<4>();
    if (length != 0 && length < 8) return false;
    ports = Ports{udp.U16<0>(), udp.U16<2>()};
    if (TunnelOf(ports.dst) != Next::None || TunnelOf(ports.src) != Next::None) return false;
    if (length != 0) segment = transport.First(length);
    header = 8;
  }

  Ipv4Header ipv4;
  ipv4.protocol = protocol;
  ip.Bytes<12>(ipv4.src);
  ip.Bytes<16>(ipv4.dst);

  uint8_t count = 0;
  out.layers[count++] = LayerOf(LayerType::Ethernet, frame);
  if (tagged) out.layers[count++] = LayerOf(LayerType::Dot1Q, frame.From(14));
  out.layers[count++] = LayerOf(LayerType::IPv4, packet);
  out.layers[count++] = LayerOf(protocol == 6 ? LayerType::TCP : LayerType::UDP, segment);
  if (segment.size() > header) {
    out.layers[count++] = LayerOf(LayerType::Payload, segment.From(header));
  }
  out.count = count;
  out.hasIPv4 = true;
  out.hasTCP = protocol == 6;
  out.hasUDP = protocol == 17;
  out.ipv4 = ipv4;
  out.tcp = protocol == 6 ? ports : Ports{};
  out.udp = protocol == 17 ? ports : Ports{};
  out.failure = Failure{};
  return true;
}

}  // namespace

void DecodeStepwise(std::span<const uint8_t> data, int linkType, Layers& out) {
  out.count = 0;
  out.hasIPv4 = out.hasTCP = out.hasUDP = false;
  out.ipv4 = Ipv4Header{};
  out.tcp = Ports{};
  out.udp = Ports{};
  out.failure = Failure{};

  constexpr size_t kMaxBytes = std::numeric_limits<uint32_t>::max();
  const uint8_t* base = data.data();
  const View whole(base, static_cast<uint32_t>(data.size() < kMaxBytes ? data.size() : kMaxBytes),
                   0);
  Step step = DecodeLink(out, linkType, whole);
  while (step.next != Next::None && step.size != 0 && out.count < Layers::kMaxLayers) {
    const View bytes(base + step.offset, step.size, step.offset);
    if (step.next == Next::Opaque) {
      Push(out, LayerType::Payload, bytes);
      break;
    }
    step = kSteps[static_cast<size_t>(step.next)](out, bytes, step.header);
  }
}

void Decode(std::span<const uint8_t> data, int linkType, Layers& out) {
  if (linkType == static_cast<int>(LinkType::Ethernet) &&
      data.size() <= std::numeric_limits<uint32_t>::max() &&
      DecodeCommon(View(data.data(), static_cast<uint32_t>(data.size()), 0), out)) {
    return;
  }
  DecodeStepwise(data, linkType, out);
}

}  // namespace decoder
