#!/usr/bin/env python3
"""flowanalyzer-analyse --live on an interface that is not wlp3s0, in network namespaces of
its own: the traffic is mirrored onto a dummy wlp3s0 and the mirror is gone afterwards, at the
target count, after Ctrl-C and after the analyser failed.

    test_live.py BUILD_DIR

Needs root and ip netns (skipped otherwise). The analyser's live capture hands packets over
when the kernel's 30 s block timer runs out at low traffic, so the first case waits that long.
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

BUILD = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else os.environ.get("BUILD", "")
ANALYSE = os.path.join(BUILD, "flowanalyzer-analyse")
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from test_analyse import ether, udp  # noqa: E402

PREFIX = f"fa-mirror-{os.getpid()}-"
INNER, PEER = PREFIX + "in", PREFIX + "pe"
IFACE = "vmirror"  # the interface analysed, deliberately not wlp3s0

# Runs in the peer namespace: sends the frames of FRAMES, then one more every half second
# until the file STOP exists (the analyser ends at the packet after its target).
SENDER = r"""
import os, socket, sys, time
frames = [bytes.fromhex(line) for line in open(sys.argv[1]).read().split()]
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
s.bind(("vpeer", 0))
for f in frames:
    s.send(f)
while not os.path.exists(sys.argv[2]):
    s.send(frames[-1])
    time.sleep(0.5)
"""


def run(*argv):
    return subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


def make_network():
    steps = [
        ["ip", "netns", "add", INNER], ["ip", "netns", "add", PEER],
        ["ip", "-n", INNER, "link", "set", "lo", "up"],
        ["ip", "-n", PEER, "link", "add", "vpeer", "type", "veth", "peer", "name", IFACE,
         "netns", INNER],
        ["ip", "-n", INNER, "addr", "add", "10.198.0.2/24", "dev", IFACE],
        ["ip", "-n", PEER, "addr", "add", "10.198.0.1/24", "dev", "vpeer"],
        ["ip", "-n", INNER, "link", "set", IFACE, "up"],
        ["ip", "-n", PEER, "link", "set", "vpeer", "up"],
        # The analyser's address probe needs a route.
        ["ip", "-n", INNER, "route", "add", "default", "via", "10.198.0.1"],
    ]
    for ns in (INNER, PEER):
        steps.insert(2, ["ip", "netns", "exec", ns, "sh", "-c",
                         "for f in all default; do p=/proc/sys/net/ipv6/conf/$f/disable_ipv6; "
                         "[ -e $p ] && echo 1 > $p; done; true"])
    for step in steps:
        r = run(*step)
        if r.returncode != 0:
            return f"{' '.join(step)}: {r.stdout.strip()}"
    return None


def mirror_left(pid):
    """What of the mirror made by the front door of process `pid` is still there (empty when
    nothing). Only its own sink namespace counts: other runs on the machine make theirs."""
    left = []
    if run("ip", "-n", INNER, "link", "show", "wlp3s0").returncode == 0:
        left.append("wlp3s0")
    qdiscs = run("tc", "-n", INNER, "qdisc", "show", "dev", IFACE).stdout
    if "clsact" in qdiscs:
        left.append("clsact on " + IFACE)
    if os.path.exists(f"/run/netns/flowanalyzer-sink-{pid}"):
        left.append(f"flowanalyzer-sink-{pid}")
    return left


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("ip") and shutil.which("tc"),
                     "needs root, ip and tc")
class LiveMirror(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="analyse-live-")
        why = make_network()
        if why:
            cls.tearDownClass()
            raise unittest.SkipTest(f"no test network here: {why}")

    @classmethod
    def tearDownClass(cls):
        run("ip", "netns", "del", INNER)
        run("ip", "netns", "del", PEER)
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def start(self, *args):
        return subprocess.Popen(["ip", "netns", "exec", INNER, ANALYSE, "--live", IFACE,
                                 "-o", os.path.join(self.tmp, "out"), *args],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                stdin=subprocess.DEVNULL)

    def wait_for_mirror(self, proc):
        for _ in range(100):
            if run("ip", "-n", INNER, "link", "show", "wlp3s0").returncode == 0:
                return
            if proc.poll() is not None:
                self.fail(f"ended with status {proc.returncode}: {proc.communicate()}")
            time.sleep(0.1)
        self.fail("no mirror after 10 s")

    def test_mirrored_traffic_reaches_the_analyser_and_the_mirror_goes(self):
        frames = os.path.join(self.tmp, "frames")
        stop = os.path.join(self.tmp, "stop")
        frame = ether(udp("10.198.0.1", "10.198.0.9", 4000, 5000, 30))
        frame = bytes([2, 0, 0, 0, 0, 0xBB]) + frame[6:]  # not for the inner host: no replies
        with open(frames, "w") as f:
            f.write("\n".join([frame.hex()] * 20))
        proc = self.start("--packets", "20", "--name", "mirrored")
        self.wait_for_mirror(proc)
        sender = subprocess.Popen(["ip", "netns", "exec", PEER, sys.executable, "-c", SENDER,
                                   frames, stop])
        try:
            out, err = proc.communicate(timeout=120)
        finally:
            open(stop, "w").close()
            sender.wait(timeout=10)
        self.assertEqual(proc.returncode, 0, out + err)
        self.assertIn(f"{IFACE} mirrored onto wlp3s0", out)
        with open(os.path.join(self.tmp, "out", "mirrored", "analyser.log")) as f:
            log = f.read()
        self.assertIn('msg="Live capture of packets."', log)
        self.assertIn('msg="Target number packets reached."', log)
        self.assertTrue(os.path.exists(os.path.join(self.tmp, "out", "mirrored", "verdicts.csv")))
        self.assertEqual(mirror_left(proc.pid), [])

    def test_ctrl_c_removes_the_mirror(self):
        proc = self.start("--name", "interrupted")
        self.wait_for_mirror(proc)
        time.sleep(0.5)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, 130, out + err)
        self.assertEqual(mirror_left(proc.pid), [])

    def test_failed_analyser_removes_the_mirror(self):
        model = os.path.join(self.tmp, "empty-model")
        os.makedirs(model, exist_ok=True)
        for name in ("weights.txt", "intercept.txt", "mean.txt", "std.txt"):
            open(os.path.join(model, name), "w").close()
        proc = self.start("--name", "failed", "--model", model)
        out, err = proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, 1, out + err)
        # The model is checked before the mirror is made.
        self.assertIn(f"model {model}: incomplete model: weights.txt holds 0 numbers", err)
        self.assertEqual(mirror_left(proc.pid), [])

    def test_an_existing_wlp3s0_is_not_touched(self):
        made = run("ip", "-n", INNER, "link", "add", "wlp3s0", "type", "veth", "peer", "name",
                   "wlp3s0-other")
        self.assertEqual(made.returncode, 0, made.stdout)
        try:
            proc = self.start("--name", "clash")
            out, err = proc.communicate(timeout=30)
            self.assertEqual(proc.returncode, 1, out + err)
            self.assertIn("an interface wlp3s0 exists already", err)
            self.assertEqual(run("ip", "-n", INNER, "link", "show", "wlp3s0").returncode, 0)
        finally:
            run("ip", "-n", INNER, "link", "del", "wlp3s0")


if __name__ == "__main__":
    if not os.path.exists(ANALYSE):
        print(f"no front door at {ANALYSE}: give the build directory", file=sys.stderr)
        sys.exit(2)
    unittest.main(verbosity=2)
