#!/usr/bin/env python3
"""Tests of flowanalyzer.interpreter: the order in which interpreters are tried, and the
second run of a command under one that has the modules."""

import os
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
PYTHON_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "python")
sys.path.insert(0, PYTHON_DIR)
from flowanalyzer import interpreter  # noqa: E402


def fake_python(path, body="exit 1"):
    with open(path, "w") as f:
        f.write(f"#!/bin/sh\n{body}\n")
    os.chmod(path, 0o755)


class InterpreterTest(unittest.TestCase):
    def test_candidates_in_order_each_once(self):
        with tempfile.TemporaryDirectory() as d:
            mine = os.path.join(d, "mine")
            fake_python(mine)
            bindir = os.path.join(d, "bin")
            os.mkdir(bindir)
            fake_python(os.path.join(bindir, "python3"))
            os.symlink("python3", os.path.join(bindir, "python3.11"))  # the same one again
            env = {"FLOWANALYZER_PYTHON": mine, "PATH": bindir + os.pathsep + bindir}
            got = list(interpreter.candidates(env))
        self.assertEqual(got[0], mine)
        self.assertIn(os.path.join(bindir, "python3"), got)
        self.assertNotIn(os.path.join(bindir, "python3.11"), got)
        self.assertEqual(len(got), len({os.path.realpath(p) for p in got}))

    def test_a_command_moves_to_an_interpreter_that_has_the_modules(self):
        if not os.path.exists("/usr/bin/python3"):
            self.skipTest("no /usr/bin/python3")
        with tempfile.TemporaryDirectory() as d:
            script = os.path.join(d, "needs.py")
            with open(script, "w") as f:
                f.write("import sys\nfrom flowanalyzer import interpreter\n"
                        "interpreter.require('flowanalyzer_test_module')\n"
                        "print(sys.executable, sys.argv[1:])\n")
            extra = os.path.join(d, "extra")
            os.mkdir(extra)
            with open(os.path.join(extra, "flowanalyzer_test_module.py"), "w") as f:
                f.write("")
            # The running interpreter lacks the module; the one named by FLOWANALYZER_PYTHON
            # (a wrapper that adds it) has it and runs the command again, arguments and all.
            wrapper = os.path.join(d, "py")
            fake_python(wrapper, f'PYTHONPATH="{extra}:$PYTHONPATH" exec /usr/bin/python3 "$@"')
            env = dict(os.environ, PYTHONPATH=PYTHON_DIR, FLOWANALYZER_PYTHON=wrapper)
            env.pop("FLOWANALYZER_INTERPRETER", None)
            r = subprocess.run(["/usr/bin/python3", "-B", script, "a b", "c"], env=env,
                               capture_output=True, text=True, timeout=60)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stdout, "/usr/bin/python3 ['a b', 'c']\n")
            env["FLOWANALYZER_PYTHON"] = os.path.join(d, "none")
            env["PATH"] = d
            r = subprocess.run(["/usr/bin/python3", "-B", script], env=env,
                               capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 1)
        self.assertIn("needs.py: no python3 here has flowanalyzer_test_module", r.stderr)


if __name__ == "__main__":
    unittest.main()
