#!/usr/bin/env python3
"""Trains the flow classifier's logistic-regression model from labelled traffic.

Each input is a capture (classic pcap file) or a flow statistics CSV file that flowanalyzer
wrote, with a labels file beside it (same name, extension .labels): lines "ADDRESS LABEL"
where LABEL is Benign or Malicious; '#' starts a comment. A flow takes the label of the
source address of its key, that is of the host that sent its first packet. Flows whose
source address is not listed are left out.

A capture is padded by flowanalyzer-pad (found beside the analyser, or FLOWANALYZER_PAD) with
frames that the analyser does not keep and one marker datagram, so that its last checkpoint
judges every flow; flowanalyzer is run on it in file mode with a neutral model, and its CSV
gives the first 33 features of every flow of 15 packets or more exactly as flowanalyzer
computes them. The six rates are recomputed from it as flowanalyzer does (a count over the
duration in nanoseconds, in doubles).

    PYTHONPATH=python python3 -m flowanalyzer.training.train --binary build/flowanalyzer \
        --out ml/parameters --holdout lab-5 lab/out/lab-*.pcap

writes weights.txt, intercept.txt, mean.txt, std.txt (39, 1, 39 and 39 numbers, one a line,
each the shortest text of its single-precision value) and MODEL.md with the data, the command
and the metrics on the held-out inputs.
"""

import argparse
import datetime
import math
import os
import shutil
import subprocess
import sys
import tempfile

from flowanalyzer import interpreter

interpreter.require("numpy", "scipy")
import numpy as np  # noqa: E402

from flowanalyzer import analyserlog, flowcsv, flowrules, logistic  # noqa: E402
from flowanalyzer.flowcsv import FEATURES, RATES  # noqa: E402
from flowanalyzer.logistic import classify, float32_text  # noqa: E402

LABELS = ("Benign", "Malicious")  # class 0, class 1

class TrainError(Exception):
    """A problem with the inputs, reported as one line and exit status 1."""


# ---------------------------------------------------------------------------------------------
# Capture files


def pad_tool(binary):
    """The padding tool: FLOWANALYZER_PAD, or flowanalyzer-pad beside the analyser."""
    path = os.environ.get("FLOWANALYZER_PAD") or os.path.join(
        os.path.dirname(os.path.abspath(binary)), "flowanalyzer-pad")
    if not os.access(path, os.X_OK):
        raise TrainError(f"no padding tool at {path} (build the flowanalyzer-pad target, or "
                         "set FLOWANALYZER_PAD)")
    return path


def pad_capture(binary, src, dst):
    """Writes src to dst padded by flowanalyzer-pad, so that the analyser's last checkpoint
    judges every flow. Returns (packets, padded length; 0 when no padding was needed)."""
    report = dst + ".padding"
    try:
        proc = subprocess.run([pad_tool(binary), "--report", report, src, dst],
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, text=True, timeout=1800, check=False)
    except (OSError, subprocess.TimeoutExpired) as e:
        raise TrainError(f"cannot pad {src}: {e}") from e
    if proc.returncode != 0:
        lines = proc.stderr.strip().splitlines() or [f"exit status {proc.returncode}"]
        raise TrainError(f"cannot pad {src}: {lines[0].replace('flowanalyzer-pad: ', '')}")
    with open(report, encoding="utf-8") as f:
        figures = dict(line.split("=", 1) for line in f.read().splitlines() if "=" in line)
    os.remove(report)
    return int(figures["packets"]), int(figures["padded_to"])


def count_packets(path, labels):
    """Packets of a capture and, per label, the IPv4 packets to or from a labelled address."""
    with open(path, "rb") as f:
        data = f.read()
    order, _, link = flowrules.read_pcap_header(data, path)
    per_label = {label: 0 for label in LABELS}
    total = 0
    for off, _, _, caplen in flowrules.pcap_records(data, order):
        total += 1
        start = flowrules.ipv4_offset(data, off + 16, off + 16 + caplen, link)
        if start is None:
            continue
        src = flowrules.address_text(data[start + 12:start + 16])
        dst = flowrules.address_text(data[start + 16:start + 20])
        label = labels.get(src) or labels.get(dst)
        if label:
            per_label[label] += 1
    return total, per_label


