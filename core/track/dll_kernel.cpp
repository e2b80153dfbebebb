// The delay-locked loop's correlation kernels: the replica formula, the plain per-sample
// reference, a generic fast kernel and its AVX2 twin (same operations in the same order, so
// the same bits), chosen once per process; SARNIC_GENERIC=1 forces the generic one.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "track/dll.hpp"
#include "common/cpu.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define DLL_X86 1
#endif

namespace {

// The mid-sample oscillator word as a double, exactly, by a route that vectorises (a signed
// conversion plus 2^31).
inline double word_to_double(uint32_t u) { return double(int32_t(u ^ 0x80000000u)) + 2147483648.0; }

// Replica value for a tap phase q with its offset already in [0, L): the replica formula
// without its fmod (2q - 0.5 lies in [-0.5, 2L)), folds written as selected additions of 0
// or L/2L so that the vector kernel can do exactly the same (x + 0 and x - 0 are x; a -0
// only ever meets 2*q - 0.5, where it acts as +0).
inline float replica_in_range(const double* chips, double twoL, double q) {
  double t = 2.0 * q - 0.5;
  t = t + (t < 0.0 ? twoL : 0.0);
  const int k = int(t);
  const double a = chips[k >> 1];
  const double b = chips[(k + 1) >> 1];
  return float((b - a) * (t - double(k)) + a);
}

// The generic kernel: the reference loop with the fmod-free replica, valid under fast_ok.
uint32_t correlate_fast_generic(const sn::detail::dll_kernel_args& a, const cf32* x, size_t n, uint32_t phase,
                                uint32_t inc, sn::detail::dll_taps* acc) noexcept {
  const double Ld = double(a.L), twoL = 2.0 * Ld;
  const uint32_t half = inc >> 1;
  sn::detail::dll_taps s = *acc;
  for (size_t i = 0; i < n; ++i) {
    const double p = word_to_double(phase + half) * Ld * 0x1p-32;
    double pn = a.noise_offset + p;
    pn = pn - (pn >= Ld ? Ld : 0.0);
    double pe = p + a.spacing;
    pe = pe - (pe >= Ld ? Ld : 0.0);
    double pl = p - a.spacing;
    pl = pl + (pl < 0.0 ? Ld : 0.0);
    const float rn = replica_in_range(a.chips, twoL, pn);
    const float rp = replica_in_range(a.chips, twoL, p);
    const float re = replica_in_range(a.chips, twoL, pe);
    const float rl = replica_in_range(a.chips, twoL, pl);
    const cf32 v = x[i];
    s.n.re += v.re * rn;
    s.n.im += v.im * rn;
    s.p.re += v.re * rp;
    s.p.im += v.im * rp;
    s.e.re += v.re * re;
    s.e.im += v.im * re;
    s.l.re += v.re * rl;
    s.l.im += v.im * rl;
    phase += inc;
  }
  *acc = s;
  return phase;
}

using correlate_fn = uint32_t (*)(const sn::detail::dll_kernel_args&, const cf32*, size_t, uint32_t, uint32_t,
                                  sn::detail::dll_taps*) noexcept;

#if DLL_X86

// Index stage of a tap for four samples: the folded half-chip position t, its whole part k
// (stored as 2k + 2^52, whose low word is the offset of the (a, b - a) pair) and t - k.
__attribute__((target("avx2"))) inline void tap4_index(__m256d twoL, __m256d t, uint32_t* kw, double* fr) {
  t = _mm256_sub_pd(_mm256_mul_pd(_mm256_set1_pd(2.0), t), _mm256_set1_pd(0.5));
  t = _mm256_add_pd(t, _mm256_and_pd(_mm256_cmp_pd(t, _mm256_setzero_pd(), _CMP_LT_OQ), twoL));
  // t >= 0, so floor is the generic kernel's truncation.
  const __m256d kd = _mm256_round_pd(t, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
  _mm256_store_si256(reinterpret_cast<__m256i*>(kw),
                     _mm256_castpd_si256(_mm256_add_pd(_mm256_add_pd(kd, kd), _mm256_set1_pd(0x1p52))));
  _mm256_store_pd(fr, _mm256_sub_pd(t, kd));
}

// Value stage: the four replica values from the pairs at the stored offsets.
__attribute__((target("avx2"))) inline __m128 tap4_value(const double* rt, const uint32_t* idx, const double* fr) {
  const __m256d p02 = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(rt + idx[0])),
                                           _mm_loadu_pd(rt + idx[4]), 1);  // a0 d0 a2 d2
  const __m256d p13 = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(rt + idx[2])),
                                           _mm_loadu_pd(rt + idx[6]), 1);  // a1 d1 a3 d3
  const __m256d av = _mm256_unpacklo_pd(p02, p13);
  const __m256d dv = _mm256_unpackhi_pd(p02, p13);
  return _mm256_cvtpd_ps(_mm256_add_pd(_mm256_mul_pd(dv, _mm256_load_pd(fr)), av));
}

