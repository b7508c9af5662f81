"""The analyser's flow rules where Python must know them: classic pcap files, the IPv4 TCP and
UDP packets in them, and flows as the analyser makes them in its default direction mode (a
five-tuple and its reverse are one flow, started by the sender of its first packet).

The front door gets the flows of a capture from the padding tool's flows table, which the
analyser's own decoder makes; this reader is for the training's quick counts over the lab's
captures (Ethernet with any number of VLAN tags, or raw IPv4), not for tunnels.
"""

import collections
import struct

PCAP_MAGICS = {  # magic as read little-endian -> (byte order, nanosecond stamps)
    0xA1B2C3D4: ("<", False), 0xA1B23C4D: ("<", True),
    0xD4C3B2A1: (">", False), 0x4D3CB2A1: (">", True),
}
LINK_ETHERNET, LINK_RAW, LINK_IPV4 = 1, 101, 228
VLAN_TYPES = (0x8100, 0x88A8, 0x9100)  # 802.1Q and the stacked tags' types
TCP, UDP = 6, 17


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


def ipv4_packets(path):
    """Yields (src, dst, protocol, src_port, dst_port) of every IPv4 TCP or UDP packet of a
    capture that is not a later fragment (addresses as 4 bytes)."""
    with open(path, "rb") as f:
        data = f.read()
    order, _, link = read_pcap_header(data, path)
    for off, _, _, caplen in pcap_records(data, order):
        start = off + 16
        end = start + caplen
        s = ipv4_offset(data, start, end, link)
        if s is None:
            continue
        proto = data[s + 9]
        ihl = (data[s] & 15) * 4
        if proto not in (TCP, UDP) or s + ihl + 4 > end:
            continue
        if struct.unpack_from("!H", data, s + 6)[0] & 0x1FFF:
            continue  # a later fragment has no ports
        sp, dp = struct.unpack_from("!HH", data, s + ihl)
        yield data[s + 12:s + 16], data[s + 16:s + 20], proto, sp, dp


def address_text(raw):
    return ".".join(str(b) for b in raw)


def flow_packets(path):
    """(flow key tuple -> packets, flow key tuple -> the address that started it) over every
    IPv4 TCP/UDP flow of a capture, in the default direction mode."""
    packets, starter = collections.Counter(), {}
    for src, dst, proto, sp, dp in ipv4_packets(path):
        key, rev = (src, dst, proto, sp, dp), (dst, src, proto, dp, sp)
        if rev in packets:
            key = rev
        elif key not in packets:
            starter[key] = address_text(src)
        packets[key] += 1
    return packets, starter
