#!/usr/bin/env python3
"""End-to-end tests of flowanalyzer-analyse on captures made here: a short one, one past a
checkpoint, a pcapng, a Linux cooked v2 one, three at once through GNU parallel, standard
input, an installed copy, and report.html in headless Chromium.

    test_analyse.py BUILD_DIR

Every verdicts.csv is compared with the analyser's own log kept beside it; the padded run's
flows are compared with a run of the bare analyser on the same capture padded here by hand.
"""

import csv
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

BUILD = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else os.environ.get("BUILD", "")
HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
ANALYSE = os.path.join(BUILD, "flowanalyzer-analyse")
BINARY = os.path.join(BUILD, "flowanalyzer")
MODEL = os.path.join(ROOT, "ml", "parameters")
ENV = dict(os.environ, TZ="UTC")


# ---------------------------------------------------------------------------------------------
# Crafted captures


def checksum(header):
    s = sum(struct.unpack(f"!{len(header) // 2}H", header))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return (~s) & 0xFFFF


def ipv4(src, dst, proto, payload):
    h = bytearray(struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(payload), 0, 0, 64, proto, 0,
                              bytes(map(int, src.split("."))), bytes(map(int, dst.split(".")))))
    struct.pack_into("!H", h, 10, checksum(bytes(h)))
    return bytes(h) + payload


def udp(src, dst, sport, dport, n=0):
    return ipv4(src, dst, 17, struct.pack("!HHHH", sport, dport, 8 + n, 0) + bytes(n))


def tcp(src, dst, sport, dport, n=0):
    return ipv4(src, dst, 6, struct.pack("!HHIIBBHHH", sport, dport, 1, 0, 0x50, 0x18, 1024, 0, 0)
                + bytes(n))


def ether(ip, etype=0x0800):
    return bytes([2, 0, 0, 0, 0, 2, 2, 0, 0, 0, 0, 1]) + struct.pack("!H", etype) + ip


ARP = ether(bytes([0, 1, 8, 0, 6, 4, 0, 1]) + bytes(20), 0x0806)


def sll2(ip):
    return struct.pack("!HHIHBB8s", 0x0800, 0, 3, 1, 0, 6, bytes(8)) + ip


def flows_frames(flows, t0=1700000000):
    """flows: (frame maker, packets, size step); interleaved, one packet per flow in turn, a
    millisecond apart. Returns [(ns time, frame)]."""
    out, t, left = [], t0 * 10**9, [n for _, n, _ in flows]
    while any(left):
        for i, (make, n, step) in enumerate(flows):
            if left[i]:
                out.append((t, make(n - left[i], step)))
                left[i] -= 1
                t += 1_000_000
    return out


