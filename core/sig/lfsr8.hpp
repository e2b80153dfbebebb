// Fast chips for the shift registers (PN and Gold), two ways.
// lfsr8: eight chips per step. A register of L <= 64 bits advanced eight times is a linear
// map over GF(2): both the register eight chips later and the eight chips emitted are XORs
// of the images of its set bits. Tabulating the images per byte of the register turns
// eight serial steps into ceil(L/8) lookups. The tables are derived from the one-chip rule
// itself, so the block path cannot drift from it.
// lfsr_rec / lfsr_fill / lfsr_next: long runs. A register's chip stream obeys a linear
// recurrence x[t] = XOR of x[t - lag] once `width` chips exist, so after a short head made
// by the tables the rest follows from XORs of earlier stretches of the output, many chips
// at a time.
#pragma once
#include <algorithm>

#include "common/sn.hpp"

namespace sn::detail {

struct lfsr8_entry {
  uint64_t next;   // register image after eight chips
  uint64_t chips;  // the eight chips, chip j in byte j (little-endian), each 0 or 1
};

class lfsr8 {
 public:
  // step(reg) returns one output bit and advances reg. False when memory is short.
  template <class Step>
  bool build(uint32_t length, Step step) noexcept {
    nbytes_ = (length + 7) / 8;
    if (!tab_.alloc(size_t(nbytes_) * 256)) return false;
    for (uint32_t b = 0; b < nbytes_; ++b) {
      lfsr8_entry* t = tab_.data() + size_t(b) * 256;
      lfsr8_entry img[8];
      for (uint32_t k = 0; k < 8; ++k) {
        img[k] = {0, 0};
        const uint32_t bit = 8 * b + k;
        if (bit >= length) continue;
        uint64_t r = uint64_t(1) << bit;
        for (uint32_t j = 0; j < 8; ++j) img[k].chips |= uint64_t(step(r) & 1u) << (8 * j);
        img[k].next = r;
      }
      t[0] = {0, 0};
      for (uint32_t x = 1; x < 256; ++x) {
        const uint32_t low = uint32_t(__builtin_ctz(x));
        const lfsr8_entry& rest = t[x & (x - 1)];
        t[x] = {rest.next ^ img[low].next, rest.chips ^ img[low].chips};
      }
    }
    return true;
  }

  // Advances reg by eight chips and returns them packed as in lfsr8_entry::chips.
  inline uint64_t advance(uint64_t& reg) const {
    const lfsr8_entry* t = tab_.data();
    uint64_t next = 0, chips = 0;
    const uint64_t r = reg;
    for (uint32_t b = 0; b < nbytes_; ++b, t += 256) {
      const lfsr8_entry& e = t[(r >> (8 * b)) & 0xFFu];
      next ^= e.next;
      chips ^= e.chips;
    }
    reg = next;
    return chips;
  }

 private:
  abuf<lfsr8_entry> tab_;
  uint32_t nbytes_ = 0;
};

// The recurrence of one register's chip stream: x[t] = XOR of x[t - lag[i]] for every chip
// t >= width counted from the register's load (the first `width` chips are the register
// itself, which the recurrence need not describe: a feedback without the top stage has a
// longest lag below the width, and the early chips are then a transient).
struct lfsr_rec {
  uint8_t lag[64];
  uint32_t nlags = 0;
  uint32_t width = 0;
  uint32_t lo = 64, hi = 0;  // shortest and longest lag

  // lag in 1..64; each distinct lag once.
  void add(uint32_t l) {
    lag[nlags++] = uint8_t(l);
    lo = l < lo ? l : lo;
    hi = l > hi ? l : hi;
  }
};

// Chips the tables make before the recurrence takes over: at least the longest lag and
// the width, whatever the register.
constexpr size_t LFSR_HEAD = 64;

// dst[0, m) = XOR over k < nsrc of (dst - back[k] * step)[0, m), every back[k] * step >= m
// so no source overlaps dst. 64 chips at a time are XORed across all sources in registers
// (one store per chip instead of one per source); the last m % 64 chip by chip.
inline void lfsr_xor_sources(uint8_t* dst, const uint8_t* back, uint32_t nsrc, size_t step, size_t m) {
  typedef uint64_t v2 __attribute__((vector_size(16)));
  const auto ld = [](const uint8_t* q) {
    v2 v;
    std::memcpy(&v, q, 16);
    return v;
  };
  size_t off[64];
  for (uint32_t k = 0; k < nsrc; ++k) off[k] = size_t(back[k]) * step;
  size_t i = 0;
  for (; i + 64 <= m; i += 64) {
    const uint8_t* q = dst + i - off[0];
    v2 a0 = ld(q), a1 = ld(q + 16), a2 = ld(q + 32), a3 = ld(q + 48);
    for (uint32_t k = 1; k < nsrc; ++k) {
      q = dst + i - off[k];
      a0 ^= ld(q);
      a1 ^= ld(q + 16);
      a2 ^= ld(q + 32);
      a3 ^= ld(q + 48);
    }
    std::memcpy(dst + i, &a0, 16);
    std::memcpy(dst + i + 16, &a1, 16);
    std::memcpy(dst + i + 32, &a2, 16);
    std::memcpy(dst + i + 48, &a3, 16);
  }
  for (; i < m; ++i) {
    uint8_t v = 0;
    for (uint32_t k = 0; k < nsrc; ++k) v ^= dst[i - off[k]];
    dst[i] = v;
  }
}

// buf[i] is chip base + i of a stream obeying `rec`; buf[0, filled) is known, with
// base + filled >= width and filled >= LFSR_HEAD. Fills buf[filled, to) by the recurrence.
// Squaring the characteristic polynomial 2^j times gives the same recurrence on lags scaled
// by s = 2^j, so a block of s times the shortest lag follows from a few XORs of earlier
// stretches (never overlapping the block being written). Because the plain recurrence only
// holds from chip `width` on, the s-fold one holds from chip width + (s - 1) * hi on; and
// its sources reach hi * s chips back, which must still lie inside buf.
inline void lfsr_fill(const lfsr_rec& rec, uint8_t* buf, size_t base, size_t filled, size_t to) {
  if (filled >= to) return;
  if (rec.nlags == 0) {  // no feedback: zeros once the register has been shifted out
    std::memset(buf + filled, 0, to - filled);
    return;
  }
  const size_t hi = rec.hi, lo = rec.lo;
  size_t step = 1;
  while (filled < to) {
    while (rec.width + hi * (step * 2 - 1) <= base + filled && hi * step * 2 <= filled) step *= 2;
    const size_t m = std::min(lo * step, to - filled);
    lfsr_xor_sources(buf + filled, rec.lag, rec.nlags, step, m);
    filled += m;
  }
}

// The `count` (<= 64) chips that follow `end`, from the recurrence; end[-LFSR_HEAD, 0) must
// be known chips at or beyond chip `width` of the stream, so the recurrence holds for all.
inline void lfsr_next(const lfsr_rec& rec, const uint8_t* end, uint8_t* next, uint32_t count) {
  uint8_t win[LFSR_HEAD + 64];
  std::memcpy(win, end - LFSR_HEAD, LFSR_HEAD);
  for (uint32_t t = 0; t < count; ++t) {
    uint8_t v = 0;
    for (uint32_t i = 0; i < rec.nlags; ++i) v ^= win[LFSR_HEAD + t - rec.lag[i]];
    win[LFSR_HEAD + t] = v;
  }
  std::memcpy(next, win + LFSR_HEAD, count);
}

}  // namespace sn::detail
