#include "track/symsync.hpp"

#include <cmath>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/blob.hpp"

namespace {

constexpr float SIXTH = 0.16666667f;  // 1/6 in single precision
constexpr uint32_t HALF_TURN = 0x80000000u;
// Per-look mean of the lock signal at the default operating point (roll-off 0.35, 10 dB).
constexpr double DEFAULT_LOCK_MEAN = 0.43995390523284744;
const char* const LEAVES[SYMSYNC_TLM_N] = {"e", "freq", "rate", "lock", "locked"};

// Fractional interpolation between y0 and y1 at mu from the four points ym1, y0, y1, y2,
// on both components at once (lanes re, im; the upper two lanes are idle). Lane arithmetic is
// the scalar IEEE arithmetic, and the association is part of the output bits.
typedef float v4f __attribute__((vector_size(16)));
typedef float v2f __attribute__((vector_size(8)));
typedef double v2d __attribute__((vector_size(16)));

// One 8-byte load into lanes re, im (upper lanes zero).
inline v4f lane(const cf32* p) {
#if defined(__SSE2__)
  return reinterpret_cast<v4f>(_mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(p))));
#else
  return v4f{p->re, p->im, 0.0f, 0.0f};
#endif
}

// The same on two interpolants at once: lanes 0-1 from the four points at a with fraction
// lanes 0-1 of mu, lanes 2-3 from those at b with lanes 2-3 of mu. Lane arithmetic is the
// scalar arithmetic, so each pair of lanes is exactly interp's result.
template <int Order>
inline v4f interp_v(v4f ym1, v4f y0, v4f y1, v4f y2, v4f mu) {
  v4f g;
  if constexpr (Order == SYMSYNC_LINEAR) {
    (void)ym1;
    (void)y2;
    g = y1 - y0;
  } else if constexpr (Order == SYMSYNC_PARABOLIC) {
    const v4f v = ((ym1 - (y0 + y1)) + y2) * 0.5f;
    g = (y1 - (v + y0)) + mu * v;
  } else {
    const v4f b1 = ((6.0f * y1 - 2.0f * ym1) - (3.0f * y0 + y2)) * SIXTH;
    const v4f b2 = ((ym1 - 2.0f * y0) + y1) * 0.5f;
    const v4f b3 = (((3.0f * y0 - ym1) + y2) - 3.0f * y1) * SIXTH;
    g = b1 + mu * (mu * b3 + b2);
  }
  return y0 + mu * g;
}

template <int Order>
inline cf32 interp(const cf32* y, float mu_s) {
  const v4f r = interp_v<Order>(lane(y), lane(y + 1), lane(y + 2), lane(y + 3), v4f{mu_s, mu_s, mu_s, mu_s});
  return {r[0], r[1]};
}

// Two 8-byte loads into lanes (re, im) of a and (re, im) of b.
inline v4f lanes(const cf32* a, const cf32* b) {
#if defined(__SSE2__)
  const __m128d lo = _mm_load_sd(reinterpret_cast<const double*>(a));
  return reinterpret_cast<v4f>(_mm_castpd_ps(_mm_loadh_pd(lo, reinterpret_cast<const double*>(b))));
#else
  return v4f{a->re, a->im, b->re, b->im};
#endif
}

inline float sgn(float v) { return v < 0.0f ? -1.0f : 1.0f; }

inline void publish(const symsync* s) {
  const double v[SYMSYNC_TLM_N] = {s->timing_error, double(s->inc) / double(s->inc_nominal) - 1.0, s->rate,
                                   s->lock_stat, s->ld.locked ? 1.0 : 0.0};
  sn_tlm_publish_all(s->tlm, v);
}

// The running state a block touches, held in registers for the block. Every symbol is one
// trip round the loop (increment, event sample, fraction, interpolant, detector, filter,
// increment), so the trip must not pass through memory.
struct regs {
  // Configuration read on every symbol, converted once per block.
  double kp, ki, inc_nominal, sps, lo, hi, avgs_d;
  uint64_t avgs;
  uint32_t phase, inc, primed;
  cf32 prev_on, mid;
  double integ, pwr, rate, timing_error, blk_sum, lock_stat;
  uint64_t blk_n;

