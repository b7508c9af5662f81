"""Checks made before a run starts, so that a run fails at once and says why, rather than after
the whole analysis or as a broken pipe: the capture's path and the model, read by the analyser
itself (it counts the numbers of the files the way it reads them).
"""

import ctypes
import ctypes.util
import functools
import os
import stat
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


class _BpfProgram(ctypes.Structure):
    _fields_ = [("bf_len", ctypes.c_uint), ("bf_insns", ctypes.c_void_p)]


@functools.lru_cache(maxsize=None)
def _libpcap():
    name = ctypes.util.find_library("pcap")
    if not name:
        return None
    try:
        lib = ctypes.CDLL(name)
    except OSError:
        return None
    lib.pcap_open_offline.restype = ctypes.c_void_p
    lib.pcap_open_offline.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    lib.pcap_compile.argtypes = [ctypes.c_void_p, ctypes.POINTER(_BpfProgram), ctypes.c_char_p,
                                 ctypes.c_int, ctypes.c_uint32]
    lib.pcap_geterr.restype = ctypes.c_char_p
    lib.pcap_geterr.argtypes = [ctypes.c_void_p]
    lib.pcap_freecode.argtypes = [ctypes.POINTER(_BpfProgram)]
    lib.pcap_close.argtypes = [ctypes.c_void_p]
    return lib


def filter_problem(path, expression):
    """Why the capture filter does not compile for the capture's link type, in the padding
    tool's words, or None. Only a regular file is opened (its header alone): standard input and
    pipes are read once, by the run; a file that does not open is the run's to report."""
    lib = _libpcap()
    try:
        regular = path != "-" and stat.S_ISREG(os.stat(path).st_mode)
    except OSError:
        regular = False
    if lib is None or not regular:
        return None
    errbuf = ctypes.create_string_buffer(512)
    handle = lib.pcap_open_offline(os.fsencode(path), errbuf)
    if not handle:
        return None
    try:
        program = _BpfProgram()
        if lib.pcap_compile(handle, ctypes.byref(program), expression.encode(), 1,
                            0xFFFFFFFF) != 0:  # PCAP_NETMASK_UNKNOWN
            reason = lib.pcap_geterr(handle).decode(errors="replace")
            return f'filter "{expression}": {reason}'
        lib.pcap_freecode(ctypes.byref(program))
        return None
    finally:
        lib.pcap_close(handle)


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
