/*
 * Implements the delay-locked loop declared in dll.hpp. dll_steps hands runs of samples to the
 * correlation kernel, each run ending at the next event (an epoch wrap, the next partial boundary,
 * or one sample when a close is forced), and after_sample turns the event into a closed partial or
 * epoch. Closed epochs and symbol windows feed take_discriminator, which steers the oscillator
 * step through loop_update, and lock_look, which feeds the lock detector. dll_set_code_phase only
 * sets the force_close and skip_wrap flags; after_sample acts on them. record_fields defines the
 * state layout once, for both dll_get_state and dll_set_state.
 */
#include "track/dll.hpp"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "common/blob.hpp"

namespace {

// Same order as the DLL_TLM enum and as the values array built in publish.
const char* const LEAVES[DLL_TLM_N] = {"e", "rate", "lock", "locked"};
constexpr double TWO32 = 4294967296.0;
// Weight of the moving average of each boundary hypothesis's window power in symbol-period mode
// (1/32).
constexpr double HYP_COEF = 0.03125;

// Zeroed, 64-byte-aligned array of n T, or null for n = 0, a byte count whose rounding would
// overflow, or a failed allocation. The size is rounded up to a multiple of 64 because
// aligned_alloc takes whole multiples of the alignment: 100 bytes become 128.
template <class T>
T* alloc_zeroed(uint64_t n) noexcept {
  if (n == 0 || n > (SIZE_MAX - 63) / sizeof(T)) return nullptr;
  const size_t bytes = (size_t(n) * sizeof(T) + 63) & ~size_t(63);
  void* p = std::aligned_alloc(64, bytes);
  if (p) std::memset(p, 0, bytes);
  return static_cast<T*>(p);
}

inline double sq(double v) { return v * v; }
// |z|^2 of the single-precision magnitude, squared in double.
inline double mag2(cf32 z) { return sq(double(hypotf(z.re, z.im))); }
// Power in double from the float parts, without the single-precision hypotf rounding of mag2.
inline double pow2(cf32 z) { return double(z.re) * z.re + double(z.im) * z.im; }
inline double clamp1(double v) { return v > 1.0 ? 1.0 : v < -1.0 ? -1.0 : v; }  // NaN passes

// Nulls the pointers after freeing, so period_off and a later free_all may free them again with no
// effect.
void free_rings(dll* d) noexcept {
  std::free(d->ring_p);
  std::free(d->ring_o);
  std::free(d->ring_e);
  std::free(d->ring_l);
  std::free(d->hyp_power);
  d->ring_p = d->ring_o = d->ring_e = d->ring_l = nullptr;
  d->hyp_power = nullptr;
}

void free_all(dll* d) noexcept {
  free_rings(d);
  for (cf32* p : {d->part_p, d->part_e, d->part_l, d->prefix, d->prev_suffix, d->prev_e, d->prev_l}) std::free(p);
  std::free(d->code);
  std::free(d->chips);
  std::free(d->ramp2);
}

// Noise-tap placement: a random offset at least g chips clear of the prompt on both sides,
// g = floor(noise_guard + 0.999). A guard that is not finite, or leaves no room (2g >= L),
// puts the tap on the prompt (offset 0) without a draw.
void draw_noise_offset(dll* d) noexcept {
  // Example: spacing 0.5 gives noise_guard 2.5, so gd = floor(3.499) = 3. The lower bound keeps
  // int64 conversion and 2*g in range.
  const double gd = std::floor(d->noise_guard + 0.999);
  const double Ld = double(d->L);
  if (!(std::isfinite(gd) && gd > -4503599627370496.0 && 2.0 * gd < Ld)) {
    d->noise_offset = 0.0;
    return;
  }
  const int64_t g = int64_t(gd);
  // One xorshift32 step (shifts 13, 17, 5) on the state seeded in dll_reset.
  uint32_t s = d->rng;
  s ^= s << 13;
  s ^= s >> 17;
  s ^= s << 5;
  d->rng = s;
  // 2g < L, so the span is positive and (g >= -2^52, L < 2^63) fits.
  const uint64_t span = d->L - uint64_t(2 * g);
  // The offset lies in [g, L - g): with L = 1023 and g = 3, span = 1017 and the tap falls in [3,
  // 1019], at least 3 chips from the prompt both ways round the code.
  uint64_t o = s;
  if (o >= span) o %= span;
  d->noise_offset = double(g + int64_t(o));
}

void clear_lock_stats(dll* d) noexcept {
  d->noise_est = 0.0;
  d->sum_p2 = 0.0;
  d->n_in_block = 0;
  d->lock_stat = 0.0;
  d->looks_total = 0;
  lockdet_reset(&d->ld);
}

// The noise weight max(alpha, 1/n) makes the first look set the estimate outright and the next
// ones a running mean, until 1/n falls below alpha (after 1024 looks at the default). Every
// n_looks looks, the statistic sqrt(2*sum|p|^2/noise) goes to the detector. A NaN ratio fails r2
// >= 0 and is passed as -HUGE_VAL.
void lock_look(dll* d, cf32 p, cf32 o) noexcept {
  if (d->looks_total != UINT64_MAX) ++d->looks_total;
  const double w = std::fmax(d->alpha, 1.0 / double(d->looks_total));
  d->noise_est += (pow2(o) - d->noise_est) * w;
  d->sum_p2 += pow2(p);
  if (++d->n_in_block < d->n_looks) return;
  const double r2 = 2.0 * d->sum_p2 / std::fmax(d->noise_est, 1e-12);
  d->lock_stat = std::sqrt(r2);
  lockdet_update(&d->ld, (r2 >= 0.0) ? d->lock_stat : -HUGE_VAL);
  d->sum_p2 = 0.0;
  d->n_in_block = 0;
}

// PI update: the integrator takes ki*e first, then the proportional and integral terms are scaled
// per mode. The step is the nominal 1/(sps L) of a period per sample times (1 + rate_aid) plus the
// correction. In single-epoch mode c_p_rate is 0, so code_rate = integ*loop_scale + 1.
void loop_update(dll* d, double e) noexcept {
  d->lf.integ = d->lf.ki * e + d->lf.integ;
  d->code_rate = (d->lf.kp * e * d->c_p_rate + d->lf.integ * d->c_i_rate) * d->loop_scale + 1.0;
  d->inc = nco_freq_word((d->rate_aid + 1.0) * d->inv_spsL +
                         (d->lf.kp * e * d->c_p_inc + d->lf.integ * d->c_i_inc) * d->loop_scale);
}

void take_discriminator(dll* d, double e) noexcept {
  // The clamp bounds what reaches the loop and the take_error mean, but lets NaN through.
  e = clamp1(e);
  d->last_error = e;
  d->err_sum += e;
  ++d->err_count;
  loop_update(d, e);
}

void publish(const dll* d) noexcept {
  // Nothing to publish until dll_set_telemetry has attached a context.
  if (!d->tlm.ctx) return;
  const double v[DLL_TLM_N] = {d->last_error, d->code_rate, d->lock_stat, d->ld.locked ? 1.0 : 0.0};
  sn_tlm_publish_all(d->tlm, v);
}

inline void clear_accs(dll* d) noexcept {
  d->acc_early = d->acc_prompt = d->acc_late = d->acc_noise = cf32{0.0f, 0.0f};
}

// Counts only the outputs it stored; once max_out is reached further outputs are dropped.
struct emitter {
  cf32* out;
  size_t max_out;
  size_t written;
  void put(cf32 v) {
    if (written < max_out) out[written++] = v;
  }
};

// Early-minus-late power over prompt power, halved. The prompt and noise sums are scaled by 1/(sps
// L), the mean per sample, before the lock look and output. Each epoch then draws a fresh noise
// offset.
void close_epoch_single(dll* d, emitter& em) noexcept {
  const double e2 = mag2(d->acc_early), l2 = mag2(d->acc_late), p2 = mag2(d->acc_prompt);
  take_discriminator(d, 0.5 * (e2 - l2) / (p2 + 1e-12));
  const float g = float(d->inv_spsL);
  const cf32 p = d->acc_prompt * g;
  lock_look(d, p, d->acc_noise * g);
  em.put(p);
  clear_accs(d);
  draw_noise_offset(d);
  publish(d);
}

// Hypothesis h puts symbol boundaries at floor(h + 0.5 + m x); m is the index nearest u, and *is
// says whether u is exactly one. Example x = 2.5, h = 1: boundaries 1, 4, 6, 9; u = 4 gives m =
// floor(3/2.5 + 0.5) = 1 and floor(1.5 + 2.5) = 4, so true.
inline double period_boundary(double x, uint64_t u, uint64_t h, bool* is) {
  const double m = std::floor((double(u) - double(h)) / x + 0.5);
  *is = m >= 0.0 && double(u) == std::floor(double(h) + 0.5 + m * x);
  return m;
}

// One closed partial in symbol-period mode: store it, score the boundary hypotheses on the
// window ending here, and let the winner's transition-free windows drive the lock detector
// and the loop.
void symbol_step(dll* d, cf32 p, cf32 o, cf32 e, cf32 l) noexcept {
  // ring_size is a power of two, so masking t_total wraps the index.
  const uint64_t mask = d->ring_size - 1;
  const uint64_t at = d->t_total & mask;
  d->ring_p[at] = p;
  d->ring_o[at] = o;
  d->ring_e[at] = e;
  d->ring_l[at] = l;
  ++d->t_total;
  if (d->t_total < d->window) return;
  // u is the index of the first partial of the window that just filled.
  const uint64_t u = d->t_total - d->window;
  const double x = d->period;
  bool have_sum = false;
  cf32 sp{0.0f, 0.0f};
  for (uint64_t h = 0; h < d->hypotheses; ++h) {
    bool is;
    period_boundary(x, u, h, &is);
    if (!is) continue;
    // The window sum is built once and shared by every hypothesis with a boundary at u.
    if (!have_sum) {
      for (uint64_t i = 0; i < d->window; ++i) sp += d->ring_p[(u + i) & mask];
      have_sum = true;
    }
    d->hyp_power[h] += (mag2(sp) - d->hyp_power[h]) * d->hyp_coef;
    // Strictly greater, so a tie keeps the current best.
    if (d->hyp_power[h] > d->hyp_power[d->best]) d->best = h;
  }
  bool is;
  period_boundary(x, u, d->best, &is);
  // Used windows must not overlap: a window is taken only when it starts at or after the end of
  // the last one used (last_used 0: none yet).
  if (!is || !(d->last_used == 0 || d->last_used <= u)) return;
  d->last_used = d->t_total;
  cf32 so{0.0f, 0.0f}, se{0.0f, 0.0f}, sl{0.0f, 0.0f};
  sp = cf32{0.0f, 0.0f};
  for (uint64_t i = 0; i < d->window; ++i) {
    const uint64_t k = (u + i) & mask;
    sp += d->ring_p[k];
    so += d->ring_o[k];
    se += d->ring_e[k];
    sl += d->ring_l[k];
  }
  lock_look(d, sp, so);
  take_discriminator(d, 0.5 * (mag2(se) - mag2(sl)) / (mag2(sp) + 1e-12));
}

// Symbol mode and the lock look get per-sample means; part_* keep the raw sums for the epoch
// search.
void close_partial(dll* d) noexcept {
  const uint64_t k = d->part_index;
  const float s = float(1.0 / d->samples_per_partial);
  if (d->period != 0.0) {
    symbol_step(d, d->acc_prompt * s, d->acc_noise * s, d->acc_early * s, d->acc_late * s);
  } else {
    lock_look(d, d->acc_prompt * s, d->acc_noise * s);
  }
  d->part_p[k] = d->acc_prompt;
  d->part_e[k] = d->acc_early;
  d->part_l[k] = d->acc_late;
  clear_accs(d);
  d->part_index = k + 1;
}

// Builds prefix sums of this epoch's partials, then compares the whole epoch (best = 0) against
// windows made of the last s partials of the previous epoch plus the first S - s of this one.
// Example S = 4, s = 1: prev_suffix[0] (old partial 3) + c[2] (new partials 0 to 2).
void close_epoch_partial(dll* d, emitter& em) noexcept {
  const uint64_t S = d->segments;
  cf32* c = d->prefix;
  c[0] = d->part_p[0];
  for (uint64_t i = 1; i < S; ++i) c[i] = c[i - 1] + d->part_p[i];
  const double G = d->inv_spsL;
  double A = double(hypotf(c[S - 1].re, c[S - 1].im)) * G;
  uint64_t best = 0;
  if (d->lookback_valid) {
    // Look-back only exists after a first epoch. Descending s with a strict >, so on a tie the
    // current epoch, then the larger s, wins.
    for (uint64_t s = S - 1; s >= 1; --s) {
      const cf32 w = d->prev_suffix[s - 1] + c[S - 1 - s];
      const double As = double(hypotf(w.re, w.im)) * G;
      if (As > A) {
        A = As;
        best = s;
      }
    }
  }
  // In symbol-period mode the discriminator runs in symbol_step instead.
  if (d->period == 0.0) {
    cf32 ew{0.0f, 0.0f}, lw{0.0f, 0.0f};
    // Early and late sums over the same window as the winning prompt: old partials S-best..S-1,
    // then new 0..S-best-1.
    for (uint64_t i = S - best; i < S; ++i) {
      ew += d->prev_e[i];
      lw += d->prev_l[i];
    }
    for (uint64_t i = 0; i < S - best; ++i) {
      ew += d->part_e[i];
      lw += d->part_l[i];
    }
    // A is |window prompt sum| / (sps L), so amp is the raw window sum magnitude and amp^2 its
    // power.
    const double amp = A * double(d->sps) * double(d->L);
    take_discriminator(d, 0.5 * (mag2(ew) - mag2(lw)) / (amp * amp + 1e-12));
  }
  // Each output partial is divided by samples_per_partial*A, normalising to the winning window's
  // amplitude; a zero or NaN A falls back to the per-sample mean.
  const float f = float(A > 0.0 ? d->samples_per_partial * A : d->samples_per_partial);
  const float inv = 1.0f / f;
  for (uint64_t i = 0; i < S; ++i) em.put(d->part_p[i] * inv);
  // prev_suffix[i] holds the sum of this epoch's last i + 1 partials, for the next epoch's
  // look-back.
  cf32 suf{0.0f, 0.0f};
  for (uint64_t i = 0; i < S; ++i) {
    suf += d->part_p[S - 1 - i];
    d->prev_suffix[i] = suf;
  }
  std::memcpy(d->prev_e, d->part_e, S * sizeof(cf32));
  std::memcpy(d->prev_l, d->part_l, S * sizeof(cf32));
  d->lookback_valid = 1;
  d->part_index = 0;
  d->force_close = 0;
  draw_noise_offset(d);
  publish(d);
}

// Everything after the accumulation of one sample whose phase update wrapped (or not).
void after_sample(dll* d, bool wrapped, emitter& em) noexcept {
  // A backward move across the wrap (dll_set_code_phase) consumes the next wrap: the open epoch is
  // dropped and nothing closes.
  if (d->skip_wrap && wrapped) {
    d->skip_wrap = 0;
    clear_accs(d);
    d->part_index = 0;
    return;
  }
  if (d->segments < 2) {
    if (wrapped || d->force_close) {
      d->force_close = 0;
      close_epoch_single(d, em);
    }
    return;
  }
  // A wrap closes every partial still open, as a forced close does: a sample spanning more
  // than one partial can otherwise leave the epoch open for good. The wrap is used up by the
  // epoch it closes; boundaries the new code phase has already passed close at once.
  bool all = wrapped || d->force_close;
  // Partials close in order; a partial's own boundary closes it, but the last partial closes only
  // on a wrap or a forced close.
  while (d->part_index < d->segments) {
    const uint64_t k = d->part_index;
    if (!(all || (k + 1 < d->segments && d->code_phase >= double(k + 1) * d->chips_per_partial))) break;
    close_partial(d);
    if (d->part_index == d->segments) {
      close_epoch_partial(d, em);
      // The wrap is spent on this epoch, so the new epoch's partials close only on boundaries
      // already passed.
      all = false;
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------

dll* dll_create(const uint8_t* code, uint64_t L, uint64_t sps, double init_chip, double bn, double zeta,
                double spacing, uint64_t segments) noexcept {
  // L below 2^52 keeps L, and the chip counts derived from it, exact in double.
  if (!code || L == 0 || segments == 0 || L >= (uint64_t(1) << 52)) return nullptr;
  auto* d = sn::make<dll>();
  if (!d) return nullptr;
  *d = dll{};
  d->code = alloc_zeroed<uint8_t>(L);
  // chips holds L + 1 values and ramp2 2L + 1 pairs.
  d->chips = alloc_zeroed<double>(L + 1);
  d->ramp2 = alloc_zeroed<double>(2 * (2 * L + 1));
  if (!d->code || !d->chips || !d->ramp2) {
    free_all(d);
    delete d;
    return nullptr;
  }
  std::memcpy(d->code, code, L);
  for (uint64_t i = 0; i < L; ++i) d->chips[i] = (code[i] & 1u) ? -1.0 : 1.0;
  d->chips[L] = d->chips[0];
  // Odd k straddle a chip boundary: k = 3 gives (chips[1], chips[2] - chips[1]), k = 4 gives
  // (chips[2], 0).
  for (uint64_t k = 0; k <= 2 * L; ++k) {
    const double a = d->chips[k >> 1], b = d->chips[(k + 1) >> 1];
    d->ramp2[2 * k] = a;
    d->ramp2[2 * k + 1] = b - a;
  }
  d->owns_code = 1;
  // The seven partial arrays exist only with segments >= 2; dll_reset and the state functions
  // check the same condition.
  if (segments >= 2) {
    cf32** arrays[] = {&d->part_p, &d->part_e, &d->part_l, &d->prefix, &d->prev_suffix, &d->prev_e, &d->prev_l};
    for (cf32** a : arrays) {
      *a = alloc_zeroed<cf32>(segments);
      if (!*a) {
        free_all(d);
        delete d;
        return nullptr;
      }
    }
  }
  d->L = L;
  d->sps = sps ? sps : 1;
  const double Ld = double(L), sl = double(d->sps) * Ld;
  d->inv_sps = 1.0 / double(d->sps);
  d->inv_spsL = 1.0 / sl;
  d->inv_spsL2 = 1.0 / (sl * sl);
  d->inv_spsLL = 1.0 / (sl * Ld);
  d->loop_scale = 1.0;
  d->spacing = spacing;
  d->init_chip = init_chip;
  d->bn = bn;
  d->zeta = zeta;
  loop_filter_configure(&d->lf, bn, zeta, 1.0);
  // Partial mode scales both loop terms alike; single-epoch mode sends only the integrator to
  // code_rate.
  if (segments >= 2) {
    d->c_i_inc = d->c_p_inc = d->inv_spsL2;
    d->c_i_rate = d->c_p_rate = d->inv_spsL;
  } else {
    d->c_i_inc = d->inv_spsL;
    d->c_p_inc = d->inv_spsLL;
    d->c_i_rate = 1.0;
    d->c_p_rate = 0.0;
  }
  d->segments = segments;
  // Example L = 1023, sps 2, 4 segments: 255.75 chips and 511.5 samples per partial.
  d->chips_per_partial = Ld / double(segments);
  d->samples_per_partial = sl / double(segments);
  d->noise_guard = spacing + 2.0;
  d->alpha = 1.0 / 1024.0;
  d->n_looks = 20;
  // Same up and down threshold, two tests each way to change the decision.
  const double eta = det_threshold_noncoherent(1e-3, 20);
  lockdet_init(&d->ld, eta, eta, 2, 2);
  // period is still 0 from dll{}, so dll_reset skips the rings.
  dll_reset(d);
  return d;
}

void dll_destroy(dll* d) noexcept {
  if (!d) return;
  free_all(d);
  delete d;
}

void dll_reset(dll* d) noexcept {
  d->lf.integ = 0.0;
  // Phase word = init_chip / L of a period.
  d->phase = nco_freq_word(d->init_chip / double(d->L));
  d->inc = nco_freq_word(d->inv_spsL);
  d->inc_nominal = d->inv_spsL;
  d->code_phase = d->init_chip;
  d->code_rate = 1.0;
  clear_accs(d);
  d->last_error = 0.0;
  d->part_index = 0;
  d->force_close = 0;
  d->skip_wrap = 0;
  d->lookback_valid = 0;
  if (d->segments >= 2) {
    for (cf32* a : {d->part_p, d->part_e, d->part_l, d->prefix, d->prev_suffix, d->prev_e, d->prev_l})
      std::memset(a, 0, d->segments * sizeof(cf32));
  }
  // The seed depends only on L, so each reset replays the same noise offsets.
  d->rng = uint32_t(d->L) ^ 0x2545F491u;
  draw_noise_offset(d);
  clear_lock_stats(d);
  d->best = d->t_total = d->last_used = 0;
  if (d->period != 0.0) {
    for (cf32* a : {d->ring_p, d->ring_o, d->ring_e, d->ring_l}) std::memset(a, 0, d->ring_size * sizeof(cf32));
    std::memset(d->hyp_power, 0, d->hypotheses * sizeof(double));
  }
}

void dll_configure(dll* d, double bn, double zeta) noexcept {
  d->bn = bn;
  d->zeta = zeta;
  loop_filter_configure(&d->lf, bn, zeta, d->lf.t);
}

void dll_set_bn(dll* d, double bn) noexcept { dll_configure(d, bn, d->zeta); }

void dll_set_rate_aid(dll* d, double aid) noexcept { d->rate_aid = aid; }

// x is the target in [0, L); m is x unwrapped to within half a period of the current phase.
// Example L = 1023, phase 1000, chips 10: m = 1033 >= L, a forward crossing, so the open epoch is
// closed at once. A backward crossing instead makes the next wrap skipped; each flag first cancels
// the other.
void dll_set_code_phase(dll* d, double chips) noexcept {
  const double Ld = double(d->L);
  double x = std::fmod(chips, Ld);
  if (x < 0.0) x += Ld;
  const double q = d->code_phase;
  double m = std::fmod(0.5 * Ld - q + x, Ld);
  if (m < 0.0) m += Ld;
  m = m - 0.5 * Ld + q;
  if (m >= Ld) {
    if (d->skip_wrap) d->skip_wrap = 0;
    else d->force_close = 1;
  } else if (m < 0.0) {
    if (d->force_close) d->force_close = 0;
    else d->skip_wrap = 1;
  }
  d->phase = nco_freq_word(x / Ld);
  d->code_phase = x;
}

double dll_take_error(dll* d) noexcept {
  const double m = d->err_count ? d->err_sum / double(d->err_count) : NAN;
  d->err_sum = 0.0;
  d->err_count = 0;
  return m;
}

// With no reference SNR the default is 10 log10(max(64N, 2048) - 1): N = 20 gives about 33.1 dB. A
// non-positive verify count becomes 1.
int dll_configure_lock(dll* d, double pfa, uint64_t n_looks, double ref_snr_db) noexcept {
  if (!(pfa > 0.0 && pfa < 1.0)) return SN_EINVAL;
  const uint64_t N = n_looks ? n_looks : 1;
  // The detection statistics take an int count: larger ones clamp rather than wrap negative.
  const int Ni = N > uint64_t(INT_MAX) ? INT_MAX : int(N);
  if (!(ref_snr_db > 0.0)) ref_snr_db = 10.0 * std::log10(std::fmax(64.0 * double(N), 2048.0) - 1.0);
  d->alpha = det_ema_alpha(0.0, ref_snr_db);
  const double eta = det_threshold_noncoherent(pfa, Ni);
  const int32_t up = det_verify_count(pfa, pfa * 1e-3);
  lockdet_init(&d->ld, eta, eta, up > 0 ? uint32_t(up) : 1u, 2);
  d->n_looks = N;
  clear_lock_stats(d);
  return SN_OK;
}

// No checks besides n_looks 0 becoming 1.
void dll_configure_lock_raw(dll* d, double up, double down, uint64_t n_looks, double alpha, uint32_t n_up,
                            uint32_t n_down) noexcept {
  lockdet_init(&d->ld, up, down, n_up, n_down);
  d->n_looks = n_looks ? n_looks : 1;
  d->alpha = alpha;
  clear_lock_stats(d);
}

int dll_set_lock_verify(dll* d, uint32_t n_up, uint32_t n_down) noexcept {
  if (n_up == 0 || n_down == 0) return SN_EINVAL;
  // Keeps the thresholds; only the counts change, and the detector restarts.
  lockdet_init(&d->ld, d->ld.up_thresh, d->ld.down_thresh, n_up, n_down);
  lockdet_reset(&d->ld);
  return SN_OK;
}

namespace {

// Symbol-period mode off: per-partial looks, the loop back at one update per epoch with the
// tracked rate unchanged.
void period_off(dll* d) noexcept {
  free_rings(d);
  d->period = 0.0;
  d->window = d->hypotheses = d->ring_size = d->best = d->t_total = d->last_used = 0;
  d->hyp_coef = 0.0;
  clear_lock_stats(d);
  d->lf.integ = d->lf.integ / d->lf.t;
  loop_filter_configure(&d->lf, d->bn, d->zeta, 1.0);
  d->loop_scale = 1.0;
}

}  // namespace

// Example x = 10.5 with 4 segments: 11 hypotheses, window min(9, 16) = 9, need 42, ring 64.
int dll_set_symbol_period(dll* d, double x) noexcept {
  if (x <= 0.0) {
    period_off(d);
    return SN_OK;
  }
  if (d->segments < 2 || !(x >= 2.0) || !std::isfinite(x)) return SN_EINVAL;
  const double hyp_d = std::ceil(x);
  if (hyp_d > double(DLL_MAX_HYPOTHESES)) {
    period_off(d);
    return SN_ERANGE;
  }
  const uint64_t hyp = uint64_t(hyp_d);
  const uint64_t fl = uint64_t(std::floor(x)) - 1;
  const uint64_t cap = d->segments > UINT64_MAX / 4 ? UINT64_MAX : 4 * d->segments;
  const uint64_t window = fl < cap ? fl : cap;
  const uint64_t need = 2 * (window + hyp) + 2;  // window <= x < 2^20 + 1: no overflow
  uint64_t ring = 1;
  while (ring < need) ring <<= 1;
  free_rings(d);
  d->ring_p = alloc_zeroed<cf32>(ring);
  d->ring_o = alloc_zeroed<cf32>(ring);
  d->ring_e = alloc_zeroed<cf32>(ring);
  d->ring_l = alloc_zeroed<cf32>(ring);
  d->hyp_power = alloc_zeroed<double>(hyp);
  if (!d->ring_p || !d->ring_o || !d->ring_e || !d->ring_l || !d->hyp_power) {
    period_off(d);
    return SN_ERANGE;
  }
  // Re-time from the current update period (1 when the mode was off).
  const double t_old = d->lf.t;
  d->period = x;
  d->window = window;
  d->hypotheses = hyp;
  d->ring_size = ring;
  d->best = d->t_total = d->last_used = 0;
  d->hyp_coef = HYP_COEF;
  clear_lock_stats(d);
  const double xe = x / double(d->segments);
  d->lf.integ = d->lf.integ * xe / t_old;
  loop_filter_configure(&d->lf, d->bn, d->zeta, xe);
  d->loop_scale = 1.0 / xe;
  return SN_OK;
}

// Lscale converts a 32-bit phase word to chips.
size_t dll_steps(dll* d, const cf32* x, size_t n, cf32* out, size_t max_out) noexcept {
  emitter em{out, max_out, 0};
  const double Lscale = double(d->L) * 0x1p-32;
  const uint64_t S = d->segments;
  size_t i = 0;
  while (i < n) {
    const uint64_t inc = d->inc, phase = d->phase;
    // Samples up to and including the one whose phase update carries (the epoch wrap).
    const uint64_t to_wrap = inc ? (uint64_t(1) << 32) - phase + inc - 1 : UINT64_MAX;
    const uint64_t n_wrap = inc ? to_wrap / inc : UINT64_MAX;
    uint64_t need = n_wrap;
    if (d->force_close) {
      need = 1;
    } else if (S >= 2 && d->part_index + 1 < S && inc) {
      // The next partial boundary: stop at or before the first sample whose code phase
      // reaches it (a lower bound on its word; the boundary test itself decides).
      const double T = double(d->part_index + 1) * d->chips_per_partial;
      // The boundary's word less a margin of 2 gives a lower bound; after_sample makes the actual
      // test, so several short runs may be taken.
      const double w = std::floor(T / Lscale) - 2.0;
      if (w < TWO32) {
        uint64_t nb = 1;
        if (w > double(phase)) nb = (uint64_t(w) - phase + inc - 1) / inc;
        if (nb < 1) nb = 1;
        if (nb < need) need = nb;
      } else if (!(w >= TWO32)) {
        need = 1;  // NaN boundary: sample by sample
      }
    }
    const size_t run = (n - i) < need ? (n - i) : size_t(need);
    const sn::detail::dll_kernel_args a{d->chips, d->ramp2, d->L, d->spacing, d->noise_offset};
    sn::detail::dll_taps t{d->acc_early, d->acc_prompt, d->acc_late, d->acc_noise};
    d->phase = sn::detail::dll_correlate(a, x + i, run, d->phase, d->inc, &t);
    d->acc_early = t.e;
    d->acc_prompt = t.p;
    d->acc_late = t.l;
    d->acc_noise = t.n;
    d->code_phase = double(d->phase) * Lscale;
    i += run;
    // Accumulators and phase are kept, so the next call carries on mid-run.
    if (run < need) break;  // input exhausted before the next event
    // The run wrapped exactly when it covered n_wrap samples.
    after_sample(d, run == n_wrap, em);
  }
  return em.written;
}

size_t dll_steps_max_out(const dll*) noexcept { return 0; }

int dll_set_telemetry(dll* d, sn_tlm* tlm, const char* prefix, uint32_t decim) noexcept {
  return sn_tlm_attach(&d->tlm, tlm, prefix, "code", LEAVES, decim);
}

// ---------------------------------------------------------------------------------------
// State

size_t dll_state_size(const dll* d) noexcept {
  // Must agree with what dll_get_state writes and dll_set_state reads, including the condition for
  // each array.
  size_t n = DLL_STATE_BASE;
  if (d->segments >= 2) n += 48 * d->segments;
  if (d->period != 0.0) n += 32 * d->ring_size + 8 * d->hypotheses;
  return n;
}

namespace {

// Payload offsets (after the 16-byte header): lf 0, phase/inc 48, inc_nominal 56, zero 64,
// code pointer 72, L/sps 80, derived 96, loop_scale..rate_aid 128, reserved 168, output
// scalings 224, error mean 256, parameters 272, correlators 296, last_error 320, partials 328,
// flags 360, array pointers 368, look-back valid 424, acc_noise 428, noise tap 440, rng 456,
// lock statistic 464, lockdet 520, symbol period 552, pointers and owns-code 616, reserved
// 660, telemetry 664; 688 in all.
template <class IO, class D>
void record_fields(IO& io, D& d) {
  // Writer and reader run this same sequence, so the layout has one definition; zero(n) is
  // padding.
  io.f(d.lf.kp).f(d.lf.ki).f(d.lf.integ).f(d.lf.bn).f(d.lf.zeta).f(d.lf.t);
  io.f(d.phase).f(d.inc).f(d.inc_nominal).f(d.osc_zero).zero(4).zero(8);
  io.f(d.L).f(d.sps).f(d.inv_sps).f(d.inv_spsL).f(d.inv_spsL2).f(d.inv_spsLL);
  io.f(d.loop_scale).f(d.spacing).f(d.code_phase).f(d.code_rate).f(d.rate_aid).zero(56);
  io.f(d.c_i_inc).f(d.c_p_inc).f(d.c_i_rate).f(d.c_p_rate).f(d.err_sum).f(d.err_count);
  io.f(d.init_chip).f(d.bn).f(d.zeta);
  io.f(d.acc_early.re).f(d.acc_early.im).f(d.acc_prompt.re).f(d.acc_prompt.im).f(d.acc_late.re).f(d.acc_late.im);
  io.f(d.last_error);
  io.f(d.segments).f(d.chips_per_partial).f(d.samples_per_partial).f(d.part_index).f(d.force_close).f(d.skip_wrap);
  io.zero(56).f(d.lookback_valid).f(d.acc_noise.re).f(d.acc_noise.im).zero(4);
  io.f(d.noise_offset).f(d.noise_guard).f(d.rng).zero(4);
  io.f(d.noise_est).f(d.alpha).f(d.sum_p2).f(d.n_in_block).f(d.n_looks).f(d.lock_stat).f(d.looks_total);
  io.f(d.ld.up_thresh).f(d.ld.down_thresh).f(d.ld.n_up).f(d.ld.n_down).f(d.ld.count).f(d.ld.locked);
  io.f(d.period).f(d.window).f(d.hypotheses).f(d.ring_size).f(d.best).f(d.t_total).f(d.last_used).f(d.hyp_coef);
  io.zero(44).f(d.reserved).zero(24);
}

// zero writes from a 64-byte buffer of zeros, so no padding here may exceed 64 bytes (the largest
// is 56).
struct put_io {
  sn::blob_writer& w;
  template <class T>
  put_io& f(const T& v) {
    w.put(v);
    return *this;
  }
  put_io& zero(size_t n) {
    static const uint8_t z[64] = {};
    w.bytes(z, n);
    return *this;
  }
};

struct get_io {
  sn::blob_reader& r;
  template <class T>
  get_io& f(T& v) {
    r.get(v);
    return *this;
  }
  get_io& zero(size_t n) {
    r.sub(n);
    return *this;
  }
};

}  // namespace

// Arrays follow the record in a fixed order; prefix is not saved, as each epoch rebuilds it.
void dll_get_state(const dll* d, void* dst) noexcept {
  const size_t total = dll_state_size(d);
  sn::blob_writer w(dst, "DLL ", 13, total);
  put_io io{w};
  record_fields(io, *d);
  if (d->segments >= 2) {
    for (const cf32* a : {d->part_p, d->part_e, d->part_l, d->prev_suffix, d->prev_e, d->prev_l})
      w.bytes(a, d->segments * sizeof(cf32));
  }
  if (d->period != 0.0) {
    for (const cf32* a : {d->ring_p, d->ring_o, d->ring_e, d->ring_l}) w.bytes(a, d->ring_size * sizeof(cf32));
    w.bytes(d->hyp_power, d->hypotheses * sizeof(double));
  }
}

int dll_set_state(dll* d, const void* src) noexcept {
  const size_t total = dll_state_size(d);
  // The expected size comes from this object's configuration, so a blob from a differently sized
  // dll is refused.
  sn::blob_reader r(src, "DLL ", 13, total);
  if (!r.ok()) return SN_EINVAL;
  // Read into a copy; commit only when every field that sizes or indexes something fits
  // this object's own buffers.
  dll v = *d;
  get_io io{r};
  record_fields(io, v);
  if (!r.ok()) return SN_EINVAL;
  const bool on = d->period != 0.0, v_on = v.period != 0.0;
  // Everything that sizes or indexes the buffers must match this object before the copy is
  // committed.
  if (v.L != d->L || v.segments != d->segments || v.part_index >= d->segments) return SN_EINVAL;
  if (v_on != on || v.ring_size != d->ring_size || v.hypotheses != d->hypotheses) return SN_EINVAL;
  if (on && (!std::isfinite(v.period) || v.period < 2.0 || v.best >= d->hypotheses || v.window > d->window))
    return SN_EINVAL;
  if (!on) v.window = v.best = 0;  // nothing reads them with the mode off
  // The object's own buffers, code and telemetry attachment stay.
  v.code = d->code;
  v.chips = d->chips;
  v.ramp2 = d->ramp2;
  v.owns_code = d->owns_code;
  // The copy's buffer pointers are those of d, read from the blob's bytes; the live ones replace
  // them.
  v.part_p = d->part_p, v.part_e = d->part_e, v.part_l = d->part_l, v.prefix = d->prefix;
  v.prev_suffix = d->prev_suffix, v.prev_e = d->prev_e, v.prev_l = d->prev_l;
  v.ring_p = d->ring_p, v.ring_o = d->ring_o, v.ring_e = d->ring_e, v.ring_l = d->ring_l;
  v.hyp_power = d->hyp_power;
  v.tlm = d->tlm;
  *d = v;
  // The arrays are read straight into the kept buffers, after the record is committed.
  if (d->segments >= 2) {
    for (cf32* a : {d->part_p, d->part_e, d->part_l, d->prev_suffix, d->prev_e, d->prev_l})
      r.bytes(a, d->segments * sizeof(cf32));
  }
  if (on) {
    for (cf32* a : {d->ring_p, d->ring_o, d->ring_e, d->ring_l}) r.bytes(a, d->ring_size * sizeof(cf32));
    r.bytes(d->hyp_power, d->hypotheses * sizeof(double));
  }
  return SN_OK;
}
