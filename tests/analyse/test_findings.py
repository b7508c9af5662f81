#!/usr/bin/env python3
"""flowanalyzer-analyse end to end on a capture crafted here of one network: a port scan, a
burst of password guessing against ssh, and a busy benign client (a browser's burst of web
connections, DNS lookups, a file copy of many packets and an interactive ssh session). The
findings and every flow's counts in flows.csv and verdicts.csv are checked against what the
capture was made of.

    test_findings.py BUILD_DIR
"""

import csv
import json
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
from test_analyse import ANALYSE, ENV, ROOT, ether, ipv4, png_is_not_blank, write_pcap  # noqa: E402

SERVER, RESOLVER = "10.0.0.2", "10.0.0.3"
SCANNER, GUESSER, CLIENT = "198.51.100.7", "203.0.113.9", "10.0.0.50"
SYN, FIN, RST, PSH, ACK = 0x02, 0x01, 0x04, 0x08, 0x10
T0 = 1_700_000_000 * 10**9
MS = 10**6
GUESSES = 60


def tcp(src, dst, sport, dport, flags, n=0):
    header = struct.pack("!HHIIBBHHH", sport, dport, 1, 1 if flags & ACK else 0, 0x50, flags,
                         65535, 0, 0)
    return ether(ipv4(src, dst, 6, header + bytes(n)))


def udp(src, dst, sport, dport, n):
    return ether(ipv4(src, dst, 17, struct.pack("!HHHH", sport, dport, 8 + n, 0) + bytes(n)))


class Capture:
    """Frames with their times, and what each flow was made of (the independent count)."""

    def __init__(self):
        self.frames = []
        self.flows = {}  # (client, client port, server, server port, proto) -> facts

    def flow(self, client, cport, server, sport, proto, starter):
        return self.flows.setdefault((client, cport, server, sport, proto),
                                     {"packets": 0, "client_packets": 0, "starter": starter})

    def send(self, t, key, from_client, frame):
        self.frames.append((t, frame))
        facts = self.flows[key]
        facts["packets"] += 1
        facts["client_packets"] += from_client

    def session(self, t, client, cport, server, sport, exchanges, up, down, gap,
                server_closes=False):
        """A TCP session: handshake, exchanges of up/down payload bytes gap ns apart (up and
        down: a number, or a list of one per exchange), close (by the server when
        server_closes). Returns the time after it."""
        key = (client, cport, server, sport, 6)
        self.flow(*key, starter=client)
        c = lambda flags, n=0: tcp(client, server, cport, sport, flags, n)  # noqa: E731
        s = lambda flags, n=0: tcp(server, client, sport, cport, flags, n)  # noqa: E731
        for frame, mine in ((c(SYN), 1), (s(SYN | ACK), 0), (c(ACK), 1)):
            self.send(t, key, mine, frame)
            t += MS // 5
        ups = up if isinstance(up, list) else [up] * exchanges
        downs = down if isinstance(down, list) else [down] * exchanges
        for k in range(exchanges):
            self.send(t, key, 1, c(PSH | ACK, ups[k]))
            t += MS // 2
            self.send(t, key, 0, s(PSH | ACK, downs[k]))
            t += gap
        close = ((s(FIN | ACK), 0), (c(FIN | ACK), 1), (s(ACK), 0)) if server_closes else (
            (c(FIN | ACK), 1), (s(FIN | ACK), 0), (c(ACK), 1))
        for frame, mine in close:
            self.send(t, key, mine, frame)
            t += MS // 5
        return t


