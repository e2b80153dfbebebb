"""The DSSS burst link as two objects: `BurstTransmitter` (payload bytes in, a burst of samples
out) and `BurstReceiver` (a stream of samples in, one record per burst out), with `channel`
placing bursts in a noisy stream and `LinkConfig` describing the link once for both sides.

A burst is an unmodulated acquisition code repeated `acq_reps` times (the preamble), then a
frame [sync | payload | CRC-16] whose every bit is spread by a data code, one chip held for
`sps` samples (chip 0 is +1). Everything signal-shaped is done by the native objects: the
synthesizer makes the bursts and the noise, `BurstCapture` finds and cuts each burst at its
preamble start, `Dll` despreads and tracks the code, `Costas` removes the carrier (seeded with
the detection's Doppler) and `FrameDesc` checks the decided frame.
"""

from __future__ import annotations

import dataclasses
import hashlib
import json
import math
import os
import struct
from dataclasses import dataclass, field
from typing import Any, Iterable, Sequence

import numpy as np

from . import sig, track


class ConfigError(ValueError):
    """A link parameter out of range; `option` names it (as the command line spells it)."""

    def __init__(self, option: str, message: str):
        super().__init__(f"{option}: {message}")
        self.option = option
        self.message = message


def _int_at_least(name: str, v: Any, lo: int, hi: int | None = None) -> int:
    if isinstance(v, bool) or not isinstance(v, (int, np.integer)):
        raise ConfigError(name, f"must be an integer, got {v!r}")
    if v < lo or (hi is not None and v > hi):
        rng = f">= {lo}" if hi is None else f"between {lo} and {hi}"
        raise ConfigError(name, f"must be {rng}, got {v}")
    return int(v)


def _finite(name: str, v: Any, lo: float | None = None, hi: float | None = None, open_lo: bool = False,
            open_hi: bool = False, nan_ok: bool = False) -> float:
    if isinstance(v, bool) or not isinstance(v, (int, float, np.integer, np.floating)):
        raise ConfigError(name, f"must be a number, got {v!r}")
    v = float(v)
    if math.isnan(v) and nan_ok:
        return v
    if not math.isfinite(v):
        raise ConfigError(name, f"must be finite, got {v}")
    bad = ((lo is not None and (v <= lo if open_lo else v < lo)) or
           (hi is not None and (v >= hi if open_hi else v > hi)))
    if bad:
        left = "" if lo is None else f"{lo} {'<' if open_lo else '<='} "
        right = "" if hi is None else f" {'<' if open_hi else '<='} {hi}"
        raise ConfigError(name, f"must satisfy {left}value{right}, got {v}")
    return v


def _hex_bits(name: str, text: Any) -> np.ndarray:
    if not isinstance(text, str) or not text or any(c not in "0123456789abcdefABCDEF" for c in text):
        raise ConfigError(name, f"must be a non-empty hexadecimal string, got {text!r}")
    return np.unpackbits(np.frombuffer(bytes.fromhex(text if len(text) % 2 == 0 else "0" + text), np.uint8))[
        (len(text) % 2) * 4:]


OUTER_CODES = ("none", "rs")
RS_PAYLOAD_BYTES = 221


