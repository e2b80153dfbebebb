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
    "acquire": Step("sarnic.demo_acquire", "acquire_demo",
                    "burst acquisition: a preamble found in delay and Doppler, measured Pd beside the prediction"),
    "capture": Step("sarnic.demo_capture", "capture_demo",
                    "burst capture: whole bursts cut at their exact start; a file-backed capture killed and resumed"),
    "continuous": Step("sarnic.demo_continuous", "continuous_demo",
                       "continuous acquisition: a 1023-chip code found over +-20 kHz with the worker pool"),
    "carrier": Step("sarnic.demo_track", "carrier_demo", "Costas carrier recovery of a BPSK signal with an offset"),
    "code": Step("sarnic.demo_dll", "code_demo", "delay-locked loop: code tracking, lock time and despread bit errors"),
    "loops": Step("sarnic.demo_receive", "receive_demo",
                  "symbol timing and M-PSK carrier recovery: a receive chain from samples to symbols"),
    "timing": Step("sarnic.demo_timing", "timing_demo",
                   "timing recovery at any samples per symbol: RateSync on a clock 100 ppm fast"),
    "receiver": Step("sarnic.demo_receiver", "receiver_demo",
                     "complete M-PSK receivers: samples to bits, error rate beside theory, lock and tracking"),
    "dsss": Step("sarnic.demo_sig", "dsss_demo",
                 "direct-sequence spreading and despreading, then QPSK through MpskReceiver: bit error rates"),
    "framing": Step("sarnic.demo_frame", "framing_demo", "CADU-like frames through a noisy channel, checked"),
    "link": Step("sarnic.cli", "link_demo", "DSSS bursts end to end: transmitter, channel, burst receiver"),
}

# The command line's subcommands (`python -m sarnic demo|synth|receive ...`, also the `sarnic`
# console script) are handed to sarnic.cli.
SUBCOMMANDS = ("demo", "synth", "receive", "batch")


def parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog="python -m sarnic",
        usage="%(prog)s [-h] {demo,synth,receive,batch} ...   (the link and its recordings)\n"
              "       %(prog)s [STEP ...]                           (steps of the demonstration)",
        formatter_class=argparse.RawDescriptionHelpFormatter,
        description="The sarnic command line.\n\n"
                    "commands (each with --help):\n"
                    "  demo          the DSSS burst link end to end over an Eb/N0 sweep (the main job)\n"
                    "  synth OUT     write a SigMF or BLUE test recording with known bursts\n"
                    "  receive IN    find, cut, despread and decode every burst of a recording\n"
                    "  batch PATTERN...  receive many recordings on a Dask cluster (local or remote)\n\n"
                    "steps (each builds a piece of the link from the native objects and prints what it "
                    "measured):\n" + "\n".join(f"  {name:<12}  {s.help}" for name, s in STEPS.items()),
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
