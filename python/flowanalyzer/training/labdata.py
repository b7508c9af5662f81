"""The broad lab's inputs for the evaluation: every capture's flow CSV from the analyser (run
once, kept beside the capture), a count of every flow per family, and the labelled flows of
all runs as arrays."""

import collections
import json
import os
import shutil
import tempfile

import numpy as np

from flowanalyzer import flowcsv, flowrules
from flowanalyzer.training import train


class Flow:
    """Features, label and origin of the labelled flows of all inputs, as arrays."""

    def __init__(self, x, y, family, run, key):
        self.x, self.y, self.family, self.run, self.key = x, y, family, run, key


def census(path, labels):
    """Family -> [flows, flows of 15 packets or more] over every IPv4 TCP/UDP flow of a
    capture, started by the sender of its first packet (the analyser's default direction)."""
    packets, starter = flowrules.flow_packets(path)
    per = {}
    for key, n in packets.items():
        fam = labels.get(starter[key])
        if fam is None:
            continue
        c = per.setdefault(fam, [0, 0])
        c[0] += 1
        c[1] += n >= 15
    return per


def extract(job):
    """Runs the analyser on one capture unless its CSV and census are up to date."""
    binary, path = job
    base = path[:-len(".pcap")]
    csv_path, census_path = base + "_flow_stats.csv", base + ".census.json"
    fresh = all(os.path.exists(p) and os.path.getmtime(p) >= os.path.getmtime(path)
                for p in (csv_path, census_path))
    if fresh:
        return path, "cached"
    roles = {}
    labels = train.read_labels(train.labels_path_for(path), roles)
    families = {a: roles[a] for a in labels}
    with tempfile.TemporaryDirectory(prefix="flowlab-") as work:
        _, padded, out_csv, _ = train.run_analyser(binary, path, work)
        shutil.copyfile(out_csv, csv_path + ".part")
        os.replace(csv_path + ".part", csv_path)
    with open(census_path, "w", encoding="utf-8") as f:
        json.dump(census(path, families), f)
    return path, f"padded to {padded}"


def load(paths):
    xs, ys, fams, runs, keys = [], [], [], [], []
    counts = {}  # run -> family -> [flows, long flows]
    for path in paths:
        base = path[:-len(".pcap")]
        roles = {}
        labels = train.read_labels(train.labels_path_for(path), roles)
        name = os.path.basename(base)
        run = name[:-3] if name.endswith("-lo") else name
        with open(base + ".census.json", encoding="utf-8") as f:
            for fam, c in json.load(f).items():
                counts.setdefault(run, {})[fam] = c
        for key, src, features in flowcsv.read(base + "_flow_stats.csv"):
            if src not in labels:
                continue
            xs.append(features)
            ys.append(train.LABELS.index(labels[src]))
            fams.append(roles[src])
            runs.append(run)
            keys.append(key)
    return Flow(np.array(xs, dtype=np.float64).reshape(-1, 39), np.array(ys), np.array(fams),
                np.array(runs), keys), counts


def total_counts(counts):
    total = {}
    for per in counts.values():
        for fam, (n, long_n) in per.items():
            t = total.setdefault(fam, [0, 0])
            t[0] += n
            t[1] += long_n
    return total


def training_rows(flows, cap=150, seed=1):
    """At most cap flows of a family from one run, so that a family of thousands of flows per
    run (floods of connections) does not make the fit slow; the family weights even them out
    anyway. Returns a boolean mask."""
    rng = np.random.default_rng(seed)
    keep = np.zeros(len(flows.y), dtype=bool)
    groups = collections.defaultdict(list)
    for i, (f, r) in enumerate(zip(flows.family.tolist(), flows.run.tolist())):
        groups[(f, r)].append(i)
    for idx in groups.values():
        idx = np.array(idx)
        if len(idx) > cap:
            idx = rng.choice(idx, cap, replace=False)
        keep[idx] = True
    return keep


def subset(flows, mask):
    return Flow(flows.x[mask], flows.y[mask], flows.family[mask], flows.run[mask],
                [k for k, m in zip(flows.key, mask) if m])
