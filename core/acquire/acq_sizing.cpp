// Search sizing and performance prediction (see acq_sizing.hpp).
#include "acquire/acq_sizing.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "acquire/fft.hpp"
#include "common/detstat.hpp"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Largest input ring the engine can map (2^28 samples): a frame must fit in it.
constexpr uint64_t kMaxFrame = uint64_t(1) << 28;
// Tile counts beyond this are refused before any integer conversion (the surface could never
// be allocated anyway).
constexpr double kMaxTiles = 4294967295.0;

double sinc(double u) {
  if (u == 0.0) return 1.0;
  const double x = kPi * u;
  return std::sin(x) / x;
}

// Mean of sinc over [0, a] by Simpson's rule with 64 intervals; 1 when a <= 0.
double mean_sinc(double a) {
  if (!(a > 0.0)) return 1.0;
  double s = 0.0;
  for (int j = 0; j <= 64; ++j) {
    const double w = (j == 0 || j == 64) ? 1.0 : (j % 2 ? 4.0 : 2.0);
    s += w * sinc(a * j / 64.0);
  }
  return s / 192.0;
}

// 1 - (1 - pfa)^(1/cells), without the cancellation of the literal form.
double pfa_per_cell(double pfa, double cells) {
  return -std::expm1(std::log1p(-pfa) / cells);
}

bool prob_ok(double p) { return p > 0.0 && p < 1.0; }

bool params_ok(const acq_search_params* p) {
  if (!p || p->code_bins < 1 || p->reps < 1) return false;
  if (!(std::isfinite(p->fs) && p->fs > 0.0)) return false;
  if (!(std::isfinite(p->f_epoch) && p->f_epoch > 0.0)) return false;
  if (!(std::isfinite(p->doppler_uncertainty) && p->doppler_uncertainty >= 0.0)) return false;
  if (!(std::isfinite(p->doppler_rate) && p->doppler_rate >= 0.0)) return false;
  if (std::isinf(p->cn0_dbhz)) return false;
  if (!prob_ok(p->pfa) || !prob_ok(p->pd)) return false;
  return p->noise_mode >= 0 && p->noise_mode <= 3;
}

// Fraction of the native span the uncertainty covers: unc/span inside (0, span), else 1.
double span_fraction(double unc, double span) {
  return (unc > 0.0 && unc < span) ? unc / span : 1.0;
}

// Odd tile count for an uncertainty beyond the native span; 0 when it overflows.
uint64_t tiles_for(double unc, double span) {
  const double c = std::ceil((unc - span) / (2.0 * span) - 1e-9);
  if (!(c > 0.0)) return 1;  // also a NaN from inf - inf, refused earlier
  if (!(c < (kMaxTiles - 1.0) / 2.0)) return 0;
  return 2 * static_cast<uint64_t>(c) + 1;
}

// Rows searched with W = 1: D, narrowed to the uncertainty when it lies inside the span.
uint64_t narrowed_rows(uint64_t D, double unc, double span) {
  if (!(unc > 0.0 && unc < span)) return D;
  const double c = std::ceil(unc * static_cast<double>(D) / (2.0 * span));
  const double r = 2.0 * c + 1.0;
  return r < static_cast<double>(D) ? static_cast<uint64_t>(r) : D;
}

// D bound from the Doppler rate: floor(f_epoch / sqrt(2 rate)) when that is below cap.
uint64_t rate_cap(uint64_t cap, double f_epoch, double rate) {
  if (!(rate > 0.0)) return cap;
  const double v = std::floor(f_epoch / std::sqrt(2.0 * rate));
  if (v < static_cast<double>(cap)) return v < 1.0 ? 1 : static_cast<uint64_t>(v);
  return cap;
}

bool grid_ok(const acq_grid& g, uint64_t L, acq_grid_fits_fn fits, void* ctx) {
  if (!acq_grid_within_limits(&g, L)) return false;
  return !fits || fits(&g, L, ctx);
}

