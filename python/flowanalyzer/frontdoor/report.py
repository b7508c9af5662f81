"""report.html: one self-contained page for one run (no network, no other file).

The charts are drawn by matplotlib and put into the page as inline SVG (glyphs as paths, so
the page needs no font either).
"""

import collections
import datetime
import html
import io
import os
import struct
import sys

import matplotlib
import numpy as np

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.ticker import MaxNLocator  # noqa: E402

from flowanalyzer.analyserlog import epoch_ns  # noqa: E402

COLOURS = {"Malicious": "#c0392b", "Benign": "#2e86c1"}
TOP_HOSTS = 15
TABLE_ROWS = 2000
NO_SERVICE = ("scan", "sweep")  # behaviours of many ports or hosts: no one service
FINDING_CHARTS = 10  # findings drawn each with its timeline; the table lists them all
VICTIMS_SHOWN = 50

matplotlib.rcParams.update({
    "svg.fonttype": "path", "svg.hashsalt": "flowanalyzer", "font.size": 9,
    "axes.spines.top": False, "axes.spines.right": False,
})


def _svg(fig):
    buf = io.StringIO()
    fig.savefig(buf, format="svg", bbox_inches="tight", metadata={"Date": None})
    plt.close(fig)
    text = buf.getvalue()
    return text[text.find("<svg"):]


def probability_histogram(rows, threshold=0.5, probabilities=None):
    """probabilities: per label the probability texts of every judged flow (rows are not
    read then)."""
    fig, ax = plt.subplots(figsize=(6.4, 2.8))
    data, colours, labels = [], [], []
    for label in ("Benign", "Malicious"):
        values = ([float(p) for p in probabilities[label]] if probabilities is not None else
                  [float(r["probability"]) for r in rows if r["label"] == label])
        values = [v for v in values if v == v]  # NaN has no place on the axis
        data.append(values)
        colours.append(COLOURS[label])
        labels.append(f"{label} ({len(values)})")
    ax.hist(data, bins=20, range=(0.0, 1.0), stacked=True, color=colours, label=labels)
    if not any(data):  # no bar: the count axis would run below zero
        ax.set_ylim(0, 1)
        ax.text(0.5, 0.5, "no judged flow", ha="center", va="center", transform=ax.transAxes)
    ax.axvline(threshold, color="#555", linewidth=0.8, linestyle="--")
    ax.set_xlabel(f"probability of Malicious ({threshold:g} and above: Malicious)")
    ax.set_ylabel("flows")
    ax.yaxis.set_major_locator(MaxNLocator(integer=True))
    ax.legend(frameon=False)
    return _svg(fig)


def top_sources(rows):
    counts = collections.Counter(r["src_ip"] for r in rows if r["label"] == "Malicious")
    top = counts.most_common(TOP_HOSTS)
    fig, ax = plt.subplots(figsize=(6.4, 0.45 + 0.28 * max(len(top), 1)))
    if top:
        hosts = [h for h, _ in reversed(top)]
        ax.barh(hosts, [n for _, n in reversed(top)], color=COLOURS["Malicious"])
        ax.set_xlabel("Malicious flows started by the host")
        ax.xaxis.set_major_locator(MaxNLocator(integer=True))
    else:
        ax.text(0.5, 0.5, "no Malicious flow", ha="center", va="center", transform=ax.transAxes)
        ax.set_yticks([])
    return _svg(fig), top


# Tick steps of the time axes, in nanoseconds: from a millisecond to a week.
_S = 10**9
TICK_STEPS = [n * 10**6 for n in (1, 2, 5, 10, 20, 50, 100, 200, 500)] + [
    n * _S for n in (1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 2 * 3600,
                     3 * 3600, 6 * 3600, 12 * 3600, 86400, 2 * 86400, 7 * 86400)]
MOST_TICKS = 5  # a clock time with a fraction is ~10 characters: five fit the chart's width


