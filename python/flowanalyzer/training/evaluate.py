#!/usr/bin/env python3
"""Leave-one-family-out evaluation and training of the flow classifier on the broad lab.

The broad lab (lab/broad.sh) records every benign kind and every attack family from a host of
its own, and labels each host with its label and family. This command

  1. runs flowanalyzer once on every capture (with a neutral model, padded as train pads) and
     keeps its flow CSV beside the capture (NAME_flow_stats.csv, reused while newer than the
     capture), and counts every flow of the capture per family, long or short;
  2. with --model DIR, scores that model on every labelled flow (no training): how well a
     model does on traffic it never saw;
  3. otherwise, for every candidate setting (scaling, weighting, regularisation, rate policy),
     trains one model per family on all the other families and scores the family left out;
     picks the setting that meets the targets best, trains it on everything, writes the four
     model files, MODEL.md and the plots beside it, and checks the analyser's own verdicts
     with the new files on one run.

    PYTHONPATH=python python3 -m flowanalyzer.training.evaluate --binary build/flowanalyzer \
        --model ml/parameters --report before.md lab/out/broad-*.pcap
    PYTHONPATH=python python3 -m flowanalyzer.training.evaluate --binary build/flowanalyzer \
        --out ml/parameters lab/out/broad-*.pcap

The classifier itself is fixed: 39 standardised features, a logistic function, Malicious at a
probability of 0.5 or more, NaN Benign (as flowanalyzer computes it, see logistic.classify).
"""

import argparse
import collections
import json
import math
import os
import shutil
import sys
import tempfile
from concurrent.futures import ProcessPoolExecutor

from flowanalyzer import interpreter

interpreter.require("numpy", "scipy", "matplotlib")
import numpy as np  # noqa: E402

from flowanalyzer import analyserlog, flowcsv, flowrules, logistic  # noqa: E402
from flowanalyzer.logistic import read_model, verdicts  # noqa: E402
from flowanalyzer.training import train  # noqa: E402

RATES = list(flowcsv.RATES)
TARGET_FPR, TARGET_KIND_FPR, TARGET_RECALL = 0.02, 0.10, 0.6


class Flow:
    """Features, label and origin of the labelled flows of all inputs, as arrays."""

    def __init__(self, x, y, family, run, key):
        self.x, self.y, self.family, self.run, self.key = x, y, family, run, key


# ---------------------------------------------------------------------------------------------
# Inputs: flow CSVs from the analyser, and a count of every flow of a capture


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


# ---------------------------------------------------------------------------------------------
# The classifier as the analyser computes it, on many flows at once


# ---------------------------------------------------------------------------------------------
# Fitting: the objective of logistic.loss, with the choices this command makes


class Setting:
    """One candidate way to train: scaling centres and spreads, sample weights, the penalty,
    the rate policy, the weight of the benign class and the features given a weight (the
    others get 0)."""

    def __init__(self, scaling="standard", weighting="family", C=1.0, rates="free",
                 benign=1.0, features=None, exclude=()):
        self.scaling, self.weighting, self.C, self.rates, self.benign = (scaling, weighting, C,
                                                                         rates, benign)
        self.features = sorted(features) if features is not None else list(range(39))
        self.exclude = sorted(exclude)  # families not trained on

    def name(self):
        used = ("all 39 features" if len(self.features) == 39 else
                f"{len(self.features)} features")
        out = (f"{self.scaling} scaling, {self.weighting} weights, C={self.C:g}, "
               f"rates {self.rates}, benign weight {self.benign:g}, {used}")
        if self.exclude:
            out += ", not trained on " + ", ".join(self.exclude)
        return out

    def as_dict(self):
        return dict(scaling=self.scaling, weighting=self.weighting, C=self.C, rates=self.rates,
                    benign=self.benign, features=self.features, exclude=self.exclude)

    def but(self, **changes):
        d = self.as_dict()
        d.update(changes)
        return Setting(**d)


def centres_spreads(x, scaling):
    if scaling == "robust":
        centre = np.median(x, axis=0)
        q1, q3 = np.percentile(x, [25, 75], axis=0)
        spread = (q3 - q1) / 1.349  # a normal distribution's deviation from its quartiles
        std = x.std(axis=0)
        spread = np.where(spread > 0, spread, std)
    else:
        centre, spread = x.mean(axis=0), x.std(axis=0)
    return centre, np.where(spread > 0, spread, 1.0)


def sample_weights(y, family, setting):
    """Balanced classes; with family weights every family weighs the same within its class."""
    w = np.ones(len(y))
    if setting.weighting == "family":
        for fam in np.unique(family):
            sel = family == fam
            w[sel] = 1.0 / sel.sum()
    for c in (0, 1):
        sel = y == c
        w[sel] *= len(y) / (2.0 * w[sel].sum())
    w[y == 0] *= setting.benign
    return w


def fit(x, y, family, setting):
    """The setting's model of the flows with finite features: logistic.fit's objective (L2
    penalty 1/C on the weights, not on the intercept), over the chosen features only.
    Rate weights: "free", or held "positive" or "negative" (0.001 at least)."""
    use = np.all(np.isfinite(x), axis=1) & ~np.isin(family, setting.exclude)
    x, y, family = x[use], y[use], family[use]
    centre, spread = centres_spreads(x, setting.scaling)
    mean32 = np.array(logistic.as_float32(centre))
    std32 = np.array(logistic.as_float32(spread))
    cols = setting.features
    scaled = ((x - mean32) / std32)[:, cols]
    floor = 0.001
    bounds = [(None, None)] * (len(cols) + 1)
    theta0 = np.zeros(len(cols) + 1)
    for i, k in enumerate(cols):
        if k in RATES and setting.rates == "positive":
            bounds[i], theta0[i] = (floor, None), floor
        elif k in RATES and setting.rates == "negative":
            bounds[i], theta0[i] = (None, -floor), -floor
    weights, intercept = logistic.fit(scaled, y, sample_weights(y, family, setting), setting.C,
                                      bounds, theta0, gtol=1e-6, maxiter=20000, warn=False)
    w = np.zeros(39)
    w[cols] = weights
    return [logistic.as_float32(w), float(np.float32(intercept)), list(mean32), list(std32)]