// Four samples at a time: the same double operations as the generic kernel lane by lane, the
// chip pair of each half-chip index fetched as one 16-byte (a, b - a) entry; then the sums in
// sample order (two four-lane chains: prompt and early, late and noise). No FMA: every
// product and sum rounds as in the generic kernel. A block of samples goes through in
// stages (tap phases, then indices and fractions, then replica values, then sums), each a
// loop of short independent chains: one pass doing all of it per four samples is one long
// chain the scheduler cannot look far enough ahead to overlap.
__attribute__((target("avx2"))) uint32_t correlate_avx2(const sn::detail::dll_kernel_args& a, const cf32* x,
                                                        size_t n, uint32_t phase, uint32_t inc,
                                                        sn::detail::dll_taps* acc) noexcept {
  constexpr size_t B = 64;  // samples per block, taken in stages
  alignas(32) float pe_pairs[2 * B], ln_pairs[2 * B];  // (prompt, early), (late, noise) per sample
  // per four samples and tap: the tap phases, then t - k; the pair offsets (low words)
  alignas(32) double fr[4 * B];
  alignas(32) uint32_t kw[8 * B];
  const double Ld = double(a.L);
  const __m256d vL = _mm256_set1_pd(Ld), vLs = _mm256_set1_pd(Ld * 0x1p-32);
  const __m256d vsp = _mm256_set1_pd(a.spacing), vno = _mm256_set1_pd(a.noise_offset);
  const __m256d two31 = _mm256_set1_pd(2147483648.0), twoL = _mm256_set1_pd(2.0 * Ld);
  const double* const rt = a.ramp2;
  const __m128i step = _mm_setr_epi32(0, int(inc), int(2 * inc), int(3 * inc));
  const __m128i flip = _mm_set1_epi32(int(0x80000000u));
  // Lanes (re of tap 1, re of tap 2, im of tap 1, im of tap 2): x as (re, re, im, im) times a
  // replica pair as (r1, r2, r1, r2) is each lane's scalar acc += x * r.
  __m128 a1 = _mm_setr_ps(acc->p.re, acc->e.re, acc->p.im, acc->e.im);
  __m128 a2 = _mm_setr_ps(acc->l.re, acc->n.re, acc->l.im, acc->n.im);
  const uint32_t half = inc >> 1;
  size_t i = 0;
  while (n - i >= 4) {
    const size_t m = (n - i) / 4 * 4 < B ? (n - i) / 4 * 4 : B;
    for (size_t j = 0; j < m; j += 4) {
      const __m128i u = _mm_add_epi32(_mm_set1_epi32(int(phase + half)), step);
      phase += 4 * inc;
      // word * L * 2^-32 in the generic order: (word * L) * 2^-32, and L * 2^-32 scaling is
      // exact, so (word * L) * 2^-32 == word * (L * 2^-32) bit for bit.
      const __m256d w = _mm256_add_pd(_mm256_cvtepi32_pd(_mm_xor_si128(u, flip)), two31);
      const __m256d p = _mm256_mul_pd(w, vLs);
      __m256d pn = _mm256_add_pd(vno, p);
      pn = _mm256_sub_pd(pn, _mm256_and_pd(_mm256_cmp_pd(pn, vL, _CMP_GE_OQ), vL));
      __m256d pe = _mm256_add_pd(p, vsp);
      pe = _mm256_sub_pd(pe, _mm256_and_pd(_mm256_cmp_pd(pe, vL, _CMP_GE_OQ), vL));
      __m256d pl = _mm256_sub_pd(p, vsp);
      pl = _mm256_add_pd(pl, _mm256_and_pd(_mm256_cmp_pd(pl, _mm256_setzero_pd(), _CMP_LT_OQ), vL));
      _mm256_store_pd(fr + 4 * j, p);
      _mm256_store_pd(fr + 4 * j + 4, pe);
      _mm256_store_pd(fr + 4 * j + 8, pl);
      _mm256_store_pd(fr + 4 * j + 12, pn);
    }
    for (size_t j = 0; j < 4 * m; j += 4) tap4_index(twoL, _mm256_load_pd(fr + j), kw + 2 * j, fr + j);
    for (size_t j = 0; j < m; j += 4) {
      const __m128 rp = tap4_value(rt, kw + 8 * j, fr + 4 * j), re = tap4_value(rt, kw + 8 * j + 8, fr + 4 * j + 4);
      const __m128 rl = tap4_value(rt, kw + 8 * j + 16, fr + 4 * j + 8), rn = tap4_value(rt, kw + 8 * j + 24, fr + 4 * j + 12);
      _mm_store_ps(pe_pairs + 2 * j, _mm_unpacklo_ps(rp, re));
      _mm_store_ps(pe_pairs + 2 * j + 4, _mm_unpackhi_ps(rp, re));
      _mm_store_ps(ln_pairs + 2 * j, _mm_unpacklo_ps(rl, rn));
      _mm_store_ps(ln_pairs + 2 * j + 4, _mm_unpackhi_ps(rl, rn));
    }
    const float* xf = &x[i].re;
    for (size_t j = 0; j < m; j += 2) {
      const __m128 x2 = _mm_loadu_ps(xf + 2 * j);  // re0 im0 re1 im1
      const __m128 x0 = _mm_shuffle_ps(x2, x2, _MM_SHUFFLE(1, 1, 0, 0));
      const __m128 x1 = _mm_shuffle_ps(x2, x2, _MM_SHUFFLE(3, 3, 2, 2));
      const __m128 r10 = _mm_castpd_ps(_mm_loaddup_pd(reinterpret_cast<const double*>(pe_pairs + 2 * j)));
      const __m128 r20 = _mm_castpd_ps(_mm_loaddup_pd(reinterpret_cast<const double*>(ln_pairs + 2 * j)));
      a1 = _mm_add_ps(a1, _mm_mul_ps(x0, r10));
      a2 = _mm_add_ps(a2, _mm_mul_ps(x0, r20));
      const __m128 r11 = _mm_castpd_ps(_mm_loaddup_pd(reinterpret_cast<const double*>(pe_pairs + 2 * j + 2)));
      const __m128 r21 = _mm_castpd_ps(_mm_loaddup_pd(reinterpret_cast<const double*>(ln_pairs + 2 * j + 2)));
      a1 = _mm_add_ps(a1, _mm_mul_ps(x1, r11));
      a2 = _mm_add_ps(a2, _mm_mul_ps(x1, r21));
    }
    i += m;
  }
  alignas(16) float o[8];
  _mm_store_ps(o, a1);
  _mm_store_ps(o + 4, a2);
  acc->p = {o[0], o[2]};
  acc->e = {o[1], o[3]};
  acc->l = {o[4], o[6]};
  acc->n = {o[5], o[7]};
  return correlate_fast_generic(a, x + i, n - i, phase, inc, acc);
}
#endif

