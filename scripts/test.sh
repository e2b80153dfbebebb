#!/usr/bin/env bash
# Builds everything and runs every test: the C++ core tests (CTest) and the Python suite.
#   scripts/test.sh                  normal optimised build (build/test)
#   SANITIZE=1 scripts/test.sh       AddressSanitizer + UndefinedBehaviorSanitizer (build/asan)
#   SARNIC_WERROR=1 scripts/test.sh  compiler warnings are errors (what CI does)
#   ALSO_GENERIC=1 scripts/test.sh   afterwards, run the Python suite again on the generic
#                                    (non-vector) kernels, SARNIC_GENERIC=1
# Extra arguments go to pytest. Both suites always run; the exit status is non-zero when
# either failed, and every failing C++ test's output is shown in full.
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
SANITIZE=${SANITIZE:-0} SARNIC_WERROR=${SARNIC_WERROR:-0} PYTHON="$PWD/.venv/bin/python" \
  scripts/dev-build.sh "$dir"

failed=()

echo "== C++ core tests"
log="$dir/ctest.log"
if ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" >"$log" 2>&1; then
  tail -n 3 "$log"
else
  # Everything but the one-line reports of passing tests: each failing test's whole output
  # and the summary.
  grep -v -E '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* +Passed +|^ +Start +[0-9]+: ' "$log" || true
  failed+=("C++ core tests")
fi

run_pytest() {
  PYTHONPATH="$PWD/$dir/pkg" LD_PRELOAD="$preload" .venv/bin/python -m pytest tests -q "$@"
}

echo "== Python tests"
run_pytest "$@" || failed+=("Python tests")

if [ "${ALSO_GENERIC:-0}" = 1 ]; then
  echo "== Python tests on the generic kernels (SARNIC_GENERIC=1)"
  SARNIC_GENERIC=1 run_pytest "$@" || failed+=("Python tests (SARNIC_GENERIC=1)")
fi

if [ ${#failed[@]} -gt 0 ]; then
  printf 'FAILED: %s\n' "${failed[@]}"
  exit 1
fi
echo "all tests passed"
