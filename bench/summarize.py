#!/usr/bin/env python3
"""Summary of a bench/compare.sh run: summarize.py RAW.tsv A=FLOWS B=FLOWS S300=FLOWS ...

Prints markdown tables. Per capture, program and memory state (warm or cold): the median wall
time and its range over the rounds, the median CPU seconds (user + system), packets per second,
the median and range of the per-round ratios of the packet rate to the buffered loop of the
same round, the median peak RSS and the bytes per flow above the program's base (its median
peak on the 1000-packet capture). Then the targets (packet path against the buffered loop,
full run against the packet path), the scaling run (S<thousands> captures: time per packet)
and the checkpoint time on C.pcap.
"""
import collections
import statistics
import sys

NAMES = {
    "buffered": "libpcap loop, 256 KiB stdio buffer (reference)",
    "bare": "libpcap loop, default 4 KiB stdio buffer",
    "read-floor": "read() of 1 MiB blocks, records parsed in place (floor)",
    "log-write-null": "writing the full run's log from memory to /dev/null (floor)",
    "log-write-file": "writing the full run's log from memory to a new file (floor)",
    "packet-path": "flowanalyzer, packet path (no checkpoint)",
    "full-null": "flowanalyzer, full run, log to /dev/null",
    "full-file": "flowanalyzer, full run, log to a file",
    "packet-path-ref": "flowanalyzer of the reference build, packet path",
    "full-null-ref": "flowanalyzer of the reference build, full run, log to /dev/null",
}
FLOWANALYZER = ("packet-path", "full-null", "full-file", "packet-path-ref", "full-null-ref")

Run = collections.namedtuple(
    "Run", "capture program memory round packets seconds cpu rss status")


def read_runs(path):
    runs, loads = [], []
    with open(path) as f:
        next(f)
        for line in f:
            c, prog, mem, rnd, npk, sec, user, sys_, rss, status, load = \
                line.rstrip("\n").split("\t")
            loads.append(float(load))
            runs.append(Run(c, prog, mem, int(rnd), int(npk), float(sec),
                            float(user or 0) + float(sys_ or 0), int(rss or 0), int(status)))
    return runs, loads


def spread(values, fmt):
    m = statistics.median(values)
    if len(values) == 1:
        return fmt.format(m)
    return (fmt + " ({}–{})").format(m, fmt.format(min(values)), fmt.format(max(values)))


def same_round(runs, run, program):
    """The run of program in the same capture, memory state and round, or None."""
    return next((r for r in runs if r.capture == run.capture and r.program == program and
                 r.memory == run.memory and r.round == run.round), None)


def ratios(runs, mine, program, to_time=False):
    """Per-round ratios of mine's packet rate to program's (or of their times)."""
    out = []
    for r in mine:
        ref = same_round(runs, r, program)
        if ref is None or r.status or ref.status:
            continue
        if to_time:
            out.append(r.seconds / ref.seconds)
        else:
            out.append((r.packets / r.seconds) / (ref.packets / ref.seconds))
    return out


