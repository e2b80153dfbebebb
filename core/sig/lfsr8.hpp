// Eight chips per step for the shift registers. A register of L <= 64 bits advanced eight
// times is a linear map over GF(2): both the register eight chips later and the eight
// chips emitted are XORs of the images of its set bits. Tabulating the images per byte of
// the register turns eight serial steps into ceil(L/8) lookups. The tables are derived
// from the one-chip rule itself, so the block path cannot drift from it.
#pragma once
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

}  // namespace sn::detail
