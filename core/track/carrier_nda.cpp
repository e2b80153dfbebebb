#include "track/carrier_nda.hpp"

#include "common/blob.hpp"
#include "track/costas.hpp"
#include "track/freq_word.hpp"

namespace {

constexpr double TWO_PI = 6.283185307179586;
const char* const LEAVES[CARRIER_NDA_TLM_N] = {"lock", "e", "freq", "locked"};

typedef float v4f __attribute__((vector_size(16)));

// lambda = cos(M phi), delta = (2/M) sin(M phi) from the arm output a (lanes re, im); both 0
// for an empty arm.
template <int M>
inline void discriminate(v4f a, float* lambda, float* delta) {
  const v4f sq = a * a;
  const float q = sq[0] + sq[1];  // |a|^2
  if (!(q > 1e-12f)) {
    *lambda = 0.0f;
    *delta = 0.0f;
    return;
  }
  // z = a^2/q: the unit phasor at twice the arm's phase (both quotients in one division).
  const v4f num = {sq[0] - sq[1], a[0] * a[1] + a[1] * a[0], 0.0f, 0.0f};
  const v4f z = num / v4f{q, q, 1.0f, 1.0f};
  const float zr = z[0], zi = z[1];
  if constexpr (M == 2) {
    *lambda = zr;
    *delta = zi;
  } else {
    const float l4 = zr * zr - zi * zi;
    const float d4 = zr * zi;
    if constexpr (M == 4) {
      *lambda = l4;
      *delta = d4;
    } else {
      *lambda = l4 * l4 - 4.0f * d4 * d4;
      *delta = l4 * d4;
    }
  }
}

template <int M>
inline void discriminate(cf32 a, float* lambda, float* delta) {
  discriminate<M>(v4f{a.re, a.im, 0.0f, 0.0f}, lambda, delta);
}

inline void publish(const carrier_nda* c) {
  const double v[CARRIER_NDA_TLM_N] = {c->lock, c->last_error, c->lf.integ + c->osc.freq, c->ld.locked ? 1.0 : 0.0};
  sn_tlm_publish_all(c->tlm, v);
}

// The loop closes every sample: table read, de-rotation, arm, normalisation, power, loop
// filter, frequency word, next index. A step reaches the table two samples later, so both the
// length of that trip and the work per sample set the speed: everything stays in registers
// (the arm's sum and position and the lock decision included) and the word of the loop's
// step takes the short form.
template <int M, bool Tlm>
size_t run(carrier_nda* c, const cf32* x, size_t n, cf32* out, size_t max_out) {
  const float* tab = nco_table();
  uint32_t phase = c->osc.phase;
  const uint32_t inc = c->osc.inc;
  const double kp = c->lf.kp, ki = c->lf.ki;
  double integ = c->lf.integ, step = c->step, lock = c->lock, err = c->last_error;
  v4f accv = {c->arm.acc.re, c->arm.acc.im, 0.0f, 0.0f};
  uint64_t pos = c->arm.pos;
  const uint64_t len = c->arm.len;
  const float scale = c->arm.scale;
  const v4f scalev = {scale, scale, scale, scale};
  cf32* ring = c->arm.ring;
  lockdet ld = c->ld;
  const size_t nout = n < max_out ? n : max_out;
  for (size_t i = 0; i < n; ++i) {
    // The sine table itself, not the (cosine, sine) pair table: half the footprint, so a
    // fast-turning carrier, whose reads sweep the whole table, keeps it nearer the core.
    const uint32_t ix = phase >> 16;
    const cf32 t = {tab[(ix + 0x4000u) & 0xFFFFu], tab[ix]};  // (cosine, sine)
    phase = phase + inc + sn::detail::nco_freq_word_short(step);
    const cf32 xi = x[i];
    const cf32 y = {xi.re * t.re + xi.im * t.im, xi.im * t.re - xi.re * t.im};
    // The arm: exactly boxcar_step, on both components at once.
    const cf32 old = ring[pos];
    accv = accv + (v4f{y.re, y.im, 0.0f, 0.0f} - v4f{old.re, old.im, 0.0f, 0.0f});
    ring[pos] = y;
    if (++pos == len) pos = 0;
    float lambda, delta;
    discriminate<M>(scalev * accv, &lambda, &delta);
    lock += CARRIER_NDA_LOCK_ALPHA * (double(lambda) - lock);
    lockdet_update(&ld, lock);
    err = double(delta);
    integ = ki * err + integ;
    step = err * kp + integ;
    if (i < nout) out[i] = y;
    if constexpr (Tlm) {
      c->ld = ld;
      c->lf.integ = integ;
      c->lock = lock;
      c->last_error = err;
      publish(c);
    }
  }
  c->osc.phase = phase;
  c->lf.integ = integ;
  c->step = step;
  c->lock = lock;
  c->last_error = err;
  c->arm.acc = {accv[0], accv[1]};
  c->arm.pos = pos;
  c->ld = ld;
  return nout;
}

template <int M>
size_t run_ref(carrier_nda* c, const cf32* x, size_t n, cf32* out, size_t max_out) {
  const float* tab = nco_table();
  size_t written = 0;
  for (size_t i = 0; i < n; ++i) {
    float v, u;
    nco_sincos(tab, c->osc.phase, &v, &u);
    c->osc.phase = c->osc.phase + c->osc.inc + nco_freq_word(c->step);
    const cf32 y = {x[i].re * u + x[i].im * v, x[i].im * u - x[i].re * v};
    const cf32 a = boxcar_step(&c->arm, y);
    float lambda, delta;
    discriminate<M>(a, &lambda, &delta);
    c->lock += CARRIER_NDA_LOCK_ALPHA * (double(lambda) - c->lock);
    lockdet_update(&c->ld, c->lock);
    const double e = delta;
    c->last_error = e;
    c->lf.integ = c->lf.ki * e + c->lf.integ;
    c->step = e * c->lf.kp + c->lf.integ;
    if (written < max_out) out[written++] = y;
    if (c->tlm.ctx) publish(c);
  }
  return written;
}

void derive_gains(carrier_nda* c) {
  loop_filter_configure(&c->lf, c->bn, c->zeta, 1.0);
  c->lf.kp /= TWO_PI;
  c->lf.ki /= TWO_PI;
}

}  // namespace

