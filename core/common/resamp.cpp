#include "common/resamp.hpp"
#include "common/cpu.hpp"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <immintrin.h>

#include "common/blob.hpp"

struct resamp {
  double ratio = 1;         // outputs per input
  uint64_t P = 1, T = 1;    // arms, taps per arm
  const float* bank = nullptr;  // own_bank, or the shared built-in bank
  sn::abuf<float> own_bank;
  const float* dup = nullptr;   // the bank with every tap twice (vector kernels), padded
  sn::abuf<float> own_dup;
  uint32_t step = 0;        // block-path phase increment
  uint32_t acc = 0;         // block-path phase
  size_t D = 1;             // ring length (power of two >= T); the ring holds 2*D samples
  size_t w = 0;             // ring position of the newest sample, 0 .. D - 1
  sn::abuf<cf32> ring;
  sn::abuf<cf32> sums;      // decimator accumulators, reversed, T rounded up to 4
  sn::abuf<cf32> partial;   // decimator delayed partial sums, reversed, max(T - 1, 1)
  sn::abuf<cf32> lin;       // interpolator scratch: a chunk of inputs and the history
  uint32_t ctrl_acc = 0;    // control-path phase
  uint32_t countdown = 0;   // control path: inputs to take before the next output
  uint32_t pending = 0;     // control path: inputs stored but not yet counted down
  // Control-path step derived from the last control value (not state: a pure function of it).
  double step_ctrl = 0;
  uint32_t step_q = 0, step_d = 0;
};

namespace {

constexpr size_t RESAMP_CHUNK = 256;  // inputs the interpolator stages at a time (+ 3 spare
                                       // samples for the fixed-size vector dot to read past T)
constexpr size_t BANK_PAD = 8;         // zero floats after a bank (the decimator reads up to 3)
constexpr size_t DUP_PAD = 16;         // the same after a duplicated bank (up to 6 read)

void duplicate(const float* bank, size_t n, float* dup) {
  for (size_t i = 0; i < n; ++i) dup[2 * i] = dup[2 * i + 1] = bank[i];
}

// Control-path step for ratio + ctrl: q whole inputs and d/2^32 of one per output.
void control_step(resamp* r, double ctrl) {
  double rr = r->ratio + ctrl;
  if (!(rr >= 1e-6)) rr = 1e-6;  // also catches a sum that is not a number
  const double s = 1.0 / rr;
  const double q = std::floor(s);
  const double dd = (s - q) * 4294967296.0;
  r->step_d = dd > 0 ? (dd >= 4294967296.0 ? 0xFFFFFFFFu : uint32_t(dd)) : 0u;
  r->step_q = q >= 4294967295.0 ? 0xFFFFFFFFu : uint32_t(q);
  r->step_ctrl = ctrl;
}

#define SN_RK(name) name##_generic
#define SN_RK_TARGET
#define SN_RK_AVX2 0
#define SN_RK_DUP 0
#include "common/resamp_paths.inc"
#undef SN_RK
#undef SN_RK_TARGET
#undef SN_RK_AVX2
#undef SN_RK_DUP

#define SN_RK(name) name##_avx2
#define SN_RK_TARGET __attribute__((target("avx2,fma")))
#define SN_RK_AVX2 1
#define SN_RK_DUP 1
#include "common/resamp_paths.inc"
#undef SN_RK
#undef SN_RK_DUP
#undef SN_RK_TAPS4
#undef SN_RK_TAPS4_MASKED

#define SN_RK(name) name##_avx2p
#define SN_RK_DUP 0
#include "common/resamp_paths.inc"
#undef SN_RK
#undef SN_RK_TARGET
#undef SN_RK_AVX2
#undef SN_RK_DUP
#undef SN_RK_TAPS4
#undef SN_RK_TAPS4_MASKED

__attribute__((target("avx2,fma"))) cf32 dot_vec(const cf32* s, const float* hd, size_t T) { return dot_avx2(s, hd, T); }
__attribute__((target("avx2,fma"))) void accum_vec(cf32* srev, const float* hd, size_t n, cf32 g) {
  accum_avx2(srev, hd, n, g);
}
__attribute__((target("avx2,fma"))) cf32 dot_vec_p(const cf32* s, const float* h, size_t T) { return dot_avx2p(s, h, T); }
__attribute__((target("avx2,fma"))) void accum_vec_p(cf32* srev, const float* h, size_t n, cf32 g) {
  accum_avx2p(srev, h, n, g);
}

// The shared decision (SARNIC_GENERIC=1 forces the generic kernels); tests may switch it.
bool initial_vector_choice() { return sn::cpu_use_avx2(); }

std::atomic<bool>& vector_flag() {
  static std::atomic<bool> on{initial_vector_choice()};
  return on;
}

inline bool use_vector() { return vector_flag().load(std::memory_order_relaxed); }

// Modified Bessel function I0 by its power series, stopping once a term no longer matters.
double bessel_i0(double x) {
  const double half = x / 2;
  double sum = 1, term = 1;
  for (int k = 1; k <= 29; ++k) {
    const double f = half / k;
    term *= f * f;
    sum += term;
    if (term < sum * 1e-20) break;
  }
  return sum;
}

// The built-in prototype: a Kaiser-windowed sinc of 77825 points cut into 4096 arms of 19.
float* make_builtin_bank() {
  constexpr size_t P = RESAMP_BUILTIN_PHASES, T = RESAMP_BUILTIN_TAPS, N = 77825;
  constexpr double beta = 5.65326;
  float* bank = static_cast<float*>(std::calloc(P * T + BANK_PAD, sizeof(float)));
  if (!bank) return nullptr;
  for (size_t i = 0; i + 1 < N; ++i) {  // the last point is not used
    const double t = double(i) / 38912.0 - 1.0;
    const double a = std::sqrt(1.0 - t * t);
    const double win = bessel_i0(beta * a) * 0.020388000239333882;
    const double d = double(i) - 38912.0;
    const double s = i == 38912 ? 1.0 : std::sin(d * M_PI / 4096.0) / (d * M_PI / 4096.0);
    const size_t p = i % P, k = i / P;
    bank[p * T + k] = float(win * s);
  }
  return bank;
}

size_t pow2_at_least(uint64_t n) {
  size_t d = 1;
  while (d < n) d <<= 1;
  return d;
}

// Everything but the bank; null on failure.
resamp* alloc_common(uint64_t P, uint64_t T, double ratio) {
  if (P == 0 || T == 0 || P > RESAMP_MAX_PHASES || !(ratio > 0) || !std::isfinite(ratio)) return nullptr;
  // The ring holds 2*D samples with D >= T: refuse tap counts whose ring size overflows.
  if (T > (uint64_t(1) << 58)) return nullptr;
  resamp* r = sn::make<resamp>();
  if (!r) return nullptr;
  r->ratio = ratio;
  r->P = P;
  r->T = T;
  r->D = pow2_at_least(T);
  control_step(r, 0.0);
  if (ratio >= 1) {
    double s = std::trunc(4294967296.0 / ratio);
    if (s >= 4294967296.0) s -= 4294967296.0;
    r->step = uint32_t(s);
  } else {
    r->step = uint32_t(std::trunc(ratio * 4294967296.0));
  }
  if (!r->ring.alloc(2 * r->D) || !r->sums.alloc((T + 3) & ~uint64_t(3)) || !r->partial.alloc(T > 1 ? T - 1 : 1) ||
      !r->lin.alloc(RESAMP_CHUNK + T + 3)) {
    delete r;
    return nullptr;
  }
  return r;
}

}  // namespace

