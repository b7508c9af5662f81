"""The lab's recorded runs as the host model sees them: flows tables, labels, per-flow verdicts.

A run NAME in a directory has NAME.pcap and NAME.labels (lab/broad.sh), and, made from them by
prepare(): NAME.flows.csv (the padding tool's flows table) and NAME_flow_stats.csv (the
analyser's statistics of every flow it judged, run on the padded capture).

A labels line is "address label family", optionally followed by "start_ns end_ns": the span
in which that host ran that family. A flow belongs to the line of its client whose span holds
its first packet (a line without a span holds the whole run).
"""

import csv
import os
import shutil
import subprocess
import tempfile

import numpy as np

INT_COLUMNS = ("src_port", "dst_port", "client_port", "packets", "fwd_packets", "bwd_packets",
               "bytes", "fwd_bytes", "bwd_bytes", "payload_bytes", "fwd_payload_bytes",
               "bwd_payload_bytes", "first_ns", "last_ns", "syn", "synack", "rst", "fin",
               "fwd_rst", "bwd_rst", "first_flags", "handshake")


class LabError(Exception):
    pass


def read_flows_csv(path):
    """A flows table as a dict of arrays (numbers as int64, the rest as strings)."""
    with open(path, newline="", encoding="utf-8") as f:
        reader = csv.reader(f)
        header = next(reader, None)
        if not header or "first_ns" not in header:
            raise LabError(f"{path}: not a flows table")
        rows = list(reader)
    cols = list(zip(*rows)) if rows else [()] * len(header)
    out = {}
    for name, values in zip(header, cols):
        if name in INT_COLUMNS:
            out[name] = np.array(values, dtype=np.int64) if values else np.zeros(0, np.int64)
        else:
            out[name] = np.array(values, dtype=str) if values else np.zeros(0, dtype=str)
    return out


def read_labels(path):
    """Address -> list of (label, family, start_ns or None, end_ns or None)."""
    lines = {}
    with open(path, encoding="utf-8") as f:
        for lineno, line in enumerate(f, 1):
            words = line.split("#", 1)[0].split()
            if not words:
                continue
            if len(words) not in (3, 5) or words[1] not in ("Benign", "Malicious"):
                raise LabError(f"{path}:{lineno}: expected 'address label family [start end]'")
            span = (int(words[3]), int(words[4])) if len(words) == 5 else (None, None)
            lines.setdefault(words[0], []).append((words[1], words[2]) + span)
    return lines


def flow_families(flows, labels):
    """Per flow its label (1 Malicious, 0 Benign, -1 none) and family ("" where none)."""
    n = len(flows["first_ns"])
    label = np.full(n, -1, dtype=np.int8)
    family = np.full(n, "", dtype=object)
    client = flows["client_ip"]
    first = flows["first_ns"]
    for address, lines in labels.items():
        mine = client == address
        if not mine.any():
            continue
        for lab, fam, start, end in lines:
            sel = mine if start is None else mine & (first >= start) & (first <= end)
            label[sel] = 1 if lab == "Malicious" else 0
            family[sel] = fam
    return label, family.astype(str)


def pad_tool(binary):
    return os.environ.get("FLOWANALYZER_PAD") or os.path.join(
        os.path.dirname(os.path.abspath(binary)), "flowanalyzer-pad")


def prepare(binary, capture):
    """Writes NAME.flows.csv and NAME_flow_stats.csv beside the capture unless both are newer
    than it: one padding run that writes the table, the analyser on the padded copy (a neutral
    model: only its statistics are used)."""
    binary = os.path.abspath(binary)
    base = capture[:-len(".pcap")]
    table, stats = base + ".flows.csv", base + "_flow_stats.csv"
    if all(os.path.exists(p) and os.path.getmtime(p) >= os.path.getmtime(capture)
           for p in (table, stats)):
        return "cached"
    with tempfile.TemporaryDirectory(prefix="hostlab-") as work:
        os.makedirs(os.path.join(work, "packets"))
        params = os.path.join(work, "ml", "parameters")
        os.makedirs(params)
        for name, text in (("weights.txt", "0\n" * 39), ("intercept.txt", "0\n"),
                           ("mean.txt", "0\n" * 39), ("std.txt", "1\n" * 39)):
            with open(os.path.join(params, name), "w") as f:
                f.write(text)
        padded = os.path.join(work, "packets", "flows.pcap")
        proc = subprocess.run([pad_tool(binary), "--flows", table + ".part", capture, padded],
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, text=True, check=False)
        if proc.returncode != 0:
            raise LabError(f"padding {capture}: {proc.stderr.strip()}")
        with open(os.path.join(work, "run.log"), "wb") as log:
            proc = subprocess.run([binary, "-ifLiveCapture=false", "-fname=flows",
                                   "-maxNumPackets=0"], cwd=work, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=log, check=False,
                                  env=dict(os.environ, TZ="UTC"))
        out = os.path.join(work, "flowOutput", "flows_flow_stats.csv")
        if proc.returncode != 0 or not os.path.exists(out):
            raise LabError(f"the analyser on {capture}: status {proc.returncode}")
        shutil.copyfile(out, stats + ".part")
    os.replace(stats + ".part", stats)
    os.replace(table + ".part", table)
    return "made"


def _port(text):
    digits = ""
    for c in text:
        if not c.isdigit():
            break
        digits += c
    return int(digits or 0)


def read_flow_stats(path, flows):
    """The analyser's statistics CSV matched to the table: (index into the table per CSV row,
    -1 where no flow matches; the CSV's header; its rows as lists of strings)."""
    with open(path, newline="", encoding="utf-8") as f:
        reader = csv.reader(f)
        header = next(reader)
        rows = list(reader)
    h = {name: i for i, name in enumerate(header)}
    by_key = {k: i for i, k in enumerate(flows["flow"].tolist())}
    by_tuple = {t: i for i, t in enumerate(zip(
        flows["src_ip"].tolist(), flows["dst_ip"].tolist(), flows["protocol"].tolist(),
        flows["src_port"].tolist(), flows["dst_port"].tolist()))}
    index = np.full(len(rows), -1, dtype=np.int64)
    for r, row in enumerate(rows):
        i = by_key.get(row[h["fiveTuple"]])
        if i is None:
            i = by_tuple.get((row[h["srcIP"]], row[h["dstIP"]], row[h["protocol"]],
                              _port(row[h["srcPort"]]), _port(row[h["dstPort"]])), -1)
        index[r] = i
    return index, header, rows
