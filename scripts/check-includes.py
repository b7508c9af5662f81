#!/usr/bin/env python3
"""Checks that no #include runs back up a layer and that the project's headers include one
another without a loop. Run from anywhere; exits 1 and lists the offences when there are any.

A folder may include its own headers and those of the layers below it, as listed in LAYERS
(every folder's list is closed over: what a layer below may include, it may include too).
Tests, benchmarks and fuzz targets stand above everything. Only the capture layer and the
folders above it (pkg, padCapture) include libpcap's headers."""
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Folder -> the folders right below it.
LAYERS = {
    "platform": [],
    "timepoint": [],
    "textform": ["timepoint", "platform"],
    "logger": ["textform", "platform"],
    "flags": ["textform", "platform"],
    "decoder": ["textform"],
    "capture": ["decoder", "timepoint", "platform"],
    "pkg/constants": [],
    "pkg/slots": [],
    "pkg/common": ["pkg/slots", "timepoint", "platform"],
    "pkg/ml": ["pkg/common", "logger"],
    "pkg/statsFile": ["pkg/common", "logger"],
    "pkg/outOfMemory": ["logger"],
    "pkg/packetAnalyzer": ["pkg/ml", "pkg/statsFile", "pkg/outOfMemory", "pkg/constants",
                           "capture", "decoder", "logger"],
    "pkg": ["pkg/packetAnalyzer", "flags"],
    "padCapture": ["pkg/packetAnalyzer"],
    "verdictReader": ["pkg/slots", "platform"],
}
# Within a folder, where its files form layers of their own: the headers, lowest first (a
# .cpp file stands at its header's place).
FILE_LAYERS = {
    "pkg/packetAnalyzer": ["flowTuple", "packetSummary", "outboundIP", "flowTable", "flowUpdate",
                           "analyzerState", "rowCodec", "checkpoint", "reporter", "packetAnalyzer"],
}
FILE_ALIASES = {}
TOP = ("tests", "bench", "fuzz")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
# libpcap's headers: only the capture layer and the folders above it include them.
PCAP = re.compile(r'^\s*#\s*include\s+<pcap[/.]')
PCAP_FOLDERS = ("capture", "pkg", "padCapture")


def below(folder, seen=None):
    seen = set() if seen is None else seen
    for lower in LAYERS[folder]:
        if lower not in seen:
            seen.add(lower)
            below(lower, seen)
    return seen


def folder_of(path):
    d = os.path.dirname(path)
    while d and d not in LAYERS:
        d = os.path.dirname(d)
    return d or None


def sources():
    for top in list(LAYERS) + list(TOP):
        base = os.path.join(ROOT, top)
        if not os.path.isdir(base):
            continue
        for name in sorted(os.listdir(base)):
            rel = os.path.join(top, name)
            if name.endswith((".h", ".cpp")) and os.path.isfile(os.path.join(ROOT, rel)):
                yield rel
        if top in TOP:
            for d, _, names in os.walk(base):
                for name in sorted(names):
                    rel = os.path.relpath(os.path.join(d, name), ROOT)
                    if name.endswith((".h", ".cpp")) and os.path.dirname(rel) != top:
                        yield rel


def main():
    problems = []
    graph = {}
    for rel in sorted(set(sources())):
        with open(os.path.join(ROOT, rel), encoding="utf-8") as f:
            lines = f.readlines()
        includes = [m.group(1) for line in lines if (m := INCLUDE.match(line))]
        top = rel.split(os.sep)[0]
        if top not in TOP and folder_of(rel) not in PCAP_FOLDERS and any(
                PCAP.match(line) for line in lines):
            problems.append(f"{rel}: includes a libpcap header below the capture layer")
        graph[rel] = [i for i in includes if os.path.isfile(os.path.join(ROOT, i))]
        if rel.split(os.sep)[0] in TOP:
            continue
        here = folder_of(rel)
        allowed = below(here) | {here}
        for inc in graph[rel]:
            there = folder_of(inc)
            if there is not None and there not in allowed:
                problems.append(f"{rel}: includes {inc} ({there} is not below {here})")
            order = FILE_LAYERS.get(here)
            if order and there == here:
                stem = os.path.splitext(rel)[0]
                mine = order.index(FILE_ALIASES.get(stem, os.path.basename(stem)))
                theirs = order.index(os.path.splitext(os.path.basename(inc))[0])
                if theirs > mine:
                    problems.append(f"{rel}: includes {inc}, a layer above it in {here}")

    # A loop of includes: a depth-first walk that meets a header still on its path.
    state = {}

    def walk(node, path):
        state[node] = 1
        for nxt in graph.get(node, []):
            if state.get(nxt) == 1:
                problems.append("loop: " + " -> ".join(path[path.index(nxt):] + [nxt]))
            elif nxt not in state:
                walk(nxt, path + [nxt])
        state[node] = 2

    for node in sorted(graph):
        if node not in state:
            walk(node, [node])

    for p in problems:
        print(p)
    print(f"{len(graph)} files, {sum(len(v) for v in graph.values())} project includes, "
          f"{len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
