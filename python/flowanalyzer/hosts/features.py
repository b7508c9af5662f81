"""Features of the hosts behind the flows, from the flows table, in one vectorised pass.

A host is a flow's client (the sender of its first packet; for TCP of its first SYN). The unit
the host model judges is a host window: the flows one host started within one window of
WINDOW_S seconds (aligned to the epoch, so captures of one network share the grid). Each
window is described at four scales: the busiest second within it, the window itself, the
minute around it (the window, three before and two after) and the host's whole capture; and
overall as well as for its top service (the destination address, port and protocol it started
the most flows to within the window).

No Python object is made per flow: every figure is a bincount, a cumulative sum or a sorted
unique over the flows sorted by host and time.
"""

import numpy as np

WINDOW_S = 10
MINUTE_BEFORE, MINUTE_AFTER = 3, 2  # windows around the window that make its minute
SLOW_MIN_S = 5.0  # a slow flow lasts this long at least ...
SLOW_MAX_RATE = 50.0  # ... and its client sends fewer payload bytes a second than this
REPEAT_MIN = 3  # flows to one service before their similarity counts
SIZE_BINS_PER_OCTAVE = 4  # payload sizes within about 19 % of each other share a bin
ANSWER_MAX_RATIO = 8.0  # a login's answer: no more payload than this many times the question's
HELD_S = 30.0  # an exchange that lasts this long or longer is a held session, not a try

FLOOD_FLOW_PACKETS = 100  # a flood of one flow: this many packets from its client at least,
FLOOD_FLOW_RATE = 100.0  # ... this many a second at least, and no handshake

# TCP flag bits of the first packet
FIN, SYN, RST, PSH, ACK, URG = 0x01, 0x02, 0x04, 0x08, 0x10, 0x20

NAMES = (
    # the window's flows, overall
    "log_flows",            # new flows in the window
    "log_peak_1s",          # new flows in its busiest second
    "log_flows_minute",     # new flows in the minute around it
    "log_failed_minute",    # of them unanswered or reset by the server
    "log_dsts",             # distinct destination addresses
    "log_ports",            # distinct destination ports (with protocol)
    "log_services",         # distinct destination services (address, port, protocol)
    "log_failed_ports",     # distinct destination ports of failed flows (unanswered, reset,
    "log_failed_dsts",      # or without a payload back), and their distinct addresses
    "share_unanswered",     # flows the other side never sent a packet in
    "share_handshake",      # TCP handshake completed
    "share_server_rst",     # reset by the server
    "share_client_rst",     # reset by the client
    "share_no_payload",     # no payload either way
    "share_odd_first",      # TCP flows whose first packet is not a plain SYN
    "share_udp",
    "share_single",         # flows of one packet
    "mean_log_client_packets",
    "mean_log_server_packets",
    "mean_log_client_payload",
    "mean_log_server_payload",
    "mean_log_duration",    # log10 of 1 + milliseconds
    "spread_log_client_packets",
    "log_packet_rate",      # packets of the window's flows per second of the window
    "log_client_packet_rate",  # of them the packets its host sent
    "log_long_flow_rate",   # packets a second of its flows of a second or more (their mean)
    "mean_client_payload_per_packet_log",
    "share_slow",           # long flows that carry almost nothing
    "flow_model_malicious",  # share of the judged flows the per-flow model called Malicious
    "flow_model_judged",     # share of the flows the per-flow model judged
    # the top service of the window
    "top_share",
    "log_top_flows",
    "top_repeat_similar",   # exp(-spread) of its flows' packets, payloads and durations, when
                            # 3 flows or more
    "top_share_unanswered",
    "top_share_server_rst",
    "top_share_no_payload",
    "top_mean_log_duration",
    "log_top_flows_minute",
    "log_top_handshakes_minute",  # of them TCP sessions with a completed handshake
    "log_top_flows_whole",
    "log_top_slow_whole",   # slow flows to it over the whole capture
    "top_similar_whole",    # top_repeat_similar over all the host's flows to it
    # behaviours: products of the figures that make them
    "guess_evidence",       # many sessions to the top service in the minute, alike answers
    "guess_evidence_whole",  # log_top_flows_whole * top_similar_whole
    "slow_evidence",        # many slow flows to the top service, most of the window slow
    # exchanges alike: TCP sessions to the top service with a handshake and payload both ways,
    # the answer no more than ANSWER_MAX_RATIO times the question (a login, not a download),
    # whose payload sizes each way fall in one bin of SIZE_BINS_PER_OCTAVE bins per doubling
    # (the most of any bin)
    "log_alike_minute",     # of the window's top service, within the minute
    "log_alike_whole",      # and over the whole capture
    "log_alike_second",     # of the window's top service, the most started within one second,
                            # held sessions (HELD_S) left out: a guesser's tries in parallel
    "alike_share",          # the share of the top service's flows in the window in that bin
    "flood_evidence",       # a busy second, concentrated on one service
    # the host over the whole capture
    "log_host_flows",
    "log_host_rate",        # new flows per second over the host's active span
    "log_host_dsts",
    "log_host_ports",
    # what the window's flows are by their own shape, whatever their number
    "share_flood_flow",     # floods of one flow: no handshake, FLOOD_FLOW_PACKETS or more from
                            # the client at FLOOD_FLOW_RATE a second or more
    "share_from_served_port",  # flows that leave from a port at which the host serves others
                               # (replies whose start was not seen: the host answers)
)
INDEX = {name: i for i, name in enumerate(NAMES)}