# ---------------------------------------------------------------------------------------------
# Labels and flows


def read_labels(path, roles=None):
    """Address -> label from a labels file; roles, when given, gets address -> the rest of
    the line (a free description such as the lab's "client"), and "" -> the text of the
    file's first comment line."""
    labels = {}
    try:
        with open(path, encoding="utf-8") as f:
            for lineno, line in enumerate(f, 1):
                if roles is not None and "" not in roles and line.lstrip().startswith("#"):
                    roles[""] = line.strip().lstrip("#").strip()
                words = line.split("#", 1)[0].split()
                if not words:
                    continue
                if len(words) < 2 or words[1] not in LABELS:
                    raise TrainError(f"{path}:{lineno}: expected 'ADDRESS Benign|Malicious'")
                labels[words[0]] = words[1]
                if roles is not None:
                    roles[words[0]] = " ".join(words[2:]) or words[1]
    except OSError as e:
        raise TrainError(f"cannot read labels: {e}") from e
    return labels


def labels_path_for(path):
    base = path
    for ext in (".pcap", ".csv"):
        if base.endswith(ext):
            base = base[:-len(ext)]
            break
    if base.endswith("_flow_stats"):
        base = base[:-len("_flow_stats")]
    return base + ".labels"


def run_analyser(binary, capture, workdir, model_dir=None):
    """Pads capture, runs flowanalyzer on it in workdir with the model in model_dir (a neutral
    one when None). Returns (packets, padded length, CSV path, log path)."""
    os.makedirs(os.path.join(workdir, "packets"), exist_ok=True)
    n, target = pad_capture(binary, capture, os.path.join(workdir, "packets", "flows.pcap"))
    params = os.path.join(workdir, "ml", "parameters")
    if model_dir is None:
        logistic.write_model(params, *logistic.neutral())
    else:
        os.makedirs(params, exist_ok=True)
        for name in logistic.FILES:
            shutil.copyfile(os.path.join(model_dir, name), os.path.join(params, name))
    log_path = os.path.join(workdir, "run.log")
    env = dict(os.environ, TZ="UTC")
    with open(log_path, "wb") as log:
        try:
            proc = subprocess.run([binary, "-ifLiveCapture=false", "-fname=flows",
                                   "-maxNumPackets=0"], cwd=workdir, env=env,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=log, timeout=1800, check=False)
        except OSError as e:
            raise TrainError(f"cannot run {binary}: {e}") from e
        except subprocess.TimeoutExpired as e:
            raise TrainError(f"{binary} did not finish on {capture}") from e
    csv_path = os.path.join(workdir, "flowOutput", "flows_flow_stats.csv")
    if proc.returncode != 0 or not os.path.exists(csv_path):
        with open(log_path, encoding="utf-8", errors="replace") as f:
            tail = "".join(f.readlines()[-5:])
        raise TrainError(f"{binary} on {capture}: exit status {proc.returncode}, "
                         f"no flow statistics file\n{tail}")
    return n, target, csv_path, log_path


# ---------------------------------------------------------------------------------------------
# The model


def fit(x, y, c, rate_floor):
    """Standard scaling (population deviation, a zero deviation replaced by 1) and logistic
    regression with balanced class weights and an L2 penalty (1 / c), the weights of the six
    rates held at rate_floor or above. Returns the single-precision model and the indices of
    features whose deviation was zero.

    The floor decides what the analyser makes of a zero-duration flow: its rates are +Inf,
    and only weights of one sign keep their sum from being NaN (+Inf - Inf)."""
    mean = x.mean(axis=0)
    std = x.std(axis=0)
    zero = [k for k in range(x.shape[1]) if std[k] == 0.0]
    std[std == 0.0] = 1.0
    mean32 = np.array(logistic.as_float32(mean))
    std32 = np.array(logistic.as_float32(std))
    scaled = (x - mean32) / std32  # scaled as the analyser will, with the stored parameters
    counts = np.bincount(y, minlength=2)
    sample_weight = (len(y) / (2.0 * counts))[y]  # balanced classes
    bounds = [(rate_floor, None) if k in RATES else (None, None) for k in range(39)]
    bounds.append((None, None))
    theta0 = np.zeros(40)
    for k in RATES:
        theta0[k] = max(rate_floor, 0.0)
    w, b = logistic.fit(scaled, y, sample_weight, c, bounds, theta0)
    model = (logistic.as_float32(w), float(np.float32(b)), list(mean32), list(std32))
    return model, zero