namespace sn::detail {

size_t carrier_nda_steps_ref(carrier_nda* c, const cf32* x, size_t n, cf32* out, size_t max_out) noexcept {
  switch (c->m) {
    case 2: return run_ref<2>(c, x, n, out, max_out);
    case 4: return run_ref<4>(c, x, n, out, max_out);
    default: return run_ref<8>(c, x, n, out, max_out);
  }
}

}  // namespace sn::detail

carrier_nda* carrier_nda_create(double bn, double zeta, double init_norm_freq, uint64_t sps, int32_t n,
                                int32_t m) noexcept {
  if (m != 2 && m != 4 && m != 8) return nullptr;
  if (sps == 0 || n <= 0 || sps % uint64_t(n) != 0 || sps / uint64_t(n) > BOXCAR_MAX_LEN) return nullptr;
  sn::detail::costas_cos_sin_table();
  auto* c = sn::make<carrier_nda>();
  if (!c) return nullptr;
  *c = carrier_nda{};
  c->sps = sps;
  c->m = m;
  c->n = n;
  c->win = sps / uint64_t(n);
  c->init_norm_freq = init_norm_freq;
  c->bn = bn;
  c->zeta = zeta;
  derive_gains(c);
  lockdet_init(&c->ld, 0.5, 0.4, 64, 32);
  carrier_nda_reset(c);
  return c;
}

void carrier_nda_destroy(carrier_nda* c) noexcept { delete c; }

void carrier_nda_reset(carrier_nda* c) noexcept {
  c->lf.integ = 0.0;
  nco_init(&c->osc, c->init_norm_freq);
  c->step = 0.0;
  // The arm re-initialised in place: an empty window of win samples at unit gain.
  std::memset(&c->arm, 0, sizeof c->arm);
  c->arm.len = c->win;
  c->arm.inv_len = 1.0 / double(c->win);
  boxcar_set_gain(&c->arm, 1.0);
  boxcar_reset(&c->arm);
  c->lock = 0.0;
  c->last_error = 0.0;
  lockdet_reset(&c->ld);
}

void carrier_nda_set_norm_freq(carrier_nda* c, double f) noexcept {
  c->init_norm_freq = f;
  carrier_nda_reset(c);
}

void carrier_nda_set_bn(carrier_nda* c, double bn) noexcept {
  c->bn = bn;
  derive_gains(c);
}

void carrier_nda_configure_lock(carrier_nda* c, double up, double down, uint32_t n_up, uint32_t n_down) noexcept {
  lockdet_configure(&c->ld, up, down, n_up, n_down);
}

