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


def finding_lines(findings, most=10):
    lines = [finding_line(f) for f in findings[:most]]
    if len(findings) > most:
        lines.append(f"... and {count(len(findings) - most, 'more finding', 'more findings')}"
                     " (findings.csv)")
    return lines
