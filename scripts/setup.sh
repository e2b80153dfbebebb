#!/usr/bin/env bash
# Idempotent set-up for a fresh machine: system packages (FFTW, GoogleTest, pkg-config,
# binutils for nm) and a virtual environment in .venv with the build and test tools.
set -euo pipefail
cd "$(dirname "$0")/.."

need=()
for p in libfftw3-dev libgtest-dev pkg-config binutils g++; do
  dpkg -s "$p" >/dev/null 2>&1 || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  sudo_=""
  [ "$(id -u)" -ne 0 ] && sudo_="sudo"
  $sudo_ apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_ apt-get install -y -qq "${need[@]}" >/dev/null
fi

if [ ! -x .venv/bin/python ]; then
  python3 -m venv .venv
fi
stamp=.venv/.sarnic-deps
if [ ! -f "$stamp" ] || [ pyproject.toml -nt "$stamp" ]; then
  .venv/bin/python -m pip install -q --upgrade pip
  .venv/bin/python -m pip install -q "scikit-build-core>=0.10" "numpy>=2.0" "cmake>=3.21" ninja \
    "pytest>=7" "scipy>=1.10" "sigmf>=1.2" "tqdm>=4.60" "dask[distributed]>=2024.1" pyarrow
  .venv/bin/python -m pip install -q matplotlib || true  # optional: the demo's plot
  touch "$stamp"
fi
# cmake and ninja from the venv come first on PATH
export PATH="$PWD/.venv/bin:$PATH"
