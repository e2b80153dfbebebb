#!/usr/bin/env bash
# Incremental developer build into a private directory (default build/dev): the extension
# modules, the C++ core tests and the core benchmarks. Afterwards
#   PYTHONPATH=<dir>/pkg python -m pytest tests/...      runs the Python tests against it
#   ctest --test-dir <dir>                               runs the C++ tests
# Several developers can build side by side by giving each their own directory.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build/dev}
py=${PYTHON:-$(command -v python3)}
[ -x .venv/bin/python ] && py=${PYTHON:-$PWD/.venv/bin/python}
extra=()
[ "${SANITIZE:-0}" = 1 ] && extra+=(-DSARNIC_SANITIZE=ON)
# Warnings as errors only when asked (CI): a developer build keeps going and shows them.
extra+=(-DSARNIC_WERROR="$([ "${SARNIC_WERROR:-0}" = 1 ] && echo ON || echo OFF)")
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSARNIC_PYTHON=ON -DSARNIC_CORE_TESTS=ON \
  -DPython_EXECUTABLE="$py" "${extra[@]}" >/dev/null
cmake --build "$dir" -j "${JOBS:-$(nproc)}"
mkdir -p "$dir/pkg/sarnic"
for f in src/sarnic/*; do ln -sf "$PWD/$f" "$dir/pkg/sarnic/"; done
for so in "$dir"/*.so; do [ -e "$so" ] && ln -sf "$PWD/$so" "$dir/pkg/sarnic/"; done
echo "built into $dir (PYTHONPATH=$dir/pkg)"
