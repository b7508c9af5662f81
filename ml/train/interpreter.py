"""Finds the Python that has the modules a training script needs.

The scripts here use Debian's numpy, SciPy and matplotlib. Where another python3 comes first on
PATH (a virtual environment, pyenv) and lacks them, require() runs the script again with the
first interpreter that has them: /usr/bin/python3, then every python3 on PATH.
"""

import importlib.util
import os
import subprocess
import sys

_MARK = "FLOWTRAIN_INTERPRETER"


def _candidates():
    seen = set()
    names = ["python3"] + [f"python3.{k}" for k in range(20, 7, -1)]
    dirs = ["/usr/bin"] + os.environ.get("PATH", "").split(os.pathsep)
    for d in dirs:
        for n in names:
            p = os.path.join(d, n)
            if os.access(p, os.X_OK) and os.path.realpath(p) not in seen:
                seen.add(os.path.realpath(p))
                yield p


def require(*modules):
    """Returns when this interpreter has every module; otherwise re-executes the running
    script with one that has them, or ends with a message saying what to install."""
    if all(importlib.util.find_spec(m) is not None for m in modules):
        return
    missing = [m for m in modules if importlib.util.find_spec(m) is None]
    if not os.environ.get(_MARK):
        here = os.path.realpath(sys.executable)
        probe = "import " + ", ".join(modules)
        for p in _candidates():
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
                os.execv(p, [p] + sys.argv)
    debian = {"numpy": "python3-numpy", "scipy": "python3-scipy",
              "matplotlib": "python3-matplotlib", "sklearn": "python3-sklearn"}
    sys.exit(f"{os.path.basename(sys.argv[0])}: no python3 here has "
             f"{', '.join(missing)}; install them: apt-get install "
             + " ".join(debian.get(m, m) for m in missing))
