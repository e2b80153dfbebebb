#include "track/costas.hpp"

#include <cmath>

#include "common/blob.hpp"
#include "common/cpu.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr double INV_2PI = 0.15915494309189535;
constexpr double TWO_PI = 6.283185307179586;
const char* const LEAVES[COSTAS_TLM_N] = {"lock", "e", "freq", "locked"};

inline float sgn(float v) { return v >= 0.0f ? 1.0f : -1.0f; }

// hypotf for finite arguments, the way the C library forms it (squares and sum in double,
// one rounding to float) but without the call; non-finite ones go to the library.
inline float hyp(float a, float b) {
  if (std::isfinite(a) && std::isfinite(b)) return float(std::sqrt(double(a) * a + double(b) * b));
  return hypotf(a, b);
}

// Everything that happens once per dumped prompt p; returns the prompt to emit.
inline cf32 symbol_update(costas* c, cf32 p) {
  const float m = hyp(p.re, p.im) + 1e-12f;
  // A NaN real part fails the test and counts as negative.
  const float e = (p.re >= 0.0f ? p.im : -p.im) / m;
  c->last_error = e;
  if (c->fll_gain > 0.0 && c->prev_valid) {
    // The data-sign product makes the cross product blind to BPSK symbol flips.
    const float s = sgn(p.re) * sgn(c->prev.re);
    const float cross = p.im * c->prev.re - p.re * c->prev.im;
    const float mprev = hyp(c->prev.re, c->prev.im) + 1e-12f;
    c->lf.integ += c->fll_gain * double(s * cross) / (double(mprev) * double(m));
  }
  c->prev = p;
  c->prev_valid = 1;
  c->lf.integ = c->lf.ki * double(e) + c->lf.integ;
  nco_set_freq(&c->osc, c->lf.integ * INV_2PI / double(c->tsamps));
  // Proportional path as an immediate phase step.
  c->osc.phase += nco_freq_word(double(e) * INV_2PI * c->lf.kp);
  c->lock_metric += COSTAS_LOCK_ALPHA * (double(fabsf(p.re) / m) - c->lock_metric);
  lockdet_update(&c->ld, c->lock_metric);
  const float r = 1.0f / float(c->tsamps);
  return {p.re * r, p.im * r};
}

inline void publish(const costas* c) {
  if (!c->tlm.ctx) return;
  const double v[COSTAS_TLM_N] = {c->lock_metric, c->last_error, c->osc.freq, c->ld.locked ? 1.0 : 0.0};
  sn_tlm_publish_all(c->tlm, v);
}

}  // namespace

