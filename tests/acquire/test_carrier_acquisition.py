"""CarrierAcquisition: the residual-carrier search, checked against an independent NumPy
re-implementation of its test, against SciPy for the dwell sizing, and statistically on noise
(false alarms) and on noisy BPSK (accuracy)."""

import doctest
import math
import os

import numpy as np
import pytest
import scipy.special
import scipy.stats

from helpers import check_fuzzed_blobs, rng_cf32, Case
from sarnic import acquire
from sarnic.acquire import CarrierAcquisition

FS, RS = 8000.0, 1000.0  # 8 samples per symbol; n_fft 80, nfft 512


def bpsk(nsym, f_hz, seed, sps=8, fs=FS, snr_amp=None, phase=0.0):
    """Rectangular +-1 BPSK at f_hz; with snr_amp, complex noise of unit variance per sample
    and the signal scaled to that per-sample amplitude SNR."""
    rng = np.random.default_rng(seed)
    sym = rng.choice([-1.0, 1.0], nsym)
    t = np.arange(nsym * sps) / fs
    x = np.repeat(sym, sps) * np.exp(1j * (2 * np.pi * f_hz * t + phase))
    if snr_amp is not None:
        x = snr_amp * x + (rng.standard_normal(len(t)) + 1j * rng.standard_normal(len(t))) / math.sqrt(2)
    return x.astype(np.complex64)


def noise(n, rng):
    return ((rng.standard_normal(n) + 1j * rng.standard_normal(n)) / math.sqrt(2)).astype(np.complex64)


