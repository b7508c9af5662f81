#!/usr/bin/env python3
"""Checks the walk of one packet through the analyser in a callgrind profile: decoder ->
packet summary -> flow lookup -> flow update -> flow record, each stage entered from the one
before it or from the loop, and no stage calling back into a stage before it.

    valgrind --tool=callgrind --callgrind-out-file=walk.out build-debug/flowanalyzer \\
        -ifLiveCapture=false -fname=B-nockpt -maxNumPackets=20000
    bench/packet_walk.py walk.out

Build without inlining (CMAKE_BUILD_TYPE=Debug) so that every call of the source shows. A
function's stage is its source file's; library code between two stages is looked through.
Prints every call from a later stage into an earlier one, and exits 1 when there is one."""
import collections
import re
import sys

# The stages, in the order a packet meets them, by source file (without extension).
STAGES = [
    # The decoder's code; the values it hands over (decoder.h) belong to no stage.
    ("decoder", re.compile(r"(^|/)decoder/((decoder|text|portNames)\.cpp|view\.h)$")),
    ("summary", re.compile(r"(^|/)pkg/packetAnalyzer/packetSummary$")),
    ("lookup", re.compile(r"(^|/)pkg/packetAnalyzer/flowTable$")),
    ("update", re.compile(r"(^|/)pkg/packetAnalyzer/flowUpdate$")),
    ("record", re.compile(r"(^|/)pkg/common/(flowRecord|blockPool|common)$")),
]
# Where the walk starts, in the order a packet meets them, and the stage each starts in: the
# reader decodes the packet, the analyser loop summarises it, then analyses the summary.
ROOTS = [("capture::DecodePacket", 0), ("packetAnalyzer::Summarize", 1),
         ("packetAnalyzer::AnalysePacket", 1)]


def stage_of(path):
    stem = re.sub(r"\.(cpp|h)$", "", path)
    for k, (name, pattern) in enumerate(STAGES):
        if pattern.search(path if k == 0 else stem):
            return k
    return None


def read(path):
    """(function -> file, caller -> set of callees) of a callgrind output file."""
    names = {"fl": {}, "fn": {}}
    file_of, calls = {}, collections.defaultdict(set)
    current_file = current_fn = called_file = None

    def name(kind, text):  # "(12) name" defines id 12, "(12)" refers to it
        m = re.match(r"\((\d+)\)(?: (.*))?", text)
        if not m:
            return text
        if m.group(2) is not None:
            names[kind][m.group(1)] = m.group(2)
        return names[kind].get(m.group(1), text)

    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition("=")
            if key == "fl":
                current_file = name("fl", value)
            elif key in ("fi", "fe"):
                name("fl", value)
            elif key == "fn":
                current_fn = name("fn", value)
                file_of.setdefault(current_fn, current_file)
            elif key in ("cfi", "cfl"):
                called_file = name("fl", value)
            elif key == "cfn":
                called_fn = name("fn", value)
                # Without a cfi line the callee lies in the caller's file.
                file_of.setdefault(called_fn, called_file or current_file)
                called_file = None
                calls[current_fn].add(called_fn)
    return file_of, calls


def main():
    file_of, calls = read(sys.argv[1])
    problems, entered = [], collections.defaultdict(set)
    seen = set()
    stack = []
    for root, stage in ROOTS:
        found = [fn for fn in calls if fn.startswith(root + "(")]
        if not found:
            print(f"no call of {root} in the profile")
            return 1
        stack += [(fn, stage, [fn]) for fn in found]
    # Each function's nearest staged caller (library code and the tuple type looked through).
    while stack:
        fn, last, path = stack.pop()
        for callee in sorted(calls.get(fn, ())):
            k = stage_of(file_of.get(callee) or "")
            here = last if k is None else k
            if k is not None and k < last:
                problems.append(f"{STAGES[last][0]} -> {STAGES[k][0]}: " +
                                " -> ".join(p.split("(")[0] for p in path + [callee]))
            if k is not None:
                entered[k].add(callee.split("(")[0])
            if (callee, here) not in seen:
                seen.add((callee, here))
                stack.append((callee, here, path + [callee]))
    for k, (name, _) in enumerate(STAGES):
        print(f"{name}: {', '.join(sorted(entered[k])[:6])}{' ...' if len(entered[k]) > 6 else ''}")
    for p in sorted(set(problems)):
        print("back:", p)
    print(f"{len(set(problems))} calls back into an earlier stage")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
