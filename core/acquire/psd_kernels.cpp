/*
 * Scalar loops behind the estimator and the search, built twice from one macro, once plain and
 * once with the AVX2 target so the compiler may vectorise them, plus hand-written AVX2 versions of
 * the first-maximum scan and the bracket gather. Each build is gathered into a psd_kernels table
 * of function pointers; psd_kernels_active chooses the AVX2 table or the generic one on every
 * call.
 */
#include "acquire/psd_kernels.hpp"
#include "common/cpu.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace {

// power_shift for n = 8: P[0..3] are |Y[4..7]|^2 and P[4..7] are |Y[0..3]|^2, so bin 0 lands at
// P[4]. avg_update's mode values follow SPEC_AVG_MEAN, EXP, MAX and MIN (0 to 3); a NaN in v fails
// both the max and the min comparison and leaves that bin unchanged. cmac accumulates X times T
// with no conjugate.
#define SN_KERNELS(ATTR, NS)                                                                            \
  namespace NS {                                                                                        \
  ATTR void power_shift(const cf32* __restrict Y, float* __restrict P, uint64_t n) {                    \
    const uint64_t h = n / 2;                                                                           \
    for (uint64_t k = 0; k < h; ++k) P[k] = Y[k + h].re * Y[k + h].re + Y[k + h].im * Y[k + h].im;      \
    for (uint64_t k = 0; k < h; ++k) P[k + h] = Y[k].re * Y[k].re + Y[k].im * Y[k].im;                  \
  }                                                                                                     \
  ATTR void avg_update(double* __restrict avg, const float* __restrict v, uint64_t n, uint32_t mode,    \
                       double alpha, uint64_t count) {                                                  \
    if (count == 0 || (mode == 1 && alpha >= 1.0)) {                                                    \
      for (uint64_t k = 0; k < n; ++k) avg[k] = v[k];                                                   \
    } else if (mode == 0) {                                                                             \
      const double m = double(count + 1);                                                               \
      for (uint64_t k = 0; k < n; ++k) avg[k] += (double(v[k]) - avg[k]) / m;                           \
    } else if (mode == 1) {                                                                             \
      for (uint64_t k = 0; k < n; ++k) avg[k] += alpha * (double(v[k]) - avg[k]);                       \
    } else if (mode == 2) {                                                                             \
      for (uint64_t k = 0; k < n; ++k) avg[k] = double(v[k]) > avg[k] ? double(v[k]) : avg[k];          \
    } else {                                                                                            \
      for (uint64_t k = 0; k < n; ++k) avg[k] = double(v[k]) < avg[k] ? double(v[k]) : avg[k];          \
    }                                                                                                   \
  }                                                                                                     \
  ATTR void scale_read(const double* __restrict a, float* __restrict out, uint64_t n, float s) {        \
    for (uint64_t k = 0; k < n; ++k) out[k] = float(a[k]) * s;                                          \
  }                                                                                                     \
  ATTR void cmac(cf32* __restrict A, const cf32* __restrict X, const cf32* __restrict T, uint64_t n) {  \
    for (uint64_t k = 0; k < n; ++k) {                                                                  \
      const float re = X[k].re * T[k].re - X[k].im * T[k].im;                                           \
      const float im = X[k].re * T[k].im + X[k].im * T[k].re;                                           \
      A[k].re += re;                                                                                    \
      A[k].im += im;                                                                                    \
    }                                                                                                   \
  }                                                                                                     \
  ATTR void magnitudes(const cf32* __restrict c, float* __restrict m, uint64_t n) {                     \
    for (uint64_t k = 0; k < n; ++k) m[k] = std::sqrt(c[k].re * c[k].re + c[k].im * c[k].im);           \
  }                                                                                                     \
  }

// ATTR is empty for the generic set; the avx2 set is compiled for that instruction set and must
// run only where the CPU has it.
SN_KERNELS(, generic)
SN_KERNELS(__attribute__((target("avx2"))), avx2)
#undef SN_KERNELS

namespace generic {

// The rule itself: the first index whose value beats every earlier one.
uint64_t first_max(const float* __restrict m, uint64_t n) {
  // The strict > keeps the earliest of equal maxima; a NaN never compares greater, so it is never
  // chosen, and a NaN at m[0] makes the result 0.
  uint64_t best = 0;
  for (uint64_t k = 1; k < n; ++k)
    if (m[k] > m[best]) best = k;
  return best;
}

uint64_t bracket_gather(const float* __restrict m, uint64_t n, float lo, float hi, float* __restrict buf,
                        uint64_t* below) {
  uint64_t b = 0, j = 0;
  // Branch-free: every value is stored at buf[j], but j advances only when lo <= v <= hi, so a
  // value outside is overwritten by the next. j never passes k, so n slots suffice; a NaN counts
  // neither below nor inside.
  for (uint64_t k = 0; k < n; ++k) {
    const float v = m[k];
    b += v < lo;
    buf[j] = v;
    j += (v >= lo) & (v <= hi);
  }
  *below = b;
  return j;
}

}  // namespace generic

