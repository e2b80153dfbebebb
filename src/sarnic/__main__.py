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
    "acquire": Step("sarnic.demo_acquire", "acquire_demo", "burst acquisition: where a preamble starts, Pd measured"),
    "capture": Step("sarnic.demo_capture", "capture_demo", "burst capture: bursts cut at their exact preamble start"),
    "carrier": Step("sarnic.demo_track", "carrier_demo", "Costas carrier recovery of a BPSK signal with an offset"),
    "code": Step("sarnic.demo_dll", "code_demo", "code tracking and despreading by a delay-locked loop"),
    "dsss": Step("sarnic.demo_sig", "dsss_demo", "direct-sequence spreading and despreading: bit error rate"),
    "framing": Step("sarnic.demo_frame", "framing_demo", "CADU-like frames through a noisy channel, checked"),
    "link": Step("sarnic.cli", "link_demo", "DSSS bursts end to end: transmitter, channel, burst receiver"),
}

# The command line's subcommands (`python -m sarnic demo|synth|receive ...`, also the `sarnic`
# console script) are handed to sarnic.cli.
SUBCOMMANDS = ("demo", "synth", "receive", "batch")


def parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog="python -m sarnic",
        description="Run the sarnic demonstration: each step builds a piece of a link from the native objects "
                    "and prints what it measured.",
        epilog="steps: " + "; ".join(f"{name}: {s.help}" for name, s in STEPS.items())
               + ". Commands (each with --help): python -m sarnic demo | synth OUT | receive IN.",
    )
    p.add_argument("steps", nargs="*", metavar="STEP",
                   help=f"steps to run, in the order given (default: all of {', '.join(STEPS)})")
    return p


def main(argv: list[str] | None = None) -> int:
    argv = sys.argv[1:] if argv is None else list(argv)
    if argv and argv[0] in SUBCOMMANDS:
        from .cli import main as cli_main

        return cli_main(argv, prog="python -m sarnic")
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
