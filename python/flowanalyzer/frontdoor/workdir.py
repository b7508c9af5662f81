"""Work directories: named, made, locked, cleared and marked by the front door alone.

A work directory is DIR/NAME. The front door only ever clears a directory it made itself: one
that holds its marker file (MARKER), or an empty one it then marks (or one that holds only the
output files a finished run left before runs marked their directories). The marker is also the
run's lock (flock): a second run into the same directory is refused with the first one's pid
and command, which the marker holds while the first runs. Clearing removes only the entries a
run writes, never follows a symbolic link, and is refused when an input lies inside.

While a run is in progress, and after one that failed, the directory holds FAILED with the
reason (a run killed outright leaves "incomplete: ..."): only a directory without FAILED holds
a result. Every output goes to a temporary file beside its final name first (replaced()).
"""

import contextlib
import datetime
import fcntl
import os
import re
import shutil
import stat
import sys
import tempfile

PROG = "flowanalyzer-analyse"
MARKER = ".flowanalyzer-work"
FAILED = "FAILED"
SCRATCH = ("packets", "ml", "flowOutput")
TEMP_SUFFIX = ".part"
# The analyser makes flowOutput/NAME_flow_stats.csv: NAME leaves room for that suffix.
NAME_MAX = 255 - len("_flow_stats.csv")
# A name made from a capture's file name is cut to this, which leaves room for "-N".
DERIVED_NAME_MAX = 200
PATH_MAX = 4096


class Refused(Exception):
    """The work directory cannot be used (or a name is unfit): the message says why."""


# ---------------------------------------------------------------------------------------------
# Names


def capture_name(path):
    """The work directory's name for a capture: its file name without the last extension,
    reduced to letters, digits and ._+- (never hidden, never . or ..)."""
    if path == "-":
        return "stdin"
    base = os.path.basename(path.rstrip("/"))
    stem, ext = os.path.splitext(base)
    name = stem if ext and stem else base
    name = re.sub(r"[^A-Za-z0-9._+-]", "_", name)
    name = re.sub(r"^\.", "_", name)[:DERIVED_NAME_MAX]
    return name or "capture"


def unique_names(paths):
    """One work directory name per capture, unique over the whole list: a name that repeats
    gets -2, -3, ... skipping every name another capture has of its own (a.pcap, a.pcapng and
    a-2.pcap become a, a-3 and a-2)."""
    bases = [capture_name(p) for p in paths]
    taken, names = set(bases), []
    first = set()
    for base in bases:
        if base not in first:
            first.add(base)
            names.append(base)
            continue
        n = 2
        while f"{base}-{n}" in taken:
            n += 1
        taken.add(f"{base}-{n}")
        names.append(f"{base}-{n}")
    return names


def chosen_name(text):
    """The --name NAME of one capture, or Refused: the same characters as capture_name keeps,
    not hidden, not . or .., not longer than the analyser's file names allow."""
    if text in ("", ".", ".."):
        raise Refused(f"--name {text!r}: not a directory name")
    if text.startswith("."):
        raise Refused(f"--name {text}: would make a hidden directory")
    name = re.sub(r"[^A-Za-z0-9._+-]", "_", text)
    if len(name.encode()) > NAME_MAX:
        raise Refused(f"--name: {len(name.encode())} bytes long, at most {NAME_MAX}")
    return name


# ---------------------------------------------------------------------------------------------
# The directory of one run


def _inside(path, directory):
    """Whether path names an entry inside directory, with and without resolving links."""
    dirs = {os.path.abspath(directory), os.path.realpath(directory)}
    for p in {os.path.abspath(path), os.path.realpath(path)}:
        if any(p.startswith(d.rstrip("/") + "/") for d in dirs):
            return True
    return False


def remove(path):
    """Removes a file, a symbolic link (never its target) or a directory tree (whose links
    are removed, not followed)."""
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return
    if stat.S_ISDIR(st.st_mode):
        shutil.rmtree(path)
    else:
        os.unlink(path)


# The locks this process holds: work directory -> the marker's file descriptor. A lock lasts
# until release() or the end of the process.
_held = {}


def tool_temporaries(work, names):
    """The temporary files that a tool writing the files named (NAME.XXXXXX, mkstemp's) left
    in work when it was stopped."""
    made = re.compile("(" + "|".join(map(re.escape, names)) + r")\.[A-Za-z0-9]{6}")
    return [os.path.join(work, e) for e in os.listdir(work) if made.fullmatch(e)]


def clear(work, outputs):
    """Removes what runs write in work: the outputs named, the scratch folders, FAILED and
    leftover temporary files (also the tools' NAME.XXXXXX)."""
    made = re.compile("(" + "|".join([*map(re.escape, outputs), rf"\..*{re.escape(TEMP_SUFFIX)}"])
                      + r")\.[A-Za-z0-9]{6}")
    leftovers = [e for e in os.listdir(work)
                 if e.startswith(".") and e.endswith(TEMP_SUFFIX) or made.fullmatch(e)]
    for entry in [*outputs, *SCRATCH, FAILED, *leftovers]:
        remove(os.path.join(work, entry))


def mark_failed(work, reason):
    """FAILED with the reason: the directory holds no result. Best effort: on a full disk the
    FAILED written at the start stays."""
    try:
        write_text(os.path.join(work, FAILED), reason.rstrip("\n") + "\n")
    except Refused:
        pass


def mark_done(work):
    with contextlib.suppress(FileNotFoundError):
        os.unlink(os.path.join(work, FAILED))


def release(work):
    fd = _held.pop(work, None)
    if fd is not None:
        os.close(fd)  # the lock goes with it


