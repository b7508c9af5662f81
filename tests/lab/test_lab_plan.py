#!/usr/bin/env python3
"""Tests of the broad lab's plan and labels, without root and without a run: the labels files
with spans (lab/tools/lablabels.py), the check of a run's capture against its labels on a
crafted capture, and the plan of the busy, serial and slow hosts (lab/broad.sh --plan), whose
every family and activity must be one that lab/families.sh runs."""

import os
import struct
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
LAB = os.path.join(os.path.dirname(os.path.dirname(HERE)), "lab")
sys.path.insert(0, os.path.join(LAB, "tools"))

import lablabels  # noqa: E402

SPANS = """\
# LAB_SUBNET=1 lab/broad.sh broad-1 101
# address label family [start_ns end_ns]
10.77.1.21 Benign web-short
10.77.1.41 Benign busy-client  # poller,mail
10.77.1.121 Malicious brute-ssh 1000 2000
10.77.1.121 Malicious flood-syn 2500 3000
"""


class LabelsTest(unittest.TestCase):
    def test_lines_with_and_without_spans(self):
        self.assertEqual(lablabels.parse(SPANS.splitlines()), [
            ("10.77.1.21", "Benign", "web-short", None, None),
            ("10.77.1.41", "Benign", "busy-client", None, None),
            ("10.77.1.121", "Malicious", "brute-ssh", 1000, 2000),
            ("10.77.1.121", "Malicious", "flood-syn", 2500, 3000)])

    def test_malformed_files_are_refused_with_the_line(self):
        cases = [
            ("10.0.0.1 Evil scan-syn", "t:1: expected"),
            ("10.0.0.1 Malicious", "t:1: expected"),
            ("10.0.0.1 Malicious scan-syn 5", "t:1: expected"),
            ("10.0.0.300 Malicious scan-syn", "t:1: not an IPv4"),
            ("10.0.0.1 Malicious scan-syn 5 x", "t:1: a span is two integers"),
            ("10.0.0.1 Malicious scan-syn 9 5", "t:1: the span ends before"),
            ("10.0.0.1 Malicious scan-syn\n10.0.0.1 Malicious flood-syn 1 2", "needs a span"),
            ("10.0.0.1 Malicious a 1 5\n10.0.0.1 Malicious b 5 9", "overlapping spans"),
        ]
        for text, message in cases:
            with self.subTest(text=text):
                with self.assertRaises(lablabels.LabelsError) as e:
                    lablabels.parse(text.splitlines(), "t")
                self.assertIn(message, str(e.exception))

    def test_a_flow_belongs_to_the_span_of_its_first_packet(self):
        own = [e for e in lablabels.parse(SPANS.splitlines()) if e[0] == "10.77.1.121"]
        for first_ns, family in [(1000, "brute-ssh"), (2000, "brute-ssh"), (2200, None),
                                 (2500, "flood-syn"), (999, None), (3001, None)]:
            e = lablabels.line_for(own, first_ns)
            self.assertEqual(e and e[2], family, first_ns)
        whole = [e for e in lablabels.parse(SPANS.splitlines()) if e[0] == "10.77.1.21"]
        self.assertEqual(lablabels.line_for(whole, 5)[2], "web-short")


def frame(src, dst, proto, sport, dport, fragment=0, vlan=False):
    ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 28, 0, fragment, 64, proto, 0,
                     bytes(map(int, src.split("."))), bytes(map(int, dst.split("."))))
    l4 = struct.pack(">HHI", sport, dport, 0)
    tag = struct.pack(">HH", 0x8100, 5) if vlan else b""
    return b"\x02" * 6 + b"\x04" * 6 + tag + b"\x08\x00" + ip + l4


def pcap(packets, nano=True):
    """A classic pcap: packets are (seconds, fraction, frame)."""
    out = [struct.pack("<IHHiIII", 0xA1B23C4D if nano else 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1)]
    for sec, frac, data in packets:
        out.append(struct.pack("<IIII", sec, frac, len(data), len(data)) + data)
    return b"".join(out)


A, B, SRV = "10.77.1.121", "10.77.1.21", "10.77.1.10"