class Units:
    """Host windows: per window its host (code), host address, window number, features, the
    window's top service (and the code of its address: top_server), and per flow (in the
    table's order) the window it belongs to and the code of its server (flow_server)."""

    def __init__(self, host, address, window, x, top_dst, top_port, top_proto, flow_unit,
                 first_ns, last_ns, top_server=None, flow_server=None):
        self.host, self.address, self.window, self.x = host, address, window, x
        self.top_dst, self.top_port, self.top_proto = top_dst, top_port, top_proto
        self.flow_unit = flow_unit
        self.first_ns, self.last_ns = first_ns, last_ns
        self.top_server, self.flow_server = top_server, flow_server

    def __len__(self):
        return len(self.host)


def _array(flows, name, dtype=np.int64):
    return np.asarray(flows[name]).astype(dtype, copy=False)


def _strings(values):
    v = np.asarray(values)
    return v if v.dtype.kind in "US" else v.astype(str)


def protocol_numbers(values):
    v = np.asarray(values)
    if v.dtype.kind in "iu":
        return v.astype(np.int64)
    s = np.char.upper(_strings(v))
    return np.where(s == "UDP", 17, np.where(s == "TCP", 6, 0)).astype(np.int64)


def flow_shape(flows):
    """Per flow, seen from its client: a dict of arrays (packets, payloads, resets each way,
    answered, handshake, odd first flags, duration in seconds, ...)."""
    src, dst = _strings(flows["src_ip"]), _strings(flows["dst_ip"])
    client = _strings(flows["client_ip"])
    sport, cport = _array(flows, "src_port"), _array(flows, "client_port")
    # The client sent the key's forward packets; a flow between one address and itself is told
    # apart by its port.
    fwd = (src == client) & ((src != dst) | (sport == cport))
    pick = lambda a, b: np.where(fwd, _array(flows, a), _array(flows, b))  # noqa: E731
    proto = protocol_numbers(flows["protocol"])
    shape = {
        "fwd": fwd, "proto": proto,
        "client_packets": pick("fwd_packets", "bwd_packets"),
        "server_packets": pick("bwd_packets", "fwd_packets"),
        "client_payload": pick("fwd_payload_bytes", "bwd_payload_bytes"),
        "server_payload": pick("bwd_payload_bytes", "fwd_payload_bytes"),
        "client_rst": pick("fwd_rst", "bwd_rst"),
        "server_rst": pick("bwd_rst", "fwd_rst"),
        "handshake": _array(flows, "handshake") > 0,
    }
    flags = _array(flows, "first_flags")
    shape["odd_first"] = (proto == 6) & ((flags & (SYN | ACK | FIN | RST | URG)) != SYN)
    first, last = _array(flows, "first_ns"), _array(flows, "last_ns")
    shape["duration_s"] = np.maximum(last - first, 0) / 1e9
    shape["answered"] = shape["server_packets"] > 0
    shape["slow"] = (shape["duration_s"] >= SLOW_MIN_S) & (
        shape["client_payload"] < SLOW_MAX_RATE * shape["duration_s"])
    shape["server_ip"] = np.where(fwd, dst, src)
    # one integer code per address, from one sort of the addresses
    _, codes = np.unique(np.concatenate([src, dst]), return_inverse=True)
    src_code, dst_code = codes[:len(src)].astype(np.int64), codes[len(src):].astype(np.int64)
    shape["client_code"] = np.where(fwd | (client == src), src_code, dst_code)
    shape["server_code"] = np.where(fwd, dst_code, src_code)
    shape["server_port"] = np.where(fwd, _array(flows, "dst_port"), sport)
    shape["client_port"] = np.where(fwd, sport, _array(flows, "dst_port"))
    shape["flood_flow"] = (~shape["handshake"]) & (
        shape["client_packets"] >= FLOOD_FLOW_PACKETS) & (
        shape["client_packets"] >= FLOOD_FLOW_RATE * shape["duration_s"])
    return shape