# ---------------------------------------------------------------------------------------------
# Evaluation


def rates_by_family(flows, pred):
    """Family -> (label, flows, classified right)."""
    out = {}
    for fam in sorted(set(flows.family.tolist())):
        sel = flows.family == fam
        label = int(flows.y[sel][0])
        out[fam] = (label, int(sel.sum()), int((pred[sel] == label).sum()))
    return out


def summary(per_family, long_share):
    """FPR over benign kinds (pooled flows and the mean of the kinds), the worst kind, recall
    over the attack families that have flows of 15+ packets (pooled and mean), the families
    at 0."""
    ben = {f: v for f, v in per_family.items() if v[0] == 0}
    mal = {f: v for f, v in per_family.items() if v[0] == 1 and long_share.get(f, 1) > 0}
    fp = sum(n - ok for _, n, ok in ben.values())
    nb = sum(n for _, n, _ in ben.values())
    tp = sum(ok for _, _, ok in mal.values())
    nm = sum(n for _, n, _ in mal.values())
    kind_fpr = {f: (n - ok) / n for f, (_, n, ok) in ben.items()}
    fam_recall = {f: ok / n for f, (_, n, ok) in mal.items()}
    return {
        "fpr_pooled": fp / nb if nb else math.nan,
        "fpr_mean": float(np.mean(list(kind_fpr.values()))) if kind_fpr else math.nan,
        "worst_kind": max(kind_fpr.items(), key=lambda kv: kv[1]) if kind_fpr else ("-", 0.0),
        "recall_pooled": tp / nm if nm else math.nan,
        "recall_mean": float(np.mean(list(fam_recall.values()))) if fam_recall else math.nan,
        "zero_families": sorted(f for f, r in fam_recall.items() if r == 0.0),
        "balanced": float(np.mean([1 - v for v in kind_fpr.values()]
                                  + list(fam_recall.values()))),
    }


def objective(s):
    """Higher is better: the mean recall over the attack families that have flows of 15+
    packets, less every excess over the benign targets (the pooled and the mean
    false-positive rate over 0.02, the worst kind over 0.10)."""
    excess = max(0.0, s["fpr_mean"] - TARGET_FPR) + max(0.0, s["fpr_pooled"] - TARGET_FPR) \
        + max(0.0, s["worst_kind"][1] - TARGET_KIND_FPR)
    return s["recall_mean"] - excess


def leave_one_family_out(flows, setting):
    """Each family scored by a model trained on every other family. Returns verdicts and
    probabilities of every flow."""
    pred = np.zeros(len(flows.y), dtype=int)
    prob = np.zeros(len(flows.y))
    for fam in sorted(set(flows.family.tolist())):
        test = flows.family == fam
        model = fit(flows.x[~test], flows.y[~test], flows.family[~test], setting)
        pred[test], prob[test] = verdicts(model, flows.x[test])
    return pred, prob


def _lofo_job(args):
    flows, setting = args
    pred, prob = leave_one_family_out(flows, setting)
    return pred, prob


def held_out_runs(flows, setting, held):
    """Trained on the runs not in held, scored on those in held."""
    test = np.isin(flows.run, held)
    model = fit(flows.x[~test], flows.y[~test], flows.family[~test], setting)
    pred, prob = verdicts(model, flows.x[test])
    return test, pred, prob


# ---------------------------------------------------------------------------------------------
# Report


def pct(v):
    return "n/a" if v is None or (isinstance(v, float) and math.isnan(v)) else f"{v:.3f}"


def family_table(per_before, per_after, long_share, counts_total):
    lines = ["| family | label | flows (all) | share of 15+ packets | flows judged | right, "
             "shipped model before | right, left out of training |",
             "|---|---|---:|---:|---:|---:|---:|"]
    fams = sorted(per_after or per_before, key=lambda f: ((per_after or per_before)[f][0], f))
    for f in fams:
        label, n, ok = (per_after or per_before)[f]
        b = per_before.get(f) if per_before else None
        before = f"{b[2] / b[1]:.3f} ({b[2]}/{b[1]})" if b else "-"
        after = f"{ok / n:.3f} ({ok}/{n})" if per_after else "-"
        total = counts_total.get(f, [0, 0])
        share = f"{total[1] / total[0]:.3f}" if total[0] else "-"
        lines.append(f"| {f} | {train.LABELS[label]} | {total[0]} | {share} | {n} | {before} | "
                     f"{after} |")
    return lines


def summary_lines(s, title):
    return [f"**{title}:** false-positive rate over the benign kinds {pct(s['fpr_pooled'])} "
            f"(pooled flows; mean of the kinds {pct(s['fpr_mean'])}; worst kind "
            f"{s['worst_kind'][0]} {pct(s['worst_kind'][1])}); recall over the attack "
            f"families with flows of 15+ packets {pct(s['recall_pooled'])} (pooled; mean of "
            f"the families {pct(s['recall_mean'])}); families at 0: "
            f"{', '.join(s['zero_families']) or 'none'}. Mean share right over all the "
            f"families {pct(s['balanced'])}; objective (below) {objective(s):.3f}."]


def confusion(y, pred):
    m = train.metrics(y.tolist(), pred.tolist())
    return train.metrics_table(m).splitlines()


def total_counts(counts):
    total = {}
    for per in counts.values():
        for fam, (n, long_n) in per.items():
            t = total.setdefault(fam, [0, 0])
            t[0] += n
            t[1] += long_n
    return total


