// The per-bin loops of the power-spectrum estimator, its averager, the block correlator and
// the template detector. Each has a generic build and an AVX2 build: the same source for the
// element-wise IEEE loops (no fused multiply-adds), and for the two searches (largest value,
// bracketed gather) vector code whose comparisons are the generic loop's own, so both give
// the same bits. One runtime check picks the AVX2 build; SARNIC_GENERIC=1 forces
// the generic one.
#pragma once
#include "common/sn.hpp"

namespace sn::detail {

struct psd_kernels {
  // P[(k + n/2) mod n] = |Y[k]|^2 for even n.
  void (*power_shift)(const cf32* Y, float* P, uint64_t n);
  // Averager update of avg[0 .. n) with v (mode as spec_avg; count = updates so far).
  void (*avg_update)(double* avg, const float* v, uint64_t n, uint32_t mode, double alpha, uint64_t count);
  // out[k] = float(a[k]) * s.
  void (*scale_read)(const double* a, float* out, uint64_t n, float s);
  // A[k] += X[k] * T[k] (complex, products then sums as written in cf32's operator*).
  void (*cmac)(cf32* A, const cf32* X, const cf32* T, uint64_t n);
  // m[k] = sqrt(re^2 + im^2).
  void (*magnitudes)(const cf32* c, float* m, uint64_t n);
  // The first index of the largest m[k] as `if (m[k] > m[best]) best = k` finds it.
  uint64_t (*first_max)(const float* m, uint64_t n);
  // Counts the values of m[0 .. n) below lo into *below and copies those within [lo, hi]
  // (NaNs in neither), in order, to buf; returns how many it copied. buf holds n + 8 floats
  // (the vector build stores whole chunks).
  uint64_t (*bracket_gather)(const float* m, uint64_t n, float lo, float hi, float* buf, uint64_t* below);
};

// The generic and (where the processor has it) AVX2 builds; `psd_kernels_active` is the
// one selected for this process.
const psd_kernels& psd_kernels_generic() noexcept;
const psd_kernels* psd_kernels_avx2() noexcept;  // null when AVX2 is missing
const psd_kernels& psd_kernels_active() noexcept;

}  // namespace sn::detail
