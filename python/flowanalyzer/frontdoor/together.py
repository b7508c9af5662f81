"""--together: the host findings over the flows of several captures of one network (the parts
of a split capture, a day of rotated files) as one timeline. Each capture is analysed on its
own first (in parallel); only their flows tables are joined here, and one findings.csv (and
findings.jsonl) goes beside their work directories, with the captures each finding spans.

A connection that runs across the cut between two parts is a row of each part's table, and
the later row begins with whatever packet followed the cut, often the server's: taken alone
it makes the server the client of its clients' ports. Such rows are joined into one before
the hosts are judged (joined_across_cuts)."""

import os

import numpy as np

from flowanalyzer import flowtable
from flowanalyzer.frontdoor import hostfindings, outputs, summary, workdir

# the ISO times are not carried: the nanoseconds say the same, and a joined row's last time
# is made anew
CARRIED = [c for c in flowtable.COLUMNS if c not in ("first_time", "last_time")] + ["flow_label"]
# The longest silence of a connection across a cut for its two rows to be joined: the last
# packet of the earlier part's row and the first of the later part's row at most this far
# apart (so the earlier row was still active this close to its part's end, the later began
# this close to its part's start). 60 s is TCP's TIME_WAIT (twice the segment lifetime of
# common stacks): within it a client does not open a new connection on the same address and
# port pair, so two rows of one pair that close are one conversation; held-open connections
# (keep-alives, slow senders) fall silent for seconds to tens of seconds. Rotated files can
# be hours apart: a pair met again that late is a new conversation and stays a row of its own.
CUT_GAP_NS = 60 * 10**9
SUMMED = ("packets", "bytes", "payload_bytes", "syn", "synack", "rst", "fin")
SIDED = (("fwd_packets", "bwd_packets"), ("fwd_bytes", "bwd_bytes"),
         ("fwd_payload_bytes", "bwd_payload_bytes"), ("fwd_rst", "bwd_rst"))
SYN, ACK, RST = 0x02, 0x10, 0x04


def joined(works):
    """The flows tables of the work directories that have one, as one table ordered by first
    packet, with "capture": the index of the work directory of each flow."""
    parts, index = [], []
    for k, work in enumerate(works):
        path = os.path.join(work, "flows.csv")
        if os.path.exists(path):
            t = flowtable.load(path)
            parts.append(t)
            index.append(np.full(flowtable.size(t), k, dtype=np.int64))
    if not parts:
        return None
    carried = [c for c in CARRIED if all(c in p for p in parts)]
    table = {c: np.concatenate([p[c] for p in parts]) for c in carried}
    table["capture"] = np.concatenate(index)
    table, table["rows"] = joined_across_cuts(table)
    order = np.argsort(table["first_ns"], kind="stable")
    return {c: v[order] for c, v in table.items()}


def _codes(*columns):
    """Dense integer codes of the values of equal-length columns, shared by all of them."""
    values = np.concatenate([np.asarray(c) for c in columns])
    codes = np.unique(values, return_inverse=True)[1].astype(np.int64)
    return np.split(codes, len(columns))