def write_report(path, command, setting, results, flows, counts, totals, long_share, before,
                 per_after, s_after, pred_after, per_held, held, held_pred, test, per_train,
                 all_pred, model, agreement):
    import datetime

    weights, intercept, mean, std = model
    runs = sorted(counts, key=lambda r: (len(r), r))
    lines = [
        "# The default flow classifier",
        "",
        "The four files beside this one are the logistic-regression model that flowanalyzer "
        "loads at start: `weights.txt` (39 weights), `intercept.txt`, `mean.txt` and `std.txt` "
        "(the 39 centres and 39 spreads of the scaling), one number a line in the order of the "
        "39 features (listed at the end). The classifier is fixed: each feature less its centre "
        "over its spread, times its weight, summed with the intercept; Malicious when the "
        "logistic of that sum is 0.5 or more, Benign otherwise and when the sum is NaN. They "
        f"were written by `flowanalyzer.training.evaluate` on {datetime.date.today().isoformat()}.",
        "",
        "## Data: the broad lab",
        "",
        "Every run of `lab/broad.sh` (see `lab/README.md`) records all the benign kinds and "
        "attack families below at once, each from a host of its own against one server "
        "namespace (nginx, lighttpd, a Python web server, a login form, dnsmasq, iperf3, sshd, "
        "redis, memcached, an SMTP server and a submission port that refuses every login, "
        "vsftpd, mosquitto, UDP sink and echo, syslog and metrics sinks, a line-chat "
        "server), plus web "
        "traffic over the loopback of a namespace of its own (`lo-web`, captured apart, "
        "loopback-sized frames, microsecond stamps). The seed of a run draws every count, "
        "size, rate and pause, and rate-limits about a third of the hosts' links (2 to 60 "
        "Mbit/s), so no family has one rhythm. A flow is labelled by the host that sent its "
        "first packet; server-started flows have no label.",
        "",
        f"Runs: {len(runs)} (`{runs[0]}` to `{runs[-1]}`), {len(flows.y)} labelled flows of "
        f"15 packets or more ({int((flows.y == 0).sum())} Benign, {int((flows.y == 1).sum())} "
        "Malicious). Recorded again with `sudo lab/record-broad.sh " + str(len(runs)) +
        "` (each labels file names its own command: `LAB_SUBNET=N lab/broad.sh broad-N "
        "100+N`). The captures (a few to some hundreds of megabytes each) stay out of git.",
        "",
        "## What it cannot see",
        "",
        "flowanalyzer classifies only flows of 15 packets or more, so most of a scan (one to "
        "three packets per port) and most of a flood from changing source ports are never "
        "judged, whatever the model. The column \"share of 15+ packets\" below is the share "
        "of each family's flows (every IPv4 TCP/UDP five-tuple it started, counted from the "
        "captures) that reach 15 packets; only those are in the figures. Families at 0 are "
        "invisible to the classifier: "
        + (", ".join(f"`{f}`" for f, v in sorted(long_share.items()) if v == 0) or "none")
        + ".",
        "",
    ]
    lines += [
        "## Leave one family out: the shipped model before, this model after",
        "",
        "\"Right, left out of training\" is the share of a family's flows classified right "
        "by a model trained, with the chosen setting, on every other family (all their runs) "
        "and none of this one: the figure for a kind of traffic the lab never showed the "
        "model. \"Right, shipped model before\" is the model that was the default before "
        "this one (the files in ml/parameters when the retraining started), on the same "
        "flows: a left-out figure for the families it was never trained on, not for those "
        "whose other runs it was trained on.",
        "",
    ]
    if before is not None:
        lines += summary_lines(before["summary"], "Before (shipped model)") + [""]
    lines += summary_lines(s_after, "After (each family left out)") + [""]
    lines += [f"Targets: false-positive rate {TARGET_FPR} or less over the benign kinds, no "
              f"kind above {TARGET_KIND_FPR}; recall {TARGET_RECALL} or more over the attack "
              "families whose flows reach 15 packets.", ""]
    lines += target_lines(s_after, per_after, long_share) + [""]
    lines += family_table(before["per_family"] if before else None, per_after, long_share,
                          totals)
    lines += ["", "Confusion matrix, every family left out (flows of 15+ packets):", ""]
    lines += confusion(flows.y, pred_after)
    if before is not None:
        bp = np.zeros(len(flows.y), dtype=int)
        prob = np.array(before["prob"], dtype=float)
        bp = np.where(np.isnan(prob), 0, (prob >= 0.5).astype(int))
        lines += ["", "Confusion matrix, the shipped model before:", ""]
        lines += confusion(flows.y, bp)
    lines += ["", "![ROC and precision-recall curves](lofo-curves.png)", "",
              "The curves move the threshold over the left-out scores; the dot is the "
              "classifier's fixed 0.5.", "",
              "![Score per flow and family, left out](lofo-scores.png)", ""]
    if before is not None:
        lines += ["![Score per flow and family, shipped model before](before-scores.png)", ""]
    lines += [
        "## Held-out runs",
        "",
        f"The chosen setting trained on every family of the other runs, scored on runs "
        f"{', '.join(held)} (the usual check; it overstates the model, as every family was "
        "seen in training):",
        "",
        "| family | flows | right |",
        "|---|---:|---:|",
        *[f"| {f} | {n} | {ok / n:.3f} |" for f, (_, n, ok) in
          sorted(per_held.items(), key=lambda kv: (kv[1][0], kv[0]))],
        "",
        *confusion(flows.y[test], held_pred),
        "",
    ]
    if agreement[1]:
        lines += [f"flowanalyzer itself, run with the four files on `{held[0]}`, reported "
                  f"{agreement[1]} labelled flows and gave the class computed here for "
                  f"{agreement[0]} of them.", ""]
    lines += ["## How the setting was chosen", "",
              "Within the fixed classifier these were tried, each scored leave-one-family-out "
              "(one model per family; training takes at most 150 flows of a family from a "
              "run, chosen at random with a fixed seed, every flow is scored). The objective: "
              "the mean recall over the attack families less every excess over the "
              "benign targets. Scaling \"standard\" is the training mean and population "
              "deviation; \"robust\" the median and the interquartile range over 1.349 (the "
              "deviation where the quartiles agree, the deviation where they do not). Weights "
              "\"family\": every family weighs the same within its class and the classes the "
              "same; \"flow\": every flow the same within its class. Benign weight: the "
              "benign class weighs that much more.", "",
              f"{len(results)} settings were scored; the table shows the best 15 and those "
              "on all 39 features (\"rates free\": the six rate weights of either sign).", "",
              "| setting | FPR pooled | FPR mean of kinds | worst kind | recall pooled | "
              "recall mean of families | families at 0 | objective |",
              "|---|---:|---:|---|---:|---:|---|---:|"]
    ranked = sorted(results, key=lambda r: -r[0])
    shown = ranked[:15] + [r for r in ranked[15:] if r[6] == "all features"]
    for obj, st, _, sm, _, _, stage in shown:
        mark = " **(chosen)**" if st is setting else ""
        name = st.name() if len(st.features) == 39 else (
            st.name() + ": " + ", ".join(f"`{flowcsv.FEATURES[k]}`" for k in st.features))
        lines.append(f"| {name}{mark} | {pct(sm['fpr_pooled'])} | {pct(sm['fpr_mean'])} | "
                     f"{sm['worst_kind'][0]} {pct(sm['worst_kind'][1])} | "
                     f"{pct(sm['recall_pooled'])} | {pct(sm['recall_mean'])} | "
                     f"{len(sm['zero_families'])} | {obj:.3f} |")
    lines += ["", "The default model is the chosen setting trained on every family of every "
              "run (rows capped as above).", ""]
    lines += why_low_lines(per_after, long_share)
    lines += zero_duration_lines(flows, all_pred, model, before)
    lines += limits_lines(per_after, long_share)
    lines += [
        "## Retraining",
        "",
        "From a fresh clone, as root (the lab needs network namespaces):",
        "",
        "    make retrain",
        "",
        "builds the analyser, installs the lab's tools and Debian's numpy, SciPy and "
        "matplotlib, records the lab runs that `lab/out/` lacks, scores the model in "
        "`ml/parameters` on them (the \"before\" column, `lab/out/before.md`), then chooses, "
        "trains and writes the model, this file and the plots. It is "
        "`ml/train/retrain.sh`; the steps by hand:",
        "",
        "    sudo lab/broad.sh --install",
        f"    sudo lab/record-broad.sh {len(runs)}",
        "    PYTHONPATH=python python3 -m flowanalyzer.training.evaluate "
        "--binary build/flowanalyzer --model ml/parameters "
        "--report lab/out/before.md lab/out/broad-*.pcap",
        "    PYTHONPATH=python python3 -m flowanalyzer.training.evaluate "
        "--binary build/flowanalyzer --before lab/out/before.json "
        "--out ml/parameters lab/out/broad-*.pcap",
        "",
        "The last command here was: `" + command + "`. The scripts find the Python that has "
        "their modules themselves (`/usr/bin/python3` or another on PATH), so `python3` may be "
        "one without them. For your own labelled captures (a `NAME.labels` beside each "
        "`NAME.pcap`, lines `ADDRESS Benign|Malicious FAMILY`) the same command works; "
        "`flowanalyzer.training.train` trains one plain model on captures or flow CSV files with "
        "held-out inputs.",
        "",
        "## Parameters",
        "",
        "| # | feature | weight | centre | spread |",
        "|---|---|---|---|---|",
        *[f"| {k + 1} | `{flowcsv.FEATURES[k]}` | {logistic.float32_text(weights[k])} | "
          f"{logistic.float32_text(mean[k])} | {logistic.float32_text(std[k])} |" for k in range(39)],
        "",
        f"Intercept: {logistic.float32_text(intercept)}. Setting: {setting.name()}.",
        "",
    ]
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(lines))


