"""The padding tool's flows table (flowanalyzer-pad --flows FILE) as columnar NumPy arrays: one
array per column, one element per flow, in the order of the flows' first packets.

Counts, ports, nanosecond times, flags and the handshake are int64; the key, the addresses,
the protocol and the ISO 8601 times are str arrays. Columns after the table's own (the front
door's flows.csv adds the verdicts) are read as str arrays too. load() reads the CSV,
load_columns() the same table in columns (flowanalyzer-pad --flows-columns), each column as
one array.
"""

import csv
import itertools

import numpy as np

COLUMNS = [
    "flow", "src_ip", "dst_ip", "protocol", "src_port", "dst_port", "client_ip", "client_port",
    "packets", "fwd_packets", "bwd_packets", "bytes", "fwd_bytes", "bwd_bytes",
    "payload_bytes", "fwd_payload_bytes", "bwd_payload_bytes", "first_time", "last_time",
    "first_ns", "last_ns", "syn", "synack", "rst", "fin", "fwd_rst", "bwd_rst", "first_flags",
    "handshake",
]
TEXT = ("flow", "src_ip", "dst_ip", "protocol", "client_ip", "first_time", "last_time")
NUMBERS = tuple(c for c in COLUMNS if c not in TEXT)


class FormatError(Exception):
    """A file that is not a flows table; the text names the file and the line."""


def empty():
    return {c: np.zeros(0, dtype=str if c in TEXT else np.int64) for c in COLUMNS}


def load(path):
    """The flows table at path: dict column -> array (see the module's text)."""
    try:
        with open(path, newline="", encoding="utf-8") as f:
            names = f.readline().rstrip("\r\n").split(",")
            if names[:len(COLUMNS)] != COLUMNS:
                raise FormatError(f"{path}: not a flows table (unexpected header)")
            texts = _texts(f, names, path)
    except OSError as e:
        raise FormatError(f"cannot read {path}: {e.strerror or e}") from e
    table = {}
    numbers = [k for k, c in enumerate(names) if c in NUMBERS]
    if len(texts[names[0]]):
        try:  # NumPy's own parser for the numbers: no Python object per field
            values = np.loadtxt(path, delimiter=",", quotechar='"', dtype=np.int64,
                                usecols=numbers, ndmin=2, skiprows=1, encoding="utf-8")
        except ValueError as e:
            raise FormatError(f"{path}: {e}") from e
        for k, c in zip(numbers, values.T):
            table[names[k]] = np.ascontiguousarray(c)
    else:
        table.update({names[k]: np.zeros(0, dtype=np.int64) for k in numbers})
    table.update(texts)
    return Table((c, table[c]) for c in names if c not in TIMES)


TIMES = {"first_time": "first_ns", "last_time": "last_ns"}
COLUMNS_MAGIC = b"flowanalyzer flows columns 1"


def load_columns(path):
    """The padding tool's table in columns (flowanalyzer-pad --flows-columns FILE), each
    column read as a whole array: the same Table as load() of its CSV twin, but for the key,
    which stays a bytes array (UTF-8; a quarter of a str array's size: most of a flow's
    bytes here, and only looked up)."""
    try:
        with open(path, "rb") as f:
            if f.readline().rstrip(b"\n") != COLUMNS_MAGIC:
                raise FormatError(f"{path}: not a flows table in columns (unexpected head)")
            rows, kinds = None, []
            for line in f:
                if line == b"\n":
                    break
                name, _, kind = line.decode("ascii", "replace").rstrip("\n").partition(" ")
                if name == "rows" and rows is None:
                    rows = int(kind) if kind.isdigit() else None
                else:
                    kinds.append((name, kind))
            offset = f.tell()
        # the text columns first, then the numbers, each in the CSV's order
        order = [c for c in COLUMNS if c in TEXT and c not in TIMES] + list(NUMBERS)
        if rows is None or [n for n, _ in kinds] != order:
            raise FormatError(f"{path}: not a flows table in columns (unexpected head)")
        table = {}
        for name, kind in kinds:
            dtype = np.dtype(kind)
            if (dtype.kind == "S") != (name in TEXT) or dtype.kind not in "Si":
                raise FormatError(f"{path}: column {name}: unexpected type {kind}")
            column = np.fromfile(path, dtype=dtype, count=rows, offset=offset)
            if len(column) != rows:
                raise FormatError(f"{path}: cut short in column {name}")
            offset += rows * dtype.itemsize
            if dtype.kind == "S" and name != "flow":  # str arrays as load() makes them
                ascii_only = not (column.view(np.uint8) >= 0x80).any()
                column = column.astype(str) if ascii_only else np.char.decode(column, "utf-8")
            table[name] = column.astype(np.int64) if dtype.kind == "i" else column
    except (OSError, TypeError, ValueError) as e:
        raise FormatError(f"cannot read {path}: {getattr(e, 'strerror', None) or e}") from e
    return Table((c, table[c]) for c in COLUMNS if c not in TIMES)


class Table(dict):
    """The columns of a flows table. The ISO 8601 times (some 60 bytes a flow each as text)
    are not kept: each is made from its nanoseconds when read. Where a few are needed,
    iso_times of those nanoseconds costs less than the whole column."""

    def __missing__(self, name):
        if name in TIMES and TIMES[name] in self:
            return iso_times(self[TIMES[name]])
        raise KeyError(name)

    def __contains__(self, name):
        return super().__contains__(name) or (name in TIMES and TIMES[name] in self)


def _texts(f, names, path):
    """The text columns, read line by line: the key, the addresses and the protocol from the
    start of each line, the columns after the table's own from its end (the times come from
    the nanoseconds). A few strings per flow, never one per field."""
    lead = [k for k, c in enumerate(names[:COLUMNS.index("client_port")]) if c in TEXT]
    extra = len(names) - len(COLUMNS)
    columns = {k: [] for k in lead + list(range(len(COLUMNS), len(names)))}
    cut = COLUMNS.index("client_port")
    quoted = None
    for lineno, line in enumerate(f, 2):
        if '"' in line:  # a key with a quoted port name: the csv module reads the rest
            quoted = lineno
            break
        if line.count(",") != len(names) - 1:
            raise FormatError(f"{path}:{lineno}: {line.count(',') + 1} fields, expected "
                              f"{len(names)}")
        head = line.split(",", cut)
        for k in lead:
            columns[k].append(head[k])
        if extra:
            tail = line.rstrip("\r\n").rsplit(",", extra)
            for e in range(extra):
                columns[len(COLUMNS) + e].append(tail[e + 1])
    if quoted is not None:
        for lineno, row in enumerate(csv.reader(itertools.chain([line], f)), quoted):
            if len(row) != len(names):
                raise FormatError(f"{path}:{lineno}: {len(row)} fields, expected "
                                  f"{len(names)}")
            for k in columns:
                columns[k].append(row[k])
    return {names[k]: np.array(v, dtype=str) for k, v in columns.items()}


def iso_times(ns):
    """ISO 8601 UTC texts with nanoseconds of nanosecond times, as the table writes them."""
    return np.char.add(np.datetime_as_string(np.asarray(ns).astype("datetime64[ns]"),
                                             unit="ns"), "Z")


def size(table):
    return len(table["flow"])