def metrics(y_true, y_pred):
    tp = sum(1 for t, p in zip(y_true, y_pred) if t == 1 and p == 1)
    tn = sum(1 for t, p in zip(y_true, y_pred) if t == 0 and p == 0)
    fp = sum(1 for t, p in zip(y_true, y_pred) if t == 0 and p == 1)
    fn = sum(1 for t, p in zip(y_true, y_pred) if t == 1 and p == 0)
    n = tp + tn + fp + fn

    def ratio(a, b):
        return a / b if b else math.nan

    return {"tp": tp, "tn": tn, "fp": fp, "fn": fn, "n": n,
            "accuracy": ratio(tp + tn, n), "precision": ratio(tp, tp + fp),
            "recall": ratio(tp, tp + fn), "benign_recall": ratio(tn, tn + fp)}


# ---------------------------------------------------------------------------------------------
# Inputs


class Input:
    """One labelled input: its flows with labels, and what is known about its packets."""

    def __init__(self, path):
        self.path = path
        self.name = os.path.basename(path).split(".")[0]
        self.labels = {}
        self.roles = {}
        self.flows = []  # (key, srcIP, features, class)
        self.unlabelled = 0
        self.packets = None  # total packets of a capture
        self.packets_per_label = None
        self.padded_to = None
        self.reported = None  # key -> (label, p text) from flowanalyzer's own reports
        self.log_path = None


def load_input(path, binary, workdir):
    item = Input(path)
    item.labels = read_labels(labels_path_for(path), item.roles)
    if path.endswith(".csv"):
        rows = flowcsv.read(path)
    else:
        if not binary:
            raise TrainError(f"{path}: a capture needs --binary")
        item.packets, item.packets_per_label = count_packets(path, item.labels)
        _, item.padded_to, csv_path, item.log_path = run_analyser(binary, path, workdir)
        rows = flowcsv.read(csv_path)
    for key, src, features in rows:
        label = item.labels.get(src)
        if label is None:
            item.unlabelled += 1
            continue
        item.flows.append((key, src, features, LABELS.index(label)))
    return item


def finite_rows(items):
    x, y, dropped = [], [], 0
    for item in items:
        for _, _, features, cls in item.flows:
            if all(math.isfinite(v) for v in features):
                x.append(features)
                y.append(cls)
            else:
                dropped += 1
    return np.array(x, dtype=np.float64).reshape(-1, 39), np.array(y, dtype=np.int64), dropped


# ---------------------------------------------------------------------------------------------
# Report


def fmt(v):
    return "n/a" if isinstance(v, float) and math.isnan(v) else f"{v:.4f}"


def metrics_table(m):
    return "\n".join([
        "| | predicted Benign | predicted Malicious |",
        "|---|---|---|",
        f"| actual Benign | {m['tn']} | {m['fp']} |",
        f"| actual Malicious | {m['fn']} | {m['tp']} |",
        "",
        f"accuracy {fmt(m['accuracy'])}, precision (Malicious) {fmt(m['precision'])}, "
        f"recall (Malicious) {fmt(m['recall'])}, recall (Benign) {fmt(m['benign_recall'])}, "
        f"{m['n']} flows",
    ])


