"""The host findings of a flows table, from the host model (flowanalyzer.hosts.findings) when
it and its parameter files are there; none otherwise, with a note saying why."""

import dataclasses
import os

import numpy as np

from flowanalyzer import flowtable


@dataclasses.dataclass
class Finding:
    """What the front door reads of a finding (the host model's findings have these too)."""
    id: int
    host: str
    behaviour: str
    probability: float
    start_ns: int
    end_ns: int
    targets: int
    ports: int
    flows: int
    packets: int
    victims: list


@dataclasses.dataclass
class Result:
    findings: list
    finding: np.ndarray  # per flow: the covering finding's id, -1 where none


def find(table, model_dir, codes):
    """(Result, notes): the findings over the table's flows; codes: the per-flow model's
    verdict per flow (1 Malicious, 0 Benign, -1 not judged)."""
    n = flowtable.size(table)
    none = Result([], np.full(n, -1, dtype=np.int64))
    try:
        from flowanalyzer.hosts import findings
    except ImportError:
        return none, ["No host model is installed: flows are judged one by one only."]
    files = findings.model_files(model_dir)
    if not os.path.isfile(os.path.join(files, "features.txt")):
        return none, [f"No host model in {model_dir}: flows are judged one by one only."]
    if n == 0:
        return none, []
    from flowanalyzer.hosts import model
    try:
        return findings.find(table, model_dir, codes), []
    except model.ModelError as e:
        raise ModelError(str(e)) from e


class ModelError(Exception):
    """The host model's files cannot be read: the text says which and why."""
