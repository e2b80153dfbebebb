#include "acquire/spectral_kernels.hpp"

#include <cmath>
#include <cstdlib>

namespace {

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
  /* Eight lanes keep their largest value and its first index; merged with ties to the lower   */     \
  /* index. NaNs never win, except a NaN at index 0, which nothing beats.                       */     \
  ATTR uint64_t first_max(const float* __restrict m, uint64_t n) {                                      \
    if (!(m[0] == m[0])) return 0;                                                                      \
    float lv[8];                                                                                        \
    uint32_t li[8];                                                                                     \
    for (int j = 0; j < 8; ++j) { lv[j] = m[0]; li[j] = 0; }                                            \
    uint64_t k = 0;                                                                                     \
    if (n <= UINT32_MAX) {                                                                              \
      for (; k + 8 <= n; k += 8)                                                                        \
        for (int j = 0; j < 8; ++j) {                                                                   \
          const bool gt = m[k + j] > lv[j];                                                             \
          lv[j] = gt ? m[k + j] : lv[j];                                                                \
          li[j] = gt ? uint32_t(k + j) : li[j];                                                         \
        }                                                                                               \
    }                                                                                                   \
    uint64_t best = li[0];                                                                              \
    float bv = lv[0];                                                                                   \
    for (int j = 1; j < 8; ++j)                                                                         \
      if (lv[j] > bv || (lv[j] == bv && li[j] < best)) { bv = lv[j]; best = li[j]; }                    \
    for (; k < n; ++k)                                                                                  \
      if (m[k] > bv) { bv = m[k]; best = k; }                                                           \
    return best;                                                                                        \
  }                                                                                                     \
  }

SN_KERNELS(, generic)
SN_KERNELS(__attribute__((target("avx2"))), avx2)
#undef SN_KERNELS

const sn::detail::spectral_kernels kGeneric{generic::power_shift, generic::avg_update, generic::scale_read,
                                            generic::cmac,        generic::magnitudes, generic::first_max};
const sn::detail::spectral_kernels kAvx2{avx2::power_shift, avx2::avg_update, avx2::scale_read,
                                         avx2::cmac,        avx2::magnitudes, avx2::first_max};

// The one place that picks the variant (to be replaced by the shared CPU-feature helper).
bool use_avx2() {
  static const bool use = [] {
    const char* g = std::getenv("SARNIC_GENERIC");
    const bool forced = g && g[0] == '1' && g[1] == '\0';
    return !forced && __builtin_cpu_supports("avx2");
  }();
  return use;
}

}  // namespace

const sn::detail::spectral_kernels& sn::detail::spectral_kernels_generic() noexcept { return kGeneric; }
const sn::detail::spectral_kernels* sn::detail::spectral_kernels_avx2() noexcept {
  return __builtin_cpu_supports("avx2") ? &kAvx2 : nullptr;
}
const sn::detail::spectral_kernels& sn::detail::spectral_kernels_active() noexcept {
  return use_avx2() ? kAvx2 : kGeneric;
}
