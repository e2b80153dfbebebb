"""Module start-up and the symbols each native module exports."""

import importlib
import pathlib
import shutil
import subprocess

import pytest

import sarnic

MODULES = ["filter", "acquire", "track", "sig"]


def _available():
    out = []
    for m in MODULES:
        try:
            out.append(importlib.import_module(f"sarnic.{m}"))
        except ImportError:
            pass
    return out


def test_filter_module_surface():
    from sarnic import filter as f
    assert f.__doc__.startswith(
        "FIR filtering: a direct-form complex or real FIR (FIR) and an O(1) boxcar moving average (MovingAverage).")
    assert "Examples" in f.__doc__
    assert f.FIR.__name__ == "FIR" and f.FIR.__module__ == "filter"
    assert f.design_lowpass.__doc__ == (
        "Kaiser-windowed-sinc lowpass FIR taps, auto-sized by kaiser_num_taps (Nyquist-normalised "
        "fpass/fstop band edges, unit-DC-gain float32 taps).")


def test_filter_docstring_examples_run():
    import doctest
    from sarnic import filter as f
    res = doctest.testmod(f, verbose=False, optionflags=doctest.NORMALIZE_WHITESPACE)
    assert res.attempted > 0 and res.failed == 0


@pytest.mark.skipif(shutil.which("nm") is None, reason="nm not installed")
@pytest.mark.parametrize("mod", _available(), ids=lambda m: m.__name__)
def test_only_init_symbol_exported(mod):
    path = pathlib.Path(mod.__file__)
    out = subprocess.run(["nm", "-D", "--defined-only", str(path)], capture_output=True, text=True, check=True)
    ours = [line.split()[-1] for line in out.stdout.splitlines() if line.split()[-2] in "TDBRVW"]
    assert ours == [f"PyInit_{path.name.split('.')[0]}"]


def test_package_version():
    assert isinstance(sarnic.__version__, str)
