"""Finds the Python that has the modules a command needs.

The package uses Debian's NumPy, SciPy and matplotlib. Where the running interpreter lacks
them (another python3 came first on PATH: a virtual environment, pyenv), require() runs the
same command again with the first interpreter that has them: FLOWANALYZER_PYTHON when set,
/usr/bin/python3, then every python3 on PATH. The launchers start whichever python3 they find
and leave the choice to this module.
"""

import importlib.util
import os
import subprocess
import sys

_MARK = "FLOWANALYZER_INTERPRETER"  # set on the way to the second interpreter: no loops
DEBIAN_PACKAGES = {"numpy": "python3-numpy", "scipy": "python3-scipy",
                   "matplotlib": "python3-matplotlib", "sklearn": "python3-sklearn"}


def candidates(environ=None):
    """Interpreters to try, in order, each once (by its real path)."""
    environ = os.environ if environ is None else environ
    seen = set()
    names = ["python3"] + [f"python3.{k}" for k in range(20, 7, -1)]
    paths = [environ.get("FLOWANALYZER_PYTHON", "")]
    for d in ["/usr/bin"] + environ.get("PATH", "").split(os.pathsep):
        paths += [os.path.join(d, n) for n in names]
    for p in paths:
        if p and os.path.isfile(p) and os.access(p, os.X_OK) and os.path.realpath(p) not in seen:
            seen.add(os.path.realpath(p))
            yield p


def missing(modules):
    return [m for m in modules if importlib.util.find_spec(m) is None]


def require(*modules, program=None):
    """Returns when this interpreter has every module; otherwise re-executes the running
    command with one that has them, or ends with a message saying what to install."""
    lacking = missing(modules)
    if not lacking:
        return
    if not os.environ.get(_MARK):
        here = os.path.realpath(sys.executable)
        probe = "import " + ", ".join(modules)
        for p in candidates():
            if os.path.realpath(p) == here:
                continue
            try:
                ok = subprocess.run([p, "-c", probe], stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                    timeout=60).returncode == 0
            except (OSError, subprocess.TimeoutExpired):
                ok = False
            if ok:
                os.environ[_MARK] = p
                os.execv(p, [p] + sys.orig_argv[1:])
    program = program or os.path.basename(sys.argv[0])
    sys.exit(f"{program}: no python3 here has {', '.join(lacking)}; install them: "
             "apt-get install " + " ".join(DEBIAN_PACKAGES.get(m, m) for m in lacking))
