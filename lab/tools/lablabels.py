#!/usr/bin/env python3
"""The lab's labels files, and a check of a recorded run against its capture.

A labels file has one line per host and family: `ADDRESS LABEL FAMILY [START_NS END_NS]`
(comments after `#`). LABEL is Benign or Malicious. A host with several lines ran several
families one after another, each in its span (nanoseconds since the epoch, from the host's
clock, the clock the capture's timestamps come from); a flow belongs to the line whose span
holds its first packet, and a line without a span covers the whole run.

    lablabels.py check RUN.pcap [RUN.labels]   flows per labels line (a flow counted for the
                                              host that sent its first packet); exit status 1
                                              when a line has no flow or the file is malformed

Standard library only: the check reads the classic pcap format itself (microsecond or
nanosecond stamps, Ethernet frames, 802.1Q tags), IPv4 TCP and UDP.
"""

import mmap
import struct
import sys

LABELS = ("Benign", "Malicious")


class LabelsError(ValueError):
    pass


def parse(lines, source="labels"):
    """Entries (address, label, family, start_ns, end_ns) of a labels file's lines, in file
    order; start_ns and end_ns are None for a line without a span."""
    entries = []
    for lineno, line in enumerate(lines, 1):
        words = line.split("#", 1)[0].split()
        if not words:
            continue
        where = f"{source}:{lineno}"
        if len(words) not in (3, 5) or words[1] not in LABELS:
            raise LabelsError(f"{where}: expected 'ADDRESS Benign|Malicious FAMILY "
                              f"[START_NS END_NS]'")
        parts = words[0].split(".")
        if len(parts) != 4 or not all(p.isdigit() and int(p) < 256 for p in parts):
            raise LabelsError(f"{where}: not an IPv4 address: {words[0]}")
        start = end = None
        if len(words) == 5:
            if not (words[3].isdigit() and words[4].isdigit()):
                raise LabelsError(f"{where}: a span is two integers (ns since the epoch)")
            start, end = int(words[3]), int(words[4])
            if start > end:
                raise LabelsError(f"{where}: the span ends before it starts")
        entries.append((words[0], words[1], words[2], start, end))
    by_host = {}
    for e in entries:
        by_host.setdefault(e[0], []).append(e)
    for address, own in by_host.items():
        if len(own) > 1 and any(e[3] is None for e in own):
            raise LabelsError(f"{source}: {address} has several lines, so each needs a span")
        spans = sorted((e[3], e[4]) for e in own if e[3] is not None)
        for (_, end), (start, _) in zip(spans, spans[1:]):
            if start <= end:
                raise LabelsError(f"{source}: {address} has overlapping spans")
    return entries


def read(path):
    try:
        with open(path, encoding="utf-8") as f:
            return parse(f, path)
    except OSError as e:
        raise LabelsError(f"cannot read {path}: {e.strerror}") from e


def line_for(entries_of_host, first_ns):
    """The entry of one host's entries that a flow starting at first_ns belongs to, or None
    (a time between two spans, or outside every one)."""
    for e in entries_of_host:
        if e[3] is None or e[3] <= first_ns <= e[4]:
            return e
    return None


def flows(path):
    """(starter address, first packet's ns) of every IPv4 TCP/UDP flow of a pcap file: a flow
    is the unordered pair of endpoints with the protocol, started by its first packet's
    sender."""
    with open(path, "rb") as f:
        if f.read(1) == b"":
            return []
        f.seek(0)
        data = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
    try:
        return _flows(data, path)
    finally:
        data.close()


def _flows(data, path):
    if len(data) < 24:
        raise LabelsError(f"{path}: not a pcap file")
    magic = data[:4]
    formats = {b"\xd4\xc3\xb2\xa1": ("<", 1000), b"\xa1\xb2\xc3\xd4": (">", 1000),
               b"\x4d\x3c\xb2\xa1": ("<", 1), b"\xa1\xb2\x3c\x4d": (">", 1)}
    if magic not in formats:
        raise LabelsError(f"{path}: not a classic pcap file (pcapng: convert it with tcpdump)")
    order, scale = formats[magic]
    if struct.unpack_from(order + "I", data, 20)[0] != 1:
        raise LabelsError(f"{path}: only Ethernet captures are read")
    record = struct.Struct(order + "IIII")
    seen = set()
    out = []
    pos, size = 24, len(data)
    while pos + 16 <= size:
        sec, frac, caplen, _ = record.unpack_from(data, pos)
        pos += 16
        frame = pos
        pos += caplen
        if pos > size:
            break  # a cut last record
        eth = frame + 12
        ethertype = data[eth] << 8 | data[eth + 1]
        while ethertype in (0x8100, 0x88A8) and eth + 4 < pos:
            eth += 4
            ethertype = data[eth] << 8 | data[eth + 1]
        ip = eth + 2
        if ethertype != 0x0800 or ip + 20 > pos or data[ip] >> 4 != 4:
            continue
        proto = data[ip + 9]
        if proto not in (6, 17) or (data[ip + 6] & 0x1F) or data[ip + 7]:
            continue  # not TCP/UDP, or a later fragment (no ports)
        l4 = ip + (data[ip] & 0x0F) * 4
        if l4 + 4 > pos:
            continue
        a = bytes(data[ip + 12:ip + 16]) + bytes(data[l4:l4 + 2])
        b = bytes(data[ip + 16:ip + 20]) + bytes(data[l4 + 2:l4 + 4])
        key = (proto, a, b) if a < b else (proto, b, a)
        if key in seen:
            continue
        seen.add(key)
        out.append(("%d.%d.%d.%d" % tuple(a[:4]), sec * 1_000_000_000 + frac * scale))
    return out


def check(pcap, labels_path):
    """Lines of a report (one per labels entry: address, family, flows, span seconds) and
    the problems found."""
    entries = read(labels_path)
    by_host = {}
    for e in entries:
        by_host.setdefault(e[0], []).append(e)
    counts = {e: 0 for e in entries}
    outside = {}
    for address, first_ns in flows(pcap):
        own = by_host.get(address)
        if own is None:
            continue
        e = line_for(own, first_ns)
        if e is None:
            outside[address] = outside.get(address, 0) + 1
        else:
            counts[e] += 1
    report, problems = [], []
    for e in entries:
        span = "" if e[3] is None else " %.1f s" % ((e[4] - e[3]) / 1e9)
        report.append(f"{e[0]} {e[1]} {e[2]} {counts[e]} flows{span}")
        if counts[e] == 0:
            problems.append(f"{e[0]} ({e[2]}) has no flow in the capture")
    for address, n in sorted(outside.items()):
        report.append(f"{address} {n} flows outside its spans")
    return report, problems


def main(argv):
    if len(argv) not in (2, 3) or argv[0] != "check":
        print(__doc__, file=sys.stderr)
        return 2
    pcap = argv[1]
    labels_path = argv[2] if len(argv) == 3 else pcap.rsplit(".pcap", 1)[0] + ".labels"
    try:
        report, problems = check(pcap, labels_path)
    except (LabelsError, OSError) as e:
        print(f"lablabels.py: {e}", file=sys.stderr)
        return 1
    print("\n".join(report))
    for p in problems:
        print(f"lablabels.py: {pcap}: {p}", file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
