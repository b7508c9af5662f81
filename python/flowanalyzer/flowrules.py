"""Classic pcap files and the IPv4 packets in them, where Python must read a capture itself:
the training's count of the packets to and from labelled hosts (Ethernet with any number of
VLAN tags, or raw IPv4; not tunnels).

Flows are never formed here: the padding tool's flows table (flowanalyzer-pad --flows, read by
flowanalyzer.flowtable) has them as the analyser makes them, from its own decoder and rules.
"""

import struct

PCAP_MAGICS = {  # magic as read little-endian -> (byte order, nanosecond stamps)
    0xA1B2C3D4: ("<", False), 0xA1B23C4D: ("<", True),
    0xD4C3B2A1: (">", False), 0x4D3CB2A1: (">", True),
}
LINK_ETHERNET, LINK_RAW, LINK_IPV4 = 1, 101, 228
VLAN_TYPES = (0x8100, 0x88A8, 0x9100)  # 802.1Q and the stacked tags' types


class CaptureError(Exception):
    """A file that is not a capture this module reads; the text names it."""


def read_pcap_header(data, path):
    """Returns (byte order, nanosecond, link type) of a classic pcap file's contents."""
    if len(data) < 24:
        raise CaptureError(f"{path}: too short for a capture file")
    magic = struct.unpack("<I", data[:4])[0]
    if magic == 0x0A0D0D0A:
        raise CaptureError(f"{path}: pcapng is not supported here; convert it first "
                           f"(tcpdump -r {path} -w out.pcap)")
    if magic not in PCAP_MAGICS:
        raise CaptureError(f"{path}: not a pcap file")
    order, nano = PCAP_MAGICS[magic]
    link = struct.unpack(order + "I", data[20:24])[0] & 0xFFFF
    return order, nano, link


def pcap_records(data, order):
    """Yields (offset, sec, frac, caplen) of every record; stops at a cut-off record."""
    off, n = 24, len(data)
    rec = struct.Struct(order + "IIII")
    while off + 16 <= n:
        sec, frac, caplen, _ = rec.unpack_from(data, off)
        if off + 16 + caplen > n:
            break
        yield off, sec, frac, caplen
        off += 16 + caplen


def ipv4_offset(data, start, end, link):
    """Offset of the IPv4 header in the frame data[start:end], or None: after the Ethernet
    header and every VLAN tag, or at the start of a raw IPv4 frame."""
    if link in (LINK_RAW, LINK_IPV4):
        at = start
    elif link == LINK_ETHERNET:
        if end - start < 14:
            return None
        etype = struct.unpack_from("!H", data, start + 12)[0]
        at = start + 14
        while etype in VLAN_TYPES and at + 4 <= end:
            etype = struct.unpack_from("!H", data, at + 2)[0]
            at += 4
        if etype != 0x0800:
            return None
    else:
        return None
    if at + 20 > end or data[at] >> 4 != 4:
        return None
    return at


def address_text(raw):
    return ".".join(str(b) for b in raw)
