#!/usr/bin/env bash
# Runs the analyser on the bundled sample capture.
set -euo pipefail
bin=${1:-build/flowanalyzer}
exec "$bin" -h
