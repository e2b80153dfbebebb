// Halfband decimate-by-2 over cf32: inputs arrive in pairs, the first of each pair goes to
// ring A and the second to ring B, and each completed pair yields one output from the 18
// odd-phase taps over ring B and the centre tap over ring A. A pair split across calls keeps
// its first sample pending (already in ring A). The cascade's cheap stage for decimations of
// 2 and 4.
#pragma once
#include "common/sn.hpp"

constexpr size_t HBDC_TABLE_LEN = 19;
constexpr size_t HBDC_RING = 32;  // positions per ring (each stored twice)
constexpr size_t HBDC_STATE_SIZE = 44 + 32 * HBDC_RING;

// The halfband table (unscaled): 18 symmetric values then 0; sum 1.000562.
extern const float HBDC_TABLE[HBDC_TABLE_LEN];

struct alignas(64) hbdc {  // on cache lines of its own (no false sharing between threads)
  float taps[HBDC_TABLE_LEN];  // the table times 0.5
  uint32_t n;                  // table length, 19
  uint32_t centre;             // n >> 1
  uint32_t even;               // even-length flag, 0
  uint64_t wa, wb;             // ring positions of the newest sample, 0 .. HBDC_RING - 1
  uint32_t pending;            // the first sample of a pair has arrived (and is in ring A)
  cf32 first;                  // that sample
  cf32 ra[2 * HBDC_RING];      // first samples, newest at wa (and wa + HBDC_RING)
  cf32 rb[2 * HBDC_RING];      // second samples, newest at wb (and wb + HBDC_RING)
};

hbdc* hbdc_create() noexcept;  // null only when memory is short
void hbdc_destroy(hbdc* h) noexcept;
void hbdc_reset(hbdc* h) noexcept;  // positions, pending flag and both rings cleared

// One input; returns 1 and writes *y when it completes a pair, else 0.
inline int hbdc_step(hbdc* h, cf32 x, cf32* y) noexcept {
  constexpr uint64_t mask = HBDC_RING - 1;
  if (!h->pending) {
    // The first sample of a pair goes to ring A now (and is kept as the pending sample).
    h->pending = 1;
    h->first = x;
    h->wa = (h->wa - 1) & mask;
    h->ra[h->wa] = x;
    h->ra[h->wa + HBDC_RING] = x;
    return 0;
  }
  h->pending = 0;
  h->wb = (h->wb - 1) & mask;
  h->rb[h->wb] = x;  // both copies from the value (no store-to-load wait)
  h->rb[h->wb + HBDC_RING] = x;
  // y = 0.5 x[2m - 18] + sum_k 0.5 t_k x[2m - 1 - 2k]: the second samples of the 18 previous
  // pairs (ring B ages 1 .. 18; the symmetric taps are folded) and the first sample of the
  // pair nine back (ring A age 9).
  const cf32* b = h->rb + h->wb + 1;
  const float* t = h->taps;
  // Three partial sums over the folded taps k = 0, 3, 6 / 1, 4, 7 / 2, 5, 8, each in k order.
  float pr[3], pi[3];
  for (int j = 0; j < 3; ++j) {
    float ar = 0.0f, ai = 0.0f;
    for (int k = j; k < 9; k += 3) {
      ar = ar + t[k] * (b[k].re + b[17 - k].re);
      ai = ai + t[k] * (b[k].im + b[17 - k].im);
    }
    pr[j] = ar;
    pi[j] = ai;
  }
  const cf32 c = h->ra[h->wa + 9];
  y->re = (pr[0] + pr[1]) + (pr[2] + 0.5f * c.re);
  y->im = (pi[0] + pi[1]) + (pi[2] + 0.5f * c.im);
  return 1;
}

// State: "HBDC" v1, 1068 bytes: ring A position, ring B position (8 bytes each), pending
// flag (4), pending sample (8), ring A, ring B (2*HBDC_RING cf32 each). A restore refuses
// (-4, nothing changed) a ring position outside the ring.
size_t hbdc_state_size(const hbdc* h) noexcept;
void hbdc_get_state(const hbdc* h, void* dst) noexcept;
int hbdc_set_state(hbdc* h, const void* src) noexcept;
