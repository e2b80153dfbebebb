from sarnic.demo_timing import timing_demo


def test_timing_demo_tracks_the_clock(capsys):
    r = timing_demo(nsym=4000)
    out = capsys.readouterr().out
    assert r["locked"] and r["lock_symbols"] is not None and r["lock_symbols"] < 2000
    assert abs(r["rate"] / r["true_sps"] - 1) < 6e-5  # the offset itself is 1e-4
    assert abs(r["symbols"] - 4000) < 60
    assert r["ser"] < 3 * r["ser_theory"] + 2e-3
    assert "tracked" in out and "symbol error rate" in out
