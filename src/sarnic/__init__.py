"""sarnic: streaming DSP objects for spread-spectrum and burst radio links.

Native modules: ``sarnic.acquire``, ``sarnic.track``, ``sarnic.sig``, ``sarnic.filter``.
"""

__version__ = "0.1.0"

from .stages import (STAGE_CONV, STAGE_CRC16, STAGE_INTERLEAVE, STAGE_RANDOMISE, STAGE_RS,  # noqa: E402
                     STAGE_USER)
