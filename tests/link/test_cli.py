"""The sarnic command line: demo, synth, receive."""

import csv
import os
import signal
import subprocess
import sys
import time

import pytest

from sarnic import cli


def run(*args, module=True, timeout=120):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    cmd = [sys.executable, "-m", "sarnic", *args] if module else [sys.executable, "-c",
                                                                    "import sys, sarnic.cli as c; sys.exit(c.main())",
                                                                    *args]
    return subprocess.run(cmd, capture_output=True, text=True, env=env, timeout=timeout)


@pytest.mark.parametrize("args", [("demo", "--help"), ("synth", "--help"), ("receive", "--help"), ("--help",)])
def test_help_everywhere(args):
    r = run(*args, module=args != ("--help",))
    assert r.returncode == 0 and r.stdout.startswith("usage: ")
    if args[0] == "--help":
        assert all(c in r.stdout for c in ("demo", "synth", "receive"))
    else:
        assert "--sps" in r.stdout and "--config" in r.stdout


def test_step_list_names_the_link_step_and_commands():
    r = run("--help")
    assert r.returncode == 0 and "  link " in r.stdout and "receive IN" in r.stdout


@pytest.mark.parametrize("args, needle", [
    ((), "required"),
    (("synth",), "OUT"),
    (("receive", "x.sigmf-meta", "--block", "0"), "--block"),
    (("demo", "--ebno", "a,b"), "--ebno"),
    (("demo", "--frobnicate"), "--frobnicate"),
])
def test_usage_errors_exit_2(args, needle):
    r = run(*args, module=False)
    assert r.returncode == 2 and r.stdout == "" and needle in r.stderr


@pytest.mark.parametrize("args, line", [
    (("--sps", "0"), "sarnic synth: error: --sps: must be between 1 and 64, got 0"),
    (("--pfa", "2"), "sarnic synth: error: --pfa: must satisfy 0.0 < value < 1.0, got 2.0"),
    (("--sync", "xyz"), "sarnic synth: error: --sync: must be a non-empty hexadecimal string, got 'xyz'"),
])
def test_bad_value_is_one_line_naming_the_option(tmp_path, args, line):
    assert cli.main(["synth", str(tmp_path / "r"), *args]) == 2
    r = run("synth", str(tmp_path / "r"), *args, module=False)
    assert r.returncode == 2 and r.stderr.strip().splitlines() == [line]


def test_bad_toml_value_names_the_option_and_file(tmp_path, capsys):
    toml = tmp_path / "link.toml"
    toml.write_text("[link]\nacq_reps = 0\n")
    assert cli.main(["synth", str(tmp_path / "r"), "--config", str(toml)]) == 2
    err = capsys.readouterr().err.strip().splitlines()
    assert err == [f"sarnic synth: error: --acq-reps (in {toml}): must be between 1 and 64, got 0"]
    toml.write_text("bogus = 1\n")
    assert cli.main(["synth", str(tmp_path / "r"), "--config", str(toml)]) == 2
    assert f"error: bogus (in {toml}): unknown link parameter" in capsys.readouterr().err


def _truth(base):
    with open(f"{base}.truth.csv") as f:
        return list(csv.DictReader(f))


def _bursts(path):
    with open(path) as f:
        return list(csv.DictReader(f))


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    d = tmp_path_factory.mktemp("rec")
    base = str(d / "rec")
    assert cli.main(["synth", base, "--bursts", "12", "--seed", "4"]) == 0
    return base


def test_synth_then_receive_finds_every_burst(recording, tmp_path):
    out = tmp_path / "b.csv"
    assert cli.main(["receive", recording + ".sigmf-meta", "--csv", str(out), "--quiet"]) == 0
    got, truth = _bursts(out), _truth(recording)
    assert [g["start"] for g in got] == [t["start"] for t in truth]
    assert [g["payload"] for g in got] == [t["payload"] for t in truth]
    assert all(g["crc_ok"] == "1" for g in got)
    from sarnic.io import open_recording

    with open_recording(recording + ".sigmf-meta") as r:
        found = [a for a in r.annotations if a.get("core:label") == "sarnic burst"]
        assert [a["core:sample_start"] for a in found] == [int(t["start"]) for t in truth]
        assert sum(a.get("core:label") == "burst" for a in r.annotations) == len(truth)  # synth's truth kept


def test_blue_recording_round_trip(tmp_path):
    path = str(tmp_path / "rec.blue")
    assert cli.main(["synth", path, "--bursts", "4", "--seed", "2"]) == 0
    assert cli.main(["receive", path, "--quiet"]) == 0
    got, truth = _bursts(path + ".bursts.csv"), _truth(path)
    assert [(g["start"], g["payload"]) for g in got] == [(t["start"], t["payload"]) for t in truth]
    assert os.path.exists(path + ".sigmf-meta")


def test_output_same_for_any_block_size_and_across_resume(recording, tmp_path):
    ref = tmp_path / "ref.csv"
    assert cli.main(["receive", recording + ".sigmf-meta", "--csv", str(ref), "--no-annotate", "--quiet"]) == 0
    small = tmp_path / "small.csv"
    assert cli.main(["receive", recording + ".sigmf-meta", "--csv", str(small), "--no-annotate", "--quiet",
                     "--block", "7001"]) == 0
    assert small.read_text() == ref.read_text()
    state, part = tmp_path / "state.json", tmp_path / "part.csv"
    common = ["receive", recording + ".sigmf-meta", "--csv", str(part), "--no-annotate", "--quiet",
              "--block", "20000", "--state", str(state), "--state-every", "3"]
    assert cli.main(common + ["--max-blocks", "7"]) == 0
    assert not part.exists() and state.exists()
    assert cli.main(common + ["--resume"]) == 0
    assert part.read_text() == ref.read_text()


def test_sigkill_then_resume_gives_the_same_output(recording, tmp_path):
    ref = tmp_path / "ref.csv"
    assert cli.main(["receive", recording + ".sigmf-meta", "--csv", str(ref), "--no-annotate", "--quiet"]) == 0
    state, out = tmp_path / "state.json", tmp_path / "out.csv"
    args = ["receive", recording + ".sigmf-meta", "--csv", str(out), "--no-annotate", "--quiet", "--block", "1500",
            "--state", str(state), "--state-every", "1"]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    p = subprocess.Popen([sys.executable, "-m", "sarnic", *args], env=env, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 60
    while not state.exists() and time.monotonic() < deadline and p.poll() is None:
        time.sleep(0.01)
    p.send_signal(signal.SIGKILL)
    p.wait()
    killed_mid_run = not out.exists()
    assert cli.main(args + ["--resume"]) == 0
    assert out.read_text() == ref.read_text()
    assert killed_mid_run or p.returncode == 0


def test_resume_needs_state():
    assert cli.main(["receive", "x.sigmf-meta", "--resume"]) == 2


def test_quick_demo_prints_the_table(tmp_path, capsys):
    assert cli.main(["demo", "--quick", "--bursts", "6", "--quiet", "--out-dir", str(tmp_path)]) == 0
    out = capsys.readouterr().out
    assert "BER th" in out and "FER th" in out
    rows = [l.split() for l in out.splitlines() if l[:6].strip().replace(".", "").lstrip("-").isdigit()]
    assert len(rows) == 2 and all(r[2] == "6" for r in rows)  # sent
    pytest.importorskip("matplotlib")
    assert sorted(os.listdir(tmp_path)) == ["sarnic_link_capture.png", "sarnic_link_constellation.png",
                                            "sarnic_link_errors.png", "sarnic_link_loops.png"]
