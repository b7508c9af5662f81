"""Host features, the window merge, behaviour naming and find() on a small table made by hand."""

import os
import sys
import tempfile
import unittest

import numpy as np

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "python"))
from flowanalyzer.hosts import evaluate, features, findings, lab, model  # noqa: E402

S = 1_000_000_000
T0 = 1_800_000_000 * S  # on the 10 s grid
SYN, ACK, FIN = 0x02, 0x10, 0x01
COLUMNS = ("flow", "src_ip", "dst_ip", "protocol", "src_port", "dst_port", "client_ip",
           "client_port", "packets", "fwd_packets", "bwd_packets", "bytes", "fwd_bytes",
           "bwd_bytes", "payload_bytes", "fwd_payload_bytes", "bwd_payload_bytes", "first_ns",
           "last_ns", "syn", "synack", "rst", "fin", "fwd_rst", "bwd_rst", "first_flags",
           "handshake")


def flow(src, sport, dst, dport, t, dur=0.01, fwd=(1, 0), bwd=(0, 0), proto="TCP",
         flags=SYN, hs=0, fwd_rst=0, bwd_rst=0, client=None):
    """One row; fwd/bwd: (packets, payload bytes) sent by src and by dst."""
    client = client or src
    return {"flow": f"{src}:{sport}--{dst}:{dport}--{proto}", "src_ip": src, "dst_ip": dst,
            "protocol": proto, "src_port": sport, "dst_port": dport, "client_ip": client,
            "client_port": sport if client == src else dport,
            "packets": fwd[0] + bwd[0], "fwd_packets": fwd[0], "bwd_packets": bwd[0],
            "bytes": 60 * (fwd[0] + bwd[0]) + fwd[1] + bwd[1], "fwd_bytes": 60 * fwd[0] + fwd[1],
            "bwd_bytes": 60 * bwd[0] + bwd[1], "payload_bytes": fwd[1] + bwd[1],
            "fwd_payload_bytes": fwd[1], "bwd_payload_bytes": bwd[1], "first_ns": int(t),
            "last_ns": int(t + dur * S), "syn": 1, "synack": hs, "rst": fwd_rst + bwd_rst,
            "fin": 0, "fwd_rst": fwd_rst, "bwd_rst": bwd_rst, "first_flags": flags,
            "handshake": hs}


def table(rows):
    return {c: np.array([r[c] for r in rows]) for c in COLUMNS}


SERVER, SCANNER, GUESSER, CLIENT = "10.0.0.2", "198.51.100.7", "198.51.100.9", "10.0.0.50"


def lab_rows():
    rows = []
    # a scan: 30 ports of the server in 2 s, each answered by a reset (the first 10 s window)
    for k in range(30):
        rows.append(flow(SCANNER, 40000, SERVER, 1 + k, T0 + k * S // 15, fwd=(1, 0),
                         bwd=(1, 0), bwd_rst=1))
    # password guessing: 12 alike ssh sessions, one every 1.5 s, over two windows
    for k in range(12):
        rows.append(flow(GUESSER, 50000 + k, SERVER, 22, T0 + 3 * S + k * 3 * S // 2, dur=1.5,
                         fwd=(12, 900), bwd=(10, 1500), hs=1, flags=SYN))
    # a benign client: three web pages of different sizes, one flow keyed from the server's
    # side (the capture began after its SYN), and one long idle chat connection
    for k, size in enumerate((2000, 400000, 100)):
        rows.append(flow(CLIENT, 33000 + k, SERVER, 80, T0 + 4 * S + k * 3 * S, dur=0.2,
                         fwd=(5, 300), bwd=(4 + k, size), hs=1))
    rows.append(flow(SERVER, 80, CLIENT, 33010, T0 + 5 * S, fwd=(8, 9000), bwd=(6, 200),
                     flags=ACK, client=CLIENT))
    rows.append(flow(CLIENT, 34000, SERVER, 7000, T0 + 6 * S, dur=40, fwd=(6, 40),
                     bwd=(5, 30), hs=1))
    # and one to a second server, whose address sorts after the attackers' victim
    rows.append(flow(CLIENT, 35000, "10.0.0.99", 443, T0 + 15 * S, fwd=(3, 100), bwd=(3, 900),
                     hs=1))
    rows.sort(key=lambda r: r["first_ns"])
    return rows


