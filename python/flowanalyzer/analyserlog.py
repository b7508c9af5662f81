"""The analyser's log as text: the message of each line and the flow reports in it.

Each line is key=value pairs with the message last (time=... level=... msg=...). A message of
bare characters stands as it is; any other is in double quotes with backslash escapes: \\" and
\\\\, the letter escapes \\a \\b \\f \\n \\r \\t \\v, \\xHH for one byte (a control byte or a byte
that is not valid UTF-8), \\uHHHH and \\UHHHHHHHH for code points that do not print. Printable
non-ASCII characters stand as they are.

The analyser logs a 51-line report for every flow of 15 or more packets at every checkpoint it
takes; the first line reads "KEY: LABEL P", the others "Label: value".
"""

import datetime
import re

LABELS = ("Malicious", "Benign")
REPORT_LINES = 51

_LETTERS = {"a": b"\a", "b": b"\b", "f": b"\f", "n": b"\n", "r": b"\r", "t": b"\t", "v": b"\v",
            '"': b'"', "\\": b"\\"}
_ESCAPE = re.compile(r"\\(x[0-9a-fA-F]{2}|u[0-9a-fA-F]{4}|U[0-9a-fA-F]{8}|.)", re.DOTALL)
_HEADER = re.compile(r"^(.+--.+): (Malicious|Benign) (\S+)$")
_DURATION_PART = re.compile(r"([0-9]+(?:\.[0-9]*)?)(h|ms|m|s|us|µs|ns)")
_UNIT_NS = {"h": 3600 * 10**9, "m": 60 * 10**9, "s": 10**9, "ms": 10**6, "us": 10**3,
            "µs": 10**3, "ns": 1}


def unquote(body):
    """The text of a quoted value's body (without its quotes). Bytes given as \\xHH that are
    not valid UTF-8 come back as the lone surrogates of errors="surrogateescape", so that
    encoding the text that way gives the analyser's bytes again."""
    if "\\" not in body:
        return body
    out, at = bytearray(), 0
    for m in _ESCAPE.finditer(body):
        out += body[at:m.start()].encode("utf-8", "surrogateescape")
        c = m.group(1)
        if c in _LETTERS:
            out += _LETTERS[c]
        elif len(c) == 3 and c[0] == "x":
            out.append(int(c[1:], 16))
        elif len(c) > 1:  # \uHHHH, \UHHHHHHHH
            out += chr(int(c[1:], 16)).encode("utf-8", "surrogatepass")
        else:  # not an escape the analyser writes: the character itself
            out += c.encode("utf-8", "surrogateescape")
        at = m.end()
    out += body[at:].encode("utf-8", "surrogateescape")
    return out.decode("utf-8", "surrogateescape")


def log_message(line):
    """The msg value of one log line, or None when it has none."""
    at = line.find(" msg=")
    if at < 0:
        return None
    value = line[at + 5:].rstrip("\n")
    if not value.startswith('"'):
        return value
    end = value.rfind('"')
    return unquote(value[1:end] if end > 0 else value[1:])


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


def verdict_of(message):
    """(key, label, probability text) when a message is the first line of a flow report."""
    m = _HEADER.match(message or "")
    return (m.group(1), m.group(2), m.group(3)) if m else None


def reports(lines):
    """Every flow report of the log lines, in order, read as they come (the log is never held
    whole): dicts with key, label, probability, packets, duration_ns, first_time, last_time."""
    lines = iter(lines)
    for line in lines:
        head = verdict_of(log_message(line))
        if head is None:
            continue
        values = {}
        for _ in range(REPORT_LINES - 1):
            text = log_message(next(lines, "")) or ""
            label, sep, value = text.partition(": ")
            if sep:
                values[label] = value
        yield {
            "key": head[0], "label": head[1], "probability": head[2],
            "packets": int(values.get("Flow Length", "0")),
            "duration_ns": duration_ns(values.get("Flow Duration", "0s")),
            "first_time": iso_time(values.get("Flow Start Time", "")),
            "last_time": iso_time(values.get("Flow Latest Time", "")),
        }


def read_reports(log_path):
    """Every flow report of a log file (see reports)."""
    with open(log_path, encoding="utf-8", errors="surrogateescape") as f:
        return list(reports(f))


def last_verdicts(lines):
    """Flow key -> (label, probability text) of the last report of every flow."""
    result = {}
    for line in lines:
        head = verdict_of(log_message(line))
        if head is not None:
            result[head[0]] = (head[1], head[2])
    return result


def read_last_verdicts(log_path):
    with open(log_path, encoding="utf-8", errors="surrogateescape") as f:
        return last_verdicts(f)
