"""The sarnic demonstration: `python -m sarnic` runs each step of a link in turn."""

from __future__ import annotations

import importlib
import sys


STEPS = [
    ("sarnic.demo_filter", "filter_demo"),
    ("sarnic.demo_track", "carrier_demo"),
    ("sarnic.demo_timing", "timing_demo"),
    ("sarnic.demo_receiver", "receiver_demo"),
    ("sarnic.demo_sig", "dsss_demo"),
    ("sarnic.demo_frame", "framing_demo"),
]


def main() -> int:
    for mod_name, fn_name in STEPS:
        try:
            mod = importlib.import_module(mod_name)
        except ModuleNotFoundError as e:
            if e.name == mod_name:  # step not part of this build
                continue
            raise
        getattr(mod, fn_name)()
    return 0


if __name__ == "__main__":
    sys.exit(main())