@dataclass(frozen=True)
class LinkConfig:
    """One description of the link, shared by the transmitter, the channel and the receiver.

    Codes are maximal-length PN sequences: `acq_length`/`data_length` are the register lengths
    (periods of 2**n - 1 chips), `*_seed` their initial registers. The data code is one full
    period; the acquisition code is the first `acq_chips` chips of its sequence (128 by
    default: a power-of-two preamble period keeps the capture's transforms on their fast
    path, about four times faster than 127). `sync` is the sync
    word in hexadecimal. `outer_code` "none" sends [sync | payload | CRC-16]; "rs" sends
    [sync | payload | CRC-16 | 32 check bytes], one CCSDS RS(255,223) codeword over payload and
    CRC, randomised, which needs `payload_bytes` = 221. `cn0_dbhz` is the capture's design point, `doppler_uncertainty`
    (Hz, +-) and `pfa`/`pd` its search targets; `doppler_bins` (0: the capture's own sizing)
    sets the Doppler rows per code period, which fixes how close the detection's Doppler
    (resolution fs/(P*doppler_bins)) seeds the carrier loop. `dll_bn` (per code period), `costas_bn` and
    `fll_bn` (per data bit) are the tracking loops' bandwidths.
    """

    fs: float = 2.0e6
    sps: int = 2
    acq_length: int = 7
    acq_seed: int = 1
    acq_chips: int = 128
    acq_reps: int = 6
    data_length: int = 5
    data_seed: int = 3
    sync: str = "1ACF"
    payload_bytes: int = 16
    outer_code: str = "none"
    cn0_dbhz: float = 52.5
    doppler_uncertainty: float = 3000.0
    pfa: float = 1e-5
    pd: float = 0.9
    doppler_bins: int = 4
    dll_bn: float = 0.002
    costas_bn: float = 0.01
    fll_bn: float = 0.0

    def __post_init__(self) -> None:
        _finite("fs", self.fs, lo=0.0, open_lo=True)
        _int_at_least("sps", self.sps, 1, 64)
        _int_at_least("acq_length", self.acq_length, 2, 16)
        _int_at_least("acq_seed", self.acq_seed, 1, (1 << self.acq_length) - 1)
        _int_at_least("acq_chips", self.acq_chips, 2, 65536)
        _int_at_least("acq_reps", self.acq_reps, 1, 64)
        _int_at_least("data_length", self.data_length, 2, 12)
        _int_at_least("data_seed", self.data_seed, 1, (1 << self.data_length) - 1)
        _hex_bits("sync", self.sync)
        _int_at_least("payload_bytes", self.payload_bytes, 1, 4096)
        if self.outer_code not in OUTER_CODES:
            raise ConfigError("outer_code", f"must be one of {', '.join(OUTER_CODES)}, got {self.outer_code!r}")
        if self.outer_code == "rs" and self.payload_bytes != RS_PAYLOAD_BYTES:
            raise ConfigError("payload_bytes", f"must be {RS_PAYLOAD_BYTES} with outer_code 'rs' (one RS(255,223) "
                                               f"codeword holds the payload and its CRC-16), got {self.payload_bytes}")
        _finite("cn0_dbhz", self.cn0_dbhz, lo=0.0, hi=120.0)
        _finite("doppler_uncertainty", self.doppler_uncertainty, lo=0.0, hi=self.fs / 2)
        _finite("pfa", self.pfa, lo=0.0, hi=1.0, open_lo=True, open_hi=True)
        _finite("pd", self.pd, lo=0.0, hi=1.0, open_lo=True, open_hi=True)
        _int_at_least("doppler_bins", self.doppler_bins, 0, 64)
        for name in ("dll_bn", "costas_bn", "fll_bn"):
            _finite(name, getattr(self, name), lo=0.0, hi=0.5)

    # --- building ---------------------------------------------------------------------

    @classmethod
    def fields(cls) -> list[dataclasses.Field]:
        return list(dataclasses.fields(cls))

    @classmethod
    def from_mapping(cls, values: dict[str, Any], base: "LinkConfig | None" = None) -> "LinkConfig":
        """A configuration from `base` (or the defaults) with `values` applied; an unknown key
        raises ConfigError naming it."""
        known = {f.name for f in cls.fields()}
        for k in values:
            if k not in known:
                raise ConfigError(k, f"unknown link parameter (known: {', '.join(sorted(known))})")
        return dataclasses.replace(base or cls(), **values)

    def to_dict(self) -> dict[str, Any]:
        return dataclasses.asdict(self)

    def digest(self) -> bytes:
        """16 bytes identifying the configuration (a receiver state only restores into its own)."""
        return hashlib.sha256(json.dumps(self.to_dict(), sort_keys=True).encode()).digest()[:16]

    # --- derived quantities ----------------------------------------------------------

    @property
    def acq_code(self) -> np.ndarray:
        return sig.PN(seed=self.acq_seed, length=self.acq_length).generate(self.acq_chips)

    @property
    def data_code(self) -> np.ndarray:
        n = (1 << self.data_length) - 1
        return sig.PN(seed=self.data_seed, length=self.data_length).generate(n)

    @property
    def preamble(self) -> np.ndarray:
        """One period of the acquisition code as samples (the capture's preamble)."""
        return np.repeat(sig.bpsk_map(self.acq_code), self.sps).astype(np.complex64)

    @property
    def sync_bits(self) -> np.ndarray:
        return _hex_bits("sync", self.sync)

    @property
    def payload_bits(self) -> int:
        return 8 * self.payload_bytes

    @property
    def frame_bits(self) -> int:
        return self.sync_bits.size + self.payload_bits + 16 + (256 if self.outer_code == "rs" else 0)

    @property
    def payload_field(self) -> int:
        """Index of the payload field in the frame description."""
        return 1 if self.outer_code == "rs" else 2  # rs: [sync | payload | crc | check]

    @property
    def bit_samples(self) -> int:
        """Samples per frame bit (one data-code period)."""
        return self.sps * ((1 << self.data_length) - 1)

    @property
    def preamble_samples(self) -> int:
        return self.sps * self.acq_chips * self.acq_reps

    @property
    def burst_len(self) -> int:
        return self.preamble_samples + self.bit_samples * self.frame_bits

    @property
    def bit_rate(self) -> float:
        return self.fs / self.bit_samples

    def cn0_from_ebno(self, ebno_db: float) -> float:
        """C/N0 (dB-Hz) of a burst at `ebno_db` (unit-power samples)."""
        return ebno_db + 10.0 * math.log10(self.bit_rate)

    def ebno_from_cn0(self, cn0_dbhz: float) -> float:
        return cn0_dbhz - 10.0 * math.log10(self.bit_rate)

    def frame_desc(self, payload_bits: np.ndarray | None = None) -> sig.FrameDesc:
        """The built frame description: with `payload_bits` the transmitted frame, without
        it the description a receiver checks against (a zero payload)."""
        payload = np.zeros(self.payload_bits, np.uint8) if payload_bits is None else payload_bits
        empty = np.zeros(0, np.uint8)
        if self.outer_code == "rs":
            from .stages import STAGE_CRC16, STAGE_RANDOMISE, STAGE_RS

            d = sig.FrameDesc(empty, empty, empty)
            d.add_field(self.sync_bits)
            d.name_field(0, "sync")
            d.add_field(payload)
            d.name_field(1, "payload")
            d.add_derived("crc", 16)
            d.add_derived("check", 256)
            d.add_stage_over(STAGE_CRC16, "payload", "crc")
            d.add_stage_over(STAGE_RS, "payload", "check", depth=1)
            d.add_stage_over(STAGE_RANDOMISE, "payload", "check", depth=2)
        else:
            d = sig.FrameDesc(empty, self.sync_bits, payload, crc="crc16")
        d.build()
        return d


