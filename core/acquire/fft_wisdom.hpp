// The single-precision FFTW problems of the FFT facility, shared by the facility and by the
// build-time wisdom generator (tools/fft_wisdom_gen.cpp). The generator times every covered
// problem once, at build time, and the build compiles the resulting FFTW wisdom into the
// library; the facility plans from that wisdom and never times anything itself, so every
// process of one build makes the same plans and gets the same bits. Both sides make their
// plans through make_plan() below: FFTW keys wisdom on the exact problem (length, direction,
// in or out of place, alignment, flags), and one function for both keeps them in step.
#pragma once
#include <fftw3.h>

#include <cstdint>

namespace sn::fftw_single {

// 1-D lengths 2^kMinLog2 ... 2^kMaxLog2, both directions.
constexpr int kMinLog2 = 4;
constexpr int kMaxLog2 = 16;
// 2-D shapes with both sides powers of two >= 2^kMinLog2 and at most 2^k2dMaxLog2 values in
// all, both directions.
constexpr int k2dMaxLog2 = 14;

// Flags added to every plan: out of place with the input left intact.
constexpr unsigned kFlags = FFTW_PRESERVE_INPUT;

inline bool pow2_in(uint64_t n, int lo, int hi) {
  return n && !(n & (n - 1)) && n >= (uint64_t(1) << lo) && n <= (uint64_t(1) << hi);
}
inline bool covered_1d(uint64_t n) { return pow2_in(n, kMinLog2, kMaxLog2); }
inline bool covered_2d(uint64_t rows, uint64_t cols) {
  return pow2_in(rows, kMinLog2, k2dMaxLog2) && pow2_in(cols, kMinLog2, k2dMaxLog2) &&
         rows * cols <= (uint64_t(1) << k2dMaxLog2);
}

// A plan for rows x cols values (rows = 0: a 1-D transform of length cols), sign -1 forward,
// +1 backward, planned with effort (FFTW_ESTIMATE, FFTW_MEASURE, optionally with
// FFTW_WISDOM_ONLY). The arrays only fix alignment (FFTW's own allocator) and out-of-place-
// ness; timed planning writes into them, never into a caller's data. Null when FFTW cannot
// plan (or, with FFTW_WISDOM_ONLY, has no wisdom for the problem). Not thread-safe: callers
// serialise FFTW planning.
inline fftwf_plan make_plan(uint64_t rows, uint64_t cols, int sign, unsigned effort) {
  const size_t total = static_cast<size_t>(cols) * static_cast<size_t>(rows ? rows : 1);
  const int dir = sign < 0 ? FFTW_FORWARD : FFTW_BACKWARD;
  fftwf_complex* x = fftwf_alloc_complex(total);
  fftwf_complex* y = fftwf_alloc_complex(total);
  fftwf_plan p = nullptr;
  if (x && y) {
    if (rows == 0)
      p = fftwf_plan_dft_1d(static_cast<int>(cols), x, y, dir, effort | kFlags);
    else
      p = fftwf_plan_dft_2d(static_cast<int>(rows), static_cast<int>(cols), x, y, dir, effort | kFlags);
  }
  fftwf_free(x);
  fftwf_free(y);
  return p;
}

}  // namespace sn::fftw_single

// Double-precision problems timed at build time as well: common lengths whose double plans run
// straight through FFTW (their largest prime factor is small, so the facility's prime split
// does not take them) and where FFTW_MEASURE beats FFTW_ESTIMATE by 10-30%. Lengths the prime
// split serves (2046, 1022, 4092, 1023, ...) are faster that way than any FFTW plan and are not
// listed. One-dimensional, both directions, out of place on FFTW-aligned arrays.
namespace sn::fftw_double {

constexpr uint64_t kLengths[] = {500,  600,  750,  768,  1000, 1200, 1250, 1500, 1536, 2000,
                                 2400, 2500, 3000, 3072, 4000, 4800, 5000, 6000, 6144, 8000};

inline bool covered(uint64_t n) {
  for (uint64_t v : kLengths)
    if (v == n) return true;
  return false;
}

// The facility's double plan of length n (see make_plan above for the conventions).
inline fftw_plan make_plan(uint64_t n, int sign, unsigned effort) {
  const int dir = sign < 0 ? FFTW_FORWARD : FFTW_BACKWARD;
  fftw_complex* x = fftw_alloc_complex(n);
  fftw_complex* y = fftw_alloc_complex(n);
  fftw_plan p = nullptr;
  if (x && y) p = fftw_plan_dft_1d(static_cast<int>(n), x, y, dir, effort | sn::fftw_single::kFlags);
  fftw_free(x);
  fftw_free(y);
  return p;
}

}  // namespace sn::fftw_double

namespace sn::detail {
// The build's FFTW single-precision wisdom (a generated source of sn_acquire).
extern const char fft_wisdom_f32[];
// The build's FFTW double-precision wisdom for sn::fftw_double::kLengths (same source).
extern const char fft_wisdom_f64[];
}  // namespace sn::detail