def zero_duration_lines(flows, pred, model, before=None):
    d = flows.x[:, 0]
    fams = sorted(set(flows.family.tolist()), key=lambda f: (int(flows.y[flows.family == f][0]), f))
    old = None
    if before is not None:
        prob = np.array(before["prob"], dtype=float)
        old = np.where(np.isnan(prob), 0, (prob >= 0.5).astype(int))
    rows = []
    for f in fams:
        sel = flows.family == f
        z = sel & (d == 0)
        sub = sel & (d > 0) & (d < 1e6)
        if z.sum() or sub.sum():
            was = "-" if old is None else str(int((old[sub] == 1).sum()))
            rows.append(f"| {f} | {train.LABELS[int(flows.y[sel][0])]} | {int(sel.sum())} | "
                        f"{int(z.sum())} | {int(sub.sum())} | "
                        f"{int((pred[sub] == 1).sum())} | {was} |")
    both = [0.0] * 33 + [math.inf] * 6
    oneway = [0.0] * 33 + [math.inf, math.inf, math.nan, math.inf, math.inf, math.nan]
    pb, cb = logistic.classify(model, both)
    po, co = logistic.classify(model, oneway)
    was = ""
    if before is not None and "model" in before:
        ob, obc = logistic.classify(before["model"], both)
        oo, ooc = logistic.classify(before["model"], oneway)
        was = (f"; the model before gave the first p = {ob!r} ({train.LABELS[obc]}), the "
               f"second p = {oo!r} ({train.LABELS[ooc]})")
    return [
        "## Zero-duration flows (+Inf rates)",
        "",
        "A flow whose packets all carry one capture time has a duration of 0: its six rates "
        "are +Inf (NaN where the count is 0, the backward rates of a one-way flow). The "
        "classifier computes them as they are: a weight of either sign turns +Inf into "
        "+Inf or -Inf, a weight of 0 into NaN, and a NaN sum is Benign. So the signs of the "
        "six rate weights are the whole policy for such flows: all positive, Malicious; all "
        "negative, Benign; mixed or any 0, Benign (p NaN). Flows with a non-finite feature "
        "are left out of the fit and of the scaling.",
        "",
        "Evidence from the broad lab, flows of 15+ packets (nanosecond stamps on the bridge, "
        "microsecond stamps on the loopback):",
        "",
        "| family | label | flows | duration 0 | under 1 ms (not 0) | under 1 ms called "
        "Malicious | the same by the model before |",
        "|---|---|---:|---:|---:|---:|---:|",
        *(rows or ["| (none) | | | | | | |"]),
        "",
        "No family of the lab, attack or benign, made a flow of 15+ packets in no time at "
        "all: a flood sends its packets some microseconds apart, and even loopback downloads "
        "with microsecond stamps take longer. A zero duration comes from the clock of the "
        "capture (coarse stamps, or a burst that an offload delivered at once), not from "
        "the traffic, and the sub-millisecond flows next to it are benign web fetches as "
        "often as floods. So the evidence gives no reason to call such a flow Malicious, and "
        "the policy is Benign: the chosen setting leaves the rate weights free, and the "
        "rates without a weight (0) make the sum NaN for any zero-duration flow. "
        f"With these parameters a zero-duration flow with packets both ways gets p = {pb!r} "
        f"({train.LABELS[cb]}), a one-way one p = {po!r} ({train.LABELS[co]}){was}. "
        "Sub-millisecond flows are finite and scored as any other: the table shows how many "
        "each model calls Malicious.",
        "",
    ]


