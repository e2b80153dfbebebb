from sarnic.demo_capture import capture_demo


def test_capture_demo_cuts_every_burst_and_resumes_after_a_kill(capsys):
    r = capture_demo(n_bursts=120)
    out = capsys.readouterr().out
    assert r["captured"] == r["sent"] == 120
    assert r["late"] == 0 and r["exact"] >= 119
    assert r["resumed_identical"] and r["resumed_windows"] > 0 and r["killed_at"] > 0
    assert "sent 120, captured 120" in out and "identical to an uninterrupted run: True" in out