def write_model(directory, parts):
    """parts: behaviour -> (weights by feature name, intercept); centres 0, spreads 1."""
    made = []
    for name, (weights, intercept) in parts.items():
        names = list(weights)
        made.append(model.Part(name, names, np.zeros(len(names)), np.ones(len(names)),
                               [weights[n] for n in names], intercept))
    model.HostModel(made).write(directory)


class FlowShape(unittest.TestCase):
    def test_seen_from_the_client(self):
        rows = lab_rows()
        flows = table(rows)
        shape = features.flow_shape(flows)
        rev = next(i for i, r in enumerate(rows) if r["src_ip"] == SERVER)
        # the key's forward side is the server: the client's packets are the backward ones
        self.assertFalse(shape["fwd"][rev])
        self.assertEqual((shape["client_packets"][rev], shape["client_payload"][rev],
                          shape["server_payload"][rev]), (6, 200, 9000))
        self.assertEqual((shape["server_ip"][rev], shape["server_port"][rev]), (SERVER, 80))
        self.assertTrue(shape["odd_first"][rev])  # its first packet was an ACK
        scan = [i for i, r in enumerate(rows) if r["client_ip"] == SCANNER]
        self.assertTrue(np.all(shape["server_rst"][scan] == 1))
        self.assertTrue(np.all(shape["client_rst"][scan] == 0))
        self.assertFalse(np.any(shape["odd_first"][scan]))
        chat = [i for i, r in enumerate(rows) if r["dst_port"] == 7000]
        self.assertEqual(shape["slow"][chat].tolist(), [True])
        self.assertEqual(int(shape["slow"].sum()), 1)

    def test_odd_first_flags(self):
        cases = [(SYN, False), (SYN | 0x40 | 0x80, False), (ACK, True), (FIN, True), (0, True),
                 (FIN | 0x08 | 0x20, True), (SYN | ACK, True), (SYN | FIN, True)]
        flows = table([flow("1.1.1.1", 1, "2.2.2.2", 2, T0, flags=f) for f, _ in cases] +
                      [flow("1.1.1.1", 1, "2.2.2.2", 3, T0, flags=0, proto="UDP")])
        self.assertEqual(features.flow_shape(flows)["odd_first"].tolist(),
                         [odd for _, odd in cases] + [False])


