// Crafted headers for tests and benchmarks (header-only, so that the benchmarks, built without
// the tests, can use it too): each function gives the bytes of one header, and frames are made
// by joining them with +.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace craft {

using Bytes = std::vector<uint8_t>;

inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline void Put16(Bytes& v, uint16_t x) {
  v.push_back(static_cast<uint8_t>(x >> 8));
  v.push_back(static_cast<uint8_t>(x));
}
inline void Put32(Bytes& v, uint32_t x) {
  Put16(v, static_cast<uint16_t>(x >> 16));
  Put16(v, static_cast<uint16_t>(x));
}

// n bytes of value b.
inline Bytes Fill(size_t n, uint8_t b = 0xee) { return Bytes(n, b); }

// The first n bytes of v.
inline Bytes Cut(Bytes v, size_t n) {
  v.resize(n);
  return v;
}

inline Bytes Eth(uint16_t etherType) {
  Bytes v = {0x02, 0, 0, 0, 0, 0x02, 0x02, 0, 0, 0, 0, 0x01};
  Put16(v, etherType);
  return v;
}

// An 802.1Q tag (the outer EtherType is the Ethernet header's).
inline Bytes Tag(uint16_t vlan, uint16_t innerType) {
  Bytes v;
  Put16(v, vlan & 0x0FFF);
  Put16(v, innerType);
  return v;
}

inline Bytes Mpls(uint32_t label, bool bottom) {
  Bytes v;
  Put32(v, label << 12 | (bottom ? 0x100u : 0u) | 64u);
  return v;
}

inline Bytes Pppoe(uint16_t pppProtocol, uint16_t payloadLength) {
  Bytes v = {0x11, 0x00, 0x00, 0x01};
  Put16(v, static_cast<uint16_t>(payloadLength + 2));
  Put16(v, pppProtocol);
  return v;
}

inline Bytes Sll(uint16_t etherType) {
  Bytes v = {0, 0, 0, 1, 0, 6, 2, 0, 0, 0, 0, 1, 0, 0};
  Put16(v, etherType);
  return v;
}

inline Bytes Sll2(uint16_t etherType) {
  Bytes v;
  Put16(v, etherType);
  Bytes rest = {0, 0, 0, 0, 0, 2, 0, 1, 0, 6, 2, 0, 0, 0, 0, 1, 0, 0};
  return v + rest;
}

inline Bytes LoopbackLE(uint32_t family) {
  return {static_cast<uint8_t>(family), static_cast<uint8_t>(family >> 8),
          static_cast<uint8_t>(family >> 16), static_cast<uint8_t>(family >> 24)};
}
inline Bytes LoopbackBE(uint32_t family) {
  Bytes v;
  Put32(v, family);
  return v;
}

struct Ip4Opts {
  std::string src = "192.0.2.1";
  std::string dst = "198.51.100.7";
  uint8_t ihl = 5;
  int totalLength = -1;   // -1: 20 + payloadLength (options are counted as payload)
  uint16_t fragment = 0;  // flags and fragment offset
};

// The dotted text of an IPv4 address held in a number (most significant byte first).
inline std::string Dotted(uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (shift != 24) out.push_back('.');
    out += std::to_string((address >> shift) & 0xFF);
  }
  return out;
}

inline Bytes Addr4(const std::string& text) {
  Bytes v;
  unsigned a = 0;
  for (char c : text) {
    if (c == '.') {
      v.push_back(static_cast<uint8_t>(a));
      a = 0;
    } else {
      a = a * 10 + static_cast<unsigned>(c - '0');
    }
  }
  v.push_back(static_cast<uint8_t>(a));
  return v;
}

inline Bytes Ip4(uint8_t protocol, size_t payloadLength, const Ip4Opts& o = {}) {
  Bytes v = {static_cast<uint8_t>(0x40 | (o.ihl & 0x0F)), 0};
  Put16(v, static_cast<uint16_t>(o.totalLength >= 0 ? o.totalLength : 20 + payloadLength));
  Put16(v, 0x1234);
  Put16(v, o.fragment);
  v.push_back(64);
  v.push_back(protocol);
  Put16(v, 0);
  return v + Addr4(o.src) + Addr4(o.dst);
}

inline Bytes Ip6(uint8_t nextHeader, uint16_t payloadLength) {
  Bytes v = {0x60, 0, 0, 0};
  Put16(v, payloadLength);
  v.push_back(nextHeader);
  v.push_back(64);
  Bytes src = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  Bytes dst = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  return v + src + dst;
}

