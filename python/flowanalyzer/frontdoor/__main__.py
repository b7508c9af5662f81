import sys

from flowanalyzer import interpreter

interpreter.require("numpy", "matplotlib", program="flowanalyzer-analyse")

from flowanalyzer.frontdoor import cli  # noqa: E402

sys.exit(cli.main(sys.argv[1:]))