class HostWindows(unittest.TestCase):
    def setUp(self):
        self.flows = table(lab_rows())
        self.units = features.host_windows(self.flows)

    def unit(self, address, window_offset):
        u = self.units
        hit = np.nonzero((u.address == address) & (u.window == T0 // (10 * S) + window_offset))
        self.assertEqual(len(hit[0]), 1)
        return u.x[hit[0][0]]

    def figure(self, x, name):
        v = x[features.INDEX[name]]
        return round(float(np.expm1(v)), 6) if name.startswith("log_") else round(float(v), 6)

    def test_windows_and_flows(self):
        u = self.units
        self.assertEqual(sorted(zip(u.address.tolist(), (u.window - T0 // (10 * S)).tolist())),
                         [(CLIENT, 0), (CLIENT, 1), (SCANNER, 0), (GUESSER, 0), (GUESSER, 1)])
        # every flow's window is its host's and holds its first packet
        self.assertTrue(np.all(u.address[u.flow_unit] == self.flows["client_ip"]))
        self.assertTrue(np.all(u.window[u.flow_unit] == self.flows["first_ns"] // (10 * S)))
        self.assertTrue(np.all(u.first_ns[u.flow_unit] <= self.flows["first_ns"]))

    def test_figures(self):
        scan, g0, g1 = self.unit(SCANNER, 0), self.unit(GUESSER, 0), self.unit(GUESSER, 1)
        cases = [
            (scan, "log_flows", 30), (scan, "log_peak_1s", 15), (scan, "log_ports", 30),
            (scan, "log_dsts", 1), (scan, "log_services", 30), (scan, "share_server_rst", 1),
            (scan, "share_unanswered", 0), (scan, "share_no_payload", 1),
            (scan, "log_failed_minute", 30), (scan, "top_share", 1 / 30),
            (scan, "top_repeat_similar", 0), (scan, "log_host_ports", 30),
            (scan, "log_packet_rate", 6.0), (scan, "share_handshake", 0),
            (scan, "log_client_packet_rate", 3.0), (scan, "log_top_handshakes_minute", 0),
            (scan, "share_flood_flow", 0), (scan, "share_from_served_port", 0),
            # windows 0 and 1 of the guesser: 5 and 7 sessions, the minute holds all 12
            (g0, "log_flows", 5), (g1, "log_flows", 7), (g0, "log_flows_minute", 12),
            (g1, "log_top_flows_minute", 12), (g0, "log_top_flows_whole", 12),
            (g0, "top_repeat_similar", 1), (g0, "share_handshake", 1), (g0, "top_share", 1),
            (g0, "log_peak_1s", 1), (g0, "log_host_flows", 12),
            (g0, "log_host_rate", round(12 / 17.5, 6)), (g0, "share_slow", 0),
            (g0, "log_alike_minute", 12), (g1, "log_alike_whole", 12), (g0, "alike_share", 1),
            (g1, "log_top_handshakes_minute", 12),
        ]
        for x, name, want in cases:
            with self.subTest(name=name, want=want):
                self.assertAlmostEqual(self.figure(x, name), want, places=5)

    def test_client_figures(self):
        c0, c1 = self.unit(CLIENT, 0), self.unit(CLIENT, 1)
        # window 0: two pages, the reversed flow, the chat; window 1: the third page
        self.assertEqual(self.figure(c0, "log_flows"), 4)
        self.assertEqual(self.figure(c0, "log_ports"), 2)
        self.assertEqual(self.figure(c0, "share_slow"), 0.25)
        self.assertEqual(self.figure(c0, "log_top_flows"), 3)  # :80
        self.assertEqual(self.figure(c0, "share_odd_first"), 0.25)
        self.assertLess(self.figure(c0, "top_repeat_similar"), 0.5)  # pages differ
        self.assertEqual(self.figure(c1, "log_top_flows_whole"), 4)
        self.assertEqual(self.figure(c1, "top_repeat_similar"), 0)  # one flow in the window
        # of :80 in window 0 only the 2 kB page is an exchange (the others answer too much)
        self.assertAlmostEqual(self.figure(c0, "alike_share"), 1 / 3, places=5)
        self.assertEqual(self.figure(c0, "log_alike_whole"), 1)

    def test_alike_exchanges(self):
        """Sessions to one service count as alike when both payloads fall in one size bin, with
        a handshake, payload both ways and an answer at most 8 times the question."""
        cases = [
            ("one login, passwords of other lengths", [(137, 369), (134, 369), (130, 380)], 3),
            ("sizes a bin apart", [(137, 369), (137, 369), (200, 369)], 2),
            ("pages: answers far larger", [(80, 24000), (80, 24000), (80, 24000)], 0),
            ("no answer", [(137, 0), (137, 0)], 0),
            ("no handshake", [(137, 369, 0), (137, 369, 0)], 0),
        ]
        for name, sessions, want in cases:
            with self.subTest(name):
                rows = [flow(GUESSER, 50000 + k, SERVER, 80, T0 + k * S, fwd=(6, s[0]),
                             bwd=(5, s[1]), hs=s[2] if len(s) > 2 else 1)
                        for k, s in enumerate(sessions)]
                x = features.host_windows(table(rows)).x[0]
                self.assertEqual(self.figure(x, "log_alike_minute"), want)

    def test_alike_in_one_second(self):
        """The most alike exchanges started within one second: a guesser's parallel tries; a
        pool's sessions held open half a minute or more are no tries."""
        cases = [
            # (start offsets in ms, duration s, payloads each way), want
            ("five tries at once", [0, 5, 10, 15, 20], 0.3, (1599, 2085), 5),
            ("one a second", [0, 1000, 2000, 3000, 4000], 0.3, (1599, 2085), 1),
            ("two seconds of three and two", [0, 300, 900, 1100, 1500], 0.3, (1599, 2085), 3),
            ("a pool held open", [0, 5, 10, 15], 40.0, (400, 150), 0),
            ("not alike: pages", [0, 5, 10, 15], 0.3, (80, 24000), 0),
        ]
        for name, starts, dur, (question, answer), want in cases:
            with self.subTest(name):
                rows = [flow(GUESSER, 50000 + k, SERVER, 22, T0 + ms * S // 1000, dur=dur,
                             fwd=(17, question), bwd=(16, answer), hs=1)
                        for k, ms in enumerate(starts)]
                x = features.host_windows(table(rows)).x[0]
                self.assertEqual(self.figure(x, "log_alike_second"), want)

    def test_flow_model_shares(self):
        n = len(self.flows["flow"])
        codes = np.full(n, -1)
        scan = np.nonzero(self.flows["client_ip"] == SCANNER)[0]
        codes[scan[:10]] = 1
        codes[scan[10:20]] = 0
        x = features.host_windows(self.flows, codes).x
        row = x[np.nonzero(self.units.address == SCANNER)[0][0]]
        self.assertAlmostEqual(row[features.INDEX["flow_model_malicious"]], 0.5)
        self.assertAlmostEqual(row[features.INDEX["flow_model_judged"]], 20 / 30)

    def test_verdict_forms(self):
        flows = self.flows
        n = len(flows["flow"])
        key = flows["flow"][0]
        cases = [
            (None, [-1] * n),
            ({key: "Malicious"}, [1] + [-1] * (n - 1)),
            ([{"flow": key, "label": "Benign"}], [0] + [-1] * (n - 1)),
            (np.r_[0.9, 0.2, [np.nan] * (n - 2)], [1, 0] + [-1] * (n - 2)),
            (np.array(["Malicious", "", "Benign"] + [""] * (n - 3)), [1, -1, 0] + [-1] * (n - 3)),
        ]
        for verdicts, want in cases:
            with self.subTest(verdicts=str(verdicts)[:30]):
                self.assertEqual(features.flow_verdict_codes(verdicts, flows, n).tolist(), want)


class Merge(unittest.TestCase):
    def test_cases(self):
        scan, flood = findings.BEHAVIOURS.index("scan"), findings.BEHAVIOURS.index("flood")
        cases = [
            # (hosts, windows, malicious, behaviours, services) -> groups
            ("adjacent windows merge", [1, 1, 1], [0, 1, 2], [1, 1, 1], [scan] * 3, "aaa",
             [0, 0, 0]),
            ("a Benign window splits", [1, 1, 1], [0, 1, 2], [1, 0, 1], [scan] * 3, "aaa",
             [0, -1, 1]),
            ("a quiet minute is no gap", [1, 1], [0, 6], [1, 1], [scan] * 2, "aa", [0, 0]),
            ("longer is", [1, 1], [0, 7], [1, 1], [scan] * 2, "aa", [0, 1]),
            ("hosts never merge", [1, 2], [0, 1], [1, 1], [scan] * 2, "aa", [0, 1]),
            ("behaviour changes", [1, 1], [0, 1], [1, 1], [scan, flood], "aa", [0, 1]),
            ("a flood's service changes", [1, 1], [0, 1], [1, 1], [flood] * 2, "ab", [0, 1]),
            ("a scan's does not matter", [1, 1], [0, 1], [1, 1], [scan] * 2, "ab", [0, 0]),
        ]
        for name, host, window, mal, beh, svc, want in cases:
            with self.subTest(name):
                got = findings.merge_windows(np.array(host), np.array(window),
                                             np.array(mal, dtype=bool), np.array(beh), list(svc))
                self.assertEqual(got.tolist(), want)

    def test_unusual_windows_continue_the_finding_beside_them(self):
        scan, flood = findings.BEHAVIOURS.index("scan"), findings.BEHAVIOURS.index("flood")
        odd = findings.BEHAVIOURS.index("unusual")
        cases = [
            # (hosts, windows, malicious, behaviours, services) -> behaviours, services
            ("a scan's last probes", [1, 1], [0, 1], [1, 1], [scan, odd], "ab",
             [scan, scan], "aa"),
            ("one flow before a flood", [1, 1], [0, 1], [1, 1], [odd, flood], "ab",
             [flood, flood], "bb"),
            ("the one before wins", [1, 1, 1], [0, 1, 2], [1, 1, 1], [scan, odd, flood], "abc",
             [scan, scan, flood], "aac"),
            ("a Benign window between", [1, 1, 1], [0, 1, 2], [1, 0, 1], [scan, odd, odd],
             "abc", [scan, odd, odd], "abc"),
            ("a quiet stretch too long", [1, 1], [0, 7], [1, 1], [scan, odd], "ab",
             [scan, odd], "ab"),
            ("another host", [1, 2], [0, 1], [1, 1], [scan, odd], "ab", [scan, odd], "ab"),
        ]
        for name, host, window, mal, beh, svc, want_beh, want_svc in cases:
            with self.subTest(name):
                b, v = findings.carry_behaviour(np.array(host), np.array(window),
                                                np.array(mal, dtype=bool), np.array(beh),
                                                np.array(list(svc)))
                self.assertEqual((b.tolist(), "".join(v.tolist())), (want_beh, want_svc))


class Naming(unittest.TestCase):
    def test_behaviour_from_the_deciding_part_and_the_figures(self):
        # one feature per part, each window raises one part: the names follow, unless the
        # window's own figures do not show that behaviour
        parts = [model.Part(n, [f], [0.0], [1.0], [1.0], 0.0) for n, f in (
            ("scan", "log_failed_ports"), ("flood", "log_peak_1s"),
            ("guessing", "guess_evidence"), ("slow", "slow_evidence"))]
        hm = model.HostModel(parts)
        cases = [
            ("many failed ports", {"log_failed_ports": 30}, "scan"),
            ("more addresses than ports", {"log_failed_ports": 12, "log_failed_dsts": 40},
             "sweep"),
            ("many addresses that answered", {"log_failed_ports": 12, "log_dsts": 40}, "scan"),
            ("a scan of three ports", {"log_failed_ports": 3}, "unusual"),
            ("a busy second of many flows to one service",
             {"log_peak_1s": 50, "log_flows": 200, "top_share": 1.0}, "flood"),
            ("a busy second of few flows", {"log_peak_1s": 50, "log_flows": 5, "top_share": 1.0},
             "unusual"),
            ("a busy second over many services",
             {"log_peak_1s": 50, "log_flows": 200, "top_share": 0.01}, "unusual"),
            ("alike sessions", {"guess_evidence": 4.0, "log_top_flows_minute": 20},
             "password guessing"),
            ("slow flows", {"slow_evidence": 9.0, "share_slow": 0.8, "log_top_slow_whole": 20},
             "slow connections"),
            # the slow part scoring highest in a window of a few short flows beside the slow
            # ones its host holds open (the minute around it busy enough for guessing)
            ("a trickle beside held slow flows",
             {"slow_evidence": 2.0, "guess_evidence": 1.0, "log_top_flows_minute": 40,
              "log_flows": 4, "log_top_slow_whole": 40}, "slow connections"),
            ("a trickle of alike logins",
             {"slow_evidence": 2.0, "guess_evidence": 1.0, "log_top_flows_minute": 40,
              "log_flows": 4, "log_top_slow_whole": 40, "log_alike_minute": 12},
             "password guessing"),
            ("many short flows beside held slow flows",
             {"slow_evidence": 2.0, "guess_evidence": 1.0, "log_top_flows_minute": 40,
              "log_flows": 200, "log_top_slow_whole": 40}, "password guessing"),
        ]
        for name, figures, want in cases:
            with self.subTest(name):
                x = np.zeros((1, len(features.NAMES)))
                for f, v in figures.items():
                    x[0, features.INDEX[f]] = np.log1p(v) if f.startswith("log_") else v
                got = findings.BEHAVIOURS[findings.name_behaviours(hm, x)[0]]
                self.assertEqual(got, want)


class LabLabels(unittest.TestCase):
    def test_spans_pick_the_family(self):
        rows = [flow("10.0.0.9", 1000 + k, SERVER, 22, T0 + k * S) for k in range(6)]
        rows.append(flow(CLIENT, 2000, SERVER, 80, T0))
        rows.append(flow("10.0.0.77", 3000, SERVER, 80, T0))
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "run.labels")
            with open(path, "w") as f:
                f.write(f"# a run\n10.0.0.9 Malicious scan-syn {T0} {T0 + 2 * S}\n"
                        f"10.0.0.9 Malicious brute-ssh {T0 + 3 * S} {T0 + 4 * S}\n"
                        f"{CLIENT} Benign busy-client\n")
            label, family = lab.flow_families(table(rows), lab.read_labels(path))
            with open(path, "w") as f:
                f.write("10.0.0.9 Malicious scan-syn 12\n")
            with self.assertRaisesRegex(lab.LabError, "run.labels:1"):
                lab.read_labels(path)
        # seconds 0-2 scan, 3-4 guessing, 5 outside every span; an unlisted host: none
        self.assertEqual(family.tolist(),
                         ["scan-syn"] * 3 + ["brute-ssh"] * 2 + ["", "busy-client", ""])
        self.assertEqual(label.tolist(), [1, 1, 1, 1, 1, -1, 0, -1])


class FixedRules(unittest.TestCase):
    def test_scan_rule_counts_failed_ports(self):
        def run(ports, answered):
            rows = [flow(SCANNER, 40000 + k, SERVER, 1 + k, T0 + k * S,
                         bwd=(2, 100) if answered else (1, 0), bwd_rst=0 if answered else 1,
                         hs=1 if answered else 0) for k in range(ports)]
            r = evaluate.Run("r", table(rows), np.ones(ports, np.int8),
                             np.array(["scan-syn"] * ports))
            return bool(evaluate.fixed_rules(r)["scan (25 hosts on a port / 15 ports on a "
                                                "host, 5 min)"].all())
        self.assertEqual([run(15, False), run(14, False), run(15, True)], [True, False, False])


class Training(unittest.TestCase):
    def test_intercept_offsets(self):
        """An offset moves its behaviour's fitted intercept and nothing else, and the left-out
        cover of models trained once and moved is that of models trained with the offsets."""
        flows = table(lab_rows())
        client = flows["client_ip"]
        family = np.where(client == SCANNER, "scan-syn",
                          np.where(client == GUESSER, "brute-ssh", "web-short"))
        run = evaluate.Run("r", flows, (family != "web-short").astype(np.int8), family)
        run.units = features.host_windows(flows)
        families = sorted(set(family.tolist()))
        win = evaluate.Windows([run], families)
        offsets = {"guessing": 2.0, "scan": -1.0}
        plain = evaluate.train_model(win, win.y >= 0, evaluate.Setting(1.0, 4.0, 0.5), 10)
        moved = evaluate.train_model(win, win.y >= 0,
                                     evaluate.Setting(1.0, 4.0, 0.5, (), offsets), 10)
        for a, b in zip(plain.parts, moved.parts):
            self.assertAlmostEqual(b.intercept - a.intercept, offsets.get(a.name, 0.0))
            np.testing.assert_allclose(a.weight, b.weight)
        models = evaluate.lofo_models(win, evaluate.Setting(1.0, 4.0, 0.5), 10)
        once = evaluate.lofo([run], win, 1.0, 4.0, (0.5,), 10, (), offsets, models)[0.5]
        again = evaluate.lofo([run], win, 1.0, 4.0, (0.5,), 10, (), offsets)[0.5]
        self.assertTrue(np.any(once[0] >= 0))
        np.testing.assert_array_equal(once[0], again[0])


class Find(unittest.TestCase):
    # a model that flags many ports reset, or many alike sessions to one service
    PARTS = {"scan": ({"log_ports": 1.5, "share_server_rst": 1.0}, -5.0),
             "guessing": ({"top_repeat_similar": 3.0, "log_top_flows_minute": 1.0}, -5.0)}

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        write_model(os.path.join(self.tmp.name, "hosts"), self.PARTS)
        self.flows = table(lab_rows())

    def tearDown(self):
        self.tmp.cleanup()

    def test_findings(self):
        r = findings.find(self.flows, self.tmp.name)
        got = [(f.id, f.host, f.behaviour, f.flows, f.targets, f.ports, f.victims)
               for f in r.findings]
        self.assertEqual(got, [(1, SCANNER, "scan", 30, 1, 30, [SERVER]),
                               (2, GUESSER, "password guessing", 12, 1, 1, [SERVER])])
        client = self.flows["client_ip"]
        self.assertTrue(np.all(r.finding[client == SCANNER] == 1))
        self.assertTrue(np.all(r.finding[client == GUESSER] == 2))
        self.assertTrue(np.all(r.finding[client == CLIENT] == -1))
        scan = r.findings[0]
        self.assertEqual(scan.packets, 60)
        self.assertEqual(scan.start_ns, T0)
        self.assertEqual(scan.peak_flows_per_s, 15)
        self.assertEqual(scan.deciding[0], "log_ports")
        self.assertEqual(r.findings[1].service, f"{SERVER}:22/TCP")
        self.assertEqual(scan.service, "")  # a scan's ports are many: no one service

    def test_behaviour_needs_its_figures(self):
        # a scan model that flags a host touching few ports: its finding is "unusual"
        other = os.path.join(self.tmp.name, "other")
        write_model(other, {"scan": ({"log_ports": 2.0, "log_flows": 0.1}, -1.0)})
        r = findings.find(self.flows, other)
        named = {f.host: f.behaviour for f in r.findings}
        self.assertEqual(named[SCANNER], "scan")
        self.assertEqual(named[GUESSER], "unusual")

    def test_lone_flows_and_replies(self):
        """A host's only flow, or a window of one flow that shows no behaviour, is a finding
        by its flow's own shape only; a server's replies from the port it serves are none."""
        odd = os.path.join(self.tmp.name, "odd")
        write_model(odd, {"scan": ({"share_odd_first": 10.0, "log_dsts": 3.0}, -5.0),
                          "flood": ({"share_no_payload": 10.0}, -5.0)})
        web = "192.0.2.1"
        clients = [f"10.9.{k // 200}.{k % 200 + 1}" for k in range(400)]
        ack_flows = [flow(c, 20000 + k, web, 443, T0 + k * S // 50, dur=20, fwd=(30, 0),
                          bwd=(20, 0), flags=ACK) for k, c in enumerate(clients)]
        cases = [
            # clients of one flow each, seen mid-stream (first packet an ACK, no payload)
            ("one-flow clients", ack_flows, {}),
            # and the server's side of the same streams, keyed from the server: its replies
            ("the server's replies", ack_flows[:200] + [
                flow(web, 443, c, 30000 + k, T0 + k * S // 50, dur=20, fwd=(20, 0),
                     bwd=(30, 0), flags=ACK, client=web) for k, c in enumerate(clients[200:])],
             {}),
            # one flow of 900 packets in half a second, no handshake: a flood by its shape
            ("a one-flow flood", [flow(SCANNER, 7777, SERVER, 53, T0, dur=0.5, fwd=(900, 0),
                                       proto="UDP", flags=0)], {SCANNER: "flood"}),
            # a download its client reset at the end: one flow, no behaviour
            ("a reset download", [flow(CLIENT, 33000, SERVER, 8000, T0, dur=15,
                                       fwd=(500, 90), bwd=(2400, 3_400_000), hs=1,
                                       fwd_rst=1, flags=ACK)] + [
                flow(CLIENT, 33001 + k, SERVER, 8000, T0 + 20 * S + k * S, dur=1,
                     fwd=(5, 90), bwd=(40, 40000), hs=1) for k in range(3)], {}),
        ]
        for name, rows, want in cases:
            with self.subTest(name):
                rows = sorted(rows, key=lambda r: r["first_ns"])
                r = findings.find(table(rows), odd)
                self.assertEqual({f.host: f.behaviour for f in r.findings}, want)

    def test_findings_reach_the_servers_flows_around_them(self):
        """A flood's finding covers its host's flows to the flooded server, any port, up to a
        minute before and after its windows; not those to another server or later."""
        flood = os.path.join(self.tmp.name, "flood")
        write_model(flood, {"flood": ({"log_flows": 3.0}, -10.0)})
        other = "10.0.0.99"
        rows = [flow(SCANNER, 1000 + k, SERVER, 8000, T0 + 8 * S + k * S // 4, hs=1,
                     bwd=(1, 0)) for k in range(3)]                        # edge, window 0
        rows += [flow(SCANNER, 2000 + k, SERVER, 80, T0 + 10 * S + k * S // 20, hs=1,
                      bwd=(1, 0)) for k in range(100)]                     # the flood, window 1
        rows += [flow(SCANNER, 3000 + k, SERVER, 80, T0 + 35 * S + k * S, hs=1, bwd=(1, 0))
                 for k in range(2)]                                        # its tail, window 3
        rows += [flow(SCANNER, 4000, other, 80, T0 + 36 * S, hs=1, bwd=(1, 0)),   # elsewhere
                 flow(SCANNER, 4001, SERVER, 80, T0 + 95 * S, hs=1, bwd=(1, 0))]  # too late
        rows.sort(key=lambda r: r["first_ns"])
        flows = table(rows)
        r = findings.find(flows, flood)
        self.assertEqual([(f.behaviour, f.flows) for f in r.findings], [("flood", 105)])
        covered = r.finding >= 0
        self.assertEqual(covered.sum(), 105)
        self.assertFalse(covered[flows["dst_ip"] == other].any())
        self.assertFalse(covered[flows["first_ns"] == T0 + 95 * S].any())

    def test_empty_table(self):
        r = findings.find(table([]), os.path.join(self.tmp.name, "hosts"))
        self.assertEqual((r.findings, r.finding.tolist()), ([], []))

    def test_bad_model_files(self):
        d = os.path.join(self.tmp.name, "bad")
        os.makedirs(d)
        cases = [("features.txt", "scan log_flows 0 1\n", "behaviour name centre spread weight"),
                 ("features.txt", "scan log_flows 0 0 1\n", "spread must be positive"),
                 ("features.txt", "scan no_such 0 1 1\n", "unknown host features"),
                 ("features.txt", "sweeping log_flows 0 1 1\n", "unknown behaviours"),
                 ("model.txt", "intercept x\n", "key number"),
                 ("model.txt", "threshold 0.5\n", "an intercept per behaviour: scan")]
        for name, text, message in cases:
            with self.subTest(text=text):
                write_model(d, {"scan": ({"log_flows": 1.0}, 0.0)})
                with open(os.path.join(d, name), "w") as f:
                    f.write(text)
                with self.assertRaisesRegex(model.ModelError, message):
                    findings.find(self.flows, d)
        with self.assertRaisesRegex(model.ModelError, "cannot read"):
            findings.find(self.flows, os.path.join(self.tmp.name, "none"))


if __name__ == "__main__":
    unittest.main()
