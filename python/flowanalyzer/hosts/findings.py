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
A finding covers every flow its host started in its windows; one aimed at a service also
covers the host's flows to that service's server (a scan's: to its top service's server) up
to MERGE_GAP_S seconds before its first window and after its last: a flood's, a scan's or a
guesser's first and last seconds fall in windows that hold too few of its flows to be judged
Malicious on their own, and it may take several ports of the server. A Malicious window that
shows none of the behaviours ("unusual") continues the finding beside it (malicious_windows and
carry_behaviour say which windows are Malicious and what they are named).
"""

import dataclasses
import os

import numpy as np

from . import features, model

MERGE_GAP_S = 60  # the longest quiet stretch within one finding
TRICKLE_FLOWS = 10  # fewer new flows than this in a window make a trickle

BEHAVIOURS = ("scan", "sweep", "flood", "password guessing", "slow connections", "unusual")
SERVICE_BEHAVIOURS = ("flood", "password guessing", "slow connections")
# the behaviours aimed at one server, whose findings reach its flows around them
SERVER_BEHAVIOURS = ("scan",) + SERVICE_BEHAVIOURS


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
    # the top service of its first window, "address:port/protocol"; "" for a scan or a sweep
    service: str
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


def malicious_windows(host_model, x, p=None, behaviour=None):
    """Per window, whether it is Malicious: its probability reaches the threshold, and it is
    none of: the only flow of a host, or a window of one flow that shows none of the behaviours
    ("unusual"), unless that flow is a flood by its own shape (the per-flow model's verdict on
    a lone flow labels that flow already); mostly replies from ports at which the host serves
    others (a capture that began after their start, or a part of a split one)."""
    if p is None:
        p = host_model.probability(x)
    if behaviour is None:
        behaviour = name_behaviours(host_model, x)
    f = lambda name: x[:, features.INDEX[name]]  # noqa: E731
    one = np.expm1(f("log_flows")) < 1.5
    lone = (np.expm1(f("log_host_flows")) < 1.5) | (one & (behaviour == BEHAVIOURS.index(
        "unusual")))
    own_shape = f("share_flood_flow") > 0
    answering = f("share_from_served_port") >= 0.5
    return (p >= host_model.threshold) & ~(lone & ~own_shape) & ~answering


def _allowed(x):
    """Per window and behaviour (columns in BEHAVIOURS order), whether its figures allow it."""
    f = lambda name: x[:, features.INDEX[name]]  # noqa: E731
    e = np.expm1  # the features are log(1 + count)
    allowed = np.zeros((len(x), len(BEHAVIOURS)), dtype=bool)
    allowed[:, 0] = np.maximum(e(f("log_ports")), e(f("log_failed_ports"))) >= 10
    allowed[:, 1] = e(f("log_failed_dsts")) >= 5  # a sweep: addresses that did not answer
    # a flood aims at one service (a scan's thousands of flows spread over its ports), with
    # many flows or many packets of its own (a download is the server's packets), or a flow
    # that is a flood by its shape
    allowed[:, 2] = ((e(f("log_flows")) >= 20) | (e(f("log_client_packet_rate")) >= 100) |
                     (f("share_flood_flow") > 0)) & (f("top_share") >= 0.3)
    allowed[:, 3] = e(f("log_top_flows_minute")) >= 3
    # slow connections: most of the window's flows slow, or a trickle of new flows without
    # alike logins beside the slow ones the host holds open to its top service
    trickle = (e(f("log_flows")) < TRICKLE_FLOWS) & (e(f("log_alike_minute")) < 3)
    allowed[:, 4] = ((f("share_slow") >= 0.3) | trickle) & (e(f("log_top_slow_whole")) >= 3)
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
    Windows must be sorted by host, then window; gap: the most windows from one to the next;
    service: any array of comparable values (the window's top service)."""
    host, window = np.asarray(host), np.asarray(window)
    malicious, behaviour = np.asarray(malicious, dtype=bool), np.asarray(behaviour)
    service = np.asarray(service)
    aimed = np.isin(behaviour, [BEHAVIOURS.index(b) for b in SERVICE_BEHAVIOURS])
    goes_on = np.zeros(len(host), dtype=bool)
    goes_on[1:] = (malicious[1:] & malicious[:-1] & (host[1:] == host[:-1]) &
                   (behaviour[1:] == behaviour[:-1]) & (window[1:] - window[:-1] <= gap) &
                   (~aimed[1:] | (service[1:] == service[:-1])))
    starts = malicious & ~goes_on
    return np.where(malicious, np.cumsum(starts) - 1, -1).astype(np.int64)