class CheckTest(unittest.TestCase):
    def write(self, name, data):
        path = os.path.join(self.dir.name, name)
        with open(path, "wb" if isinstance(data, bytes) else "w") as f:
            f.write(data)
        return path

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def test_flows_are_counted_for_their_starter_in_the_span_of_their_first_packet(self):
        packets = [
            (0, 1500, frame(A, SRV, 6, 40000, 22)),             # brute-ssh span
            (0, 1600, frame(SRV, A, 6, 22, 40000)),             # its reply: the same flow
            (0, 1700, frame(A, SRV, 6, 40001, 22, vlan=True)),  # a tagged frame, a new flow
            (0, 2200, frame(A, SRV, 17, 5000, 53)),             # between the spans
            (0, 2600, frame(A, SRV, 17, 5001, 53)),             # flood-syn span
            (0, 2700, frame(A, SRV, 17, 5002, 53, fragment=0x0010)),  # a later fragment
            (0, 2800, frame(SRV, B, 6, 80, 41000)),             # started by the server
            (0, 2900, frame(B, SRV, 6, 41000, 80)),             # so not B's
        ]
        labels = SPANS.replace("10.77.1.41 Benign busy-client  # poller,mail\n", "")
        cap = self.write("run.pcap", pcap(packets))
        self.write("run.labels", labels)
        report, problems = lablabels.check(cap, os.path.join(self.dir.name, "run.labels"))
        self.assertEqual(report, ["10.77.1.21 Benign web-short 0 flows",
                                  "10.77.1.121 Malicious brute-ssh 2 flows 0.0 s",
                                  "10.77.1.121 Malicious flood-syn 1 flows 0.0 s",
                                  "10.77.1.121 1 flows outside its spans"])
        self.assertEqual(problems, ["10.77.1.21 (web-short) has no flow in the capture"])

    def test_microsecond_stamps_and_the_command_status(self):
        cap = self.write("lo.pcap", pcap([(1, 2, frame(B, SRV, 6, 1, 80))], nano=False))
        self.assertEqual(lablabels.flows(cap), [(B, 1_000_002_000)])
        labels = self.write("lo.labels", f"{B} Benign web-short\n")
        tool = os.path.join(LAB, "tools", "lablabels.py")
        ok = subprocess.run([sys.executable, tool, "check", cap, labels], capture_output=True)
        self.assertEqual((ok.returncode, ok.stdout),
                         (0, f"{B} Benign web-short 1 flows\n".encode()))
        bad = self.write("bad.pcap", b"\x0a\x0d\x0d\x0a" + bytes(40))
        failed = subprocess.run([sys.executable, tool, "check", bad, labels], capture_output=True)
        self.assertEqual(failed.returncode, 1)
        self.assertIn(b"not a classic pcap file", failed.stderr)


def run(*args, env=None):
    return subprocess.run(["bash", *args], capture_output=True, text=True, check=True,
                          env=dict(os.environ, **(env or {}))).stdout


