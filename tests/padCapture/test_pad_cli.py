#!/usr/bin/env python3
"""flowanalyzer-pad as the front door runs it: options, messages, statuses and the files it
writes, on small captures made here.

    test_pad_cli.py BUILD_DIR

The write errors on a full disk need root (a small tmpfs in a mount namespace of its own);
without it those cases are skipped.
"""

import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

BUILD = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else os.environ.get("BUILD", "")
PAD = os.path.join(BUILD, "flowanalyzer-pad")


def ipv4_udp(src, dst, sport, dport, n=0):
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 28 + n, 0, 0, 64, 17, 0,
                     bytes(map(int, src.split("."))), bytes(map(int, dst.split("."))))
    return ip + struct.pack("!HHHH", sport, dport, 8 + n, 0) + bytes(n)


def ether(ip):
    return bytes([2, 0, 0, 0, 0, 2, 2, 0, 0, 0, 0, 1, 8, 0]) + ip


def pcap(path, frames, link=1):
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xa1b2c3d4, 2, 4, 0, 0, 65535, link))
        for i, frame in enumerate(frames):
            f.write(struct.pack("<IIII", 1700000000 + i, 0, len(frame), len(frame)) + frame)


def pcapng_two_interfaces(path):
    """Ethernet on interface 0, raw IP on interface 1, as merged captures of all interfaces
    are."""
    def block(kind, body):
        body += bytes(-len(body) % 4)
        return struct.pack("<II", kind, 12 + len(body)) + body + struct.pack("<I", 12 + len(body))

    def packet(interface, frame):
        return block(6, struct.pack("<IIIII", interface, 0, 1, len(frame), len(frame)) + frame)

    ip = ipv4_udp("10.0.0.1", "10.0.0.2", 1000, 53)
    with open(path, "wb") as f:
        f.write(block(0x0A0D0D0A, struct.pack("<IHHq", 0x1A2B3C4D, 1, 0, -1)) +
                block(1, struct.pack("<HHI", 1, 0, 262144)) +
                block(1, struct.pack("<HHI", 101, 0, 262144)) +
                packet(0, ether(ip)) + packet(1, ip) + packet(0, ether(ip)))


def report(path):
    with open(path) as f:
        return dict(line.rstrip("\n").split("=", 1) for line in f)


class PadCli(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="pad-cli-")
        self.capture = os.path.join(self.dir, "in.pcap")
        frames = [ether(ipv4_udp("10.0.0.1", "10.0.0.2", 1000 + i % 3, 53, i)) for i in range(30)]
        pcap(self.capture, frames)

    def tearDown(self):
        shutil.rmtree(self.dir)

    def pad(self, *args, cwd=None):
        return subprocess.run([PAD] + list(args), capture_output=True, text=True,
                              cwd=cwd or self.dir)

    def test_options_end_at_double_dash(self):
        shutil.copy(self.capture, os.path.join(self.dir, "-j.pcap"))
        r = self.pad("--report", "r.txt", "--", "-j.pcap", "out.pcap")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(report(os.path.join(self.dir, "r.txt"))["packets"], "30")
        r = self.pad("-j.pcap", "out.pcap")
        self.assertEqual((r.returncode, r.stderr.splitlines()[0]),
                         (2, "flowanalyzer-pad: unknown option -j.pcap"))

    def test_filter(self):
        r = self.pad("--report", "r.txt", "--flows", "f.csv", "-f", "udp src port 1000",
                     self.capture, "out.pcap")
        self.assertEqual(r.returncode, 0, r.stderr)
        figures = report(os.path.join(self.dir, "r.txt"))
        self.assertEqual((figures["packets"], figures["flows"], figures["filtered_out"],
                          figures["filter"]), ("10", "1", "20", "udp src port 1000"))
        with open(os.path.join(self.dir, "f.csv")) as f:
            rows = f.read().splitlines()[1:]
        self.assertEqual([row.split(",")[4] for row in rows], ["1000"])
        # Only the packets that pass are written (the padding follows them).
        r = self.pad("--no-pad", "--filter", "udp src port 1001", self.capture, "kept.pcap")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(os.path.getsize(os.path.join(self.dir, "kept.pcap")),
                         24 + sum(16 + 14 + 28 + i for i in range(1, 30, 3)))
        for bad in ("udp port", "no such thing"):
            with self.subTest(filter=bad):
                r = self.pad("--report", "r.txt", "-f", bad, self.capture, "out.pcap")
                self.assertEqual(r.returncode, 1)
                self.assertTrue(r.stderr.startswith(f'flowanalyzer-pad: filter "{bad}": '),
                                r.stderr)
        r = self.pad("-f", "", self.capture, "out.pcap")
        self.assertEqual(r.returncode, 2)

    def test_progress_and_version(self):
        # Standard input a file and a pipe.
        for command in (f"{PAD} --progress p.txt --report r.txt - out.pcap < {self.capture}",
                        f"cat {self.capture} | {PAD} --progress p.txt --report r.txt - out.pcap"):
            with self.subTest(command=command):
                r = subprocess.run(command, shell=True, capture_output=True, text=True,
                                   cwd=self.dir)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(report(os.path.join(self.dir, "p.txt")),
                                 {"packets": "30", "bytes": str(os.path.getsize(self.capture)),
                                  "done": "1"})
        version = self.pad("--version").stdout.split()
        self.assertEqual(version[0], "flowanalyzer-pad")
        self.assertEqual(report(os.path.join(self.dir, "r.txt"))["version"], version[1])

    def test_two_link_types_in_one_pcapng_fail(self):
        path = os.path.join(self.dir, "mixed.pcapng")
        pcapng_two_interfaces(path)
        r = self.pad("--report", "r.txt", path, "out.pcap")
        self.assertEqual(r.returncode, 1)
        self.assertIn(f"{path}: interfaces of different link types in one pcapng file "
                      "(the first 1 EN10MB; an interface has a type 101", r.stderr)
        self.assertIn("split the file by interface first", r.stderr)

    def test_write_errors_name_the_file(self):
        r = self.pad(self.capture, "/dev/full")
        self.assertEqual((r.returncode, r.stderr),
                         (1, "flowanalyzer-pad: write /dev/full: No space left on device\n"))
        r = self.pad(self.capture, os.path.join(self.dir, "no", "out.pcap"))
        self.assertEqual(r.returncode, 1)
        self.assertIn("no/out.pcap: No such file or directory", r.stderr)
        if os.geteuid() != 0 or not shutil.which("unshare"):
            self.skipTest("a full disk needs root (a tmpfs in a mount namespace)")
        full = os.path.join(self.dir, "full")
        os.mkdir(full)
        for option in ("--flows", "--report"):
            with self.subTest(option=option):
                # A tmpfs of two pages, filled before the tool writes.
                script = (f"mount -t tmpfs -o size=8k tmpfs {full} && "
                          f"(cat /dev/zero > {full}/fill) 2>/dev/null; "
                          f"{PAD} --no-pad {option} {full}/table {self.capture} /dev/null")
                r = subprocess.run(["unshare", "--mount", "sh", "-c", script],
                                   capture_output=True, text=True)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertEqual(r.stderr.strip(), f"flowanalyzer-pad: write {full}/table: "
                                 "No space left on device")


if __name__ == "__main__":
    unittest.main()