  explicit regs(const symsync* s)
      : kp(s->lf.kp), ki(s->lf.ki), inc_nominal(double(s->inc_nominal)), sps(double(s->sps)), lo(0.5 * sps),
        hi(1.5 * sps), avgs_d(double(s->avgs)), avgs(s->avgs),
        phase(s->phase), inc(s->inc), primed(s->primed), prev_on(s->prev_on), mid(s->mid), integ(s->lf.integ),
        pwr(s->pwr), rate(s->rate), timing_error(s->timing_error), blk_sum(s->blk_sum), lock_stat(s->lock_stat),
        blk_n(s->blk_n) {}
  void store(symsync* s) const {
    s->phase = phase;
    s->inc = inc;
    s->primed = primed;
    s->prev_on = prev_on;
    s->mid = mid;
    s->lf.integ = integ;
    s->pwr = pwr;
    s->rate = rate;
    s->timing_error = timing_error;
    s->blk_sum = blk_sum;
    s->lock_stat = lock_stat;
    s->blk_n = blk_n;
  }
};

// The increment for the product w = inc_nominal * ctl (see symsync_inc_of).
inline uint32_t inc_of(double w) {
  if (__builtin_expect(w > -9223372036854775808.0 && w < 9223372036854775808.0, 1))
    return uint32_t(uint64_t(int64_t(w)));
  if (w != w) return 0;
  return w > 0.0 ? 0xFFFFFFFFu : 0u;
}

// Everything that follows an on-time interpolant y; true when y is to be emitted.
template <int Ted>
inline bool on_time(symsync* s, regs& r, cf32 y) {
  if (!r.primed) {
    // The first on-time sample has no predecessor to compare with: it only primes.
    r.primed = 1;
    r.prev_on = y;
    return false;
  }
  const double p = double(y.re * y.re + y.im * y.im);
  r.pwr = r.pwr + (p - r.pwr) * 0.01;
  const cf32 pv = r.prev_on, md = r.mid;
  float raw;
  if constexpr (Ted == SYMSYNC_GARDNER) {
    raw = (y.re - pv.re) * md.re + (y.im - pv.im) * md.im;
  } else {
    raw = (sgn(y.re) - sgn(pv.re)) * md.re + (sgn(y.im) - sgn(pv.im)) * md.im;
  }
  const double e = double(raw) / (r.pwr + 1e-6);
  r.timing_error = e;
  // A positive error speeds the oscillator up (the next strobe comes earlier).
  r.integ = r.integ + e * r.ki;
  const double ctl = r.integ + e * r.kp + 1.0;
  r.inc = inc_of(r.inc_nominal * ctl);
  double rt = r.sps / ctl;
  rt = rt < r.lo ? r.lo : (rt > r.hi ? r.hi : rt);
  r.rate += (rt - r.rate) * 0.02;
  const double m2 = double(md.re * md.re + md.im * md.im);
  r.blk_sum += 2.0 * (p - m2) / (p + 1e-12 + m2);
  if (++r.blk_n >= r.avgs) {
    r.lock_stat = r.blk_sum / r.avgs_d;
    lockdet_update(&s->ld, r.lock_stat);
    r.blk_sum = 0.0;
    r.blk_n = 0;
  }
  r.prev_on = y;
  return true;
}

