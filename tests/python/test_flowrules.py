#!/usr/bin/env python3
"""Tests of flowanalyzer.flowrules on tiny crafted captures: which packets are IPv4 TCP/UDP
(VLAN tags, raw IPv4, fragments, other link types) and how they form flows."""

import os
import struct
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "python"))
from flowanalyzer import flowrules  # noqa: E402


def ipv4(src, dst, proto=6, sport=1000, dport=80, frag=0):
    header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 40, 0, frag, 64, proto, 0,
                         bytes(src), bytes(dst))
    return header + struct.pack("!HH", sport, dport) + bytes(16)


def ether(payload, tags=()):
    out = bytes(12)
    for tpid in tags:
        out += struct.pack("!HH", tpid, 7)
    return out + b"\x08\x00" + payload


def pcap(path, frames, link=1):
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, link))
        for k, frame in enumerate(frames):
            f.write(struct.pack("<IIII", 1000 + k, 0, len(frame), len(frame)) + frame)


A, B, C = [10, 0, 0, 1], [10, 0, 0, 2], [10, 0, 0, 3]


class FlowRulesTest(unittest.TestCase):
    def test_packets_and_flows(self):
        frames = [
            ether(ipv4(A, B)),                                  # A starts A->B
            ether(ipv4(B, A, sport=80, dport=1000), (0x8100,)),  # the reply, one tag
            ether(ipv4(A, B), (0x88A8, 0x8100)),                # stacked tags
            ether(ipv4(C, B, proto=17, sport=5, dport=53)),     # UDP from C
            ether(ipv4(C, B, frag=5)),                          # a later fragment: no ports
            ether(ipv4(C, B, proto=1)),                         # ICMP
            bytes(12) + b"\x86\xdd" + bytes(40),                # IPv6
        ]
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "c.pcap")
            pcap(path, frames)
            packets, starter = flowrules.flow_packets(path)
        ab = (bytes(A), bytes(B), 6, 1000, 80)
        cb = (bytes(C), bytes(B), 17, 5, 53)
        self.assertEqual(dict(packets), {ab: 3, cb: 1})
        self.assertEqual(starter, {ab: "10.0.0.1", cb: "10.0.0.3"})

    def test_link_types(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "c.pcap")
            for link, frame, n in ((flowrules.LINK_RAW, ipv4(A, B), 1),
                                   (flowrules.LINK_IPV4, ipv4(A, B), 1),
                                   (113, bytes(16) + ipv4(A, B), 0)):  # not read
                pcap(path, [frame], link)
                self.assertEqual(len(list(flowrules.ipv4_packets(path))), n, link)
            with open(path, "wb") as f:
                f.write(b"\x0a\x0d\x0d\x0a" + bytes(40))
            with self.assertRaisesRegex(flowrules.CaptureError, "pcapng"):
                list(flowrules.ipv4_packets(path))


if __name__ == "__main__":
    unittest.main()
