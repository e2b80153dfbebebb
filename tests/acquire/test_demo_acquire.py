from sarnic.demo_acquire import acquire_demo


def test_acquire_demo_finds_the_burst_and_measures_pd(capsys):
    r = acquire_demo(bursts=200)
    out = capsys.readouterr().out
    f = r["found"]
    assert f is not None and f["code_phase"] == r["start"] % 256
    # The offset lies within one Doppler bin of where the engine puts it.
    assert abs(f["doppler_hz"] - r["doppler_hz"]) <= 1e6 / (256 * r["D"])
    # Measured over 200 bursts: within the band the prediction model is known to hold.
    assert r["pd_burst"] - 0.08 <= r["pd_measured"] <= r["pd_burst"] + 0.12
    assert r["realtime"] > 0
    assert "measured Pd" in out and "pd_burst" in out and "real time" in out