def joined_across_cuts(table):
    """(table, rows): the rows of captures that are one connection cut between them joined
    into one: same protocol and address and port pair (either way round), rows of different
    captures next to each other in time (a capture in between where the pair is silent counts
    as no row: rotated files can be seconds long), the later row's first packet at most
    CUT_GAP_NS after the earlier row's last, and not a new connection (a SYN after a
    connection that got further than its SYN). The joined row keeps the earlier row's key,
    client, first time, first flags and handshake (completed across the cut when the later
    row begins with the client's ACK of a SYN+ACK); counts and flag counts are summed, each
    side's to its side; its flow label is the first judged row's (a later row's verdict is of
    a connection's middle, judged as if it began there). rows: per row of the new table, the
    list of the captures it was joined from ("capture" stays the first)."""
    n = len(table["first_ns"])
    capture = table["capture"]
    if n == 0 or len(np.unique(capture)) < 2:
        return table, _each_alone(capture)
    first, last = np.asarray(table["first_ns"]), np.asarray(table["last_ns"])
    starts = np.full(int(capture.max()) + 1, np.iinfo(np.int64).max)
    np.minimum.at(starts, capture, first)
    rank = np.argsort(np.argsort(starts, kind="stable"), kind="stable")[capture]
    src, dst = _codes(table["src_ip"], table["dst_ip"])
    src = src * 65536 + np.asarray(table["src_port"])
    dst = dst * 65536 + np.asarray(table["dst_port"])
    low, high = np.minimum(src, dst), np.maximum(src, dst)
    proto = hostfindings.texts(table["protocol"]) == "TCP"  # TCP or UDP
    order = np.lexsort((first, rank, proto, high, low))
    a, b = order[:-1], order[1:]
    flags = np.asarray(table["first_flags"])
    bare_syn = (flags & (SYN | ACK)) == SYN
    new_connection = bare_syn[b] & ~(bare_syn[a] & (np.asarray(table["synack"])[a] == 0))
    link = ((low[a] == low[b]) & (high[a] == high[b]) & (proto[a] == proto[b])
            & (rank[b] > rank[a]) & (first[b] >= last[a]) & (first[b] - last[a] <= CUT_GAP_NS)
            & ~new_connection)
    if not link.any():
        return table, _each_alone(capture)
    group = np.empty(n, dtype=np.int64)
    group[order] = np.cumsum(np.r_[True, ~link]) - 1
    groups = int(group.max()) + 1
    head = order[np.r_[True, ~link]]  # each group's first row: groups are runs of the order
    out = {c: np.asarray(v)[head] for c, v in table.items()}
    for c in SUMMED:
        if c in table:
            out[c] = np.bincount(group, weights=table[c], minlength=groups).astype(np.int64)
    same = src == src[head][group]
    for fwd, bwd in SIDED:
        if fwd in table and bwd in table:
            mine = np.where(same, table[fwd], table[bwd])
            theirs = np.where(same, table[bwd], table[fwd])
            out[fwd] = np.bincount(group, weights=mine, minlength=groups).astype(np.int64)
            out[bwd] = np.bincount(group, weights=theirs, minlength=groups).astype(np.int64)
    latest = np.full(groups, np.iinfo(np.int64).min)
    np.maximum.at(latest, group, last)
    out["last_ns"] = latest
    if "handshake" in out:  # a handshake closed by the next part's first packet, the ACK
        second = order[1:][link]
        second = second[np.unique(group[second], return_index=True)[1]]
        g = group[second]
        closing = ((np.asarray(table["syn"])[head[g]] > 0)
                   & (np.asarray(table["synack"])[head[g]] > 0)
                   & ((flags[second] & (SYN | ACK | RST)) == ACK)
                   & (np.asarray(table["client_ip"])[second] == out["client_ip"][g]))
        out["handshake"][g[closing]] = 1
    if "flow_label" in table:  # the first judged row's: the flow model saw the opening there
        label = np.asarray(table["flow_label"])
        judged = order[label[order] != ""]
        first_judged = judged[np.unique(group[judged], return_index=True)[1]]
        out["flow_label"] = np.full(groups, "", dtype=label.dtype)
        out["flow_label"][group[first_judged]] = label[first_judged]
    members = [[] for _ in range(groups)]
    for g, c in zip(group[order].tolist(), capture[order].tolist()):
        members[g].append(c)
    rows = np.empty(groups, dtype=object)
    rows[:] = members
    return out, rows


def _each_alone(capture):
    rows = np.empty(len(capture), dtype=object)
    rows[:] = [[c] for c in capture.tolist()]
    return rows


def run(output, names, model_dir, say, failed=()):
    """Writes output/findings.csv over the captures analysed into output/NAME (those named in
    failed, or whose work directory says FAILED, left out and named); returns the findings."""
    failed = [n for n in names if n in failed
              or os.path.exists(os.path.join(output, n, workdir.FAILED))]
    names = [n for n in names if n not in failed]
    works = [os.path.join(output, n) for n in names]
    table = joined(works)
    left_out = f"  failed, not judged: {', '.join(failed)}" if failed else ""
    if table is None:
        say("together: no capture was analysed, no findings")
        if left_out:
            say(left_out)
        return []
    labels = table.get("flow_label", np.full(flowtable.size(table), ""))
    codes = np.where(labels == "Malicious", 1, np.where(labels == "Benign", 0, -1))
    result, notes = hostfindings.find(table, model_dir, codes.astype(np.int8))
    for f in result.findings:
        spans = sorted({k for r in table["rows"][result.finding == f.id] for k in r})
        f.captures = " ".join(names[k] for k in spans)
    path = os.path.join(output, "findings.csv")
    outputs.write_findings(path, result.findings, extra=("captures",))
    for note in notes:
        say(f"  note: {note}")
    rows = sum(len(r) for r in table["rows"])
    cut = rows - flowtable.size(table)
    say(f"together: {summary.count(len(names), 'capture')}, "
        f"{summary.count(rows, 'flow')}" + (f", {cut:,} of them the rest of a connection cut "
                                            "between parts" if cut else "") + ", "
        f"{summary.count(len(result.findings), 'host finding')}"
        + (":" if result.findings else ""))
    for line in summary.finding_lines(result.findings):
        say(f"  {line}")
    if left_out:
        say(left_out)
    say(f"  findings: {path}, findings.jsonl")
    return result.findings
