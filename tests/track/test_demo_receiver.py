from sarnic.demo_receiver import receiver_demo


def test_receiver_demo(capsys):
    rows = receiver_demo(nsym=12000, ebn0_db=(5.0,), png=None)
    out = capsys.readouterr().out
    assert len(rows) == 2 and "BER" in out
    for r in rows:
        assert 20 <= r["lock_time"] < 2000
        assert r["errors"] > 50 and r["ber"] < 2 * r["ber_theory"]
        assert abs(r["norm_freq"] - r["true_freq"]) < 3e-5
        assert abs(r["rate"] / r["true_sps"] - 1) < 3e-3
