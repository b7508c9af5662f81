import os
import sys

from flowanalyzer import interpreter

interpreter.require("numpy", "matplotlib", program="flowanalyzer-analyse")

from flowanalyzer.frontdoor import cli  # noqa: E402

status = cli.main(sys.argv[1:])
# Every file is written and every child waited for: the interpreter's teardown (the tables and
# the plotting modules freed object by object, some 0.1 s after a large run) is skipped.
try:
    sys.stdout.flush()
    sys.stderr.flush()
except OSError:
    sys.exit(status)  # the usual ending reports what went wrong
os._exit(status)
