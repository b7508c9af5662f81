"""Findings: the host model's Malicious windows, merged, named and counted.

    result = find(flows, model_dir, verdicts=None)
    result.findings   list of Finding, ids 1, 2, ... in the order of their start
    result.finding    int64 array per flow of the table: the id of the finding covering it, -1

flows is the flows table as a dict of arrays (flowanalyzer.flowtable.load); model_dir holds the
host model's files (features.txt, model.txt), directly or in its hosts/ subdirectory; verdicts
are the per-flow model's verdicts (see features.flow_verdict_codes), None when there are none.

Consecutive Malicious windows of one host merge into one finding while they name the same
behaviour (and, for the behaviours aimed at one service, the same service) and no Benign
window of that host and no quiet stretch of more than MERGE_GAP_S seconds lies between them.
A finding covers every flow its host started in its windows.
"""

import dataclasses
import os

import numpy as np

from . import features, model

MERGE_GAP_S = 60  # the longest quiet stretch within one finding

BEHAVIOURS = ("scan", "sweep", "flood", "password guessing", "slow connections", "unusual")
SERVICE_BEHAVIOURS = ("flood", "password guessing", "slow connections")


@dataclasses.dataclass
class Finding:
    id: int
    host: str
    behaviour: str
    probability: float
    start_ns: int
    end_ns: int
    targets: int            # distinct destination addresses
    ports: int              # distinct destination ports
    flows: int
    packets: int
    victims: list           # destination addresses, the most flows first
    service: str            # the top service of its first window, "address:port/protocol"
    peak_flows_per_s: int   # new flows in its busiest second
    share_unanswered: float
    deciding: list          # the features that raised its score the most

    def as_dict(self):
        return dataclasses.asdict(self)


@dataclasses.dataclass
class Result:
    findings: list
    finding: np.ndarray     # per flow: the covering finding's id, -1 where none
    windows: object = None  # the host windows (features.Units) with .probability, .malicious


def model_files(model_dir):
    sub = os.path.join(model_dir, "hosts")
    return sub if os.path.isfile(os.path.join(sub, "features.txt")) else model_dir


def _allowed(x):
    """Per window and behaviour (columns in BEHAVIOURS order), whether its figures allow it."""
    f = lambda name: x[:, features.INDEX[name]]  # noqa: E731
    e = np.expm1  # the features are log(1 + count)
    allowed = np.zeros((len(x), len(BEHAVIOURS)), dtype=bool)
    allowed[:, 0] = np.maximum(e(f("log_ports")), e(f("log_failed_ports"))) >= 10
    allowed[:, 1] = np.maximum(e(f("log_dsts")), e(f("log_failed_dsts"))) >= 5
    # a flood aims at one service: a scan's thousands of flows spread over its ports
    allowed[:, 2] = ((e(f("log_flows")) >= 20) | (e(f("log_packet_rate")) >= 100)) & (
        f("top_share") >= 0.3)
    allowed[:, 3] = e(f("log_top_flows_minute")) >= 3
    allowed[:, 4] = (f("share_slow") >= 0.3) & (e(f("log_top_slow_whole")) >= 3)
    allowed[:, 5] = True
    return allowed


def name_behaviours(host_model, x):
    """Per window, the index in BEHAVIOURS of its behaviour: that of the part of the model with
    the largest score among those whose behaviour the window's own figures show (a scan needs
    ten ports, a flood twenty flows, ...); a scan of more addresses than ports is a sweep;
    "unusual" where the figures show none of the behaviours that scored."""
    unusual = len(BEHAVIOURS) - 1
    if not host_model.parts:
        return np.full(len(x), unusual, dtype=np.int64)
    names = np.array([BEHAVIOURS.index(model.BEHAVIOUR[p.name]) for p in host_model.parts])
    allowed = _allowed(x)
    scan, sweep = BEHAVIOURS.index("scan"), BEHAVIOURS.index("sweep")
    allowed[:, scan] |= allowed[:, sweep]  # the scan part also names sweeps
    scores = np.where(allowed[:, names], host_model.part_scores(x), -np.inf)
    b = names[scores.argmax(axis=1)]
    b = np.where(np.isfinite(scores.max(axis=1)), b, unusual)
    f = lambda name: np.expm1(x[:, features.INDEX[name]])  # noqa: E731
    wider = (np.maximum(f("log_dsts"), f("log_failed_dsts")) >
             np.maximum(f("log_ports"), f("log_failed_ports")))
    return np.where((b == scan) & allowed[:, sweep] & wider, sweep, b)


