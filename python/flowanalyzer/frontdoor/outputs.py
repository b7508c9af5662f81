"""The front door's tables of one run: flows.csv (the padding tool's flows table with the
verdicts), findings.csv, their .jsonl twins, and verdicts.csv with the flows' real totals.

Every table is written to a temporary file beside its place and renamed into place when
whole. All work is columnar over the flows: one array per column, no object per flow.
"""

import contextlib
import csv
import dataclasses
import itertools
import json
import math
import os
import shutil
import signal

import numpy as np

from flowanalyzer import flowtable
from flowanalyzer.frontdoor import children, hostfindings, workdir
from flowanalyzer.frontdoor.verdicts import FIELDS as VERDICT_FIELDS
from flowanalyzer.frontdoor.verdicts import seconds_text

FLOW_EXTRA = ["flow_label", "flow_probability", "finding", "label"]
FINDING_FIELDS = ["id", "host", "behaviour", "probability", "start", "end", "targets", "ports",
                  "flows", "packets", "service", "peak_flows_per_s", "share_unanswered",
                  "victims", "deciding"]
# verdicts.csv: the analyser's verdict of each judged flow, its real totals from the flows
# table, the finding that covers it, and the analyser's statistics (which stop at the
# flow's 83rd packet) under names that say so.
STATS_FIELDS = ["stats_packets", "stats_duration_s", "stats_last_time"]
VERDICTS_CSV = VERDICT_FIELDS + ["finding"] + STATS_FIELDS
FLOWS_AT_ONCE = 20000  # flows formatted between two writes
# How a writer can end besides whole: a failure of its own, or a stop (Ctrl-C, SIGTERM).
ENDINGS = (OSError, KeyboardInterrupt, children.Stopped)
INT_FIELDS = {"targets", "ports", "flows", "packets", "peak_flows_per_s", "id"}


@dataclasses.dataclass
class Judgement:
    """The verdicts of one run over its flows table (arrays have one element per flow)."""
    table: dict              # the flows table (flowtable.load)
    flow_label: np.ndarray   # "Malicious", "Benign", "" where not judged (at the threshold)
    flow_probability: np.ndarray  # the analyser's probability text, "" where not judged
    finding: np.ndarray      # int64: the id of the finding covering the flow, -1 where none
    label: np.ndarray        # "Malicious" where flow_label or a finding says so, else "Benign"
    findings: list           # the host findings (flowanalyzer.hosts.findings.Finding)
    threshold: float
    notes: list
    wait: object = None      # waits for tables still being written (see write_run)
    row_flow: object = None  # int64 per verdict row given to judge: its flow, -1 where none


def flow_label(label, probability, threshold):
    """The label of a verdict at a threshold: the analyser's own at None (its 0.5); otherwise
    Malicious when the probability is the threshold or more (NaN: Benign)."""
    if threshold is None:
        return label
    try:
        p = float(probability)
    except ValueError:
        return label
    return "Malicious" if not math.isnan(p) and p >= threshold else "Benign"


class VerdictTable:
    """The analyser's verdicts (one row per judged flow, verdicts.FIELDS: the compiled
    reader's table at path) as the front door keeps them: per row its flow, label and
    probability text; whole rows (dicts) only of those that the analyser or the threshold
    calls Malicious (whole: row number -> dict). The file stays for the writer of
    verdicts.csv, which reads it again."""

    def __init__(self, path, threshold=None):
        self.path = path
        self.flow, self.label, self.probability, self.whole = [], [], [], {}
        with open(path, newline="", encoding="utf-8") as f:
            reader = csv.reader(f)
            if next(reader, None) != VERDICT_FIELDS:
                raise ValueError(f"{path}: not a table of verdicts")
            at = VERDICT_FIELDS.index("label"), VERDICT_FIELDS.index("probability")
            for k, r in enumerate(reader):
                label, prob = r[at[0]], r[at[1]]
                self.flow.append(r[0])
                self.label.append(label)
                self.probability.append(prob)
                if label == "Malicious" or flow_label(label, prob, threshold) == "Malicious":
                    self.whole[k] = dict(zip(VERDICT_FIELDS, r))

    def __len__(self):
        return len(self.flow)


def _verdict_columns(rows):
    """(flows, labels, probabilities) of a VerdictTable or of verdicts.csv's rows (dicts)."""
    if isinstance(rows, VerdictTable):
        return rows.flow, rows.label, rows.probability
    return ([r["flow"] for r in rows], [r["label"] for r in rows],
            [r["probability"] for r in rows])


