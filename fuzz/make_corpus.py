#!/usr/bin/env python3
"""Writes the fuzzer's seed corpus (fuzz/corpus/): a few crafted packets, each file one
byte naming the link type (index into the fuzzer's table) followed by the packet."""
import os
import struct

LINK = {1: 0, 113: 1, 276: 2, 0: 3, 108: 4, 12: 5, 229: 9}


def eth(t):
    return bytes([2, 0, 0, 0, 0, 2, 2, 0, 0, 0, 0, 1]) + struct.pack("!H", t)


def ip4(proto, payload, frag=0):
    return struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(payload), 1, frag, 64, proto, 0,
                       bytes([192, 0, 2, 1]), bytes([198, 51, 100, 7])) + payload


def ip6(nh, payload, plen=None):
    return struct.pack("!IHBB", 0x60000000, len(payload) if plen is None else plen, nh, 64) + \
        bytes(range(32)) + payload


def tcp(s, d, opts=b"", payload=b""):
    return struct.pack("!HHIIBBHHH", s, d, 1, 0, (5 + len(opts) // 4) << 4, 0x18, 65535, 0,
                       0) + opts + payload


def udp(s, d, payload=b""):
    return struct.pack("!HHHH", s, d, 8 + len(payload), 0) + payload


def tag(inner):
    return struct.pack("!HH", 7, inner)


inner = eth(0x0800) + ip4(6, tcp(1234, 80, payload=b"GET /"))
seeds = {
    "eth-tcp": (1, eth(0x0800) + ip4(6, tcp(40000, 443, bytes([2, 4, 5, 0xb4, 1, 1, 4, 2]),
                                            b"hello"))),
    "eth-udp-dns": (1, eth(0x0800) + ip4(17, udp(5353, 5353, b"\0" * 12))),
    "qinq-vxlan": (1, eth(0x88A8) + tag(0x8100) + tag(0x0800) +
                   ip4(17, udp(50000, 4789, bytes([8, 0, 0, 0, 0, 0, 42, 0]) + inner))),
    "mpls-pppoe": (1, eth(0x8847) + struct.pack("!I", 16 << 12 | 0x100 | 64) +
                   ip4(17, udp(1, 2, b"x"))),
    "pppoe": (1, eth(0x8864) + bytes([0x11, 0, 0, 1, 0, 30]) + struct.pack("!H", 0x21) +
              ip4(6, tcp(1, 2))),
    "gre-geneve": (1, eth(0x0800) + ip4(47, struct.pack("!BBH", 0x20, 0, 0x0800) + b"\0\0\0\7" +
                                        ip4(17, udp(1, 6081, bytes([1, 0, 0x65, 0x58, 0, 0, 1, 0])
                                                    + b"\1" * 4 + inner)))),
    "gtp-ipv6": (1, eth(0x0800) + ip4(17, udp(2152, 2152, bytes([0x34, 255, 0, 0, 0, 0, 0, 1, 0,
                                                                 0, 0, 0x85, 1, 0, 0, 0]) +
                                              ip6(6, tcp(1, 2))))),
    "ipv6-ext-frag": (1, eth(0x86DD) + ip6(0, bytes([44, 0, 1, 4, 0, 0, 0, 0]) +
                                           bytes([17, 0, 0, 1, 0, 0, 0, 9]) + udp(1, 2))),
    "ipv6-jumbo": (1, eth(0x86DD) + ip6(0, bytes([6, 0, 0xC2, 4, 0, 0, 0, 28]) + tcp(1, 2), 0)),
    "ip4-fragment": (1, eth(0x0800) + ip4(17, udp(1, 2, b"abc"), 0x2000)),
    "sll-tcp-cut": (113, bytes(14) + struct.pack("!H", 0x0800) + ip4(6, tcp(1, 2))[:30]),
    "sll2-udp": (276, struct.pack("!H", 0x0800) + bytes(18) + ip4(17, udp(68, 67))),
    "null-ipv6": (0, struct.pack("<I", 30) + ip6(17, udp(546, 547))),
    "loop-ipv4": (108, struct.pack("!I", 2) + ip4(1, b"\x08\0\0\0")),
    "raw-ip-in-ip": (12, ip4(4, ip4(41, ip6(6, tcp(22, 2222))))),
    "raw-ipv6": (229, ip6(17, udp(443, 50000, b"q" * 10))),
}

out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
os.makedirs(out, exist_ok=True)
for name, (link, packet) in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(bytes([LINK[link]]) + packet)