// One runtime choice of kernel, the shared one (SARNIC_GENERIC=1 forces the generic build).
correlate_fn pick_kernel() noexcept {
#if DLL_X86
  if (sn::cpu_use_avx2()) return &correlate_avx2;
#endif
  return &correlate_fast_generic;
}

correlate_fn kernel() noexcept {
  static const correlate_fn f = pick_kernel();
  return f;
}

// The fast kernels need every tap offset in [0, L) (late folds up, the others down) and 2L
// within int range; anything else (NaN, infinite, negative or huge offsets) takes the
// reference path, which applies the full replica formula per sample.
inline bool fast_ok(const sn::detail::dll_kernel_args& a) {
  const double Ld = double(a.L);
  return a.L < (uint64_t(1) << 29) && a.ramp2 && a.spacing >= 0.0 && a.spacing < Ld && a.noise_offset >= 0.0 &&
         a.noise_offset < Ld;
}

}  // namespace

namespace sn::detail {

float dll_replica(const double* chips, uint64_t L, double q) noexcept {
  const double twoL = 2.0 * double(L);
  double t = 2.0 * q - 0.5;
  if (!(t >= 0.0 && t < twoL)) {
    t = std::fmod(t, twoL);
    if (t < 0.0) t += twoL;
    // fmod leaves |t| < 2L, so t is in [0, 2L] now (2L only by rounding, the same point as 0,
    // which the repeated first chip at index L reads correctly); NaN stays NaN.
    if (!(t >= 0.0 && t <= twoL)) return 0.0f;
  }
  const uint64_t k = uint64_t(t);
  const double a = chips[k >> 1];
  const double b = chips[(k + 1) >> 1];
  return float((b - a) * (t - double(k)) + a);
}

uint32_t dll_correlate_ref(const dll_kernel_args& a, const cf32* x, size_t n, uint32_t phase, uint32_t inc,
                           dll_taps* acc) noexcept {
  const double Ld = double(a.L);
  dll_taps s = *acc;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t u = phase + (inc >> 1);
    const double p = double(u) * Ld * 0x1p-32;
    double pn = a.noise_offset + p;
    if (pn >= Ld) pn -= Ld;
    double pe = p + a.spacing;
    if (pe >= Ld) pe -= Ld;
    double pl = p - a.spacing;
    if (pl < 0.0) pl += Ld;
    const float rn = dll_replica(a.chips, a.L, pn);
    const float rp = dll_replica(a.chips, a.L, p);
    const float re = dll_replica(a.chips, a.L, pe);
    const float rl = dll_replica(a.chips, a.L, pl);
    const cf32 v = x[i];
    s.n.re += v.re * rn;
    s.n.im += v.im * rn;
    s.p.re += v.re * rp;
    s.p.im += v.im * rp;
    s.e.re += v.re * re;
    s.e.im += v.im * re;
    s.l.re += v.re * rl;
    s.l.im += v.im * rl;
    phase += inc;
  }
  *acc = s;
  return phase;
}

uint32_t dll_correlate(const dll_kernel_args& a, const cf32* x, size_t n, uint32_t phase, uint32_t inc,
                       dll_taps* acc) noexcept {
  if (!fast_ok(a)) return dll_correlate_ref(a, x, n, phase, inc, acc);
  return kernel()(a, x, n, phase, inc, acc);
}

bool dll_correlate_variant(int which, const dll_kernel_args& a, const cf32* x, size_t n, uint32_t* phase,
                           uint32_t inc, dll_taps* acc) noexcept {
  if (which == 0) {
    *phase = correlate_fast_generic(a, x, n, *phase, inc, acc);
    return true;
  }
#if DLL_X86
  if (which == 1 && sn::cpu_has_avx2_fma()) {
    *phase = correlate_avx2(a, x, n, *phase, inc, acc);
    return true;
  }
#endif
  return false;
}

}  // namespace sn::detail
