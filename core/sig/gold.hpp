// Gold code generator: two Fibonacci shift registers of the same length stepped in
// lock-step, each chip the XOR of their top stages. With a preferred pair of tap masks,
// the first register's seed picks the member of the family. The defaults (gold.cpp's
// GOLD_DEFAULT_*) are the CCSDS command-link pair with the Register A seed of code 365.
// Stage k of the usual numbering is bit k - 1; stage `length` is the output stage.
#pragma once
#include "common/sn.hpp"
#include "sig/lfsr8.hpp"

constexpr uint64_t GOLD_DEFAULT_TAPS_A = 934;  // 0x3A6: stages 2, 3, 6, 8, 9, 10
constexpr uint64_t GOLD_DEFAULT_SEED_A = 350;
constexpr uint64_t GOLD_DEFAULT_TAPS_B = 567;  // 0x237: stages 1, 2, 3, 5, 6, 10
constexpr uint64_t GOLD_DEFAULT_SEED_B = 73;   // stages 1, 4, 7
constexpr uint32_t GOLD_DEFAULT_LENGTH = 10;

struct gold {
  uint64_t reg_a, reg_b;    // live registers
  uint64_t taps_a, taps_b;  // feedback taps (bit k: stage k + 1), masked
  uint64_t seed_a, seed_b;  // what gold_reset reloads (masked)
  uint64_t mask;            // 2^length - 1
  uint32_t length;          // 1..64
  sn::detail::lfsr8 blk_a, blk_b;  // eight-chip tables of each register for gold_generate
  // Each register's output stream obeys x[t] = XOR of x[t - 1 - k] over its tap bits k from
  // chip `length` on: long requests fill both streams in bulk and XOR them.
  sn::detail::lfsr_rec rec_a, rec_b;
};

// length 1..64, seeds non-zero as given (masked afterwards); null otherwise or when memory
// is short.
gold* gold_create(uint64_t taps_a, uint64_t seed_a, uint64_t taps_b, uint64_t seed_b, uint32_t length) noexcept;
void gold_destroy(gold* g) noexcept;
void gold_reset(gold* g) noexcept;
// Writes min(n, cap) chips (bytes 0/1); returns the count written.
size_t gold_generate(gold* g, size_t n, uint8_t* out, size_t cap) noexcept;
size_t gold_max_out(const gold* g) noexcept;  // 0: no bound

// State: "GOLD" v1, 32 bytes, payload reg_a then reg_b.
size_t gold_state_size(const gold* g) noexcept;
void gold_get_state(const gold* g, void* dst) noexcept;
int gold_set_state(gold* g, const void* src) noexcept;

// One chip: XOR of the top stages, then both registers shift up with their feedback.
inline uint32_t gold_step(gold* g) {
  const uint32_t sh = g->length - 1;
  const uint32_t out = uint32_t(((g->reg_a ^ g->reg_b) >> sh) & 1u);
  const uint64_t pa = uint64_t(__builtin_parityll(g->reg_a & g->taps_a));
  const uint64_t pb = uint64_t(__builtin_parityll(g->reg_b & g->taps_b));
  g->reg_a = ((g->reg_a << 1) | pa) & g->mask;
  g->reg_b = ((g->reg_b << 1) | pb) & g->mask;
  return out;
}