def write_report(path, args, train_items, held_items, model, zero_std, dropped, train_m,
                 held_m, agreement, nonfinite_note):
    def data_rows(items, role):
        rows = []
        for it in items:
            per = {0: 0, 1: 0}
            for f in it.flows:
                per[f[3]] += 1
            pk = "-" if it.packets is None else str(it.packets)
            pb = "-" if it.packets_per_label is None else str(it.packets_per_label["Benign"])
            pm = "-" if it.packets_per_label is None else str(it.packets_per_label["Malicious"])
            pad = "-" if it.padded_to is None else str(it.padded_to)
            note = it.roles.get("", "").replace("|", "/")
            rows.append(f"| {role}: {it.name} | {note} | {pk} | {pb} | {pm} | {pad} | {per[0]} | "
                        f"{per[1]} | {it.unlabelled} |")
        return rows

    weights, intercept, mean, std = model
    lines = [
        "# The default flow classifier",
        "",
        "The four files beside this one are the logistic-regression model that flowanalyzer "
        "loads at start: `weights.txt` (39 weights), `intercept.txt` (1 number), `mean.txt` and "
        "`std.txt` (39 means and 39 population standard deviations for standard scaling), "
        "one number a line, in the order of the 39 features (listed at the end). They were "
        f"written by `flowanalyzer.training.train` on {datetime.date.today().isoformat()}.",
        "",
        "## Data",
        "",
        "Captures recorded with `lab/lab.sh` (see `lab/README.md`): benign clients (HTTP with "
        "wrk and curl against nginx, DNS lookups against dnsmasq, iperf3 bulk transfers, "
        "keep-alive and short connections) and attackers (nmap SYN and connect scans, "
        "repeated scans from a fixed source port, hping3 SYN and UDP floods, slowhttptest "
        "slow headers, slow body and slow read) in network namespaces. Each flow is labelled "
        "by the source address of its key, the host that sent its first packet. Only flows of "
        "15 packets or more are in flowanalyzer's CSV file, so only those are trained on, as "
        "only those are ever classified. The column \"recorded with\" is the first "
        "comment of each labels file: for the lab's captures the command that recorded them "
        "(the seed fixes the plan of the traffic; the packets differ from run to run).",
        "",
        "Packets per class count the IPv4 packets to or from a labelled address; flows per "
        "class are the labelled flows of the CSV file (15 packets or more); unlabelled flows "
        "(started by the server or by no labelled host) are left out.",
        "",
        "| input | recorded with | packets | packets Benign | packets Malicious | padded to | "
        "flows Benign | flows Malicious | flows unlabelled |",
        "|---|---|---|---|---|---|---|---|---|",
        *data_rows(train_items, "training"),
        *data_rows(held_items, "held out"),
        "",
        "## Command",
        "",
        "    " + " ".join(args.command_line),
        "",
        "Each capture is padded at its end with ARP frames and one UDP datagram up to the first "
        "checkpoint count above its length, so that its last packet is a retained one and "
        "falls on a checkpoint; flowanalyzer runs on it in file mode with a neutral model and "
        "its CSV file gives features 1 to 33; features 34 to 39 are recomputed from it (a "
        "count over the duration in nanoseconds). Scaling: the mean and the population "
        "standard deviation of each feature over the training flows. Model: logistic regression on the "
        f"scaled features with balanced class weights and an L2 penalty (C={args.C}, the "
        "objective of scikit-learn's `LogisticRegression`), fitted by SciPy's L-BFGS-B with "
        f"the weights of the six rates (features 34 to 39) held at {args.rate_floor} or "
        "above (see below). All numbers are stored as the shortest text of their single-precision "
        "value, and every figure below is computed with those stored values, in the "
        "analyser's order of operations.",
        "",
        "## Non-finite features and zero deviations",
        "",
        f"Training flows with a non-finite feature left out: {dropped}. A flow whose packets "
        "all carry one capture time has a duration of 0, so its rates are +Inf (or NaN where "
        "the count is 0, such as the backward rates of a one-way flow); such flows are left "
        "out of the fit and of the scaling statistics. The classifier computes them as they "
        "are: a rate of +Inf scaled stays +Inf, and the sum of the weighted terms is +Inf "
        "only when every rate weight is positive, NaN (Benign, p NaN) when they differ in "
        "sign. The rate weights are therefore held positive: a flow of 15 or more packets "
        "both ways in no time at all is a burst, and comes out Malicious. A one-way "
        "zero-duration flow has NaN backward rates (0/0), which no weight can change: it "
        "comes out Benign with p NaN. " + nonfinite_note,
        "",
        ("Features with a deviation of 0 in the training data, stored as 1 (their scaled value "
         "is then the difference from the mean): "
         + ", ".join(f"{k + 1} `{FEATURES[k]}`" for k in zero_std) + ".")
        if zero_std else "No feature had a deviation of 0 in the training data.",
        "",
        "## Results",
        "",
        "Positive class: Malicious. Training flows:",
        "",
        metrics_table(train_m),
        "",
    ]
    if held_m is not None:
        lines += [
            "Held-out flows (" + ", ".join(it.name for it in held_items) + ", captures not "
            "used for training):",
            "",
            metrics_table(held_m),
            "",
        ]
    if held_m is not None:
        per_role = {}
        for it in held_items:
            for _, src, features, cls in it.flows:
                role = f"{LABELS[cls]}: {it.roles.get(src, '?')}"
                right = classify(model, features)[1] == cls
                ok, n = per_role.get(role, (0, 0))
                per_role[role] = (ok + right, n + 1)
        lines += ["Held-out flows by the role of the host that started them:", "",
                  "| started by | flows | classified right |", "|---|---|---|"]
        lines += [f"| {role} | {n} | {ok} |" for role, (ok, n) in sorted(per_role.items())]
        lines.append("")
    if agreement is not None:
        lines += [
            f"flowanalyzer itself, run with these four files on the held-out captures, "
            f"reported {agreement[1]} labelled flows and gave the class computed here for "
            f"{agreement[0]} of them.",
            "",
        ]
    lines += [
        "## Limits",
        "",
        "The model knows the lab's traffic only: one web server, one resolver, one bulk "
        "server and the attack tools above, on an idle virtual network. Slow-read connections "
        "look most like benign slow downloads and make most of its mistakes. On another "
        "network, with other services and other timings, its figures will be lower: retrain "
        "it on traffic of that network.",
        "",
        "## Retraining on your own traffic",
        "",
        "1. Record captures (classic pcap; `tcpdump -w`, or convert pcapng with "
        "`tcpdump -r in.pcapng -w out.pcap`) and write for each `NAME.pcap` a `NAME.labels` "
        "file beside it: one line per host that starts flows, `ADDRESS Benign` or `ADDRESS "
        "Malicious`. Flows started by unlisted hosts are ignored. A flow CSV file that "
        "flowanalyzer wrote (`NAME_flow_stats.csv` with `NAME.labels`) works as an input too.",
        "2. Build flowanalyzer (`make build`) and install the training packages "
        "(`apt-get install python3-numpy python3-scipy`).",
        "3. Keep one or more captures apart for evaluation and run "
        "`PYTHONPATH=python python3 -m flowanalyzer.training.train --binary build/flowanalyzer "
        "--out ml/parameters "
        "--holdout HELDOUT_NAME CAPTURES...`; it replaces the four files and this one.",
        "4. Check the held-out figures above before using the model.",
        "",
        "## Parameters",
        "",
        "| # | feature | weight | mean | deviation |",
        "|---|---|---|---|---|",
        *[f"| {k + 1} | `{FEATURES[k]}` | {float32_text(weights[k])} | {float32_text(mean[k])} | "
          f"{float32_text(std[k])} |" for k in range(39)],
        "",
        f"Intercept: {float32_text(intercept)}.",
        "",
    ]
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(lines))


