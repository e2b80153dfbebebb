#include "track/carrier_mpsk.hpp"

#include <cmath>

#include "common/blob.hpp"
#include "track/costas.hpp"

namespace {

constexpr double INV_2PI = 0.15915494309189535;
constexpr double TWO_PI = 6.283185307179586;
constexpr double QUARTER_PI = 0.7853981633974483;
constexpr double TAN_PI_8 = 0.41421356237309503;
// Relative distance from a sector boundary below which the sector is decided by the exact
// atan2 formula (the comparisons are far more accurate than this; the margin only has to
// cover the formula's own rounding, which is about 1e-15).
constexpr double MARGIN = 1e-6;

inline double theta0(int32_t m) { return m == 4 ? QUARTER_PI : 0.0; }

// The decision points cos(alpha) + j sin(alpha), alpha = k 2 pi/M + theta0, formed in double
// and rounded to single, for M = 2, 4, 8 (row by log2 M - 1).
struct point_table {
  cf32 p[3][8];
  point_table() {
    for (int r = 0; r < 3; ++r) {
      const int32_t m = 2 << r;
      for (int32_t k = 0; k < 8; ++k) {
        const double a = double(k & (m - 1)) * TWO_PI / double(m) + theta0(m);
        p[r][k] = {float(std::cos(a)), float(std::sin(a))};
      }
    }
  }
};

const point_table& points() {
  static const point_table t;
  return t;
}

inline int row_of(int32_t m) { return m == 2 ? 0 : m == 4 ? 1 : 2; }

inline float hyp(float a, float b) {
  if (std::isfinite(a) && std::isfinite(b)) return float(std::sqrt(double(a) * a + double(b) * b));
  return hypotf(a, b);
}

// Everything that happens once per dumped prompt p; returns the prompt to emit.
inline cf32 symbol_update(carrier_mpsk* c, const cf32* pts, cf32 p) {
  const uint32_t k = sn::detail::carrier_mpsk_slice(c->m, p.re, p.im);
  const float ca = pts[k].re, sa = pts[k].im;
  // R = P conj(a): the prompt turned onto the positive real axis by its decision.
  const cf32 r = {p.re * ca + p.im * sa, p.im * ca - p.re * sa};
  const double d = double(hyp(p.re, p.im)) + double(1e-12f);
  const double e = double(r.im) / d;
  c->last_error = e;
  if (c->fll_gain > 0.0 && c->prev_valid) {
    // The decision rotation has removed the data, so no sign product is needed.
    const float cross = c->prev.re * r.im - c->prev.im * r.re;
    c->lf.integ += c->fll_gain * double(cross) / (c->prev_mag * d);
  }
  c->prev = r;
  c->prev_mag = d;
  c->prev_valid = 1;
  c->lf.integ = c->lf.ki * e + c->lf.integ;
  nco_set_freq(&c->osc, c->lf.integ * INV_2PI / double(c->tsamps));
  // Proportional path as an immediate phase step.
  c->osc.phase += nco_freq_word(e * INV_2PI * c->lf.kp);
  c->lock_metric += CARRIER_MPSK_LOCK_ALPHA * (double(r.re) / d - c->lock_metric);
  const float s = 1.0f / float(c->tsamps);
  return {p.re * s, p.im * s};
}

}  // namespace

namespace sn::detail {

uint32_t carrier_mpsk_slice_ref(int32_t m, float re, float im) noexcept {
  const double phi = std::atan2(double(im), double(re));
  const double t = (phi - theta0(m)) * double(m) / TWO_PI;
  // A NaN prompt has no sector; it takes point 0 rather than an unspecified rounding.
  const long k = t == t ? std::lround(t) : 0;
  return uint32_t(k) & uint32_t(m - 1);
}

uint32_t carrier_mpsk_slice(int32_t m, float re, float im) noexcept {
  const double ax = std::fabs(double(re)), ay = std::fabs(double(im));
  const double tol = MARGIN * (ax + ay);  // NaN or infinite for such prompts: every test fails
  if (m == 2) {
    if (ax - ay * MARGIN > 0.0 && ax < HUGE_VAL && ay < HUGE_VAL) return re > 0.0f ? 0u : 1u;
  } else if (m == 4) {
    if (ax - tol > 0.0 && ay - tol > 0.0 && tol < HUGE_VAL)
      return re > 0.0f ? (im > 0.0f ? 0u : 3u) : (im > 0.0f ? 1u : 2u);
  } else {
    const double dx = ay - TAN_PI_8 * ax;  // < 0: within pi/8 of the real axis
    const double dy = ax - TAN_PI_8 * ay;  // < 0: within pi/8 of the imaginary axis
    if (std::fabs(dx) > tol && std::fabs(dy) > tol && tol > 0.0 && tol < HUGE_VAL) {
      if (dx < 0.0) return re > 0.0f ? 0u : 4u;
      if (dy < 0.0) return im > 0.0f ? 2u : 6u;
      return re > 0.0f ? (im > 0.0f ? 1u : 7u) : (im > 0.0f ? 3u : 5u);
    }
  }
  return carrier_mpsk_slice_ref(m, re, im);
}

}  // namespace sn::detail

carrier_mpsk* carrier_mpsk_create(double bn, double zeta, double init_norm_freq, uint64_t tsamps, double bn_fll,
                                  int32_t m) noexcept {
  if (m != 2 && m != 4 && m != 8) return nullptr;
  // Build the shared tables here, on the creating thread, not inside a later steps call.
  sn::detail::costas_cos_sin_table();
  points();
  auto* c = sn::make<carrier_mpsk>();
  if (!c) return nullptr;
  *c = carrier_mpsk{};
  c->tsamps = tsamps ? tsamps : 1;
  c->init_norm_freq = init_norm_freq;
  c->bn = bn;
  c->zeta = zeta;
  c->bn_fll = bn_fll;
  c->fll_gain = 4.0 * bn_fll;
  c->m = m;
  loop_filter_configure(&c->lf, bn, zeta, 1.0);
  carrier_mpsk_reset(c);
  return c;
}

