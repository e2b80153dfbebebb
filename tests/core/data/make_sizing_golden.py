"""Golden tables for the search-sizing tests (tests/core/test_acq_sizing.cpp), derived here
from the definitions with NumPy/SciPy: autocorrelation by numpy.fft, the fractional-lag
response as the band-limited sum over signed bins, Marcum Q as the survival function of the
non-central chi-square (scipy.stats.ncx2), non-coherent thresholds by scipy.special
.gammainccinv, and the straddle grids, burst model, mean-reference correction and grid
searches written out with arrays. Rerun from the repository root:

    .venv/bin/python tests/core/data/make_sizing_golden.py

Files (one case per line, whitespace separated, 17 significant digits, nan/inf spelled so):
  sizing_refs.txt        reference id, kind, L, then L pairs re im (float32 values)
  sizing_desc.txt        reference id, null, rho1..4, rho_bar, s1, s2, psl, psl_db
  sizing_burst.txt       burst cases: inputs, then D W N interp rows pfa_cell eta threshold
                         eta_nc straddle pd_predicted pd_burst underpowered
  sizing_cont.txt        continuous cases: inputs, then the same outputs (pd_burst nan)
"""

import math
import pathlib

import numpy as np
import scipy.special as sp
import scipy.stats as st

HERE = pathlib.Path(__file__).resolve().parent
TAU = np.array([1, 3, 5, 7]) / 16.0


def fmt(v):
    if isinstance(v, (bool, np.bool_)):
        return str(int(v))
    if isinstance(v, (int, np.integer)):
        return str(int(v))
    v = float(v)
    if math.isnan(v):
        return "nan"
    if math.isinf(v):
        return "inf" if v > 0 else "-inf"
    return f"{v:.17g}"


def write(name, header, rows):
    with open(HERE / name, "w") as f:
        f.write("# " + header + "\n")
        for r in rows:
            f.write(" ".join(fmt(v) for v in r) + "\n")


# ---------------------------------------------------------------- references

def mseq(taps, n):
    """Fibonacci LFSR m-sequence of length 2^n - 1 (bits 0/1)."""
    state = [1] * n
    out = []
    for _ in range(2**n - 1):
        out.append(state[-1])
        fb = 0
        for t in taps:
            fb ^= state[t - 1]
        state = [fb] + state[:-1]
    return np.array(out, dtype=np.uint8)


def chips_to_ref(bits, spc):
    return np.repeat(np.where(bits & 1, -1.0, 1.0), spc).astype(np.complex128)


def zadoff_chu(L, u):
    n = np.arange(L)
    return np.exp(-1j * np.pi * u * n * (n + 1) / L)


rng = np.random.default_rng(20261217)
M31 = mseq([5, 3], 5)
M127 = mseq([7, 6], 7)
M511 = mseq([9, 5], 9)
assert sorted(set(np.abs(np.fft.ifft(np.abs(np.fft.fft(chips_to_ref(M31, 1))) ** 2)).round(6))) == [1.0, 31.0]

PREAMBLES = {
    0: chips_to_ref(M31, 1),
    1: chips_to_ref(M31, 4),
    2: zadoff_chu(127, 25),
    3: (rng.choice([-1, 1], 64) + 1j * rng.choice([-1, 1], 64)) / np.sqrt(2),
    4: np.exp(1j * np.pi * 0.3 * np.arange(100) ** 2 / 100),
    5: rng.standard_normal(48) + 1j * rng.standard_normal(48),
    6: chips_to_ref(M127, 2),
    7: np.ones(8, dtype=np.complex128),
}
PREAMBLES = {k: v.astype(np.complex64) for k, v in PREAMBLES.items()}

CODES = {0: M31, 1: M127, 2: M511}


def burst_reference(x):
    """The engine's reference: scaled to unit mean power in double, then kept in float32."""
    x64 = x.astype(np.complex128)
    scale = math.sqrt(len(x) / float(np.sum(np.abs(x64) ** 2)))
    return (x64 * scale).astype(np.complex64).astype(np.complex128)