namespace sn::detail {

// The oscillator's (cosine, sine) pairs side by side, so that each sample reads one 8-byte
// entry instead of two table words a quarter turn apart. Built once from the shared sine
// table, on the first create (under the interpreter lock, like the sine table itself).
const cf32* costas_cos_sin_table() noexcept {
  static const cf32* t = [] {
    static cf32 pairs[NCO_TABLE_SIZE];
    const float* s = nco_table();
    for (uint32_t k = 0; k < NCO_TABLE_SIZE; ++k) pairs[k] = {s[(k + 0x4000u) & 0xFFFFu], s[k]};
    return pairs;
  }();
  return t;
}

uint32_t costas_integrate_generic(const cf32* pairs, const cf32* x, size_t n, uint32_t phase, uint32_t inc,
                                  cf32* acc) noexcept {
  float are = acc->re, aim = acc->im;
  for (size_t k = 0; k < n; ++k) {
    const cf32 t = pairs[phase >> 16];
    phase += inc;
    are += x[k].re * t.re + x[k].im * t.im;
    aim += x[k].im * t.re - x[k].re * t.im;
  }
  *acc = {are, aim};
  return phase;
}

#if defined(__SSE2__)
// Two samples per step: the products in parallel, then the two additions into the
// accumulator in sample order (that chain is what bounds the loop).
bool costas_integrate_sse2_available() noexcept { return true; }
uint32_t costas_integrate_sse2(const cf32* pairs, const cf32* x, size_t n, uint32_t phase, uint32_t inc,
                               cf32* acc) noexcept {
  const __m128 neg_im = _mm_castsi128_ps(_mm_set_epi32(int(0x80000000u), 0, int(0x80000000u), 0));
  const __m128d zero = _mm_setzero_pd();
  // 64-bit loads and stores through the may-alias vector type (acc and pairs are floats).
  __m128 a = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(acc)));
  size_t k = 0;
  for (; k + 2 <= n; k += 2) {
    const __m128d t0 = _mm_castsi128_pd(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(pairs + (phase >> 16))));
    phase += inc;
    const __m128d t1 = _mm_castsi128_pd(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(pairs + (phase >> 16))));
    phase += inc;
    const __m128 t = _mm_castpd_ps(_mm_unpacklo_pd(t0, t1));           // u0 v0 u1 v1
    const __m128 xx = _mm_loadu_ps(&x[k].re);                          // r0 i0 r1 i1
    const __m128 uu = _mm_shuffle_ps(t, t, _MM_SHUFFLE(2, 2, 0, 0));   // u0 u0 u1 u1
    const __m128 vv = _mm_shuffle_ps(t, t, _MM_SHUFFLE(3, 3, 1, 1));   // v0 v0 v1 v1
    const __m128 xs = _mm_shuffle_ps(xx, xx, _MM_SHUFFLE(2, 3, 0, 1)); // i0 r0 i1 r1
    // (r u + i v, i u - r v): a - b is exactly a + (-b).
    const __m128 y = _mm_add_ps(_mm_mul_ps(xx, uu), _mm_xor_ps(_mm_mul_ps(xs, vv), neg_im));
    const __m128d yd = _mm_castps_pd(y);
    a = _mm_add_ps(a, _mm_castpd_ps(_mm_move_sd(zero, yd)));
    a = _mm_add_ps(a, _mm_castpd_ps(_mm_unpackhi_pd(yd, zero)));
  }
  _mm_storel_epi64(reinterpret_cast<__m128i*>(acc), _mm_castps_si128(a));
  return costas_integrate_generic(pairs, x + k, n - k, phase, inc, acc);
}
#else
bool costas_integrate_sse2_available() noexcept { return false; }
uint32_t costas_integrate_sse2(const cf32* pairs, const cf32* x, size_t n, uint32_t phase, uint32_t inc,
                               cf32* acc) noexcept {
  return costas_integrate_generic(pairs, x, n, phase, inc, acc);
}
#endif

uint32_t costas_integrate(const cf32* pairs, const cf32* x, size_t n, uint32_t phase, uint32_t inc,
                          cf32* acc) noexcept {
  // SSE2 is part of every x86-64 processor; only SARNIC_GENERIC turns it off. Decided once:
  // this runs once per symbol.
  static const bool sse2 = costas_integrate_sse2_available() && !sn::cpu_generic_forced();
  if (sse2) return costas_integrate_sse2(pairs, x, n, phase, inc, acc);
  return costas_integrate_generic(pairs, x, n, phase, inc, acc);
}

}  // namespace sn::detail

costas* costas_create(double bn, double zeta, double init_norm_freq, uint64_t tsamps, double bn_fll) noexcept {
  // Build the shared tables here, on the creating thread, not inside a later steps call.
  sn::detail::costas_cos_sin_table();
  auto* c = sn::make<costas>();
  if (!c) return nullptr;
  *c = costas{};
  c->tsamps = tsamps ? tsamps : 1;
  c->init_norm_freq = init_norm_freq;
  c->bn = bn;
  c->zeta = zeta;
  c->bn_fll = bn_fll;
  c->fll_gain = 4.0 * bn_fll;
  loop_filter_configure(&c->lf, bn, zeta, 1.0);
  lockdet_init(&c->ld, 0.85, 0.78, 8, 32);
  costas_reset(c);
  return c;
}

void costas_destroy(costas* c) noexcept { delete c; }

void costas_reset(costas* c) noexcept {
  c->lf.integ = 0.0;
  nco_init(&c->osc, c->init_norm_freq);
  c->lf.integ = double(c->tsamps) * TWO_PI * c->init_norm_freq;
  c->lock_metric = 0.0;
  c->last_error = 0.0;
  c->acc = {0.0f, 0.0f};
  c->n_acc = 0;
  c->prev = {0.0f, 0.0f};
  c->prev_valid = 0;
  lockdet_reset(&c->ld);
}

void costas_configure(costas* c, double bn, double zeta) noexcept {
  c->bn = bn;
  c->zeta = zeta;
  loop_filter_configure(&c->lf, bn, zeta, 1.0);
}

void costas_set_bn(costas* c, double bn) noexcept { costas_configure(c, bn, c->zeta); }

void costas_set_norm_freq(costas* c, double f) noexcept {
  c->init_norm_freq = f;
  costas_reset(c);
}

void costas_set_bn_fll(costas* c, double b) noexcept {
  c->bn_fll = b;
  c->fll_gain = 4.0 * b;
}

