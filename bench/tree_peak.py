#!/usr/bin/env python3
"""Runs a command and samples the memory of its whole process tree every few milliseconds:
prints the peak of the summed resident sets (pages shared by forked children counted in each)
and of the summed proportional sets (shared pages split between the processes that map them).

    bench/tree_peak.py [--every MS] -- COMMAND...

/usr/bin/time's figure is the largest single process; this one is the tree at its fullest.
"""
import os
import subprocess
import sys
import time


def children_of():
    parent = {}
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            parent[int(pid)] = int(fields[1])
        except (OSError, IndexError):
            continue
    return parent


def tree(root):
    parent = children_of()
    found, frontier = {root}, [root]
    while frontier:
        p = frontier.pop()
        kids = [c for c, pp in parent.items() if pp == p and c not in found]
        found.update(kids)
        frontier += kids
    return found


def memory_kb(pid):
    rss = pss = 0
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Rss:"):
                    rss = int(line.split()[1])
                elif line.startswith("Pss:"):
                    pss = int(line.split()[1])
    except OSError:
        pass
    return rss, pss


def main(argv):
    every = 0.02
    if argv[:1] == ["--every"]:
        every, argv = float(argv[1]) / 1000, argv[2:]
    if argv[:1] == ["--"]:
        argv = argv[1:]
    if not argv:
        sys.exit(__doc__)
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL)
    peak_rss = peak_pss = 0
    while proc.poll() is None:
        rss = pss = 0
        for pid in tree(proc.pid):
            r, p = memory_kb(pid)
            rss, pss = rss + r, pss + p
        peak_rss, peak_pss = max(peak_rss, rss), max(peak_pss, pss)
        time.sleep(every)
    print(f"tree peak: {peak_rss / 1024:.0f} MB resident, {peak_pss / 1024:.0f} MB proportional "
          f"(status {proc.returncode})")
    return proc.returncode


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