def merge_windows(host, window, malicious, behaviour, service, gap=MERGE_GAP_S // 10):
    """Groups of windows that form one finding: an int array per window, -1 where Benign.
    Windows must be sorted by host, then window; gap: the most windows from one to the next."""
    group = np.full(len(host), -1, dtype=np.int64)
    current, prev = -1, None
    for i in range(len(host)):  # one step per host window, not per flow
        if not malicious[i]:
            prev = None
            continue
        b = behaviour[i]
        same = (prev is not None and host[prev] == host[i] and behaviour[prev] == b and
                window[i] - window[prev] <= gap and
                (BEHAVIOURS[b] not in SERVICE_BEHAVIOURS or service[prev] == service[i]))
        if not same:
            current += 1
        group[i] = current
        prev = i
    return group


def gap_windows(window_s):
    return max(1, int(round(MERGE_GAP_S / window_s)))


def empty_result(n=0):
    return Result([], np.full(n, -1, dtype=np.int64))


def find(flows, model_dir, verdicts=None):
    host_model = model.read(model_files(model_dir))
    n = len(flows["first_ns"]) if "first_ns" in flows else 0
    if n == 0:
        return empty_result()
    units = features.host_windows(flows, verdicts, host_model.window_s)
    return judge(units, host_model, flows)


def judge(units, host_model, flows):
    """Findings of host windows already computed (training and the lab evaluation call this)."""
    n = len(units.flow_unit)
    p = host_model.probability(units.x)
    malicious = p >= host_model.threshold
    behaviour = name_behaviours(host_model, units.x)
    service = [f"{d}:{int(port)}/{'UDP' if proto == 17 else 'TCP'}"
               for d, port, proto in zip(units.top_dst.tolist(), units.top_port.tolist(),
                                         units.top_proto.tolist())]
    group = merge_windows(units.host, units.window, malicious, behaviour, service,
                          gap_windows(host_model.window_s))
    units.probability, units.malicious, units.behaviour = p, malicious, behaviour
    groups = int(group.max(initial=-1)) + 1
    if groups == 0:
        r = empty_result(n)
        r.windows = units
        return r
    flow_group = group[units.flow_unit]
    shape = features.flow_shape(flows)
    covered = np.nonzero(flow_group >= 0)[0]
    g = flow_group[covered]
    order = np.lexsort((np.asarray(flows["first_ns"])[covered], g))
    covered, g = covered[order], g[order]
    bounds = np.r_[0, np.nonzero(np.diff(g))[0] + 1, len(g)]
    first = np.asarray(flows["first_ns"]).astype(np.int64)
    last = np.asarray(flows["last_ns"]).astype(np.int64)
    packets = shape["client_packets"] + shape["server_packets"]
    deciding = host_model.deciding_part(units.x)
    found = []
    for k in range(groups):  # one step per finding
        idx = covered[bounds[k]:bounds[k + 1]]
        wins = np.nonzero(group == k)[0]
        lead = wins[np.argmax(p[wins])]
        victims, counts = np.unique(shape["server_ip"][idx], return_counts=True)
        ports = np.unique(shape["server_port"][idx] * 256 + shape["proto"][idx])
        part = host_model.parts[deciding[lead]] if host_model.parts else None
        contrib = part.contributions(units.x[lead:lead + 1])[0] if part else np.zeros(0)
        top = np.argsort(-contrib)[:3]
        x = units.x[wins]
        found.append(Finding(
            id=0, host=str(units.address[wins[0]]), behaviour=BEHAVIOURS[behaviour[wins[0]]],
            probability=float(p[wins].max()), start_ns=int(first[idx].min()),
            end_ns=int(last[idx].max()), targets=len(victims), ports=len(ports),
            flows=len(idx), packets=int(packets[idx].sum()),
            victims=[str(v) for v in victims[np.argsort(-counts, kind="stable")]],
            service=service[wins[0]],
            peak_flows_per_s=int(round(np.expm1(x[:, features.INDEX["log_peak_1s"]]).max())),
            share_unanswered=float(np.mean(~shape["answered"][idx])),
            deciding=[part.names[t] for t in top if contrib[t] > 0]))
    order = sorted(range(groups), key=lambda k: (found[k].start_ns, found[k].host))
    renumber = np.empty(groups, dtype=np.int64)
    findings = []
    for new_id, k in enumerate(order, 1):
        found[k].id = new_id
        renumber[k] = new_id
        findings.append(found[k])
    finding = np.full(n, -1, dtype=np.int64)
    finding[covered] = renumber[flow_group[covered]]
    return Result(findings, finding, units)
