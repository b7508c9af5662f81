#!/usr/bin/env python3
"""flowanalyzer-verdicts against the front door's Python reader of the same log, byte for byte.

    test_verdicts.py BUILD_DIR

Real logs: the stored ones of tests/data/checkpoint, and runs of the analyser made here on a
real capture taken through one, two and three checkpoints (flows judged again and again), each
read with the checkpoint lists a file run and a live run give. Then a log written here with
what the analyser's quoting and reports can hold (escapes, durations of every unit, times
that step back, a report cut by the end of the log), and the tool's errors.
"""

import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest

BUILD = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else os.environ.get("BUILD", "")
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(ROOT, "python"))
from flowanalyzer.frontdoor import verdicts  # noqa: E402

TOOL = os.path.join(BUILD, "flowanalyzer-verdicts")
BINARY = os.path.join(BUILD, "flowanalyzer")
DATA = os.path.join(ROOT, "tests", "data")
T = 'time="2026-01-01T00:00:00Z" level=info msg='


def read_pcap(path):
    """(header, [(record header, bytes)]) of a little-endian classic pcap file."""
    with open(path, "rb") as f:
        data = f.read()
    header, at, records = data[:24], 24, []
    while at + 16 <= len(data):
        caplen = struct.unpack_from("<I", data, at + 8)[0]
        records.append((data[at:at + 16], data[at + 16:at + 16 + caplen]))
        at += 16 + caplen
    return header, records