def craft(rng):
    cap = Capture()
    # The scan: a SYN to each of 1,024 ports within about 3 s; closed ports answer with a
    # reset, a few open ones with SYN+ACK, which the scanner resets.
    t = T0 + 20 * 10**9
    for port in range(1, 1025):
        key = (SCANNER, 40000, SERVER, port, 6)
        cap.flow(*key, starter=SCANNER)
        cap.send(t, key, 1, tcp(SCANNER, SERVER, 40000, port, SYN))
        if port in (22, 80, 443):
            cap.send(t + 100_000, key, 0, tcp(SERVER, SCANNER, port, 40000, SYN | ACK))
            cap.send(t + 200_000, key, 1, tcp(SCANNER, SERVER, 40000, port, RST))
        else:
            cap.send(t + 100_000, key, 0, tcp(SERVER, SCANNER, port, 40000, RST | ACK))
        t += 3 * MS
    # The password guessing: 60 ssh sessions one after another within a minute, each the
    # same exchanges (banners, key exchange, three refused passwords), each ended by the
    # server.
    t = T0 + 30 * 10**9
    for k in range(GUESSES):
        up = [rng.randint(30, 40), 1500, 48, 16] + [rng.randint(90, 110) for _ in range(3)]
        down = [rng.randint(30, 40), 1100, 1000, 16] + [rng.randint(50, 70) for _ in range(3)]
        t = cap.session(t, GUESSER, 50000 + k, SERVER, 22, 7, up, down, 40 * MS,
                        server_closes=True) + 300 * MS
    # The busy benign client, all through the capture: a browser's burst of 30 connections,
    # DNS lookups now and then, a file copy of 600 packets, an interactive ssh session.
    t = T0 + 5 * 10**9
    for k in range(30):
        cap.session(t + k * 2 * MS, CLIENT, 42000 + k, SERVER, 80, rng.randint(2, 6), 400,
                    rng.randint(3000, 9000), 5 * MS)
    for k in range(25):
        key = (CLIENT, 33000 + k, RESOLVER, 53, 17)
        cap.flow(*key, starter=CLIENT)
        at = T0 + k * 3 * 10**9 + rng.randint(0, 10**9)
        cap.send(at, key, 1, udp(CLIENT, RESOLVER, 33000 + k, 53, 40))
        cap.send(at + MS, key, 0, udp(RESOLVER, CLIENT, 53, 33000 + k, 120))
    cap.session(T0 + 10 * 10**9, CLIENT, 45000, SERVER, 873, 299, 60, 1400, 20 * MS)
    cap.session(T0 + 2 * 10**9, CLIENT, 46000, SERVER, 22, 60, 40, 200, 900 * MS)
    cap.frames.sort(key=lambda f: f[0])
    return cap