def _holder(fd):
    """The pid and command the marker names, as one text."""
    try:
        text = os.pread(fd, 4096, 0).decode(errors="replace")
    except OSError:
        return "another run"
    fields = dict(line.partition("=")[::2] for line in text.splitlines())
    if "pid" not in fields:
        return "another run"
    return f"pid {fields['pid']}: {fields.get('command', '?')}"


def _earlier_outputs_only(work, outputs):
    """Whether work holds nothing but regular files named as outputs: what a finished run of
    the front door left before it marked its directories."""
    for entry in os.listdir(work):
        if entry not in outputs or not stat.S_ISREG(os.lstat(os.path.join(work, entry)).st_mode):
            return False
    return True


def claim(out, name, inputs=(), outputs=()):
    """Makes or takes DIR/NAME for this run and returns its path, locked, with the outputs of
    an earlier run cleared and FAILED saying that the run is incomplete. Refused: a symbolic
    link, anything but a directory, a directory the front door did not make (no marker, and
    more in it than the output files of a run from before the marker), one another run
    holds, one an input lies inside, or a path the analyser's files cannot have."""
    work = os.path.join(out, name)
    longest = os.path.join(os.path.abspath(work), "flowOutput", f"{name}_flow_stats.csv")
    if len(longest.encode()) >= PATH_MAX:
        raise Refused(f"{work}: the path is too long for the analyser's files "
                      f"({len(longest.encode())} bytes, below {PATH_MAX} needed)")
    for path in inputs:
        if path != "-" and _inside(path, work):
            raise Refused(f"{path} lies inside the work directory {work}, which a run clears: "
                          "move it, or choose another -o or --name")
    if os.path.exists(out) and not os.path.isdir(out):
        raise Refused(f"-o {out}: not a directory")
    try:
        os.makedirs(out, exist_ok=True)
        made = True
        try:
            os.mkdir(work)
        except FileExistsError:
            made = False
        st = os.lstat(work)
    except OSError as e:
        raise Refused(f"{e.filename or work}: {e.strerror}") from None
    if stat.S_ISLNK(st.st_mode):
        raise Refused(f"{work} is a symbolic link: a work directory must be a directory of its "
                      "own (give -o the directory the link points to)")
    if not stat.S_ISDIR(st.st_mode):
        raise Refused(f"{work} exists and is not a directory")
    marker = os.path.join(work, MARKER)
    flags = os.O_RDWR | os.O_NOFOLLOW | os.O_CLOEXEC
    try:
        try:
            fd = os.open(marker, flags | (os.O_CREAT if made else 0), 0o644)
        except FileNotFoundError:
            if not _earlier_outputs_only(work, outputs):
                raise Refused(f"{work} holds files that {PROG} did not write (it has no "
                              f"{MARKER}): nothing there is removed; choose another -o or "
                              "--name") from None
            fd = os.open(marker, flags | os.O_CREAT, 0o644)
    except OSError as e:
        raise Refused(f"{marker}: {e.strerror}: not a marker this command wrote") from None
    if not stat.S_ISREG(os.fstat(fd).st_mode):
        os.close(fd)
        raise Refused(f"{marker}: not a regular file")
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        holder = _holder(fd)
        os.close(fd)
        raise Refused(f"{work} is in use by another run ({holder}): wait for it to end, or "
                      "choose another -o or --name") from None
    _held[work] = fd
    try:
        command = " ".join(sys.argv).replace("\n", " ")
        started = datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds")
        os.ftruncate(fd, 0)
        os.pwrite(fd, (f"{PROG} work directory\npid={os.getpid()}\ncommand={command}\n"
                       f"started={started}\n").encode(), 0)
        clear(work, outputs)
        write_text(os.path.join(work, FAILED), f"incomplete: the run of pid {os.getpid()} "
                   f"started at {started} has not finished (or was killed)\n")
    except OSError as e:
        release(work)
        raise Refused(f"{e.filename or work}: {e.strerror}") from None
    except BaseException:
        release(work)
        raise
    return work


# ---------------------------------------------------------------------------------------------
# Outputs written whole or not at all

_UMASK = os.umask(0)
os.umask(_UMASK)


@contextlib.contextmanager
def replaced(path):
    """Yields a temporary path beside path; once the block ends without an error the file is
    synced and renamed to path, otherwise removed. A failed write names path."""
    directory, base = os.path.split(path)
    try:
        fd, tmp = tempfile.mkstemp(prefix=f".{base}.", suffix=TEMP_SUFFIX, dir=directory or ".")
    except OSError as e:
        raise Refused(f"{path}: cannot write: {e.strerror}") from None
    try:
        os.fchmod(fd, 0o666 & ~_UMASK)
        os.close(fd)
        yield tmp
        with open(tmp, "rb") as f:
            os.fsync(f.fileno())
        os.replace(tmp, path)
    except OSError as e:
        with contextlib.suppress(OSError):
            os.unlink(tmp)
        raise Refused(f"{path}: cannot write: {e.strerror}") from None
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(tmp)
        raise


def write_text(path, text):
    with replaced(path) as tmp:
        with open(tmp, "w", encoding="utf-8") as f:
            f.write(text)


def read_figures(path):
    """A file of key=value lines (padding.txt, the capture tool's figures) as a dict of texts;
    empty when there is no such file."""
    figures = {}
    try:
        with open(path) as f:
            for line in f:
                key, _, value = line.rstrip("\n").partition("=")
                figures[key] = value
    except FileNotFoundError:
        pass
    return figures
