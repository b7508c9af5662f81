"""report.html: one self-contained page for one run (no network, no other file).

The charts are drawn by matplotlib and put into the page as inline SVG (glyphs as paths, so
the page needs no font either).
"""

import collections
import datetime
import html
import io

import matplotlib

matplotlib.use("Agg")
import matplotlib.dates as mdates  # noqa: E402
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.ticker import MaxNLocator  # noqa: E402

from flowanalyzer.analyserlog import epoch_ns  # noqa: E402

COLOURS = {"Malicious": "#c0392b", "Benign": "#2e86c1"}
TOP_HOSTS = 15
TABLE_ROWS = 2000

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


def probability_histogram(rows):
    fig, ax = plt.subplots(figsize=(6.4, 2.8))
    data, colours, labels = [], [], []
    for label in ("Benign", "Malicious"):
        values = [float(r["probability"]) for r in rows if r["label"] == label]
        values = [v for v in values if v == v]  # NaN has no place on the axis
        data.append(values)
        colours.append(COLOURS[label])
        labels.append(f"{label} ({len(values)})")
    ax.hist(data, bins=20, range=(0.0, 1.0), stacked=True, color=colours, label=labels)
    ax.axvline(0.5, color="#555", linewidth=0.8, linestyle="--")
    ax.set_xlabel("probability of Malicious (0.5 and above: Malicious)")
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


def flows_over_time(rows):
    fig, ax = plt.subplots(figsize=(6.4, 2.8))
    starts = {label: [] for label in ("Benign", "Malicious")}
    for r in rows:
        ns = epoch_ns(r["first_time"])
        if ns is not None:
            starts[r["label"]].append(
                datetime.datetime.fromtimestamp(ns / 1e9, tz=datetime.timezone.utc))
    everything = starts["Benign"] + starts["Malicious"]
    if everything:
        lo, hi = min(everything), max(everything)
        if hi == lo:
            hi = lo + datetime.timedelta(seconds=1)
        ax.hist([mdates.date2num(starts["Benign"]), mdates.date2num(starts["Malicious"])],
                bins=40, range=(mdates.date2num(lo), mdates.date2num(hi)), stacked=True,
                color=[COLOURS["Benign"], COLOURS["Malicious"]], label=["Benign", "Malicious"])
        locator = mdates.AutoDateLocator()
        ax.xaxis.set_major_locator(locator)
        ax.xaxis.set_major_formatter(mdates.ConciseDateFormatter(locator))
        ax.legend(frameon=False, loc="upper left", bbox_to_anchor=(1.0, 1.0))
    else:
        ax.text(0.5, 0.5, "no flow judged", ha="center", va="center", transform=ax.transAxes)
    ax.set_xlabel("first packet of the flow (UTC)")
    ax.set_ylabel("flows")
    ax.yaxis.set_major_locator(MaxNLocator(integer=True))
    return _svg(fig)


_STYLE = """
body { font-family: sans-serif; margin: 1.5em auto; max-width: 70em; color: #222; }
h1 { font-size: 1.4em; } h2 { font-size: 1.1em; margin-top: 1.6em; }
table { border-collapse: collapse; font-size: 0.85em; }
th, td { padding: 0.2em 0.6em; border-bottom: 1px solid #ddd; text-align: left;
         white-space: nowrap; }
td.n, th.n { text-align: right; font-variant-numeric: tabular-nums; }
.counts td { font-size: 1.05em; } .counts td.n { font-weight: bold; }
.note { color: #8a5a00; } .charts { display: flex; flex-wrap: wrap; gap: 1em; }
.charts figure { margin: 0; } figcaption { font-weight: bold; margin-bottom: 0.3em; }
.mal { color: #c0392b; } .ben { color: #2e86c1; }
"""


def _count_row(ident, label, value):
    return (f'<tr><td>{html.escape(label)}</td>'
            f'<td class="n" id="{ident}">{html.escape(str(value))}</td></tr>')


def write(path, title, summary, rows, notes):
    """summary: dict with packets, flows, judged, malicious, benign, checkpoints, padded."""
    hist = probability_histogram(rows)
    hosts_svg, _ = top_sources(rows)
    over_time = flows_over_time(rows)
    malicious = sorted((r for r in rows if r["label"] == "Malicious"),
                       key=lambda r: -float(r["probability"]))
    counts = "".join([
        _count_row("count-packets", "packets in the capture", f"{summary['packets']:,}"),
        _count_row("count-flows", "flows (IPv4 TCP and UDP)", f"{summary['flows']:,}"),
        _count_row("count-judged", "flows judged (15 packets or more)", f"{summary['judged']:,}"),
        _count_row("count-malicious", "Malicious", f"{summary['malicious']:,}"),
        _count_row("count-benign", "Benign", f"{summary['benign']:,}"),
        _count_row("count-checkpoints", "checkpoints taken",
                   ", ".join(f"{c:,}" for c in summary["checkpoints"]) or "none"),
        _count_row("count-padded", "padded to", f"{summary['padded']:,} packets"
                   if summary["padded"] else "not padded"),
    ])
    table_rows = []
    for r in malicious[:TABLE_ROWS]:
        cells = [r["src_ip"], r["dst_ip"], r["protocol"], r["src_port"], r["dst_port"]]
        table_rows.append(
            "<tr>" + "".join(f"<td>{html.escape(c)}</td>" for c in cells)
            + f'<td class="n">{float(r["probability"]):.4f}</td>'
            + f'<td class="n">{r["packets"]}</td><td class="n">{r["duration_s"]}</td>'
            + f'<td>{html.escape(r["first_time"])}</td><td class="n">{r["checkpoint"]}</td></tr>')
    more = ""
    if len(malicious) > TABLE_ROWS:
        more = (f"<p>The first {TABLE_ROWS:,} of {len(malicious):,} Malicious flows; all of "
                f"them are in verdicts.csv.</p>")
    table = ("<table id=\"malicious\"><tr><th>source</th><th>destination</th><th>protocol</th>"
             "<th>source port</th><th>destination port</th><th class=\"n\">probability</th>"
             "<th class=\"n\">packets</th><th class=\"n\">duration (s)</th><th>first packet</th>"
             "<th class=\"n\">checkpoint</th></tr>" + "".join(table_rows) + "</table>"
             if malicious else "<p>No flow was judged Malicious.</p>")
    note_html = "".join(f'<p class="note">{html.escape(n)}</p>' for n in notes)
    page = f"""<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<title>{html.escape(title)}: flowanalyzer verdicts</title>
<style>{_STYLE}</style></head><body>
<h1>{html.escape(title)}</h1>
<table class="counts">{counts}</table>
{note_html}
<div class="charts">
<figure><figcaption>Probabilities of the judged flows</figcaption>{hist}</figure>
<figure><figcaption>Flows over time, by verdict</figcaption>{over_time}</figure>
<figure><figcaption>Source hosts with the most Malicious flows</figcaption>{hosts_svg}</figure>
</div>
<h2>Malicious flows ({len(malicious):,})</h2>
{more}{table}
<p>Every judged flow, with its last verdict: verdicts.csv beside this page; the analyser's own
log and statistics: analyser.log, flow_stats.csv.</p>
</body></html>
"""
    with open(path, "w", encoding="utf-8") as f:
        f.write(page)
