"""Leave-one-family-out evaluation and training of the host model on the lab.

    python3 -m flowanalyzer.hosts.evaluate --binary build/flowanalyzer \
        --out ml/parameters/hosts [--report ml/parameters/MODEL.md] LAB_DIR_OR_CAPTURE...

For every capture (NAME.pcap with NAME.labels) the padding tool writes the flows table and the
analyser its statistics (lab.prepare, cached beside the capture). Then:

  1. the per-flow model's verdicts: every judged flow is scored by a per-flow model trained, with
     the shipped model's setting, on every family but its own, so that the host model never
     learns from a flow verdict that saw the family it is judged on;
  2. host windows (features.host_windows) of every capture, each labelled by its flows;
  3. for every candidate setting (penalty, benign weight, threshold) and every family, a host
     model trained on the windows without a flow of that family, and the family's flows judged
     by the findings that model makes; the setting that meets the goals best is trained on
     every window and written to --out;
  4. the same lab judged by fixed thresholds of the kind field systems use, and by the per-flow
     model alone; the host part of MODEL.md and its plots.
"""

import argparse
import glob
import json
import os
import sys
import time

from flowanalyzer import interpreter

interpreter.require("numpy", "scipy", "matplotlib")
import numpy as np  # noqa: E402

from flowanalyzer import flowcsv, logistic  # noqa: E402
from flowanalyzer.training import fitting, labdata  # noqa: E402

from . import features, findings, lab, model  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))

GOAL_COVER, GOAL_WRONG = 0.9, 0.01
TRIED = "hosts-tried.md"  # beside MODEL.md: what was tried on the host model, and its figures
MARK_BEGIN, MARK_END = "<!-- host model: begin -->", "<!-- host model: end -->"


class Run:
    def __init__(self, name, flows, label, family):
        self.name, self.flows, self.label, self.family = name, flows, label, family
        self.verdict = np.full(len(label), -1, dtype=np.int8)
        self.units = None


def captures_of(paths):
    out = []
    for p in paths:
        if os.path.isdir(p):
            out += sorted(glob.glob(os.path.join(p, "*.pcap")))
        else:
            out.append(p)
    kept = []
    for p in out:
        labels = p[:-len(".pcap")] + ".labels"
        if not os.path.exists(labels):
            continue
        if os.path.getmtime(labels) < os.path.getmtime(p) > time.time() - 120:
            # a run is written capture first, labels last: this one is being recorded again
            print(f"  {p}: being written (its labels are older), left out", flush=True)
            continue
        kept.append(p)
    return kept


def load_runs(binary, captures, jobs=4):
    from concurrent.futures import ThreadPoolExecutor
    with ThreadPoolExecutor(jobs) as ex:
        for cap, state in zip(captures, ex.map(lambda c: lab.prepare(binary, c), captures)):
            if state != "cached":
                print(f"  {os.path.basename(cap)}: flows table and statistics made", flush=True)
    runs = []
    for cap in captures:
        base = cap[:-len(".pcap")]
        flows = lab.read_flows_csv(base + ".flows.csv")
        label, family = lab.flow_families(flows, lab.read_labels(base + ".labels"))
        runs.append(Run(os.path.basename(base), flows, label, family))
    return runs


# ---------------------------------------------------------------------------------------------
# 1. the per-flow model's verdicts, each family judged by a model that never saw it


def flow_verdicts(runs, captures, flow_model):
    """Sets each run's verdict per flow; returns the per-flow setting used."""
    with open(os.path.join(flow_model, "setting.json"), encoding="utf-8") as f:
        setting = fitting.Setting(**json.load(f)[0])
    shipped = logistic.read_model(flow_model)
    xs, ys, fams, where = [], [], [], []
    for r, (run, cap) in enumerate(zip(runs, captures)):
        index, header, rows = lab.read_flow_stats(cap[:-len(".pcap")] + "_flow_stats.csv",
                                                  run.flows)
        for i, row in zip(index.tolist(), rows):
            if i < 0:
                continue
            xs.append(flowcsv.feature_vector(dict(zip(header, row))))
            ys.append(int(run.label[i]))
            fams.append(run.family[i])
            where.append((r, i))
    x = np.array(xs, dtype=np.float64).reshape(-1, 39)
    y, fam = np.array(ys), np.array(fams)
    where = np.array(where, dtype=np.int64).reshape(-1, 2)
    pred = logistic.verdicts(shipped, x)[0]  # unlabelled flows: the shipped model
    labelled = y >= 0
    flows = labdata.Flow(x[labelled], y[labelled], fam[labelled],
                         np.array([runs[r].name for r in where[labelled, 0]]), None)
    keep = labdata.training_rows(flows)
    lofo = np.zeros(len(flows.y), dtype=int)
    for f in sorted(set(flows.family.tolist())):
        test = flows.family == f
        tr_mask = keep & ~test
        m = fitting.fit(flows.x[tr_mask], flows.y[tr_mask], flows.family[tr_mask], setting)
        lofo[test] = logistic.verdicts(m, flows.x[test])[0]
    pred[labelled] = lofo
    for (r, i), p in zip(where.tolist(), pred.tolist()):
        runs[r].verdict[i] = p
    return setting


# ---------------------------------------------------------------------------------------------
# 2. host windows and their labels


class Windows:
    """Every run's host windows in one table: features, label (1, 0, -1 without labelled
    flows), majority family, run, and the (window, family) pairs present."""

    def __init__(self, runs, families):
        xs, ys, fams, rid, pairs = [], [], [], [], []
        offset = 0
        code = {f: k for k, f in enumerate(families)}
        for r, run in enumerate(runs):
            u = run.units
            lab_ = run.label >= 0
            fcode = np.array([code.get(f, -1) for f in run.family.tolist()])
            uu, ff = u.flow_unit[lab_], fcode[lab_]
            counts = np.zeros((len(u), len(families)))
            np.add.at(counts, (uu, ff), 1)
            mal = np.bincount(uu, weights=run.label[lab_].astype(float), minlength=len(u))
            tot = np.bincount(uu, minlength=len(u))
            y = np.where(tot > 0, (mal * 2 >= tot).astype(int), -1)
            xs.append(u.x)
            ys.append(y)
            fams.append(np.where(tot > 0, counts.argmax(axis=1), -1))
            rid.append(np.full(len(u), r))
            nz = np.nonzero(counts)
            pairs.append(np.stack([nz[0] + offset, nz[1]], axis=1))
            run.unit_offset = offset
            offset += len(u)
        self.x, self.y = np.vstack(xs), np.concatenate(ys)
        self.family, self.run = np.concatenate(fams), np.concatenate(rid)
        self.pairs = np.vstack(pairs)
        self.families = families

    def without(self, f):
        """Labelled windows holding no flow of family code f."""
        bad = np.zeros(len(self.y), dtype=bool)
        bad[self.pairs[self.pairs[:, 1] == f, 0]] = True
        return (self.y >= 0) & ~bad

    def weights(self, mask, benign):
        """Every family weighs the same within its class, the classes the same, the benign
        class `benign` times more."""
        w = np.zeros(len(self.y))
        fam, y = self.family[mask], self.y[mask]
        ww = np.zeros(mask.sum())
        for f in np.unique(fam):
            sel = fam == f
            ww[sel] = 1.0 / sel.sum()
        for c in (0, 1):
            sel = y == c
            if sel.any():
                ww[sel] *= len(y) / (2.0 * ww[sel].sum())
        ww[y == 0] *= benign
        w[mask] = ww
        return w[mask]


