// The engine's kernels built twice from one source (acq_kernels.inc): for the baseline
// instruction set and for AVX2. No FMA is enabled for either, so every product and sum rounds
// alike and both builds give the same bits.
#include "acquire/acq_kernels.hpp"

#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace sn::detail {

namespace generic {
#include "acquire/acq_kernels.inc"
}  // namespace generic

#if defined(__x86_64__) || defined(__i386__)
#pragma GCC push_options
#pragma GCC target("avx2")
namespace avx2 {
#include "acquire/acq_kernels.inc"
}  // namespace avx2
// The compiler does not turn the lane-wise maximum into vector instructions; these two are
// written out. Their results equal the generic loops' exactly (a maximum and an index).
namespace avx2 {
float k_block_max_v(const float* __restrict v, uint64_t n) {
  __m256 m = _mm256_set1_ps(-1.f);
  uint64_t i = 0;
  for (; i + 8 <= n; i += 8) m = _mm256_max_ps(_mm256_loadu_ps(v + i), m);  // NaN in v keeps m
  alignas(32) float l[8];
  _mm256_store_ps(l, m);
  float r = l[0];
  for (int j = 1; j < 8; ++j) r = l[j] > r ? l[j] : r;
  for (; i < n; ++i) r = v[i] > r ? v[i] : r;
  return r;
}
uint64_t k_find_first_v(const float* __restrict v, uint64_t n, float x) {
  const __m256 xv = _mm256_set1_ps(x);
  uint64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const int bits = _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(v + i), xv, _CMP_EQ_OQ));
    if (bits) return i + uint64_t(__builtin_ctz(unsigned(bits)));
  }
  for (; i < n; ++i)
    if (v[i] == x) return i;
  return n;
}
// |z| of eight cells at a time: squares, pairwise sums (re^2 + im^2, in that order) and the
// square root, then the eight-lane sum and the maximum without leaving registers.
void k_mag_sum_max_v(const cf32* __restrict s, float* __restrict v, uint64_t n, float* __restrict lanes,
                     float* __restrict vmax) {
  __m256 acc = _mm256_loadu_ps(lanes);
  __m256 mx = _mm256_set1_ps(-1.f);
  const float* f = reinterpret_cast<const float*>(s);
  uint64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256 a = _mm256_loadu_ps(f + 2 * i), b = _mm256_loadu_ps(f + 2 * i + 8);
    a = _mm256_mul_ps(a, a);
    b = _mm256_mul_ps(b, b);
    __m256 h = _mm256_hadd_ps(a, b);  // m0 m1 m4 m5 | m2 m3 m6 m7
    h = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(h), 0xD8));
    h = _mm256_sqrt_ps(h);
    _mm256_storeu_ps(v + i, h);
    acc = _mm256_add_ps(acc, h);
    mx = _mm256_max_ps(h, mx);
  }
  _mm256_storeu_ps(lanes, acc);
  alignas(32) float l[8];
  _mm256_store_ps(l, mx);
  float r = *vmax;
  for (int j = 0; j < 8; ++j) r = l[j] > r ? l[j] : r;
  for (int j = 0; i < n; ++i, ++j) {
    v[i] = __builtin_sqrtf(s[i].re * s[i].re + s[i].im * s[i].im);
    lanes[j] += v[i];
    r = v[i] > r ? v[i] : r;
  }
  *vmax = r;
}
}  // namespace avx2
#pragma GCC pop_options
#define SN_ACQ_HAVE_AVX2 1
#endif

namespace {

const acq_kernel_set kGeneric{"generic", generic::k_cmul, generic::k_cmul_inplace, generic::k_mag, generic::k_mag_sum_max, generic::k_pow_acc, generic::k_sum8,
                              generic::k_block_max, generic::k_find_first};
#ifdef SN_ACQ_HAVE_AVX2
const acq_kernel_set kAvx2{"avx2", avx2::k_cmul, avx2::k_cmul_inplace, avx2::k_mag, avx2::k_mag_sum_max_v, avx2::k_pow_acc, avx2::k_sum8, avx2::k_block_max_v,
                           avx2::k_find_first_v};
#endif

// SARNIC_GENERIC=1 forces the generic build (to see on a vector machine what another computes).
bool generic_forced() {
  const char* v = std::getenv("SARNIC_GENERIC");
  return v && std::strcmp(v, "1") == 0;
}

}  // namespace

const acq_kernel_set& acq_kernels_generic() noexcept { return kGeneric; }

const acq_kernel_set* acq_kernels_avx2() noexcept {
#ifdef SN_ACQ_HAVE_AVX2
  static const bool ok = __builtin_cpu_supports("avx2");
  return ok ? &kAvx2 : nullptr;
#else
  return nullptr;
#endif
}

const acq_kernel_set& acq_kernels() noexcept {
  static const acq_kernel_set* chosen = [] {
    const acq_kernel_set* v = acq_kernels_avx2();
    return v && !generic_forced() ? v : &kGeneric;
  }();
  return *chosen;
}

}  // namespace sn::detail