def judge(table, rows, model_dir, threshold=None, before_hosts=None):
    """The verdict columns of every flow of the table: rows are verdicts.csv's rows (the
    analyser's last verdict of each judged flow: dicts, or a VerdictTable); the host
    findings from the host model in model_dir. before_hosts(flow_label, row_flow): called
    with those two columns (see Judgement) before the host model runs."""
    n = flowtable.size(table)
    keys, row_labels, row_probs = _verdict_columns(rows)
    row_flow = _row_flows(table, keys)
    labels = np.full(n, "", dtype=object)
    probs = np.full(n, "", dtype=object)
    for label, prob, i in zip(row_labels, row_probs, row_flow.tolist()):
        if i >= 0:
            labels[i] = flow_label(label, prob, threshold)
            probs[i] = prob
    if before_hosts is not None:
        before_hosts(labels, row_flow)
    codes = np.where(labels == "Malicious", 1, np.where(labels == "Benign", 0, -1))
    result, notes = hostfindings.find(table, model_dir, codes.astype(np.int8))
    final = np.where((labels == "Malicious") | (result.finding >= 0), "Malicious", "Benign")
    return Judgement(table, labels, probs, result.finding, final, result.findings,
                     0.5 if threshold is None else threshold, notes, row_flow=row_flow)


def _row_flows(table, keys):
    """Per verdict row (its flow key), the index of its flow in the table (-1 where none).
    The table's keys may be bytes (flowtable.load_columns)."""
    index = {k: i for i, k in enumerate(table["flow"].tolist())}
    if table["flow"].dtype.kind == "S":
        keys = (k.encode("utf-8") for k in keys)
    return np.array([index.get(k, -1) for k in keys], dtype=np.int64)


def _replace(path, write):
    """Writes path through a temporary file beside it, renamed into place when whole."""
    part = f"{path}.part"
    try:
        with open(part, "w", newline="", encoding="utf-8") as f:
            write(f)
        os.replace(part, path)
    except BaseException as e:  # also Ctrl-C: no half file stays
        if os.path.exists(part):
            os.remove(part)
        if isinstance(e, OSError):
            raise OSError(e.errno, f"cannot write {path}: {e.strerror}") from e
        raise


def _finding_text(ids):
    return np.where(ids >= 0, ids.astype(str), "")


def write_flows(path, table_path, j, background=False):
    """flows.csv: the lines of the padding tool's table at table_path (the same path is
    fine), each with the verdict columns added; flows.jsonl beside it, from the same read of
    the table. With background, they are written by two child processes while the caller
    goes on (the first writes flows.csv and the first half of the JSON lines, the second the
    other half): the returned function waits for them, joins the halves and raises what went
    wrong."""
    jsonl = os.path.splitext(path)[0] + ".jsonl"
    n = flowtable.size(j.table)
    # the first half ends at a chunk's end: the first child formats whole chunks
    half = n // 2 // FLOWS_AT_ONCE * FLOWS_AT_ONCE if background and n >= 2 * FLOWS_AT_ONCE \
        else n
    head, tail = f"{jsonl}.part", f"{jsonl}.tail"

    # Both readers open the table before either child runs: the first renames the new
    # flows.csv into place, maybe over the table itself, while the second still reads it.
    tables = [open(table_path, encoding="utf-8", newline="") for _ in range(1 + (half < n))]

    def json_lines(table, to, lo, json_to, out=None):
        with table, open(to, "w", encoding="utf-8", newline="") as js:
            _flows_body(table, out, js, j, lo, json_to)

    def first():
        _replace(path, lambda out: json_lines(tables[0], head, 0, half, out))

    def join(whole=True):
        """flows.jsonl from its halves when both were written whole; the halves go."""
        try:
            if whole and half < n:
                with open(tail, "rb") as src, open(head, "ab") as dst:
                    shutil.copyfileobj(src, dst, 1 << 20)
            if whole:
                os.replace(head, jsonl)
        except OSError as e:
            raise OSError(e.errno, f"cannot write {jsonl}: {e.strerror}") from e
        finally:
            for f in (head, tail):
                if os.path.exists(f):
                    os.remove(f)

    if not background:
        whole = False
        try:
            first()
            whole = True
        finally:
            join(whole)
        return lambda: None
    waits = []
    try:
        waits.append(in_child(first, f"{path} and {jsonl}"))
        if half < n:
            waits.append(in_child(lambda: json_lines(tables[1], tail, half, n), jsonl))
    except BaseException:  # also Ctrl-C: the writers started end, their halves go
        with contextlib.suppress(*ENDINGS):
            _wait_all(waits)
        join(whole=False)
        raise
    finally:
        for table in tables:
            table.close()

    def wait():
        whole = False
        try:
            _wait_all(waits)
            whole = True
        finally:
            join(whole)
    return wait