// Autocorrelation of a complex-double reference of length L through the facility's double
// transforms: fills P (power spectrum) and R (R(lag), unnormalised inverse). false when a
// plan or the memory cannot be had.
bool autocorrelation(std::vector<cf64>& x, std::vector<double>& P, std::vector<cf64>& R) {
  const uint64_t L = x.size();
  fft_plan* fwd = fft_plan_create(L, -1);
  fft_plan* inv = fwd ? fft_plan_create(L, +1) : nullptr;
  bool ok = fwd && inv;
  if (ok) {
    try {
      std::vector<cf64> X(L);
      P.assign(L, 0.0);
      R.assign(L, cf64{0.0, 0.0});
      ok = fft_execute_c64(fwd, x.data(), X.data(), L) == L;
      if (ok) {
        for (uint64_t k = 0; k < L; ++k) {
          P[k] = X[k].re * X[k].re + X[k].im * X[k].im;
          X[k] = cf64{P[k], 0.0};
        }
        ok = fft_execute_c64(inv, X.data(), R.data(), L) == L;
      }
    } catch (const std::bad_alloc&) {
      ok = false;
    }
  }
  fft_plan_destroy(inv);
  fft_plan_destroy(fwd);
  return ok;
}

double cabs(cf64 z) { return std::hypot(z.re, z.im); }

// |R(tau)| at a fractional lag, straight from the power spectrum: sum over signed bins of
// P[k] e^{2 pi i k tau / L}; for even L the Nyquist bin contributes P[L/2] cos(pi tau) only.
// The phasor advances by multiplication and is recomputed exactly every 256 bins.
double frac_lag_abs(const std::vector<double>& P, double tau) {
  const uint64_t L = P.size();
  const uint64_t half = (L - 1) / 2;  // bins paired as +j and -j
  const double th = 2.0 * kPi * tau / static_cast<double>(L);
  double re = P[0], im = 0.0;
  double wr = 1.0, wi = 0.0;
  const double cr = std::cos(th), ci = std::sin(th);
  for (uint64_t j = 1; j <= half; ++j) {
    if (j % 256 == 0) {
      wr = std::cos(th * static_cast<double>(j));
      wi = std::sin(th * static_cast<double>(j));
    } else {
      const double t = wr * cr - wi * ci;
      wi = wr * ci + wi * cr;
      wr = t;
    }
    const double a = P[j], b = P[L - j];
    re += (a + b) * wr;
    im += (a - b) * wi;
  }
  if (L % 2 == 0 && L >= 2) re += P[L / 2] * std::cos(kPi * tau);
  return std::hypot(re, im);
}

// Fills s1, s2 and psl from R(lag) for a given null.
void lag_sums(const std::vector<cf64>& R, uint64_t null, acq_ref_desc* d) {
  const uint64_t L = R.size();
  const double r0 = cabs(R[0]);
  double s1 = 0.0, s2 = 0.0, psl = 0.0;
  for (uint64_t lag = 1; lag < L; ++lag) {
    const double u = r0 > 0.0 ? cabs(R[lag]) / r0 : 0.0;
    if (u >= 1e-6) {
      s1 += u;
      s2 += u * u;
    }
    if (lag >= null && lag <= L - null) psl = std::max(psl, u);
  }
  d->s1 = s1;
  d->s2 = s2;
  d->psl = psl;
  d->psl_db = psl > 0.0 ? 20.0 * std::log10(psl) : -std::numeric_limits<double>::infinity();
}

constexpr double kTau[4] = {1.0 / 16, 3.0 / 16, 5.0 / 16, 7.0 / 16};

// Single look through the burst model when reps > 0: probability that a burst of reps epochs
// is caught by at least one dwell, averaged over eight alignments. pd_at(x) is the detection
// probability of a dwell overlapping the burst for x epochs of D (x = D: a full dwell).
template <class F>
double burst_model(double P, uint64_t D, uint64_t reps, F pd_at) {
  const double Dd = static_cast<double>(D), Rr = static_cast<double>(reps);
  double sum = 0.0;
  for (int q = 0; q < 8; ++q) {
    const double h = std::min(Rr, Dd * (15.0 / 16.0 - q / 8.0));
    const double k_full = std::floor((Rr - h) / Dd);
    const double t = Rr - h - k_full * Dd;
    const double Ph = h >= Dd ? P : pd_at(h);
    double miss = std::pow(1.0 - P, k_full) * (1.0 - Ph);
    if (t > 0.0) miss *= 1.0 - pd_at(t);
    sum += 1.0 - miss;
  }
  return sum / 8.0;
}