// An IPv6 extension header of 8 bytes (hop-by-hop, routing, destination options).
inline Bytes Ip6Ext(uint8_t nextHeader) { return {nextHeader, 0, 1, 4, 0, 0, 0, 0}; }
// A hop-by-hop header holding a jumbo payload option.
inline Bytes Ip6Jumbo(uint8_t nextHeader, uint32_t length) {
  Bytes v = {nextHeader, 0, 0xC2, 4};
  Put32(v, length);
  return v;
}
inline Bytes Ip6Frag(uint8_t nextHeader, uint16_t offsetAndFlags) {
  Bytes v = {nextHeader, 0};
  Put16(v, offsetAndFlags);
  Put32(v, 0xabcd);
  return v;
}

// A TCP header; options (a multiple of 4 bytes) extend the data offset unless given.
inline Bytes Tcp(uint16_t sport, uint16_t dport, const Bytes& options = {}, int dataOffset = -1) {
  Bytes v;
  Put16(v, sport);
  Put16(v, dport);
  Put32(v, 1);
  Put32(v, 0);
  const int off = dataOffset >= 0 ? dataOffset : static_cast<int>(5 + options.size() / 4);
  v.push_back(static_cast<uint8_t>(off << 4));
  v.push_back(0x18);
  Put16(v, 65535);
  Put16(v, 0);
  Put16(v, 0);
  return v + options;
}

// A UDP header; lengthField -1: 8 + payloadLength.
inline Bytes Udp(uint16_t sport, uint16_t dport, size_t payloadLength, int lengthField = -1) {
  Bytes v;
  Put16(v, sport);
  Put16(v, dport);
  Put16(v, static_cast<uint16_t>(lengthField >= 0 ? lengthField : 8 + payloadLength));
  Put16(v, 0);
  return v;
}

inline Bytes Vxlan() { return {0x08, 0, 0, 0, 0, 0, 0x2a, 0}; }

inline Bytes Geneve(uint16_t protocol, uint8_t optionWords) {
  Bytes v = {static_cast<uint8_t>(optionWords & 0x3F), 0};
  Put16(v, protocol);
  Put32(v, 0x00012300);
  return v + Fill(optionWords * 4u, 0x01);
}

// A GTP-U header: flags (E 0x04, S 0x02, PN 0x01) and message type; with any flag set, the
// four optional bytes follow, the last one naming the first extension header type.
inline Bytes Gtp(uint8_t flags, uint8_t messageType, uint8_t firstExtension = 0) {
  Bytes v = {static_cast<uint8_t>(0x30 | flags), messageType, 0, 0, 0, 0, 0, 1};
  if (flags & 0x07) v = v + Bytes{0, 0, 0, firstExtension};
  return v;
}

// GRE with the checksum (0x80), key (0x20) and sequence (0x10) flags as given.
inline Bytes Gre(uint8_t flags, uint16_t protocol) {
  Bytes v = {flags, 0};
  Put16(v, protocol);
  if (flags & 0x80) Put32(v, 0);
  if (flags & 0x20) Put32(v, 7);
  if (flags & 0x10) Put32(v, 9);
  return v;
}

// Ethernet, IPv4 and a TCP or UDP header with payload bytes.
inline Bytes EthTcp(uint16_t sport, uint16_t dport, size_t payload = 0, const Ip4Opts& o = {}) {
  return Eth(0x0800) + Ip4(6, 20 + payload, o) + Tcp(sport, dport) + Fill(payload);
}
inline Bytes EthUdp(uint16_t sport, uint16_t dport, size_t payload = 0, const Ip4Opts& o = {}) {
  return Eth(0x0800) + Ip4(17, 8 + payload, o) + Udp(sport, dport, payload) + Fill(payload);
}

// IPv4 or IPv6 with a TCP or UDP header and the payload bytes, lengths filled in.
inline Bytes Ip4Tcp(uint16_t sport, uint16_t dport, const Bytes& payload = {},
                    const Ip4Opts& o = {}) {
  return Ip4(6, 20 + payload.size(), o) + Tcp(sport, dport) + payload;
}
inline Bytes Ip4Udp(uint16_t sport, uint16_t dport, const Bytes& payload = {},
                    const Ip4Opts& o = {}) {
  return Ip4(17, 8 + payload.size(), o) + Udp(sport, dport, payload.size()) + payload;
}
inline Bytes Ip6Tcp(uint16_t sport, uint16_t dport, const Bytes& payload = {}) {
  return Ip6(6, static_cast<uint16_t>(20 + payload.size())) + Tcp(sport, dport) + payload;
}
inline Bytes Ip6Udp(uint16_t sport, uint16_t dport, const Bytes& payload = {}) {
  return Ip6(17, static_cast<uint16_t>(8 + payload.size())) + Udp(sport, dport, payload.size()) +
         payload;
}

}  // namespace craft