class Compare(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="verdicts-")

    def tearDown(self):
        shutil.rmtree(self.dir)

    def tool(self, log, stats, checkpoints):
        out = os.path.join(self.dir, "tool.csv")
        report = os.path.join(self.dir, "tool.txt")
        extra = [] if checkpoints is None else ["--checkpoints",
                                                ",".join(map(str, checkpoints))]
        r = subprocess.run([TOOL, "--report", report] + extra + ["--", log, stats, out],
                           capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(out, "rb") as f, open(report) as g:
            return f.read(), dict(line.strip().split("=") for line in g)

    def python(self, log, stats, checkpoints):
        rows, reports = verdicts.verdicts(log, stats, checkpoints)
        out = os.path.join(self.dir, "python.csv")
        verdicts.write_csv(out, rows)
        with open(out, "rb") as f:
            return f.read(), {"reports": str(reports), "flows": str(len(rows))}

    def same(self, log, stats, checkpoint_lists):
        for checkpoints in checkpoint_lists:
            with self.subTest(log=os.path.basename(log), checkpoints=checkpoints):
                want = self.python(log, stats, checkpoints)
                self.assertEqual(self.tool(log, stats, checkpoints), want)
                self.assertIn(b"\n", want[0])

    def test_stored_logs(self):
        folder = os.path.join(DATA, "checkpoint")
        for name in sorted(os.listdir(folder)):
            if name.endswith(".log"):
                base = os.path.join(folder, name[:-4])
                self.same(base + ".log", base + ".csv",
                          [None, [], [100000], [100000, 500000], [100000, 500000, 1000000]])

    def test_runs_through_several_checkpoints(self):
        """A real capture replayed three times (each replay moved on in time), filler frames
        between the replays so that packets 100,000, 500,000 and 1,000,000 are its packets:
        its flows grow and are judged at every checkpoint."""
        header, records = read_pcap(os.path.join(DATA, "checkpoint", "bgp-bgpsec.pcap"))
        arp = bytes(6 * [0xFF]) + bytes([2, 0, 0, 0, 0, 1, 8, 6]) + bytes(28)
        filler = struct.pack("<IIII", 1632663999, 0, len(arp), len(arp)) + arp
        os.makedirs(os.path.join(self.dir, "packets"))
        shutil.copytree(os.path.join(DATA, "model"), os.path.join(self.dir, "ml", "parameters"))
        with open(os.path.join(self.dir, "packets", "run.pcap"), "wb") as f:
            f.write(header)
            count = 0
            for replay, target in enumerate((100000, 500000, 1000000)):
                for i, (rec, body) in enumerate(records):
                    sec, usec, caplen, wire = struct.unpack("<IIII", rec)
                    f.write(struct.pack("<IIII", sec + 100 * replay, usec, caplen, wire) + body)
                    count += 1
                    if i == len(records) - 2:  # the replay's last packet falls on the count
                        f.write(filler * (target - count - 1))
                        count = target - 1
        for cut, taken in ((100000, [100000]), (500000, [100000, 500000]),
                           (0, [100000, 500000, 1000000])):
            shutil.rmtree(os.path.join(self.dir, "flowOutput"), ignore_errors=True)
            log = os.path.join(self.dir, "analyser.log")
            with open(log, "wb") as f:
                r = subprocess.run([BINARY, "-ifLiveCapture=false", "-fname=run",
                                    f"-maxNumPackets={cut}"], cwd=self.dir, stderr=f)
            self.assertEqual(r.returncode, 0)
            stats = os.path.join(self.dir, "flowOutput", "run_flow_stats.csv")
            self.same(log, stats, [taken[1:], None, taken])
            rows = verdicts.read_csv(os.path.join(self.dir, "tool.csv"))
            self.assertEqual({r["checkpoint"] for r in rows}, {str(taken[-1])})
            self.assertEqual({r["verdicts"] for r in rows}, {str(len(taken))})

    def test_written_log(self):
        def report(key, verdict, length, duration, start, latest=None):
            """A report; the key as logged (its escapes), a key in brackets logged bare."""
            head = key[1:-1] + f": {verdict}" if key[0] == "[" else f'"{key}: {verdict}"'
            lines = [T + head, f'{T}"Flow Length: {length}"',
                     f'{T}"Flow Duration: {duration}"', f'{T}"Flow Start Time: {start}"',
                     f'{T}"Flow Latest Time: {latest or start}"']
            return lines + [f'{T}" "'] * (51 - len(lines))

        day = "2026-01-01 00:00:0{} +0100 CET"
        lines = ['time="x" level=info msg="Analyzing offline pcap files."', "no message here"]
        lines += report("1.2.3.4--5.6.7.8--TCP--1--2(x,y)", "Benign 0.25", 15, "1.5s",
                        day.format(1))
        lines += [f'{T}"a line\\nacross--lines--TCP--1--2: Benign 0.5"']
        lines += report('q\\"uo\\\\te\\x41\\u00e9\\U0001F600\\x--b--UDP--3--4',
                        "Malicious 0.75", 20, "2m3.000004s", day.format(2))
        lines += report("[bare--key--TCP--5--6]", "Benign 1e-05", 83, "921.504ms", day.format(3))
        lines += report("1.2.3.4--5.6.7.8--TCP--1--2(x,y)", "Malicious 0.5", 30, "73\u00b5s",
                        day.format(0))  # steps back: a new checkpoint's group
        lines += report("bare--key--TCP--5--6", "Benign 0.125", 83, "1h0m0.5s",
                        "2026-01-01 00:00:04.123456789 -0230 NST")
        lines += [f'{T}"not--a: Maybe 0.5"', f'{T}"x--y: Benign 0.5 extra"',
                  f'{T}"no dashes: Benign 0.5"']
        lines += [f'{T}"k--l--TCP--1--1: Benign 0.5\\n"'] + report(
            "k--l", "", 17, "0s", day.format(5))[1:]
        # Lines as the analyser writes them, most told apart by their start alone, and values
        # read whole where that start says nothing: a label out of escapes, another level, a
        # time with a blank.
        odd = report("odd--lines--TCP--7--8", "Benign 0.5", 15, "1s", day.format(6))
        odd[1] = f'{T}"\\x46low Length: 40"'
        odd[2] = f'{T}"Flow\\x20Duration: 2.5s"'
        odd[3] = f'time="2026-01-01T00:00:00Z" level=warning msg="Flow Start Time: {day.format(7)}"'
        odd[4] = f'time="2026-01-01 00:00:00Z" level=info msg="Flow Latest Time: {day.format(8)}"'
        odd[5:50] = [f'{T}"Packet Size Std: 588.7201311804641"', f'{T}"\\x50acket Size: 3"',
                     f'{T}"Flow Length Per Time(ms) : 3"', f'{T}"Flow"', f'{T}"Flo"'] * 9
        lines += odd
        lines += report("7.7.7.7--8.8.8.8--UDP--53(domain)--9", "Benign 0.5", 16, "-3ns",
                        "0001-01-01 00:00:00 +0000 UTC")[:20]  # the log ends inside it
        log = os.path.join(self.dir, "written.log")
        with open(log, "w", encoding="utf-8", newline="") as f:
            f.write("\r\n".join(lines[:60]) + "\r\n" + "\n".join(lines[60:]))
        stats = os.path.join(self.dir, "stats.csv")
        with open(stats, "w") as f:
            f.write(",".join(verdicts.flowcsv.CSV_HEADER) + "\n")
            f.write('"1.2.3.4--5.6.7.8--TCP--1--2(x,y)",' + ",".join(
                ["1.2.3.4", "5.6.7.8", "TCP", "1", '"2(x,y)"', "1500000123.000000", "30.000000"] +
                ["0"] * 31) + "\n")
            f.write("bare--key--TCP--5--6," + ",".join(
                ["a", "b", "TCP", "5", "6", "9.000000", "82.000000"] + ["0"] * 31) + "\n")
        self.same(log, stats, [None, [], [100000], [100000, 500000, 1000000, 1500000]])
        self.same(log, os.path.join(self.dir, "missing.csv"), [None])
        # The log from standard input, as a pipe from the analyser gives it.
        with open(log, "rb") as f:
            r = subprocess.run([TOOL, "-", stats, "-"], stdin=f, capture_output=True)
        self.assertEqual(r.stdout, self.python(log, stats, None)[0])
        self.follow(log, stats)

    def follow(self, log, stats):
        """--follow: the log read while it is written, in pieces that cut lines and reports
        anywhere (the last one cut inside a report), waits between them; the checkpoint list
        from standard input once it is whole, or from --checkpoints, or none (an end of
        standard input without a line)."""
        with open(log, "rb") as f:
            data = f.read()
        cuts = [0, 1, len(data) // 3, len(data) // 3 + 7, len(data) - 5, len(data)]
        growing = os.path.join(self.dir, "growing.log")
        for said, options, checkpoints in [
                (b"100000,500000\n", [], [100000, 500000]),
                (b"\n", [], []),
                (b"1,2\n", ["--checkpoints", "100000"], [100000]),
                (b"", [], None)]:
            with self.subTest(said=said, options=options):
                out = os.path.join(self.dir, "followed.csv")
                open(growing, "wb").close()
                tool = subprocess.Popen([TOOL, "--follow"] + options + [growing, stats, out],
                                        stdin=subprocess.PIPE, stderr=subprocess.PIPE)
                with open(growing, "ab") as g:
                    for a, b in zip(cuts, cuts[1:]):
                        g.write(data[a:b])
                        g.flush()
                        time.sleep(0.05)
                self.assertIsNone(tool.poll())  # not done before it is told the log is whole
                _, err = tool.communicate(said)
                self.assertEqual(tool.returncode, 0, err)
                with open(out, "rb") as f:
                    self.assertEqual(f.read(), self.python(log, stats, checkpoints)[0])
        tool = subprocess.run([TOOL, "--follow", growing, stats, out], input=b"1,x\n",
                              capture_output=True, text=False)
        self.assertEqual((tool.returncode, tool.stderr.strip()), (1, b"flowanalyzer-verdicts: "
                         b"standard input: not a list of counts: 1,x"))

    def test_errors(self):
        log = os.path.join(self.dir, "a.log")
        with open(log, "w") as f:
            f.write(f'{T}"a--b--TCP--1--2: Benign 0.5"\n{T}"Flow Length: many"\n')
        stamped = os.path.join(self.dir, "stamped.log")
        with open(stamped, "w") as f:
            f.write(f'{T}"a--b--TCP--1--2: Benign 0.5"\n'
                    'time=" msg="Flow Length: 1" level=info msg="IAT Std: 1"\n')
        bad_stats = os.path.join(self.dir, "bad.csv")
        with open(bad_stats, "w") as f:
            f.write("fiveTuple,x\n")
        out = os.path.join(self.dir, "out.csv")
        cases = [
            ([log, bad_stats, out], 1, f"{log}: line 1: the report of a--b--TCP--1--2: "
                                       "not a flow length: many"),
            ([os.path.join(self.dir, "none.log"), bad_stats, out], 1,
             f"open {self.dir}/none.log: No such file or directory"),
            (["--checkpoints", "1,x", log, bad_stats, out], 2, "--checkpoints: not a list"),
            ([log, bad_stats], 2, "needs LOG, STATISTICS and OUT"),
            (["--follow", "-", bad_stats, out], 2, "--follow needs a LOG file, not -"),
            # A time holding " msg=": the message starts there, not after level=info.
            ([stamped, bad_stats, out], 1, f"{stamped}: line 1: the report of a--b--TCP--1--2: "
                                           'not a flow length: 1" level=info msg="IAT Std: 1'),
        ]
        for args, status, message in cases:
            with self.subTest(args=args):
                r = subprocess.run([TOOL] + args, capture_output=True, text=True)
                self.assertEqual(r.returncode, status)
                self.assertIn(message, r.stderr)
                self.assertFalse(os.path.exists(out))
        with open(log, "w") as f:
            f.write(f'{T}"a--b--TCP--1--2: Benign 0.5"\n')
        r = subprocess.run([TOOL, log, bad_stats, out], capture_output=True, text=True)
        self.assertEqual((r.returncode, r.stderr.strip()), (1, "flowanalyzer-verdicts: " +
                         f"{bad_stats}: not a flow statistics file (unexpected header)"))
        r = subprocess.run([TOOL, log, "/dev/null/x.csv", out], capture_output=True, text=True)
        self.assertEqual((r.returncode, r.stderr.strip()), (1, "flowanalyzer-verdicts: " +
                         "open /dev/null/x.csv: Not a directory"))
        with open("/dev/full", "wb") as full:
            r = subprocess.run([TOOL, log, bad_stats + ".none", "-"], stdout=full,
                               stderr=subprocess.PIPE, text=True)
        self.assertEqual((r.returncode, r.stderr.strip()), (1, "flowanalyzer-verdicts: " +
                         "write standard output: No space left on device"))


if __name__ == "__main__":
    unittest.main()
