"""The signal module hands out the recording readers and writers of sarnic.io."""

import os
import subprocess
import sys

import numpy as np
import pytest

from sarnic import io, sig


@pytest.mark.parametrize("name", ["open_recording", "create_recording", "SigMFReader", "SigMFWriter",
                                  "BlueReader", "BlueWriter"])
def test_sig_reexports_the_io_object(name):
    assert getattr(sig, name) is getattr(io, name)


@pytest.mark.parametrize("suffix", ["rec", "rec.blue"])
def test_written_through_sig_reads_back_through_sig(tmp_path, suffix):
    x = (np.arange(11) * (0.5 - 0.25j)).astype(np.complex64)
    with sig.create_recording(tmp_path / suffix, sample_rate=2e6) as w:
        w.write(x[:4])
        w.write(x[4:])
    path = tmp_path / ("rec.sigmf-meta" if suffix == "rec" else suffix)
    with sig.open_recording(path) as r:
        assert r.sample_rate == 2e6
        np.testing.assert_array_equal(r.read(), x)


def test_importing_sarnic_does_not_import_sigmf():
    code = "import sys, sarnic.sig as s; print('sigmf' in sys.modules, s.SigMFWriter.__name__)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                         env={**os.environ, "PYTHONPATH": ":".join(sys.path)}).stdout.split()
    assert out == ["False", "SigMFWriter"]
