#include "sig/crc16.hpp"

#include <cstring>

namespace {

// tab[k][x]: CRC register contribution of byte x followed by k zero bytes (from a zero
// register), so eight packed bytes are folded with eight independent lookups.
struct crc_tables {
  uint16_t t[8][256];
  crc_tables() {
    for (uint32_t x = 0; x < 256; ++x) {
      uint32_t c = x << 8;
      for (int b = 0; b < 8; ++b) c = (c & 0x8000u) ? ((c << 1) ^ 0x1021u) : (c << 1);
      t[0][x] = uint16_t(c);
    }
    for (int k = 1; k < 8; ++k)
      for (uint32_t x = 0; x < 256; ++x) {
        const uint16_t p = t[k - 1][x];
        t[k][x] = uint16_t((p << 8) ^ t[0][p >> 8]);
      }
  }
};

const crc_tables& tables() {
  static const crc_tables tabs;
  return tabs;
}

// Eight unpacked bits (bit 0 of each byte) to one byte, first element in the top bit.
// Each bit lands on its own position of the product, so no carries disturb the top byte.
inline uint32_t pack8(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return uint32_t(((v & 0x0101010101010101ull) * 0x8040201008040201ull) >> 56);
}

}  // namespace

uint16_t crc16_bits(const uint8_t* bits, size_t n) noexcept {
  uint32_t crc = 0xFFFFu;
  size_t i = 0;
  if (n >= 64) {
    const auto& T = tables().t;
    for (; i + 64 <= n; i += 64) {
      const uint8_t* p = bits + i;
      const uint32_t b0 = pack8(p) ^ (crc >> 8), b1 = pack8(p + 8) ^ (crc & 0xFFu);
      crc = T[7][b0] ^ T[6][b1] ^ T[5][pack8(p + 16)] ^ T[4][pack8(p + 24)] ^ T[3][pack8(p + 32)] ^
            T[2][pack8(p + 40)] ^ T[1][pack8(p + 48)] ^ T[0][pack8(p + 56)];
    }
  }
  // The tail bit by bit, exactly as the register is defined.
  for (; i < n; ++i) {
    const uint32_t fb = (bits[i] & 1u) ^ (crc >> 15);
    crc = (crc << 1) & 0xFFFFu;
    if (fb) crc ^= 0x1021u;
  }
  return uint16_t(crc);
}