# ---------------------------------------------------------------------------------------------
# 3. findings and coverage


def covered_flows(run, host_model, p=None):
    """Per flow of the run the behaviour (index in findings.BEHAVIOURS) of the Malicious finding
    of host_model that covers it, -1 where none."""
    u = run.units
    x = u.x
    if p is None:
        p = host_model.probability(x)
    beh = findings.name_behaviours(host_model, x)
    mal = findings.malicious_windows(host_model, x, p, beh)
    service = u.top_dst.astype(object) + ":" + u.top_port.astype(str) + "/" + \
        u.top_proto.astype(str)
    gap = findings.gap_windows(host_model.window_s)
    beh, service = findings.carry_behaviour(u.host, u.window, mal, beh, service, gap)
    group = findings.merge_windows(u.host, u.window, mal, beh, service, gap)
    fg = findings.flow_groups(u, group, beh, findings.gap_windows(host_model.window_s))
    named = np.full(int(group.max(initial=-1)) + 2, -1, dtype=np.int64)
    named[group[group >= 0]] = beh[group >= 0]
    return np.where(fg >= 0, named[np.maximum(fg, 0)], -1).astype(np.int8)


# Figures of a flow's shape that tell kinds of traffic apart without more of them meaning
# more harm: their weights may take either sign (when a setting frees them). Every other
# weight is 0 or more.
SHAPE = ("share_handshake", "mean_log_duration", "top_mean_log_duration",
         "mean_log_client_packets", "mean_log_server_packets", "mean_log_client_payload",
         "mean_log_server_payload", "spread_log_client_packets",
         "mean_client_payload_per_packet_log")

# The figures each behaviour's regression reads. Which protocol a host speaks and how much of
# it the per-flow model judged say what kind of traffic it sends, not whether it harms: no
# part reads share_udp or flow_model_judged.
PART_FEATURES = {
    # failed flows only: a monitoring poller touches many ports too, and they answer it
    "scan": ("log_failed_ports", "log_failed_dsts", "log_failed_minute", "share_unanswered",
             "share_server_rst", "share_client_rst", "share_no_payload", "share_odd_first",
             "share_single", "top_share_unanswered", "flow_model_malicious"),
    # rates within the window and on one service: a busy host's whole day is no flood
    "flood": ("log_peak_1s", "log_flows", "log_flows_minute", "log_failed_minute",
              "log_packet_rate", "log_long_flow_rate", "flood_evidence", "top_share",
              "log_top_flows_minute", "log_top_handshakes_minute", "share_odd_first",
              "share_server_rst", "share_client_rst", "share_no_payload", "share_unanswered",
              "top_share_unanswered", "top_share_server_rst", "top_share_no_payload",
              "flow_model_malicious"),
    "guessing": ("guess_evidence", "guess_evidence_whole", "top_similar_whole",
                 "top_repeat_similar", "log_top_flows_minute",
                 "log_top_flows_whole", "log_top_flows", "top_share", "share_handshake",
                 "flow_model_malicious", "log_alike_minute", "log_alike_whole", "alike_share",
                 "log_alike_second"),
    # slow flows, not many flows: a busy client holds hundreds of sessions to one server
    "slow": ("slow_evidence", "share_slow", "log_top_slow_whole", "top_mean_log_duration",
             "top_share_no_payload", "flow_model_malicious"),
}


def part_of(family):
    """The behaviour an attack family of the lab shows, by its name; None for another."""
    if family.startswith("scan-"):
        return "scan"
    if family.startswith("flood-") or family in ("connect-flood", "request-flood"):
        return "flood"
    if family.startswith("brute-"):
        return "guessing"
    if family.startswith("slow-"):
        return "slow"
    return None


class Setting:
    """A candidate: penalty C, the benign class's weight, the threshold, the features whose
    weights are free, and per behaviour an offset added to its fitted intercept (the
    behaviours' regressions balance their classes differently: an offset sets where each
    reaches the threshold)."""

    def __init__(self, C, benign, threshold, free=(), offsets=None):
        self.C, self.benign, self.threshold = C, benign, threshold
        self.free = tuple(free)
        self.offsets = dict(offsets or {})

    def name(self):
        free = "shape weights free" if self.free else "every weight 0 or more"
        shifted = ", ".join(f"{k} {v:+g}" for k, v in sorted(self.offsets.items()) if v)
        return (f"C={self.C:g}, benign weight {self.benign:g}, threshold {self.threshold:g}, "
                f"{free}" + (f", intercepts {shifted}" if shifted else ""))


def train_model(win, mask, setting, window_s):
    """One regression per behaviour: its families' windows against the benign windows."""
    parts = []
    part = np.array([part_of(f) if k >= 0 else None for k, f in enumerate(win.families)] +
                    [None], dtype=object)[win.family]
    for name in model.PARTS:
        names = PART_FEATURES[name] + tuple(f for f in setting.free
                                            if f not in PART_FEATURES[name])
        use = mask & ((win.y == 0) | ((win.y == 1) & (part == name)))
        if not np.any(use & (win.y == 1)):
            continue
        w = win.weights(use, setting.benign)
        fitted = model.fit_part(name, win.x[use], win.y[use], w, setting.C, names, setting.free)
        fitted.intercept += setting.offsets.get(name, 0.0)
        parts.append(fitted)
    return model.HostModel(parts, setting.threshold, window_s)


def lofo_models(win, setting, window_s):
    """Per family, the host model trained on the windows without a flow of it."""
    return [train_model(win, win.without(f), setting, window_s)
            for f in range(len(win.families))]


