"""The front door's child processes: they end with it, and signals read as their names.

Every child gets PR_SET_PDEATHSIG, so a front door killed outright (SIGKILL) takes its padding
tool and analyser with it; a batch's GNU parallel gets SIGTERM that way, which it hands on to
the process group of each job. SIGTERM and SIGHUP become a Stopped exception, so that the run
ends through its usual cleanup, as Ctrl-C (KeyboardInterrupt) does.
"""

import contextlib
import ctypes
import signal

_PR_SET_PDEATHSIG = 1
_libc = ctypes.CDLL(None, use_errno=True)


def _die_with_parent(sig):
    # prctl(2); the signal comes when the thread that started the process ends.
    _libc.prctl(_PR_SET_PDEATHSIG, int(sig), 0, 0, 0)


def ends_with_us(sig=signal.SIGKILL):
    """A preexec_fn for subprocess: the child gets sig when this process ends."""
    return lambda: _die_with_parent(sig)


class Stopped(Exception):
    """A signal asked the run to stop."""

    def __init__(self, signum):
        super().__init__(signal_name(signum))
        self.signum = signum


def _raise_stopped(signum, frame):
    raise Stopped(signum)


@contextlib.contextmanager
def stopping_on(*signals):
    """Within the block the signals raise Stopped (the old handlers come back after it)."""
    old = {s: signal.signal(s, _raise_stopped) for s in signals}
    try:
        yield
    finally:
        for s, h in old.items():
            signal.signal(s, h)


def signal_name(signum):
    try:
        return signal.Signals(signum).name
    except ValueError:
        return f"signal {signum}"


def status_text(returncode):
    """How a process ended: 'ended with status N', or 'was killed by SIGNAME' where a signal
    ended it (a negative returncode), never a negative status."""
    if returncode < 0:
        return f"was killed by {signal_name(-returncode)}"
    return f"ended with status {returncode}"


def exit_status(signum):
    """The shell's status for a run that a signal stopped."""
    return 128 + signum
