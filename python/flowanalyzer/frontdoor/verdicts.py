"""The verdicts of one run, read from the analyser's own log and statistics CSV.

The analyser logs a 51-line report for every flow of 15 or more packets at every checkpoint
it takes; the first line reads "KEY: LABEL P". The reports of one checkpoint are written
together, in the order the flows were first seen, so a new checkpoint's reports begin where a
flow repeats within the current group or where the flows' start times step back. The groups
are matched to the last checkpoints the run took (earlier ones judged no flow). The last
verdict of a flow wins.
"""

import csv

from flowanalyzer import analyserlog, flowcsv
from flowanalyzer.analyserlog import epoch_ns

FIELDS = ["flow", "src_ip", "dst_ip", "protocol", "src_port", "dst_port", "label",
          "probability", "packets", "duration_s", "first_time", "last_time", "checkpoint",
          "verdicts"]
CHECKPOINTS = [100000, 500000, 1000000, 1500000, 2500000, 3000000, 4000000, 5000000]


def checkpoint_groups(reports):
    """Splits the reports into the groups of consecutive checkpoints (lists of indices)."""
    def split(by_time):
        groups, seen, previous = [], set(), None
        for i, r in enumerate(reports):
            start = epoch_ns(r["first_time"])
            stepped_back = (by_time and None not in (start, previous) and start < previous)
            if not groups or r["key"] in seen or stepped_back:
                groups.append([])
                seen = set()
            groups[-1].append(i)
            seen.add(r["key"])
            previous = start
        return groups
    return split(True), split(False)


def seconds_text(ns):
    sign = "-" if ns < 0 else ""
    ns = abs(ns)
    frac = f"{ns % 10**9:09d}".rstrip("0")
    return f"{sign}{ns // 10**9}" + (f".{frac}" if frac else "")


def verdicts(log_path, csv_path, checkpoints=None):
    """One row per judged flow (dicts with FIELDS), in the order the flows were first judged;
    checkpoints: the checkpoint counts the run took, in order. None when they are not known
    (a live run): the groups are then taken for the first checkpoints."""
    reports = analyserlog.read_reports(log_path)
    by_time, by_repeat = checkpoint_groups(reports)
    if checkpoints is None:
        checkpoints = CHECKPOINTS[:len(by_repeat)]
    groups = by_time if len(by_time) <= len(checkpoints) else by_repeat
    checkpoint_of = {}
    offset = max(len(checkpoints) - len(groups), 0)
    for g, members in enumerate(groups):
        at = g + offset
        count = checkpoints[at] if at < len(checkpoints) else ""
        for i in members:
            checkpoint_of[i] = count
    flow_csv = flowcsv.read_totals(csv_path)
    rows, judged = {}, {}
    for i, r in enumerate(reports):
        key = r["key"]
        judged[key] = judged.get(key, 0) + 1
        fields = key.split("--")
        duration = r["duration_ns"]
        in_csv = flow_csv.get(key)
        if in_csv and in_csv[0] == r["packets"]:
            duration = in_csv[1]  # the CSV has every nanosecond
        rows[key] = {
            "flow": key, "src_ip": fields[0], "dst_ip": fields[1], "protocol": fields[2],
            "src_port": fields[3], "dst_port": fields[4], "label": r["label"],
            "probability": r["probability"], "packets": r["packets"],
            "duration_s": seconds_text(duration), "first_time": r["first_time"],
            "last_time": r["last_time"], "checkpoint": checkpoint_of[i],
        }
    for key, row in rows.items():
        row["verdicts"] = judged[key]
    return list(rows.values()), len(reports)


def write_csv(path, rows):
    with open(path, "w", newline="", encoding="utf-8") as f:
        w = csv.DictWriter(f, fieldnames=FIELDS, lineterminator="\n")
        w.writeheader()
        w.writerows(rows)


def read_csv(path):
    with open(path, newline="", encoding="utf-8") as f:
        return list(csv.DictReader(f))


def _compiled_reader(tool):
    import os
    tool = tool if tool is not None else os.environ.get("FLOWANALYZER_VERDICTS", "")
    return tool if tool and os.access(tool, os.X_OK) else None


