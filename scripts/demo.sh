#!/usr/bin/env bash
# Installs the package into .venv (incremental) and runs the demonstration.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/setup.sh
.venv/bin/python -m pip install -q --no-build-isolation . >/dev/null
exec .venv/bin/python -m sarnic "$@"
