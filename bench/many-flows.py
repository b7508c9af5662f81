#!/usr/bin/env python3
"""Writes a capture of many short TCP flows for timing the packet path: 1,500,000 54-byte
frames over 280,000 flows between clients 10.x.y.z and 192.0.2.1 port 443 (new flows spread
through the file, later packets of random earlier flows, 40 % of them replies), an ARP frame
at each checkpoint count so that no checkpoint is taken.

Usage: bench/many-flows.py OUT.pcap"""
import random
import struct
import sys

PACKETS = 1_500_000
FLOWS = 280_000
CHECKPOINTS = {100_000, 500_000, 1_000_000, 1_500_000}


def main(path):
    rng = random.Random(5)
    tcp = bytearray(54)
    tcp[12:14] = b"\x08\x00"
    tcp[14] = 0x45
    tcp[16:18] = struct.pack(">H", 40)
    tcp[22] = 64
    tcp[23] = 6
    tcp[46] = 0x50
    tcp[47] = 0x10
    arp = bytearray(42)
    arp[12:14] = b"\x08\x06"
    server = bytes([192, 0, 2, 1])
    made = 0
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 262144, 1))
        for n in range(1, PACKETS + 1):
            t = 1700000000 * 1000000 + n * 20
            if n in CHECKPOINTS:
                f.write(struct.pack("<IIII", t // 1000000, t % 1000000, 42, 42))
                f.write(arp)
                continue
            if made < FLOWS and (made == 0 or rng.random() < FLOWS / PACKETS * 1.05):
                i = made
                made += 1
            else:
                i = rng.randrange(made)
            client = bytes([10, (i >> 16) & 255, (i >> 8) & 255, i & 255])
            port = 1024 + (i * 7919) % 60000
            reply = rng.random() < 0.4
            tcp[26:30] = server if reply else client
            tcp[30:34] = client if reply else server
            tcp[34:36] = struct.pack(">H", 443 if reply else port)
            tcp[36:38] = struct.pack(">H", port if reply else 443)
            f.write(struct.pack("<IIII", t // 1000000, t % 1000000, 54, 54))
            f.write(tcp)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(sys.argv[1])
