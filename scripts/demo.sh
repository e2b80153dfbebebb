#!/usr/bin/env bash
# Installs the package into .venv (incremental) and runs the package's main job: the DSSS burst
# link end to end (transmitter, channel, burst receiver) over an Eb/N0 sweep. Arguments go to
# `sarnic demo` (try --help or --quick).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/setup.sh
.venv/bin/python -m pip install -q --no-build-isolation . >/dev/null
exec .venv/bin/python -m sarnic demo "$@"
