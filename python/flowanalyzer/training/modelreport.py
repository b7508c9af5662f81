"""MODEL.md of the evaluation: the data, the left-out figures before and after, the held-out
runs, how the setting was chosen, why families fall short, the limits and the parameters."""

import dataclasses
import datetime
import math

import numpy as np

from flowanalyzer import flowcsv, logistic
from flowanalyzer.training import train
from flowanalyzer.training.scoring import TARGET_FPR, TARGET_KIND_FPR, TARGET_RECALL, objective


@dataclasses.dataclass
class Outcome:
    """What the evaluation found and chose, as the report shows it."""
    command: str         # the command line of the run
    setting: object      # the chosen Setting
    results: list        # every setting scored: (objective, setting, per family, summary,
    #                      verdicts, probabilities, stage)
    flows: object        # the labelled flows (labdata.Flow)
    counts: dict         # run -> family -> [flows, flows of 15+ packets]
    totals: dict         # family -> [flows, flows of 15+ packets] over the runs
    long_share: dict     # family -> share of its flows that reach 15 packets
    before: dict         # the shipped model's figures (a --model run's JSON), or None
    per_after: dict      # family -> (label, flows, right), each family left out
    s_after: dict        # summary of per_after
    pred_after: object   # left-out verdicts of every flow
    held: list           # the runs held out
    test: object         # mask of the held-out runs' flows
    held_pred: object    # verdicts on them of the model trained without them
    per_held: dict       # family -> (label, flows, right) on the held-out runs
    all_pred: object     # verdicts of the shipped model on every flow
    model: list          # the shipped model, as stored
    agreement: tuple     # (same verdict, flows) of the analyser's own run with the files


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


def intro_lines(o):
    runs = sorted(o.counts, key=lambda r: (len(r), r))
    flows, long_share = o.flows, o.long_share
    return [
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


def left_out_lines(o):
    before, s_after, per_after, flows = o.before, o.s_after, o.per_after, o.flows
    long_share, totals, pred_after = o.long_share, o.totals, o.pred_after
    lines = [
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
    return lines


def held_out_lines(o):
    held, per_held, flows, test, held_pred, agreement = (o.held, o.per_held, o.flows, o.test,
                                                         o.held_pred, o.agreement)
    lines = [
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
    return lines


def search_lines(o):
    results, setting = o.results, o.setting
    lines = ["## How the setting was chosen", "",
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
    return lines


def retraining_lines(o):
    runs = sorted(o.counts, key=lambda r: (len(r), r))
    command = o.command
    return [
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
        "The host model follows, on the same runs: `python3 -m flowanalyzer.hosts.evaluate "
        "--binary build/flowanalyzer --out ml/parameters/hosts --report ml/parameters/MODEL.md "
        "CAPTURES_OR_FOLDERS...`. `LAB_OUT` may name several lab folders, separated by spaces "
        "(`sudo LAB_OUT=\"lab/out /data/lab-base\" make retrain`): runs are recorded into the "
        "first and the per-flow model is trained on it as with one; the host model is trained "
        "on it and on every capture with labels in the others.",
        "",
        "The last command here was: `" + command + "`. The scripts find the Python that has "
        "their modules themselves (`/usr/bin/python3` or another on PATH), so `python3` may be "
        "one without them. For your own labelled captures (a `NAME.labels` beside each "
        "`NAME.pcap`, lines `ADDRESS Benign|Malicious FAMILY`) the same command works; "
        "`flowanalyzer.training.train` trains one plain model on captures or flow CSV files with "
        "held-out inputs.",
        "",
    ]


def write_report(path, o):
    lines = intro_lines(o) + left_out_lines(o) + held_out_lines(o) + search_lines(o)
    lines += why_low_lines(o.per_after, o.long_share)
    lines += zero_duration_lines(o.flows, o.all_pred, o.model, o.before)
    lines += limits_lines(o.per_after, o.long_share)
    lines += retraining_lines(o)
    lines += ["## Parameters", "", *logistic.parameter_table(o.model, flowcsv.FEATURES), "",
              f"Intercept: {logistic.float32_text(o.model[1])}. Setting: {o.setting.name()}.", ""]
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
                 "connections that last reach 15 packets: a banner, USER and PASS lines and the "
                 "refusals, "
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
