#!/usr/bin/env bash
# Builds everything and runs every test: the C++ core tests (CTest) and the Python suite.
#   scripts/test.sh              normal optimised build (build/test)
#   SANITIZE=1 scripts/test.sh   AddressSanitizer + UndefinedBehaviorSanitizer (build/asan)
# Extra arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/setup.sh

if [ "${SANITIZE:-0}" = 1 ]; then
  dir=build/asan
  export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:strict_init_order=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  preload="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libubsan.so)"
else
  dir=build/test
  preload=""
fi
SANITIZE=${SANITIZE:-0} PYTHON="$PWD/.venv/bin/python" scripts/dev-build.sh "$dir"

echo "== C++ core tests"
ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" | tail -n 5

echo "== Python tests"
PYTHONPATH="$PWD/$dir/pkg" LD_PRELOAD="$preload" .venv/bin/python -m pytest tests -q "$@"