namespace sn::detail {

const float* resamp_builtin_bank() noexcept {
  static const float* bank = make_builtin_bank();
  return bank;
}

namespace {
// Test entry points take plain taps: duplicate them into a local copy first.
std::vector<float> dup_copy(const float* h, size_t n) {
  std::vector<float> d(2 * n + DUP_PAD, 0.0f);
  duplicate(h, n, d.data());
  return d;
}
}  // namespace

cf32 resamp_dot_generic(const cf32* s, const float* h, size_t T) noexcept { return dot_generic(s, h, T); }
cf32 resamp_dot_avx2(const cf32* s, const float* h, size_t T) noexcept {
  try {
    const auto d = dup_copy(h, T);
    return dot_vec(s, d.data(), T);
  } catch (...) {
    return {NAN, NAN};
  }
}
void resamp_accum_generic(cf32* sums, const float* h, size_t T, cf32 g) noexcept { accum_generic(sums, h, T, g); }
cf32 resamp_dot_avx2_permute(const cf32* s, const float* h, size_t T) noexcept { return dot_vec_p(s, h, T); }
void resamp_accum_avx2_permute(cf32* sums, const float* h, size_t T, cf32 g) noexcept { accum_vec_p(sums, h, T, g); }

void resamp_accum_avx2(cf32* sums, const float* h, size_t T, cf32 g) noexcept {
  try {
    // taps past T come from the caller's array only as far as the generic kernel reads them
    const auto d = dup_copy(h, T);
    accum_vec(sums, d.data(), T, g);
  } catch (...) {
  }
}

bool resamp_have_avx2() noexcept {
  return sn::cpu_has_avx2_fma();
}

bool resamp_vector_enabled() noexcept { return use_vector(); }
void resamp_set_vector_enabled(bool on) noexcept { vector_flag().store(on && resamp_have_avx2()); }

}  // namespace sn::detail