def time_ticks(lo_ns, hi_ns):
    """Tick positions (ns, whole multiples of a round step) and their labels for the span:
    the fewest digits that tell the ticks apart, never the same label twice."""
    def within(step):
        return range(-(-lo_ns // step) * step, hi_ns + 1, step)

    span = max(hi_ns - lo_ns, 1)
    step = next((s for s in TICK_STEPS if len(within(s)) <= MOST_TICKS), None)
    if step is None:  # longer than weeks: whole days, as many as fit
        step = -(-span // (MOST_TICKS - 1) // (86400 * _S)) * 86400 * _S
    ticks = list(within(step))
    whole = [datetime.datetime.fromtimestamp(t // _S, tz=datetime.timezone.utc) for t in ticks]
    days = {w.date() for w in whole} | {
        datetime.datetime.fromtimestamp(hi_ns // _S, tz=datetime.timezone.utc).date()}
    if step >= 86400 * _S:
        fmt = "%d %b %Y" if span > 200 * 86400 * _S else "%d %b"
    elif step >= 60 * _S:
        fmt = "%d %b %H:%M" if len(days) > 1 else "%H:%M"
    else:
        fmt = "%H:%M:%S"
    digits = 0 if step >= _S else next(d for d in range(1, 10) if step % 10**(9 - d) == 0)
    labels = []
    for t, w in zip(ticks, whole):
        text = w.strftime(fmt)
        if digits:
            text += "." + f"{t % _S:09d}"[:digits]
        labels.append(text)
    return ticks, labels


def time_axis(ax, lo_ns, hi_ns):
    """Tick labels a person reads at once: clock times at round steps (with only the digits of
    a second the step needs; the day where the span crosses midnight), the date of the span's
    start for the axis label."""
    ticks, labels = time_ticks(lo_ns, hi_ns)
    ax.set_xlim(_dates([lo_ns])[0], _dates([hi_ns])[0])
    ax.set_xticks(_dates(ticks), labels)
    day = datetime.datetime.fromtimestamp(lo_ns / 1e9, tz=datetime.timezone.utc)
    return day.strftime("%Y-%m-%d") + " UTC"


def _dates(ns):
    """Matplotlib's date numbers of nanosecond times (days since 1970, as floats)."""
    return np.asarray(ns, dtype=np.float64) / 86400e9


# What a flow counts as in the charts over time, each flow once, bottom to top: its key, the
# words of the legend, the colour.
KINDS = [
    ("unjudged", "not judged by the flow model, covered by no finding", "#b3b3b3"),
    ("Benign", "judged Benign by the flow model, covered by no finding", COLOURS["Benign"]),
    ("finding", "covered by a finding, not judged Malicious by the flow model", "#e67e22"),
    ("Malicious", "judged Malicious by the flow model", COLOURS["Malicious"]),
]
# Without a flows table: the judged flows only, by the flow model's label.
JUDGED_KINDS = [("Benign", "judged Benign by the flow model", COLOURS["Benign"]), KINDS[3]]
# The per-finding timeline tells its own finding from the host's others.
TIMELINE_KINDS = [
    KINDS[0], KINDS[1],
    ("other", "covered by another finding of the host, not judged Malicious by the flow model",
     "#f0b27a"),
    ("this", "covered by this finding, not judged Malicious by the flow model", "#e67e22"),
    KINDS[3],
]


def flow_kinds(judged):
    """Each flow's kind (KINDS' keys): judged Malicious by the flow model first, else covered
    by a finding, else judged Benign, else not judged."""
    flow = judged.flow_label.astype(str)
    return np.where(flow == "Malicious", "Malicious",
                    np.where(judged.finding >= 0, "finding",
                             np.where(flow == "Benign", "Benign", "unjudged"))).astype(str)


def stacked_counts(ax, ns, kinds, edges_ns, order=KINDS):
    """Flows per bin of their start times, stacked in the order of the kinds, each kind as one
    filled outline (one path per kind, whatever the number of bins). Returns the count of each
    kind."""
    edges = np.asarray(edges_ns, dtype=np.int64)
    dates = _dates(edges)
    bottom = np.zeros(len(edges) - 1)
    totals = {}
    for key, words, colour in order:
        mine = ns[kinds == key]
        totals[key] = len(mine)
        if not len(mine):
            continue
        counts, _ = np.histogram(mine, bins=edges)
        ax.stairs(bottom + counts, dates, baseline=bottom.copy(), fill=True, color=colour,
                  label=words, linewidth=0)
        bottom = bottom + counts
    ax.set_ylim(0, max(bottom.max(initial=0), 1) * 1.05)
    ax.yaxis.set_major_locator(MaxNLocator(integer=True))
    return totals


def legend_html(totals, order=KINDS, ident=None, zeros=True):
    """The legend of a chart over time as text of the page, with the count of each kind
    (kinds of no flow left out unless zeros)."""
    items = "".join(
        f'<li><span class="swatch" style="background:{colour}"></span>{html.escape(words)}: '
        f'<span class="n" data-kind="{key}">{totals.get(key, 0):,}</span></li>'
        for key, words, colour in reversed(order) if key in totals and (zeros or totals[key]))
    named = f' id="{ident}"' if ident else ""
    return f'<ul class="legend"{named}>{items}</ul>'


def flows_over_time(ns, kinds, order=KINDS):
    """ns: start times of the flows (int64 ns), kinds: what each counts as (the keys of order:
    KINDS, or JUDGED_KINDS for judged flows by their labels)."""
    fig, ax = plt.subplots(figsize=(6.4, 2.8))
    totals = {}
    if len(ns):
        lo, hi = int(ns.min()), int(ns.max())
        hi = max(hi, lo + _S)
        totals = stacked_counts(ax, ns, kinds, np.linspace(lo, hi, 41).astype(np.int64),
                                order)
        day = time_axis(ax, lo, hi)
        ax.set_xlabel(f"first packet of the flow ({day})")
    else:
        ax.text(0.5, 0.5, "no flow", ha="center", va="center", transform=ax.transAxes)
        ax.set_xlabel("first packet of the flow (UTC)")
    ax.set_ylabel("flows")
    return _svg(fig) + legend_html(totals, order, ident="over-time-legend")


BIN_STEPS = [n * _S for n in (1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600)]
TIMELINE_BINS = 120


def finding_timeline(finding, ns, kinds, clients, covering):
    """The host's new flows per second (or per a longer round step on a long finding) around
    the finding, by kind: flow_kinds', with "finding" split by covering (the id of the finding
    that covers each flow) into TIMELINE_KINDS' "this" and "other". The bins start at the
    finding's start, so no bin holds flows from both before and within it."""
    mine = clients == finding.host
    margin = max((finding.end_ns - finding.start_ns) // 10, _S)
    lo, hi = finding.start_ns - margin, finding.end_ns + margin
    step = next((s for s in BIN_STEPS if (hi - lo) // s < TIMELINE_BINS), None)
    if step is None:
        step = -(-(hi - lo) // TIMELINE_BINS // 3600 // _S) * 3600 * _S
    before = -(-(finding.start_ns - lo) // step)
    after = -(-(hi - finding.start_ns) // step)
    edges = finding.start_ns + step * np.arange(-before, after + 1, dtype=np.int64)
    sel = mine & (ns >= edges[0]) & (ns < edges[-1])
    fig, ax = plt.subplots(figsize=(6.4, 2.2))
    kinds = kinds[sel]
    kinds = np.where(kinds == "finding", np.where(covering[sel] == finding.id, "this", "other"),
                     kinds)
    totals = stacked_counts(ax, ns[sel], kinds, edges, TIMELINE_KINDS)
    ax.axvspan(_dates([finding.start_ns])[0], _dates([finding.end_ns])[0], color="#f5d5d0",
               zorder=0)
    day = time_axis(ax, int(edges[0]), int(edges[-1]))
    per = "second" if step == _S else step_text(step)
    ax.set_ylabel(f"new flows per {per}")
    ax.set_xlabel(f"flows started by {finding.host} ({day}; the finding shaded)")
    return _svg(fig) + legend_html(totals, TIMELINE_KINDS, zeros=False)


def step_text(step_ns):
    s = step_ns // _S
    return f"{s} s" if s < 60 else f"{s // 60} min" if s < 3600 else f"{s // 3600} h"


_STYLE = """
body { font-family: sans-serif; margin: 1.5em auto; max-width: 70em; padding: 0 1em;
       color: #222; }
.scroll { max-width: 100%; max-height: 36em; overflow: auto; border: 1px solid #eee; }
.scroll th { position: sticky; top: 0; background: #fff; }
svg { max-width: 100%; height: auto; }
.finding { margin: 1em 0 1.6em; } .victims { font-size: 0.85em; overflow-wrap: anywhere; }
h1 { font-size: 1.4em; } h2 { font-size: 1.1em; margin-top: 1.6em; }
table { border-collapse: collapse; font-size: 0.85em; }
th, td { padding: 0.2em 0.6em; border-bottom: 1px solid #ddd; text-align: left;
         white-space: nowrap; }
td.n, th.n { text-align: right; font-variant-numeric: tabular-nums; }
.counts td { font-size: 1.05em; } .counts td.n { font-weight: bold; }
.note { color: #8a5a00; } .charts { display: flex; flex-wrap: wrap; gap: 1em; }
.charts figure { margin: 0; } figcaption { font-weight: bold; margin-bottom: 0.3em; }
.mal { color: #c0392b; } .ben { color: #2e86c1; }
.legend { list-style: none; padding: 0; margin: 0.2em 0 0; font-size: 0.85em; }
.swatch { display: inline-block; width: 0.9em; height: 0.9em; margin-right: 0.4em;
          vertical-align: -0.1em; }
"""


def short_time(iso):
    """A table cell's time: date and clock to the microsecond (the CSVs have every digit)."""
    text = iso.replace("T", " ")
    if "." in text:
        head, _, frac = text.partition(".")
        digits = "".join(ch for ch in frac if ch.isdigit())
        text = f"{head}.{digits[:6]}"
    return text.rstrip("Z")


def _count_row(ident, label, value):
    return (f'<tr><td>{html.escape(label)}</td>'
            f'<td class="n" id="{ident}">{html.escape(str(value))}</td></tr>')


def findings_section(judged):
    """The findings first: a table of them all, then per finding (the first FINDING_CHARTS)
    the timeline of its host's new flows and its victims."""
    findings = judged.findings if judged is not None else []
    if not findings:
        return ("<h2>Findings (0)</h2><p>No host behaviour was found Malicious"
                + ("" if judged is not None else " (no flows table)") + ".</p>")
    from flowanalyzer.frontdoor import outputs, summary
    head = ["id", "host", "behaviour", "service", "probability", "start", "end", "targets",
            "ports", "flows", "packets"]
    titles = dict(zip(head, head), start="start (UTC)")
    numeric = {"id", "probability", "targets", "ports", "flows", "packets"}
    rows = []
    for r, f in zip(outputs.finding_rows(findings[:TABLE_ROWS]), findings):
        r["start"], r["end"] = short_time(r["start"]), short_time(r["end"])
        if f.behaviour in NO_SERVICE:
            r["service"] = ""
        cells = [f'<td><a href="#finding-{f.id}">{f.id}</a></td>'] + [
            f'<td{" class=n" if k in numeric else ""}>'
            f'{html.escape(f"{r[k]:,}" if isinstance(r[k], int) else str(r[k]))}</td>'
            for k in head[1:]]
        rows.append("<tr>" + "".join(cells) + "</tr>")
    table = ('<div class="scroll"><table id="findings"><tr>'
             + "".join(f'<th{" class=n" if h in numeric else ""}>{titles[h]}</th>'
                       for h in head)
             + "</tr>" + "".join(rows) + "</table></div>")
    t = judged.table
    ns, clients, kinds = t["first_ns"], t["client_ip"], flow_kinds(judged)
    parts = [f"<h2>Findings ({len(findings):,})</h2>", table]
    if len(findings) > TABLE_ROWS:
        parts.append(f"<p>The first {TABLE_ROWS:,} of {len(findings):,} findings; all of them "
                     "are in findings.csv.</p>")
    for f in findings[:FINDING_CHARTS]:
        victims = ", ".join(html.escape(v) for v in f.victims[:VICTIMS_SHOWN])
        if len(f.victims) > VICTIMS_SHOWN:
            victims += f" and {len(f.victims) - VICTIMS_SHOWN:,} more (findings.jsonl)"
        parts.append(
            f'<div class="finding" id="finding-{f.id}"><h3>{f.id}. '
            f"{html.escape(summary.finding_line(f))}</h3>"
            f"{finding_timeline(f, ns, kinds, clients, judged.finding)}"
            f'<p class="victims">Victims ({len(f.victims):,}): {victims}</p></div>')
    if len(findings) > FINDING_CHARTS:
        parts.append(f"<p>Timelines of the first {FINDING_CHARTS} findings; all of them are in "
                     "findings.csv.</p>")
    return "\n".join(parts)


class Ahead:
    """Charts drawn by a forked child while this process goes on (with the host model, say):
    jobs maps a name to a function that returns the chart's SVG text; charts() returns them
    by name, each drawn here instead where the child failed."""

    def __init__(self, jobs):
        self.jobs = jobs
        sys.stdout.flush()
        sys.stderr.flush()
        read, write = os.pipe()
        self.pid = os.fork()
        if self.pid == 0:  # the child: the charts down the pipe, each its length first
            status = 0
            try:
                os.close(read)
                with os.fdopen(write, "wb") as out:
                    for job in jobs.values():
                        data = job().encode("utf-8")
                        out.write(struct.pack("<Q", len(data)) + data)
            except BaseException:  # noqa: BLE001 - the parent draws the charts itself
                status = 1
            finally:
                os._exit(status)
        os.close(write)
        self.read = os.fdopen(read, "rb")

    def charts(self):
        with self.read as f:
            data = f.read()
        _, status = os.waitpid(self.pid, 0)
        charts, at = [], 0
        while status == 0 and at + 8 <= len(data):
            n = struct.unpack_from("<Q", data, at)[0]
            charts.append(data[at + 8:at + 8 + n].decode("utf-8"))
            at += 8 + n
        if len(charts) != len(self.jobs):
            charts = [job() for job in self.jobs.values()]
        return dict(zip(self.jobs, charts))


def verdict_charts(rows, threshold, probabilities=None):
    """The charts that need the flow verdicts only (not the findings), by name, to be drawn
    (functions; see Ahead): the probabilities and the sources of the Malicious rows."""
    return {"hist": lambda: probability_histogram(rows, threshold, probabilities),
            "hosts": lambda: top_sources(rows)[0]}


def write(path, title, summary, rows, notes, judged=None, probabilities=None, drawn=None):
    """summary: dict with packets, flows, judged, malicious, benign, checkpoints, padded (and
    threshold); judged: the run's outputs.Judgement (findings and the flows table), or None
    where there is no flows table; rows: verdicts.csv's rows, or with judged and
    probabilities (per label, the probability texts of every judged flow) its Malicious rows
    only; drawn: the verdict_charts drawn already."""
    threshold = summary.get("threshold", 0.5)
    if drawn is None:
        drawn = {name: job() for name, job in
                 verdict_charts(rows, threshold, probabilities).items()}
    hist, hosts_svg = drawn["hist"], drawn["hosts"]
    if judged is not None:
        over_time = flows_over_time(judged.table["first_ns"], flow_kinds(judged))
    else:
        starts = [(epoch_ns(r["first_time"]), r["label"]) for r in rows]
        starts = [(n, label) for n, label in starts if n is not None]
        over_time = flows_over_time(np.array([n for n, _ in starts], dtype=np.int64),
                                    np.array([label for _, label in starts], dtype=str),
                                    JUDGED_KINDS)
    malicious = sorted((r for r in rows if r["label"] == "Malicious"),
                       key=lambda r: -float(r["probability"]))
    counts = "".join([
        _count_row("count-packets", "packets in the capture", f"{summary['packets']:,}"),
        _count_row("count-flows", "flows (IPv4 TCP and UDP)", f"{summary['flows']:,}"),
        _count_row("count-judged", "flows judged (15 packets or more)", f"{summary['judged']:,}"),
        _count_row("count-malicious", "judged Malicious by the flow model",
                   f"{summary['malicious']:,}"),
        _count_row("count-benign", "judged Benign by the flow model", f"{summary['benign']:,}"),
        _count_row("count-checkpoints", "checkpoints taken",
                   ", ".join(f"{c:,}" for c in summary["checkpoints"]) or "none"),
        _count_row("count-padded", "padded to", f"{summary['padded']:,} packets"
                   if summary["padded"] else "not padded"),
        _count_row("count-findings", "host findings",
                   f"{len(judged.findings):,}" if judged is not None else "-"),
        _count_row("count-covered", "flows covered by a finding",
                   f"{int((judged.finding >= 0).sum()):,}" if judged is not None else "-"),
        _count_row("count-threshold", "a flow is Malicious from a probability of",
                   f"{threshold:g}"),
    ])
    table_rows = []
    for r in malicious[:TABLE_ROWS]:
        cells = [r["src_ip"], r["dst_ip"], r["protocol"], r["src_port"], r["dst_port"]]
        table_rows.append(
            "<tr>" + "".join(f"<td>{html.escape(c)}</td>" for c in cells)
            + f'<td class="n">{float(r["probability"]):.4f}</td>'
            + f'<td class="n">{r["packets"]}</td><td class="n">{r["duration_s"]}</td>'
            + f'<td>{html.escape(short_time(r["first_time"]))}</td>'
            + f'<td class="n">{r["checkpoint"]}</td></tr>')
    more = ""
    if len(malicious) > TABLE_ROWS:
        more = (f"<p>The first {TABLE_ROWS:,} of {len(malicious):,} Malicious flows; all of "
                f"them are in verdicts.csv.</p>")
    table = ("<div class=\"scroll\"><table id=\"malicious\"><tr><th>source</th>"
             "<th>destination</th><th>protocol</th>"
             "<th>source port</th><th>destination port</th><th class=\"n\">probability</th>"
             "<th class=\"n\">packets</th><th class=\"n\">duration (s)</th>"
             "<th>first packet (UTC)</th><th class=\"n\">checkpoint</th></tr>"
             + "".join(table_rows) + "</table></div>"
             if malicious else "<p>No flow was judged Malicious.</p>")
    note_html = "".join(f'<p class="note">{html.escape(n)}</p>' for n in notes)
    page = f"""<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<title>{html.escape(title)}: flowanalyzer verdicts</title>
<style>{_STYLE}</style></head><body>
<h1>{html.escape(title)}</h1>
<table class="counts">{counts}</table>
{note_html}
{findings_section(judged)}
<h2>Flows</h2>
<div class="charts">
<figure><figcaption>Probabilities of the judged flows</figcaption>{hist}</figure>
<figure><figcaption>Flows over time (each flow counted once)</figcaption>{over_time}</figure>
<figure><figcaption>Source hosts with the most Malicious flows</figcaption>{hosts_svg}</figure>
</div>
<h2>Malicious flows ({len(malicious):,})</h2>
{more}{table}
<p>Every flow, with its verdicts and finding: flows.csv (and flows.jsonl) beside this page;
every judged flow with the analyser's last verdict: verdicts.csv; the findings: findings.csv
(and findings.jsonl); the analyser's own log and statistics: analyser.log, flow_stats.csv.
A flow's label is Malicious when the flow model gives it a probability of {threshold:g} or more
or a finding covers it.</p>
</body></html>
"""
    with open(path, "w", encoding="utf-8") as f:
        f.write(page)
