// Transform plans for every correlation, Doppler transform and power spectrum of the acquire
// module. One plan type hides two engines: single-precision FFTW for power-of-two lengths of
// at least 16 (the hot correlation sizes), double-precision FFTW for every other length and
// for complex-double data. Natural bin order, no scaling in either direction: a caller that
// wants the inverse to undo the forward divides by n itself.
//
// A plan is used by one thread at a time (its staging buffers are written by every call);
// plans may be created and destroyed from any thread. Two plans made with the same arguments
// in one process produce the same bits for the same input, whatever the alignment of the
// caller's buffers and whether the call is in place or truncated, and every process of the
// same build does too: both engines plan from FFTW wisdom timed once at build time (the single
// engine for its power-of-two problems, the double engine for a table of common lengths) and
// from operation counts for every problem the wisdom does not cover.
#pragma once
#include "common/sn.hpp"

// A complex double, real then imaginary (layout of NumPy complex128).
struct cf64 {
  double re, im;
};
static_assert(sizeof(cf64) == 16, "cf64 must match complex128");

struct fft_plan;
struct fft2_plan;

// The bin fold shared by every search grid: bin b of an n-point transform in natural order is
// the signed frequency index b - n when b > (n - 1) / 2, else b (numpy.fft.fftfreq(n) * n).
// Even grids put their Nyquist bin on the negative side.
inline int64_t sn_fftfreq_index(uint64_t bin, uint64_t n) {
  return bin > (n - 1) / 2 ? static_cast<int64_t>(bin - n) : static_cast<int64_t>(bin);
}

// n >= 1 (and at most INT32_MAX); sign -1 forward (e^{-2 pi i kt/n}), +1 inverse.
// Null when an argument is out of range, memory is short or FFTW cannot plan.
fft_plan* fft_plan_create(uint64_t n, int sign) noexcept;
void fft_plan_destroy(fft_plan* p) noexcept;
// Transforms n cf32 from in and writes min(n, m) bins to out; returns that count. in is never
// modified unless in == out. Returns 0 (nothing written) when a pointer is null or the
// truncation scratch, allocated on the first truncated call, cannot be had.
size_t fft_execute(fft_plan* p, const cf32* in, cf32* out, size_t m) noexcept;
// count transforms of n cf32 each, rows of n values: row i of in to row i of out, the same
// bits as count calls of fft_execute (in == out allowed, other overlaps not). Lengths that
// the facility splits at a large prime run their prime stage over several rows at once.
// Returns count, or 0 when a pointer is null or memory is short.
size_t fft_execute_many(fft_plan* p, const cf32* in, cf32* out, size_t count) noexcept;
// Allocates what fft_execute_many needs ahead, so that no later call allocates; false when
// memory is short.
bool fft_plan_prepare_many(fft_plan* p) noexcept;
// Column transforms of a row-major n x cols cf32 matrix whose rows k .. n - 1 are zero (a
// zero-padded transform down every column), as one batched FFTW plan. Made only when that
// plan gives, on this build's FFTW, the very bits of the facility's length-n plan run column
// by column (checked on pseudo-random columns when the plan is made, with the zero rows in
// place); null otherwise, or for a length the facility splits at a large prime, so that a
// caller keeps its column loop. 1 <= k <= n, cols >= 1.
struct fft_cols_plan;
fft_cols_plan* fft_cols_plan_create(uint64_t n, uint64_t k, uint64_t cols, int sign) noexcept;
void fft_cols_plan_destroy(fft_cols_plan* p) noexcept;
// Reads the k rows of in (k*cols values), writes the n*cols transformed values to out (out
// may be in). Returns n*cols, or 0 for a null pointer.
size_t fft_cols_execute(fft_cols_plan* p, const cf32* in, cf32* out) noexcept;
// The same on complex doubles, always in double precision.
size_t fft_execute_c64(fft_plan* p, const cf64* in, cf64* out, size_t m) noexcept;
uint64_t fft_plan_size(const fft_plan* p) noexcept;
int fft_plan_sign(const fft_plan* p) noexcept;
// 1 when cf32 data goes through the single-precision engine, 0 when it is widened to double.
int fft_plan_is_single(const fft_plan* p) noexcept;

// rows x cols cf32 values stored row-major; both >= 1, product at most INT32_MAX.
fft2_plan* fft2_plan_create(uint64_t rows, uint64_t cols, int sign) noexcept;
void fft2_plan_destroy(fft2_plan* p) noexcept;
// Writes min(rows * cols, m) values of the 2-D transform; returns that count (0 as above).
size_t fft2_execute(fft2_plan* p, const cf32* in, cf32* out, size_t m) noexcept;
int fft2_plan_is_single(const fft2_plan* p) noexcept;

namespace sn::detail {
// 1 when n takes the single-precision engine: n = 2^k with k >= 4.
bool fft_single_length(uint64_t n) noexcept;
// Planner effort of the two engines for plans made after the call (FFTW_ESTIMATE,
// FFTW_MEASURE or FFTW_PATIENT); the default is FFTW_MEASURE for both. Neither engine times
// at run time: any effort but FFTW_ESTIMATE is looked up in the build's wisdom (which holds
// FFTW_MEASURE plans, so a more patient effort finds none; the double engine's wisdom covers
// the lengths of sn::fftw_double::kLengths) and falls back to FFTW_ESTIMATE where there is
// none. For benchmarks.
void fft_set_planner_flags(unsigned single_flags, unsigned double_flags) noexcept;
// Imports the build's single-precision wisdom if not yet done (the first single-engine plan
// does it too); false when this FFTW library refused it (another FFTW build).
bool fft_wisdom_loaded() noexcept;
// 1 when the plan's single-precision FFTW plan came from the build's wisdom; 0 when it was
// estimated, or the plan is on the double engine.
int fft_plan_from_wisdom(const fft_plan* p) noexcept;
int fft2_plan_from_wisdom(const fft2_plan* p) noexcept;
// The FFTW plan a facility plan runs on its aligned fast path (an fftwf_plan for the
// single-precision engine, an fftw_plan otherwise), for comparing against a bare execute.
void* fft_plan_raw(const fft_plan* p) noexcept;
}  // namespace sn::detail
