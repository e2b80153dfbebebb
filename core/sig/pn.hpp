// PN register: a linear-feedback shift register that emits one chip (byte 0 or 1) per step,
// as a right-shift Galois register or as the Fibonacci register built from the same
// polynomial. Bit 0 is the output stage in both forms. A primitive polynomial gives a
// maximal-length sequence of period 2^length - 1; sig_synth_mls_poly supplies one for every
// length 2..64. The synthesizer and the frame builder step it with pn_step.
#pragma once
#include "common/sn.hpp"
#include "sig/lfsr8.hpp"

constexpr uint32_t PN_GALOIS = 0;
constexpr uint32_t PN_FIBONACCI = 1;

struct pn {
  uint64_t poly;      // Galois feedback polynomial, masked to the width
  uint64_t seed;      // what pn_reset reloads (masked)
  uint64_t reg;       // live register
  uint64_t mask;      // 2^length - 1 (all ones for 64)
  uint64_t fib_taps;  // Fibonacci taps ((poly << 1) | 1) & mask
  uint32_t lfsr;      // PN_GALOIS or PN_FIBONACCI
  uint32_t top;       // length - 1: where the Fibonacci feedback enters
  sn::detail::lfsr8 blk;  // eight-chip tables for pn_generate
  // The chip stream's recurrence (lags 1..length, holding from chip `length` on whatever
  // the register holds): long requests are filled from it in bulk.
  sn::detail::lfsr_rec rec;
};

// poly: Galois polynomial (masked to the width); seed: initial register, must be non-zero
// as given (it is masked afterwards, so a seed with no bits inside the width yields an
// all-zero register); length: 1..64; lfsr: PN_FIBONACCI selects Fibonacci, anything else
// Galois. Null on a bad length or seed, or when memory is short.
pn* pn_create(uint64_t poly, uint64_t seed, uint32_t length, uint32_t lfsr) noexcept;
void pn_destroy(pn* p) noexcept;
void pn_reset(pn* p) noexcept;
// Writes min(n, cap) chips (bytes 0/1) to out; returns the count written.
size_t pn_generate(pn* p, size_t n, uint8_t* out, size_t cap) noexcept;
// No bound on a request: 0.
size_t pn_max_out(const pn* p) noexcept;

// State: "PN__" v1, 24 bytes, payload the live register.
size_t pn_state_size(const pn* p) noexcept;
void pn_get_state(const pn* p, void* dst) noexcept;
int pn_set_state(pn* p, const void* src) noexcept;

// Maximal-length Galois polynomial for a register of n bits, n in 2..64; 0 otherwise.
uint64_t sig_synth_mls_poly(uint32_t n) noexcept;

// One chip: returns the output bit (bit 0) and advances the register.
inline uint32_t pn_step(pn* p) {
  const uint64_t r = p->reg;
  const uint32_t out = uint32_t(r & 1u);
  if (p->lfsr == PN_FIBONACCI) {
    const uint64_t fb = uint64_t(__builtin_parityll(r & p->fib_taps));
    p->reg = (r >> 1) | (fb << p->top);
  } else {
    p->reg = ((r >> 1) ^ (p->poly & (0 - uint64_t(out)))) & p->mask;
  }
  return out;
}