// Mean over the same eight alignments of 1 - (1 - p0)^k, k the dwells a burst touches.
double burst_false_alarm(double p0, uint64_t D, uint64_t reps) {
  const double Dd = static_cast<double>(D), Rr = static_cast<double>(reps);
  double sum = 0.0;
  for (int q = 0; q < 8; ++q) {
    const double h = std::min(Rr, Dd * (15.0 / 16.0 - q / 8.0));
    const double k_full = std::floor((Rr - h) / Dd);
    const double t = Rr - h - k_full * Dd;
    const double k = 1.0 + k_full + (t > 0.0 ? 1.0 : 0.0);
    sum += -std::expm1(k * std::log1p(-p0));
  }
  return sum / 8.0;
}

// Detection probability of one straddle point at amplitude E (single or non-coherent look),
// through the burst model when a->reps > 0.
double point_pd(const acq_pd_args* a, const acq_ref_desc* ref, double E) {
  const double n = a->n, gate = a->gate, R = a->R, A = a->A, Dd = static_cast<double>(a->D);
  auto dwell = [&](double e, double amp) {
    if (a->N >= 2)
      return marcum_q(static_cast<int>(a->N), std::sqrt(2.0 * a->N * n) * e, gate);
    return acq_pd_corrected(e, amp, n, gate, R, ref);
  };
  const double P = dwell(E, A);
  if (a->reps == 0) return P;
  return burst_model(P, a->D, a->reps, [&](double x) { return dwell(E * x / Dd, A * x / Dd); });
}

// Largest amplitude among the straddle points (an upper bound for every point's probability).
double strongest_point(const acq_pd_args* a, const acq_ref_desc* ref) {
  const double C = a->D < 2 ? 1.0 : sinc(1.0 / (32.0 * a->interp));
  const double O = sinc(0.5 * a->kappa / 8.0);
  const double rho = std::max(std::max(ref->rho[0], ref->rho[1]), std::max(ref->rho[2], ref->rho[3]));
  return a->A * C * O * rho;
}

// Bounds over a range of depths [Da, Db] of the burst sizing scan, for skipping depths that
// cannot change its outcome without evaluating them. Every quantity the depth moves is
// monotone in it: the coherent samples n = D*L, the searched rows (so the gate eta), the
// reference cells R = D*L, the dwells a burst spans. The strongest straddle point is bounded
// by A * max(rho) (scalloping and rotation factors at most 1), and the reference mean m of the
// correction by its zero-sidelobe value sqrt(pi/2).
struct depth_scan {
  const acq_search_params* p;
  const acq_ref_desc* ref;
  double A, unc, span;
  bool mean;

  double gate(uint64_t D) const {
    const double rows = static_cast<double>(narrowed_rows(D, unc, span));
    return det_threshold_rayleigh(pfa_per_cell(p->pfa, rows * static_cast<double>(p->code_bins)));
  }

  // Upper bound on P(D) and lower bound on the false-alarm term over [Da, Db]; false when the
  // bounds do not apply (the correction switches on inside the range).
  bool bounds(uint64_t Da, uint64_t Db, double* p_hi, double* fa_lo) const {
    const double L = static_cast<double>(p->code_bins);
    const double Ra = static_cast<double>(Da) * L, Rb = static_cast<double>(Db) * L;
    const double eta_a = gate(Da), eta_b = gate(Db);
    const double rho = std::max(std::max(ref->rho[0], ref->rho[1]), std::max(ref->rho[2], ref->rho[3]));
    const double a_hi = std::sqrt(2.0 * Rb) * A * std::max(1.0, rho);
    const double reps = static_cast<double>(p->reps);
    double p1, p0;
    if (!mean) {
      p1 = marcum_q(1, a_hi, eta_a);
      p0 = std::exp(-eta_b * eta_b / 2.0);
    } else {
      const double c = std::sqrt(2.0 / kPi);
      const double Ta = c * eta_a, Tb = c * eta_b;
      if (!(Ra > 1.0 + Tb)) return false;
      auto scale = [](double R, double T) { return (R - 1.0) * T / (R - T); };
      auto spread = [](double R) { return 1.0000000000000007 * std::sqrt(0.42920367320510344 / (R - 1.0)); };
      const double s_lo = std::min(scale(Ra, Ta), scale(Rb, Ta));
      const double s_hi = std::max(scale(Ra, Tb), scale(Rb, Tb));
      const double sg_hi = spread(Ra), sg_lo = spread(Rb);
      const double m0 = std::sqrt(kPi / 2.0);
      const double lo_minus = m0 - sg_hi;  // smallest factor of the lower threshold
      const double q_minus = lo_minus > 0.0 ? marcum_q(1, a_hi, lo_minus * s_lo) : 1.0;
      p1 = 0.5 * (q_minus + marcum_q(1, a_hi, m0 * s_lo));
      const double t_minus = std::max(std::fabs(m0 - sg_hi), std::fabs(m0 - sg_lo)) * s_hi;
      const double t_plus = (m0 + sg_hi) * s_hi;
      p0 = 0.5 * (std::exp(-t_minus * t_minus / 2.0) + std::exp(-t_plus * t_plus / 2.0));
    }
    // A burst spans at most reps/Da + 2 dwells at any alignment and at least max(1, reps/Db).
    const double k_hi = reps / static_cast<double>(Da) + 2.0;
    const double k_lo = std::max(1.0, reps / static_cast<double>(Db));
    *p_hi = -std::expm1(k_hi * std::log1p(-std::min(p1, 1.0)));
    *fa_lo = -std::expm1(k_lo * std::log1p(-std::min(p0, 1.0)));
    return true;
  }
};