def nonfinite_behaviour(model):
    """A sentence on what the model does with a zero-duration flow."""
    weights, intercept, mean, std = model
    both = [0.0] * 33 + [math.inf] * 6   # packets both ways
    oneway = [0.0] * 33 + [math.inf, math.inf, math.nan, math.inf, math.inf, math.nan]
    p_both, c_both = classify(model, both)
    p_one, c_one = classify(model, oneway)
    del weights, intercept, mean, std
    return (f"With these parameters a zero-duration flow with packets both ways gets "
            f"p = {p_both!r} ({LABELS[c_both]}), a one-way one p = {p_one!r} "
            f"({LABELS[c_one]}).")


# ---------------------------------------------------------------------------------------------


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("inputs", nargs="+", help="captures (.pcap) or flow CSV files (.csv), "
                    "each with NAME.labels beside it")
    ap.add_argument("--binary", help="the flowanalyzer binary (needed for captures)")
    ap.add_argument("--out", default="ml/parameters", help="directory for the four files")
    ap.add_argument("--report", help="where to write MODEL.md (default: OUT/MODEL.md)")
    ap.add_argument("--holdout", action="append", default=[],
                    help="name of an input kept for evaluation (repeatable)")
    ap.add_argument("--C", type=float, default=1.0, help="inverse regularisation strength")
    ap.add_argument("--rate-floor", type=float, default=0.001,
                    help="smallest weight of the six rate features (default 0.001)")
    ap.add_argument("--keep", help="keep the analyser's working directories here")
    args = ap.parse_args(argv)
    if args.binary:
        args.binary = os.path.abspath(args.binary)  # the analyser runs in its own directory
    args.command_line = ["python3", "-m", "flowanalyzer.training.train"] + (
        argv if argv is not None else sys.argv[1:])
    try:
        return train(args)
    except (TrainError, flowcsv.FormatError, flowrules.CaptureError) as e:
        print(f"train: {e}", file=sys.stderr)
        return 1


