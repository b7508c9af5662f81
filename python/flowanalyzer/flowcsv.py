"""The analyser's statistics CSV (flowOutput/NAME_flow_stats.csv): one row per flow of 15
packets or more, its key, its address fields and the first 33 features. The six rates that
complete the 39 features are recomputed from it as the analyser computes them (a count over
the duration in nanoseconds, in doubles)."""

import csv
import math
import os

CSV_HEADER = [
    "fiveTuple", "srcIP", "dstIP", "protocol", "srcPort", "dstPort",
    "flowDuration", "flowLength", "fwdFlowLength", "bwdFlowLength", "packetSizeTotal",
    "packetSizeMean", "packetSizeStd", "packetSizeMin", "packetSizeMax", "fwdPacketSizeTotal",
    "bwdPacketSizeTotal", "fwdPacketSizeMean", "bwdPacketSizeMean", "fwdPacketSizeStd",
    "bwdPacketSizeStd", "fwdPacketSizeMin", "bwdPacketSizeMin", "fwdPacketSizeMax",
    "bwdPacketSizeMax", "IATMean", "IATStd", "IATMin", "IATMax", "fwdIATTotal", "bwdIATTotal",
    "fwdIATMean", "bwdIATMean", "fwdIATStd", "bwdIATStd", "fwdIATMin", "bwdIATMin",
    "fwdIATMax", "bwdIATMax",
]
CSV_NUMERIC = CSV_HEADER[6:]  # features 1 to 33
RATE_NUMERATORS = ["flowLength", "fwdFlowLength", "bwdFlowLength", "packetSizeTotal",
                   "fwdPacketSizeTotal", "bwdPacketSizeTotal"]  # features 34 to 39 over duration
FEATURES = [n[0].upper() + n[1:] for n in CSV_NUMERIC] + [
    "FlowLengthPerTime", "FwdFlowLengthPerTime", "BwdFlowLengthPerTime",
    "PacketSizeTotalPerTime", "FwdPacketSizeTotalPerTime", "BwdPacketSizeTotalPerTime"]
RATES = range(33, 39)  # the positions of the six rates among the 39 features
assert len(FEATURES) == 39


class FormatError(Exception):
    """A file that is not a statistics CSV, or a row that cannot be read; the text names the
    file and the line."""


def rate(count, duration):
    """count / duration in doubles as the analyser divides, with IEEE results for a zero
    duration: +inf over a positive count, NaN over zero."""
    if duration == 0.0:
        return math.nan if count == 0.0 else math.copysign(math.inf, count)
    return count / duration


def feature_vector(row):
    """The 39 features of one CSV row (a dict keyed by the header names)."""
    values = [float(row[name]) for name in CSV_NUMERIC]
    duration = float(row["flowDuration"])
    values += [rate(float(row[name]), duration) for name in RATE_NUMERATORS]
    return values


def rows(path):
    """The rows of a statistics CSV as dicts keyed by the header, checked against it."""
    try:
        with open(path, newline="", encoding="utf-8") as f:
            reader = csv.reader(f)
            header = next(reader, None)
            if header != CSV_HEADER:
                raise FormatError(f"{path}: not a flow statistics file (unexpected header)")
            for lineno, fields in enumerate(reader, 2):
                if len(fields) != len(CSV_HEADER):
                    raise FormatError(f"{path}:{lineno}: {len(fields)} fields, expected 39")
                yield lineno, dict(zip(CSV_HEADER, fields))
    except OSError as e:
        raise FormatError(f"cannot read {path}: {e}") from e


def read(path):
    """Rows of a statistics CSV as (key, srcIP, the 39 features)."""
    flows = []
    for lineno, row in rows(path):
        try:
            flows.append((row["fiveTuple"], row["srcIP"], feature_vector(row)))
        except ValueError as e:
            raise FormatError(f"{path}:{lineno}: {e}") from e
    return flows


def read_totals(path):
    """fiveTuple -> (flowLength, flowDuration in ns) of a statistics CSV; empty when the file
    does not exist (a run that judged nothing)."""
    if not os.path.exists(path):
        return {}
    totals = {}
    for lineno, row in rows(path):
        try:
            totals[row["fiveTuple"]] = (int(float(row["flowLength"])),
                                        int(row["flowDuration"].split(".")[0]))
        except ValueError as e:
            raise FormatError(f"{path}:{lineno}: {e}") from e
    return totals