// True when a depth (or range) whose detection probability is at most p_hi and whose score is
// at most p_hi - fa_lo can neither be the first to reach pd nor the chosen best score: the
// best score must beat the best so far and reach pfa (else the scan falls back to cap).
bool cannot_matter(double p_hi, double fa_lo, double pd, double pfa, double best) {
  const double margin = 1e-12;
  const double score_hi = p_hi - fa_lo;
  return p_hi < pd - margin && (!(score_hi > best - margin) || score_hi < pfa - margin);
}

}  // namespace

acq_search_params acq_params_burst(uint64_t L, uint64_t reps, double fs, double cn0_dbhz,
                                   double doppler_uncertainty, double pfa, double pd,
                                   int noise_mode, double doppler_rate) noexcept {
  acq_search_params p{};
  p.code_bins = L;
  p.reps = reps;
  p.fs = fs;
  p.f_epoch = L ? fs / static_cast<double>(L) : kNaN;
  p.cn0_dbhz = cn0_dbhz;
  p.doppler_uncertainty = doppler_uncertainty;
  p.doppler_rate = doppler_rate;
  p.pfa = pfa;
  p.pd = pd;
  p.noise_mode = noise_mode;
  p.code_only_epochs = 1;
  return p;
}

acq_search_params acq_params_continuous(uint64_t sf, uint32_t spc, double chip_rate,
                                        double cn0_dbhz, double doppler_uncertainty,
                                        double pfa, double pd, int noise_mode,
                                        uint32_t code_only_epochs, double doppler_rate) noexcept {
  acq_search_params p{};
  uint64_t L = 0;
  if (__builtin_mul_overflow(sf, static_cast<uint64_t>(spc), &L)) L = 0;
  p.code_bins = L;
  p.reps = 1;
  p.fs = chip_rate * static_cast<double>(spc);
  p.f_epoch = sf ? chip_rate / static_cast<double>(sf) : kNaN;
  p.cn0_dbhz = cn0_dbhz;
  p.doppler_uncertainty = doppler_uncertainty;
  p.doppler_rate = doppler_rate;
  p.pfa = pfa;
  p.pd = pd;
  p.noise_mode = noise_mode;
  p.code_only_epochs = code_only_epochs;
  return p;
}

bool acq_grid_within_limits(const acq_grid* g, uint64_t L) noexcept {
  if (!g || g->D < 1 || g->W < 1 || L < 1 || g->interp < 1) return false;
  const uint64_t lim32 = static_cast<uint64_t>(INT32_MAX);
  uint64_t iD, DL, rowsL, cells, bytes;
  if (__builtin_mul_overflow(static_cast<uint64_t>(g->interp), g->D, &iD)) return false;
  if (iD > lim32 || L > lim32) return false;
  if (__builtin_mul_overflow(g->D, L, &DL) || DL > lim32) return false;
  if (__builtin_mul_overflow(iD, g->W, &rowsL)) return false;
  if (__builtin_mul_overflow(rowsL, L, &cells)) return false;
  if (__builtin_mul_overflow(cells, static_cast<uint64_t>(sizeof(cf32)), &bytes)) return false;
  if (bytes > static_cast<uint64_t>(PTRDIFF_MAX)) return false;
  const uint64_t frame = g->W < 2 ? DL : L;
  return frame <= kMaxFrame;
}

double acq_amplitude_snr(double cn0_dbhz, double fs) noexcept {
  if (std::isnan(cn0_dbhz)) return 0.0;
  return std::sqrt(std::pow(10.0, cn0_dbhz / 10.0) / fs);
}

