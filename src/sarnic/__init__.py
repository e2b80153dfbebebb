"""sarnic: streaming DSP objects for spread-spectrum and burst radio links.

Native modules: ``sarnic.acquire``, ``sarnic.track``, ``sarnic.sig``, ``sarnic.filter``.
"""

__version__ = "0.1.0"

from .stages import (STAGE_CONV, STAGE_CRC16, STAGE_INTERLEAVE, STAGE_RANDOMISE, STAGE_RS,  # noqa: E402
                     STAGE_USER)


# The recording readers and writers are pure Python (sarnic.io) but belong to the signal
# module's face too: `sarnic.sig.SigMFReader` and friends. sarnic.io needs the sigmf package
# only when a SigMF file is checked or written, so this costs nothing at import time.
_SIG_REEXPORTS = ("open_recording", "create_recording", "SigMFReader", "SigMFWriter", "BlueReader", "BlueWriter")


def _reexport_recordings() -> None:
    try:
        from . import sig
    except ImportError:  # the native module is not built (a source checkout): nothing to decorate
        return
    from . import io

    for name in _SIG_REEXPORTS:
        setattr(sig, name, getattr(io, name))


_reexport_recordings()
