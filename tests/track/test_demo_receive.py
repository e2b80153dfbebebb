import importlib.util

import pytest

from sarnic.demo_receive import receive_demo


def test_receive_chain_recovers_carrier_timing_and_symbols(capsys):
    r = receive_demo(nsym=8000, png=None)
    out = capsys.readouterr().out
    assert r["freq"] == pytest.approx(r["carrier"], abs=5e-5)
    assert r["rate"] == pytest.approx(r["period"], abs=2e-3)
    assert None not in (r["nda_lock"], r["sync_lock"], r["mpsk_lock"])
    assert max(r["nda_lock"], r["sync_lock"], r["mpsk_lock"]) < 2000
    # Theory is about 7e-5 at 12 dB: a handful of errors at most over ~6000 symbols.
    assert r["compared"] > 5000 and r["errors"] <= 5
    assert "symbol error rate" in out and "SymbolSync: rate" in out


@pytest.mark.skipif(importlib.util.find_spec("matplotlib") is None, reason="matplotlib not installed")
def test_receive_demo_png(tmp_path, capsys):
    png = tmp_path / "receive.png"
    r = receive_demo(nsym=3000, png=str(png))
    assert r["png"] == str(png) and png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
