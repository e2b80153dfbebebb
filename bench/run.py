"""Benchmark runner: prints throughput tables with ratios against NumPy/SciPy measured in the
same run. Each bench/bench_<area>.py exposes run(report); pass area names to run a subset:

    python bench/run.py            # everything
    python bench/run.py filter sig # bench_filter.py and bench_sig.py

C++ benchmark executables (bench/*.cpp) are found in $SARNIC_BUILD_DIR (default build/dev).
Benchmarks never assert: they measure and print.
"""

from __future__ import annotations

import importlib.util
import os
import pathlib
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
BUILD_DIR = pathlib.Path(os.environ.get("SARNIC_BUILD_DIR", HERE.parent / "build" / "dev"))


def best_time(fn, min_time: float = 0.25, repeat: int = 5) -> float:
    """Best wall time of one fn() call over `repeat` batches of at least min_time each."""
    fn()  # warm-up (allocations, plans, caches)
    n = 1
    while True:
        t0 = time.perf_counter()
        for _ in range(n):
            fn()
        dt = time.perf_counter() - t0
        if dt >= min_time / 4:
            break
        n *= 2
    best = dt / n
    for _ in range(repeat):
        t0 = time.perf_counter()
        for _ in range(n):
            fn()
        best = min(best, (time.perf_counter() - t0) / n)
    return best


class Report:
    def __init__(self) -> None:
        self.rows: list[tuple] = []

    def section(self, title: str) -> None:
        print(f"\n== {title}")
        print(f"{'case':44s} {'ours':>14s} {'reference':>34s} {'ratio':>8s}")

    def rate(self, case: str, ours: float, unit: str, ref_name: str | None = None, ref: float | None = None) -> None:
        """ours/ref are rates (higher is better) in `unit`."""
        ref_txt = f"{ref:10.2f} {unit} ({ref_name})" if ref else ""
        ratio = f"{ours / ref:7.2f}x" if ref else ""
        print(f"{case:44s} {ours:10.2f} {unit:3s} {ref_txt:>34s} {ratio:>8s}")
        self.rows.append((case, ours, unit, ref_name, ref))

    def line(self, text: str) -> None:
        print(text)

    def cpp(self, exe: str, *args: str) -> str | None:
        """Runs a C++ benchmark executable from the build directory; returns its stdout."""
        path = BUILD_DIR / exe
        if not path.exists():
            print(f"(skipped: {path} not built; run scripts/dev-build.sh)")
            return None
        return subprocess.run([str(path), *args], capture_output=True, text=True, check=True).stdout


def _warm_allocator() -> None:
    """Frees one large block first. glibc raises its mmap threshold when a large mapped block
    is freed; until then every call that allocates a ~1 MB result (scipy.signal.lfilter, say)
    maps and faults in fresh pages and runs about half speed. Warming it here measures the
    NumPy/SciPy references at their best, whichever benchmarks ran before."""
    import numpy as np
    block = np.ones(2 << 20)
    del block


def main(argv: list[str]) -> int:
    _warm_allocator()
    wanted = set(argv[1:])
    report = Report()
    for path in sorted(HERE.glob("bench_*.py")):
        area = path.stem[len("bench_"):]
        if wanted and area not in wanted:
            continue
        found = importlib.util.spec_from_file_location(path.stem, path)
        mod = importlib.util.module_from_spec(found)
        sys.modules[path.stem] = mod
        found.loader.exec_module(mod)
        mod.run(report)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