# Why a family may come out low when it is left out, from the lab's own flows.
WHY_LOW = {
    "brute-http": "hydra opens a connection per guess or a few guesses, so few of its "
                  "flows reach 15 packets, and those are a login page's request and answer, as a "
                  "short web fetch is",
    "brute-kv": "each guess is one small request and one small answer over a kept "
                "connection: flow by flow a cache session (the redis and memcached kinds)",
    "brute-ssh": "a connection of failed password tries is an ssh handshake and a few small "
                 "exchanges, as the ssh-copy kind's one-shot commands are; the one-way and "
                 "size features that catch floods and scans do not separate them",
    "flood-syn": "only the floods from one fixed source port reach 15 packets (two flows a "
                 "run); the one at the open web port gets an answer to every SYN, so it is "
                 "not one-way, and its packets are the size of any TCP control packet",
    "scan-version": "version probes open a connection per probe, so hardly any of its flows "
                    "reach 15 packets, and those are a probe's request and the service's answer",
    "scan-connect": "the system picks every source port of a connect scan: no flow reaches "
                    "15 packets",
    "connect-flood": "every connection is one ordinary request and its answer, as a web "
                     "client's short connection is; what makes it a flood is how many there "
                     "are, which no per-flow feature holds. Not trained on (see below)",
    "request-flood": "a kept connection carrying requests back to back is, flow by flow, a "
                     "busy keep-alive client. Not trained on (see below)",
    "slow-http": "a connection held open by a dribble of small packets looks like the idle "
                 "connections of the chat, mqtt and kv-pool kinds",
    "slow-tcp": "a connection fed a byte or two every few seconds is, flow by flow, an idle "
                "connection with a keep-alive now and then: the chat, mqtt and kv-pool kinds",
    "flood-udp": "a one-way stream of datagrams at a steady rate is what the stream-udp, "
                 "syslog and metrics kinds send too, and the iperf3 streams are as fast as the "
                 "slower floods; left out, the model's only other UDP floods are the share of "
                 "flood-nping that sends UDP",
    "flood-flags": "floods at a low rate from one port are, flow by flow, slow one-way "
                   "streams",
    "flood-nping": "nping sends 100 to 3000 packets a second from one port, some with "
                   "payloads: the slower floods are, flow by flow, slow one-way streams, as "
                   "flood-flags' are",
    "brute-ftp": "vsftpd drops a connection after two to four refused logins, so only the "
                 "connections that last reach 15 packets: a banner, USER and PASS lines and the refusals, "
                 "small lines both ways with pauses, as the kv-pool and chat kinds' "
                 "connections are",
    "brute-smtp": "a connection is a greeting, EHLO and three refused AUTH LOGIN exchanges "
                  "of lines under 100 bytes: flow by flow a mail session without a body, or "
                  "a cache session of the same sizes and pace",
}


# Why a benign kind may come out above the target when it is left out.
WHY_HIGH = {
    "stream-udp": "one-way paced UDP (iperf3 up to 8 Mbit/s in datagrams of 100 to 1400 "
                  "bytes, and a constant-rate sender): its packets come faster and larger "
                  "than any other benign one-way traffic of the lab (the syslog and metrics "
                  "kinds send a few small datagrams a second), so left out it sits with the "
                  "UDP floods",
    "chat": "long idle connections with a short line now and then: left out, the model's "
            "nearest examples of a connection kept open by a dribble of small packets are "
            "the slow attacks",
}


def target_lines(s, per_after, long_share):
    met, missed = [], []
    for ok, text in (
            (s["fpr_pooled"] <= TARGET_FPR, f"false-positive rate pooled {pct(s['fpr_pooled'])}"),
            (s["fpr_mean"] <= TARGET_FPR, f"false-positive rate, mean of the kinds "
                                          f"{pct(s['fpr_mean'])}"),
            (s["worst_kind"][1] <= TARGET_KIND_FPR, "no benign kind above 0.10 (worst: "
             + ", ".join(f"{f} {1 - v[2] / v[1]:.3f}" for f, v in sorted(per_after.items())
                         if v[0] == 0 and 1 - v[2] / v[1] > TARGET_KIND_FPR) + ")"
             if s["worst_kind"][1] > TARGET_KIND_FPR else "no benign kind above 0.10"),
            (s["recall_mean"] >= TARGET_RECALL, f"recall, mean of the attack families "
                                                f"{pct(s['recall_mean'])}"),
            (s["recall_pooled"] >= TARGET_RECALL, f"recall pooled {pct(s['recall_pooled'])} "
             "(the connect and request floods hold most of the malicious flows)")):
        (met if ok else missed).append(text)
    return [f"Met: {'; '.join(met) or 'none'}. Not met: {'; '.join(missed) or 'none'}. "
            "Attack families at 0, each explained below: "
            + (", ".join(s["zero_families"]) or "none") + "."]


