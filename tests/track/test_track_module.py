import doctest

import pytest

import sarnic.telemetry
import sarnic.track as track


def test_module_surface():
    assert track.__doc__.startswith(
        "Carrier and timing tracking: loop filters, Costas / non-data-aided / MPSK carrier recovery, DLL code "
        "tracking, symbol-timing and rate sync, and full MPSK receivers.\n\nExamples\n")
    assert track.LoopFilter.__name__ == "LoopFilter" and track.LoopFilter.__module__ == "track"
    assert track.Costas.__module__ == "track"
    names = [n for n in vars(track) if not n.startswith("_")]
    assert names[:2] == ["LoopFilter", "Costas"]  # registration order
    assert "set_telemetry" in dir(track.Costas) and "set_telemetry" not in dir(track.LoopFilter)


@pytest.mark.parametrize("mod", [track, sarnic.telemetry], ids=["track", "telemetry"])
def test_docstring_examples_run(mod):
    res = doctest.testmod(mod, verbose=False, optionflags=doctest.NORMALIZE_WHITESPACE)
    assert res.attempted > 0 and res.failed == 0
