"""Checks made before a run starts, so that a run fails at once and says why, rather than after
the whole analysis or as a broken pipe: the capture's path and the model, read by the analyser
itself (it counts the numbers of the files the way it reads them).
"""

import functools
import os
import re
import struct
import subprocess
import tempfile

from flowanalyzer import analyserlog
from flowanalyzer.frontdoor import children

MODEL_FILES = ("weights.txt", "intercept.txt", "mean.txt", "std.txt")
# A classic pcap file header (Ethernet) and no packet: the analyser opens it, reads its model,
# finds no packet and ends.
_EMPTY_PCAP = struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1)


class Unfit(Exception):
    """An input or the model cannot be used: the message says why (without the capture's
    path, which the caller puts before it)."""


def capture_problem(path):
    """Why a capture path cannot be read, or None ("-" is standard input)."""
    if path == "-":
        return None
    if not os.path.exists(path):
        return ("no such file (a symbolic link to nothing)" if os.path.islink(path)
                else "no such file")
    if os.path.isdir(path):
        return "is a directory"
    if not os.access(path, os.R_OK):
        return "cannot be read (permission denied)"
    if "\n" in path or "\t" in path:
        return "tabs and line feeds in file names are not supported"
    return None


@functools.lru_cache(maxsize=None)
def tool_options(tool):
    """The long options a program's --help names (the padding tool's grew over time)."""
    try:
        run = subprocess.run([tool, "--help"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, timeout=30)
    except (OSError, subprocess.TimeoutExpired):
        return frozenset()
    return frozenset(re.findall(r"--[a-z][a-z-]*", run.stdout.decode(errors="replace")))


def check_model(directory, analyser):
    """Raises Unfit unless the analyser reads a whole model from directory."""
    missing = [f for f in MODEL_FILES if not os.path.isfile(os.path.join(directory, f))]
    if missing:
        raise Unfit(f"model {directory}: missing {', '.join(missing)}")
    with tempfile.TemporaryDirectory(prefix="flowanalyzer-model-check-") as tmp:
        os.makedirs(os.path.join(tmp, "ml"))
        os.symlink(directory, os.path.join(tmp, "ml", "parameters"))
        os.makedirs(os.path.join(tmp, "packets"))
        with open(os.path.join(tmp, "packets", "check.pcap"), "wb") as f:
            f.write(_EMPTY_PCAP)
        try:
            run = subprocess.run(
                [analyser, "-ifLiveCapture=false", "-fname=check", "-maxNumPackets=0"], cwd=tmp,
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                timeout=60, preexec_fn=children.ends_with_us())
        except (OSError, subprocess.TimeoutExpired) as e:
            raise Unfit(f"model {directory}: the check with {analyser} failed: {e}") from None
    if run.returncode == 0:
        return
    messages = [analyserlog.log_message(line) or line
                for line in run.stderr.decode(errors="replace").splitlines()]
    why = messages[-1] if messages else f"flowanalyzer {children.status_text(run.returncode)}"
    raise Unfit(f"model {directory}: {why.replace('ml/parameters/', '')}")
