/*
 * Keeps a running complex sum of the last len samples in a fixed ring, so each step adds the new
 * sample, subtracts the one it overwrites and scales by gain/len. boxcar_step and boxcar_steps
 * share pos and acc and can be interleaved freely. State save and restore copy every record field
 * through a tagged blob.
 */
#include "filter/boxcar.hpp"

#include "common/blob.hpp"

boxcar* boxcar_create(uint64_t len, double gain) noexcept {
  if (len == 0 || len > BOXCAR_MAX_LEN) return nullptr;
  // calloc zeroes acc, pos and ring, so early outputs average with zeros: len 4, gain 1, first
  // input 4 gives 1.
  boxcar* b = static_cast<boxcar*>(std::calloc(1, sizeof(boxcar)));
  if (!b) return nullptr;
  b->len = len;
  b->inv_len = 1.0 / double(len);
  boxcar_set_gain(b, gain);
  return b;
}

void boxcar_destroy(boxcar* b) noexcept { std::free(b); }

void boxcar_reset(boxcar* b) noexcept {
  // Only the window is cleared; len, gain, inv_len and scale stay.
  b->pos = 0;
  b->acc = {0.f, 0.f};
  std::memset(b->ring, 0, sizeof(b->ring));
}

void boxcar_set_gain(boxcar* b, double gain) noexcept {
  b->gain = gain;
  b->scale = float(gain * b->inv_len);
}

cf32 boxcar_step(boxcar* b, cf32 x) noexcept {
  b->acc += x - b->ring[b->pos];
  b->ring[b->pos] = x;
  // pos wraps at len, so ring entries at or beyond len are never read or written.
  if (++b->pos == b->len) b->pos = 0;
  return b->scale * b->acc;
}

void boxcar_steps(boxcar* b, const cf32* x, cf32* y, size_t n) noexcept {
  // Same arithmetic as boxcar_step with the record's fields held in registers.
  cf32 acc = b->acc;
  const float scale = b->scale;
  const uint64_t len = b->len;
  uint64_t pos = b->pos;
  cf32* ring = b->ring;
  size_t i = 0;
  while (i < n) {
    // Run to the end of the ring without a wrap test per sample.
    size_t run = len - pos;
    // Example: len 8, pos 6, n 5 gives a run of 2, a wrap to 0, then a run of 3.
    if (run > n - i) run = n - i;
    for (size_t k = 0; k < run; ++k) {
      const cf32 v = x[i + k];
      acc.re += v.re - ring[pos + k].re;
      acc.im += v.im - ring[pos + k].im;
      ring[pos + k] = v;
      y[i + k] = {scale * acc.re, scale * acc.im};
    }
    i += run;
    pos += run;
    if (pos == len) pos = 0;
  }
  b->acc = acc;
  b->pos = pos;
}

uint64_t boxcar_len(const boxcar* b) noexcept { return b->len; }
double boxcar_gain(const boxcar* b) noexcept { return b->gain; }

size_t boxcar_state_size(const boxcar*) noexcept { return BOXCAR_STATE_SIZE; }

void boxcar_get_state(const boxcar* b, void* dst) noexcept {
  sn::blob_writer w(dst, "BOXC", 1, BOXCAR_STATE_SIZE);
  w.put(b->len).put(b->pos).put(b->inv_len).put(b->gain).put(b->scale).put(b->acc.re).put(b->acc.im);
  for (const cf32& v : b->ring) w.put(v.re).put(v.im);
  w.put(uint32_t(0));
}

int boxcar_set_state(boxcar* b, const void* src) noexcept {
  sn::blob_reader r(src, "BOXC", 1, BOXCAR_STATE_SIZE);
  if (!r.ok()) return SN_EINVAL;
  // Decoding into a temporary leaves b unchanged when the payload is refused.
  boxcar v{};
  r.get(v.len).get(v.pos).get(v.inv_len).get(v.gain).get(v.scale).get(v.acc.re).get(v.acc.im);
  for (cf32& x : v.ring) r.get(x.re).get(x.im);
  r.get<uint32_t>();
  // len and pos index the ring: a payload that would put them outside it is refused.
  if (!r.ok() || v.len == 0 || v.len > BOXCAR_MAX_LEN || v.pos >= v.len) return SN_EINVAL;
  *b = v;
  return SN_OK;
}