def describe(ref, null=None, analytic_spc=None):
    L = len(ref)
    P = np.abs(np.fft.fft(ref)) ** 2
    R = np.fft.ifft(P) * L
    mag = np.abs(R)
    if null is None:
        null = L // 2
        if L == 1:
            null = 1
        for m in range(1, L // 2):
            if mag[m + 1] > mag[m] - 1e-6 * mag[0]:
                null = m
                break
    k = np.arange(L)
    ks = np.where(k > L // 2, k - L, k).astype(float)

    def frac(tau):
        ph = np.exp(2j * np.pi * ks * tau / L)
        if L % 2 == 0:
            ph[L // 2] = math.cos(math.pi * tau)
        return abs(np.sum(P * ph))

    r0 = frac(0.0)
    if analytic_spc is None:
        rho = [frac(t) / r0 for t in TAU]
        tj = np.arange(65) / 128.0
        w = np.ones(65)
        w[1:-1:2] = 4
        w[2:-1:2] = 2
        rho_bar = float(np.sum(w * np.array([frac(t) for t in tj])) / r0 / 192.0)
    else:
        rho = list(1.0 - TAU / analytic_spc)
        rho_bar = 1.0 - 0.25 / analytic_spc
    u = mag[1:] / mag[0]
    keep = u >= 1e-6
    s1 = float(np.sum(u[keep]))
    s2 = float(np.sum(u[keep] ** 2))
    lags = np.arange(1, L)
    band = (lags >= null) & (lags <= L - null)
    psl = float(np.max(u[band])) if np.any(band) else 0.0
    psl_db = 20 * math.log10(psl) if psl > 0 else -math.inf
    return dict(null=null, rho=np.array(rho), rho_bar=rho_bar, s1=s1, s2=s2, psl=psl, psl_db=psl_db)


# ---------------------------------------------------------------- statistics

def marcum(m, a, b):
    a = np.asarray(a, dtype=float)
    b = np.broadcast_to(np.asarray(b, dtype=float), a.shape)
    out = np.ones(a.shape)
    pos = b > 0
    zero = pos & (a == 0)
    nz = pos & (a != 0)
    out[zero] = st.chi2.sf(b[zero] ** 2, 2 * m)
    out[nz] = st.ncx2.sf(b[nz] ** 2, 2 * m, a[nz] ** 2)
    return out


def thr_rayleigh(pfa):
    return math.sqrt(-2 * math.log(pfa))


def thr_nc(pfa, N):
    if N <= 1:
        return thr_rayleigh(pfa)
    return math.sqrt(2 * sp.gammainccinv(N, pfa))


def pfa_cell(pfa, cells):
    return -math.expm1(math.log1p(-pfa) / cells)


def sinc(u):
    return np.sinc(u)  # sin(pi u)/(pi u)


def simpson_mean_sinc(a):
    if a <= 0:
        return 1.0
    x = np.linspace(0, a, 65)
    w = np.ones(65)
    w[1:-1:2] = 4
    w[2:-1:2] = 2
    return float(np.sum(w * sinc(x)) * (a / 64) / 3 / a)


def straddle(D, rows, unc, span, interp, rho_bar):
    e = 1.0 if D < 2 else simpson_mean_sinc(0.5 / interp)
    x = unc / span if 0 < unc < span else 1.0
    x = min(x, rows / D)
    return e * simpson_mean_sinc(x / 2) * rho_bar


def pd_corrected(E, A, n, eta, R, d):
    E = np.asarray(E, dtype=float)
    A = np.broadcast_to(np.asarray(A, dtype=float), E.shape)
    a = np.sqrt(2 * n) * E
    T = math.sqrt(2 / math.pi) * eta
    if not R > 1 + T:
        return marcum(1, a, eta)
    h = R - 1
    B = np.maximum(0.0, (1 + d["s2"]) * A**2 * 2 * n - E**2 * 2 * n)
    l = min(h, d["s1"] ** 2 / d["s2"]) if d["s1"] > 0 and d["s2"] > 0 else h
    m = ((h - l) * math.sqrt(math.pi / 2) + l * np.sqrt(B / l + math.pi / 2)) / h
    sigma = math.sqrt((2 - math.pi / 2) / h)
    s = h * T / (R - T)
    return 0.5 * (marcum(1, a, (m - sigma) * s) + marcum(1, a, (m + sigma) * s))


def grid_points(A, D, kappa, interp, d):
    m = np.arange(8)
    C = np.ones(8) if D < 2 else sinc((2 * m + 1) / (32 * interp))
    O = sinc((np.arange(8) + 0.5) * kappa / 8)
    return (A * C[:, None, None] * O[None, :, None] * d["rho"][None, None, :]).ravel()


def alignments(D, reps):
    out = []
    for q in range(8):
        h = min(reps, D * (15 / 16 - q / 8))
        k_full = math.floor((reps - h) / D)
        t = reps - h - k_full * D
        out.append((h, k_full, t))
    return out


def pd_average(A, D, kappa, n, gate, N, interp, reps, R, d):
    E = grid_points(A, D, kappa, interp, d)

    def dwell(e, amp):
        if N >= 2:
            return marcum(N, np.sqrt(2 * N * n) * e, gate)
        return pd_corrected(e, amp, n, gate, R, d)

    P = dwell(E, A)
    if reps:
        acc = np.zeros_like(P)
        for h, k_full, t in alignments(D, reps):
            Ph = P if h >= D else dwell(E * h / D, A * h / D)
            miss = (1 - P) ** k_full * (1 - Ph)
            if t > 0:
                miss = miss * (1 - dwell(E * t / D, A * t / D))
            acc += 1 - miss
        P = acc / 8
    return float(np.mean(P))


# ---------------------------------------------------------------- sizing

def amplitude(cn0, fs):
    return 0.0 if math.isnan(cn0) else math.sqrt(10 ** (cn0 / 10) / fs)


def tiles(unc, span):
    c = math.ceil((unc - span) / (2 * span) - 1e-9)
    return 2 * c + 1 if c > 0 else 1


def narrowed(D, unc, span):
    if 0 < unc < span:
        return min(D, 2 * math.ceil(unc * D / (2 * span)) + 1)
    return D


def size_burst(L, reps, fs, cn0, unc, pfa, pd, mode, rate, d):
    f_epoch = fs / L
    span = f_epoch / 2
    if unc > span:
        return 1, tiles(unc, span), 1
    cap = reps
    if rate > 0:
        v = math.floor(f_epoch / math.sqrt(2 * rate))
        if v < cap:
            cap = max(1, v)
    A = amplitude(cn0, fs)
    if A <= 0:
        return cap, 1, 1
    frac = unc / span if 0 < unc < span else 1.0
    scores = []
    for D in range(1, cap + 1):
        rows = narrowed(D, unc, span)
        eta = thr_rayleigh(pfa_cell(pfa, rows * L))
        n = D * L
        R = n if mode == 0 else 0
        interp = 1 if D == 1 else 2
        P = pd_average(A, D, 0.5 * min(frac, rows / D), n, eta, 1, interp, reps, R, d)
        if P >= pd:
            return D, 1, 1
        p0 = float(pd_corrected(np.array([0.0]), 0.0, n, eta, R, d)[0])
        fa = np.mean([1 - (1 - p0) ** (1 + k_full + (1 if t > 0 else 0)) for h, k_full, t in alignments(D, reps)])
        scores.append(P - fa)
    best = int(np.argmax(scores))  # first maximum
    return (best + 1 if scores[best] >= pfa else cap), 1, 1


def size_continuous(L, fs, f_epoch, cn0, unc, pfa, pd, mode, coe, rate, d):
    span = f_epoch / 2
    D = (coe + 1) // 2
    if rate > 0:
        v = math.floor(f_epoch / math.sqrt(2 * rate))
        if v < D:
            D = max(1, v)
    W = tiles(unc, span) if unc > 0 else 1
    interp = 1 if D == 1 else 2
    A = amplitude(cn0, fs)
    pc = pfa_cell(pfa, L * D * W)
    s = straddle(D, D * W, unc, span, interp, d["rho_bar"])
    n = D * L
    N0 = 256
    for N in range(1, 257):  # smallest look count reaching pd (the probability grows with N)
        if float(marcum(N, np.array([math.sqrt(2 * N * n) * A * s]), thr_nc(pc, N))[0]) >= pd:
            N0 = N
            break
    frac = unc / span if 0 < unc < span else 1.0
    R = D * L * W if mode == 0 else 0
    N = N0
    while N < 256:
        gate = thr_nc(pc, N)
        if pd_average(A, D, 0.5 * min(frac, W), n, gate, N, interp, 0, R, d) >= pd:
            break
        N += 1
    return D, W, N


def ladder(L, f_epoch, fs, reps, cn0, unc, pfa, pd, mode, D, W, N, burst, d):
    span = f_epoch / 2
    interp = 1 if D == 1 else 2
    rows = W * D if W >= 2 else narrowed(D, unc, span)
    pc = pfa_cell(pfa, L * rows)
    strad = straddle(D, rows, unc, span, interp, d["rho_bar"])
    eta = thr_rayleigh(pc)
    if N < 2:
        threshold = float(np.float32(eta) * np.float32(0.7978846))
        eta_nc, gate = 0.0, eta
    else:
        gate = thr_nc(pc, N)
        eta_nc, threshold = float(np.float32(gate)), 0.0
    pdp = pdb = math.nan
    under = False
    A = amplitude(cn0, fs)
    if A > 0:
        frac = unc / span if 0 < unc < span else 1.0
        cells = D * L * W
        R = cells if mode == 0 else 0
        kappa = 0.5 * min(frac, rows / D)
        pdp = pd_average(A, D, kappa, cells, gate, N, interp, 0, R, d)
        if burst and N == 1:
            pdb = pd_average(A, D, kappa, cells, gate, N, interp, reps, R, d)
        under = pd > (pdp if math.isnan(pdb) else pdb)
    return [D, W, N, interp, rows, pc, float(np.float32(eta)), threshold, eta_nc, strad, pdp, pdb, under]


# ---------------------------------------------------------------- tables

NAN = math.nan

# (preamble, reps, fs, cn0, unc, pfa, pd, noise_mode, doppler_rate)
BURST = [
    (0, 8, 1e6, NAN, 0.0, 1e-3, 0.9, 0, 0.0),          # no design point: D = reps
    (1, 8, 4e6, 60.0, 0.0, 1e-3, 0.9, 0, 0.0),         # strong: first D = 1
    (1, 8, 4e6, 55.0, 0.0, 1e-3, 0.9, 0, 0.0),         # first D reaching pd inside (1, reps)
    (1, 8, 4e6, 50.0, 0.0, 1e-3, 0.9, 0, 0.0),         # none reaches pd: best score
    (1, 16, 4e6, 50.0, 3000.0, 1e-3, 0.9, 0, 0.0),     # rows narrowed under D
    (2, 12, 1e6, 44.0, 1000.0, 1e-3, 0.9, 0, 0.0),     # ZC, narrowed, mean correction
    (2, 12, 1e6, 44.0, 1000.0, 1e-3, 0.9, 1, 0.0),     # same in median mode: no correction
    (1, 16, 4e6, 55.0, 0.0, 1e-3, 0.9, 0, 2.0e7),      # doppler_rate cap 5, first D below it
    (1, 16, 4e6, 40.0, 0.0, 1e-3, 0.9, 0, 2.0e7),      # doppler_rate cap, under-powered
    (1, 16, 4e6, NAN, 0.0, 1e-3, 0.9, 0, 2.0e7),       # rate cap without a design point
    (3, 4, 1e6, 58.0, 40000.0, 1e-3, 0.9, 0, 0.0),     # wideband W = 7
    (4, 1, 1e6, 60.0, 205000.0, 1e-3, 0.9, 0, 0.0),    # wideband W = 41
    (4, 2, 1e6, 41.0, 30000.0, 1e-3, 0.9, 0, 0.0),     # wideband W = 7, middling prediction
    (0, 8, 1e6, NAN, 3 * 1e6 / 62, 1e-3, 0.9, 0, 0.0), # 1.5 spans: W = 3
    (0, 8, 1e6, 50.0, 1e6 / 62, 1e-3, 0.9, 0, 0.0),    # exactly one span: W = 1
    (5, 6, 1e6, 20.0, 0.0, 1e-3, 0.9, 0, 0.0),         # hopeless: cap
    (5, 40, 1e6, 38.0, 0.0, 1e-2, 0.99, 0, 0.0),       # long burst, fallback scoring
    (5, 40, 1e6, 43.0, 0.0, 1e-2, 0.99, 0, 0.0),       # long burst, first D deep in the range
    (6, 4, 2e6, 50.0, 500.0, 1e-4, 0.8, 2, 0.0),       # min mode, m-sequence spc 2
    (7, 3, 1e3, 30.0, 0.0, 1e-3, 0.9, 0, 0.0),         # constant preamble
    (1, 300, 4e6, -20.0, 0.0, 1e-6, 0.9, 0, 0.0),      # long hopeless scan (depth ranges skipped)
    (0, 150, 1e6, 25.0, 0.0, 1e-8, 0.9, 0, 0.0),       # long scan, low pfa
    (0, 150, 1e6, 25.0, 0.0, 1e-8, 0.9, 1, 0.0),       # the same without the correction
]

# (code, spc, chip_rate, cn0, unc, pfa, pd, noise_mode, code_only_epochs, doppler_rate)
CONT = [
    (0, 4, 1e6, 50.0, 0.0, 1e-3, 0.9, 0, 1, 0.0),
    (0, 4, 1e6, 50.0, 0.0, 1e-3, 0.9, 0, 7, 0.0),       # D = 4
    (1, 2, 1e6, 40.0, 20000.0, 1e-3, 0.9, 0, 1, 0.0),   # tiles
    (2, 2, 1e6, 42.0, 4000.0, 1e-3, 0.9, 0, 1, 0.0),    # 511 chips, +-4 kHz
    (2, 1, 1e6, 36.0, 0.0, 1e-3, 0.9, 1, 1, 0.0),       # median, several looks
    (1, 2, 1e6, 35.0, 10000.0, 1e-3, 0.9, 0, 5, 0.0),   # D = 3 with tiles
    (0, 1, 1e6, 45.0, 0.0, 1e-3, 0.9, 0, 9, 3.0e8),     # rate lowers D
    (0, 1, 1e6, 10.0, 0.0, 1e-3, 0.9, 0, 1, 0.0),       # N = 256, under-powered
    (1, 4, 2e6, 43.0, 3000.0, 1e-2, 0.8, 3, 3, 0.0),    # max mode, narrow uncertainty
]


def main():
    refs, descs = [], []
    rdesc = {}
    for pid, x in PREAMBLES.items():
        refs.append([pid, 0, len(x)] + [float(v) for z in x for v in (z.real, z.imag)])
        dd = describe(burst_reference(x))
        rdesc[pid] = dd
        descs.append([pid, dd["null"], *dd["rho"], dd["rho_bar"], dd["s1"], dd["s2"], dd["psl"], dd["psl_db"]])
    cdesc = {}
    for cid, bits in CODES.items():
        refs.append([100 + cid, 1, len(bits)] + [int(b) for b in bits])
        for spc in sorted({c[1] for c in CONT if c[0] == cid}):
            dd = describe(chips_to_ref(bits, spc), null=spc, analytic_spc=spc)
            cdesc[(cid, spc)] = dd
            descs.append([1000 * (100 + cid) + spc, dd["null"], *dd["rho"], dd["rho_bar"], dd["s1"], dd["s2"], dd["psl"], dd["psl_db"]])
    write("sizing_refs.txt", "id kind(0 preamble cf32, 1 code bits) L values...", refs)
    write("sizing_desc.txt", "id null rho1 rho2 rho3 rho4 rho_bar s1 s2 psl psl_db "
          "(id < 100 preambles; 1000*(100+code)+spc codes)", descs)

    rows = []
    for case in BURST:
        pid, reps, fs, cn0, unc, pfa, pd, mode, rate = case
        L = len(PREAMBLES[pid])
        d = rdesc[pid]
        D, W, N = size_burst(L, reps, fs, cn0, unc, pfa, pd, mode, rate, d)
        out = ladder(L, fs / L, fs, reps, cn0, unc, pfa, pd, mode, D, W, N, True, d)
        rows.append(list(case) + out)
        print("burst", case, "->", out)
    write("sizing_burst.txt", "preamble reps fs cn0 unc pfa pd mode rate | D W N interp rows "
          "pfa_cell eta threshold eta_nc straddle pd_predicted pd_burst underpowered", rows)

    rows = []
    for case in CONT:
        cid, spc, chip_rate, cn0, unc, pfa, pd, mode, coe, rate = case
        bits = CODES[cid]
        sf = len(bits)
        L = sf * spc
        d = cdesc[(cid, spc)]
        fs, f_epoch = chip_rate * spc, chip_rate / sf
        D, W, N = size_continuous(L, fs, f_epoch, cn0, unc, pfa, pd, mode, coe, rate, d)
        out = ladder(L, f_epoch, fs, 1, cn0, unc, pfa, pd, mode, D, W, N, False, d)
        rows.append(list(case) + out)
        print("cont", case, "->", out)
    write("sizing_cont.txt", "code spc chip_rate cn0 unc pfa pd mode code_only_epochs rate | D W N "
          "interp rows pfa_cell eta threshold eta_nc straddle pd_predicted pd_burst underpowered", rows)


if __name__ == "__main__":
    main()