def why_low_lines(per_after, long_share):
    rows = []
    for f, (label, n, ok) in sorted(per_after.items()):
        if label == 1 and ok / n < TARGET_RECALL:
            why = WHY_LOW.get(f, "no explanation recorded")
            rows.append(f"- `{f}` ({ok}/{n} right, {long_share.get(f, 0):.1%} of its flows "
                        f"reach 15 packets): {why}.")
    high = [(f, 1 - ok / n) for f, (label, n, ok) in sorted(per_after.items())
            if label == 0 and 1 - ok / n > TARGET_KIND_FPR]
    return (["## Families below the targets, and why", ""] + (rows or ["- none"]) + [
        "",
        f"Benign kinds above a false-positive rate of {TARGET_KIND_FPR} when left out"
        + (":" if high else ": none."),
        *([""] + [f"- `{f}` ({rate:.3f}): {WHY_HIGH.get(f, 'no explanation recorded')}."
                  for f, rate in high] if high else []),
        "",
        "The connect and request floods are left out of the training data: trained on, they "
        "teach the model that an ordinary web flow is an attack, and every benign web kind "
        "left out then comes out largely Malicious (the search's table shows both ways). "
        "Their own figures above are the model's verdicts on them, which they never shaped.",
        "",
    ])


def limits_lines(per_after, long_share):
    weak = [f for f, (label, n, ok) in per_after.items() if label == 1 and ok / n < TARGET_RECALL
            and long_share.get(f, 1) > 0]
    return [
        "## Limits",
        "",
        "- Flows under 15 packets are never classified (see above): this model sees floods "
        "from a fixed source port, long scans from a fixed source port, brute force, slow "
        "attacks and request floods only through the flows that reach 15 packets.",
        "- One flow is judged on its own statistics. A flood of ordinary connections (each "
        "one a normal request and answer) or a request flood over kept connections looks, "
        "flow by flow, like a busy client: what makes it an attack is the number of flows or "
        "their rate together, which no per-flow feature holds. Families below the recall "
        "target when left out: " + (", ".join(f"`{f}`" for f in sorted(weak)) or "none")
        + ".",
        "- A family left out is caught only as far as a relative of it stays in training: "
        "the slow attacks on the web and on the other services catch each other, a UDP "
        "flood has only the UDP share of another tool's floods beside it, and each new "
        "benign kind that looks like an attack (one-way streams, idle connections) takes "
        "something away from the families it resembles. With brute force against ssh, "
        "SMTP, redis and the web login it goes further: this linear model does not catch "
        "them even on held-out runs of families it was trained on (see above): in these "
        "features a refused login is a short session of small lines, as many benign "
        "sessions are.",
        "- The lab is one virtual network of namespaces on one machine: no loss, no real "
        "latency (the rate limits stand in for slower links), one server for every service. "
        "Real networks have other services, MTUs, stacks and timings; the figures above are "
        "for families the model never saw, but within this kind of network.",
        "- The figures are those of one recording of the runs. Recorded again, the same "
        "runs differ in their packets and timings: the model's figures move by some points, "
        "and the search may settle on another setting.",
        "- Labels are per host: everything a host started carries its family's label, also "
        "the odd flow that is not the attack itself (a connect scan's rare full connection, "
        "a brute-force tool's first look at the service).",
        "",
    ]


# ---------------------------------------------------------------------------------------------
# Plots


def plot_curves(path, y, prob, title):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    p = np.where(np.isnan(prob), 0.0, prob)  # NaN is Benign: below every threshold
    thresholds = np.unique(np.concatenate([p, [0.5]]))[::-1]
    pos, neg = (y == 1).sum(), (y == 0).sum()
    tpr, fpr, prec = [], [], []
    for t in thresholds:
        hit = p >= t
        tp = (hit & (y == 1)).sum()
        fp = (hit & (y == 0)).sum()
        tpr.append(tp / pos)
        fpr.append(fp / neg)
        prec.append(tp / (tp + fp) if tp + fp else 1.0)
    at = int(np.where(thresholds == 0.5)[0][0])
    fig, (a1, a2) = plt.subplots(1, 2, figsize=(11, 4.6))
    a1.plot(fpr, tpr, lw=1.5)
    a1.plot([fpr[at]], [tpr[at]], "o", color="C3", label="threshold 0.5 (the classifier's)")
    a1.set_xscale("symlog", linthresh=0.01)
    a1.set_xlim(0, 1)
    a1.set_xlabel("false-positive rate (benign flows flagged)")
    a1.set_ylabel("recall (malicious flows caught)")
    a1.set_title("ROC")
    a1.axvline(TARGET_FPR, color="grey", ls=":", lw=1)
    a1.legend(loc="lower right")
    a2.plot(tpr, prec, lw=1.5)
    a2.plot([tpr[at]], [prec[at]], "o", color="C3", label="threshold 0.5")
    a2.set_xlabel("recall (Malicious)")
    a2.set_ylabel("precision (Malicious)")
    a2.set_title("precision-recall")
    a2.set_ylim(0, 1.02)
    a2.legend(loc="lower left")
    fig.suptitle(title)
    fig.tight_layout()
    fig.savefig(path, dpi=90)
    plt.close(fig)


def plot_families(path, flows, prob, title):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fams = sorted(set(flows.family.tolist()),
                  key=lambda f: (int(flows.y[flows.family == f][0]), f))
    fig, ax = plt.subplots(figsize=(11, 0.32 * len(fams) + 1.6))
    rng = np.random.default_rng(1)
    for i, f in enumerate(fams):
        sel = flows.family == f
        p = prob[sel]
        p = np.where(np.isnan(p), -0.04, p)  # NaN (Benign) drawn left of 0
        if len(p) > 600:
            p = rng.choice(p, 600, replace=False)
        colour = "C0" if flows.y[sel][0] == 0 else "C3"
        ax.scatter(p, i + rng.uniform(-0.3, 0.3, len(p)), s=4, alpha=0.35, color=colour)
    ax.axvline(0.5, color="black", lw=1)
    ax.set_yticks(range(len(fams)))
    ax.set_yticklabels([f"{f} ({'B' if flows.y[flows.family == f][0] == 0 else 'M'})"
                        for f in fams], fontsize=8)
    ax.set_xlim(-0.07, 1.02)
    ax.set_xlabel("probability of Malicious (left of 0: NaN, Benign); the line is the "
                  "threshold 0.5")
    ax.set_title(title)
    fig.tight_layout()
    fig.savefig(path, dpi=90)
    plt.close(fig)


