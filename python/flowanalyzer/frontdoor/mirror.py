"""Live capture on any interface: the analyser captures on "wlp3s0" only, so the traffic of
the chosen interface is mirrored, in both directions, onto a dummy interface of that name
(tc mirred on a clsact qdisc), and everything is removed again afterwards.

A kernel without the dummy device gets a veth pair instead, whose other end lies in a network
namespace of its own with nothing in it, where the frames end. The filters are u32 ones that
match everything (the matchall classifier is not in every kernel). wlp3s0 has no address, no
ARP and no IPv6, so the analyser sees the mirrored frames and nothing of its own."""

import os
import subprocess

ANALYSER_INTERFACE = "wlp3s0"
SINK_INTERFACE = "sink"
MATCH_ALL = ["u32", "match", "u32", "0", "0"]
# The filters' preference on the mirrored interface, so that only they are removed when the
# clsact qdisc was there before.
FILTER_PREF = "49151"


class MirrorError(Exception):
    pass


def _run(argv):
    r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if r.returncode != 0:
        raise MirrorError(f"{' '.join(argv)}: {r.stdout.strip() or 'status %d' % r.returncode}")
    return r.stdout


# IPv6 off for a namespace's interfaces to come (no link-local address, no solicitations).
_NO_IPV6 = ("for f in all default; do p=/proc/sys/net/ipv6/conf/$f/disable_ipv6; "
            "[ -e $p ] && echo 1 > $p; done; true")


def _quiet_ipv6(name):
    """No IPv6 on an interface (no link-local address, no solicitations); a kernel without
    IPv6 has no such switch, which is as good."""
    try:
        with open(f"/proc/sys/net/ipv6/conf/{name}/disable_ipv6", "w") as f:
            f.write("1")
    except OSError:
        pass


def interface_exists(name):
    return os.path.exists(f"/sys/class/net/{name}")


def counter(name, which):
    try:
        with open(f"/sys/class/net/{name}/statistics/{which}") as f:
            return int(f.read())
    except (OSError, ValueError):
        return None


class Mirror:
    """Set up by start(), removed by stop() (idempotent). Use as a context manager."""

    def __init__(self, source):
        self.source = source
        self.made_dummy = False
        self.made_qdisc = False
        self.filters = []
        self.sink_namespace = None

    def start(self):
        if not interface_exists(self.source):
            raise MirrorError(f"no interface {self.source}")
        if interface_exists(ANALYSER_INTERFACE):
            raise MirrorError(f"an interface {ANALYSER_INTERFACE} exists already; "
                              f"capture on it directly (--live {ANALYSER_INTERFACE})")
        try:
            try:
                _run(["ip", "link", "add", ANALYSER_INTERFACE, "type", "dummy"])
            except MirrorError:
                self.sink_namespace = f"flowanalyzer-sink-{os.getpid()}"
                _run(["ip", "netns", "add", self.sink_namespace])
                _run(["ip", "netns", "exec", self.sink_namespace, "sh", "-c", _NO_IPV6])
                _run(["ip", "link", "add", ANALYSER_INTERFACE, "type", "veth", "peer", "name",
                      SINK_INTERFACE, "netns", self.sink_namespace])
                _run(["ip", "-n", self.sink_namespace, "link", "set", SINK_INTERFACE, "up"])
            self.made_dummy = True
            _quiet_ipv6(ANALYSER_INTERFACE)
            _run(["ip", "link", "set", ANALYSER_INTERFACE, "arp", "off", "up"])
            qdiscs = _run(["tc", "qdisc", "show", "dev", self.source])
            if "clsact" not in qdiscs:
                _run(["tc", "qdisc", "add", "dev", self.source, "clsact"])
                self.made_qdisc = True
            for direction in ("ingress", "egress"):
                _run(["tc", "filter", "add", "dev", self.source, direction, "pref", FILTER_PREF,
                      *MATCH_ALL, "action", "mirred", "egress", "mirror", "dev",
                      ANALYSER_INTERFACE])
                self.filters.append(direction)
        except (MirrorError, OSError) as e:
            self.stop()
            raise MirrorError(f"cannot mirror {self.source} onto {ANALYSER_INTERFACE}: {e}")
        return self

    def stop(self):
        """Removes what start() made; reports nothing, so that it can run on every way out."""
        def quiet(argv):
            subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if self.made_qdisc:
            quiet(["tc", "qdisc", "del", "dev", self.source, "clsact"])
        else:
            for direction in self.filters:
                quiet(["tc", "filter", "del", "dev", self.source, direction, "pref", FILTER_PREF])
        self.filters, self.made_qdisc = [], False
        if self.made_dummy:
            quiet(["ip", "link", "del", ANALYSER_INTERFACE])
            self.made_dummy = False
        if self.sink_namespace:
            quiet(["ip", "netns", "del", self.sink_namespace])
            self.sink_namespace = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False