def flows_writer():
    """The compiled writer of flows.csv and flows.jsonl (FLOWANALYZER_FLOWS), or None."""
    tool = os.environ.get("FLOWANALYZER_FLOWS", "")
    return tool if tool and os.access(tool, os.X_OK) else None


def write_flows_compiled(tool, columns, path, j):
    """flows.csv at path and flows.jsonl beside it by the compiled writer, from the padding
    tool's table in columns and the verdict columns of j (a text line per flow)."""
    import subprocess
    lines = os.path.join(os.path.dirname(path), f".flow-verdicts{workdir.TEMP_SUFFIX}")
    jsonl = os.path.splitext(path)[0] + ".jsonl"
    try:
        with open(lines, "w", encoding="utf-8", newline="") as f:
            for start in range(0, flowtable.size(j.table), FLOWS_AT_ONCE * 5):
                end = start + FLOWS_AT_ONCE * 5
                f.write("".join(f"{a},{b},{c},{d}\n" for a, b, c, d in zip(
                    j.flow_label[start:end].tolist(), j.flow_probability[start:end].tolist(),
                    _finding_text(j.finding[start:end]).tolist(),
                    j.label[start:end].tolist())))
        r = subprocess.run([tool, "--", columns, lines, path, jsonl], stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if r.returncode != 0:
            raise OSError(r.stderr.strip() or f"{tool}: status {r.returncode}")
    finally:
        if os.path.exists(lines):
            os.remove(lines)
        # a writer stopped (Ctrl-C) leaves its new files under their temporary names
        import glob
        for part in glob.glob(glob.escape(path) + ".??????") + glob.glob(
                glob.escape(jsonl) + ".??????"):
            os.remove(part)


def _flows_body(table, out, js, j, lo, json_to):
    """One pass over the table's lines from lo (from 0) to its end: each to flows.csv (out;
    None: not written) with the verdict columns, and those before json_to (a chunk's end) to
    flows.jsonl (js) as an object formatted from a template over the line's own fields (the
    numbers are the table's decimal texts; the times, from the nanoseconds as the loaded
    table makes them)."""
    header = table.readline().rstrip("\r\n")
    if header.split(",") != flowtable.COLUMNS:
        raise ValueError(f"{table.name}: not the padding tool's flows table")
    if out is not None:
        out.write(header + "," + ",".join(FLOW_EXTRA) + "\n")
    for _ in range(lo):
        table.readline()
    template = _json_template()
    first, last = flowtable.COLUMNS.index("first_time"), flowtable.COLUMNS.index("last_time")
    t, n, rows = j.table, flowtable.size(j.table), 0
    hi = n if out is not None else json_to
    for start in range(lo, hi, FLOWS_AT_ONCE):
        end = min(start + FLOWS_AT_ONCE, hi)
        to_json = start < json_to
        csv_part, json_part = [], []
        times = [flowtable.iso_times(t[c][start:end]).tolist() if to_json else
                 itertools.repeat(None) for c in ("first_ns", "last_ns")]
        # the table's file last: zip reads no line past the chunk's end
        for label, prob, finding, final, t0, t1, line in zip(
                j.flow_label[start:end].tolist(), j.flow_probability[start:end].tolist(),
                _finding_text(j.finding[start:end]).tolist(), j.label[start:end].tolist(),
                *times, table):
            line = line.rstrip("\r\n")
            csv_part.append(f"{line},{label},{prob},{finding},{final}\n")
            if not to_json:
                continue
            fields = next(csv.reader([line])) if '"' in line else line.split(",")
            fields[0] = _json_text(fields[0])
            fields[first], fields[last] = t0, t1
            json_part.append(template % (*fields, f'"{label}"' if label else "null",
                                         _json_number(prob) if prob else "null",
                                         finding or "null", final))
        rows += len(csv_part)
        if out is not None:
            out.write("".join(csv_part))
        js.write("".join(json_part))
    if rows != hi - lo or (hi == n and table.readline()):
        raise ValueError(f"{table.name}: not the {n} rows of the table read")


def _json_template():
    """flows.jsonl's line: the table's columns (numbers as numbers), then the verdicts (a flow
    not judged has null for its flow label and probability, a flow in no finding a null
    finding)."""
    parts = [f'"{c}": %s' if c == "flow" or c not in flowtable.TEXT else f'"{c}": "%s"'
             for c in flowtable.COLUMNS]
    parts += ['"flow_label": %s', '"flow_probability": %s', '"finding": %s', '"label": "%s"']
    return "{" + ", ".join(parts) + "}\n"


def _json_text(text):
    """A JSON string of the key (the only text that may need escapes: port names)."""
    if text.isascii() and text.isprintable() and '"' not in text and "\\" not in text:
        return f'"{text}"'
    return json.dumps(text)


def in_child(work, what):
    """Runs work() in a forked child; returns the function that waits for it."""
    import sys
    import traceback
    sys.stdout.flush()
    sys.stderr.flush()
    said, says = os.pipe()  # the child's reason, when a write of its own failed
    # Ctrl-C and SIGTERM wait until the fork is done: inside its handlers they would be lost.
    stops = {signal.SIGINT, signal.SIGTERM, signal.SIGHUP}
    held = signal.pthread_sigmask(signal.SIG_BLOCK, stops)
    pid = os.fork()
    if pid == 0:
        status, stop = 0, []

        def stopped(signum, frame):
            stop.append(signum)
            raise KeyboardInterrupt

        try:
            for s in stops:
                signal.signal(s, stopped)
            signal.pthread_sigmask(signal.SIG_SETMASK, held)
            os.close(said)
            work()
        except BaseException as e:
            if stop:  # the parent stops the run and says so; NumPy may turn the stop into
                status = children.exit_status(stop[0])  # an error of its own
            elif isinstance(e, OSError):  # a full disk, say: the parent names file and reason
                reason = e.strerror or str(e)
                reason += f": {e.filename}" if e.filename else ""
                os.write(says, reason.encode("utf-8", "replace")[:2048])
                status = 1
            else:  # a fault of the code: the parent reports that it failed
                traceback.print_exc()
                status = 1
        finally:
            os._exit(status)
    os.close(says)

    def wait():
        with open(said, "rb") as f:
            reason = f.read().decode("utf-8", "replace")
        _, status = os.waitpid(pid, 0)
        code = os.waitstatus_to_exitcode(status)
        # A writer that Ctrl-C or SIGTERM stopped: the run stops so (the signal may have
        # reached the writer alone).
        if code == children.exit_status(signal.SIGINT):
            raise KeyboardInterrupt
        if code in (children.exit_status(signal.SIGTERM), children.exit_status(signal.SIGHUP)):
            raise children.Stopped(code - 128)
        if code != 0:
            raise OSError(reason or f"cannot write {what} (the writing process "
                          f"{children.status_text(code)})")
    try:
        signal.pthread_sigmask(signal.SIG_SETMASK, held)  # a signal held comes here
    except BaseException:
        with contextlib.suppress(*ENDINGS):
            wait()  # the writer ends too before the caller clears up after it
        raise
    return wait


def _json_number(text):
    """A probability text as JSON: a number, or null for NaN (JSON has no NaN)."""
    try:
        v = float(text)
    except ValueError:
        return "null"
    return "null" if not math.isfinite(v) else text


def finding_rows(findings):
    """findings.csv's rows (dicts of FINDING_FIELDS, values as text or numbers)."""
    rows = []
    starts, ends = (flowtable.iso_times(np.array([getattr(f, c) for f in findings],
                                                 dtype=np.int64)).tolist()
                    for c in ("start_ns", "end_ns"))
    for f, start, end in zip(findings, starts, ends):
        rows.append({
            "id": f.id, "host": f.host, "behaviour": f.behaviour,
            "probability": f"{f.probability:.4f}", "start": start, "end": end,
            "targets": f.targets, "ports": f.ports, "flows": f.flows, "packets": f.packets,
            "service": getattr(f, "service", ""),
            "peak_flows_per_s": getattr(f, "peak_flows_per_s", ""),
            "share_unanswered": (f"{f.share_unanswered:.3f}"
                                 if hasattr(f, "share_unanswered") else ""),
            "victims": " ".join(f.victims[:20]) + (" ..." if len(f.victims) > 20 else ""),
            "deciding": " ".join(getattr(f, "deciding", [])),
        })
    return rows


def write_findings(path, findings, extra=()):
    """findings.csv and findings.jsonl; extra: names of further attributes of the findings
    written as columns after the others."""
    rows = finding_rows(findings)
    fields = FINDING_FIELDS + list(extra)
    for r, f in zip(rows, findings):
        r.update({name: getattr(f, name, "") for name in extra})

    def csv_body(f):
        w = csv.writer(f, lineterminator="\n")
        w.writerow(fields)
        w.writerows([r[k] for k in fields] for r in rows)

    def json_body(f):
        for r, finding in zip(rows, findings):
            obj = {k: (float(v) if k in ("probability", "share_unanswered") and v != "" else v)
                   for k, v in r.items()}
            obj["victims"] = list(finding.victims)
            obj["deciding"] = list(getattr(finding, "deciding", []))
            obj["start_ns"], obj["end_ns"] = finding.start_ns, finding.end_ns
            f.write(json.dumps(obj) + "\n")

    _replace(path, csv_body)
    _replace(os.path.splitext(path)[0] + ".jsonl", json_body)


def verdict_rows(rows, j, at=None):
    """verdicts.csv's rows: the analyser's verdicts with each flow's real totals from the
    flows table, the finding covering it, and the capped statistics as stats_*. The label
    is the flow label at the threshold. at: the rows' flows in the table (-1 where none), by
    default the Judgement's (when made of these rows) or looked up."""
    t = j.table
    if at is None:
        at = j.row_flow if j.row_flow is not None and len(j.row_flow) == len(rows) else \
            _row_flows(t, [r["flow"] for r in rows])
    known = np.maximum(at, 0)  # the times of the rows' flows only, not of every flow
    first = flowtable.iso_times(t["first_ns"][known]).tolist()
    last = flowtable.iso_times(t["last_ns"][known]).tolist()
    out = []
    for r, i, first_time, last_time in zip(rows, at.tolist(), first, last):
        row = dict(r, stats_packets=r["packets"], stats_duration_s=r["duration_s"],
                   stats_last_time=r["last_time"], finding="")
        if i >= 0:
            row["label"] = j.flow_label[i]
            row["packets"] = int(t["packets"][i])
            row["duration_s"] = seconds_text(int(t["last_ns"][i]) - int(t["first_ns"][i]))
            row["first_time"] = first_time
            row["last_time"] = last_time
            row["finding"] = str(j.finding[i]) if j.finding[i] >= 0 else ""
        out.append(row)
    return out


def write_verdicts(path, rows):
    def body(f):
        w = csv.DictWriter(f, fieldnames=VERDICTS_CSV, lineterminator="\n", restval="")
        w.writeheader()
        w.writerows(rows)
    _replace(path, body)


def write_verdicts_of(path, verdicts, j):
    """verdicts.csv from a VerdictTable's file, a chunk of rows at a time: the rows of
    verdict_rows, made from lists of fields rather than dicts."""
    last = len(VERDICT_FIELDS)
    label, packets, duration, first_time, last_time = (VERDICT_FIELDS.index(c) for c in (
        "label", "packets", "duration_s", "first_time", "last_time"))
    t = j.table

    def body(out):
        w = csv.writer(out, lineterminator="\n")
        w.writerow(VERDICTS_CSV)
        with open(verdicts.path, newline="", encoding="utf-8") as f:
            reader = csv.reader(f)
            next(reader)
            for start in itertools.count(0, FLOWS_AT_ONCE):
                chunk = list(itertools.islice(reader, FLOWS_AT_ONCE))
                if not chunk:
                    return
                at = j.row_flow[start:start + len(chunk)]
                known = np.maximum(at, 0)  # the times of the rows' flows only
                columns = (flowtable.iso_times(t["first_ns"][known]).tolist(),
                           flowtable.iso_times(t["last_ns"][known]).tolist(),
                           t["packets"][known].tolist(),
                           (t["last_ns"][known] - t["first_ns"][known]).tolist(),
                           j.finding[known].tolist(), j.flow_label[known].tolist())
                lines = []
                for r, i, t0, t1, n, ns, finding, flow_label in zip(chunk, at.tolist(),
                                                                    *columns):
                    r = r[:last] + ["", r[packets], r[duration], r[last_time]]
                    if i >= 0:
                        r[label], r[packets], r[duration] = flow_label, n, seconds_text(ns)
                        r[first_time], r[last_time] = t0, t1
                        r[last] = finding if finding >= 0 else ""
                    lines.append(r)
                w.writerows(lines)
    _replace(path, body)


def malicious_rows(verdicts, j):
    """The Malicious rows of verdicts.csv (verdict_rows), of a VerdictTable, in its order."""
    picks = [k for k, r in verdicts.whole.items()
             if _final_label(verdicts, j, k) == "Malicious"]
    return verdict_rows([verdicts.whole[k] for k in picks], j, j.row_flow[picks])


def _final_label(verdicts, j, k):
    i = j.row_flow[k]
    return j.flow_label[i] if i >= 0 else verdicts.label[k]


def verdict_labels(verdicts, flow_label, row_flow):
    """verdicts.csv's label of each row of a VerdictTable (object array), from a Judgement's
    flow_label and row_flow."""
    return np.where(row_flow >= 0, flow_label[np.maximum(row_flow, 0)],
                    np.array(verdicts.label, dtype=object))


def verdicts_path(work):
    """Where the analyser's verdicts are read to (verdicts.FIELDS; VerdictTable): a scratch
    file of work."""
    return os.path.join(work, f".verdicts-read{workdir.TEMP_SUFFIX}")


def columns_path(work):
    """Where the padding tool writes its table in columns: a scratch file of work (a leftover
    is cleared with the other temporary files)."""
    return os.path.join(work, f".flows-columns{workdir.TEMP_SUFFIX}")


class TableLoad:
    """Loads work's flows table when called (e.g. while the verdicts are read): the padding
    tool's columns where it wrote them (removed once read), else work/flows.csv; table()
    returns it, or raises what went wrong in the load."""

    def __init__(self, work):
        self.path = os.path.join(work, "flows.csv")
        self.columns = columns_path(work)
        self.loaded = self.error = None
        self.from_columns = False  # loaded from the columns (kept for the compiled writer)

    def __call__(self):
        try:
            if os.path.exists(self.columns):
                self.loaded = flowtable.load_columns(self.columns)
                self.from_columns = True
            else:
                self.loaded = flowtable.load(self.path)
        except flowtable.FormatError as e:
            self.error = e

    def table(self):
        if self.error is not None:
            raise self.error
        if self.loaded is None:
            self()
            return self.table()
        return self.loaded


def write_run(work, verdicts, model_dir, threshold=None, table=None, before_hosts=None):
    """Every table of one run in its work directory, from the analyser's verdicts (a
    VerdictTable) and the padding tool's flows table (work/flows.csv, rewritten with the
    verdicts). Returns the Judgement and the Malicious rows of verdicts.csv. The tables are
    written by two child processes (the flows table and its JSON lines; findings.csv,
    findings.jsonl and verdicts.csv) while the caller goes on, e.g. to draw the report: call
    the Judgement's wait() before the run ends. table: the TableLoad of work, maybe called
    already. before_hosts: see judge."""
    table_path = os.path.join(work, "flows.csv")
    table = table or TableLoad(work)
    j = judge(table.table(), verdicts, model_dir, threshold, before_hosts)

    def findings_and_verdicts():
        write_findings(os.path.join(work, "findings.csv"), j.findings)
        write_verdicts_of(os.path.join(work, "verdicts.csv"), verdicts, j)

    tool = flows_writer()
    if tool and table.from_columns:
        pending = [in_child(lambda: write_flows_compiled(tool, table.columns, table_path, j),
                            f"{table_path} and flows.jsonl")]
    else:
        pending = [write_flows(table_path, table_path, j, background=True)]
    try:
        pending.append(in_child(findings_and_verdicts, "findings.csv and verdicts.csv"))
    except BaseException:  # also Ctrl-C: the writers started end and clear up first
        with contextlib.suppress(*ENDINGS):
            _wait_all(pending)
        raise
    j.wait = lambda: _wait_all(pending)
    return j, malicious_rows(verdicts, j)


def _wait_all(waits):
    """Waits for every child, then raises what ended the first that did not finish: a stop
    before a failure."""
    ended = []
    for wait in waits:
        try:
            wait()
        except ENDINGS as e:
            ended.append(e)
    waits.clear()
    if ended:
        raise next((e for e in ended if not isinstance(e, OSError)), ended[0])