def main(argv):
    runs, loads = read_runs(argv[1])
    flows = {k: int(v) for k, v in (a.split("=") for a in argv[2:] if a)}

    base = collections.defaultdict(list)
    for r in runs:
        if r.capture == "tiny":
            base[r.program.removesuffix("-base")].append(r.rss)
    base_rss = {k: statistics.median(v) for k, v in base.items()}

    for r in runs:
        if r.status:
            print(f"FAILED: {r.program} on {r.capture} ({r.memory}) round {r.round} "
                  f"(status {r.status})")

    def per_flow(capture, program, rss):
        key = "flowanalyzer" if program in FLOWANALYZER else program
        if key not in base_rss or program in ("tcpdump", "buffered", "bare", "read-floor"):
            return "-"
        return f"{(rss - base_rss[key]) * 1024 / flows[capture]:,.0f}"

    captures = [c for c in dict.fromkeys(r.capture for r in runs)
                if c in flows and not c.startswith("S")]
    print("| capture | program | memory | wall s, median (range) | CPU s | packets/s "
          "| rate / buffered loop | peak RSS MiB | bytes per flow |")
    print("|---|---|---|---:|---:|---:|---:|---:|---:|")
    for c in captures:
        mine = [r for r in runs if r.capture == c]
        for mem in dict.fromkeys(r.memory for r in mine):
            for prog in dict.fromkeys(r.program for r in mine if r.memory == mem):
                sel = [r for r in mine if r.program == prog and r.memory == mem]
                rss = statistics.median([r.rss for r in sel])
                if prog.startswith("log-write"):
                    print(f"| {c} | {NAMES[prog]} | {mem} "
                          f"| {spread([r.seconds for r in sel], '{:.3f}')} | - | - | - | - | - |")
                    continue
                rs = ratios(runs, sel, "buffered")
                print(f"| {c} | {NAMES.get(prog, prog)} | {mem} "
                      f"| {spread([r.seconds for r in sel], '{:.3f}')} "
                      f"| {statistics.median([r.cpu for r in sel]):.2f} "
                      f"| {statistics.median([r.packets / r.seconds for r in sel]) / 1e6:.2f} M "
                      f"| {spread(rs, '{:.2f}') if rs else '-'} "
                      f"| {rss / 1024:.1f} | {per_flow(c, prog, rss)} |")
    print()
    print("Base peak RSS on the 1000-packet capture (KiB): " +
          ", ".join(f"{k} {v:,.0f}" for k, v in sorted(base_rss.items())))
    if loads:
        print(f"Load average (1 min) of the machine before the runs: {min(loads):.1f} to "
              f"{max(loads):.1f}, median {statistics.median(loads):.1f}")

    print()
    print("Per-round ratios, median (range):")
    print()
    print("| capture | memory | packet path rate / buffered loop | full run (/dev/null) time "
          "/ packet path | full run (file) time / packet path |")
    print("|---|---|---:|---:|---:|")
    for c in captures:
        for mem in dict.fromkeys(r.memory for r in runs if r.capture == c):
            def sel(prog):
                return [r for r in runs if r.capture == c and r.memory == mem and
                        r.program == prog]
            if not sel("packet-path"):
                continue
            cells = [ratios(runs, sel("packet-path"), "buffered"),
                     ratios(runs, sel("full-null"), "packet-path", to_time=True),
                     ratios(runs, sel("full-file"), "packet-path", to_time=True)]
            print(f"| {c} | {mem} | " +
                  " | ".join(spread(x, "{:.2f}") if x else "-" for x in cells) + " |")
            if sel("packet-path-ref"):
                cells = [ratios(runs, sel("packet-path-ref"), "buffered"),
                         ratios(runs, sel("full-null-ref"), "packet-path-ref", to_time=True)]
                print(f"| {c} (reference build) | {mem} | " +
                      " | ".join(spread(x, "{:.2f}") if x else "-" for x in cells) + " | - |")

    scaled = sorted({r.capture for r in runs if r.capture.startswith("S") and r.capture in flows},
                    key=lambda c: flows[c])
    if scaled:
        print()
        print("Scaling (unit B replicated, no checkpoint, warm):")
        print()
        print("| flows | packets | buffered loop ns/packet | packet path ns/packet, median "
              "(range) | CPU ns/packet | rate / buffered loop | peak RSS MiB | bytes per flow |")
        print("|---:|---:|---:|---:|---:|---:|---:|---:|")
        for c in scaled:
            pp = [r for r in runs if r.capture == c and r.program == "packet-path"]
            ref = [r for r in runs if r.capture == c and r.program == "buffered"]
            if not pp or not ref:
                continue
            n = pp[0].packets
            rss = statistics.median([r.rss for r in pp])
            print(f"| {flows[c]:,} | {n:,} "
                  f"| {statistics.median([r.seconds for r in ref]) / n * 1e9:.0f} "
                  f"| {spread([r.seconds / n * 1e9 for r in pp], '{:.0f}')} "
                  f"| {statistics.median([r.cpu for r in pp]) / n * 1e9:.0f} "
                  f"| {spread(ratios(runs, pp, 'buffered'), '{:.2f}')} "
                  f"| {rss / 1024:.1f} | {per_flow(c, 'packet-path', rss)} |")

    before = [r for r in runs if r.capture == "C" and r.program == "before-checkpoint"]
    after = [r for r in runs if r.capture == "C" and r.program == "with-checkpoint"]
    if before and after:
        diffs = [a.seconds - b.seconds for a, b in zip(after, before)]
        print()
        print(f"Checkpoint over 100,000 qualifying flows (C.pcap, run to 1,500,000 minus run to "
              f"1,499,999, warm): median {statistics.median(diffs):.3f} s per pair "
              f"(runs: {statistics.median([b.seconds for b in before]):.3f} s and "
              f"{statistics.median([a.seconds for a in after]):.3f} s; pairs: "
              + ", ".join(f"{d:.3f}" for d in diffs) + ")")


if __name__ == "__main__":
    main(sys.argv)