namespace avx2 {

// maxps(a, b) is `a > b ? a : b` lane by lane, the scan's own comparison, so the running
// maximum is the scan's; its first occurrence is then the scan's answer.
__attribute__((target("avx2"))) uint64_t first_max(const float* __restrict m, uint64_t n) {
  // A NaN at m[0] gives 0 under the generic rule, which the vector path does not reproduce, so
  // that case and short inputs take the scalar loop.
  if (!(m[0] == m[0]) || n < 16) return generic::first_max(m, n);
  __m256 acc = _mm256_set1_ps(m[0]);
  uint64_t k = 0;
  // maxps returns its second operand when either is NaN, so acc, seeded with the non-NaN m[0],
  // never becomes NaN and skips NaN data just as the scan does.
  for (; k + 8 <= n; k += 8) acc = _mm256_max_ps(_mm256_loadu_ps(m + k), acc);
  float lane[8];
  _mm256_storeu_ps(lane, acc);
  float v = lane[0];
  // Lanes and then the tail are reduced with the same > rule to the single maximum value v.
  for (int j = 1; j < 8; ++j) v = lane[j] > v ? lane[j] : v;
  for (; k < n; ++k) v = m[k] > v ? m[k] : v;
  const __m256 vv = _mm256_set1_ps(v);
  for (k = 0; k + 8 <= n; k += 8) {
    // The mask has bit i for lane i; the lowest set bit, found by ctz, is the earliest equal index
    // in this chunk, and chunks are scanned in order.
    const int eq = _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(m + k), vv, _CMP_EQ_OQ));
    if (eq) return k + uint64_t(__builtin_ctz(unsigned(eq)));
  }
  for (; k < n; ++k)
    if (m[k] == v) return k;
  return 0;
}

// Lane indices that pack the lanes set in an 8-bit mask to the front, in order.
struct pack_table {
  // idx[mask] lists the set bit positions in ascending order, then pads with 0; e.g. mask
  // 0b00000101 gives {0, 2, 0, 0, 0, 0, 0, 0}. The 32-byte alignment permits the aligned 256-bit
  // load.
  alignas(32) int32_t idx[256][8];
  pack_table() {
    for (int mask = 0; mask < 256; ++mask) {
      int j = 0;
      for (int b = 0; b < 8; ++b)
        if (mask >> b & 1) idx[mask][j++] = b;
      while (j < 8) idx[mask][j++] = 0;
    }
  }
};
// Filled by its constructor during static initialisation of this file's objects.
const pack_table kPack;

// The same counts and the same gathered values in the same order as the generic loop; each
// chunk stores eight lanes at buf + j, so buf needs n + 8 slots.
__attribute__((target("avx2,popcnt"))) uint64_t bracket_gather(const float* __restrict m, uint64_t n, float lo,
                                                                 float hi, float* __restrict buf, uint64_t* below) {
  const __m256 vlo = _mm256_set1_ps(lo), vhi = _mm256_set1_ps(hi);
  uint64_t b = 0, j = 0, k = 0;
  for (; k + 8 <= n; k += 8) {
    const __m256 v = _mm256_loadu_ps(m + k);
    // Ordered compares are false for NaN, so NaN lanes join neither count, as in the generic loop.
    const int lt = _mm256_movemask_ps(_mm256_cmp_ps(v, vlo, _CMP_LT_OQ));
    const int in = _mm256_movemask_ps(
        _mm256_and_ps(_mm256_cmp_ps(v, vlo, _CMP_GE_OQ), _mm256_cmp_ps(v, vhi, _CMP_LE_OQ)));
    b += uint64_t(__builtin_popcount(unsigned(lt)));
    const __m256i perm = _mm256_load_si256(reinterpret_cast<const __m256i*>(kPack.idx[in]));
    // The in-range lanes are packed to the front and all eight are stored; lanes past the popcount
    // are overwritten by the next chunk or the tail.
    _mm256_storeu_ps(buf + j, _mm256_permutevar8x32_ps(v, perm));
    j += uint64_t(__builtin_popcount(unsigned(in)));
  }
  uint64_t tb = 0;
  // The remaining fewer than eight values go through the generic loop, appending at buf + j and
  // adding their own below count.
  j += generic::bracket_gather(m + k, n - k, lo, hi, buf + j, &tb);
  *below = b + tb;
  return j;
}

}  // namespace avx2

// Positional initialisers: the order must follow the fields of psd_kernels.
const sn::detail::psd_kernels kGeneric{generic::power_shift, generic::avg_update, generic::scale_read,
                                            generic::cmac,        generic::magnitudes, generic::first_max,
                                            generic::bracket_gather};
const sn::detail::psd_kernels kAvx2{avx2::power_shift, avx2::avg_update, avx2::scale_read, avx2::cmac,
                                         avx2::magnitudes,  avx2::first_max,  avx2::bracket_gather};

}  // namespace

const sn::detail::psd_kernels& sn::detail::psd_kernels_generic() noexcept { return kGeneric; }
const sn::detail::psd_kernels* sn::detail::psd_kernels_avx2() noexcept {
  // Null when sn::cpu_has_avx2_fma reports no support, so no caller gets this table on a CPU
  // without it.
  return sn::cpu_has_avx2_fma() ? &kAvx2 : nullptr;
}
const sn::detail::psd_kernels& sn::detail::psd_kernels_active() noexcept {
  // Chosen afresh on each call from sn::cpu_use_avx2.
  return sn::cpu_use_avx2() ? kAvx2 : kGeneric;
}