resamp* resamp_create(double ratio) noexcept {
  const float* bank = sn::detail::resamp_builtin_bank();
  if (!bank) return nullptr;
  // The built-in bank is read in place (a duplicated copy would not stay in the core's
  // cache when the block paths visit arms in no particular order).
  resamp* r = alloc_common(RESAMP_BUILTIN_PHASES, RESAMP_BUILTIN_TAPS, ratio);
  if (r) r->bank = bank;
  return r;
}

resamp* resamp_create_bank(uint64_t P, uint64_t T, const float* bank, double ratio) noexcept {
  if (!bank || P == 0 || T == 0) return nullptr;
  uint64_t n;
  if (__builtin_mul_overflow(P, T, &n) || n > (SIZE_MAX / sizeof(float) - DUP_PAD) / 2) return nullptr;
  resamp* r = alloc_common(P, T, ratio);
  if (!r) return nullptr;
  if (!r->own_bank.alloc(n + BANK_PAD) || !r->own_dup.alloc(2 * n + DUP_PAD)) {
    delete r;
    return nullptr;
  }
  std::memcpy(r->own_bank.data(), bank, n * sizeof(float));
  r->bank = r->own_bank.data();
  duplicate(bank, n, r->own_dup.data());
  r->dup = r->own_dup.data();
  return r;
}

void resamp_destroy(resamp* r) noexcept { delete r; }

void resamp_reset(resamp* r) noexcept {
  r->acc = 0;
  r->w = 0;
  r->ctrl_acc = 0;
  r->countdown = 0;
  r->pending = 0;
  std::memset(static_cast<void*>(r->ring.data()), 0, r->ring.size() * sizeof(cf32));
  std::memset(static_cast<void*>(r->sums.data()), 0, r->sums.size() * sizeof(cf32));
  std::memset(static_cast<void*>(r->partial.data()), 0, r->partial.size() * sizeof(cf32));
}

size_t resamp_steps(resamp* r, const cf32* x, size_t n_in, cf32* y, size_t cap) noexcept {
  if (!x || !y || n_in == 0 || cap == 0) return 0;
  if (!use_vector()) return r->ratio >= 1 ? up_generic(r, x, n_in, y, cap) : down_generic(r, x, n_in, y, cap);
  if (r->dup) return r->ratio >= 1 ? up_avx2(r, x, n_in, y, cap) : down_avx2(r, x, n_in, y, cap);
  return r->ratio >= 1 ? up_avx2p(r, x, n_in, y, cap) : down_avx2p(r, x, n_in, y, cap);
}

size_t resamp_steps_bound(const resamp* r, size_t n_in) noexcept {
  if (r->ratio < 1 || r->step == 0) return n_in;
  // At most ceil(2^32 / step) outputs fall between two consumed inputs.
  const uint64_t per = (uint64_t(1) << 32) / r->step + ((uint64_t(1) << 32) % r->step ? 1 : 0);
  size_t n;
  if (__builtin_mul_overflow(size_t(per), n_in, &n)) return SIZE_MAX;
  return n;
}

size_t resamp_push(resamp* r, cf32 x, double ctrl, cf32* y, size_t cap) noexcept {
  if (!y) cap = 0;
  if (!use_vector()) return push_generic(r, x, ctrl, y, cap);
  return r->dup ? push_avx2(r, x, ctrl, y, cap) : push_avx2p(r, x, ctrl, y, cap);
}

double resamp_get_ctrl_acc(const resamp* r) noexcept { return double(r->ctrl_acc) * (1.0 / 4294967296.0); }
double resamp_ratio(const resamp* r) noexcept { return r->ratio; }
uint64_t resamp_taps(const resamp* r) noexcept { return r->T; }
uint64_t resamp_phases(const resamp* r) noexcept { return r->P; }

size_t resamp_state_size(const resamp* r) noexcept {
  return 40 + 16 * r->D + 8 * r->T + 8 * (r->T - 1);
}

void resamp_get_state(const resamp* r, void* dst) noexcept {
  sn::blob_writer w(dst, "RSMP", 2, resamp_state_size(r));
  w.put(r->acc).put(uint64_t(r->w)).put(r->ctrl_acc).put(r->countdown).put(r->pending);
  w.bytes(r->ring.data(), 2 * r->D * sizeof(cf32));
  // sums and partial sums are kept reversed
  for (size_t k = 0; k < r->T; ++k) w.put(r->sums[r->T - 1 - k]);
  for (size_t k = 0; k + 1 < r->T; ++k) w.put(r->partial[r->T - 2 - k]);
}

