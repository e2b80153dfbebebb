// CIC decimator of order 4 and differential delay 1 in fixed point: each component is
// quantised to 16-bit offset binary (x * 16384, range -2 .. 32767/16384, clipped beyond it),
// integrated in four wrapping 64-bit stages, decimated by R (a power of two, 2 .. 2048) and
// differenced in four combs; the shift by 4*log2(R) makes the gain exactly 1. Multiplier-free:
// the cheap first stage of a cascade for decimations of 8 and above.
#pragma once
#include "common/sn.hpp"

constexpr size_t CIC_STATE_SIZE = 149;

struct alignas(64) cic {  // on cache lines of its own (no false sharing between threads)
  uint64_t integ[8];  // I integrators 1-4, then Q integrators 1-4
  uint64_t comb[8];   // I comb delays 1-4, then Q comb delays 1-4
  uint32_t R;         // decimation
  uint32_t count;     // inputs since the last output
  uint32_t shift;     // 4*log2(R)
  uint8_t clipped;    // a component was clipped since the last reset
};

// R a power of two in 2 .. 2048; null otherwise or when memory is short.
cic* cic_create(uint32_t R) noexcept;
void cic_destroy(cic* c) noexcept;
void cic_reset(cic* c) noexcept;  // integrators, delays, count and clipped cleared
int cic_clipped(const cic* c) noexcept;

// State: "CIC_" v2, 149 bytes: the 16 words (integrators, then comb delays), count, clipped.
size_t cic_state_size(const cic* c) noexcept;
void cic_get_state(const cic* c, void* dst) noexcept;
int cic_set_state(cic* c, const void* src) noexcept;

namespace sn::detail {

// One component to offset binary; a component at or beyond the range (or not a number,
// which counts as -32768) sets *clip.
inline uint64_t cic_quantise(float x, uint8_t* clip) {
  const float v = x * 16384.0f;
  int32_t q;
  if (v > 32767.0f) {
    q = 32767;
    *clip = 1;
  } else if (v >= -32768.0f) {
    q = int32_t(v);  // truncation toward zero
  } else {
    q = -32768;  // below the range, or not a number
    *clip = 1;
  }
  return uint64_t(int64_t(q) + 32768);
}

inline float cic_comb(uint64_t* d, uint64_t i4, uint32_t shift) {
  const uint64_t c1 = i4 - d[0];
  d[0] = i4;
  const uint64_t c2 = c1 - d[1];
  d[1] = c1;
  const uint64_t c3 = c2 - d[2];
  d[2] = c2;
  const uint64_t c4 = c3 - d[3];
  d[3] = c3;
  return float(uint16_t(c4 >> shift)) * (1.0f / 16384.0f) - 2.0f;
}

}  // namespace sn::detail

// One input; returns 1 and writes *y when a decimated output is due, else 0.
inline int cic_step(cic* c, cf32 x, cf32* y) noexcept {
  const uint64_t qi = sn::detail::cic_quantise(x.re, &c->clipped);
  const uint64_t qq = sn::detail::cic_quantise(x.im, &c->clipped);
  uint64_t* I = c->integ;
  I[0] += qi; I[1] += I[0]; I[2] += I[1]; I[3] += I[2];
  I[4] += qq; I[5] += I[4]; I[6] += I[5]; I[7] += I[6];
  if (++c->count != c->R) return 0;
  c->count = 0;
  y->re = sn::detail::cic_comb(c->comb, I[3], c->shift);
  y->im = sn::detail::cic_comb(c->comb + 4, I[7], c->shift);
  return 1;
}

// CIC compensation: K symmetric taps of unit DC gain whose response matches 1/H(w) of an
// order-N, decimation-R CIC in its Taylor expansion about w = 0 as far as the free taps allow.
// K = 1 gives [1]; K above 19 (odd) or 18 (even) gives zeros. taps must hold K doubles.
void cic_design_comp(int N, uint32_t R, size_t K, double* taps) noexcept;
