"""The host findings of a flows table, from the host model (flowanalyzer.hosts.findings) when
its parameter files are there; none otherwise, with a note saying why.

The table's client of a TCP flow is the sender of its first SYN, or of its first packet when
no SYN was seen. A capture that begins (or a part of a split capture that begins) in the
middle of a connection often holds its server's packet first, and the server would be judged
as the client of its clients' ephemeral ports. Such flows are given their client here, for the
host model only (flows.csv keeps the table's columns): see mid_connection_clients."""

import os

import numpy as np

from flowanalyzer import flowtable
from flowanalyzer.hosts import findings, model


def find(table, model_dir, codes):
    """(Result, notes): the findings over the table's flows; codes: the per-flow model's
    verdict per flow (1 Malicious, 0 Benign, -1 not judged)."""
    n = flowtable.size(table)
    none = findings.Result([], np.full(n, -1, dtype=np.int64))
    files = findings.model_files(model_dir)
    if not os.path.isfile(os.path.join(files, "features.txt")):
        return none, [f"No host model in {model_dir}: flows are judged one by one only."]
    if n == 0:
        return none, []
    try:
        return findings.find(mid_connection_clients(table), model_dir, codes), []
    except model.ModelError as e:
        raise ModelError(str(e)) from e


class ModelError(Exception):
    """The host model's files cannot be read: the text says which and why."""


SYN, ACK = 0x02, 0x10
WELL_KNOWN = 1024  # ports below are system ports, a service's whether named or not


def texts(values):
    """A column of texts as a str array, also when it was loaded as UTF-8 bytes."""
    v = np.asarray(values)
    return np.char.decode(v, "utf-8") if v.dtype.kind == "S" else v.astype(str)


def _named_ports(keys):
    """The ports that the flow keys show with a service name ("22(ssh)"): the decoder's
    names, those of the IANA registry."""
    named = set()
    for key in keys:
        for field in key.split("--")[3:]:
            number, paren, _ = field.partition("(")
            if paren and number.isdigit():
                named.add(int(number))
    return named


def mid_connection_clients(table):
    """The table with the client of every TCP flow caught mid-connection (no SYN without ACK
    seen) taken from the flow's own evidence rather than its first packet's sender: the
    receiver of a first SYN+ACK; else the side that is not on the service port when one
    side's port is a service port (below 1024 or named by the decoder), the side not on the
    lower port when both are. Where neither port is a service's, the first packet's sender
    stays the client. The table itself is not changed."""
    tcp = texts(table["protocol"]) == "TCP"
    rows = np.nonzero(tcp & (np.asarray(table["syn"]) == 0))[0]
    if not len(rows):
        return table
    src_ip = texts(table["src_ip"][rows])
    sport = np.asarray(table["src_port"])[rows]
    dport = np.asarray(table["dst_port"])[rows]
    client_ip = texts(table["client_ip"][rows])
    client_port = np.asarray(table["client_port"])[rows]
    client_is_src = (client_ip == src_ip) & (client_port == sport)
    named = np.array(sorted(_named_ports(texts(table["flow"][rows]).tolist())), dtype=np.int64)
    served = lambda p: (p > 0) & ((p < WELL_KNOWN) | np.isin(p, named))  # noqa: E731
    s_served, d_served = served(sport), served(dport)
    # the side that is the server: 1 the key's source, 0 its destination, -1 unknown
    server = np.where(s_served & ~d_served, 1, np.where(d_served & ~s_served, 0, -1))
    both = s_served & d_served & (sport != dport)
    server = np.where(both, np.where(sport < dport, 1, 0), server)
    synack_first = (np.asarray(table["first_flags"])[rows] & (SYN | ACK)) == (SYN | ACK)
    server = np.where(synack_first, np.where(client_is_src, 1, 0), server)
    to_src = (server == 0) & ~client_is_src
    to_dst = (server == 1) & client_is_src
    if not (to_src.any() or to_dst.any()):
        return table
    out = type(table)(table)
    ip = np.asarray(table["client_ip"]).astype(  # wide enough for either address
        np.result_type(table["client_ip"], table["src_ip"], table["dst_ip"]))
    port = np.array(table["client_port"], copy=True)
    for moved, new_ip, new_port in ((to_src, table["src_ip"], table["src_port"]),
                                    (to_dst, table["dst_ip"], table["dst_port"])):
        at = rows[moved]
        ip[at] = np.asarray(new_ip)[at]
        port[at] = np.asarray(new_port)[at]
    out["client_ip"], out["client_port"] = ip, port
    return out
