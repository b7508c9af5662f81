#!/usr/bin/env python3
"""flowanalyzer-analyse --together on a capture crafted here and cut in two in the middle of
its connections: clients' sessions with a server that run across the cut (after it, the
server speaks first) and a port scan that spans it. Joined, the parts make one finding, the
scan, and the server is named nowhere; the second part alone, caught mid-connection, does not
name the server either. The client rule for flows caught mid-connection is checked on a table
of cases.

    test_together.py BUILD_DIR
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import numpy as np

sys.dont_write_bytecode = True
from test_analyse import ANALYSE, ENV, ROOT, write_pcap  # noqa: E402
from test_findings import ACK, FIN, MS, PSH, RST, SYN, T0, read_csv, tcp  # noqa: E402

sys.path.insert(0, os.path.join(ROOT, "python"))
from flowanalyzer.frontdoor import hostfindings, together  # noqa: E402

SERVER, SCANNER = "10.0.0.2", "198.51.100.7"
CLIENTS = [f"10.0.0.{k}" for k in range(50, 56)]
SERVICES = [22, 80, 443, 21, 25, 110, 143, 993]
CUT = T0 + 10_000 * MS


def crafted():
    """(frames before the cut, frames after it)."""
    frames = []
    # Sessions opened before the cut and going on after it: after the cut the server sends
    # first, then the client answers, and the server ends them with a reset.
    for k, (client, service) in enumerate((c, s) for c in CLIENTS for s in SERVICES):
        t, port = T0 + k * 37 * MS, 40000 + k
        out = lambda f, n=0: tcp(client, SERVER, port, service, f, n)  # noqa: E731
        back = lambda f, n=0: tcp(SERVER, client, service, port, f, n)  # noqa: E731
        frames += [(t, out(SYN)), (t + MS, back(SYN | ACK)), (t + 2 * MS, out(ACK))]
        for step in range(1, 6):
            frames += [(t + step * 400 * MS, out(PSH | ACK, 60)),
                       (t + step * 400 * MS + MS, back(PSH | ACK, 200))]
        late = CUT + (k % 7 + 1) * 100 * MS
        frames += [(late, back(PSH | ACK, 300)), (late + MS, out(ACK)),
                   (late + 500 * MS, back(PSH | ACK, 300)), (late + 501 * MS, out(ACK)),
                   (late + 900 * MS, back(RST | ACK))]
    # A port scan of the server across the cut: SYN, reset by the server.
    for p in range(1, 401):
        t = CUT - 2_000 * MS + p * 10 * MS
        frames += [(t, tcp(SCANNER, SERVER, 51000, p, SYN)),
                   (t + MS // 2, tcp(SERVER, SCANNER, p, 51000, RST | ACK))]
    # A finished session of every client after the cut, for the part to have openings too.
    for k, client in enumerate(CLIENTS):
        t, port = CUT + 3_000 * MS + k * 50 * MS, 45000 + k
        frames += [(t, tcp(client, SERVER, port, 80, SYN)),
                   (t + MS, tcp(SERVER, client, 80, port, SYN | ACK)),
                   (t + 2 * MS, tcp(client, SERVER, port, 80, ACK)),
                   (t + 3 * MS, tcp(client, SERVER, port, 80, PSH | ACK, 100)),
                   (t + 4 * MS, tcp(SERVER, client, 80, port, PSH | ACK, 900)),
                   (t + 5 * MS, tcp(client, SERVER, port, 80, FIN | ACK)),
                   (t + 6 * MS, tcp(SERVER, client, 80, port, FIN | ACK)),
                   (t + 7 * MS, tcp(client, SERVER, port, 80, ACK))]
    frames.sort(key=lambda f: f[0])
    return [f for f in frames if f[0] < CUT], [f for f in frames if f[0] >= CUT]


class Together(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="together-")
        cls.parts = [os.path.join(cls.tmp, n) for n in ("part", "part1")]
        for path, frames in zip(cls.parts, crafted()):
            write_pcap(path, frames)
        cls.out = os.path.join(cls.tmp, "res")
        cls.done = subprocess.run([ANALYSE, "--together", "-o", cls.out] + cls.parts,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                  env=ENV, stdin=subprocess.DEVNULL, timeout=600)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_the_cut_connections_are_joined_and_the_server_is_no_scanner(self):
        r = self.done
        self.assertEqual(r.returncode, 0, r.stderr)
        found = read_csv(os.path.join(self.out, "findings.csv"))
        self.assertEqual([(f["host"], f["behaviour"], f["captures"]) for f in found],
                         [(SCANNER, "scan", "part part1")], found)
        self.assertEqual(found[0]["ports"], "400")
        sessions = len(CLIENTS) * len(SERVICES)
        rows = sum(len(read_csv(os.path.join(self.out, n, "flows.csv")))
                   for n in ("part", "part1"))
        # every session and every scanned port the cut went through is a row of each part
        self.assertIn(f"together: 2 captures, {rows:,} flows, ", r.stdout)
        joined = int(r.stdout.split(f"{rows:,} flows, ")[1].split(" of them")[0])
        self.assertGreaterEqual(joined, sessions)
        self.assertLessEqual(joined, sessions + 1)  # the scan's probe on the cut, if any

    def test_failed_captures_are_left_out_and_named(self):
        out = os.path.join(self.tmp, "with-failed")
        junk = os.path.join(self.tmp, "junk")
        with open(junk, "w") as f:
            f.write("not a capture\n")
        # a work directory of an earlier run for the capture that is missing now
        shutil.copytree(os.path.join(self.out, "part1"), os.path.join(out, "missing"))
        r = subprocess.run([ANALYSE, "--together", "-o", out, *self.parts, junk,
                            os.path.join(self.tmp, "missing")], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True, env=ENV, stdin=subprocess.DEVNULL,
                           timeout=600)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        line = next(x for x in self.done.stdout.splitlines() if x.startswith("together: "))
        self.assertIn(line.split(", ", 1)[1], r.stdout)  # the same flows and findings
        self.assertIn("\ntogether: 2 captures, ", r.stdout)
        self.assertIn("\n  failed, not judged: junk, missing\n", r.stdout)
        found = read_csv(os.path.join(out, "findings.csv"))
        self.assertEqual([(f["host"], f["captures"]) for f in found], [(SCANNER, "part part1")])

    def test_a_part_caught_mid_connection_does_not_name_the_server(self):
        for name in ("part", "part1"):
            hosts = {f["host"] for f in read_csv(os.path.join(self.out, name, "findings.csv"))}
            self.assertNotIn(SERVER, hosts, name)
        flows = read_csv(os.path.join(self.out, "part1", "flows.csv"))
        # the table keeps its first packet's sender: the server, for the sessions cut
        self.assertTrue(any(f["client_ip"] == SERVER for f in flows))


S = 10**9


def row(capture, client, first, last, flags, syn=0, synack=0, handshake=0, fwd=2, bwd=1,
        proto="TCP", label="", reverse=False):
    """A flows-table row of client:40000 with SERVER:80, fwd packets from the client, bwd from
    the server; its key the other way round when reverse (the server's packet came first)."""
    (a, ap), (b, bp) = (client, 40000), (SERVER, 80)
    if reverse:
        (a, ap), (b, bp), fwd, bwd = (b, bp), (a, ap), bwd, fwd
    return {"flow": f"{a}--{b}--{proto}--{ap}--{bp}", "src_ip": a, "dst_ip": b,
            "protocol": proto, "src_port": ap, "dst_port": bp, "client_ip": a, "client_port": ap,
            "packets": fwd + bwd, "fwd_packets": fwd, "bwd_packets": bwd,
            "bytes": 100 * (fwd + bwd), "fwd_bytes": 100 * fwd, "bwd_bytes": 100 * bwd,
            "payload_bytes": 0, "fwd_payload_bytes": 0, "bwd_payload_bytes": 0,
            "first_ns": first * S, "last_ns": last * S, "syn": syn, "synack": synack, "rst": 0,
            "fin": 0, "fwd_rst": 0, "bwd_rst": 0, "first_flags": flags, "handshake": handshake,
            "flow_label": label, "capture": capture}


class JoinedAcrossCuts(unittest.TestCase):
    def test_which_rows_are_one_connection(self):
        # Part 0 from 10 s, part 1 from 100 s, part 2 from 300 to 301 s, part 3 from 330 s.
        # Per case: its rows as the arguments of row() after the client (each case's client an
        # address of its own) -> its rows after the join as (packets, the client's packets,
        # first s, last s, client kept, handshake, flow label)
        cases = [
            ("server first after the cut",
             [(0, 10, 99, SYN, 1, 1, 1, 2, 1, "TCP", "Benign", False),
              (1, 100, 120, ACK, 0, 0, 0, 4, 3, "TCP", "Malicious", True)],
             [(10, 6, 10, 120, True, 1, "Benign")]),
            ("silent longer than 60 s",
             [(0, 10, 39, SYN, 1, 1, 1), (1, 100, 120, ACK, 0, 0, 0, 2, 1, "TCP", "", True)],
             [(3, 2, 10, 39, True, 1, ""), (3, 2, 100, 120, False, 0, "")]),
            ("a new connection after a finished one",
             [(0, 10, 99, SYN, 1, 1, 1), (1, 101, 120, SYN, 1, 1, 1)],
             [(3, 2, 10, 99, True, 1, ""), (3, 2, 101, 120, True, 1, "")]),
            ("an unanswered SYN tried again",
             [(0, 98, 99, SYN, 1, 0, 0, 2, 0), (1, 101, 101, SYN, 1, 0, 0, 2, 0)],
             [(4, 4, 98, 101, True, 0, "")]),
            ("the handshake's ACK after the cut",
             [(0, 99, 99, SYN, 1, 1, 0), (1, 100, 110, ACK, 0, 0, 0, 2, 1, "TCP", "Benign")],
             [(6, 4, 99, 110, True, 1, "Benign")]),
            ("another protocol",
             [(0, 90, 99, 0, 0, 0, 0, 2, 1, "UDP"), (1, 100, 110, ACK)],
             [(3, 2, 90, 99, True, 0, ""), (3, 2, 100, 110, True, 0, "")]),
            ("silent through a part of 1 s",
             [(1, 250, 290, ACK), (3, 330, 340, ACK)],
             [(6, 4, 250, 340, True, 0, "")]),
            ("two rows of one part (one per direction)",
             [(0, 90, 95, ACK), (0, 96, 99, ACK, 0, 0, 0, 2, 1, "TCP", "", True)],
             [(3, 2, 90, 95, True, 0, ""), (3, 2, 96, 99, False, 0, "")]),
            ("the later row begins before the earlier ends",
             [(0, 90, 105, ACK), (1, 100, 110, ACK)],
             [(3, 2, 90, 105, True, 0, ""), (3, 2, 100, 110, True, 0, "")]),
            ("a connection through three parts",
             [(0, 50, 99, SYN, 1, 1, 1), (1, 100, 280, ACK, 0, 0, 0, 2, 1, "TCP", "", True),
              (2, 300, 301, ACK)],
             [(9, 6, 50, 301, True, 1, "")]),
        ]
        rows = []
        for k, (_, given, _) in enumerate(cases, 1):
            rows += [row(r[0], f"10.0.1.{k}", *r[1:]) for r in given]
        table = {c: np.array([r[c] for r in rows]) for c in rows[0]}
        out, members = together.joined_across_cuts(table)
        self.assertEqual(sorted(k for m in members for k in m), sorted(table["capture"]))
        for k, (name, _, expected) in enumerate(cases, 1):
            client = f"10.0.1.{k}"
            mine = np.nonzero((out["src_ip"] == client) | (out["dst_ip"] == client))[0]
            mine = mine[np.argsort(out["first_ns"][mine])]
            got = [(int(out["packets"][i]),
                    int(out["fwd_packets"][i] if out["src_ip"][i] == client
                        else out["bwd_packets"][i]),
                    int(out["first_ns"][i] // S), int(out["last_ns"][i] // S),
                    bool(out["client_ip"][i] == client), int(out["handshake"][i]),
                    str(out["flow_label"][i])) for i in mine]
            self.assertEqual(got, expected, name)


class MidConnectionClients(unittest.TestCase):
    def test_the_client_is_taken_from_the_flow_s_evidence(self):
        # (key ports as the decoder writes them, first packet's sender, first flags, SYNs
        # without ACK seen) -> the client's port
        cases = [
            (("40000", "22(ssh)"), "dst", ACK, 0, 40000),           # server spoke first
            (("22(ssh)", "40000"), "src", PSH | ACK, 0, 40000),     # key from the server
            (("40000", "22(ssh)"), "src", ACK, 0, 40000),           # already right
            (("40000", "7000(afs3-fileserver)"), "dst", ACK, 0, 40000),
            (("45000(x)", "8080(http-alt)"), "dst", ACK, 0, 45000),  # both named: the lower
            (("40000", "900"), "dst", ACK, 0, 40000),               # below 1024, unnamed
            (("40000", "50000"), "dst", ACK, 0, 50000),              # no service: unchanged
            (("40000", "50000"), "dst", SYN | ACK, 0, 40000),        # SYN+ACK's receiver
            (("40000", "22(ssh)"), "dst", SYN, 1, 22),               # a SYN was seen: as is
        ]

        def port(text):
            return int(text.partition("(")[0])
        table = {
            "flow": np.array([f"10.0.0.1--10.0.0.2--TCP--{a}--{b}" for (a, b), *_ in cases]),
            "protocol": np.array(["TCP"] * len(cases)),
            "src_ip": np.array(["10.0.0.1"] * len(cases)),
            "dst_ip": np.array(["10.0.0.22"] * len(cases)),
            "src_port": np.array([port(a) for (a, _), *_ in cases]),
            "dst_port": np.array([port(b) for (_, b), *_ in cases]),
            "first_flags": np.array([c[2] for c in cases]),
            "syn": np.array([c[3] for c in cases]),
        }
        table["client_ip"] = np.array(["10.0.0.1" if c[1] == "src" else "10.0.0.22"
                                       for c in cases])
        table["client_port"] = np.where(np.array([c[1] for c in cases]) == "src",
                                        table["src_port"], table["dst_port"])
        before = {k: v.copy() for k, v in table.items()}
        out = hostfindings.mid_connection_clients(table)
        self.assertEqual(out["client_port"].tolist(), [c[4] for c in cases])
        ips = np.where(out["client_port"] == out["src_port"], "10.0.0.1", "10.0.0.22")
        self.assertEqual(out["client_ip"].tolist(), ips.tolist())
        for k, v in before.items():  # the table itself stays as the padding tool wrote it
            self.assertEqual(table[k].tolist(), v.tolist(), k)


if __name__ == "__main__":
    unittest.main()