def write_pcap(path, records, link=1):
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B23C4D, 2, 4, 0, 0, 262144, link))
        for ns, frame in records:
            f.write(struct.pack("<IIII", ns // 10**9, ns % 10**9, len(frame), len(frame)) + frame)


def write_pcapng(path, records, link=1):
    def block(kind, body):
        body += bytes(-len(body) % 4)
        return struct.pack("<II", kind, len(body) + 12) + body + struct.pack("<I", len(body) + 12)
    with open(path, "wb") as f:
        f.write(block(0x0A0D0D0A, struct.pack("<IHHq", 0x1A2B3C4D, 1, 0, -1)))
        tsresol = struct.pack("<HHB3x", 9, 1, 9) + struct.pack("<HH", 0, 0)  # nanoseconds
        f.write(block(1, struct.pack("<HHI", link, 0, 262144) + tsresol))
        for ns, frame in records:
            body = struct.pack("<IIIII", 0, ns >> 32, ns & 0xFFFFFFFF, len(frame), len(frame))
            f.write(block(6, body + frame + bytes(-len(frame) % 4)))


def lab_flows(wrap=ether):
    """Four flows: two TCP and one UDP of 15 packets or more, one UDP of 5."""
    return flows_frames([
        (lambda i, s: wrap(tcp("10.1.0.1", "10.2.0.1", 40000, 80, 40 + i * s)), 22, 30),
        (lambda i, s: wrap(tcp("10.2.0.9", "10.1.0.1", 443, 51000, 1200)), 16, 0),
        (lambda i, s: wrap(udp("10.1.0.3", "10.2.0.2", 5000, 53, 20 + s)), 30, 7),
        (lambda i, s: wrap(udp("10.1.0.4", "10.2.0.2", 5001, 53, 10)), 5, 0),
    ])


# ---------------------------------------------------------------------------------------------
# Reading results


def log_verdicts(log_path):
    """flow key -> [(label, probability, packets)] of every report in the analyser's log."""
    with open(log_path, encoding="utf-8") as f:
        out, lines = {}, f.read().splitlines()
    for i, line in enumerate(lines):
        m = re.search(r'msg="([^"]*--[^"]*): (Malicious|Benign) (\S+)"$', line)
        if m:
            packets = re.search(r'msg="Flow Length: (\d+)"', lines[i + 8]).group(1)
            out.setdefault(m.group(1), []).append((m.group(2), m.group(3), int(packets)))
    return out


def read_csv(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


def report_lines(text):
    """The flow reports of a log without the time field, keyed by flow, as sets of blocks."""
    return sorted(re.sub(r"^time=\S+ ", "", line) for line in text.splitlines()
                  if "level=info" in line)


def png_is_not_blank(path):
    """True when the PNG has rows of differing pixels (not one flat colour)."""
    data = open(path, "rb").read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    width, height = struct.unpack("!II", data[16:24])
    idat, at = b"", 8
    while at < len(data):
        n, kind = struct.unpack("!I4s", data[at:at + 8])
        if kind == b"IDAT":
            idat += data[at + 8:at + 8 + n]
        at += 12 + n
    raw = zlib.decompress(idat)
    return width > 100 and height > 100 and len(set(raw[1:4096 * 64])) > 8


# ---------------------------------------------------------------------------------------------


class Analyse(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="analyse-test-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.tmp, *parts)

    def analyse(self, *args, stdin=None, command=ANALYSE, cwd=None):
        return subprocess.run([command, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              stdin=stdin if stdin is not None else subprocess.DEVNULL,
                              text=True, env=ENV, cwd=cwd or self.tmp, timeout=300)

    def check_against_log(self, work, expected_flows):
        """verdicts.csv holds the last verdict of each flow of the kept log, and nothing else;
        its totals are those of flows.csv, its capped statistics the log's."""
        rows = read_csv(os.path.join(work, "verdicts.csv"))
        logged = log_verdicts(os.path.join(work, "analyser.log"))
        table = {r["flow"]: r for r in read_csv(os.path.join(work, "flows.csv"))}
        self.assertEqual(sorted(r["flow"] for r in rows), sorted(logged))
        self.assertEqual(sorted(logged), sorted(expected_flows))
        for r in rows:
            label, probability, packets = logged[r["flow"]][-1]
            self.assertEqual((r["label"], r["probability"], int(r["stats_packets"])),
                             (label, probability, packets))
            flow = table[r["flow"]]
            self.assertEqual((r["packets"], r["first_time"], r["last_time"]),
                             (flow["packets"], flow["first_time"], flow["last_time"]))
            self.assertEqual((flow["flow_label"], flow["flow_probability"]),
                             (label, probability))
            self.assertEqual(int(r["verdicts"]), len(logged[r["flow"]]))
            self.assertEqual(r["flow"].split("--")[:5],
                             [r["src_ip"], r["dst_ip"], r["protocol"], r["src_port"],
                              r["dst_port"]])
        stats = {r["fiveTuple"] for r in read_csv(os.path.join(work, "flow_stats.csv"))}
        self.assertEqual(stats, set(logged))
        return {r["flow"]: r for r in rows}

    def test_short_capture_every_flow_judged_and_unchanged(self):
        frames = lab_flows()
        write_pcap(self.path("short.pcap"), frames)
        r = self.analyse("-o", self.path("out"), self.path("short.pcap"))
        self.assertEqual(r.returncode, 0, r.stderr)
        work = self.path("out", "short")
        rows = self.check_against_log(work, [
            "10.1.0.1--10.2.0.1--TCP--40000(safetynetp)--80(http)",
            "10.2.0.9--10.1.0.1--TCP--443(https)--51000",
            "10.1.0.3--10.2.0.2--UDP--5000(commplex-main)--53(domain)"])
        first = rows["10.1.0.1--10.2.0.1--TCP--40000(safetynetp)--80(http)"]
        self.assertEqual(first["packets"], "22")
        self.assertEqual(first["checkpoint"], "100000")
        self.assertEqual(first["first_time"], "2023-11-14T22:13:20.000000000Z")
        self.assertEqual(first["duration_s"], "0.063")  # its last packet is the 64th, 1 ms apart
        self.assertIn("short: 73 packets (padded to 100,000), 4 flows, 3 judged", r.stdout)
        self.assertIn(os.path.join(work, "report.html"), r.stdout)

        # The same capture padded by hand (ARP frames, a UDP datagram last) through the bare
        # analyser: the same reports and the same statistics file.
        plain = self.path("plain")
        os.makedirs(os.path.join(plain, "packets"))
        os.makedirs(os.path.join(plain, "ml"))
        os.symlink(MODEL, os.path.join(plain, "ml", "parameters"))
        last = frames[-1][0]
        padded = frames + [(last, ARP)] * (100000 - len(frames) - 1) + [
            (last, ether(udp("192.0.2.200", "192.0.2.201", 7, 7)))]
        write_pcap(os.path.join(plain, "packets", "short.pcap"), padded)
        bare = subprocess.run([BINARY, "-ifLiveCapture=false", "-fname=short", "-maxNumPackets=0"],
                              cwd=plain, stderr=subprocess.PIPE, text=True, env=ENV)
        self.assertEqual(bare.returncode, 0, bare.stderr)
        with open(os.path.join(work, "analyser.log")) as f:
            self.assertEqual(report_lines(f.read()), report_lines(bare.stderr))
        with open(os.path.join(work, "flow_stats.csv")) as a, \
                open(os.path.join(plain, "flowOutput", "short_flow_stats.csv")) as b:
            self.assertEqual(sorted(a), sorted(b))

        # --no-pad: the plain run, which judges nothing here, and says so.
        r = self.analyse("-o", self.path("out"), "--no-pad", "--name", "short-plain",
                         self.path("short.pcap"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("0 judged", r.stdout)
        self.assertIn("  note: No checkpoint was reached (the first is at 100,000 packets): the 73 "
                      "packets went unjudged (73 of them IPv4 TCP or UDP); run without --no-pad "
                      "to judge them.\n", r.stdout)
        self.assertEqual(read_csv(self.path("out", "short-plain", "verdicts.csv")), [])

    def test_past_a_checkpoint(self):
        early = lab_flows()
        filler = [(early[-1][0], ARP)] * (100000 - len(early) - 1)
        at_checkpoint = [(early[-1][0] + 1, ether(tcp("10.1.0.1", "10.2.0.1", 40000, 80, 1)))]
        late = flows_frames([
            (lambda i, s: ether(tcp("10.1.0.1", "10.2.0.1", 40000, 80, 9)), 5, 0),
            (lambda i, s: ether(udp("10.3.0.1", "10.2.0.2", 6000, 123, 48)), 20, 0),
        ], t0=1700000100)
        write_pcap(self.path("past.pcap"), early + filler + at_checkpoint + late)
        r = self.analyse("-o", self.path("out"), self.path("past.pcap"))
        self.assertEqual(r.returncode, 0, r.stderr)
        work = self.path("out", "past")
        rows = self.check_against_log(work, [
            "10.1.0.1--10.2.0.1--TCP--40000(safetynetp)--80(http)",
            "10.2.0.9--10.1.0.1--TCP--443(https)--51000",
            "10.1.0.3--10.2.0.2--UDP--5000(commplex-main)--53(domain)",
            "10.3.0.1--10.2.0.2--UDP--6000--123(ntp)"])
        a = rows["10.1.0.1--10.2.0.1--TCP--40000(safetynetp)--80(http)"]
        self.assertEqual((a["packets"], a["checkpoint"], a["verdicts"]), ("28", "500000", "2"))
        self.assertEqual(rows["10.3.0.1--10.2.0.2--UDP--6000--123(ntp)"]["checkpoint"],
                         "500000")
        pad = dict(line.split("=", 1) for line in
                   open(os.path.join(work, "padding.txt")).read().splitlines())
        self.assertEqual(pad["checkpoints"], "100000,500000")
        self.assertIn("verdicts in the log at 2 checkpoints", r.stdout)

    def test_pcapng_and_sll2_give_the_verdicts_of_the_pcap(self):
        frames = lab_flows()
        write_pcap(self.path("same.pcap"), frames)
        write_pcapng(self.path("same-ng.pcapng"), frames)
        write_pcap(self.path("same-any.pcap"), lab_flows(sll2), link=276)
        results = {}
        for name in ("same.pcap", "same-ng.pcapng", "same-any.pcap"):
            r = self.analyse("-o", self.path("fmt"), self.path(name))
            self.assertEqual(r.returncode, 0, r.stderr)
            work = self.path("fmt", name.rsplit(".", 1)[0])
            rows = read_csv(os.path.join(work, "verdicts.csv"))
            self.check_against_log(work, [row["flow"] for row in rows])
            self.assertEqual(len(rows), 3)
            # Sizes differ with the link header (SLL2: 20 bytes, Ethernet: 14); the rest not.
            results[name] = [(x["flow"], x["packets"], x["first_time"], x["duration_s"])
                             for x in rows]
        self.assertEqual(results["same.pcap"], results["same-ng.pcapng"])
        self.assertEqual(results["same.pcap"], results["same-any.pcap"])

    def test_three_at_once_through_parallel_one_failing(self):
        write_pcap(self.path("p1.pcap"), lab_flows())
        write_pcap(self.path("p2.pcap"), lab_flows(sll2), link=276)
        with open(self.path("p3.pcap"), "w") as f:
            f.write("not a capture\n")
        r = self.analyse("-j", "3", "-o", self.path("par"), self.path("p1.pcap"),
                         self.path("p3.pcap"), self.path("p2.pcap"))
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("3 captures: 2 analysed, 1 failed", r.stdout)
        self.assertIn("p3.pcap", r.stdout)
        self.assertIn("p3.pcap: open", r.stderr)
        for name in ("p1", "p2"):
            self.assertEqual(len(read_csv(self.path("par", name, "verdicts.csv"))), 3)
            self.assertIn(f"{name}: 73 packets (padded to 100,000)", r.stdout)

    def test_standard_input_and_bad_input(self):
        write_pcap(self.path("in.pcap"), lab_flows())
        with open(self.path("in.pcap"), "rb") as f:
            r = self.analyse("-o", self.path("std"), "-", stdin=f)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(len(read_csv(self.path("std", "stdin", "verdicts.csv"))), 3)
        r = self.analyse("-o", self.path("std"), self.path("missing.pcap"))
        self.assertEqual(r.returncode, 1)
        self.assertIn("missing.pcap: no such file", r.stderr)
        r = self.analyse("-o", self.path("std"), "--model", self.tmp, self.path("in.pcap"))
        self.assertEqual(r.returncode, 1)
        self.assertIn("missing weights.txt", r.stderr)
        r = self.analyse("-o", self.path("in.pcap"), self.path("in.pcap"))  # a file in the way
        self.assertEqual(r.returncode, 1)
        self.assertIn(f"in.pcap: -o {self.path('in.pcap')}: not a directory", r.stderr)
        self.assertNotIn("Traceback", r.stderr)

    def test_installed_copy(self):
        prefix = self.path("prefix")
        r = subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.assertEqual(r.returncode, 0, r.stdout)
        for f in ("bin/flowanalyzer", "bin/flowanalyzer-analyse", "bin/flowanalyzer-pad",
                  "bin/flowanalyzer-capture", "bin/flowanalyzer-verdicts", "bin/flowanalyzer-flows",
                  "share/flowanalyzer/ml/parameters/weights.txt",
                  "share/flowanalyzer/ml/parameters/hosts/features.txt",
                  "share/flowanalyzer/python/flowanalyzer/frontdoor/cli.py",
                  "share/flowanalyzer/python/flowanalyzer/frontdoor/live.py"):
            self.assertTrue(os.path.exists(os.path.join(prefix, f)), f)
        write_pcap(self.path("inst.pcap"), lab_flows())
        elsewhere = self.path("elsewhere")
        os.makedirs(elsewhere)
        r = self.analyse(self.path("inst.pcap"),
                         command=os.path.join(prefix, "bin", "flowanalyzer-analyse"),
                         cwd=elsewhere)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(len(read_csv(os.path.join(elsewhere, "flowanalyzer-out", "inst",
                                                   "verdicts.csv"))), 3)

    def test_report_in_headless_chromium(self):
        browser = shutil.which("chromium")
        if browser is None:
            self.skipTest("no chromium")
        write_pcap(self.path("page.pcap"), lab_flows())
        model = self.path("model-all-malicious")  # every flow Malicious 0.5: rows in the table
        os.makedirs(model)
        for name, text in (("weights.txt", "0\n" * 39), ("intercept.txt", "0\n"),
                           ("mean.txt", "0\n" * 39), ("std.txt", "1\n" * 39)):
            with open(os.path.join(model, name), "w") as f:
                f.write(text)
        r = self.analyse("-o", self.path("page"), "--model", model, self.path("page.pcap"))
        self.assertEqual(r.returncode, 0, r.stderr)
        page = self.path("page", "page", "report.html")
        html_text = open(page, encoding="utf-8").read()
        self.assertNotRegex(html_text, r"(src|href)=\"(https?:|//|[^\"#]*\.(js|css|png))")
        flags = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--user-data-dir=" + self.path("chromium-profile")]
        if os.geteuid() == 0:
            flags.append("--no-sandbox")
        url = "file://" + page
        dom = subprocess.run([browser, *flags, "--dump-dom", url], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, text=True, timeout=120).stdout
        for ident, value in (("count-packets", "73"), ("count-flows", "4"),
                             ("count-judged", "3"), ("count-malicious", "3"),
                             ("count-benign", "0"), ("count-checkpoints", "100,000")):
            self.assertRegex(dom, rf'id="{ident}">{re.escape(value)}<', ident)
        self.assertEqual(dom.count("<svg"), 3)
        self.assertEqual(len(re.findall(r"<tr><td>10\.", dom)), 3)  # the Malicious flows
        shot = self.path("report.png")
        subprocess.run([browser, *flags, "--window-size=1280,1600", "--screenshot=" + shot, url],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
        self.assertTrue(png_is_not_blank(shot))
        keep = os.environ.get("ANALYSE_TEST_SCREENSHOT")
        if keep:
            shutil.copy(shot, keep)


if __name__ == "__main__":
    if not os.path.exists(ANALYSE):
        print(f"no front door at {ANALYSE}: give the build directory", file=sys.stderr)
        sys.exit(2)
    unittest.main(verbosity=2)