// The block loop. Between events a sample only enters the history, so the loop jumps from
// event to event: the oscillator says how many samples lie before the next wrap or half-way
// crossing, and the interpolator reads the four points straight from the input (from the
// kept history across the block edge).
template <int Order, int Ted>
size_t run(symsync* s, const cf32* x, size_t n, cf32* out, size_t max_out) {
  constexpr uint64_t TURN = uint64_t(1) << 32;
  regs r(s);
  const bool tlm = s->tlm.ctx != nullptr;
  size_t written = 0;
  size_t j = 0;  // samples consumed
  // Samples to the next half-way crossing [0] and wrap [1] as last found, the wrap counted
  // from the origin below.
  uint64_t guess[2] = {1, 1};
  // The oscillator's phase at the last wrap (or the block's start) and the samples consumed
  // there: the increment holds from one wrap to the next, so the wrap is found from the
  // origin, beside the half-way crossing rather than after it (the crossing's phase is not
  // on the path from one strobe to the next).
  uint64_t org = r.phase;
  size_t jorg = 0;
  while (r.inc != 0) {  // a still oscillator has no events
    // At a symbol's origin with both of its events ahead in this block, on distinct samples
    // and clear of the kept history (the usual case): both crossings are found from the
    // origin, both fractions come from one pair of divisions and both interpolants from one
    // pass on the four lanes; the same operations as two trips through the general path
    // below, which takes every other case.
    if (r.phase == org && j == jorg && org < HALF_TURN) {
      const uint64_t inc = r.inc;
      const uint64_t gm = guess[0], gw = guess[1];
      const uint64_t qm = org + (gm - 1) * inc, qw = org + (gw - 1) * inc;
      const bool em = qm >= HALF_TURN, lm = qm + inc < HALF_TURN;
      const bool ew = qw >= TURN, lw = qw + inc < TURN;
      uint64_t km = gm - uint64_t(em) + uint64_t(lm), kw = gw - uint64_t(ew) + uint64_t(lw);
      uint64_t npm = qm + (em ? 0 : inc) + (lm ? inc : 0), npw = qw + (ew ? 0 : inc) + (lw ? inc : 0);
      // A count is right when its phase lies in [target, target + inc): one unsigned test
      // (a phase short of the target wraps to a huge difference). The counts are at least 1
      // as the guesses are and the origin lies short of both targets.
      if (__builtin_expect(npm - HALF_TURN >= inc, 0)) {
        km = (HALF_TURN - org - 1) / inc + 1;
        npm = org + km * inc;
      }
      if (__builtin_expect(npw - TURN >= inc, 0)) {
        kw = (TURN - org - 1) / inc + 1;
        npw = org + kw * inc;
      }
      const size_t jm = j + km, jw = j + kw;
      if (__builtin_expect(npm < TURN && kw <= n - j && jm >= 4, 1)) {
        guess[0] = km;
        guess[1] = kw;
        r.phase = uint32_t(npw);
        j = jw;
        org = r.phase;
        jorg = j;
        const v2d num = {double(uint32_t(npm) & 0x7FFFFFFFu), double(uint32_t(npw))};
        const v2f m = __builtin_convertvector(1.0 - num / double(inc), v2f);  // mid, strobe
        const v4f mu = {m[0], m[0], m[1], m[1]};
        const v4f both = interp_v<Order>(lanes(x + jm - 4, x + jw - 4), lanes(x + jm - 3, x + jw - 3),
                                         lanes(x + jm - 2, x + jw - 2), lanes(x + jm - 1, x + jw - 1), mu);
        r.mid = {both[0], both[1]};
        const cf32 v = {both[2], both[3]};
        if (on_time<Ted>(s, r, v)) {
          if (written < max_out) out[written++] = v;
          if (tlm) {
            r.store(s);
            publish(s);
          }
        }
        continue;
      }
    }
    const uint64_t inc = r.inc;
    const int which = r.phase >= HALF_TURN;
    const uint64_t target = which ? TURN : uint64_t(HALF_TURN);
    const uint64_t p = which ? org : uint64_t(r.phase);
    const size_t jp = which ? jorg : j;  // samples consumed at phase p
    // k >= 1: the sample (counted from j, 1-based) on which the phase reaches the target, and
    // np the phase there. The count rarely moves by more than one from the last one, but
    // when a strobe sits near a sample it moves by one either way at random, so the three
    // candidates are chosen by selects rather than branches; only a bigger change (a new
    // block, a restore, a jump of the rate) takes the division.
    const uint64_t g = guess[which];
    const uint64_t q = p + (g - 1) * inc;  // phase after g - 1 samples
    const bool early = q >= target, late = q + inc < target;
    uint64_t k = g - uint64_t(early) + uint64_t(late);
    uint64_t np = q + (early ? 0 : inc) + (late ? inc : 0);
    if (__builtin_expect(!(k >= 1 && np >= target && np - inc < target), 0)) {
      k = (target - p - 1) / inc + 1;
      np = p + k * inc;
    }
    guess[which] = k;
    if (k > n - jp) {
      r.phase = uint32_t(p + (n - jp) * inc);
      j = n;
      break;
    }
    r.phase = uint32_t(np);
    j = jp + k;
    // Four points ending at the event sample x[j - 1].
    cf32 pts[4];
    const cf32* y;
    if (j >= 4) {
      y = x + (j - 4);
    } else {
      for (int i = 0; i < 4; ++i) {
        const ptrdiff_t idx = ptrdiff_t(j) - 4 + i;
        pts[i] = idx < 0 ? s->hist[4 + idx] : x[idx];
      }
      y = pts;
    }
    // Crossing half-way and wrapping on the same sample is a wrap.
    if (np < TURN) {
      const float mu = float(1.0 - double(r.phase & 0x7FFFFFFFu) / double(inc));
      r.mid = interp<Order>(y, mu);
      continue;
    }
    org = r.phase;
    jorg = j;
    const float mu = float(1.0 - double(r.phase) / double(inc));
    const cf32 v = interp<Order>(y, mu);
    if (on_time<Ted>(s, r, v)) {
      if (written < max_out) out[written++] = v;
      if (tlm) {
        r.store(s);
        publish(s);
      }
    }
  }
  r.store(s);
  // The last four samples of history followed by the block.
  if (n >= 4) {
    for (int i = 0; i < 4; ++i) s->hist[i] = x[n - 4 + i];
  } else if (n > 0) {
    cf32 h[8];
    for (int i = 0; i < 4; ++i) h[i] = s->hist[i];
    for (size_t i = 0; i < n; ++i) h[4 + i] = x[i];
    for (int i = 0; i < 4; ++i) s->hist[i] = h[n + i];
  }
  return written;
}

