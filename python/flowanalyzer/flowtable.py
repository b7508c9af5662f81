"""The padding tool's flows table (flowanalyzer-pad --flows FILE) as columnar NumPy arrays: one
array per column, one element per flow, in the order of the flows' first packets.

Counts, ports, nanosecond times, flags and the handshake are int64; the key, the addresses,
the protocol and the ISO 8601 times are str arrays. Columns after the table's own (the front
door's flows.csv adds the verdicts) are read as str arrays too.
"""

import csv
import io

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
            text = f.read()
    except OSError as e:
        raise FormatError(f"cannot read {path}: {e.strerror or e}") from e
    header, _, body = text.partition("\n")
    names = header.split(",")
    if names[:len(COLUMNS)] != COLUMNS:
        raise FormatError(f"{path}: not a flows table (unexpected header)")
    if not body:
        table = empty()
        table.update({c: np.zeros(0, dtype=str) for c in names[len(COLUMNS):]})
        return table
    if '"' in body:  # a key with a quoted port name: the csv module reads it
        rows = list(csv.reader(io.StringIO(body)))
    else:
        rows = [line.split(",") for line in body.splitlines()]
    for lineno, row in enumerate(rows, 2):
        if len(row) != len(names):
            raise FormatError(f"{path}:{lineno}: {len(row)} fields, expected {len(names)}")
    table = {}
    for c, values in zip(names, zip(*rows)):
        if c in TEXT or c not in NUMBERS:
            table[c] = np.array(values, dtype=str)
        else:
            try:
                table[c] = np.array(values, dtype=np.int64)
            except ValueError as e:
                raise FormatError(f"{path}: column {c}: {e}") from e
    return table


def size(table):
    return len(table["flow"])