int resamp_set_state(resamp* r, const void* src) noexcept {
  sn::blob_reader rd(src, "RSMP", 2, resamp_state_size(r));
  if (!rd.ok()) return SN_EINVAL;
  const uint32_t acc = rd.get<uint32_t>();
  const uint64_t w = rd.get<uint64_t>();
  const uint32_t ctrl_acc = rd.get<uint32_t>(), countdown = rd.get<uint32_t>(), pending = rd.get<uint32_t>();
  // The ring position indexes the ring: one from elsewhere could make every arm read outside it.
  if (!rd.ok() || w >= r->D) return SN_EINVAL;
  rd.bytes(r->ring.data(), 2 * r->D * sizeof(cf32));
  for (size_t k = 0; k < r->T; ++k) r->sums[r->T - 1 - k] = rd.get<cf32>();
  for (size_t k = 0; k + 1 < r->T; ++k) r->partial[r->T - 2 - k] = rd.get<cf32>();
  r->acc = acc;
  r->w = size_t(w);
  r->ctrl_acc = ctrl_acc;
  r->countdown = countdown;
  r->pending = pending;
  return SN_OK;
}

namespace {

double matched_pulse(int pulse, double beta, double tau) {
  if (pulse == RESAMP_PULSE_IANDD) return (tau >= -0.5 && tau < 0.5) ? 1.0 : 0.0;
  if (std::fabs(tau) < 1e-9) return 1.0 + beta * (4.0 / M_PI - 1.0);
  if (beta > 0 && std::fabs(std::fabs(tau) - 1.0 / (4.0 * beta)) < 1e-9)
    return (beta / std::sqrt(2.0)) *
           ((1.0 + 2.0 / M_PI) * std::sin(M_PI / (4.0 * beta)) + (1.0 - 2.0 / M_PI) * std::cos(M_PI / (4.0 * beta)));
  const double x = 4.0 * beta * tau;
  return (std::sin(M_PI * tau * (1.0 - beta)) + 4.0 * beta * tau * std::cos(M_PI * tau * (1.0 + beta))) /
         (M_PI * tau * (1.0 - x * x));
}

}  // namespace

int resamp_design_matched(int pulse, double beta, double span, double m_out, uint64_t P, double g,
                          const double* comp, resamp_matched* out) noexcept {
  if (!out || (pulse != RESAMP_PULSE_IANDD && pulse != RESAMP_PULSE_RRC)) return SN_EINVAL;
  if (!(m_out > 0) || !(g > 0) || !std::isfinite(m_out) || !std::isfinite(g)) return SN_EINVAL;
  if (P == 0 || P > RESAMP_MAX_PHASES) return SN_EINVAL;
  if (pulse == RESAMP_PULSE_RRC && (!(beta >= 0 && beta <= 1) || !(span > 0) || !std::isfinite(span))) return SN_EINVAL;
  const double sps_in = m_out / g;
  const double h = 1.0 / sps_in;
  const double M0 = pulse == RESAMP_PULSE_RRC ? span : 0.5;
  const double mf = std::ceil((2.0 * M0 + h) * sps_in);
  // Taps per arm and the whole bank must be countable and addressable before anything is
  // allocated (a huge samples-per-symbol would otherwise wrap the sizes).
  if (!(mf >= 0) || !(mf < 9.0e15)) return SN_EINVAL;
  const uint64_t m = uint64_t(mf);
  const uint64_t T = m + (comp ? 7 : 1);
  uint64_t n;
  if (__builtin_mul_overflow(P, T, &n) || n > (SIZE_MAX / 2) / sizeof(float)) return SN_EINVAL;
  try {
    out->bank.assign(size_t(n), 0.0f);
  } catch (...) {
    return SN_ERANGE;
  }
  for (uint64_t j = 0; j < P; ++j) {
    float* arm = out->bank.data() + j * T;
    const double off = M0 - double(j) / (double(P) * sps_in);
    for (uint64_t k = 0; k <= m; ++k) {
      const double v = matched_pulse(pulse, beta, off - double(k) * h);
      if (!comp) {
        arm[k] = float(v);
      } else {
        for (int l = 0; l < 7; ++l) arm[k + l] = arm[k + l] + float(comp[l] * v);
      }
    }
  }
  double u = 0;
  for (uint64_t k = 0; k <= m; ++k) {
    const double v = matched_pulse(pulse, beta, (M0 - 0.0) - double(k) * h);
    u += v * v;
  }
  const float scale = u != 0 ? float(1.0 / u) : 1.0f;
  for (float& c : out->bank) c = c * scale;
  out->taps = T;
  out->sps_in = sps_in;
  out->u = u;
  return SN_OK;
}