def lofo(runs, win, C, benign, thresholds, window_s, free=(), offsets=None, models=None):
    """Per threshold: per run, the behaviour of the left-out finding covering each labelled
    flow, -1 where none (each flow judged by the model trained without its family). models:
    those of lofo_models, trained once, whose intercepts the offsets then move."""
    cover = {t: [np.full(len(r.label), -1, dtype=np.int8) for r in runs] for t in thresholds}
    for f, fam in enumerate(win.families):
        if models is None:
            hm = train_model(win, win.without(f), Setting(C, benign, thresholds[0], free,
                                                          offsets), window_s)
        else:
            hm = _moved(models[f], offsets)
        for r, run in enumerate(runs):
            mine = run.family == fam
            if not mine.any():
                continue
            p = hm.probability(run.units.x)
            for t in thresholds:
                hm.threshold = t
                cover[t][r][mine] = covered_flows(run, hm, p)[mine]
    return cover


def _moved(host_model, offsets):
    """A copy of host_model with its parts' intercepts moved by offsets."""
    parts = [model.Part(p.name, p.names, p.centre, p.spread, p.weight,
                        p.intercept + (offsets or {}).get(p.name, 0.0)) for p in host_model.parts]
    return model.HostModel(parts, host_model.threshold, host_model.window_s)


OFFSETS = (-2.0, -1.0, 0.0, 1.0, 2.0, 3.0)


def tune_offsets(runs, win, setting, models, rounds=2):
    """Per behaviour the intercept offset (of OFFSETS) that, the others held, gives the best
    left-out objective at the setting's threshold; a few rounds over the behaviours. Returns
    (objective, offsets, summary, families, hosts, named cover)."""
    def judge(offsets):
        named = lofo(runs, win, setting.C, setting.benign, (setting.threshold,),
                     features.WINDOW_S, setting.free, offsets, models)[setting.threshold]
        fam, hosts = scores(runs, [c >= 0 for c in named])
        s = summarise(fam, hosts)
        return objective(s), s, fam, hosts, named

    offsets = {name: 0.0 for name in model.PARTS}
    best = judge(offsets)
    for _ in range(rounds):
        moved = False
        for name in model.PARTS:
            for v in OFFSETS:
                if v == offsets[name]:
                    continue
                trial = dict(offsets, **{name: v})
                got = judge(trial)
                if got[0] > best[0] + 1e-9:
                    best, offsets, moved = got, trial, True
        if not moved:
            break
    return (best[0], offsets) + best[1:]


def scores(runs, cover):
    """Per family: label, flows, covered; per run: attacker hosts found, benign hosts
    flagged."""
    fam = {}
    hosts = []
    for run, c in zip(runs, cover):
        lab_ = run.label >= 0
        for f in np.unique(run.family[lab_]):
            sel = run.family == f
            lbl = int(run.label[sel][0])
            a = fam.setdefault(f, [lbl, 0, 0])
            a[1] += int(sel.sum())
            a[2] += int(c[sel].sum())
        client = run.flows["client_ip"]
        for h in np.unique(client[lab_]):
            sel = (client == h) & lab_
            mal = run.label[sel].max()
            hosts.append((run.name, str(h), int(mal),
                          "+".join(sorted(set(run.family[sel].tolist()))), bool(c[sel].any()),
                          float(c[sel].mean())))
    return fam, hosts


def summarise(fam, hosts):
    att = {f: v[2] / v[1] for f, v in fam.items() if v[0] == 1 and v[1]}
    ben = {f: v[2] / v[1] for f, v in fam.items() if v[0] == 0 and v[1]}
    missed = [h for h in hosts if h[2] == 1 and not h[4]]
    flagged = [h for h in hosts if h[2] == 0 and h[4]]
    return {
        "cover_mean": float(np.mean(list(att.values()))) if att else 0.0,
        "cover_min": min(att.items(), key=lambda kv: kv[1]) if att else ("-", 0.0),
        "wrong_max": max(ben.items(), key=lambda kv: kv[1]) if ben else ("-", 0.0),
        "wrong_pooled": (sum(v[2] for v in fam.values() if v[0] == 0) /
                         max(1, sum(v[1] for v in fam.values() if v[0] == 0))),
        "families_below": sorted(f for f, v in att.items() if v < GOAL_COVER),
        "kinds_above": sorted(f for f, v in ben.items() if v > GOAL_WRONG),
        "attackers": sum(1 for h in hosts if h[2] == 1), "missed": missed,
        "benign_hosts": sum(1 for h in hosts if h[2] == 0), "flagged": flagged,
    }


FLAGGED_COST = 0.02  # of the mean cover, per benign host flagged


def objective(s):
    """Higher is better: the mean cover of the attack families, less ten times the worst benign
    kind's excess over the goal and FLAGGED_COST per benign host flagged."""
    return s["cover_mean"] - 10 * max(0.0, s["wrong_max"][1] - GOAL_WRONG) - \
        FLAGGED_COST * len(s["flagged"])


# ---------------------------------------------------------------------------------------------
# 4. fixed thresholds and the per-flow model alone


def _dense(*arrays):
    """Dense codes of the rows of the arrays taken together."""
    if len(arrays[0]) == 0:
        return np.zeros(0, dtype=np.int64)
    return np.unique(np.stack(arrays, axis=1), axis=0, return_inverse=True)[1].ravel()