def read_csv(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


class Findings(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="analyse-findings-")
        cls.cap = craft(random.Random(7))
        path = os.path.join(cls.tmp, "net.pcap")
        write_pcap(path, cls.cap.frames)
        cls.proc = subprocess.run([ANALYSE, "-o", os.path.join(cls.tmp, "out"), path],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                  env=ENV, stdin=subprocess.DEVNULL, timeout=600)
        cls.work = os.path.join(cls.tmp, "out", "net")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_the_flows_table_counts_what_was_sent(self):
        self.assertEqual(self.proc.returncode, 0, self.proc.stderr)
        rows = read_csv(os.path.join(self.work, "flows.csv"))
        got = {(r["client_ip"], int(r["client_port"]),
                r["dst_ip"] if r["client_ip"] == r["src_ip"] else r["src_ip"],
                int(r["dst_port"] if r["client_ip"] == r["src_ip"] else r["src_port"]),
                6 if r["protocol"] == "TCP" else 17): r for r in rows}
        self.assertEqual(set(got), set(self.cap.flows))
        for key, facts in self.cap.flows.items():
            r = got[key]
            self.assertEqual(int(r["packets"]), facts["packets"], key)
            sent = int(r["fwd_packets"] if r["src_ip"] == key[0] else r["bwd_packets"])
            self.assertEqual(sent, facts["client_packets"], key)
        per_client = {}
        for key in self.cap.flows:
            per_client[key[0]] = per_client.get(key[0], 0) + 1
        self.assertEqual(per_client, {SCANNER: 1024, GUESSER: GUESSES, CLIENT: 57})
        self.assertIn(f"{len(rows):,} flows", self.proc.stdout)
        with open(os.path.join(self.work, "flows.jsonl")) as f:
            objects = [json.loads(line) for line in f]
        self.assertEqual([o["flow"] for o in objects], [r["flow"] for r in rows])
        self.assertEqual([o["packets"] for o in objects], [int(r["packets"]) for r in rows])

    def test_verdicts_give_real_totals_and_the_capped_figures_apart(self):
        rows = {r["flow"]: r for r in read_csv(os.path.join(self.work, "verdicts.csv"))}
        copy = next(r for r in rows.values() if r["dst_port"].startswith("873"))
        self.assertEqual(copy["packets"], str(6 + 2 * 299))  # handshake, exchanges, close
        self.assertEqual(copy["stats_packets"], "83")
        self.assertLess(float(copy["stats_duration_s"]), float(copy["duration_s"]))
        table = {r["flow"]: r for r in read_csv(os.path.join(self.work, "flows.csv"))}
        for key, r in rows.items():
            self.assertEqual(r["finding"], table[key]["finding"], key)

    def test_findings_name_the_attackers_and_only_them(self):
        findings = read_csv(os.path.join(self.work, "findings.csv"))
        hosts = {f["host"] for f in findings}
        self.assertIn(SCANNER, hosts)
        self.assertNotIn(CLIENT, hosts)
        scan = [f for f in findings if f["host"] == SCANNER]
        self.assertEqual(sum(int(f["flows"]) for f in scan), 1024)
        self.assertEqual({f["targets"] for f in scan}, {"1"})
        self.assertEqual(sum(int(f["ports"]) for f in scan), 1024)
        self.assertEqual(sum(int(f["packets"]) for f in scan),
                         sum(v["packets"] for k, v in self.cap.flows.items() if k[0] == SCANNER))
        # flows.csv: every flow of a host with a finding is covered by one of its findings
        # and Malicious; the benign client's flows by none.
        ids = {f["id"]: f["host"] for f in findings}
        for r in read_csv(os.path.join(self.work, "flows.csv")):
            if r["client_ip"] in hosts:
                self.assertEqual(ids.get(r["finding"]), r["client_ip"], r["flow"])
                self.assertEqual(r["label"], "Malicious")
            else:
                self.assertEqual(r["finding"], "", r["flow"])
        with open(os.path.join(self.work, "findings.jsonl")) as f:
            self.assertEqual([json.loads(line)["id"] for line in f],
                             [int(f["id"]) for f in findings])
        # The summary names the findings before the flow counts.
        out = self.proc.stdout
        self.assertLess(out.index(f"  {SCANNER}: "), out.index("packets (padded to"))
        self.assertIn(f"  {SCANNER}: port scan of {SERVER}, 1,024 ports in 3.1 s\n", out)
        self.assertEqual([f["behaviour"] for f in scan], ["scan"])

    def test_the_password_guessing_is_found(self):
        findings = read_csv(os.path.join(self.work, "findings.csv"))
        guess = [f for f in findings if f["host"] == GUESSER]
        self.assertEqual([f["behaviour"] for f in guess], ["password guessing"])
        self.assertEqual(sum(int(f["flows"]) for f in guess), GUESSES)

    def test_threshold_sets_the_flow_labels(self):
        # A threshold between the probabilities the default run gave.
        ps = sorted(float(r["probability"])
                    for r in read_csv(os.path.join(self.work, "verdicts.csv")))
        threshold = float(f"{ps[len(ps) // 2]:.6f}")
        out = os.path.join(self.tmp, "threshold")
        r = subprocess.run([ANALYSE, "--threshold", str(threshold), "-o", out,
                            os.path.join(self.tmp, "net.pcap")], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True, env=ENV, stdin=subprocess.DEVNULL,
                           timeout=600)
        self.assertEqual(r.returncode, 0, r.stderr)
        rows = read_csv(os.path.join(out, "net", "verdicts.csv"))
        self.assertTrue(rows)
        for row in rows:
            p = float(row["probability"])
            self.assertEqual(row["label"], "Malicious" if p >= threshold else "Benign", row["flow"])
        malicious = sum(row["label"] == "Malicious" for row in rows)
        self.assertTrue(0 < malicious < len(rows), malicious)  # the threshold splits them
        self.assertIn(f"{len(rows)} judged: {malicious} Malicious", r.stdout)
        with open(os.path.join(out, "net", "report.html"), encoding="utf-8") as f:
            self.assertIn(f'id="count-threshold">{threshold:g}<', f.read())
        r = subprocess.run([ANALYSE, "--threshold", "1.5", os.path.join(self.tmp, "net.pcap")],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=ENV)
        self.assertEqual(r.returncode, 2)
        self.assertIn("--threshold needs a probability from 0 to 1", r.stderr)

    def test_a_broken_host_model_is_named(self):
        model = os.path.join(self.tmp, "broken-model")
        shutil.copytree(os.path.join(ROOT, "ml", "parameters"), model)
        with open(os.path.join(model, "hosts", "model.txt"), "w") as f:
            f.write("intercept flood\n")
        r = subprocess.run([ANALYSE, "--model", model, "-o", os.path.join(self.tmp, "broken"),
                            os.path.join(self.tmp, "net.pcap")], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True, env=ENV, stdin=subprocess.DEVNULL,
                           timeout=600)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn(os.path.join(model, "hosts"), r.stderr)
        self.assertNotIn("Traceback", r.stderr)

    def test_together_joins_the_parts_of_a_split_capture(self):
        cut = T0 + 21_500 * MS  # in the middle of the scan
        parts = []
        for name, keep in (("part-a", lambda t: t < cut), ("part-b", lambda t: t >= cut)):
            parts.append(os.path.join(self.tmp, f"{name}.pcap"))
            write_pcap(parts[-1], [f for f in self.cap.frames if keep(f[0])])
        out = os.path.join(self.tmp, "together")
        r = subprocess.run([ANALYSE, "--together", "-o", out] + parts, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True, env=ENV,
                           stdin=subprocess.DEVNULL, timeout=600)
        self.assertEqual(r.returncode, 0, r.stderr)
        scan = [f for f in read_csv(os.path.join(out, "findings.csv")) if f["host"] == SCANNER]
        self.assertEqual([(f["flows"], f["ports"], f["captures"]) for f in scan],
                         [("1024", "1024", "part-a part-b")])
        alone = [sum(int(f["flows"]) for f in read_csv(os.path.join(out, n, "findings.csv"))
                     if f["host"] == SCANNER) for n in ("part-a", "part-b")]
        self.assertEqual(sum(alone), 1024)
        self.assertTrue(all(0 < n < 1024 for n in alone), alone)
        # A flow on both sides of the cut is a flow of each part.
        flows = sum(len(read_csv(os.path.join(out, n, "flows.csv"))) for n in ("part-a", "part-b"))
        self.assertGreater(flows, 1121)
        self.assertIn(f"together: 2 captures, {flows:,} flows", r.stdout)

    def test_report_starts_with_the_findings_and_fits_any_width(self):
        browser = shutil.which("chromium")
        if browser is None:
            self.skipTest("no chromium")
        page = os.path.join(self.work, "report.html")
        with open(page, encoding="utf-8") as f:
            text = f.read()
        self.assertLess(text.index("<h2>Findings ("), text.index("<h2>Flows</h2>"))
        self.assertIn("a flow is Malicious from a probability of", text)
        # A copy that measures itself: the widest the page gets against the window's width.
        probe = os.path.join(self.tmp, "probe.html")
        with open(probe, "w", encoding="utf-8") as f:
            f.write(text.replace("</body>", "<script>document.body.setAttribute('data-width',"
                                 " document.documentElement.scrollWidth + ' ' + innerWidth)"
                                 "</script></body>"))
        flags = ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync",
                 "--user-data-dir=" + os.path.join(self.tmp, "chromium-profile")]
        if os.geteuid() == 0:
            flags.append("--no-sandbox")
        for width in (1280, 800, 480):
            with self.subTest(width=width):
                dom = subprocess.run([browser, *flags, f"--window-size={width},900", "--dump-dom",
                                      "file://" + probe], stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True, timeout=120).stdout
                m = re.search(r'data-width="(\d+) (\d+)"', dom)
                self.assertIsNotNone(m, dom[:300])
                self.assertLessEqual(int(m.group(1)), int(m.group(2)))
                self.assertEqual(len(re.findall(r'<tr><td><a href="#finding-', dom)),
                                 len(read_csv(os.path.join(self.work, "findings.csv"))))
        shot = os.path.join(self.tmp, "findings.png")
        subprocess.run([browser, *flags, "--window-size=900,2000", "--screenshot=" + shot,
                        "file://" + page], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=120)
        self.assertTrue(png_is_not_blank(shot))
        keep = os.environ.get("ANALYSE_TEST_SCREENSHOT")
        if keep:
            shutil.copy(shot, keep)


if __name__ == "__main__":
    if not os.path.exists(ANALYSE):
        print(f"no front door at {ANALYSE}: give the build directory", file=sys.stderr)
        sys.exit(2)
    unittest.main(verbosity=2)
