import importlib.util

import pytest

from sarnic.demo_dll import code_demo


def test_code_demo_tracks_and_despreads(capsys):
    r = code_demo(nbits=2000, png=None)
    out = capsys.readouterr().out
    assert r["locked"] and r["lock_epoch"] is not None and r["lock_epoch"] < 400
    assert r["rate_mean"] == pytest.approx(r["truth"], abs=5e-5)
    # Partials straddling a bit edge are left out and the ramped replica loses a little
    # against rectangular chips, so the rate sits a few times above the ideal curve.
    assert r["bits"] > 1800 and r["ber_theory"] < r["ber"] < 10 * r["ber_theory"]
    assert "code rate measured" in out and "lock declared after" in out and "bit error rate" in out


@pytest.mark.skipif(importlib.util.find_spec("matplotlib") is None, reason="matplotlib not installed")
def test_code_demo_png(tmp_path):
    png = tmp_path / "code.png"
    r = code_demo(nbits=400, png=str(png))
    assert r["png"] == str(png) and png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