# ------------------------------------------------------------------------------------------
# Transmitter and channel


def bytes_to_bits(payload: bytes) -> np.ndarray:
    return np.unpackbits(np.frombuffer(bytes(payload), np.uint8))


class BurstTransmitter:
    """Payload bytes in, one burst of samples out (complex64, unit power, `config.burst_len`
    samples at `config.sps` samples per chip), made by the synthesizer's DSSS burst.

    >>> tx = BurstTransmitter(LinkConfig(payload_bytes=2))
    >>> x = tx.burst(b"hi")
    >>> x.size == tx.config.burst_len, x.dtype.name, float(abs(x[0]))
    (True, 'complex64', 1.0)
    """

    def __init__(self, config: LinkConfig | None = None):
        self.config = c = config or LinkConfig()
        self._acq = c.acq_code
        self._data = c.data_code
        self._sync = c.sync_bits
        # Clean synthesizers (no noise source): one at the sample rate, one at the chip rate
        # for channels that re-time the chips.
        self._synth = sig._SynthEngine(type="dsss", fs=c.fs, sps=c.sps, snr=100.0, snr_mode="fs")
        self._chip_synth = sig._SynthEngine(type="dsss", fs=c.fs / c.sps, sps=1, snr=100.0, snr_mode="fs")

    def _check(self, payload: bytes) -> np.ndarray:
        payload = bytes(payload)
        if len(payload) != self.config.payload_bytes:
            raise ValueError(f"payload must be {self.config.payload_bytes} bytes, got {len(payload)}")
        return bytes_to_bits(payload)

    def _run(self, synth: sig._SynthEngine, payload: bytes, n: int) -> np.ndarray:
        synth.reset()
        if self.config.outer_code == "none":
            synth.set_dsss(acq_code=self._acq, acq_reps=self.config.acq_reps, data_code=self._data,
                           payload=self._check(payload), sync=self._sync, crc=1)
        else:  # the frame description lays out and encodes the frame; the burst spreads its bits
            synth.set_dsss(acq_code=self._acq, acq_reps=self.config.acq_reps, data_code=self._data,
                           payload=self.frame_bits(payload), crc=0)
        return synth.steps(n)

    def burst(self, payload: bytes) -> np.ndarray:
        """The burst carrying `payload` (exactly `payload_bytes` bytes)."""
        return self._run(self._synth, payload, self.config.burst_len)

    def chips(self, payload: bytes) -> np.ndarray:
        """The same burst at one sample per chip (+-1)."""
        c = self.config
        return self._run(self._chip_synth, payload, c.burst_len // c.sps)

    def frame_bits(self, payload: bytes) -> np.ndarray:
        """The frame bits the burst carries ([sync | payload | CRC-16], or with the outer code
        [sync | payload | CRC-16 | check] randomised after sync)."""
        if self.config.outer_code == "none":
            f = sig.Frame(np.zeros(0, np.uint8), self._sync, self._check(payload), crc="crc16")
            return f.bits()
        return self.config.frame_desc(self._check(payload)).bits()


@dataclass
class BurstTruth:
    """What the channel put in the stream: the exact preamble start (sample index), the
    Doppler (Hz), the carrier phase at the start (rad), the payload and the frame bits."""

    start: int
    doppler_hz: float
    phase: float
    payload: bytes
    bits: np.ndarray = field(repr=False)


def noise_snr_db(config: LinkConfig, ebno_db: float) -> float:
    """The per-sample SNR (dB, unit signal power) that gives `ebno_db`."""
    return float(sig.sig_ebno_to_snr_db(ebno_db, 1, float(config.bit_samples)))


def channel(tx: BurstTransmitter, payloads: Sequence[bytes], starts: Sequence[int], n_samples: int,
            ebno_db: float | None, doppler_hz: float | Sequence[float] = 0.0, sco_ppm: float = 0.0,
            phases: Sequence[float] | None = None, seed: int = 0) -> tuple[np.ndarray, list[BurstTruth]]:
    """Bursts placed in a stream of `n_samples` samples: burst i starts at sample `starts[i]`
    with Doppler `doppler_hz` (one value or one per burst), carrier phase `phases[i]`, chips
    re-timed by a transmitter clock `sco_ppm` parts per million fast (rectangular chips
    sampled at each sample's centre, so the start stays exact), and complex white noise from the
    synthesizer at `ebno_db` (None: no noise). Returns the samples and the truth."""
    c = tx.config
    starts = [int(s) for s in starts]
    if len(starts) != len(payloads):
        raise ValueError("one start per payload")
    dop = np.broadcast_to(np.asarray(doppler_hz, float), (len(starts),))
    ph = np.zeros(len(starts)) if phases is None else np.asarray(phases, float)
    order = np.argsort(starts)
    for a, b in zip(order[:-1], order[1:]):
        if starts[a] + c.burst_len > starts[b]:
            raise ValueError(f"bursts at {starts[a]} and {starts[b]} overlap")
    if starts and (min(starts) < 0 or max(starts) + c.burst_len > n_samples):
        raise ValueError("every burst must lie inside the stream")
    if ebno_db is None:
        x = np.zeros(n_samples, np.complex64)
    else:
        # The noise waveform is unit-power complex noise; scale it to the per-sample SNR.
        x = sig._SynthEngine(type="noise", fs=c.fs, seed=seed + 1).steps(n_samples)
        x *= np.float32(10.0 ** (-noise_snr_db(c, ebno_db) / 20.0))
    # Each received sample takes the chip in force at its centre, on a transmitter clock
    # `sco_ppm` fast: chip index floor((k + 1/2) * rate).
    rate = (1.0 + sco_ppm * 1e-6) / c.sps  # chips per received sample
    k = np.arange(c.burst_len)
    chip_index = np.minimum(np.floor((k + 0.5) * rate).astype(np.int64), c.burst_len // c.sps - 1)
    rot_k = 2.0 * np.pi * k / c.fs
    truth = []
    for p, s, f, phi in zip(payloads, starts, dop, ph):
        burst = tx.chips(p)[chip_index] * np.exp(1j * (rot_k * f + phi))
        x[s:s + c.burst_len] += burst.astype(np.complex64)
        truth.append(BurstTruth(s, float(f), float(phi), bytes(p), tx.frame_bits(p)))
    return x, truth


def random_bursts(config: LinkConfig, n_bursts: int, rng: np.random.Generator, gap: int | None = None,
                  doppler_max: float | None = None) -> tuple[list[bytes], list[int], np.ndarray, np.ndarray, int]:
    """Random payloads, starts (at least `gap` samples of dead air between bursts, default
    the capture's minimum plus one preamble, with a random extra of up to one burst), Doppler
    within +-`doppler_max` (default: the configured uncertainty) and phases; returns them
    with the stream length needed."""
    L = config.burst_len
    if gap is None:
        P = config.preamble.size
        gap = max(0, P * (6 * config.acq_reps + 2) - L) + P * (config.acq_reps + 1)
    dmax = config.doppler_uncertainty if doppler_max is None else doppler_max
    payloads = [rng.integers(0, 256, config.payload_bytes, dtype=np.uint8).tobytes() for _ in range(n_bursts)]
    starts, pos = [], gap + int(rng.integers(0, L))
    for _ in range(n_bursts):
        starts.append(pos)
        pos += L + gap + int(rng.integers(0, L))
    dop = rng.uniform(-dmax, dmax, n_bursts)
    ph = rng.uniform(-np.pi, np.pi, n_bursts)
    return payloads, starts, dop, ph, pos + gap


# ------------------------------------------------------------------------------------------
# Receiver


@dataclass
class BurstRecord:
    """One received burst: `start` (stream sample of the preamble start), `doppler_hz` and
    `cn0_dbhz` (the capture's estimates: coarse Doppler, C/N0 lower bound), `esno_db` (the
    despread symbols' Es/N0 measured after tracking), `repaired` (symbols the frame's outer
    code repaired), `crc_ok`, `payload` (bytes as decided), and the decided frame bits and
    tracked symbols for analysis."""

    index: int
    start: int
    doppler_hz: float
    cn0_dbhz: float
    esno_db: float
    repaired: int
    crc_ok: bool
    payload: bytes
    bits: np.ndarray = field(repr=False)
    symbols: np.ndarray = field(repr=False)
    prompts: np.ndarray = field(repr=False)
    sync_errors: int = 0

    CSV_HEADER = "index,start,doppler_hz,cn0_dbhz,esno_db,repaired,crc_ok,payload"

    def csv_row(self) -> str:
        return (f"{self.index},{self.start},{self.doppler_hz:.3f},{self.cn0_dbhz:.3f},{self.esno_db:.3f},"
                f"{self.repaired},{int(self.crc_ok)},{self.payload.hex()}")


class BurstDemodulator:
    """Despreads, tracks and decides one captured burst window: `Dll` on the data code from
    the first data chip, `Costas` (seeded with the detection's Doppler) on the prompts, hard
    decisions checked by the frame description. The loops are reset for every burst."""

    def __init__(self, config: LinkConfig):
        self.config = c = config
        self.frame = c.frame_desc()
        self._payload_field = c.payload_field
        self._nb = c.frame_bits
        self._pre = c.preamble_samples
        self._tail = np.zeros(c.sps, np.complex64)
        self._k = np.arange(self._nb)
        self.dll = track.Dll(c.data_code, sps=c.sps, init_chip=0.0, bn=c.dll_bn)
        self.costas = track.Costas(bn=c.costas_bn, tsamps=1, bn_fll=c.fll_bn)
        self._sync = c.sync_bits.astype(np.uint8)

    def decode(self, w: np.ndarray, start: int, doppler_hz: float, cn0_dbhz: float = float("nan"),
               index: int = 0) -> BurstRecord:
        """The record of one window of `burst_len` samples that starts at the preamble."""
        c = self.config
        nb = self._nb
        # Data part of the window, with one chip of silence so that a slightly slow code still
        # closes its last period inside what we hand the loop.
        data = np.concatenate([w[self._pre:], self._tail])
        self.dll.reset()
        prompts = self.dll.steps(data)[:nb]
        if prompts.size < nb:
            prompts = np.concatenate([prompts, np.zeros(nb - prompts.size, np.complex64)])
        # Carrier: the detection's Doppler seeds the loop (cycles per bit). Its resolution is
        # coarse, so the whole window's prompts refine it first (the squared delay product is
        # blind to the data), then give the loop a starting phase (the squared prompts).
        f0 = doppler_hz * c.bit_samples / c.fs
        p = prompts.astype(np.complex128)
        # Lags growing fourfold: each one's range (+-1/(4 lag)) covers the previous one's error.
        # Removing a frequency f from the prompts turns a lag-m sum into the raw sum times
        # exp(-4 pi i f m), so the raw sums are formed once.
        for lag in (1, 4, 16, 64):
            if lag >= nb:
                break
            dp = np.sum((p[lag:] * np.conj(p[:-lag])) ** 2) * np.exp(-4j * np.pi * f0 * lag)
            if abs(dp) > 0:
                f0 += float(np.angle(dp)) / (4.0 * np.pi * lag)
        z = np.sum(p * p * np.exp(-4j * np.pi * f0 * self._k))
        phi0 = 0.5 * float(np.angle(z)) if abs(z) > 0 else 0.0
        f0 -= round(f0)
        self.costas.norm_freq = f0  # re-seeds and resets the loop
        symbols = self.costas.steps((prompts * np.complex64(np.exp(-1j * phi0))).astype(np.complex64))
        bits = (symbols.real < 0).astype(np.uint8)
        # BPSK leaves a sign ambiguity: the sync word settles it.
        ns = self._sync.size
        if np.count_nonzero(bits[:ns] == self._sync) < ns / 2:
            bits ^= 1
            symbols = -symbols
        a = float(np.mean(np.abs(symbols.real)))
        n = float(np.mean(symbols.imag.astype(np.float64) ** 2))
        esno_db = 10.0 * math.log10(a * a / (2.0 * n)) if n > 0 and a > 0 else float("inf")
        chk = self.frame.check(bits)
        repaired = self.frame.deframe(bits)
        off, nbits = self.frame.field_off(self._payload_field), self.frame.field_bits(self._payload_field)
        payload = np.packbits(repaired[off:off + nbits]).tobytes()
        sync_errors = int(np.count_nonzero(bits[:ns] != self._sync))
        return BurstRecord(index, start, doppler_hz, cn0_dbhz, esno_db, int(chk.symbols), bool(chk.passed),
                           payload, bits, symbols, prompts, sync_errors)



def _capture_types():
    from . import acquire
    try:
        return acquire.BurstCapture, acquire.PersistentBurstCapture
    except AttributeError:
        raise RuntimeError("this build of sarnic.acquire has no BurstCapture; the burst receiver needs it") from None


_STATE_MAGIC = b"SNBR"
_STATE_VERSION = 1
_STATE_HEAD = struct.Struct("<4sII16sQQQI")  # magic, version, reserved, digest, total, n_bursts, n_rejected, blob length


class BurstReceiver:
    """A stream of samples in (`push(block)`, blocks of any size), one `BurstRecord` per burst
    out, returned by the push in which the burst's last sample arrived.

    `history`: a file path for the capture's look-back history (a `PersistentBurstCapture`);
    otherwise it is kept in memory. The state (`get_state`/`set_state`) is this object's own
    counters plus the capture's blob; the tracking loops are reset for every burst, so they
    carry nothing between pushes. A window whose frame fails its CRC with a quarter of its
    sync word wrong is taken for a false alarm: no record, and the window is released to the
    capture (counted in `n_rejected`). Call `finish()` at the end of a stream to let the last
    burst out.
    """

    def __init__(self, config: LinkConfig | None = None, history: os.PathLike | str | None = None):
        self.config = c = config or LinkConfig()
        BurstCapture, PersistentBurstCapture = _capture_types()
        kw = dict(burst_len=c.burst_len, reps=c.acq_reps, fs=c.fs, cn0_dbhz=c.cn0_dbhz,
                  doppler_uncertainty=c.doppler_uncertainty, pfa=c.pfa, pd=c.pd)
        if history is not None:
            self.capture = PersistentBurstCapture(os.fspath(history), c.preamble, **kw)
        else:
            self.capture = BurstCapture(c.preamble, **kw)
        if c.doppler_bins and c.doppler_bins != self.capture.doppler_bins:
            try:
                self.capture.configure_search_raw(c.doppler_bins, self.capture.n_noncoh)
            except ValueError:
                raise ConfigError("doppler_bins", f"the capture refuses {c.doppler_bins} Doppler bins with "
                                  f"{self.capture.n_noncoh} non-coherent looks") from None
        self.demod = BurstDemodulator(c)
        self.total = 0
        self.n_bursts = 0
        self.n_rejected = 0

    # --- streaming ---

    def push(self, block: Any) -> list[BurstRecord]:
        """Feed samples; returns the records of the bursts completed by this block."""
        x = np.ascontiguousarray(block, dtype=np.complex64).reshape(-1)
        windows = self.capture.push(x)
        events = self.capture.events()
        L = self.config.burst_len
        out = []
        for i, ev in enumerate(events):
            rec = self.demod.decode(windows[i * L:(i + 1) * L], int(ev["preamble_start"]),
                                    float(ev["doppler_hz_est"]), float(ev["cn0_dbhz_est"]), self.n_bursts)
            if not rec.crc_ok and rec.sync_errors > self.config.sync_bits.size // 4:
                # Not a burst (a false alarm): hand the window back, so that a real preamble it
                # covers is searched again instead of being held as part of this window.
                self.capture.release(i)
                self.n_rejected += 1
                continue
            out.append(rec)
            self.n_bursts += 1
        self.total += x.size
        return out

    def flush_len(self) -> int:
        """Samples of silence that let every pending burst out (the capture's retained span)."""
        return int(self.capture.retain_span)

    def finish(self) -> list[BurstRecord]:
        """Push `flush_len()` zeros: the records of the bursts still pending at the end."""
        return self.push(np.zeros(self.flush_len(), np.complex64))

    def run(self, blocks: Iterable[np.ndarray], finish: bool = True) -> list[BurstRecord]:
        """Every record of a stream given as blocks (and of the pending bursts at its end)."""
        out = []
        for b in blocks:
            out.extend(self.push(b))
        if finish:
            out.extend(self.finish())
        return out

    # --- snapshots ---

    def get_state(self) -> bytes:
        """The receiver's state: its counters and the capture's blob."""
        blob = self.capture.get_state()
        head = _STATE_HEAD.pack(_STATE_MAGIC, _STATE_VERSION, 0, self.config.digest(), self.total, self.n_bursts,
                                self.n_rejected, len(blob))
        return head + blob

    def set_state(self, state: bytes) -> None:
        """Restore a state taken from a receiver of the same configuration (and, with a
        history file, over the same file); a refused state changes nothing."""
        state = bytes(state)
        if len(state) < _STATE_HEAD.size:
            raise ValueError("receiver state: too short")
        magic, version, _, digest, total, n_bursts, n_rejected, n = _STATE_HEAD.unpack_from(state)
        if magic != _STATE_MAGIC or version != _STATE_VERSION:
            raise ValueError("receiver state: not a burst receiver state of this version")
        if digest != self.config.digest():
            raise ValueError("receiver state: taken from a receiver with a different link configuration")
        if len(state) != _STATE_HEAD.size + n:
            raise ValueError("receiver state: length does not match its capture blob")
        self.capture.set_state(state[_STATE_HEAD.size:])  # raises, unchanged, when it refuses
        self.total, self.n_bursts, self.n_rejected = total, n_bursts, n_rejected
