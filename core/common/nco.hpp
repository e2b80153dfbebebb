// Numerically controlled oscillator: a 32-bit phase accumulator whose top 16 bits index a
// shared 65,536-entry sine table. The integer phase wraps exactly, so long runs gather no
// phase error and a snapshot of the phase word restores the oscillator bit for bit.
// Carrier loops embed one by value; down-converters and the synthesizer hold a heap one.
#pragma once
#include "common/sn.hpp"

constexpr uint32_t NCO_TABLE_SIZE = 65536;

struct nco {
  uint32_t phase;  // one full turn is 2^32
  uint32_t inc;    // phase increment per sample (frequency word)
  double freq;     // frequency last set, cycles per sample, as passed in
};

// The shared table: entry k = sinf(k * q), q = 2*pi/65536 in single precision. Filled on the
// first call (the first oscillator initialisation); read-only afterwards.
const float* nco_table() noexcept;

// Frequency word of f cycles/sample: (f - floor(f)) * 2^32, saturating at 0xFFFFFFFF, 0 for
// NaN or non-positive. Also used for one-off phase steps.
uint32_t nco_freq_word(double f) noexcept;

void nco_init(nco* o, double freq) noexcept;
void nco_set_freq(nco* o, double freq) noexcept;
void nco_reset(nco* o) noexcept;
nco* nco_create(double freq) noexcept;  // heap form; null when memory is short
void nco_destroy(nco* o) noexcept;

// Heap form state: "LO__" v1, 20 bytes, payload the phase word.
size_t nco_state_size(const nco* o) noexcept;
void nco_get_state(const nco* o, void* dst) noexcept;
int nco_set_state(nco* o, const void* src) noexcept;

// Sine and cosine at the current phase (read before advancing).
inline void nco_sincos(const float* tab, uint32_t phase, float* s, float* c) {
  const uint32_t i = phase >> 16;
  *s = tab[i];
  *c = tab[(i + 0x4000u) & 0xFFFFu];
}

// y = x * (u - j v): removes a carrier at +freq; advances the phase.
inline cf32 nco_derotate(nco* o, const float* tab, cf32 x) {
  float v, u;
  nco_sincos(tab, o->phase, &v, &u);
  o->phase += o->inc;
  return {x.re * u + x.im * v, x.im * u - x.re * v};
}

// y = x * (u + j v): applies a carrier at +freq; advances the phase.
inline cf32 nco_rotate(nco* o, const float* tab, cf32 x) {
  float v, u;
  nco_sincos(tab, o->phase, &v, &u);
  o->phase += o->inc;
  return {u * x.re - v * x.im, u * x.im + v * x.re};
}
