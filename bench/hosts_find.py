#!/usr/bin/env python3
"""The host model's cost: host window features and findings of one flows table.

    bench/hosts_find.py [--flows TABLE.csv] [--rounds 3]

Without --flows, a made-up table of 300,000 flows in an hour: 2,000 clients making ordinary
sessions to 200 servers (handshake, payload both ways), and ten scanners touching 2,000 ports
each. Prints per round the seconds of features.host_windows and of findings.find (which
computes the features again), and the process's peak memory.
"""

import argparse
import os
import resource
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
from flowanalyzer import interpreter  # noqa: E402

interpreter.require("numpy", "scipy")
import numpy as np  # noqa: E402

from flowanalyzer.hosts import features, findings, lab  # noqa: E402

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")


def made_up(n=300_000, seed=1):
    rng = np.random.default_rng(seed)
    scans = 10 * 2_000
    ordinary = n - scans
    clients = np.array([f"10.1.{i // 250}.{i % 250 + 1}" for i in range(2_000)])
    servers = np.array([f"10.2.0.{i + 1}" for i in range(200)])
    t0 = 1_800_000_000 * 10**9
    src = np.concatenate([clients[rng.integers(0, 2_000, ordinary)],
                          np.repeat([f"10.3.0.{i + 1}" for i in range(10)], 2_000)])
    dst = servers[rng.integers(0, 200, n)]
    dport = np.concatenate([rng.choice([22, 25, 53, 80, 443, 8080], ordinary),
                            np.tile(np.arange(1, 2_001), 10)])
    first = np.concatenate([rng.integers(0, 3_600 * 10**9, ordinary),
                            np.repeat(rng.integers(0, 3_000, 10) * 10**9, 2_000) +
                            np.tile(np.arange(2_000) * 5_000_000, 10)]) + t0
    scan = np.arange(n) >= ordinary
    fwd_p = np.where(scan, 1, rng.integers(3, 40, n))
    bwd_p = np.where(scan, 1, rng.integers(2, 60, n))
    flows = {
        "flow": np.array([f"f{i}" for i in range(n)]), "src_ip": src, "dst_ip": dst,
        "client_ip": src, "protocol": np.full(n, "TCP"), "src_port": rng.integers(1024, 65535, n),
        "dst_port": dport, "fwd_packets": fwd_p, "bwd_packets": bwd_p,
        "fwd_payload_bytes": np.where(scan, 0, fwd_p * rng.integers(10, 500, n)),
        "bwd_payload_bytes": np.where(scan, 0, bwd_p * rng.integers(10, 1400, n)),
        "fwd_rst": np.zeros(n, dtype=np.int64), "bwd_rst": scan.astype(np.int64),
        "handshake": (~scan).astype(np.int64), "first_flags": np.full(n, 2),
        "first_ns": first, "last_ns": first + np.where(scan, 100_000,
                                                       rng.integers(10**6, 10**10, n)),
    }
    flows["client_port"] = flows["src_port"]
    order = np.argsort(flows["first_ns"], kind="stable")
    return {k: v[order] for k, v in flows.items()}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--flows", help="a flows table (flowanalyzer-pad --flows)")
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    flows = lab.read_flows_csv(args.flows) if args.flows else made_up()
    model_dir = os.path.join(ROOT, "ml", "parameters")
    print(f"{len(flows['first_ns'])} flows")
    for r in range(args.rounds):
        t = time.perf_counter()
        units = features.host_windows(flows)
        t_features = time.perf_counter() - t
        t = time.perf_counter()
        result = findings.find(flows, model_dir)
        t_find = time.perf_counter() - t
        print(f"round {r + 1}: host_windows {t_features:.2f} s ({len(units)} windows), "
              f"find {t_find:.2f} s ({len(result.findings)} findings, "
              f"{int((result.finding >= 0).sum())} flows covered)")
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(f"peak memory {peak:.0f} MB")


if __name__ == "__main__":
    main()
