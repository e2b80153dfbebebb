/*
 * Builds the per-bin spectral kernels twice from one macro body: once plain and once compiled for
 * AVX2. Each build's seven functions go into a table of function pointers, and callers fetch a
 * table and call through its pointers. The AVX2 table is handed out only behind a processor check.
 * The active choice combines that check with the SARNIC_GENERIC environment variable, is made once
 * per process and is then cached.
 */
#include "acquire/spectral_kernels.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace {

// ATTR prefixes every function and NS names its namespace, so the identical loops compile into two
// sets. power_shift swaps halves: for n = 8, h = 4, P[0..3] take |Y[4..7]|^2 and P[4..7] take
// |Y[0..3]|^2. avg_update copies v on the first update (count 0), or in mode 1 when alpha >= 1.
// Mode 0 divides by count + 1, so with count 3 the average moves a quarter of the way to v. Mode 1
// moves alpha of the way, mode 2 keeps the larger value, and any other mode keeps the smaller.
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
  /* The largest value over eight lanes, then its first index (chunks of eight tested for */       \
  /* any match first). NaNs never win, except a NaN at index 0, which nothing beats.       */       \
  ATTR uint64_t first_max(const float* __restrict m, uint64_t n) {                                      \
    if (!(m[0] == m[0])) return 0;                                                                      \
    float lv[8];                                                                                        \
    for (int j = 0; j < 8; ++j) lv[j] = m[0];                                                           \
    uint64_t k = 0;                                                                                     \
    for (; k + 8 <= n; k += 8)                                                                          \
      for (int j = 0; j < 8; ++j) lv[j] = m[k + j] > lv[j] ? m[k + j] : lv[j];                          \
    float v = lv[0];                                                                                    \
    for (int j = 1; j < 8; ++j) v = lv[j] > v ? lv[j] : v;                                              \
    for (; k < n; ++k) v = m[k] > v ? m[k] : v;                                                         \
    for (k = 0; k + 8 <= n; k += 8) {                                                                   \
      int any = 0;                                                                                      \
      for (int j = 0; j < 8; ++j) any |= m[k + j] == v;                                                 \
      if (any) break;                                                                                   \
    }                                                                                                   \
    for (; k < n; ++k)                                                                                  \
      if (m[k] == v) return k;                                                                          \
    return 0;                                                                                           \
  }                                                                                                     \
  /* How many of m[0 .. n) lie below lo, and how many within [lo, hi]. */                             \
  ATTR void bracket_count(const float* __restrict m, uint64_t n, float lo, float hi, uint64_t* below,   \
                          uint64_t* within) {                                                           \
    uint32_t b[8] = {}, w[8] = {};                                                                      \
    uint64_t k = 0, tb = 0, tw = 0;                                                                     \
    while (k + 8 <= n) {                                                                                \
      /* Lane counters are folded into the totals often enough never to wrap. */                     \
      const uint64_t end = k + std::min<uint64_t>((n - k) & ~uint64_t(7), uint64_t(1) << 30);          \
      for (; k < end; k += 8)                                                                           \
        for (int j = 0; j < 8; ++j) {                                                                   \
          b[j] += m[k + j] < lo;                                                                        \
          w[j] += (m[k + j] >= lo) & (m[k + j] <= hi);                                                  \
        }                                                                                               \
      for (int j = 0; j < 8; ++j) { tb += b[j]; tw += w[j]; b[j] = 0; w[j] = 0; }                       \
    }                                                                                                   \
    for (; k < n; ++k) { tb += m[k] < lo; tw += (m[k] >= lo) & (m[k] <= hi); }                          \
    *below = tb;                                                                                        \
    *within = tw;                                                                                       \
  }                                                                                                     \
  }

// In each build, first_max seeds all eight lanes with m[0], so a NaN later in m compares false and
// never displaces the running value. After reducing lanes and tail, it rescans from index 0,
// skipping whole chunks with no lane equal to the maximum; for n = 20 with the maximum at 5 and 17
// it returns 5. In bracket_count, each 32-bit lane counter takes at most 2^27 increments per slice
// of 2^30 values before being folded into the 64-bit totals. This line instantiates the plain
// build with an empty ATTR.
SN_KERNELS(, generic)
SN_KERNELS(__attribute__((target("avx2"))), avx2)
#undef SN_KERNELS

const sn::detail::spectral_kernels kGeneric{generic::power_shift, generic::avg_update, generic::scale_read,
                                            generic::cmac,        generic::magnitudes, generic::first_max,
                                            generic::bracket_count};
// The functions in this table may execute AVX2 instructions, so it reaches callers only through
// spectral_kernels_avx2 or spectral_kernels_active, both of which check the processor first. Its
// entries follow the struct's member order, as in kGeneric.
const sn::detail::spectral_kernels kAvx2{avx2::power_shift, avx2::avg_update, avx2::scale_read, avx2::cmac,
                                         avx2::magnitudes,  avx2::first_max,  avx2::bracket_count};

// The one place that picks the variant (to be replaced by the shared CPU-feature helper).
bool use_avx2() {
  // A function-local static is initialized once, even with concurrent first calls, so the build
  // chosen here stays fixed for the whole process and later changes to the environment are
  // ignored.
  static const bool use = [] {
    const char* g = std::getenv("SARNIC_GENERIC");
    // Only the exact value "1" forces the generic build; "0", "10" or an unset variable do not.
    // g[1] is read only after g[0] matched, so the read never passes the string's terminator.
    const bool forced = g && g[0] == '1' && g[1] == '\0';
    // The override wins: with SARNIC_GENERIC=1 the generic build runs even on an AVX2 processor.
    return !forced && __builtin_cpu_supports("avx2");
  }();
  return use;
}

}  // namespace

// The generic table is a namespace-scope constant, so the returned reference stays valid for the
// program's lifetime and every call returns the same object.
const sn::detail::spectral_kernels& sn::detail::spectral_kernels_generic() noexcept { return kGeneric; }
const sn::detail::spectral_kernels* sn::detail::spectral_kernels_avx2() noexcept {
  // This ignores SARNIC_GENERIC and reflects only the processor, so a caller can obtain the AVX2
  // build even when the generic one is forced. The feature query is repeated on every call rather
  // than cached.
  return __builtin_cpu_supports("avx2") ? &kAvx2 : nullptr;
}
const sn::detail::spectral_kernels& sn::detail::spectral_kernels_active() noexcept {
  // This goes through the cached use_avx2 decision, so every caller in the process gets the same
  // table.
  return use_avx2() ? kAvx2 : kGeneric;
}
