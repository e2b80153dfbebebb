// O(1) sliding-window (boxcar) mean of cf32 samples with an output gain: one subtraction,
// one addition and one multiply per sample whatever the window length. The whole object
// is one fixed 560-byte record; its state payload holds every field of it, in record order.
#pragma once
#include <cstddef>

#include "common/sn.hpp"

constexpr uint64_t BOXCAR_MAX_LEN = 64;

struct boxcar {
  uint64_t len;      // window length, 1 .. BOXCAR_MAX_LEN
  uint64_t pos;      // ring index of the sample that leaves the window next
  double inv_len;    // 1 / len
  double gain;       // output gain
  float scale;       // gain * inv_len, rounded to single
  cf32 acc;          // running sum of ring[0 .. len-1], updated incrementally
  cf32 ring[BOXCAR_MAX_LEN];
  uint8_t padding[4];
};
static_assert(sizeof(boxcar) == 560, "boxcar record is 560 bytes");
static_assert(offsetof(boxcar, inv_len) == 16 && offsetof(boxcar, gain) == 24 && offsetof(boxcar, scale) == 32 &&
                  offsetof(boxcar, acc) == 36 && offsetof(boxcar, ring) == 44 && offsetof(boxcar, padding) == 556,
              "boxcar field offsets");

// len in 1 .. 64; null otherwise or when memory is short.
boxcar* boxcar_create(uint64_t len, double gain) noexcept;
void boxcar_destroy(boxcar* b) noexcept;
void boxcar_reset(boxcar* b) noexcept;
cf32 boxcar_step(boxcar* b, cf32 x) noexcept;
void boxcar_steps(boxcar* b, const cf32* x, cf32* y, size_t n) noexcept;
// Sets gain and recomputes scale; the window is untouched.
void boxcar_set_gain(boxcar* b, double gain) noexcept;
uint64_t boxcar_len(const boxcar* b) noexcept;
double boxcar_gain(const boxcar* b) noexcept;

// State: "BOXC" v1, 576 bytes; payload len, pos, inv_len, gain, scale, acc, ring, 4 zero
// bytes (the record's fields in order, so a restore also sets len, gain, inv_len and scale).
// A restore refuses a payload whose len or pos would fall outside the ring.
constexpr size_t BOXCAR_STATE_SIZE = 16 + 8 + 8 + 8 + 8 + 4 + 8 + 8 * BOXCAR_MAX_LEN + 4;
size_t boxcar_state_size(const boxcar* b) noexcept;
void boxcar_get_state(const boxcar* b, void* dst) noexcept;
int boxcar_set_state(boxcar* b, const void* src) noexcept;
