import importlib.util

import pytest

from sarnic.demo_track import carrier_demo


def test_carrier_demo_recovers_the_offset(capsys, tmp_path):
    r = carrier_demo(nsym=3000, png=None)
    out = capsys.readouterr().out
    assert r["locked"] and r["freq"] == pytest.approx(r["offset"], abs=2e-4)
    assert r["lock_symbols"] is not None and r["lock_symbols"] < 1000
    # About 2.4e-3 expected at 6 dB: no more than four times that over ~2900 symbols.
    assert r["ser"] < 4 * r["ser_theory"]
    assert r["records"] == 4 * 3000 and r["png"] is None
    assert "measured" in out and "symbol error rate" in out and "lock declared after" in out
    # The coarse acquisition lands within two bins, and its seed shortens the lock: the loop
    # with FLL assist locks sooner, the PLL alone (slow or never without it) locks at all.
    assert r["acq_ready"] and abs(r["acq_freq"] - r["offset"]) <= 2 * r["acq_bin"]
    assert r["acq_symbols"] == 160
    assert r["seeded_lock_symbols"] is not None and r["seeded_lock_symbols"] < r["lock_symbols"]
    assert r["seeded_pll_lock_symbols"] is not None and r["seeded_pll_lock_symbols"] < 200
    assert r["pll_lock_symbols"] is None or r["pll_lock_symbols"] > 1000
    assert "carrier acquisition (fixed dwell of 16 blocks, 160 symbols): estimate" in out and "seeded" in out


@pytest.mark.skipif(importlib.util.find_spec("matplotlib") is None, reason="matplotlib not installed")
def test_carrier_demo_png(tmp_path, capsys):
    png = tmp_path / "carrier.png"
    r = carrier_demo(nsym=500, png=str(png))
    assert r["png"] == str(png) and png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
