#!/usr/bin/env python3
"""Tests of flowanalyzer.flowrules on tiny crafted captures: where the IPv4 header of a frame
is (VLAN tags, raw IPv4, other link types)."""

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


def offsets(path):
    """The IPv4 source address of every record of a capture, None where there is none."""
    with open(path, "rb") as f:
        data = f.read()
    order, _, link = flowrules.read_pcap_header(data, path)
    out = []
    for off, _, _, caplen in flowrules.pcap_records(data, order):
        at = flowrules.ipv4_offset(data, off + 16, off + 16 + caplen, link)
        out.append(None if at is None else flowrules.address_text(data[at + 12:at + 16]))
    return out


class FlowRulesTest(unittest.TestCase):
    def test_ipv4_behind_vlan_tags(self):
        frames = [
            ether(ipv4(A, B)),                                   # no tag
            ether(ipv4(B, A, sport=80, dport=1000), (0x8100,)),  # one tag
            ether(ipv4(C, B), (0x88A8, 0x8100)),                 # stacked tags
            ether(ipv4(C, B, proto=17), (0x9100,)),
            bytes(12) + b"\x86\xdd" + bytes(40),                # IPv6
            bytes(12) + b"\x81\x00\x00\x07",                   # a tag and nothing behind it
        ]
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "c.pcap")
            pcap(path, frames)
            self.assertEqual(offsets(path), ["10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.3",
                                             None, None])

    def test_link_types(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "c.pcap")
            for link, frame, found in ((flowrules.LINK_RAW, ipv4(A, B), "10.0.0.1"),
                                       (flowrules.LINK_IPV4, ipv4(A, B), "10.0.0.1"),
                                       (113, bytes(16) + ipv4(A, B), None)):  # not read
                pcap(path, [frame], link)
                self.assertEqual(offsets(path), [found], link)
            with open(path, "wb") as f:
                f.write(b"\x0a\x0d\x0d\x0a" + bytes(40))
            with self.assertRaisesRegex(flowrules.CaptureError, "pcapng"):
                offsets(path)


if __name__ == "__main__":
    unittest.main()