void carrier_mpsk_destroy(carrier_mpsk* c) noexcept { delete c; }

void carrier_mpsk_reset(carrier_mpsk* c) noexcept {
  c->lf.integ = 0.0;
  nco_init(&c->osc, c->init_norm_freq);
  c->lf.integ = double(c->tsamps) * TWO_PI * c->init_norm_freq;
  c->acc = {0.0f, 0.0f};
  c->n_acc = 0;
  c->prev = {0.0f, 0.0f};
  c->prev_mag = 0.0;
  c->prev_valid = 0;
  c->lock_metric = 0.0;
  c->last_error = 0.0;
}

void carrier_mpsk_configure(carrier_mpsk* c, double bn, double zeta) noexcept {
  c->bn = bn;
  c->zeta = zeta;
  loop_filter_configure(&c->lf, bn, zeta, 1.0);
}

void carrier_mpsk_set_bn(carrier_mpsk* c, double bn) noexcept { carrier_mpsk_configure(c, bn, c->zeta); }

void carrier_mpsk_set_bn_fll(carrier_mpsk* c, double b) noexcept {
  c->bn_fll = b;
  c->fll_gain = 4.0 * b;
}

void carrier_mpsk_set_norm_freq(carrier_mpsk* c, double f) noexcept {
  c->init_norm_freq = f;
  carrier_mpsk_reset(c);
}

size_t carrier_mpsk_steps(carrier_mpsk* c, const cf32* x, size_t n, cf32* out, size_t max_out) noexcept {
  const cf32* pairs = sn::detail::costas_cos_sin_table();
  const cf32* pts = points().p[row_of(c->m)];
  size_t written = 0;
  size_t i = 0;
  while (i < n) {
    // A restored blob may carry n_acc >= tsamps; the next sample then completes the symbol.
    const uint64_t need = c->n_acc < c->tsamps ? c->tsamps - c->n_acc : 1;
    const size_t run = (n - i) < need ? (n - i) : size_t(need);
    c->osc.phase = sn::detail::costas_integrate(pairs, x + i, run, c->osc.phase, c->osc.inc, &c->acc);
    c->n_acc += run;
    i += run;
    if (run < need) break;  // input exhausted mid-symbol
    const cf32 prompt = symbol_update(c, pts, c->acc);
    if (written < max_out) out[written++] = prompt;
    c->acc = {0.0f, 0.0f};
    c->n_acc = 0;
  }
  return written;
}

size_t carrier_mpsk_steps_max_out(const carrier_mpsk*) noexcept { return 0; }

size_t carrier_mpsk_state_size(const carrier_mpsk*) noexcept { return CARRIER_MPSK_STATE_SIZE; }

void carrier_mpsk_get_state(const carrier_mpsk* c, void* dst) noexcept {
  sn::blob_writer w(dst, "CMPK", 1, CARRIER_MPSK_STATE_SIZE);
  w.put(c->osc.phase).put(c->osc.inc).put(c->osc.freq);
  w.put(c->lf.kp).put(c->lf.ki).put(c->lf.integ).put(c->lf.bn).put(c->lf.zeta).put(c->lf.t);
  w.put(c->tsamps).put(c->init_norm_freq).put(c->bn).put(c->zeta).put(c->bn_fll).put(c->fll_gain);
  w.put(c->m).put(c->acc.re).put(c->acc.im).put(uint32_t(0)).put(c->n_acc);
  w.put(c->prev.re).put(c->prev.im).put(c->prev_mag).put(c->prev_valid).put(uint32_t(0));
  w.put(c->lock_metric).put(c->last_error);
}

int carrier_mpsk_set_state(carrier_mpsk* c, const void* src) noexcept {
  sn::blob_reader r(src, "CMPK", 1, CARRIER_MPSK_STATE_SIZE);
  if (!r.ok()) return SN_EINVAL;
  carrier_mpsk v = *c;
  r.get(v.osc.phase).get(v.osc.inc).get(v.osc.freq);
  r.get(v.lf.kp).get(v.lf.ki).get(v.lf.integ).get(v.lf.bn).get(v.lf.zeta).get(v.lf.t);
  r.get(v.tsamps).get(v.init_norm_freq).get(v.bn).get(v.zeta).get(v.bn_fll).get(v.fll_gain);
  r.get(v.m).get(v.acc.re).get(v.acc.im).get<uint32_t>();
  r.get(v.n_acc);
  r.get(v.prev.re).get(v.prev.im).get(v.prev_mag).get(v.prev_valid).get<uint32_t>();
  r.get(v.lock_metric).get(v.last_error);
  // m selects the decision table and tsamps divides: refuse what this object cannot run.
  if (!r.ok() || (v.m != 2 && v.m != 4 && v.m != 8) || v.tsamps == 0) return SN_EINVAL;
  *c = v;
  return SN_OK;
}

double carrier_mpsk_bn(const carrier_mpsk* c) noexcept { return c->bn; }
double carrier_mpsk_norm_freq(const carrier_mpsk* c) noexcept { return c->osc.freq; }
double carrier_mpsk_lock_metric(const carrier_mpsk* c) noexcept { return c->lock_metric; }
double carrier_mpsk_last_error(const carrier_mpsk* c) noexcept { return c->last_error; }
double carrier_mpsk_bn_fll(const carrier_mpsk* c) noexcept { return c->bn_fll; }
int32_t carrier_mpsk_m(const carrier_mpsk* c) noexcept { return c->m; }
