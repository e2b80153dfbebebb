"""The sarnic demonstration: ``python -m sarnic`` runs each step of a link in turn;
``python -m sarnic STEP [STEP ...]`` runs the named steps only."""

from __future__ import annotations

import argparse
import importlib
import sys
from typing import NamedTuple


class Step(NamedTuple):
    module: str     # the module holding the step (a step whose module is absent is skipped)
    function: str   # called with no arguments; prints its own report
    help: str


# Steps in link order. A new step is one more entry here.
STEPS: dict[str, Step] = {
    "filter": Step("sarnic.demo_filter", "filter_demo", "lowpass design and FIR filtering of a two-tone signal"),
    "acquire": Step("sarnic.demo_acquire", "acquire_demo", "burst acquisition: a repeated preamble found at a stated C/N0 and Doppler"),
    "continuous": Step("sarnic.demo_continuous", "continuous_demo", "continuous acquisition: a 1023-chip code found over +-20 kHz with the worker pool"),
    "carrier": Step("sarnic.demo_track", "carrier_demo", "Costas carrier recovery of a BPSK signal with an offset"),
    "code": Step("sarnic.demo_dll", "code_demo", "delay-locked loop: code tracking, lock time and despread bit errors"),
    "dsss": Step("sarnic.demo_sig", "dsss_demo", "direct-sequence spreading and despreading: bit error rate"),
    "framing": Step("sarnic.demo_frame", "framing_demo", "CADU-like frames through a noisy channel, checked"),
}


def parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog="python -m sarnic",
        description="Run the sarnic demonstration: each step builds a piece of a link from the native objects "
                    "and prints what it measured.",
        epilog="steps: " + "; ".join(f"{name}: {s.help}" for name, s in STEPS.items()),
    )
    p.add_argument("steps", nargs="*", metavar="STEP",
                   help=f"steps to run, in the order given (default: all of {', '.join(STEPS)})")
    return p


def main(argv: list[str] | None = None) -> int:
    p = parser()
    args = p.parse_args(argv)
    unknown = [s for s in args.steps if s not in STEPS]
    if unknown:
        p.error(f"unknown step {unknown[0]!r} (choose from {', '.join(STEPS)})")
    chosen = args.steps or list(STEPS)
    for name in chosen:
        step = STEPS[name]
        try:
            mod = importlib.import_module(step.module)
        except ModuleNotFoundError as e:
            if e.name != step.module:
                raise
            if args.steps:  # asked for by name: say so rather than do nothing
                p.error(f"step {name!r} is not part of this build")
            continue
        getattr(mod, step.function)()
    return 0


if __name__ == "__main__":
    sys.exit(main())