using run_fn = size_t (*)(symsync*, const cf32*, size_t, cf32*, size_t);

run_fn pick(uint32_t order, uint32_t ted) {
  static constexpr run_fn table[3][2] = {
      {run<SYMSYNC_LINEAR, SYMSYNC_GARDNER>, run<SYMSYNC_LINEAR, SYMSYNC_DTTL>},
      {run<SYMSYNC_PARABOLIC, SYMSYNC_GARDNER>, run<SYMSYNC_PARABOLIC, SYMSYNC_DTTL>},
      {run<SYMSYNC_CUBIC, SYMSYNC_GARDNER>, run<SYMSYNC_CUBIC, SYMSYNC_DTTL>},
  };
  // Selectors are checked on create (by the caller) and on restore.
  return table[order > 2 ? 2 : order][ted > 1 ? 1 : ted];
}

}  // namespace

namespace sn::detail {

uint32_t symsync_inc_of(uint32_t inc_nominal, double ctl) noexcept {
  // In range: the low 32 bits of the truncation; NaN: 0; beyond the signed 64-bit range:
  // the low bits of the saturated value (INT64_MAX: 0xFFFFFFFF, INT64_MIN: 0).
  return inc_of(double(inc_nominal) * ctl);
}

}  // namespace sn::detail

symsync* symsync_create(uint64_t sps, double bn, double zeta, uint32_t order, uint32_t ted) noexcept {
  auto* s = sn::make<symsync>();
  if (!s) return nullptr;
  *s = symsync{};
  s->sps = sps ? sps : 1;
  s->inc_nominal = uint32_t((uint64_t(1) << 32) / s->sps);
  s->order = order;
  s->ted = ted;
  s->bn = bn;
  s->zeta = zeta;
  loop_filter_configure(&s->lf, bn, zeta, 1.0);
  const int32_t looks = det_gauss_looks(DEFAULT_LOCK_MEAN, SYMSYNC_LOCK_STAT_VARIANCE, 0.9, 1e-3);
  s->avgs = uint64_t(looks > 0 ? looks : 1);
  const double eta = det_gauss_threshold(DEFAULT_LOCK_MEAN, 0.9, 1e-3);
  lockdet_configure(&s->ld, eta, eta, 1, 8);
  symsync_reset(s);
  return s;
}

void symsync_destroy(symsync* s) noexcept { delete s; }

void symsync_reset(symsync* s) noexcept {
  s->lf.integ = 0.0;
  s->phase = 0;
  s->inc = s->inc_nominal;
  s->timing_error = 0.0;
  s->primed = 0;
  s->prev_on = {0.0f, 0.0f};
  s->mid = {0.0f, 0.0f};
  s->rate = double(s->sps);
  s->pwr = 1.0;
  s->lock_stat = 0.0;
  s->blk_sum = 0.0;
  s->blk_n = 0;
  lockdet_reset(&s->ld);
  for (auto& h : s->hist) h = {0.0f, 0.0f};
}

void symsync_configure(symsync* s, double bn, double zeta) noexcept {
  s->bn = bn;
  s->zeta = zeta;
  loop_filter_configure(&s->lf, bn, zeta, 1.0);
}

void symsync_set_bn(symsync* s, double bn) noexcept { symsync_configure(s, bn, s->zeta); }

int symsync_configure_lock(symsync* s, double rolloff, double esno_min_db, double pfa, double pd) noexcept {
  if (!(pfa > 0.0 && pfa < 1.0 && pd > 0.0 && pd < 1.0 && pfa < pd)) return SN_EINVAL;
  // Per-look mean of the eye-opening ratio at the operating point.
  const double m = (1.0 - std::exp(-0.275 * std::pow(10.0, esno_min_db / 10.0))) * (0.6 * rolloff + 0.26);
  const int32_t looks = det_gauss_looks(m, SYMSYNC_LOCK_STAT_VARIANCE, pd, pfa);
  if (looks <= 0) return SN_EINVAL;
  const double eta = det_gauss_threshold(m, pd, pfa);
  s->avgs = uint64_t(looks);
  s->blk_sum = 0.0;
  s->blk_n = 0;
  // No level hysteresis, declare on one decision, drop after eight; the flag is kept.
  lockdet_configure(&s->ld, eta, eta, 1, 8);
  return SN_OK;
}