size_t carrier_nda_steps(carrier_nda* c, const cf32* x, size_t n, cf32* out, size_t max_out) noexcept {
  const bool t = c->tlm.ctx != nullptr;
  switch (c->m) {
    case 2: return t ? run<2, true>(c, x, n, out, max_out) : run<2, false>(c, x, n, out, max_out);
    case 4: return t ? run<4, true>(c, x, n, out, max_out) : run<4, false>(c, x, n, out, max_out);
    default: return t ? run<8, true>(c, x, n, out, max_out) : run<8, false>(c, x, n, out, max_out);
  }
}

size_t carrier_nda_steps_max_out(const carrier_nda*) noexcept { return 0; }

int carrier_nda_set_telemetry(carrier_nda* c, sn_tlm* tlm, const char* prefix, uint32_t decim) noexcept {
  return sn_tlm_attach(&c->tlm, tlm, prefix, "car", LEAVES, decim);
}

double carrier_nda_norm_freq(const carrier_nda* c) noexcept { return c->lf.integ + c->osc.freq; }

size_t carrier_nda_state_size(const carrier_nda*) noexcept { return CARRIER_NDA_STATE_SIZE; }

// The arm travels as the boxcar record's own bytes up to its padding, then 4 zero bytes.
constexpr size_t ARM_BYTES = offsetof(boxcar, padding);

void carrier_nda_get_state(const carrier_nda* c, void* dst) noexcept {
  sn::blob_writer w(dst, "CNDA", 5, CARRIER_NDA_STATE_SIZE);
  const uint8_t zeros[24] = {};
  w.put(c->osc.phase).put(c->osc.inc).put(c->osc.freq);
  w.put(c->lf.kp).put(c->lf.ki).put(c->lf.integ).put(c->lf.bn).put(c->lf.zeta).put(c->lf.t);
  w.put(c->sps).put(c->m).put(c->n).put(c->win).put(c->init_norm_freq).put(c->bn).put(c->zeta);
  w.bytes(&c->arm, ARM_BYTES).bytes(zeros, 4);
  w.put(c->lock).put(c->last_error).put(c->step);
  w.put(c->ld.up_thresh).put(c->ld.down_thresh).put(c->ld.n_up).put(c->ld.n_down).put(c->ld.count).put(c->ld.locked);
  w.bytes(zeros, 24);
}

int carrier_nda_set_state(carrier_nda* c, const void* src) noexcept {
  sn::blob_reader r(src, "CNDA", 5, CARRIER_NDA_STATE_SIZE);
  if (!r.ok()) return SN_EINVAL;
  carrier_nda v = *c;
  r.get(v.osc.phase).get(v.osc.inc).get(v.osc.freq);
  r.get(v.lf.kp).get(v.lf.ki).get(v.lf.integ).get(v.lf.bn).get(v.lf.zeta).get(v.lf.t);
  r.get(v.sps).get(v.m).get(v.n).get(v.win).get(v.init_norm_freq).get(v.bn).get(v.zeta);
  r.bytes(&v.arm, ARM_BYTES).sub(4);
  r.get(v.lock).get(v.last_error).get(v.step);
  r.get(v.ld.up_thresh).get(v.ld.down_thresh).get(v.ld.n_up).get(v.ld.n_down).get(v.ld.count).get(v.ld.locked);
  r.sub(24);
  // The arm's length and position index its ring; m selects the discriminator.
  if (!r.ok() || (v.m != 2 && v.m != 4 && v.m != 8) || v.n <= 0 || v.win != c->win || v.arm.len != c->win ||
      v.arm.pos >= v.arm.len)
    return SN_EINVAL;
  v.tlm = c->tlm;  // the attachment is not state
  *c = v;
  return SN_OK;
}

double carrier_nda_lock(const carrier_nda* c) noexcept { return c->lock; }
bool carrier_nda_locked(const carrier_nda* c) noexcept { return c->ld.locked != 0; }
double carrier_nda_last_error(const carrier_nda* c) noexcept { return c->last_error; }
double carrier_nda_bn(const carrier_nda* c) noexcept { return c->bn; }
int32_t carrier_nda_m(const carrier_nda* c) noexcept { return c->m; }
int32_t carrier_nda_n(const carrier_nda* c) noexcept { return c->n; }
uint64_t carrier_nda_sps(const carrier_nda* c) noexcept { return c->sps; }