int acq_ref_desc_burst(const cf32* preamble, uint64_t L, acq_ref_desc* out,
                       cf32* ref_out) noexcept {
  if (!preamble || !out || L < 1 || L > static_cast<uint64_t>(INT32_MAX)) return -1;
  double energy = 0.0;
  for (uint64_t i = 0; i < L; ++i) {
    const double re = preamble[i].re, im = preamble[i].im;
    energy += re * re + im * im;
  }
  if (!(std::isfinite(energy) && energy > 0.0)) return -1;
  const double scale = std::sqrt(static_cast<double>(L) / energy);
  try {
    // The descriptor describes the reference as the engine keeps it: scaled, then in cf32.
    std::vector<cf64> x(L);
    for (uint64_t i = 0; i < L; ++i) {
      const float re = static_cast<float>(preamble[i].re * scale);
      const float im = static_cast<float>(preamble[i].im * scale);
      x[i] = cf64{re, im};
    }
    std::vector<double> P;
    std::vector<cf64> R;
    if (!autocorrelation(x, P, R)) return -1;
    acq_ref_desc d{};
    const double r0 = cabs(R[0]);
    uint64_t null = L / 2;
    if (L == 1) null = 1;
    for (uint64_t m = 1; m + 1 <= L / 2; ++m) {  // m = 1 .. L/2 - 1
      if (cabs(R[m + 1]) > cabs(R[m]) - 1e-6 * r0) {
        null = m;
        break;
      }
    }
    if (null < 1) null = 1;
    d.null = null;
    const double p0 = frac_lag_abs(P, 0.0);
    for (int k = 0; k < 4; ++k) d.rho[k] = frac_lag_abs(P, kTau[k]) / p0;
    double s = 0.0;
    for (int j = 0; j <= 64; ++j) {
      const double w = (j == 0 || j == 64) ? 1.0 : (j % 2 ? 4.0 : 2.0);
      s += w * frac_lag_abs(P, j / 128.0) / p0;
    }
    d.rho_bar = s / 192.0;
    lag_sums(R, null, &d);
    if (ref_out)
      for (uint64_t i = 0; i < L; ++i)
        ref_out[i] = cf32{static_cast<float>(x[i].re), static_cast<float>(x[i].im)};
    *out = d;
    return 0;
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

int acq_ref_desc_continuous(const uint8_t* code, uint64_t sf, uint32_t spc,
                            acq_ref_desc* out) noexcept {
  if (!code || !out || sf < 1 || spc < 1) return -1;
  uint64_t L = 0;
  if (__builtin_mul_overflow(sf, static_cast<uint64_t>(spc), &L)) return -1;
  if (L > static_cast<uint64_t>(INT32_MAX)) return -1;
  try {
    std::vector<cf64> x(L);
    for (uint64_t c = 0; c < sf; ++c)
      for (uint32_t s = 0; s < spc; ++s) x[c * spc + s] = cf64{(code[c] & 1u) ? -1.0 : 1.0, 0.0};
    std::vector<double> P;
    std::vector<cf64> R;
    if (!autocorrelation(x, P, R)) return -1;
    acq_ref_desc d{};
    d.null = spc;
    for (int k = 0; k < 4; ++k) d.rho[k] = 1.0 - kTau[k] / spc;
    d.rho_bar = 1.0 - 0.25 / spc;
    lag_sums(R, d.null, &d);
    *out = d;
    return 0;
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

double acq_straddle_loss(uint64_t D, uint64_t rows, double unc, double span, uint32_t interp,
                         double rho_bar) noexcept {
  const double e = D < 2 ? 1.0 : mean_sinc(0.5 / interp);
  double x = span_fraction(unc, span);
  x = std::min(x, static_cast<double>(rows) / static_cast<double>(D));
  const double f = mean_sinc(x / 2.0);
  return e * f * rho_bar;
}

double acq_pd_corrected(double E, double A, double n, double gate, double R,
                        const acq_ref_desc* ref) noexcept {
  const double a = std::sqrt(2.0 * n) * E;
  const double T = std::sqrt(2.0 / kPi) * gate;
  if (!(R > 1.0 + T) || !ref) return marcum_q(1, a, gate);
  const double h = R - 1.0;
  const double B = std::max(0.0, (1.0 + ref->s2) * A * A * 2.0 * n - E * E * 2.0 * n);
  const double l = (ref->s1 > 0.0 && ref->s2 > 0.0) ? std::min(h, ref->s1 * ref->s1 / ref->s2) : h;
  const double m = ((h - l) * std::sqrt(kPi / 2.0) + l * std::sqrt(B / l + kPi / 2.0)) / h;
  const double sigma = 1.0000000000000007 * std::sqrt(0.42920367320510344 / h);
  const double s = h * T / (R - T);
  return 0.5 * (marcum_q(1, a, (m - sigma) * s) + marcum_q(1, a, (m + sigma) * s));
}

double acq_pd_average(const acq_pd_args* a, const acq_ref_desc* ref) noexcept {
  if (!a || !ref || a->D < 1 || a->N < 1 || a->interp < 1) return kNaN;
  double sum = 0.0;
  for (int m = 0; m < 8; ++m) {
    const double C = a->D < 2 ? 1.0 : sinc((2.0 * m + 1.0) / (32.0 * a->interp));
    for (int j = 0; j < 8; ++j) {
      const double O = sinc((j + 0.5) * a->kappa / 8.0);
      for (int k = 0; k < 4; ++k) sum += point_pd(a, ref, a->A * C * O * ref->rho[k]);
    }
  }
  return sum / 256.0;
}

int acq_size_burst(const acq_search_params* p, const acq_ref_desc* ref, acq_grid_fits_fn fits,
                   void* ctx, acq_grid* out) noexcept {
  if (!params_ok(p) || !ref || !out) return -1;
  const uint64_t L = p->code_bins;
  const double span = p->f_epoch / 2.0, unc = p->doppler_uncertainty;
  if (unc > span) {
    const uint64_t W = tiles_for(unc, span);
    if (W == 0) return -1;
    const acq_grid g{1, W, 1, 1};
    if (!grid_ok(g, L, fits, ctx)) return -1;
    *out = g;
    return 0;
  }
  uint64_t cap = rate_cap(p->reps, p->f_epoch, p->doppler_rate);
  auto grid_of = [](uint64_t D) { return acq_grid{D, 1, 1, D < 2 ? 1u : 2u}; };
  const double A = acq_amplitude_snr(p->cn0_dbhz, p->fs);
  if (!(A > 0.0)) {
    const acq_grid g = grid_of(cap);
    if (!grid_ok(g, L, fits, ctx)) return -1;
    *out = g;
    return 0;
  }
  // The search never looks past the largest depth the engine could build: with reps near
  // 2^32 the scan below would otherwise run for hours and end on a grid that cannot exist.
  if (!grid_ok(grid_of(1), L, fits, ctx)) return -1;
  if (!grid_ok(grid_of(cap), L, fits, ctx)) {
    uint64_t lo = 1, hi = cap;  // lo fits, hi does not
    while (hi - lo > 1) {
      const uint64_t mid = lo + (hi - lo) / 2;
      (grid_ok(grid_of(mid), L, fits, ctx) ? lo : hi) = mid;
    }
    cap = lo;
  }
  const double frac = span_fraction(unc, span);
  const bool mean = p->noise_mode == 0;
  double best = -std::numeric_limits<double>::infinity();
  uint64_t best_D = 0;
  // Depths that cannot change the outcome are skipped in growing ranges when the range bounds
  // allow it (long scans with a hopeless design point), else one at a time; every depth that
  // could matter gets the full evaluation, so the result is the plain scan's.
  const depth_scan scan{p, ref, A, unc, span, mean};
  uint64_t stride = 1;
  for (uint64_t D = 1; D <= cap;) {
    if (stride >= 2) {
      const uint64_t Db = cap - D < stride - 1 ? cap : D + stride - 1;
      double p_hi = 1.0, fa_lo = 0.0;
      if (scan.bounds(D, Db, &p_hi, &fa_lo) && cannot_matter(p_hi, fa_lo, p->pd, p->pfa, best)) {
        D = Db + 1;
        stride = stride > (uint64_t(1) << 40) ? stride : 2 * stride;
      } else {
        stride /= 4;
      }
      continue;
    }
    stride = 2;
    const uint64_t rows = narrowed_rows(D++, unc, span);
    const uint64_t Dc = D - 1;
    const double cells = static_cast<double>(rows) * static_cast<double>(L);
    const double eta = det_threshold_rayleigh(pfa_per_cell(p->pfa, cells));
    const double n = static_cast<double>(Dc) * static_cast<double>(L);
    const acq_pd_args args{A,   Dc, 0.5 * std::min(frac, static_cast<double>(rows) / Dc),
                           n,   eta, 1, Dc < 2 ? 1u : 2u, p->reps, mean ? n : 0.0};
    const double p0 = acq_pd_corrected(0.0, 0.0, n, eta, args.R, ref);
    const double fa = burst_false_alarm(p0, Dc, p->reps);
    // Every straddle point's probability is at most the strongest point's: a depth whose
    // strongest point cannot matter is skipped without the full 256-point average.
    const double upper = point_pd(&args, ref, strongest_point(&args, ref));
    if (cannot_matter(upper, fa, p->pd, p->pfa, best)) continue;
    const double P = acq_pd_average(&args, ref);
    if (P >= p->pd) {
      *out = grid_of(Dc);
      return 0;
    }
    const double score = P - fa;
    if (score > best) {
      best = score;
      best_D = Dc;
    }
  }
  *out = grid_of(best_D != 0 && best >= p->pfa ? best_D : cap);
  return 0;
}

int acq_size_continuous(const acq_search_params* p, const acq_ref_desc* ref,
                        acq_grid_fits_fn fits, void* ctx, acq_grid* out) noexcept {
  if (!params_ok(p) || !ref || !out || std::isnan(p->cn0_dbhz) || p->code_only_epochs < 1)
    return -1;
  const uint64_t L = p->code_bins;
  const double span = p->f_epoch / 2.0, unc = p->doppler_uncertainty;
  uint64_t D = (static_cast<uint64_t>(p->code_only_epochs) + 1) / 2;
  D = rate_cap(D, p->f_epoch, p->doppler_rate);
  uint64_t W = 1;
  if (unc > 0.0) {
    W = tiles_for(unc, span);
    if (W == 0) return -1;
  }
  acq_grid g{D, W, 1, D < 2 ? 1u : 2u};
  if (!grid_ok(g, L, fits, ctx)) return -1;
  const double A = acq_amplitude_snr(p->cn0_dbhz, p->fs);
  const double rows = static_cast<double>(D) * static_cast<double>(W);
  const double pfa_cell = pfa_per_cell(p->pfa, static_cast<double>(L) * rows);
  const double s = acq_straddle_loss(D, D * W, unc, span, g.interp, ref->rho_bar);
  const double n = static_cast<double>(D) * static_cast<double>(L);  // <= INT32_MAX (limits)
  int N = det_n_noncoh(A * s, static_cast<int>(D * L), p->pd, pfa_cell, 256);
  if (N < 1) N = 256;
  const double frac = span_fraction(unc, span);
  const double R = p->noise_mode == 0 ? rows * static_cast<double>(L) : 0.0;
  for (; N < 256; ++N) {
    const double gate = N < 2 ? det_threshold_rayleigh(pfa_cell)
                              : det_threshold_noncoherent(pfa_cell, N);
    const acq_pd_args args{A, D, 0.5 * std::min(frac, static_cast<double>(W)), n, gate,
                           static_cast<uint32_t>(N), g.interp, 0, R};
    if (acq_pd_average(&args, ref) >= p->pd) break;
  }
  g.N = static_cast<uint32_t>(N);
  *out = g;
  return 0;
}

int acq_ladder_run(const acq_search_params* p, const acq_ref_desc* ref, const acq_grid* g,
                   int burst, acq_ladder* out) noexcept {
  if (!params_ok(p) || !ref || !g || !out) return -1;
  if (g->N < 1 || g->N > 256 || !acq_grid_within_limits(g, p->code_bins)) return -1;
  const uint64_t L = p->code_bins, D = g->D, W = g->W;
  const double span = p->f_epoch / 2.0, unc = p->doppler_uncertainty;
  acq_ladder r{};
  r.rows = W >= 2 ? W * D : narrowed_rows(D, unc, span);
  r.doppler_res_hz = p->f_epoch / static_cast<double>(D);
  r.pfa_cell = pfa_per_cell(p->pfa, static_cast<double>(L) * static_cast<double>(r.rows));
  r.straddle_loss = acq_straddle_loss(D, r.rows, unc, span, g->interp, ref->rho_bar);
  const double eta = det_threshold_rayleigh(r.pfa_cell);
  double gate = eta;
  r.eta = static_cast<float>(eta);
  if (g->N < 2) {
    r.threshold = r.eta * 0.7978846f;
    r.eta_nc = 0.0f;
  } else {
    gate = det_threshold_noncoherent(r.pfa_cell, static_cast<int>(g->N));
    r.eta_nc = static_cast<float>(gate);
    r.threshold = 0.0f;
  }
  r.pd_predicted = kNaN;
  r.pd_burst = kNaN;
  r.underpowered = false;
  const double A = acq_amplitude_snr(p->cn0_dbhz, p->fs);
  if (A > 0.0) {
    const double frac = span_fraction(unc, span);
    const double cells = static_cast<double>(D) * static_cast<double>(L) * static_cast<double>(W);
    acq_pd_args args{A,    D, 0.5 * std::min(frac, static_cast<double>(r.rows) / D),
                     cells, gate, g->N, g->interp, 0, p->noise_mode == 0 ? cells : 0.0};
    r.pd_predicted = acq_pd_average(&args, ref);
    if (burst && g->N == 1) {
      args.reps = p->reps;
      r.pd_burst = acq_pd_average(&args, ref);
    }
    r.underpowered = p->pd > (std::isnan(r.pd_burst) ? r.pd_predicted : r.pd_burst);
  }
  *out = r;
  return 0;
}

bool acq_row_masked(const acq_grid* g, uint64_t rows, uint64_t r) noexcept {
  if (!g || g->W >= 2 || rows < 1 || rows >= g->D) return false;
  const uint64_t n = static_cast<uint64_t>(g->interp) * g->D;
  if (r >= n) return false;
  const uint64_t edge = static_cast<uint64_t>(g->interp) * ((rows - 1) / 2);
  return edge < std::min(r, n - r);
}

void acq_row_mask_fill(const acq_grid* g, uint64_t rows, uint8_t* out) noexcept {
  if (!g || !out) return;
  const uint64_t n = static_cast<uint64_t>(g->interp) * g->D * g->W;
  for (uint64_t r = 0; r < n; ++r) out[r] = acq_row_masked(g, rows, r) ? 1 : 0;
}

float acq_dwell_stat(uint32_t N, float v, float E) noexcept {
  if (!(E > 0.0f)) return 0.0f;
  if (N < 2) return v / E;
  return std::sqrt(v * static_cast<float>(2 * static_cast<uint64_t>(N)) / E);
}

float acq_dwell_threshold(const acq_ladder* lad, uint32_t N) noexcept {
  return N < 2 ? lad->threshold : lad->eta_nc;
}

float acq_dwell_gate(const acq_ladder* lad, uint32_t N, float E) noexcept {
  if (!(E > 0.0f)) return std::numeric_limits<float>::infinity();
  if (N < 2) return E * lad->threshold;
  return lad->eta_nc * lad->eta_nc * E / static_cast<float>(2 * static_cast<uint64_t>(N));
}

float acq_dwell_gate_matched(const acq_ladder* lad, uint32_t N, float E) noexcept {
  const float inf = std::numeric_limits<float>::infinity();
  if (!(E > 0.0f)) return inf;
  const float thr = acq_dwell_threshold(lad, N);
  auto clears = [&](float v) { return acq_dwell_stat(N, v, E) > thr; };
  // The statistic never falls as v grows, so the values that clear form one upward run; the
  // gate is the float just below its start. Start from the literal gate and step by ulps
  // (a handful at most), else bisect over the float ordering.
  if (clears(0.0f)) return std::nextafter(0.0f, -1.0f);  // every value clears
  if (!clears(std::numeric_limits<float>::max())) return inf;
  float g = acq_dwell_gate(lad, N, E);
  if (!(g >= 0.0f)) g = 0.0f;
  if (std::isinf(g)) g = std::numeric_limits<float>::max();
  for (int i = 0; i < 64; ++i) {
    if (clears(g)) {  // g > 0 here, since 0 does not clear
      g = std::nextafter(g, 0.0f);
      continue;
    }
    const float up = std::nextafter(g, inf);
    if (clears(up)) return g;
    g = up;
  }
  // Far from the literal gate (not expected): bisection on the bit patterns of v >= 0.
  uint32_t lo = 0, hi = 0x7f7fffffu;  // lo: 0.0f does not clear, hi: FLT_MAX does
  while (hi - lo > 1) {
    const uint32_t mid = lo + (hi - lo) / 2;
    float fm;
    std::memcpy(&fm, &mid, sizeof fm);
    (clears(fm) ? hi : lo) = mid;
  }
  float out;
  std::memcpy(&out, &lo, sizeof out);
  return out;
}