# ---------------------------------------------------------------------------------------------


# Floods of ordinary web requests: flow by flow, a busy web client (see MODEL.md).
WEB_FLOODS = ("connect-flood", "request-flood")


def candidate_settings(base):
    """The grid tried around a feature set: scaling, weighting, penalty, benign weight."""
    out = []
    for scaling in ("standard", "robust"):
        for weighting in ("family", "flow"):
            for C in (0.001, 0.01, 0.1, 1.0):
                for benign in (1.0, 1.5, 2.0, 3.0):
                    out.append(base.but(scaling=scaling, weighting=weighting, C=C,
                                        benign=benign))
    return out


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("inputs", nargs="+", help="captures of the broad lab (NAME.pcap with "
                    "NAME.labels beside)")
    ap.add_argument("--binary", required=True, help="the flowanalyzer binary")
    ap.add_argument("--model", help="score this model directory, no training")
    ap.add_argument("--before", help="a JSON file of a --model run, for the before column")
    ap.add_argument("--out", default="ml/parameters", help="where the model files go")
    ap.add_argument("--report", help="the report (default OUT/MODEL.md)")
    ap.add_argument("--settings", help="JSON list of settings to try instead of the grid")
    ap.add_argument("--holdout-runs", default="", help="comma-separated runs kept out for the "
                    "held-out check (default: the last two)")
    ap.add_argument("-j", "--jobs", type=int, default=min(8, os.cpu_count() or 1))
    args = ap.parse_args(argv)
    args.binary = os.path.abspath(args.binary)
    command = " ".join(["python3", "-m", "flowanalyzer.training.evaluate"] + (argv if argv is not None
                                                             else sys.argv[1:]))
    try:
        return run(args, command)
    except (train.TrainError, flowcsv.FormatError, flowrules.CaptureError) as e:
        print(f"evaluate: {e}", file=sys.stderr)
        return 1


def run(args, command):
    inputs = sorted(args.inputs)
    with ProcessPoolExecutor(max_workers=args.jobs) as pool:
        for path, what in pool.map(extract, [(args.binary, p) for p in inputs]):
            print(f"{path}: {what}", file=sys.stderr)
    flows, counts = load(inputs)
    totals = total_counts(counts)
    long_share = {f: (t[1] / t[0] if t[0] else 0.0) for f, t in totals.items()}
    print(f"{len(flows.y)} labelled flows of 15+ packets, {len(set(flows.family.tolist()))} "
          f"families, {len(counts)} runs", file=sys.stderr)

    if args.model:
        model = read_model(args.model)
        pred, prob = verdicts(model, flows.x)
        per = rates_by_family(flows, pred)
        s = summary(per, long_share)
        report = args.report or "before.md"
        lines = ["# The shipped model on the broad lab", "",
                 f"Model: `{args.model}`. Command: `{command}`.", "",
                 *summary_lines(s, "All flows"), "",
                 *family_table(per, None, long_share, totals), "",
                 *confusion(flows.y, pred), ""]
        with open(report, "w", encoding="utf-8") as f:
            f.write("\n".join(lines))
        with open(os.path.splitext(report)[0] + ".json", "w", encoding="utf-8") as f:
            json.dump({"per_family": per, "summary": s, "prob": prob.tolist(),
                       "model": model}, f)
        for line in summary_lines(s, "shipped model"):
            print(line, file=sys.stderr)
        print(f"wrote {report}", file=sys.stderr)
        return 0
    return choose_and_train(args, command, flows, counts, totals, long_share)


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


_POOL = {}


def _pool_start(flows, keep):
    _POOL["flows"], _POOL["keep"] = flows, keep


def lofo_scores(setting):
    """Leave-one-family-out verdicts and probabilities of every flow for one setting (in a
    worker of the pool: the flows and the training mask are the pool's)."""
    flows, keep = _POOL["flows"], _POOL["keep"]
    pred = np.zeros(len(flows.y), dtype=int)
    prob = np.zeros(len(flows.y))
    for fam in sorted(set(flows.family.tolist())):
        test = flows.family == fam
        tr = keep & ~test
        model = fit(flows.x[tr], flows.y[tr], flows.family[tr], setting)
        pred[test], prob[test] = verdicts(model, flows.x[test])
    return pred, prob


class Search:
    """Scores settings leave-one-family-out in a pool of processes and remembers them all."""

    def __init__(self, pool, flows, long_share):
        self.pool, self.flows, self.long_share = pool, flows, long_share
        self.results = []  # (objective, setting, per family, summary, pred, prob, stage)

    def score(self, settings, stage):
        out = []
        for st, (pred, prob) in zip(settings, self.pool.map(lofo_scores, settings)):
            per = rates_by_family(self.flows, pred)
            sm = summary(per, self.long_share)
            r = (objective(sm), st, per, sm, pred, prob, stage)
            print(f"  {st.name()}: FPR {sm['fpr_pooled']:.3f}/{sm['fpr_mean']:.3f}, recall "
                  f"{sm['recall_pooled']:.3f}/{sm['recall_mean']:.3f}, objective {r[0]:.3f}",
                  file=sys.stderr)
            self.results.append(r)
            out.append(r)
        return out

    def forward_selection(self, base, most=14, patience=3):
        """Adds one feature at a time, the one that raises the balanced family accuracy
        (the mean over all families of the share classified right) most; goes on for
        `patience` steps past the best set, and returns the best set seen."""
        chosen, best, best_set, since = [], -math.inf, [], 0
        while len(chosen) < most and since < patience:
            cands = [base.but(features=chosen + [k]) for k in range(39) if k not in chosen]
            scored = self.score(cands, f"forward step {len(chosen) + 1} ({base.name()})")
            top = max(scored, key=lambda r: balanced(r[2], self.long_share))
            chosen = top[1].features
            value = balanced(top[2], self.long_share)
            print(f"forward step {len(chosen)}: {', '.join(flowcsv.FEATURES[k] for k in chosen)}: "
                  f"balanced {value:.3f}, objective {top[0]:.3f}", file=sys.stderr)
            if value > best + 0.002:
                best, best_set, since = value, chosen, 0
            else:
                since += 1
        return base.but(features=best_set)


    def refine(self, start, rounds=10):
        """From a setting, tries every one-feature change (one added or one dropped) under
        three benign weights, the penalty ten times weaker or stronger, and the other
        scaling; keeps the best while it raises the objective."""
        best = max((r for r in self.results if r[1] is start), key=lambda r: r[0])
        for step in range(rounds):
            st = best[1]
            sets = [st.features + [k] for k in range(39) if k not in st.features]
            sets += [[k for k in st.features if k != d] for d in st.features
                     if len(st.features) > 1]
            cands = [st.but(features=f, benign=b) for f in sets
                     for b in sorted({st.benign, st.benign / 1.5, st.benign * 1.5})]
            cands += [st.but(C=st.C * 10), st.but(C=st.C / 10),
                      st.but(scaling="robust" if st.scaling == "standard" else "standard")]
            top = max(self.score(cands, f"refinement {step + 1}"), key=lambda r: r[0])
            if top[0] <= best[0] + 1e-4:
                break
            best = top
            print(f"refinement {step + 1}: {best[1].name()}: objective {best[0]:.3f}",
                  file=sys.stderr)
        return best[1]