def carry_behaviour(host, window, malicious, behaviour, service, gap=MERGE_GAP_S // 10):
    """(behaviour, service) per window, where a Malicious "unusual" window takes those of the
    nearest named Malicious window of its host before it (else after it) with no Benign window
    and no quiet stretch longer than gap windows between them: a scan's last probes, or one
    flow of a flood, continue the finding beside them instead of making one of their own.
    Windows sorted by host, then window; service: an array of comparable values."""
    host, window = np.asarray(host), np.asarray(window)
    malicious, behaviour = np.asarray(malicious, dtype=bool), np.asarray(behaviour).copy()
    service = np.asarray(service).copy()
    n = len(host)
    if n == 0:
        return behaviour, service
    unusual = malicious & (behaviour == BEHAVIOURS.index("unusual"))
    source = malicious & ~unusual
    joined = np.zeros(n, dtype=bool)
    joined[1:] = (malicious[1:] & malicious[:-1] & (host[1:] == host[:-1]) &
                  (window[1:] - window[:-1] <= gap))
    breaks = np.cumsum(~joined)  # windows with equal counts are one run of Malicious windows
    idx = np.arange(n)
    before = np.maximum.accumulate(np.where(source, idx, -1))
    after = np.minimum.accumulate(np.where(source, idx, n)[::-1])[::-1]
    ok_before = (before >= 0) & (breaks[np.maximum(before, 0)] == breaks)
    ok_after = (after < n) & (breaks[np.minimum(after, n - 1)] == breaks)
    take = np.where(ok_before, before, np.where(ok_after, after, -1))
    move = unusual & (take >= 0)
    behaviour[move] = behaviour[take[move]]
    service[move] = service[take[move]]
    return behaviour, service


def flow_groups(units, group, behaviour, reach):
    """Per flow, the group (of merge_windows) of the finding that covers it, -1 where none: the
    group of its window, else that of a finding aimed at a server (SERVER_BEHAVIOURS) by its
    host whose windows, widened by reach windows on each side, hold its window, and whose top
    service's server it goes to (a flood or a guesser may take several ports of one server)."""
    out = group[units.flow_unit]
    if units.flow_server is None or reach <= 0 or not np.any(group >= 0):
        return out
    aimed = np.isin(behaviour, [BEHAVIOURS.index(b) for b in SERVER_BEHAVIOURS])
    wins = np.nonzero((group >= 0) & aimed)[0]
    if len(wins):
        _reach(units, group, wins, out, units.flow_server, units.top_server, reach)
    return out


def _reach(units, group, wins, out, flow_target, top_target, reach):
    """Sets out (per flow, its finding's group) for the flows not yet covered that the findings
    of the windows wins reach: same host and target, within reach windows of them."""
    g = group[wins]
    groups = int(group.max()) + 1
    lo = np.full(groups, np.iinfo(np.int64).max)
    hi = np.full(groups, np.iinfo(np.int64).min)
    np.minimum.at(lo, g, units.window[wins])
    np.maximum.at(hi, g, units.window[wins])
    first = np.full(groups, len(group))
    np.minimum.at(first, g, wins)
    ids = np.unique(g)
    targets = int(max(flow_target.max(initial=0), top_target.max(initial=0))) + 1
    key = units.host[first[ids]] * targets + top_target[first[ids]]
    order = np.lexsort((lo[ids], key))
    ids, key = ids[order], key[order]
    free = np.nonzero(out < 0)[0]
    fu = units.flow_unit[free]
    fkey = units.host[fu] * targets + flow_target[free]
    fw = units.window[fu]
    # the last finding of the flow's host and target that starts (widened) at its window or
    # before
    base = int(units.window.min(initial=0)) - reach
    span = int(units.window.max(initial=0)) - base + reach + 2
    at = np.searchsorted(key * span + (lo[ids] - reach - base), fkey * span + (fw - base),
                         side="right") - 1
    ok = at >= 0
    at = np.maximum(at, 0)
    ok &= (key[at] == fkey) & (fw <= hi[ids[at]] + reach)
    out[free[ok]] = ids[at[ok]]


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


def _service_codes(units):
    codes = np.unique(units.top_dst, return_inverse=True)[1].astype(np.int64)
    return (codes * 65536 + units.top_port) * 256 + units.top_proto


def judge(units, host_model, flows):
    """Findings of host windows already computed (training and the lab evaluation call this)."""
    n = len(units.flow_unit)
    p = host_model.probability(units.x)
    behaviour = name_behaviours(host_model, units.x)
    malicious = malicious_windows(host_model, units.x, p, behaviour)
    gap = gap_windows(host_model.window_s)
    behaviour, service = carry_behaviour(units.host, units.window, malicious, behaviour,
                                         _service_codes(units), gap)
    group = merge_windows(units.host, units.window, malicious, behaviour, service, gap)
    units.probability, units.malicious, units.behaviour = p, malicious, behaviour
    groups = int(group.max(initial=-1)) + 1
    if groups == 0:
        r = empty_result(n)
        r.windows = units
        return r
    shape = features.flow_shape(flows)
    first = np.asarray(flows["first_ns"]).astype(np.int64)
    last = np.asarray(flows["last_ns"]).astype(np.int64)
    flow_group = flow_groups(units, group, behaviour, gap_windows(host_model.window_s))
    covered = np.nonzero(flow_group >= 0)[0]
    covered = covered[np.lexsort((first[covered], flow_group[covered]))]
    g = flow_group[covered]
    starts = np.r_[0, np.nonzero(np.diff(g))[0] + 1]
    count = np.diff(np.r_[starts, len(g)])
    packets = (shape["client_packets"] + shape["server_packets"])[covered]
    start_ns = np.minimum.reduceat(first[covered], starts)
    end_ns = np.maximum.reduceat(last[covered], starts)
    unanswered = np.add.reduceat((~shape["answered"][covered]).astype(np.int64), starts)
    port = (shape["server_port"] * 256 + shape["proto"])[covered]
    ports = np.bincount(np.unique(g * 16777216 + port) // 16777216, minlength=groups)
    # victims: (finding, address) pairs, the most flows first
    dst = shape["server_code"][covered]
    pair, pair_n = np.unique(g * (int(dst.max()) + 1) + dst, return_counts=True)
    pair_g, pair_dst = pair // (int(dst.max()) + 1), pair % (int(dst.max()) + 1)
    order = np.lexsort((pair_dst, -pair_n, pair_g))
    address = np.empty(int(shape["server_code"].max()) + 1, dtype=object)
    address[shape["server_code"]] = shape["server_ip"]
    victims = np.split(address[pair_dst[order]], np.cumsum(np.bincount(pair_g, minlength=groups))
                       [:-1])
    # per finding its first window and the window with the highest probability
    wins = np.nonzero(group >= 0)[0]
    first_win = np.full(groups, len(group))
    np.minimum.at(first_win, group[wins], wins)
    by_p = wins[np.lexsort((-p[wins], group[wins]))]
    lead = by_p[np.r_[True, group[by_p][1:] != group[by_p][:-1]]]
    peak = np.zeros(groups)
    np.maximum.at(peak, group[wins], np.expm1(units.x[wins, features.INDEX["log_peak_1s"]]))
    best = np.zeros(groups)
    np.maximum.at(best, group[wins], p[wins])
    deciding = _deciding(host_model, units.x[lead], behaviour[lead])
    packet_sums = np.add.reduceat(packets, starts)
    found = []
    for k in range(groups):  # one step per finding: its record
        w = first_win[k]
        found.append(Finding(
            id=0, host=str(units.address[w]), behaviour=BEHAVIOURS[behaviour[w]],
            probability=float(best[k]), start_ns=int(start_ns[k]), end_ns=int(end_ns[k]),
            targets=len(victims[k]), ports=int(ports[k]), flows=int(count[k]),
            packets=int(packet_sums[k]),
            victims=[str(v) for v in victims[k]],
            service="" if BEHAVIOURS[behaviour[w]] in ("scan", "sweep") else
                    f"{units.top_dst[w]}:{int(units.top_port[w])}/"
                    f"{'UDP' if units.top_proto[w] == 17 else 'TCP'}",
            peak_flows_per_s=int(round(peak[k])),
            share_unanswered=float(unanswered[k] / count[k]), deciding=deciding[k]))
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


def _deciding(host_model, x, behaviour, most=3):
    """Per window, the names of the (at most three) features that raised the score the most,
    in the part of the model of its behaviour (the highest scoring part for "unusual")."""
    out = [[] for _ in range(len(x))]
    if not host_model.parts:
        return out
    part = host_model.deciding_part(x)
    for k, pt in enumerate(host_model.parts):
        named = BEHAVIOURS.index(model.BEHAVIOUR[pt.name])
        part[(behaviour == named) | ((named == 0) & (behaviour == 1))] = k
    for k, pt in enumerate(host_model.parts):
        rows = np.nonzero(part == k)[0]
        if not len(rows):
            continue
        c = pt.contributions(x[rows])
        top = np.argsort(-c, axis=1)[:, :most]
        for r, idx, cr in zip(rows.tolist(), top.tolist(), c.tolist()):
            out[r] = [pt.names[i] for i in idx if cr[i] > 0]
    return out