void costas_configure_lock(costas* c, double up, double down, uint32_t n_up, uint32_t n_down) noexcept {
  lockdet_configure(&c->ld, up, down, n_up, n_down);
}

size_t costas_steps(costas* c, const cf32* x, size_t n, cf32* out, size_t max_out) noexcept {
  const cf32* pairs = sn::detail::costas_cos_sin_table();
  size_t written = 0;
  size_t i = 0;
  while (i < n) {
    // Samples still missing from the symbol in progress. A restored blob may carry
    // n_acc >= tsamps; the next sample then completes the symbol, as it would one by one.
    const uint64_t need = c->n_acc < c->tsamps ? c->tsamps - c->n_acc : 1;
    const size_t run = (n - i) < need ? (n - i) : size_t(need);
    // The frequency word is constant within a symbol, so a run is one kernel call.
    c->osc.phase = sn::detail::costas_integrate(pairs, x + i, run, c->osc.phase, c->osc.inc, &c->acc);
    c->n_acc += run;
    i += run;
    if (run < need) break;  // input exhausted mid-symbol
    const cf32 prompt = symbol_update(c, c->acc);
    if (written < max_out) out[written++] = prompt;
    c->acc = {0.0f, 0.0f};
    c->n_acc = 0;
    publish(c);
  }
  return written;
}

size_t costas_steps_max_out(const costas*) noexcept { return 0; }

double costas_bn(const costas* c) noexcept { return c->bn; }
double costas_norm_freq(const costas* c) noexcept { return c->osc.freq; }
double costas_lock_metric(const costas* c) noexcept { return c->lock_metric; }
bool costas_locked(const costas* c) noexcept { return c->ld.locked != 0; }
double costas_last_error(const costas* c) noexcept { return c->last_error; }
double costas_bn_fll(const costas* c) noexcept { return c->bn_fll; }

int costas_set_telemetry(costas* c, sn_tlm* tlm, const char* prefix, uint32_t decim) noexcept {
  return sn_tlm_attach(&c->tlm, tlm, prefix, "car", LEAVES, decim);
}

size_t costas_state_size(const costas*) noexcept { return COSTAS_STATE_SIZE; }

void costas_get_state(const costas* c, void* dst) noexcept {
  sn::blob_writer w(dst, "CSTS", 3, COSTAS_STATE_SIZE);
  w.put(c->osc.phase).put(c->osc.inc).put(c->osc.freq);
  w.put(c->lf.kp).put(c->lf.ki).put(c->lf.integ).put(c->lf.bn).put(c->lf.zeta).put(c->lf.t);
  w.put(c->tsamps).put(c->init_norm_freq).put(c->bn).put(c->zeta).put(c->bn_fll).put(c->fll_gain);
  w.put(c->acc.re).put(c->acc.im).put(c->n_acc);
  w.put(c->prev.re).put(c->prev.im).put(c->prev_valid).put(uint32_t(0));
  w.put(c->lock_metric);
  w.put(c->ld.up_thresh).put(c->ld.down_thresh).put(c->ld.n_up).put(c->ld.n_down).put(c->ld.count).put(c->ld.locked);
  w.put(c->last_error);
  const uint8_t zeros[24] = {};
  w.bytes(zeros, sizeof zeros);
}

int costas_set_state(costas* c, const void* src) noexcept {
  sn::blob_reader r(src, "CSTS", 3, COSTAS_STATE_SIZE);
  if (!r.ok()) return SN_EINVAL;
  // Read into a copy and commit only after the whole payload has been read.
  costas v = *c;
  r.get(v.osc.phase).get(v.osc.inc).get(v.osc.freq);
  r.get(v.lf.kp).get(v.lf.ki).get(v.lf.integ).get(v.lf.bn).get(v.lf.zeta).get(v.lf.t);
  r.get(v.tsamps).get(v.init_norm_freq).get(v.bn).get(v.zeta).get(v.bn_fll).get(v.fll_gain);
  r.get(v.acc.re).get(v.acc.im).get(v.n_acc);
  r.get(v.prev.re).get(v.prev.im).get(v.prev_valid);
  r.get<uint32_t>();
  r.get(v.lock_metric);
  r.get(v.ld.up_thresh).get(v.ld.down_thresh).get(v.ld.n_up).get(v.ld.n_down).get(v.ld.count).get(v.ld.locked);
  r.get(v.last_error);
  r.sub(24);
  if (!r.ok()) return SN_EINVAL;
  v.tlm = c->tlm;  // the attachment is not state
  *c = v;
  return SN_OK;
}
