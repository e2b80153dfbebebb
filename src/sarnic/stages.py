"""Frame stage kinds: the ``kind`` argument of ``FrameDesc.add_stage`` and ``add_stage_over``.

A stage transforms the bits its cover lays out when a frame is built and is reversed over a
received frame by ``deframe`` and ``check``:

- ``STAGE_CRC16``: CRC-16 trailer over the covered fields (the last covered field is the
  16-bit trailer); checked on receive.
- ``STAGE_RS``: CCSDS Reed-Solomon (255,223), dual basis, interleaving depth 1, 2, 3, 4, 5
  or 8 (the stage's ``depth``); the span must be ``depth * 2040`` bits; repaired on receive.
- ``STAGE_RANDOMISE``: XOR with a pseudo-random sequence restarted every frame; ``depth`` 2
  selects the CCSDS 8-bit sequence (FF 48 0E C0 9A ...), any other a 17-bit one.
- ``STAGE_CONV``: CCSDS rate-1/2, K = 7 convolutional code over the whole frame
  (``emit_num=2, emit_den=1``); emits a new stream and is never reversed here.
- ``STAGE_INTERLEAVE``: block interleaver of ``depth`` rows of ``unit_bits``-bit units,
  written by rows and read by columns; de-interleaved on receive.
- ``STAGE_USER``: first kind value free for a caller's own kernels.
"""

STAGE_CRC16 = 0
STAGE_RS = 1
STAGE_RANDOMISE = 2
STAGE_CONV = 3
STAGE_INTERLEAVE = 4
STAGE_USER = 0x1000

__all__ = ["STAGE_CRC16", "STAGE_RS", "STAGE_RANDOMISE", "STAGE_CONV", "STAGE_INTERLEAVE", "STAGE_USER"]
