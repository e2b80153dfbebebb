"""The command line: python -m sarnic [STEP ...]."""

import os
import subprocess
import sys

import pytest

from sarnic import __main__ as cli


def run(*args):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.run([sys.executable, "-m", "sarnic", *args], capture_output=True, text=True, env=env,
                          timeout=120)


def test_help_prints_usage_and_every_step():
    r = run("--help")
    assert r.returncode == 0
    assert r.stdout.startswith("usage: python -m sarnic")
    for name in cli.STEPS:
        assert name in r.stdout


@pytest.mark.parametrize("args", [("nosuchstep",), ("filter", "nosuchstep"), ("--frobnicate",)])
def test_usage_errors_exit_2(args):
    r = run(*args)
    assert r.returncode == 2
    assert r.stdout == ""
    assert "usage: python -m sarnic" in r.stderr and "error:" in r.stderr


def test_one_step_runs_only_that_step(monkeypatch):
    ran = []
    for name, step in cli.STEPS.items():
        monkeypatch.setattr(__import__(step.module, fromlist=["x"]), step.function,
                            lambda name=name: ran.append(name))
    assert cli.main(["framing", "filter"]) == 0
    assert ran == ["framing", "filter"]
    ran.clear()
    assert cli.main([]) == 0
    assert ran == list(cli.STEPS)


def test_filter_step_for_real(capsys):
    assert cli.main(["filter"]) == 0
    assert capsys.readouterr().out.strip()