class PlanTest(unittest.TestCase):
    BURSTS = {"web-burst", "backup", "poller", "resolver"}
    GROUPS = [{"brute-ssh", "brute-http", "brute-kv", "brute-ftp", "brute-smtp"},
              {"flood-syn", "flood-flags", "flood-udp", "flood-nping", "request-flood",
               "connect-flood"},
              {"scan-syn", "scan-connect", "scan-flags", "scan-udp", "scan-version"},
              {"slow-http", "slow-tcp"}]

    @classmethod
    def setUpClass(cls):
        cls.runnable = set(run(os.path.join(LAB, "families.sh"), "--list").split())
        cls.families = dict(line.split() for line in
                            run(os.path.join(LAB, "broad.sh"), "--families").splitlines())

    def plan(self, seed, subnet="7"):
        text = run(os.path.join(LAB, "broad.sh"), "--plan", str(seed), env={"LAB_SUBNET": subnet})
        return [line.split() for line in text.splitlines()]

    def test_every_family_of_the_lab_is_one_that_families_sh_runs(self):
        self.assertLessEqual(set(self.families), self.runnable)
        self.assertEqual(self.families["busy-client"], "Benign")
        self.assertEqual(self.families["brute-slow"], "Malicious")

    def test_the_plan_of_a_seed(self):
        mixes = set()
        for seed in (101, 102, 124):
            with self.subTest(seed=seed):
                plan = self.plan(seed)
                self.assertEqual(plan, self.plan(seed))  # the seed fixes it
                addresses = [p[1] for p in plan]
                self.assertEqual(len(set(addresses)), len(addresses))
                self.assertTrue(all(a.startswith("10.77.7.") for a in addresses))
                busy = [p for p in plan if p[3].startswith("busy-client:")]
                serial = [p for p in plan if p[3].startswith("serial:")]
                self.assertEqual(len(busy), 4)
                self.assertEqual(len(serial), 3)
                self.assertIn(["g0", "10.77.7.124", "Malicious", "brute-slow", "-"], plan)
                firsts = []
                for _, _, label, kinds, link in busy:
                    mix = kinds.split(":", 1)[1].split(",")
                    self.assertEqual(label, "Benign")
                    self.assertEqual(len(mix), len(set(mix)), mix)
                    self.assertLessEqual(set(mix), self.runnable)
                    self.assertGreaterEqual(len(set(mix) - self.BURSTS), 4, mix)
                    self.assertRegex(link, r"^(-|\d+mbit)$")
                    firsts.append(mix[0])
                    mixes.add(kinds)
                self.assertEqual(set(firsts), self.BURSTS)  # each burst on one busy host
                for _, _, label, kinds, _ in serial:
                    fams = kinds.split(":", 1)[1].split(",")
                    self.assertEqual(label, "Malicious")
                    self.assertEqual(len(fams), 3)
                    groups = [next(i for i, g in enumerate(self.GROUPS) if f in g) for f in fams]
                    self.assertEqual(len(set(groups)), 3, fams)
                    self.assertTrue(all(self.families[f] == "Malicious" for f in fams))
        self.assertEqual(len(mixes), 12)  # the seed draws different mixes


class FamiliesErrorsTest(unittest.TestCase):
    """families.sh stops at its own errors but not at its tools' failures: on a PATH of a few
    system tools and stand-ins that fail, with a deadline two seconds away (no traffic)."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.bin = os.path.join(self.dir.name, "bin")
        os.makedirs(os.path.join(self.dir.name, "run"))
        os.makedirs(self.bin)
        for tool in ("bash", "timeout", "date", "seq", "sleep", "dirname"):
            found = next(os.path.join(d, tool) for d in ("/usr/bin", "/bin")
                         if os.path.exists(os.path.join(d, tool)))
            os.symlink(found, os.path.join(self.bin, tool))

    def fake(self, tool):  # a stand-in that fails as a tool does against a dead server
        path = os.path.join(self.bin, tool)
        with open(path, "w") as f:
            f.write("#!/bin/bash\nexit 7\n")
        os.chmod(path, 0o755)

    def family(self, name, deadline=2):
        env = {"PATH": self.bin, "LAB_WEB2": "127.0.0.2", "LAB_DATA": "127.0.0.3"}
        if deadline is not None:
            env["LAB_DEADLINE"] = str(int(time.time()) + deadline)
        return subprocess.run([os.path.join(self.bin, "bash"), os.path.join(LAB, "families.sh"),
                               name, "127.0.0.1", "127.0.0.1", "1", "python3", self.dir.name],
                              capture_output=True, text=True, env=env, timeout=60)

    def test_statuses(self):
        self.fake("curl")
        self.fake("wget")
        cases = [
            ("web-short", 0, ""),          # every curl fails; the deadline ends the family
            ("busy-client:web-short,web-session", 0, ""),
            ("dns-udp", 127, "families.sh: dns-udp: cannot run dig"),  # no dig on the PATH
            ("busy-client:web-short,dns-udp", 127, "cannot run dig"),   # an activity fails
            ("busy-client:web-short,nothing", 2, "unknown activity nothing"),
            ("no-such-family", 2, "unknown family no-such-family"),
        ]
        for name, status, message in cases:
            with self.subTest(family=name):
                started = time.monotonic()
                proc = self.family(name)
                self.assertEqual(proc.returncode, status, proc.stderr)
                self.assertIn(message, proc.stderr)
                self.assertLess(time.monotonic() - started, 15)

    def test_a_missing_scratch_directory_is_an_error(self):
        os.rmdir(os.path.join(self.dir.name, "run"))
        proc = self.family("web-short")
        self.assertEqual(proc.returncode, 1)
        self.assertIn("no directory", proc.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
