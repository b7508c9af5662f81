"""The terminal summary's lines on the host findings: one per finding, its host first, e.g.

    198.51.100.7: port scan of 10.0.0.2, 1,024 ports in 3.1 s
"""

MOST_VICTIMS = 3


def count(n, one, many=None):
    """n and its noun, singular for one: "1 flow", "2 flows", "1,024 ports"."""
    return f"{n:,} {one if n == 1 else many or one + 's'}"


def victims_text(f):
    shown = ", ".join(f.victims[:MOST_VICTIMS])
    more = len(f.victims) - MOST_VICTIMS
    return shown + (f" and {more:,} more" if more > 0 else "")


def seconds(ns):
    s = max(ns, 0) / 1e9
    if s < 0.05:  # what would read "0.0 s"
        return "less than 0.1 s"
    return f"{s:.1f} s" if s < 100 else f"{s / 60:.1f} min" if s < 6000 else f"{s / 3600:.1f} h"


def finding_line(f):
    """What a finding is, in a few words: who did what to whom, how much, how long."""
    service = getattr(f, "service", "") or (f.victims[0] if f.victims else "")
    what = {
        "scan": f"port scan of {victims_text(f)}, {count(f.ports, 'port')}",
        "sweep": f"sweep of {count(f.targets, 'host')} ({victims_text(f)}), "
                 f"{count(f.ports, 'port')}",
        "flood": f"flood of {service}, {count(f.flows, 'flow')}, "
                 f"{count(f.packets, 'packet')}",
        "password guessing": f"password guessing against {service}, "
                             f"{count(f.flows, 'session')}",
        "slow connections": f"slow connections to {service}, {count(f.flows, 'flow')} held open",
    }.get(f.behaviour, f"unusual traffic to {victims_text(f)}, {count(f.flows, 'flow')}")
    return f"{f.host}: {what} in {seconds(f.end_ns - f.start_ns)}"


def strength(f):
    """How much a finding weighs for an analyst: a named behaviour before "unusual", then the
    more probable, then the more flows."""
    return (f.behaviour != "unusual", round(f.probability, 3), f.flows)


def strongest_first(findings):
    """The findings grouped by host, the hosts in the order of their strongest finding, each
    host's findings strongest first (ties in order of start)."""
    by_host = {}
    for f in findings:
        by_host.setdefault(f.host, []).append(f)
    for mine in by_host.values():
        mine.sort(key=lambda f: tuple(-v for v in strength(f)))  # stable: start order kept
    hosts = sorted(by_host.values(), key=lambda mine: tuple(-v for v in strength(mine[0])))
    return [f for mine in hosts for f in mine]


def finding_lines(findings, most=10, per_host=3):
    """The summary's lines: the strongest findings first, grouped by host, at most `most`;
    at most `per_host` of one host while other hosts' findings would not be shown (room left
    goes to the busy hosts' next findings)."""
    ordered = strongest_first(findings)
    seen, first, rest = {}, [], []
    for k, f in enumerate(ordered):
        seen[f.host] = seen.get(f.host, 0) + 1
        (first if seen[f.host] <= per_host else rest).append(k)
    shown = sorted(first[:most] + rest[:max(most - len(first), 0)])
    lines = [finding_line(ordered[k]) for k in shown]
    if len(ordered) > len(shown):
        lines.append(f"... and {len(ordered) - len(shown):,} more in findings.csv")
    return lines
