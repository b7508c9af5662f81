#!/usr/bin/env python3
"""Writes the fuzz targets' seeds (fuzz/corpus/<target>/): for the decoder a few crafted
packets, each file one byte naming the link type (index into the target's table) followed by
the packet; for the others a few inputs in each target's own form."""
import os
import random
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

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    out = os.path.join(HERE, "corpus", target)
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)


for name, (link, packet) in seeds.items():
    write("decoder", name, bytes([LINK[link]]) + packet)


# csv_field: fields as the target's data provider reads strings, each ended by a backslash and
# one more byte (a backslash of the field doubled).
def row(*fields):
    return b"".join(f.replace(b"\\", b"\\\\") + b"\\\n" for f in fields)


write("csv_field", "tuple-and-numbers",
      row(b"192.0.2.1--198.51.100.7--TCP--443(https)--40000", b"192.0.2.1", b"TCP",
          b"443(https)", b"1500000000.000000", b"0.666667", b""))
write("csv_field", "quoted", row(b"a,b", b'say "hi"', b"line\r\nbreak", b"\\.", b" lead",
                                 b"\xc2\xa0nbsp", b"\xe3\x80\x80wide", b"\xe2\x80"))

# options: the arguments separated by NUL bytes.
for name, args in {
    "every-option": [b"-ifLiveCapture=false", b"--fname", b"capture_1", b"-maxNumPackets=0x_ff",
                     b"-ifLocalIPKnown", b"-localIP=192.0.2.1", b"rest"],
    "numbers": [b"-maxNumPackets", b"-0b1_0", b"--maxNumPackets=0o17", b"-maxNumPackets=017",
                b"-maxNumPackets=9223372036854775807"],
    "range": [b"-maxNumPackets=-9223372036854775809"],
    "bad-bool": [b"-ifLocalIPKnown=yes"],
    "end": [b"-ifLiveCapture", b"--", b"-fname=x", b"-"],
    "unknown": [b"--fname=\xff\x01\n", b"-h2", b"-help"],
}.items():
    write("options", name, b"\0".join(args))


# model_words: parameter-file texts; 0xFF n1 n2 c stands for n1*256+n2 copies of c.
def run(n, c):
    return b"\xff" + struct.pack("!H", n) + c


write("model_words", "numbers",
      b"0.5 -1.25e-3\n0x1.8p3\t1_000 +inf NaN -Infinity 1e39 1e-46 0x1p-149\xc2\xa0"
      b"3.4028235e38\xe2\x80\x833.4028236e38\xe3\x80\x80-0 .5 5. 1e+0_1 0x_1p0\r\n")
write("model_words", "bad-words", b"1__0 _1 1_ 0x1 1e 1e+ -nan 0x.p1 1.2.3 \xe2\x80 \xc2")
write("model_words", "longest-word", run(65535, b"1") + b" 2 " + run(65534, b"3") + b"\xe2\x80\x80")
write("model_words", "chunk-edges",
      run(16383, b" ") + b"\xe2\x80\x83" + b"7 " + run(16380, b"\t") + b"1.5e1\xc2\x85" + b"42")

# flow_table: packet sequences (the target reads its input from both ends).
for name, (seed, size) in {"short": (1, 300), "many-flows": (2, 1000), "long": (3, 600)}.items():
    rng = random.Random(seed)
    write("flow_table", name, bytes(rng.randrange(256) for _ in range(size)))
# A burst of 1024 new flows (the table grows past its first size), then a few packets. Read
# from the end: the mode, the start time, the burst mark 0xB5, 2^(2 + 8) packets, the port.
rng = random.Random(4)
write("flow_table", "burst-1024",
      bytes(rng.randrange(256) for _ in range(60)) +
      struct.pack("<H", 40000) + bytes([8, 0xB5]) + struct.pack("<Q", 1700000000) + b"\x00")


# capture_file: the mode byte, the header byte (see the target), then the records; or raw.
def record(frame, sec=1700000000, frac=0, caplen=None, length=None, big=False):
    e = ">" if big else "<"
    return struct.pack(e + "IIII", sec, frac, len(frame) if caplen is None else caplen,
                       len(frame) if length is None else length) + frame


frames = [inner, eth(0x0800) + ip4(17, udp(5353, 53, b"\0" * 12)), eth(0x0806) + bytes(28)]
# little-endian, microseconds, snap length 1514, Ethernet; read size 7
write("capture_file", "three-frames",
      bytes([2 << 2, 2 << 3]) + b"".join(record(f, frac=i) for i, f in enumerate(frames)))
# big-endian, nanoseconds, snap length 60: the second frame is above it; read size 1
write("capture_file", "over-snaplen-big-endian",
      bytes([0, 1 | 4 | 1 << 3])
      + b"".join(record(f[:60], frac=999999999, big=True) for f in frames)
      + record(inner, big=True))
# the last record cut in its frame; nanosecond precision
write("capture_file", "cut-frame",
      bytes([2 | 5 << 2, 2 << 3]) + record(frames[1], sec=0xffffffff, frac=0x80000000) +
      record(frames[0])[:30])
# raw: a whole file, header and all
write("capture_file", "raw-file",
      bytes([1 | 7 << 2]) + struct.pack("<IHHiIII", 0xa1b23c4d, 2, 4, 0, 0, 0, 113) +
      record(bytes(14) + struct.pack("!H", 0x0800) + ip4(6, tcp(1, 2)), caplen=60, length=40))
# through a pipe: frames across reads of 7 bytes; the last record cut in its header
write("capture_file", "pipe-three-frames",
      bytes([64 | 2 << 2, 2 << 3]) + b"".join(record(f, frac=i) for i, f in enumerate(frames)))
write("capture_file", "pipe-cut-header",
      bytes([64 | 2 | 3 << 2, 4 | 2 << 3]) + record(frames[2], big=True) +
      record(frames[0], big=True)[:9])
