"""--together: the host findings over the flows of several captures of one network (the parts
of a split capture, a day of rotated files) as one timeline. Each capture is analysed on its
own first (in parallel); only their flows tables are joined here, and one findings.csv (and
findings.jsonl) goes beside their work directories, with the captures each finding spans."""

import os

import numpy as np

from flowanalyzer import flowtable
from flowanalyzer.frontdoor import hostfindings, outputs, summary

CARRIED = flowtable.COLUMNS + ["flow_label"]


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
    order = np.argsort(table["first_ns"], kind="stable")
    return {c: v[order] for c, v in table.items()}


def run(output, names, model_dir, say):
    """Writes output/findings.csv over the captures analysed into output/NAME; returns the
    findings."""
    works = [os.path.join(output, n) for n in names]
    table = joined(works)
    if table is None:
        say("together: no capture was analysed, no findings")
        return []
    labels = table.get("flow_label", np.full(flowtable.size(table), ""))
    codes = np.where(labels == "Malicious", 1, np.where(labels == "Benign", 0, -1))
    result, notes = hostfindings.find(table, model_dir, codes.astype(np.int8))
    for f in result.findings:
        spans = np.unique(table["capture"][result.finding == f.id])
        f.captures = " ".join(names[k] for k in spans)
    path = os.path.join(output, "findings.csv")
    outputs.write_findings(path, result.findings, extra=("captures",))
    for note in notes:
        say(f"  note: {note}")
    say(f"together: {len(names)} capture{'' if len(names) == 1 else 's'}, "
        f"{flowtable.size(table):,} flows, "
        f"{len(result.findings):,} host finding{'' if len(result.findings) == 1 else 's'}"
        + (":" if result.findings else ""))
    for line in summary.finding_lines(result.findings):
        say(f"  {line}")
    say(f"  findings: {path}, findings.jsonl")
    return result.findings