void symsync_configure_lock_raw(symsync* s, uint64_t avgs, double up, double down, uint32_t n_up,
                                uint32_t n_down) noexcept {
  s->avgs = avgs ? avgs : 1;
  s->blk_sum = 0.0;
  s->blk_n = 0;
  lockdet_configure(&s->ld, up, down, n_up, n_down);
}

int symsync_step(symsync* s, cf32 x, cf32* out) noexcept {
  cf32 y;
  const size_t k = pick(s->order, s->ted)(s, &x, 1, &y, 1);
  if (k && out) *out = y;
  return int(k);
}

size_t symsync_steps(symsync* s, const cf32* x, size_t n, cf32* out, size_t max_out) noexcept {
  return pick(s->order, s->ted)(s, x, n, out, max_out);
}

size_t symsync_steps_max_out(const symsync*) noexcept { return 0; }

int symsync_set_telemetry(symsync* s, sn_tlm* tlm, const char* prefix, uint32_t decim) noexcept {
  return sn_tlm_attach(&s->tlm, tlm, prefix, "sync", LEAVES, decim);
}

size_t symsync_state_size(const symsync*) noexcept { return SYMSYNC_STATE_SIZE; }

void symsync_get_state(const symsync* s, void* dst) noexcept {
  sn::blob_writer w(dst, "SYNC", 5, SYMSYNC_STATE_SIZE);
  const uint8_t zeros[32] = {};
  w.put(s->phase).put(s->inc).bytes(zeros, 16);
  for (const cf32& h : s->hist) w.put(h.re).put(h.im);
  w.put(s->order).put(uint32_t(0));
  w.put(s->lf.kp).put(s->lf.ki).put(s->lf.integ).put(s->lf.bn).put(s->lf.zeta).put(s->lf.t);
  w.put(s->sps).put(s->inc_nominal).put(s->ted).put(s->primed);
  w.put(s->prev_on.re).put(s->prev_on.im).put(s->mid.re).put(s->mid.im).put(uint32_t(0));
  w.put(s->bn).put(s->zeta).put(s->timing_error).put(s->rate).put(s->pwr);
  w.put(s->blk_sum).put(s->blk_n).put(s->avgs).put(s->lock_stat);
  w.put(s->ld.up_thresh).put(s->ld.down_thresh).put(s->ld.n_up).put(s->ld.n_down).put(s->ld.count).put(s->ld.locked);
  w.bytes(zeros, 32);
}

int symsync_set_state(symsync* s, const void* src) noexcept {
  sn::blob_reader r(src, "SYNC", 5, SYMSYNC_STATE_SIZE);
  if (!r.ok()) return SN_EINVAL;
  symsync v = *s;
  r.get(v.phase).get(v.inc).sub(16);
  for (cf32& h : v.hist) r.get(h.re).get(h.im);
  r.get(v.order).get<uint32_t>();
  r.get(v.lf.kp).get(v.lf.ki).get(v.lf.integ).get(v.lf.bn).get(v.lf.zeta).get(v.lf.t);
  r.get(v.sps).get(v.inc_nominal).get(v.ted).get(v.primed);
  r.get(v.prev_on.re).get(v.prev_on.im).get(v.mid.re).get(v.mid.im).get<uint32_t>();
  r.get(v.bn).get(v.zeta).get(v.timing_error).get(v.rate).get(v.pwr);
  r.get(v.blk_sum).get(v.blk_n).get(v.avgs).get(v.lock_stat);
  r.get(v.ld.up_thresh).get(v.ld.down_thresh).get(v.ld.n_up).get(v.ld.n_down).get(v.ld.count).get(v.ld.locked);
  r.sub(32);
  // The selectors pick the interpolator and detector: refuse what this object cannot run.
  if (!r.ok() || v.order > SYMSYNC_CUBIC || v.ted > SYMSYNC_DTTL || v.sps == 0) return SN_EINVAL;
  v.tlm = s->tlm;  // the attachment is not state
  *s = v;
  return SN_OK;
}

double symsync_bn(const symsync* s) noexcept { return s->bn; }
double symsync_timing_error(const symsync* s) noexcept { return s->timing_error; }
double symsync_rate(const symsync* s) noexcept { return s->rate; }
double symsync_lock_stat(const symsync* s) noexcept { return s->lock_stat; }
bool symsync_locked(const symsync* s) noexcept { return s->ld.locked != 0; }
