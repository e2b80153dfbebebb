// The engine's per-cell loops (complex products against the reference spectrum, magnitudes,
// power accumulation, eight-lane sums and block maxima), in a generic build and an AVX2 build
// of the same source: the same operations in the same order (no fused multiply-adds), so both
// give the same bits. One selection per process; SARNIC_GENERIC=1 forces the generic loops.
#pragma once
#include <cstdint>

#include "common/sn.hpp"

namespace sn::detail {

struct acq_kernel_set {
  const char* name;
  // out[i] = a[i] * b[i] (complex).
  void (*cmul)(const cf32* a, const cf32* b, cf32* out, uint64_t n);
  // a[i] = a[i] * b[i] (complex, in place).
  void (*cmul_inplace)(cf32* a, const cf32* b, uint64_t n);
  // v[i] = |s[i]|.
  void (*mag)(const cf32* s, float* v, uint64_t n);
  // v[i] = |s[i]|, then sum8(lanes, v, n) and *vmax = max(*vmax, block_max(v, n)), in one pass.
  void (*mag_sum_max)(const cf32* s, float* v, uint64_t n, float* lanes, float* vmax);
  // v[i] += |s[i]|^2.
  void (*pow_acc)(const cf32* s, float* v, uint64_t n);
  // lane[i % 8] += v[i], in index order (n a multiple of 8 except for the last call of a run).
  void (*sum8)(float* lanes, const float* v, uint64_t n);
  // Largest non-NaN value of v[0, n), or -1 when there is none. (A maximum does not round, so
  // every build gives the same value whatever order it compares in.)
  float (*block_max)(const float* v, uint64_t n);
  // Index of the first element of v[0, n) equal to x, or n.
  uint64_t (*find_first)(const float* v, uint64_t n, float x);
};

const acq_kernel_set& acq_kernels_generic() noexcept;
// Null when this processor cannot run it.
const acq_kernel_set* acq_kernels_avx2() noexcept;
// The set this process uses.
const acq_kernel_set& acq_kernels() noexcept;

}  // namespace sn::detail