def _fires(group, window, value, at_least):
    """Per row, whether its (group, window) holds at least at_least distinct values."""
    gid = _dense(group, window)
    vid = _dense(value)
    pairs = np.unique(gid * (int(vid.max(initial=0)) + 1) + vid)
    counts = np.bincount(pairs // (int(vid.max(initial=0)) + 1), minlength=int(gid.max()) + 1)
    return counts[gid] >= at_least


def fixed_rules(run):
    """Per rule, per flow whether the rule covers it. Windows are tumbling, at two offsets half
    a window apart (a burst across a boundary still falls within one); a rule that fires covers
    every flow of its scope (the host, or the host and service) in that window."""
    sh = features.flow_shape(run.flows)
    host = sh["client_code"]
    t = run.flows["first_ns"]
    failed = (~sh["answered"]) | (sh["server_rst"] > 0) | (
        (sh["proto"] == 6) & ~sh["handshake"])
    svc = sh["server_code"] * (1 << 24) + sh["server_port"] * 256 + sh["proto"]
    port = sh["server_port"] * 256 + sh["proto"]
    n = len(t)
    idx = np.arange(n)

    def windowed(seconds, fn):
        out = np.zeros(n, dtype=bool)
        w = int(seconds * 1e9)
        for shift in (0, w // 2):
            out |= fn((t + shift) // w)
        return out

    def on(mask, group, window, value, at_least, scope_group):
        """Fires on the rows in mask; covers every row sharing scope_group and window."""
        if not mask.any():
            return np.zeros(n, dtype=bool)
        hit = _fires(group[mask], window[mask], value[mask], at_least)
        sid = _dense(scope_group, window)
        return np.isin(sid, sid[mask][hit])

    hd = host * (1 << 20) + sh["server_code"]  # host and destination
    hp = host * (1 << 24) + port  # host and port
    hs = host * (1 << 45) + svc % (1 << 45)
    rules = {}
    rules["scan (25 hosts on a port / 15 ports on a host, 5 min)"] = windowed(
        300, lambda win: on(failed, hp, win, sh["server_code"], 25, host) |
        on(failed, hd, win, port, 15, host))
    rules["port scan (20 ports / 5 hosts, 60 s)"] = windowed(
        60, lambda win: on(failed, hd, win, port, 20, host) |
        on(failed, host, win, sh["server_code"], 5, host))
    rules["guessing (30 failed connections to a service, 30 min)"] = windowed(
        1800, lambda win: on(failed | (sh["client_payload"] < 2000) & sh["handshake"], hs, win,
                             idx, 30, hs))
    rules["ftp logins (20 connections to port 21, 15 min)"] = windowed(
        900, lambda win: on(sh["server_port"] == 21, hs, win, idx, 20, hs))
    rules["new ssh (5 connections to port 22, 60 s)"] = windowed(
        60, lambda win: on(sh["server_port"] == 22, hs, win, idx, 5, hs))
    rules["flood (100 new flows to a service in 1 s)"] = windowed(
        1, lambda win: on(np.ones(n, dtype=bool), hs, win, idx, 100, hs))
    union = np.zeros(n, dtype=bool)
    for v in rules.values():
        union |= v
    rules["union of the rules"] = union
    return rules


# ---------------------------------------------------------------------------------------------
# the report


def fmt(v):
    return f"{v:.3f}"


def family_table(fams, columns):
    """columns: list of (title, fam dict). Rows: attack families, then benign kinds."""
    names = sorted(fams, key=lambda f: (-fams[f][0], f))
    head = "| family | label | flows | " + " | ".join(t for t, _ in columns) + " |"
    lines = [head, "|---|---|---:|" + "---:|" * len(columns)]
    for f in names:
        lbl, n = fams[f][0], fams[f][1]
        cells = []
        for _, d in columns:
            v = d.get(f)
            cells.append("-" if v is None else f"{fmt(v[2] / v[1])}")
        lines.append(f"| {f} | {'Malicious' if lbl else 'Benign'} | {n} | " +
                     " | ".join(cells) + " |")
    return lines


def plot_cover(path, fams, columns):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    names = sorted(fams, key=lambda f: (-fams[f][0], f))
    fig, ax = plt.subplots(figsize=(12, 5.5))
    width = 0.8 / len(columns)
    for k, (title, d) in enumerate(columns):
        v = [d[f][2] / d[f][1] if f in d else 0 for f in names]
        ax.bar(np.arange(len(names)) + k * width, v, width, label=title)
    ax.axhline(GOAL_COVER, color="green", lw=0.8, ls="--")
    ax.axhline(GOAL_WRONG, color="red", lw=0.8, ls="--")
    ax.set_xticks(np.arange(len(names)) + 0.4 - width / 2)
    ax.set_xticklabels(names, rotation=70, ha="right", fontsize=8)
    ax.set_ylabel("share of the family's flows covered")
    ax.set_title("Flows covered per family (attack families first; dashed: the goals)")
    ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=90)
    plt.close(fig)


def plot_window_scores(path, runs, win, probs, threshold):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fams = sorted(set(f for f in win.families),
                  key=lambda f: (-int(np.any(win.y[win.family == win.families.index(f)] == 1)),
                                 f))
    fig, ax = plt.subplots(figsize=(12, 5))
    rng = np.random.default_rng(1)
    for k, f in enumerate(fams):
        sel = win.family == win.families.index(f)
        p = probs[sel]
        colour = "tab:red" if np.any(win.y[sel] == 1) else "tab:blue"
        ax.scatter(k + rng.uniform(-0.3, 0.3, len(p)), p, s=4, color=colour, alpha=0.5)
    ax.axhline(threshold, color="black", lw=0.8, ls="--")
    ax.set_xticks(range(len(fams)))
    ax.set_xticklabels(fams, rotation=70, ha="right", fontsize=8)
    ax.set_ylabel("host model probability, family left out")
    ax.set_title("Host windows by family, each scored by a model trained without its family")
    fig.tight_layout()
    fig.savefig(path, dpi=90)
    plt.close(fig)


def write_section(report, section):
    """Replaces the host model's part of MODEL.md (between the markers) or appends it."""
    text = ""
    if os.path.exists(report):
        with open(report, encoding="utf-8") as f:
            text = f.read()
    block = MARK_BEGIN + "\n" + section.rstrip("\n") + "\n" + MARK_END + "\n"
    if MARK_BEGIN in text and MARK_END in text:
        a, b = text.index(MARK_BEGIN), text.index(MARK_END) + len(MARK_END)
        text = text[:a] + block.rstrip("\n") + text[b:]
    else:
        text = text.rstrip("\n") + "\n\n" + block
    with open(report + ".part", "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(report + ".part", report)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--binary", required=True)
    ap.add_argument("--out", required=True, help="directory of the host model's files")
    ap.add_argument("--report", help="MODEL.md to write the host part into")
    ap.add_argument("--flow-model", default=os.path.join(ROOT, "ml", "parameters"),
                    help="the per-flow model (its setting.json and files)")
    ap.add_argument("--quick", action="store_true", help="one setting, no search")
    ap.add_argument("inputs", nargs="+", help="lab directories or captures")
    args = ap.parse_args(argv)
    started = time.time()
    captures = captures_of(args.inputs)
    if not captures:
        ap.error("no capture with a labels file")
    print(f"host model: {len(captures)} captures", flush=True)
    runs = load_runs(args.binary, captures)
    flow_setting = flow_verdicts(runs, captures, args.flow_model)
    print(f"  per-flow verdicts, each family left out ({time.time() - started:.0f} s)",
          flush=True)
    for run in runs:
        run.units = features.host_windows(run.flows, run.verdict)
    families = sorted(set(f for r in runs for f in r.family[r.label >= 0].tolist()))
    win = Windows(runs, families)
    print(f"  {len(win.y)} host windows, {len(families)} families", flush=True)

    thresholds = (0.5, 0.7, 0.9, 0.97)
    grid = [(0.3, 16.0, ())] if args.quick else [
        (C, b, free) for C in (0.1, 0.3, 1.0) for b in (4.0, 16.0) for free in (SHAPE, ())]
    tried = []
    for C, b, free in grid:
        named = lofo(runs, win, C, b, thresholds, features.WINDOW_S, free)
        for t in thresholds:
            cov = {t: [c >= 0 for c in named[t]]}
            fam, hosts = scores(runs, cov[t])
            s = summarise(fam, hosts)
            st = Setting(C, b, t, free)
            tried.append((objective(s), st, s, fam, hosts, cov[t], named[t]))
            print(f"  {st.name()}: cover {s['cover_mean']:.3f}, worst benign "
                  f"{s['wrong_max'][0]} {s['wrong_max'][1]:.3f}, {len(s['missed'])} attackers "
                  f"missed, {len(s['flagged'])} benign flagged", flush=True)
    tried.sort(key=lambda r: -r[0])
    # the intercept offsets, for the best settings of the grid
    for obj, st, *_ in list(tried[:1 if args.quick else 3]):
        models = lofo_models(win, st, features.WINDOW_S)
        obj2, offsets, s, fam, hosts, named = tune_offsets(runs, win, st, models)
        moved = Setting(st.C, st.benign, st.threshold, st.free, offsets)
        tried.append((obj2, moved, s, fam, hosts, [c >= 0 for c in named], named))
        print(f"  {moved.name()}: cover {s['cover_mean']:.3f}, worst benign "
              f"{s['wrong_max'][0]} {s['wrong_max'][1]:.3f}, {len(s['missed'])} attackers "
              f"missed, {len(s['flagged'])} benign flagged", flush=True)
    tried.sort(key=lambda r: -r[0])
    best = tried[0]
    setting = best[1]
    final = train_model(win, win.y >= 0, setting, features.WINDOW_S)
    final.write(args.out, header="host model: logistic regression over host windows; written "
                "by python3 -m flowanalyzer.hosts.evaluate\n" + setting.name())
    print(f"  chosen: {setting.name()} -> {args.out}", flush=True)
    if args.report:
        scales = [] if args.quick else window_lengths(runs, families, setting)
        for run in runs:
            run.units = features.host_windows(run.flows, run.verdict)
        report(args, runs, win, final, tried, flow_setting, scales, time.time() - started)
    return 0


def window_lengths(runs, families, setting, lengths=(5, 10, 30, 60)):
    """The chosen setting left out with other window lengths: (seconds, windows, summary)."""
    out = []
    for w in lengths:
        for run in runs:
            run.units = features.host_windows(run.flows, run.verdict, w)
        wi = Windows(runs, families)
        cov = lofo(runs, wi, setting.C, setting.benign, (setting.threshold,), w, setting.free,
                   setting.offsets)
        found = [c >= 0 for c in cov[setting.threshold]]
        out.append((w, len(wi.y), summarise(*scores(runs, found))))
        print(f"  window {w} s: cover {out[-1][2]['cover_mean']:.3f}", flush=True)
    return out


def plot_guessing(path, win):
    """The figures the guessing regression reads most, per window: brute-force families
    against benign kinds."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fx, fy = features.INDEX["log_alike_minute"], features.INDEX["log_alike_whole"]
    fig, ax = plt.subplots(figsize=(8, 5.5))
    fam = np.array(win.families + [""])[win.family]
    ben = win.y == 0
    rng = np.random.default_rng(1)
    jitter = lambda v: np.expm1(v) * rng.uniform(0.93, 1.07, len(v))  # noqa: E731
    ax.scatter(jitter(win.x[ben, fx]), jitter(win.x[ben, fy]), s=6, color="tab:blue", zorder=3,
               alpha=0.35, label="benign windows")
    for f in sorted(set(fam[win.y == 1].tolist())):
        if part_of(f) != "guessing":
            continue
        sel = (fam == f) & (win.y == 1)
        ax.scatter(jitter(win.x[sel, fx]), jitter(win.x[sel, fy]), s=14, label=f)
    ax.set_xscale("symlog", linthresh=1)
    ax.set_yscale("symlog", linthresh=1)
    ax.set_xlabel("alike exchanges with the window's top service within the minute")
    ax.set_ylabel("alike exchanges with it over the whole capture")
    ax.set_title("Password guessing against benign windows")
    ax.legend(fontsize=7, ncol=2)
    fig.tight_layout()
    fig.savefig(path, dpi=90)
    plt.close(fig)


def naming_lines(runs, named):
    """Per attack family, the behaviours of the left-out findings that cover its flows."""
    counts = {}
    for run, nm in zip(runs, named):
        for f in np.unique(run.family[run.label == 1]):
            sel = (run.family == f) & (nm >= 0)
            c = counts.setdefault(f, np.zeros(len(findings.BEHAVIOURS), dtype=np.int64))
            c += np.bincount(nm[sel], minlength=len(findings.BEHAVIOURS))
    out = ["The behaviour named by the left-out findings, per attack family (share of its "
           "covered flows):", "", "| family | " + " | ".join(findings.BEHAVIOURS) + " |",
           "|---|" + "---:|" * len(findings.BEHAVIOURS)]
    for f, c in sorted(counts.items()):
        total = max(1, int(c.sum()))
        out.append(f"| {f} | " + " | ".join(f"{v / total:.2f}" if v else "-" for v in c) + " |")
    return out + [""]


class Shortfall:
    """Figures of the lab that show why a family falls short: its sessions per attacker host,
    failed flows, packets, ports, rates, and the benign windows' highest figures."""

    def __init__(self, runs, win, fam_after, named):
        self.runs, self.win, self.named = runs, win, named
        self.fam = np.array(win.families + [""])[win.family]

    def _flows(self, family):
        for r, run in enumerate(self.runs):
            sel = run.family == family
            if sel.any():
                yield r, run, sel

    @staticmethod
    def _span(v, unit=""):
        v = np.asarray(v, dtype=np.float64)
        if not len(v):
            return "-"
        lo, mid, hi = np.percentile(v, [0, 50, 100])
        if round(lo) == round(hi):
            return f"{lo:,.0f}{unit}"
        return f"{lo:,.0f} to {hi:,.0f}{unit} (median {mid:,.0f})"

    def sessions(self, family):
        per_host = []
        for _, run, sel in self._flows(family):
            per_host += np.unique(run.flows["client_ip"][sel], return_counts=True)[1].tolist()
        return f"{self._span(per_host)} sessions an attacker host"

    def packets(self, family):
        got = []
        for _, run, sel in self._flows(family):
            got += features.flow_shape(run.flows)["client_packets"][sel].tolist()
        return self._span(got, " packets a session from the client")

    def failed(self, family):
        n = f = 0
        for _, run, sel in self._flows(family):
            sh = features.flow_shape(run.flows)
            n += int(sel.sum())
            f += int((sel & ((~sh["answered"]) | (sh["server_rst"] > 0))).sum())
        return fmt(f / n) if n else "-"

    def ports(self, family):
        got = []
        for _, run, sel in self._flows(family):
            sh = features.flow_shape(run.flows)
            for h in np.unique(run.flows["client_ip"][sel]):
                m = sel & (run.flows["client_ip"] == h)
                got.append(len(np.unique(sh["server_port"][m])))
        return f"{self._span(got)} ports of one server an attacker host"

    def rate(self, family):
        got = []
        for _, run, sel in self._flows(family):
            sh = features.flow_shape(run.flows)
            big = sel & (sh["client_packets"] >= features.FLOOD_FLOW_PACKETS)
            got += (sh["client_packets"][big] / np.maximum(sh["duration_s"][big], 1e-3)).tolist()
        return self._span(got)

    def window_range(self, family, name):
        sel = (self.fam == family) & (self.win.y == 1)
        return self._span(np.expm1(self.win.x[sel, features.INDEX[name]]))

    def benign_max(self, name):
        v = self.win.x[self.win.y == 0, features.INDEX[name]]
        return f"{float(np.expm1(v.max(initial=0))):,.0f}"

    def missed_range(self, family, name):
        """The figure over the windows of the family's attacker hosts that no finding
        covers."""
        got = []
        for r, run, sel in self._flows(family):
            u = run.units
            for h in np.unique(run.flows["client_ip"][sel]):
                m = sel & (run.flows["client_ip"] == h)
                if not np.any(self.named[r][m] >= 0):
                    got += np.expm1(u.x[np.unique(u.flow_unit[m]), features.INDEX[name]]).tolist()
        return self._span(got)

    def missed_hosts(self, family):
        out = []
        for r, run, sel in self._flows(family):
            for h in np.unique(run.flows["client_ip"][sel]):
                m = sel & (run.flows["client_ip"] == h)
                if not np.any(self.named[r][m] >= 0):
                    out.append(f"{h} of {run.name}")
        return ", ".join(out) or "none"


def report(args, runs, win, final, tried, flow_setting, scales, elapsed):
    best_obj, setting, s, fam_after, hosts, cover, named = tried[0]
    out_dir = os.path.dirname(os.path.abspath(args.report))
    before = [r.verdict == 1 for r in runs]
    fam_before, hosts_before = scores(runs, before)
    rules = [fixed_rules(r) for r in runs]
    rule_names = list(rules[0])
    fam_rules = {name: scores(runs, [rl[name] for rl in rules]) for name in rule_names}
    union_or = [c | b for c, b in zip(cover, before)]
    fam_union, hosts_union = scores(runs, union_or)
    columns = [("per-flow model alone", fam_before),
               ("fixed rules, union", fam_rules["union of the rules"][0]),
               ("host model, left out", fam_after),
               ("host model or per-flow model", fam_union)]
    plot_cover(os.path.join(out_dir, "hosts-cover.png"), fam_after, columns)
    probs = np.zeros(len(win.y))
    for f, fam in enumerate(win.families):
        hm = train_model(win, win.without(f), setting, features.WINDOW_S)
        sel = win.family == f
        probs[sel] = hm.probability(win.x[sel])
    plot_window_scores(os.path.join(out_dir, "hosts-windows.png"), runs, win, probs,
                       setting.threshold)
    sb, su = summarise(fam_before, hosts_before), summarise(fam_union, hosts_union)
    L = []
    L.append("## The host model")
    L.append("")
    L.append("The per-flow classifier judges flows of 15 packets or more one by one; most attack "
             "flows never reach 15 packets, and each guess or flood connection is an ordinary "
             "flow of its service. The host model judges the behaviour of the host that starts "
             "the flows, from the flows table (every flow, any size), and merges its Malicious "
             "host windows into findings (`flowanalyzer.hosts.findings.find`). Its files are "
             "in `hosts/`: `features.txt` (per feature its name, centre, spread and weight) and "
             "`model.txt` (intercept, threshold, window length); they were written by "
             "`python3 -m flowanalyzer.hosts.evaluate` (`make retrain`, after the per-flow "
             "model).")
    L.append("")
    nflows = sum(len(r.label) for r in runs)
    nlab = sum(int((r.label >= 0).sum()) for r in runs)
    L.append(f"Data: {len(runs)} captures ({', '.join(r.name for r in runs[:3])}, ...), "
             f"{nflows} flows of every size, {nlab} of them labelled, {len(win.y)} host "
             f"windows of {features.WINDOW_S} s. The per-flow model's verdict on each judged "
             "flow (a host feature) comes from a per-flow model trained with the shipped "
             "setting on every family but the flow's own, so no host feature has seen the "
             "family left out.")
    L.append("")
    L.append("### Features")
    L.append("")
    L.append(f"A host window is the flows one host started (a flow's client: the sender of its "
             f"first packet, for TCP of its first SYN) within {features.WINDOW_S} s. Each is "
             "described at four scales: its busiest second (`log_peak_1s`), the window, the "
             "minute around it (`*_minute`: the window, three before and two after) and the "
             "host's whole capture (`log_host_*`, `*_whole`); overall and for its top service "
             "(destination address, port and protocol with the most flows in the window, "
             "`top_*`). From each flow's own shape: handshake, first flags other than a plain "
             "SYN, resets by either side, answered or not, packets and payload each way, "
             "duration; counts as log(1 + n).")
    L.append("")
    L.append("The model is one logistic regression per behaviour (scan, flood, password "
             "guessing, slow connections), each trained on the windows of the lab's families "
             "of that behaviour (by the family's name: `scan-*`; `flood-*`, `connect-flood`, "
             "`request-flood`; `brute-*`; `slow-*`) against every benign window, on the "
             "figures that show that behaviour. A window's probability is the largest of the "
             "four, its behaviour the one that gave it; the regressions balance their classes "
             "differently, so each intercept carries an offset chosen left out (the "
             "setting's `intercepts`; coordinate search over -2 to +3). Weights are held at "
             "0 or more (a figure that grows never speaks for Benign), so that a family never "
             "seen cannot be hidden by a figure that merely told the training families apart. "
             "The weights "
             "of the chosen model (standardised; intercepts "
             + ", ".join(f"{p.name} {p.intercept:+.2f}" for p in final.parts) + "):")
    L.append("")
    L.append("| behaviour | feature | weight |")
    L.append("|---|---|---:|")
    for part in final.parts:
        for i in np.argsort(-np.abs(part.weight)):
            if abs(part.weight[i]) >= 0.005:
                L.append(f"| {part.name} | `{part.names[i]}` | {part.weight[i]:+.3f} |")
    L.append("")
    L.append("Findings: consecutive Malicious windows of a host merge while they name one "
             "behaviour (and for a flood, guessing or slow connections one service), across "
             f"up to {findings.MERGE_GAP_S} s of quiet. A finding covers its windows' flows "
             "and, for every behaviour but a sweep, the host's flows to its top service's "
             f"server (any port) up to {findings.MERGE_GAP_S} s before and after them: a "
             "flood's, a scan's or a guesser's first and last seconds fall in windows of too "
             "few of its flows to be judged on their own. A window is no finding when it is "
             "a host's only flow, or one flow that shows no behaviour, unless that flow is a "
             "flood by its own shape (no handshake, "
             f"{features.FLOOD_FLOW_PACKETS} packets or more from the client at "
             f"{features.FLOOD_FLOW_RATE:g} a second or more) or the per-flow model calls it "
             "Malicious; nor when most of its flows leave from a port at which the host "
             "serves others (replies whose start the capture missed). A behaviour is named "
             "only where the window's own figures show it (a scan ten ports, a sweep five "
             "addresses that did not answer, a flood twenty flows or a hundred packets a "
             "second of its own, ...), else \"unusual\".")
    L.append("")
    L.append("### Leave one family out")
    L.append("")
    L.append("Each family (attack or benign) is judged by a host model trained on the windows "
             "that hold none of its flows; its flows count as covered when a finding of that "
             "model covers them. Settings tried (penalty C, the benign class's weight, the "
             "threshold), best first:")
    L.append("")
    L.append("| setting | objective | mean cover (attacks) | worst attack family | worst benign "
             "kind | attackers missed | benign hosts flagged |")
    L.append("|---|---:|---:|---|---|---:|---:|")
    for obj, st, ss, *_ in tried[:12]:
        L.append(f"| {st.name()} | {obj:.3f} | {fmt(ss['cover_mean'])} | "
                 f"{ss['cover_min'][0]} {fmt(ss['cover_min'][1])} | {ss['wrong_max'][0]} "
                 f"{fmt(ss['wrong_max'][1])} | {len(ss['missed'])}/{ss['attackers']} | "
                 f"{len(ss['flagged'])}/{ss['benign_hosts']} |")
    L.append("")
    L.append("Objective: the mean cover over the attack families, less ten times the worst "
             "benign kind's excess over 0.01, less "
             f"{FLAGGED_COST:g} per benign host flagged.")
    L.append("")
    L.append(f"**Chosen: {setting.name()}.** Share of each family's flows covered (benign "
             "kinds: wrongly covered), every flow of every size. \"Per-flow model alone\" "
             "(before): the flows that per-flow model, trained without the flow's family, "
             "calls Malicious (it judges flows of 15 packets or more only); \"host model or "
             "per-flow model\": a flow's final label in the front door's flows.csv; the "
             "rules: fixed thresholds of the kind field systems ship, each covering the "
             "flows of its scope (the host, or the host and service) in the window it fires:")
    L.append("")
    L += family_table(fam_after, columns + [(f"rule: {n}", fam_rules[n][0])
                                            for n in rule_names if n != "union of the rules"])
    L.append("")
    L.append("![flows covered per family](hosts-cover.png)")
    L.append("")
    L.append("![host windows scored left out](hosts-windows.png)")
    L.append("")
    L.append("| | mean cover, attack families | families below 0.9 | worst benign kind | "
             "attackers found | benign hosts flagged |")
    L.append("|---|---:|---|---|---:|---:|")
    rows = [("per-flow model alone (before)", sb), ("host model, left out (after)", s),
            ("host model or per-flow model", su)]
    for name in rule_names:
        rows.append((f"rule: {name}", summarise(*fam_rules[name])))
    for name, ss in rows:
        L.append(f"| {name} | {fmt(ss['cover_mean'])} | {', '.join(ss['families_below']) or '-'}"
                 f" | {ss['wrong_max'][0]} {fmt(ss['wrong_max'][1])} | "
                 f"{ss['attackers'] - len(ss['missed'])}/{ss['attackers']} | "
                 f"{len(ss['flagged'])}/{ss['benign_hosts']} |")
    L.append("")
    L.append("Per run (a capture; `-lo` the loopback capture of a run), the hosts found by "
             "the left-out host model, and in brackets by the per-flow model alone (a host is "
             "found or flagged when any of its flows is covered):")
    L.append("")
    L.append("| run | attackers found | benign hosts flagged | attackers missed (their families) "
             "| benign hosts flagged (their kinds) |")
    L.append("|---|---:|---:|---|---|")
    for run in runs:
        mine = [h for h in hosts if h[0] == run.name]
        mine_b = [h for h in hosts_before if h[0] == run.name]
        att = [h for h in mine if h[2] == 1]
        ben = [h for h in mine if h[2] == 0]
        att_b = sum(1 for h in mine_b if h[2] == 1 and h[4])
        ben_b = sum(1 for h in mine_b if h[2] == 0 and h[4])
        missed = ", ".join(f"{h[1]} ({h[3]})" for h in att if not h[4]) or "-"
        flagged = ", ".join(f"{h[1]} ({h[3]}, {fmt(h[5])} of its flows)" for h in ben
                            if h[4]) or "-"
        L.append(f"| {run.name} | {sum(h[4] for h in att)}/{len(att)} ({att_b}) | "
                 f"{sum(h[4] for h in ben)}/{len(ben)} ({ben_b}) | {missed} | {flagged} |")
    L.append("")
    per_fam = {}
    for h in hosts:
        if h[2] == 1:
            for f in h[3].split("+"):
                c = per_fam.setdefault(f, [0, 0])
                c[0] += 1
                c[1] += h[4]
    L += naming_lines(runs, named)
    L.append("Attacker hosts found per family (a host that ran several families counts for "
             "each): " + ", ".join(f"{f} {c[1]}/{c[0]}" for f, c in sorted(per_fam.items()))
             + ".")
    L.append("")
    if scales:
        L.append("### Window length")
        L.append("")
        L.append("The chosen setting, left out, with host windows of other lengths (the other "
                 "scales stay: the busiest second, the minute around the window, the whole "
                 "capture; findings merge across up to a minute of quiet):")
        L.append("")
        L.append("| window | host windows | mean cover, attack families | worst benign kind | "
                 "attackers found | benign hosts flagged |")
        L.append("|---:|---:|---:|---|---:|---:|")
        for w, nwin, ss in scales:
            L.append(f"| {w} s | {nwin} | {fmt(ss['cover_mean'])} | {ss['wrong_max'][0]} "
                     f"{fmt(ss['wrong_max'][1])} | {ss['attackers'] - len(ss['missed'])}/"
                     f"{ss['attackers']} | {len(ss['flagged'])}/{ss['benign_hosts']} |")
        L.append("")
        L.append(f"The model uses windows of {features.WINDOW_S} s: a finding then starts and "
                 "ends within seconds of the behaviour, and the four scales already see the "
                 "minute and the whole capture. Compare the rows above: longer windows pool a "
                 "host's slower behaviours but find fewer attacker hosts; shorter ones judge "
                 "windows of a flow or two.")
        L.append("")
    plot_guessing(os.path.join(out_dir, "hosts-guessing.png"), win)
    L.append("### Where the goals are not met, and why")
    L.append("")
    cov = lambda f: fmt(fam_after[f][2] / fam_after[f][1]) if f in fam_after else "-"  # noqa
    fig = Shortfall(runs, win, fam_after, named)
    L.append("- Password guessing (`brute-*`): a guesser repeats one exchange: its sessions to "
             "the service ask and answer the same few hundred bytes (a login and its refusal), "
             "where a client's pages and files differ and answer far more than they ask. The "
             "alike figures (`log_alike_minute`, `log_alike_whole`, `alike_share`) count such "
             "sessions of the top service: a handshake, payload both ways, the answer at most "
             f"{features.ANSWER_MAX_RATIO:g} times the question, both sizes in one bin of "
             f"{features.SIZE_BINS_PER_OCTAVE} per doubling; `log_alike_second` counts those "
             "started within one second (a guesser's parallel sessions), sessions held "
             f"{features.HELD_S:g} s or more left out (a connection pool opens its alike "
             "sessions at once too, and holds them). Left out, brute-ftp "
             f"{cov('brute-ftp')}, brute-http {cov('brute-http')}, brute-smtp "
             f"{cov('brute-smtp')}, brute-ssh {cov('brute-ssh')} ({fig.sessions('brute-ssh')}) "
             "of their flows are covered. Still short: brute-kv "
             f"({cov('brute-kv')}): {fig.sessions('brute-kv')}, each carrying dozens of tries "
             f"({fig.packets('brute-kv')}), as a cache client's kept sessions carry many small "
             "requests, and where they are not opened at once nothing else tells them apart; "
             f"brute-slow ({cov('brute-slow')}): {fig.sessions('brute-slow')}, one "
             "try every 3 to 8 s and several a session, as few as a mail client's. Fixed "
             "thresholds catch these only with counts low enough to flag benign hosts (the "
             "`guessing` and `new ssh` rules above). The plot below shows the alike "
             "exchanges of the guessing windows against the benign ones.")
    L.append(f"- `connect-flood` ({cov('connect-flood')}): its sessions complete, so it has "
             "none of the failed flows of the SYN and UDP floods the flood regression learns "
             "from when it is left out; what it has is many sessions to one server: "
             f"{fig.window_range('connect-flood', 'log_top_handshakes_minute')} completed "
             "handshakes to its top service in the minute around a window, where the busy "
             "lab's downloads reach "
             f"{fig.benign_max('log_top_handshakes_minute')}. The hosts it misses "
             f"({fig.missed_hosts('connect-flood')}) reach "
             f"{fig.missed_range('connect-flood', 'log_top_handshakes_minute')} in their "
             "windows, most above the downloads' highest, but the flood regression, trained "
             "without them on floods of failed flows and on request-flood, weighs completed "
             "handshakes too little for those windows to reach its threshold.")
    L.append(f"- `scan-version` ({cov('scan-version')}): its connections succeed (a version "
             f"probe of the open ports): {fig.failed('scan-version')} of its flows failed "
             "(unanswered or reset by the server), against "
             f"{fig.failed('scan-syn')} of scan-syn's and {fig.failed('scan-connect')} of "
             f"scan-connect's; {fig.ports('scan-version')}, as a monitoring poller of the busy "
             "lab does. Left out, the scan regression knows scans by their failed flows only, "
             "and it looks like that poller. Its probes are reset by the client after the "
             "handshake, but on one to three services a window, as a busy client resets up "
             "to two; a third of its flows are half-open (the client resets the server's "
             "answer to its SYN), as no benign flow of the lab is, but the scans the "
             "regression trains on stand apart without that figure, and it gets no weight "
             "(tried, see below).")
    L.append(f"- Floods from one fixed source port (`flood-nping` {cov('flood-nping')}, parts "
             "of `flood-flags`) are one or a few flows of many packets: "
             f"{fig.rate('flood-nping')} packets a second from the client, where a benign UDP "
             f"stream sends {fig.rate('stream-udp')}; a window of such a flow says little "
             "about a host. The per-flow model judges those flows by their shape (the column "
             "\"host model or per-flow model\").")
    L.append("")
    L.append("![guessing against benign windows](hosts-guessing.png)")
    L.append("")
    L.append("Goals (left out): every attack family 0.9 or more covered; every benign kind "
             "0.01 or less; every attacker found, no benign host flagged. Met: "
             + ", ".join(x for x, ok in (
                 ("mean cover 0.9", s["cover_mean"] >= GOAL_COVER),
                 ("every family 0.9", not s["families_below"]),
                 ("every benign kind 0.01", not s["kinds_above"]),
                 ("every attacker found", not s["missed"]),
                 ("no benign host flagged", not s["flagged"])) if ok) + ".")
    L.append("")
    L.append(f"The evaluation took {elapsed:.0f} s.")
    tried_path = os.path.join(out_dir, TRIED)
    if os.path.exists(tried_path):  # the record of changes measured before, kept by hand
        with open(tried_path, encoding="utf-8") as f:
            L += ["", f.read().rstrip("\n")]
    write_section(args.report, "\n".join(L) + "\n")


if __name__ == "__main__":
    sys.exit(main())
