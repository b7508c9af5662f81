#!/usr/bin/env python3
"""Pads a capture so that flowanalyzer takes a checkpoint on its last packet.

    pad_capture.py IN.pcap OUT.pcap

Frames the analyser skips (ARP for Ethernet, ICMP for raw IPv4) are appended after the last
packet, then one UDP datagram, so that the file ends on the first checkpoint count above its
length (100,000 packets for a shorter one) with a retained packet. Classic pcap only.
"""
import os
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import train  # noqa: E402


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    try:
        n, target = train.pad_capture(argv[0], argv[1])
    except (train.TrainError, OSError) as e:
        print(f"pad_capture.py: {e}", file=sys.stderr)
        return 1
    print(f"{argv[1]}: {n} packets padded to {target}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
