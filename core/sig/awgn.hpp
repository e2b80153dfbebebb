// Noise source: complex white Gaussian samples, exactly reproducible from a 64-bit seed on
// every platform and snapshot-able. An integer generator (xoshiro256++ seeded by
// splitmix64) feeds a Box-Muller transform whose angle is a lookup in the oscillator's
// shared sine table, so each sample costs one logf and one sqrtf. The synthesizer owns one
// and adds its output to every sample.
#pragma once
#include "common/sn.hpp"

struct awgn {
  uint64_t s[4];      // xoshiro256 state s0..s3
  uint64_t seed;      // creation seed: what awgn_reset re-seeds from
  float sigma;        // per-component standard deviation of the output
  uint64_t lane[32];  // eight auxiliary generator states, word m of lane L at 8*m + L
  const float* tab;   // the shared sine table
};

// Builds the shared sine table on first use. Null only when memory is short.
awgn* awgn_create(uint64_t seed, float sigma) noexcept;
void awgn_destroy(awgn* a) noexcept;
// Re-seeds the generator and the lanes from the stored seed: the samples restart.
void awgn_reset(awgn* a) noexcept;
// Writes min(n, cap) samples; returns the count written.
size_t awgn_generate(awgn* a, size_t n, cf32* out, size_t cap) noexcept;

// State: "AWGN" v1, 304 bytes: s0..s3 at 16, the lanes (word-major) at 48.
size_t awgn_state_size(const awgn* a) noexcept;
void awgn_get_state(const awgn* a, void* dst) noexcept;
int awgn_set_state(awgn* a, const void* src) noexcept;

namespace sn::detail {
// The generator kernels: the portable serial one, and one for x86 machines with AVX2 and
// FMA that runs eight stretches of the stream side by side. Both give the same bits;
// awgn_generate picks the fastest the machine has.
enum class awgn_path { plain, avx2 };
bool awgn_path_available(awgn_path p) noexcept;
// awgn_generate on the given kernel (the plain one when p is not available).
size_t awgn_generate_on(awgn_path p, awgn* a, size_t n, cf32* out, size_t cap) noexcept;
// ln(u) rounded to float32, u = (top[i] + 1) * 2^-24 for top[i] < 2^24: the correctly
// rounded natural log of every possible Box-Muller radius input, computed without any
// library call so the noise stream is identical on every platform and C library.
void awgn_log_u24(awgn_path p, const uint32_t* top, size_t n, float* out) noexcept;
}  // namespace sn::detail