def _read_table(d):
    import os
    with open(os.path.join(d, "report.txt")) as f:
        figures = dict(line.strip().split("=", 1) for line in f if "=" in line)
    return read_csv(os.path.join(d, "verdicts.csv")), int(figures.get("reports", 0))


class Follow:
    """The compiled reader reading the analyser's log while the analyser still writes it.
    start() when the log file is open (log_fd: its descriptor; csv_path: where the statistics
    file will be when the run has ended; out: where the table of verdicts goes); finish()
    when the analyser has ended: it says so to the reader and returns the number of flow
    reports in the log once the table is written. Without a compiled reader, start() does
    nothing and finish() reads the log in Python (and writes the same table)."""

    def __init__(self, tool=None):
        self.tool = _compiled_reader(tool)
        self.proc = self.dir = None

    def start(self, log_fd, csv_path, out, work):
        import subprocess
        import tempfile
        self.csv_path, self.out = csv_path, out
        if self.tool is None:
            return
        self.dir = tempfile.TemporaryDirectory(prefix="verdicts-", dir=work)
        # The reader opens the log through the descriptor: its path may change meanwhile.
        self.fd_path = f"/dev/fd/{log_fd}"
        cmd = [self.tool, "--follow", "--report", f"{self.dir.name}/report.txt", "--",
               self.fd_path, csv_path, out]
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, text=True, pass_fds=(log_fd,))

    def finish(self, log_path, checkpoints, meanwhile=None):
        """log_path: where the log is now."""
        if self.proc is None:
            if meanwhile:
                meanwhile()
            rows, reports = verdicts(log_path, self.csv_path, checkpoints)
            write_csv(self.out, rows)
            return reports
        try:
            try:
                self.proc.stdin.write(",".join(str(c) for c in checkpoints) + "\n")
                self.proc.stdin.close()
            except BrokenPipeError:  # the reader has ended already: its status says why
                pass
            if meanwhile:
                meanwhile()
            err = self.proc.stderr.read()
            if self.proc.wait() != 0:
                err = err.strip().replace(self.fd_path, log_path)
                raise RuntimeError(err or f"{self.tool}: status {self.proc.returncode}")
            with open(f"{self.dir.name}/report.txt") as f:
                figures = dict(line.strip().split("=", 1) for line in f if "=" in line)
            return int(figures.get("reports", 0))
        finally:
            self.stop()

    def stop(self):
        """Ends the reader, when still running, and removes its files."""
        if self.proc is not None:
            if self.proc.poll() is None:
                self.proc.kill()
            self.proc.wait()
            for f in (self.proc.stdin, self.proc.stderr):
                if not f.closed:
                    try:
                        f.close()
                    except BrokenPipeError:
                        pass
        if self.dir is not None:
            self.dir.cleanup()
        self.proc = self.dir = None


def read_verdicts(log_path, csv_path, checkpoints=None, tool=None, meanwhile=None):
    """verdicts() through the compiled reader (tool: flowanalyzer-verdicts, FLOWANALYZER_VERDICTS
    by default), which streams the log and keeps each flow's last report only; Python's
    reader where there is none. meanwhile: a function called while the compiled reader runs
    (first where there is none). Returns (rows, flow reports in the log)."""
    import os
    import subprocess
    import tempfile
    tool = _compiled_reader(tool)
    if tool is None:
        if meanwhile:
            meanwhile()
        return verdicts(log_path, csv_path, checkpoints)
    with tempfile.TemporaryDirectory(prefix="verdicts-", dir=os.path.dirname(log_path)) as d:
        out, report = os.path.join(d, "verdicts.csv"), os.path.join(d, "report.txt")
        cmd = [tool, "--report", report]
        if checkpoints is not None:
            cmd += ["--checkpoints", ",".join(str(c) for c in checkpoints)]
        with subprocess.Popen(cmd + ["--", log_path, csv_path, out], stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                              text=True) as r:
            try:
                if meanwhile:
                    meanwhile()
            finally:
                _, err = r.communicate()
        if r.returncode != 0:
            raise RuntimeError(err.strip() or f"{tool}: status {r.returncode}")
        return _read_table(d)
