"""The verdicts of one run, read from the analyser's own log and statistics CSV.

The analyser logs a 51-line report for every flow of 15 or more packets at every checkpoint
it takes; the first line reads "KEY: LABEL P". The reports of one checkpoint are written
together, in the order the flows were first seen, so a new checkpoint's reports begin where a
flow repeats within the current group or where the flows' start times step back. The groups
are matched to the last checkpoints the run took (earlier ones judged no flow). The last
verdict of a flow wins.
"""

import csv
import datetime
import re

FIELDS = ["flow", "src_ip", "dst_ip", "protocol", "src_port", "dst_port", "label",
          "probability", "packets", "duration_s", "first_time", "last_time", "checkpoint",
          "verdicts"]
LABELS = ("Malicious", "Benign")
CHECKPOINTS = [100000, 500000, 1000000, 1500000, 2500000, 3000000, 4000000, 5000000]
REPORT_LINES = 51

_HEADER = re.compile(r"^(.+--.+): (Malicious|Benign) (\S+)$")
_DURATION_PART = re.compile(r"([0-9]+(?:\.[0-9]*)?)(h|ms|m|s|us|µs|ns)")
_UNIT_NS = {"h": 3600 * 10**9, "m": 60 * 10**9, "s": 10**9, "ms": 10**6, "us": 10**3,
            "µs": 10**3, "ns": 1}
_ESCAPES = {"n": "\n", "t": "\t", "r": "\r", '"': '"', "\\": "\\"}
_ESCAPE = re.compile(r"\\(x[0-9a-fA-F]{2}|u[0-9a-fA-F]{4}|.)")


def _unescape(m):
    c = m.group(1)
    if c in _ESCAPES:
        return _ESCAPES[c]
    if len(c) > 1:  # \xHH, \uHHHH
        return chr(int(c[1:], 16))
    return c


def log_message(line):
    """The msg value of one log line (key=value pairs, msg last), or None."""
    at = line.find(" msg=")
    if at < 0:
        return None
    value = line[at + 5:].rstrip("\n")
    if not value.startswith('"'):
        return value
    end = value.rfind('"')
    body = value[1:end] if end > 0 else value[1:]
    return _ESCAPE.sub(_unescape, body) if "\\" in body else body


def duration_ns(text):
    """Nanoseconds of a duration text as the report writes it (1.5s, 921.504ms, 73µs, 1m2s)."""
    sign = -1 if text.startswith("-") else 1
    body = text.lstrip("-+")
    if body == "0s" or body == "0":
        return 0
    total, pos = 0, 0
    for m in _DURATION_PART.finditer(body):
        if m.start() != pos:
            raise ValueError(f"not a duration: {text}")
        whole, _, frac = m.group(1).partition(".")
        unit = _UNIT_NS[m.group(2)]
        total += int(whole) * unit + (int(frac) * unit // 10**len(frac) if frac else 0)
        pos = m.end()
    if pos != len(body) or pos == 0:
        raise ValueError(f"not a duration: {text}")
    return sign * total


def iso_time(text):
    """ISO 8601 form of a report timestamp ("2019-04-11 17:16:39.743662 +0000 UTC")."""
    parts = text.split(" ")
    if len(parts) < 3:
        return text
    offset = parts[2]
    return f"{parts[0]}T{parts[1]}{offset[:3]}:{offset[3:5]}"


def epoch_ns(iso):
    """Nanoseconds since the epoch of an iso_time text; None when it is not one."""
    try:
        date_time, zone = iso[:-6], iso[-6:]
        whole, _, frac = date_time.partition(".")
        seconds = int(datetime.datetime.fromisoformat(whole + zone).timestamp())
        return seconds * 10**9 + (int(frac.ljust(9, "0")[:9]) if frac else 0)
    except ValueError:
        return None


def read_reports(log_path):
    """Every flow report of the log, in order: dicts with key, label, probability, packets,
    duration_ns, first_time, last_time."""
    with open(log_path, encoding="utf-8", errors="replace") as f:
        messages = [log_message(line) for line in f]
    reports, i = [], 0
    while i < len(messages):
        m = _HEADER.match(messages[i] or "")
        if not m:
            i += 1
            continue
        values = {}
        for text in messages[i + 1:i + REPORT_LINES]:
            label, sep, value = (text or "").partition(": ")
            if sep:
                values[label] = value
        reports.append({
            "key": m.group(1), "label": m.group(2), "probability": m.group(3),
            "packets": int(values.get("Flow Length", "0")),
            "duration_ns": duration_ns(values.get("Flow Duration", "0s")),
            "first_time": iso_time(values.get("Flow Start Time", "")),
            "last_time": iso_time(values.get("Flow Latest Time", "")),
        })
        i += REPORT_LINES
    return reports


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


def read_flow_csv(csv_path):
    """fiveTuple -> (flowLength, flowDuration in ns) of the analyser's statistics CSV."""
    rows = {}
    try:
        with open(csv_path, newline="", encoding="utf-8") as f:
            for row in csv.DictReader(f):
                rows[row["fiveTuple"]] = (int(float(row["flowLength"])),
                                          int(row["flowDuration"].split(".")[0]))
    except FileNotFoundError:
        pass
    return rows


def seconds_text(ns):
    sign = "-" if ns < 0 else ""
    ns = abs(ns)
    frac = f"{ns % 10**9:09d}".rstrip("0")
    return f"{sign}{ns // 10**9}" + (f".{frac}" if frac else "")


def verdicts(log_path, csv_path, checkpoints=None):
    """One row per judged flow (dicts with FIELDS), in the order the flows were first judged;
    checkpoints: the checkpoint counts the run took, in order. None when they are not known
    (a live run): the groups are then taken for the first checkpoints."""
    reports = read_reports(log_path)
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
    flow_csv = read_flow_csv(csv_path)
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