def _codes(values):
    """Dense codes 0, 1, ... of integer values, in their order."""
    return np.unique(values, return_inverse=True)[1].astype(np.int64)


def _distinct(group, code, groups):
    """Per group, the number of distinct codes among its rows."""
    pairs = np.unique(group * (int(code.max(initial=0)) + 1) + code)
    return np.bincount(pairs // (int(code.max(initial=0)) + 1), minlength=groups)


def _log(v):
    return np.log1p(np.maximum(v, 0))


def _share(part, whole):
    return np.divide(part, whole, out=np.zeros(len(whole)), where=whole > 0)


def flow_verdict_codes(verdicts, flows, n):
    """The per-flow model's verdicts as an int8 array per flow: 1 Malicious, 0 Benign, -1 not
    judged. verdicts: None, an array per flow (those codes, or labels, or probabilities with
    NaN where not judged), or a mapping or rows (dicts with "flow" and "label") by flow key."""
    out = np.full(n, -1, dtype=np.int8)
    if verdicts is None:
        return out
    if isinstance(verdicts, np.ndarray) and len(verdicts) == n and verdicts.dtype.kind in "fiub":
        v = verdicts.astype(np.float64)
        probabilities = np.nanmax(v, initial=0) <= 1 and np.any((v > 0) & (v < 1))
        if verdicts.dtype.kind == "f" and probabilities:
            return np.where(np.isnan(v), -1, v >= 0.5).astype(np.int8)
        return np.where(np.isnan(v), -1, np.clip(v, -1, 1)).astype(np.int8)
    if isinstance(verdicts, np.ndarray) and len(verdicts) == n:
        s = _strings(verdicts)
        return np.where(s == "Malicious", 1, np.where(s == "Benign", 0, -1)).astype(np.int8)
    if isinstance(verdicts, dict):
        by_key = verdicts
    else:
        by_key = {row["flow"]: row["label"] for row in verdicts}
    keys = _strings(flows["flow"])
    for i, key in enumerate(keys.tolist()):
        label = by_key.get(key)
        if label is not None:
            out[i] = 1 if label in ("Malicious", 1, True) else 0
    return out


def size_bins(payload):
    """Per payload size its bin: SIZE_BINS_PER_OCTAVE bins per doubling of 1 + the size."""
    return np.round(np.log2(1.0 + np.maximum(payload, 0)) * SIZE_BINS_PER_OCTAVE).astype(
        np.int64)


def _alike(x, shape, hs_inv, window, span, flow_unit, top, top_count, u, second):
    """The alike-exchange figures: per exchange (see NAMES) the exchanges of its host and
    service in its size bins (client's and server's payload) within its window, the minute
    around it, the whole capture and its second (started within it, held sessions left out);
    per host window the most of them among its top service's flows."""
    exchange = ((shape["client_payload"] > 0) & (shape["server_payload"] > 0) &
                shape["handshake"] &
                (shape["server_payload"] <= ANSWER_MAX_RATIO * shape["client_payload"]))
    bins = size_bins(shape["client_payload"]) * 256 + size_bins(shape["server_payload"])
    group = _codes(hs_inv * (1 << 16) + bins)[exchange]
    mine = group * span + window[exchange]
    keys = np.sort(mine)

    def around(before, after):
        return (np.searchsorted(keys, mine + after, side="right") -
                np.searchsorted(keys, mine - before, side="left"))

    pick = top[exchange]
    unit = flow_unit[exchange][pick]
    whole = np.bincount(group, minlength=int(group.max(initial=0)) + 1)[group]
    best = []
    for counts in (around(0, 0), around(MINUTE_BEFORE, MINUTE_AFTER), whole):
        b = np.zeros(u)
        np.maximum.at(b, unit, counts[pick].astype(np.float64))
        best.append(b)
    x[:, INDEX["alike_share"]] = _share(best[0], top_count)
    # sessions held open for HELD_S or more (a connection pool's) are no tries
    tries = (shape["duration_s"] < HELD_S)[exchange]
    sec = second[exchange] - int(second.min(initial=0))
    in_second = np.unique(group * (int(sec.max(initial=0)) + 1) + sec, return_inverse=True)[1]
    per_second = np.bincount(in_second, weights=tries.astype(np.float64))[in_second]
    b = np.zeros(u)
    np.maximum.at(b, unit, per_second[pick].astype(np.float64))
    x[:, INDEX["log_alike_second"]] = _log(b)
    x[:, INDEX["log_alike_minute"]] = _log(best[1])
    x[:, INDEX["log_alike_whole"]] = _log(best[2])


def host_windows(flows, verdicts=None, window_s=WINDOW_S):
    """The host windows of a flows table (dict of arrays) and their features."""
    n = len(flows["first_ns"])
    first = _array(flows, "first_ns")
    last = _array(flows, "last_ns")
    shape = flow_shape(flows)
    judged = flow_verdict_codes(verdicts, flows, n)
    client = _strings(flows["client_ip"])
    host = _codes(shape["client_code"])
    wns = int(window_s * 1e9)
    window = first // wns
    base = int(window.min(initial=0))
    span = int(window.max(initial=0)) - base + MINUTE_BEFORE + MINUTE_AFTER + 2
    key = host * span + (window - base)
    unit_keys, flow_unit = np.unique(key, return_inverse=True)
    flow_unit = flow_unit.astype(np.int64)
    u = len(unit_keys)
    count = np.bincount(flow_unit, minlength=u).astype(np.float64)

    def total(values, mask=None):
        w = np.asarray(values, dtype=np.float64)
        if mask is not None:
            w = w * mask
        return np.bincount(flow_unit, weights=w, minlength=u)

    def mean(values, mask=None, of=None):
        return _share(total(values, mask), count if of is None else of)

    x = np.zeros((u, len(NAMES)))
    col = lambda name: INDEX[name]  # noqa: E731
    dst_code = shape["server_code"]
    port_code = shape["server_port"] * 256 + shape["proto"]
    service = _codes(dst_code * (1 << 24) + port_code)

    # the busiest second
    second = first // 1_000_000_000
    pair_keys, pair_counts = np.unique(flow_unit * (int(second.max(initial=0)) -
                                                    int(second.min(initial=0)) + 1) +
                                       (second - int(second.min(initial=0))),
                                       return_counts=True)
    peak = np.zeros(u)
    np.maximum.at(peak, pair_keys // (int(second.max(initial=0)) - int(second.min(initial=0))
                                      + 1), pair_counts)

    # the minute around the window: sums over the host's windows w-3 .. w+2
    def minute(per_unit):
        cs = np.concatenate([[0.0], np.cumsum(per_unit)])
        lo = np.searchsorted(unit_keys, unit_keys - MINUTE_BEFORE, side="left")
        hi = np.searchsorted(unit_keys, unit_keys + MINUTE_AFTER, side="right")
        return cs[hi] - cs[lo]

    failed = (~shape["answered"]) | (shape["server_rst"] > 0)
    x[:, col("log_flows")] = _log(count)
    x[:, col("log_peak_1s")] = _log(peak)
    x[:, col("log_flows_minute")] = _log(minute(count))
    x[:, col("log_failed_minute")] = _log(minute(total(failed)))
    x[:, col("log_dsts")] = _log(_distinct(flow_unit, dst_code, u))
    x[:, col("log_ports")] = _log(_distinct(flow_unit, port_code, u))
    x[:, col("log_services")] = _log(_distinct(flow_unit, service, u))
    nothing_back = failed | (shape["server_payload"] == 0)
    fu = flow_unit[nothing_back]
    x[:, col("log_failed_ports")] = _log(_distinct(fu, port_code[nothing_back], u))
    x[:, col("log_failed_dsts")] = _log(_distinct(fu, dst_code[nothing_back], u))
    x[:, col("share_unanswered")] = mean(~shape["answered"])
    x[:, col("share_handshake")] = mean(shape["handshake"])
    x[:, col("share_server_rst")] = mean(shape["server_rst"] > 0)
    x[:, col("share_client_rst")] = mean(shape["client_rst"] > 0)
    no_payload = (shape["client_payload"] == 0) & (shape["server_payload"] == 0)
    x[:, col("share_no_payload")] = mean(no_payload)
    x[:, col("share_odd_first")] = mean(shape["odd_first"])
    x[:, col("share_udp")] = mean(shape["proto"] == 17)
    x[:, col("share_single")] = mean((shape["client_packets"] + shape["server_packets"]) <= 1)
    lcp = _log(shape["client_packets"])
    x[:, col("mean_log_client_packets")] = mean(lcp)
    x[:, col("mean_log_server_packets")] = mean(_log(shape["server_packets"]))
    x[:, col("mean_log_client_payload")] = mean(_log(shape["client_payload"]))
    x[:, col("mean_log_server_payload")] = mean(_log(shape["server_payload"]))
    log_ms = np.log10(1 + shape["duration_s"] * 1000)
    x[:, col("mean_log_duration")] = mean(log_ms)
    x[:, col("spread_log_client_packets")] = np.sqrt(np.maximum(
        mean(lcp * lcp) - mean(lcp) ** 2, 0))
    packets = shape["client_packets"] + shape["server_packets"]
    x[:, col("log_packet_rate")] = _log(total(packets) / window_s)
    x[:, col("log_client_packet_rate")] = _log(total(shape["client_packets"]) / window_s)
    long_flow = shape["duration_s"] >= 1.0
    flow_rate = _log(packets / np.maximum(shape["duration_s"], 1.0))
    x[:, col("log_long_flow_rate")] = mean(flow_rate, long_flow, total(long_flow))
    per_packet = _share(shape["client_payload"].astype(np.float64),
                        shape["client_packets"].astype(np.float64))
    x[:, col("mean_client_payload_per_packet_log")] = mean(_log(per_packet))
    x[:, col("share_slow")] = mean(shape["slow"])
    judged_count = total(judged >= 0)
    x[:, col("flow_model_malicious")] = _share(total(judged == 1), judged_count)
    x[:, col("flow_model_judged")] = _share(judged_count, count)

    # the top service: the most flows within the window, the lowest code on ties
    pairs, pair_n = np.unique(flow_unit * (int(service.max(initial=0)) + 1) + service,
                              return_counts=True)
    pair_unit = pairs // (int(service.max(initial=0)) + 1)
    order = np.lexsort((-pair_n, pair_unit))
    firsts = order[np.r_[True, pair_unit[order][1:] != pair_unit[order][:-1]]]
    top_service = (pairs % (int(service.max(initial=0)) + 1))[firsts]
    top = service == top_service[flow_unit]
    top_count = total(top)
    x[:, col("top_share")] = _share(top_count, count)
    x[:, col("log_top_flows")] = _log(top_count)

    def top_spread(values):
        m = mean(values, top, top_count)
        return np.sqrt(np.maximum(mean(values * values, top, top_count) - m * m, 0))

    spread = (top_spread(lcp) + top_spread(_log(shape["client_payload"])) +
              top_spread(_log(shape["server_payload"])) + top_spread(log_ms)) / 4
    x[:, col("top_repeat_similar")] = np.where(top_count >= REPEAT_MIN, np.exp(-spread), 0)
    x[:, col("top_share_unanswered")] = mean(~shape["answered"], top, top_count)
    x[:, col("top_share_server_rst")] = mean(shape["server_rst"] > 0, top, top_count)
    x[:, col("top_share_no_payload")] = mean(no_payload, top, top_count)
    x[:, col("top_mean_log_duration")] = mean(log_ms, top, top_count)

    # the top service over the minute and the whole capture: counts per (host, service)
    unit_host = unit_keys // span
    unit_window = unit_keys % span
    hs = host * (int(service.max(initial=0)) + 1) + service
    hs_keys, hs_inv = np.unique(hs, return_inverse=True)
    hs_count = np.bincount(hs_inv).astype(np.float64)
    hs_slow = np.bincount(hs_inv, weights=shape["slow"].astype(np.float64))
    unit_hs = np.searchsorted(hs_keys, unit_host * (int(service.max(initial=0)) + 1) +
                              top_service)
    x[:, col("log_top_flows_whole")] = _log(hs_count[unit_hs])
    x[:, col("log_top_slow_whole")] = _log(hs_slow[unit_hs])

    def whole_spread(values):
        m = np.bincount(hs_inv, weights=values) / hs_count
        return np.sqrt(np.maximum(np.bincount(hs_inv, weights=values * values) / hs_count -
                                  m * m, 0))[unit_hs]

    spread_whole = (whole_spread(lcp) + whole_spread(_log(shape["client_payload"])) +
                    whole_spread(_log(shape["server_payload"])) + whole_spread(log_ms)) / 4
    x[:, col("top_similar_whole")] = np.where(hs_count[unit_hs] >= REPEAT_MIN,
                                              np.exp(-spread_whole), 0)
    x[:, col("guess_evidence_whole")] = (x[:, col("log_top_flows_whole")] *
                                         x[:, col("top_similar_whole")])
    # flows to the top service within the minute: (host, service, window) counts, summed
    hsw = hs_inv * span + (window - base)
    hsw_keys, hsw_inv, hsw_n = np.unique(hsw, return_inverse=True, return_counts=True)
    cs = np.concatenate([[0.0], np.cumsum(hsw_n)])
    centre = unit_hs * span + unit_window
    lo = np.searchsorted(hsw_keys, centre - MINUTE_BEFORE, side="left")
    hi = np.searchsorted(hsw_keys, centre + MINUTE_AFTER, side="right")
    x[:, col("log_top_flows_minute")] = _log(cs[hi] - cs[lo])
    hsw_hs = np.bincount(hsw_inv, weights=shape["handshake"].astype(np.float64),
                         minlength=len(hsw_keys))
    del hsw_inv
    cs = np.concatenate([[0.0], np.cumsum(hsw_hs)])
    x[:, col("log_top_handshakes_minute")] = _log(cs[hi] - cs[lo])
    answer_alike = np.where(top_count >= REPEAT_MIN,
                            np.exp(-top_spread(_log(shape["server_payload"]))), 0)
    x[:, col("guess_evidence")] = x[:, col("log_top_flows_minute")] * answer_alike
    _alike(x, shape, hs_inv, window - base, span, flow_unit, top, top_count, u, second)
    x[:, col("slow_evidence")] = x[:, col("log_top_slow_whole")] * x[:, col("share_slow")]
    x[:, col("flood_evidence")] = x[:, col("log_peak_1s")] * x[:, col("top_share")]

    # the host over the whole capture
    hosts = int(host.max(initial=-1)) + 1
    host_n = np.bincount(host, minlength=hosts).astype(np.float64)
    host_first = np.full(hosts, np.iinfo(np.int64).max)
    host_last = np.full(hosts, np.iinfo(np.int64).min)
    np.minimum.at(host_first, host, first)
    np.maximum.at(host_last, host, first)
    host_span = (host_last - host_first) / 1e9 + 1.0
    x[:, col("log_host_flows")] = _log(host_n[unit_host])
    x[:, col("log_host_rate")] = _log((host_n / host_span)[unit_host])
    x[:, col("log_host_dsts")] = _log(_distinct(host, dst_code, hosts)[unit_host])
    x[:, col("log_host_ports")] = _log(_distinct(host, port_code, hosts)[unit_host])

    x[:, col("share_flood_flow")] = mean(shape["flood_flow"])
    served = np.unique((dst_code * 65536 + shape["server_port"]) * 256 + shape["proto"])
    leaves = (shape["client_code"] * 65536 + shape["client_port"]) * 256 + shape["proto"]
    at = np.minimum(np.searchsorted(served, leaves), max(len(served) - 1, 0))
    x[:, col("share_from_served_port")] = mean(served[at] == leaves if len(served) else
                                               np.zeros(n, dtype=bool))
    del served, leaves, at

    unit_first = np.full(u, np.iinfo(np.int64).max)
    unit_last = np.full(u, np.iinfo(np.int64).min)
    np.minimum.at(unit_first, flow_unit, first)
    np.maximum.at(unit_last, flow_unit, last)
    pick_flow = np.zeros(u, dtype=np.int64)
    pick_flow[flow_unit[::-1]] = np.arange(n)[::-1]  # a flow of each window (its first)
    top_flow = np.zeros(u, dtype=np.int64)
    idx = np.nonzero(top)[0]
    top_flow[flow_unit[idx[::-1]]] = idx[::-1]
    return Units(unit_host, client[pick_flow] if n else client[:0],
                 unit_window + base, x, shape["server_ip"][top_flow] if n else client[:0],
                 shape["server_port"][top_flow] if n else np.zeros(0, np.int64),
                 shape["proto"][top_flow] if n else np.zeros(0, np.int64), flow_unit,
                 unit_first, unit_last, dst_code[top_flow], dst_code)