def reference_search(x, fs=FS, rs=RS, pfa=1e-3, zero_pad=4, max_blocks=100000):
    """The sequential test written directly in NumPy (float64 throughout): Hann-windowed
    zero-padded periodograms averaged, the sinc^2 template slid across the average by circular
    correlation, peak over median gated by 1 + 7.9 sqrt(-2 ln pfa) sqrt(sum t^2 / K) / sum t,
    the peak refined by a parabola through the real correlation. Returns (block, Hz) or None."""
    n_fft = max(int(round(fs / (rs / 10))), 2)
    nfft = 1 << (n_fft * zero_pad - 1).bit_length()
    j = np.arange(n_fft)
    w = 0.5 - 0.5 * np.cos(2 * np.pi * j / (n_fft - 1))
    t = np.sinc(fs / (rs * nfft) * (np.arange(nfft) - nfft // 2)) ** 2
    tspec = np.conj(np.fft.fft(t))
    gate_k = 7.9 * math.sqrt(-2 * math.log(pfa)) * math.sqrt(np.sum(t * t)) / np.sum(t)
    acc = np.zeros(nfft)
    for k in range(min(len(x) // n_fft, max_blocks)):
        blk = x[k * n_fft:(k + 1) * n_fft].astype(np.complex128) * w
        acc += np.fft.fftshift(np.abs(np.fft.fft(blk, nfft)) ** 2)
        psd = acc / (k + 1) / np.sum(w) ** 2
        c = np.fft.ifft(np.fft.fft(psd) * tspec) * nfft
        m = np.abs(c)
        d = int(np.argmax(m))
        if m[d] / np.sort(m)[nfft // 2] > 1 + gate_k / math.sqrt(k + 1):
            cm, c0, cp = c.real[d - 1], c.real[d], c.real[(d + 1) % nfft]
            den = cm - 2 * c0 + cp
            p = d + (0.5 * (cm - cp) / den if den != 0 else 0.0)
            if p > nfft // 2:
                p -= nfft
            return k + 1, p * fs / nfft
    return None


def reference_dwell(snr, n, pd, pfa, n_max=100000):
    """Smallest look count N with Pd >= pd at the N-look threshold for pfa (SciPy): the
    threshold t has Q(N, t^2/2) = pfa and Pd = Q_N(sqrt(2 N n) A, t), a noncentral chi-square
    tail; 100000 when even n_max looks fall short."""
    def ok(N):
        t2 = 2 * scipy.special.gammainccinv(N, pfa)
        return scipy.stats.ncx2.sf(t2, 2 * N, 2 * N * n * snr * snr) >= pd
    if snr <= 0 or not ok(n_max):
        return 100000
    lo, hi = 1, n_max
    while lo < hi:
        mid = (lo + hi) // 2
        lo, hi = (lo, mid) if ok(mid) else (mid + 1, hi)
    return lo


# ---------------------------------------------------------------------------------------
# Examples and the docstring


def test_docstring_example_runs():
    assert "may fire after a few blocks and then gives a coarse estimate" in " ".join(
        CarrierAcquisition.__doc__.split())
    parser = doctest.DocTestParser()
    test = parser.get_doctest(CarrierAcquisition.__doc__, {}, "CarrierAcquisition", None, 0)
    assert test.examples
    runner = doctest.DocTestRunner()
    runner.run(test)
    assert runner.failures == 0


def test_bpsk_example_reads_123_hz():
    ca = CarrierAcquisition(FS, RS)
    assert (ca.nfft, ca.max_n_blocks, ca.ready, ca.n_blocks) == (512, 100000, False, 0)
    ca.steps(bpsk(4000, 123.0, seed=11))
    assert ca.ready is True and round(ca.residual_hz) == 123


# Noiseless cases fire at the first block (ten symbols); the noisy ones need several blocks,
# which exercises the running mean.
CROSS = [(seed, f, None) for seed in range(7) for f in (-371.3, -123.0, 0.0, 57.9, 123.0, 250.25, 399.0)]
CROSS += [(seed, f, 0.5) for seed in range(4) for f in (-201.7, 88.8)]


@pytest.mark.parametrize("seed, f, snr", CROSS)
def test_matches_numpy_reimplementation(seed, f, snr):
    x = bpsk(4000, f, seed, snr_amp=snr)
    ref = reference_search(x)
    ca = CarrierAcquisition(FS, RS)
    ca.steps(x)
    assert ref is not None and ca.ready
    assert ca.n_blocks == ref[0]
    if abs(ref[1] - f) <= 0.5:
        assert abs(ca.residual_hz - f) <= 1.0
    else:  # the ten symbols of a block can mislead both alike
        # At 0 Hz without noise the samples are real, so their spectrum is symmetric: the two
        # mirror peaks tie exactly and rounding in either transform picks one of them.
        mirrors = (ref[1], -ref[1]) if f == 0.0 and snr is None else (ref[1],)
        assert min(abs(ca.residual_hz - m) for m in mirrors) <= 1.0


# ---------------------------------------------------------------------------------------
# Streaming, reset, configuration


def test_zeros_fill_blocks_and_keep_a_partial():
    ca = CarrierAcquisition(FS, RS)
    ca.steps(np.zeros(2048, np.complex64))
    assert ca.n_blocks == 25 and not ca.ready  # 25 * 80 = 2000; 48 samples pending
    ca.steps(np.zeros(31, np.complex64))
    assert ca.n_blocks == 25
    ca.steps(np.zeros(1, np.complex64))
    assert ca.n_blocks == 26
    ca.reset()
    assert ca.n_blocks == 0 and not ca.ready
    ca.steps(np.zeros(79, np.complex64))  # the partial went with the reset
    assert ca.n_blocks == 0


@pytest.mark.parametrize("sizes", [[1], [79, 81], [7, 1000, 3], [160], [4096]])
def test_any_block_split_gives_the_same_result(sizes):
    x = bpsk(3000, -142.0, seed=5, snr_amp=0.3)
    whole = CarrierAcquisition(FS, RS, pfa=1e-4)
    whole.steps(x)
    assert whole.ready and 1 < whole.n_blocks < 300
    split = CarrierAcquisition(FS, RS, pfa=1e-4)
    i, k = 0, 0
    while i < len(x):
        split.steps(x[i:i + sizes[k % len(sizes)]])
        i += sizes[k % len(sizes)]
        k += 1
    assert (split.ready, split.residual_hz, split.n_blocks) == (whole.ready, whole.residual_hz, whole.n_blocks)
    assert split.get_state() == whole.get_state()


def test_reset_reproduces():
    x = bpsk(3000, 210.0, seed=6, snr_amp=0.3)
    ca = CarrierAcquisition(FS, RS, pfa=1e-4)
    ca.steps(x)
    first = (ca.ready, ca.residual_hz, ca.n_blocks, ca.get_state())
    ca.reset()
    assert ca.get_state() == CarrierAcquisition(FS, RS, pfa=1e-4).get_state()
    ca.steps(x)
    assert (ca.ready, ca.residual_hz, ca.n_blocks, ca.get_state()) == first


@pytest.mark.parametrize("cut", [1234, 40, 80 * 7, "after_ready"])
def test_snapshot_continues_bit_exactly(cut):
    x = bpsk(4000, 301.0, seed=8, snr_amp=0.3)
    a = CarrierAcquisition(FS, RS, pfa=1e-4)
    if cut == "after_ready":
        a.steps(x)
        assert a.ready
        cut = len(x)
        x = np.concatenate([x, x])
    else:
        a.steps(x[:cut])
        assert not a.ready
    blob = a.get_state()
    b = CarrierAcquisition(FS, RS, pfa=1e-4)
    b.set_state(blob)
    assert b.get_state() == blob and b.n_blocks == a.n_blocks
    a.steps(x[cut:])
    b.steps(x[cut:])
    assert a.ready and (b.ready, b.residual_hz, b.n_blocks) == (a.ready, a.residual_hz, a.n_blocks)
    assert a.get_state() == b.get_state()


@pytest.mark.parametrize("kw", [{}, {"zero_pad": 1}, {"resolution_hz": 50.0}, {"zero_pad": 3, "window": "kaiser"},
                                {"resolution_hz": 5000.0}])
def test_blob_size(kw):
    ca = CarrierAcquisition(FS, RS, **kw)
    n_fft = max(round(FS / (kw.get("resolution_hz", RS / 10))), 2)
    nfft = 1 << (n_fft * kw.get("zero_pad", 4) - 1).bit_length()
    ring = max(512, nfft)  # a power of two of at least one page of samples
    assert ca.nfft == nfft
    assert ca.state_bytes() == len(ca.get_state()) == 184 + 16 * nfft + 8 * ring + 8 * n_fft


def test_state_refuses_other_configurations():
    blob = CarrierAcquisition(FS, RS).get_state()
    for other in (CarrierAcquisition(FS, RS, max_n_blocks=5), CarrierAcquisition(FS, RS, design_snr=0.1)):
        with pytest.raises(ValueError, match="^set_state rejected the blob$"):
            other.set_state(blob)


def test_mutated_blobs_never_crash():
    # SARNIC_FUZZ_ROUNDS=100000 for the long run.
    rounds = int(os.environ.get("SARNIC_FUZZ_ROUNDS", "2000"))
    case = Case("CarrierAcquisition-fixed", lambda: CarrierAcquisition(FS, RS, sequential=False, design_snr=0.1),
                lambda o, s: (o.steps(rng_cf32(300 + s, s)), o.n_blocks, o.ready))
    check_fuzzed_blobs(case, rounds=rounds)


def test_template_rules():
    with pytest.raises(MemoryError, match="^carrier_acq_create returned NULL$"):
        CarrierAcquisition(FS, RS, psd_template=np.ones(511, np.float32))
    x = bpsk(4000, -77.0, seed=9, snr_amp=0.3)
    default, empty = CarrierAcquisition(FS, RS), CarrierAcquisition(FS, RS, psd_template=np.zeros(0, np.float32))
    default.steps(x)
    empty.steps(x)
    assert default.ready and empty.get_state() == default.get_state()
    assert empty.residual_hz == default.residual_hz
    # A supplied template (float64 list, coerced) is used: the same sinc^2 finds the same carrier,
    # a template that is a single line cannot tell a carrier from noise the same way.
    t = np.sinc(FS / (RS * 512) * (np.arange(512) - 256)) ** 2
    own = CarrierAcquisition(FS, RS, psd_template=list(t))
    own.steps(x)
    assert own.ready and own.residual_hz == pytest.approx(default.residual_hz, abs=1e-3)
    line = np.zeros(512)
    line[256] = 1.0
    spike = CarrierAcquisition(FS, RS, psd_template=line)
    spike.steps(x)
    assert spike.get_state() != default.get_state()


def test_fixed_dwell_tests_once_at_dwell_target():
    strong = bpsk(4000, 150.0, seed=3)
    ca = CarrierAcquisition(FS, RS, sequential=False, design_snr=0.12)
    assert ca.dwell_target == 27
    ca.steps(strong[:80 * 26])
    assert ca.n_blocks == 26 and not ca.ready  # a carrier this strong would fire at once if tested
    ca.steps(strong[80 * 26:])
    assert ca.n_blocks == 27 and ca.ready and abs(ca.residual_hz - 150.0) < 2.0
    # On noise the one test fails, and nothing is folded after it.
    rng = np.random.default_rng(4)
    quiet = CarrierAcquisition(FS, RS, sequential=False, design_snr=0.12, pfa=1e-3)
    quiet.steps(noise(80 * 27 + 50, rng))
    assert quiet.n_blocks == 27 and not quiet.ready
    before = quiet.get_state()
    quiet.steps(strong)
    assert quiet.n_blocks == 27 and not quiet.ready and quiet.get_state() == before


def test_max_n_blocks_zero_reads_one():
    ca = CarrierAcquisition(FS, RS, max_n_blocks=0)
    assert ca.max_n_blocks == 1
    ca.steps(np.zeros(800, np.complex64))
    assert ca.n_blocks == 1 and not ca.ready


@pytest.mark.parametrize("snr", [0.0, 0.001, 0.03, 0.055, 0.12, 0.3, 1.0, 2.0])
@pytest.mark.parametrize("pd, pfa", [(0.9, 1e-3), (0.5, 0.1)])
def test_dwell_target_matches_scipy(snr, pd, pfa):
    ca = CarrierAcquisition(FS, RS, design_snr=snr, pd=pd, pfa=pfa)
    assert ca.dwell_target == reference_dwell(snr, 80, pd, pfa)


# ---------------------------------------------------------------------------------------
# Errors


@pytest.mark.parametrize("kw", [
    {"sample_rate_hz": math.inf}, {"sample_rate_hz": math.nan}, {"sample_rate_hz": -math.inf},
    {"sample_rate_hz": 0.0}, {"resolution_hz": 1e-300}, {"resolution_hz": math.nan}, {"symbol_rate_hz": 0.0},
    {"zero_pad": 0}, {"pfa": 0.0}, {"pfa": 1.0}, {"pd": 1.0}, {"design_snr": -1.0},
])
def test_null_create_raises_memory_error(kw):
    args = {"sample_rate_hz": FS, "symbol_rate_hz": RS, **kw}
    with pytest.raises(MemoryError, match="^carrier_acq_create returned NULL$"):
        CarrierAcquisition(**args)


def test_argument_errors():
    with pytest.raises(ValueError, match="^window must be one of \"hann\", \"kaiser\", \"blackman-harris\", "
                                         "got 'hamming'$"):
        CarrierAcquisition(FS, RS, window="hamming")
    with pytest.raises(TypeError):
        CarrierAcquisition(FS)
    ca = CarrierAcquisition(FS, RS)
    with pytest.raises(AttributeError):
        ca.ready = True
    assert ca.steps(np.zeros(3, np.complex64)) is None
    with pytest.raises(TypeError):
        ca.steps(np.zeros(3, np.complex128))  # only safe casts


def test_registered_first():
    names = [n for n in vars(acquire) if isinstance(getattr(acquire, n), type)]
    assert names[0] == "CarrierAcquisition"


# ---------------------------------------------------------------------------------------
# Statistics


@pytest.mark.parametrize("pfa, trials", [(0.3, 200), (0.1, 200)])
def test_false_alarm_single_test(pfa, trials):
    # One test at block 1 on noise fires less often than pfa (about 0.4 x pfa): with this
    # many trials the count stays well below pfa * trials unless the gate is wrong.
    rng = np.random.default_rng(int(pfa * 1000))
    fired = 0
    for _ in range(trials):
        ca = CarrierAcquisition(FS, RS, pfa=pfa, max_n_blocks=1)
        ca.steps(noise(80, rng))
        fired += ca.ready
    assert fired <= pfa * trials


@pytest.mark.parametrize("pfa, trials", [(0.3, 600), (0.1, 200)])
def test_false_alarm_sequential_run(pfa, trials):
    # 100 tests on one stream of noise: at pfa 0.3 the rate is about 1.05 x pfa, and 600 trials
    # put 1.25 x pfa about three standard deviations above it.
    rng = np.random.default_rng(7 + int(pfa * 1000))
    fired = 0
    for _ in range(trials):
        ca = CarrierAcquisition(FS, RS, pfa=pfa, max_n_blocks=100)
        ca.steps(noise(8000, rng))
        fired += ca.ready
        assert ca.ready or ca.n_blocks == 100
    assert fired <= 1.25 * pfa * trials


def test_accuracy_fixed_dwell_at_0db():
    rng = np.random.default_rng(2024)
    bin_hz = FS / 512
    errors = []
    for run in range(30):
        f = rng.uniform(-400, 400)
        ca = CarrierAcquisition(FS, RS, sequential=False, design_snr=0.054)
        assert 380 <= ca.dwell_target <= 420
        ca.steps(bpsk(ca.dwell_target * 10, f, seed=run + 100, snr_amp=1.0, phase=rng.uniform(0, 6.3)))
        assert ca.ready and ca.n_blocks == ca.dwell_target
        errors.append(abs(ca.residual_hz - f))
    assert np.median(errors) <= 0.5 * bin_hz
    assert max(errors) <= 2.5 * bin_hz


def test_generic_kernels_give_the_same_bits():
    # The vector and generic builds of the spectral loops, end to end: a process forced onto
    # the generic ones ends in the same state, byte for byte.
    import subprocess
    import sys
    x = bpsk(3000, -187.3, seed=21, snr_amp=0.25)
    code = ("import sys, numpy as np\n"
            "from sarnic.acquire import CarrierAcquisition\n"
            "ca = CarrierAcquisition(8000.0, 1000.0, pfa=1e-5)\n"
            "ca.steps(np.frombuffer(sys.stdin.buffer.read(), np.complex64))\n"
            "sys.stdout.write(ca.get_state().hex())\n")
    states = []
    for generic in ("1", "0"):
        env = dict(os.environ, SARNIC_GENERIC=generic, PYTHONPATH=os.pathsep.join(sys.path))
        out = subprocess.run([sys.executable, "-c", code], input=x.tobytes(), env=env, capture_output=True,
                             check=True)
        states.append(bytes.fromhex(out.stdout.decode()))
    ca = CarrierAcquisition(FS, RS, pfa=1e-5)
    ca.steps(x)
    assert ca.ready and ca.n_blocks > 2
    assert states[0] == states[1] == ca.get_state()
