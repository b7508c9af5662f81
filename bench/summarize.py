#!/usr/bin/env python3
"""Summary of a bench/compare.sh run: summarize.py RAW.tsv A=FLOWS B=FLOWS ...

Prints markdown tables: per capture and program the median time, packets per second, the
median of the per-round ratios of packets per second to the bare loop of the same round,
the median peak RSS and the bytes per flow above the program's base (its median peak on the
1000-packet capture); then the checkpoint time on C.pcap.
"""
import collections
import statistics
import sys

FA_MODES = {
    "packet-path": "flowanalyzer, packet path (no checkpoint)",
    "99999": "flowanalyzer -maxNumPackets 99999",
    "full": "flowanalyzer, full run (8 checkpoints)",
}


def main(argv):
    rows = []
    loads = []
    with open(argv[1]) as f:
        next(f)
        for line in f:
            c, prog, rnd, npk, sec, rss, status, *rest = line.rstrip("\n").split("\t")
            if rest:
                loads.append(float(rest[0]))
            rows.append((c, prog, int(rnd), int(npk), float(sec), int(rss or 0), int(status)))
    flows = {k: int(v) for k, v in (a.split("=") for a in argv[2:])}

    base = collections.defaultdict(list)
    for c, prog, _, _, _, rss, _ in rows:
        if c == "tiny":
            base[prog.removesuffix("-base")].append(rss)
    base_rss = {k: statistics.median(v) for k, v in base.items()}

    failed = [r for r in rows if r[6] != 0]
    for r in failed:
        print(f"FAILED: {r[1]} on {r[0]} round {r[2]} (status {r[6]})")

    print("| capture | program | median s | packets/s | ratio to bare loop | peak RSS MiB "
          "| bytes per flow |")
    print("|---|---|---:|---:|---:|---:|---:|")
    for c in [c for c in dict.fromkeys(r[0] for r in rows) if c in flows]:
        mine = [r for r in rows if r[0] == c]
        progs = list(dict.fromkeys(r[1] for r in mine))
        # Bare loop runs are kept by round, in order, separately for the analyser rounds and
        # the tool rounds: each run is compared with the bare run just before it.
        for prog in progs:
            runs = [r for r in mine if r[1] == prog]
            secs = [r[4] for r in runs]
            rsss = [r[5] for r in runs]
            pps = [r[3] / r[4] for r in runs]
            ratios = []
            for r in runs:
                idx = mine.index(r)
                bare = next((b for b in reversed(mine[:idx + 1]) if b[1] == "bare"), None)
                if bare is not None:
                    ratios.append((r[3] / r[4]) / (bare[3] / bare[4]))
            key = "flowanalyzer" if prog in FA_MODES else prog
            name = FA_MODES.get(prog, "bare pcap_next_ex loop" if prog == "bare" else prog)
            per_flow = "-"
            if key in base_rss and prog not in ("99999", "tcpdump"):
                per_flow = f"{(statistics.median(rsss) - base_rss[key]) * 1024 / flows[c]:.0f}"
            print(f"| {c} | {name} | {statistics.median(secs):.3f} | "
                  f"{statistics.median(pps) / 1e6:.2f} M | {statistics.median(ratios):.2f} | "
                  f"{statistics.median(rsss) / 1024:.1f} | {per_flow} |")
    print()
    print("Base peak RSS on the 1000-packet capture (KiB): " +
          ", ".join(f"{k} {v:.0f}" for k, v in sorted(base_rss.items())))

    if loads:
        print(f"Load average (1 min) of the machine before the runs: {min(loads):.1f} to "
              f"{max(loads):.1f}, median {statistics.median(loads):.1f}")

    before = [r for r in rows if r[0] == "C" and r[1] == "before-checkpoint"]
    after = [r for r in rows if r[0] == "C" and r[1] == "with-checkpoint"]
    if before and after:
        diffs = [a[4] - b[4] for a, b in zip(after, before)]
        print()
        print(f"Checkpoint over 100,000 qualifying flows (C.pcap, run to 1,500,000 minus run to "
              f"1,499,999): median {statistics.median(diffs):.3f} s per pair "
              f"(runs: {statistics.median([b[4] for b in before]):.3f} s and "
              f"{statistics.median([a[4] for a in after]):.3f} s; pairs: "
              + ", ".join(f"{d:.3f}" for d in diffs) + ")")


if __name__ == "__main__":
    main(sys.argv)