def balanced(per_family, long_share):
    """The mean over the families (attack families with flows of 15+ packets) of the share
    of their flows classified right."""
    rates = [ok / n for f, (label, n, ok) in per_family.items()
             if label == 0 or long_share.get(f, 1) > 0]
    return float(np.mean(rates))


def choose_and_train(args, command, flows, counts, totals, long_share):
    keep = training_rows(flows)
    with ProcessPoolExecutor(max_workers=args.jobs, initializer=_pool_start,
                             initargs=(flows, keep)) as pool:
        search = Search(pool, flows, long_share)
        if args.settings:
            with open(args.settings, encoding="utf-8") as f:
                search.score([Setting(**d) for d in json.load(f)], "given")
        else:
            base = Setting(C=0.01)
            search.score([base.but(scaling=sc, C=C, exclude=ex) for sc in ("standard", "robust")
                          for C in (0.01, 1.0) for ex in ((), WEB_FLOODS)],
                         "all features")
            for benign in (1.0, 2.0):
                selected = search.forward_selection(base.but(benign=benign, exclude=WEB_FLOODS))
                search.score(candidate_settings(selected), "grid on the selected features")
            search.refine(max(search.results, key=lambda r: r[0])[1])
    results = search.results
    best = max(results, key=lambda r: r[0])
    _, setting, per_after, s_after, pred_after, prob_after, _ = best
    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, "setting.json"), "w", encoding="utf-8") as f:
        json.dump([setting.as_dict()], f)  # --settings with this file trains the same model
    search_log = os.path.join(os.path.dirname(os.path.abspath(args.inputs[0])), "search.json")
    with open(search_log, "w", encoding="utf-8") as f:  # every setting tried, beside the lab
        json.dump([{"setting": r[1].as_dict(), "stage": r[6], "objective": r[0],
                    "summary": r[3], "per_family": r[2]} for r in results], f)

    model = fit(flows.x[keep], flows.y[keep], flows.family[keep], setting)
    runs = sorted(set(flows.run.tolist()), key=lambda r: (len(r), r))
    held = args.holdout_runs.split(",") if args.holdout_runs else runs[-2:]
    test = np.isin(flows.run, held)
    held_model = fit(flows.x[keep & ~test], flows.y[keep & ~test],
                     flows.family[keep & ~test], setting)
    held_pred, _ = verdicts(held_model, flows.x[test])
    per_held = rates_by_family(subset(flows, test), held_pred)
    all_pred, _ = verdicts(model, flows.x)
    per_train = rates_by_family(flows, all_pred)

    before = None
    if args.before:
        with open(args.before, encoding="utf-8") as f:
            before = json.load(f)
    out = args.out
    os.makedirs(out, exist_ok=True)
    logistic.write_model(out, *model)
    model = read_model(out)  # every figure below from the stored texts
    agreement = analyser_agreement(args.binary, out, [p for p in args.inputs
                                   if os.path.basename(p).startswith(held[0] + ".")], flows,
                                   model)
    plot_curves(os.path.join(out, "lofo-curves.png"), flows.y, prob_after,
                "every family scored by the model trained without it (threshold marked)")
    plot_families(os.path.join(out, "lofo-scores.png"), flows, prob_after,
                  "score per flow, each family left out of training (blue Benign, red Malicious)")
    if before is not None:
        plot_families(os.path.join(out, "before-scores.png"), flows,
                      np.array(before["prob"], dtype=float),
                      "the model shipped before, on the broad lab")
    report = args.report or os.path.join(out, "MODEL.md")
    write_report(report, command, setting, results, flows, counts, totals, long_share, before,
                 per_after, s_after, pred_after, per_held, held, held_pred, test, per_train,
                 all_pred, model, agreement)
    for line in summary_lines(s_after, "chosen, left out"):
        print(line, file=sys.stderr)
    print(f"wrote {out}/weights.txt, intercept.txt, mean.txt, std.txt and {report}",
          file=sys.stderr)
    return 0


def analyser_agreement(binary, model_dir, paths, flows, model):
    """flowanalyzer run with the written files on the given captures: (same verdict, flows)."""
    same = total = 0
    for path in paths:
        with tempfile.TemporaryDirectory(prefix="flowcheck-") as work:
            _, _, _, log = train.run_analyser(binary, path, work, model_dir)
            reported = analyserlog.read_last_verdicts(log)
        rows = {k: i for i, k in enumerate(flows.key)}
        for key, (label, _) in reported.items():
            i = rows.get(key)
            if i is None:
                continue
            total += 1
            same += label == train.LABELS[verdicts(model, flows.x[i:i + 1])[0][0]]
    return same, total


if __name__ == "__main__":
    sys.exit(main())