def train(args):
    scratch = args.keep or tempfile.mkdtemp(prefix="flowtrain-")
    try:
        items = []
        for i, path in enumerate(args.inputs):
            item = load_input(path, args.binary, os.path.join(scratch, f"run{i}"))
            per = [sum(1 for f in item.flows if f[3] == c) for c in (0, 1)]
            print(f"{item.name}: {per[0]} Benign, {per[1]} Malicious, {item.unlabelled} "
                  f"unlabelled flows", file=sys.stderr)
            items.append(item)
        unknown = set(args.holdout) - {it.name for it in items}
        if unknown:
            raise TrainError("no input named " + ", ".join(sorted(unknown)))
        train_items = [it for it in items if it.name not in args.holdout]
        held_items = [it for it in items if it.name in args.holdout]
        if not train_items:
            raise TrainError("every input is held out: nothing to train on")
        x, y, dropped = finite_rows(train_items)
        if len(set(y.tolist())) < 2:
            raise TrainError("the training flows need both labels")
        model, zero_std = fit(x, y, args.C, args.rate_floor)
        for k in zero_std:
            print(f"feature {k + 1} {FEATURES[k]}: deviation 0 in the training data, stored as 1",
                  file=sys.stderr)
        train_m = metrics(y.tolist(), [classify(model, r)[1] for r in x])
        held_m, agreement = None, None
        if held_items:
            truth, pred = [], []
            for it in held_items:
                for _, _, features, cls in it.flows:
                    truth.append(cls)
                    pred.append(classify(model, features)[1])
            held_m = metrics(truth, pred)
        logistic.write_model(args.out, *model)
        if held_items and args.binary and all(it.packets is not None for it in held_items):
            same = total = 0
            for i, it in enumerate(held_items):
                _, _, _, log_path = run_analyser(args.binary, it.path,
                                                 os.path.join(scratch, f"check{i}"), args.out)
                reported = analyserlog.read_last_verdicts(log_path)
                for key, _, features, _ in it.flows:
                    if key in reported:
                        total += 1
                        same += reported[key][0] == LABELS[classify(model, features)[1]]
            agreement = (same, total)
        report = args.report or os.path.join(args.out, "MODEL.md")
        write_report(report, args, train_items, held_items, model, zero_std, dropped, train_m,
                     held_m, agreement, nonfinite_behaviour(model))
        print("training: " + metrics_table(train_m).splitlines()[-1], file=sys.stderr)
        if held_m:
            print("held out: " + metrics_table(held_m).splitlines()[-1], file=sys.stderr)
        if agreement:
            print(f"flowanalyzer agrees on {agreement[0]} of {agreement[1]} held-out flows",
                  file=sys.stderr)
        print(f"wrote {args.out}/weights.txt, intercept.txt, mean.txt, std.txt and {report}",
              file=sys.stderr)
        return 0
    finally:
        if not args.keep:
            shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
