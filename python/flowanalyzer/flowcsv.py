"""The analyser's statistics CSV (flowOutput/NAME_flow_stats.csv): one row per flow of 15
packets or more, its key, its address fields and the first 33 features. The six rates that
complete the 39 features are recomputed from it as the analyser computes them (a count over
the duration in nanoseconds, in doubles)."""

import csv
import math
import os


def _slot_table_path():
    """Where the analyser's slot table (slots.csv, written by its build beside the model and
    printed by flowanalyzer-slots) is: $FLOWANALYZER_SLOTS, beside $FLOWANALYZER_MODEL, in
    the build tree of $FLOWANALYZER_BINARY, beside the installed model, or in the source
    tree's build/."""
    here = os.path.dirname(os.path.abspath(__file__))
    tail = os.path.join("share", "flowanalyzer", "ml", "parameters", "slots.csv")
    places = [os.environ.get("FLOWANALYZER_SLOTS", "")]
    if os.environ.get("FLOWANALYZER_MODEL"):
        places.append(os.path.join(os.environ["FLOWANALYZER_MODEL"], "slots.csv"))
    if os.environ.get("FLOWANALYZER_BINARY"):
        places.append(os.path.join(os.path.dirname(os.environ["FLOWANALYZER_BINARY"]), tail))
    places.append(os.path.join(here, "..", "..", "ml", "parameters", "slots.csv"))
    places.append(os.path.join(here, "..", "..", "build", tail))
    for place in places:
        if place and os.path.isfile(place):
            return place
    raise RuntimeError("the analyser's slot table (slots.csv) is missing: build the analyser, "
                       "or set FLOWANALYZER_SLOTS to the file flowanalyzer-slots prints")


def _read_slot_table(path):
    """(file header, the 33 numeric columns, the six rate numerators, their places) from the
    slot table."""
    with open(path, newline="", encoding="utf-8") as f:
        table = list(csv.DictReader(f))

    def by(key):  # (place, name) of the slots that have a place of that key, in its order
        return sorted((int(r[key]), r["name"]) for r in table if int(r[key]) >= 0)

    header = [name for _, name in by("column")]
    numeric = [name for _, name in by("feature")]
    rates = by("rate")
    return header, numeric, [name for _, name in rates], [place for place, _ in rates]


CSV_HEADER, CSV_NUMERIC, RATE_NUMERATORS, _RATE_PLACES = _read_slot_table(_slot_table_path())
assert CSV_NUMERIC == CSV_HEADER[6:]  # features 1 to 33
# Features 34 to 39: the counts over the duration.
FEATURES = [n[0].upper() + n[1:] for n in CSV_NUMERIC] + [
    n[0].upper() + n[1:] + "PerTime" for n in RATE_NUMERATORS]
RATES = range(_RATE_PLACES[0], _RATE_PLACES[-1] + 1)  # the positions of the six rates
assert len(FEATURES) == 39 and list(RATES) == _RATE_PLACES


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
