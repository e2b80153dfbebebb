// The CCSDS (255,223) Reed-Solomon codec: a published known-answer vector, the codeword
// property checked with an independent bitwise GF(2^8) multiply, and repair of random
// error patterns with the exact symbol count.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "sig/rs.hpp"

namespace {

// Shift-and-add multiply modulo x^8 + x^7 + x^2 + x + 1: shares nothing with the codec's tables.
uint8_t gf_mul(uint8_t a, uint8_t b) {
  // x holds a·x^i reduced after each shift, and r collects those terms for every set bit i of b.
  unsigned r = 0, x = a;
  for (int i = 0; i < 8; ++i) {
    if (b & (1u << i)) r ^= x;
    x <<= 1;
    // 0x187 is the field polynomial including its x^8 term, so the XOR clears bit 8 and folds it
    // into the low bits.
    if (x & 0x100) x ^= 0x187;
  }
  return uint8_t(r);
}
// Repeated multiplication, e times; e = 0 gives 1.
uint8_t gf_pow(uint8_t a, unsigned e) {
  uint8_t r = 1;
  while (e--) r = gf_mul(r, a);
  return r;
}

// Every root (alpha^11)^j, j = 112..143, of a conventional-basis codeword is a zero.
bool is_codeword(const uint8_t* dual) {
  // alpha is 2, so gamma = alpha^11.
  const uint8_t gamma = gf_pow(2, 11);
  for (unsigned j = 112; j < 144; ++j) {
    const uint8_t x = gf_pow(gamma, j);
    uint8_t acc = 0;
    // Horner's rule starting at n = 0, so dual[0] is the highest-degree coefficient; each symbol
    // is converted to the conventional basis first.
    for (int n = 0; n < RS_N; ++n) acc = uint8_t(gf_mul(acc, x) ^ rs_dual_to_conv(dual[n]));
    if (acc != 0) return false;
  }
  return true;
}

TEST(ReedSolomon, KnownAnswerVector) {
  uint8_t cw[RS_N];
  for (int i = 0; i < RS_K; ++i) cw[i] = uint8_t(i);
  // Writes the RS_N - RS_K check bytes right after the data 0, 1, ..., RS_K - 1.
  rs_encode(cw, cw + RS_K);
  // Fixed expected values for the first and last eight check bytes.
  const uint8_t first[8] = {0x4f, 0xfb, 0x92, 0xdd, 0x55, 0x7e, 0xc6, 0x7f};
  const uint8_t last[8] = {0x93, 0xd0, 0x41, 0x88, 0x26, 0x57, 0x86, 0x51};
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(cw[RS_K + i], first[i]) << "check byte " << i;
    EXPECT_EQ(cw[RS_N - 8 + i], last[i]) << "check byte " << 24 + i;
  }
  EXPECT_TRUE(is_codeword(cw));
}

TEST(ReedSolomon, BasisConversionIsALinearBijection) {
  std::vector<int> seen(256, 0);
  for (int v = 0; v < 256; ++v) {
    const uint8_t d = rs_conv_to_dual(uint8_t(v));
    ++seen[d];
    // The round trip must give back v, and seen must count each dual value once.
    EXPECT_EQ(rs_dual_to_conv(d), v);
    // Linearity, conv(v ^ w) = conv(v) ^ conv(w), checked on w = 0, 17, ..., 255.
    for (int w = 0; w < 256; w += 17) EXPECT_EQ(rs_conv_to_dual(uint8_t(v ^ w)), d ^ rs_conv_to_dual(uint8_t(w)));
  }
  for (int d = 0; d < 256; ++d) EXPECT_EQ(seen[d], 1);
}

TEST(ReedSolomon, EncodesCodewordsAndZeroDataGivesZeroCheck) {
  std::mt19937 rng(7);
  for (int t = 0; t < 20; ++t) {
    uint8_t cw[RS_N];
    for (int i = 0; i < RS_K; ++i) cw[i] = uint8_t(rng());
    rs_encode(cw, cw + RS_K);
    EXPECT_TRUE(is_codeword(cw));
    // A valid codeword decodes with 0 corrections.
    EXPECT_EQ(rs_decode(cw), 0);
  }
  uint8_t z[RS_N] = {};
  // The check area is prefilled so the test shows that encode overwrites it with zeros.
  std::memset(z + RS_K, 0xAA, RS_NROOTS);
  rs_encode(z, z + RS_K);
  for (int i = RS_K; i < RS_N; ++i) EXPECT_EQ(z[i], 0);
}

TEST(ReedSolomon, RepairsUpTo16ErrorsWithExactCount) {
  std::mt19937 rng(11);
  for (int t = 0; t < 600; ++t) {
    uint8_t tx[RS_N], rx[RS_N];
    for (int i = 0; i < RS_K; ++i) tx[i] = uint8_t(rng());
    rs_encode(tx, tx + RS_K);
    std::memcpy(rx, tx, RS_N);
    // Error counts cycle 0 to 16 over the trials.
    const int ne = t % 17;
    for (int e = 0; e < ne;) {
      const int p = int(rng() % RS_N);
      // Skips positions already hit, so there are exactly ne distinct symbol errors.
      if (rx[p] != tx[p]) continue;
      rx[p] ^= uint8_t(1 + rng() % 255);
      ++e;
    }
    // The decoder must return the number of symbols it corrected and restore the sent word.
    ASSERT_EQ(rs_decode(rx), ne) << "trial " << t;
    ASSERT_EQ(std::memcmp(rx, tx, RS_N), 0) << "trial " << t;
  }
}

TEST(ReedSolomon, BeyondCapacityLeavesWordAsReceivedOrLandsOnACodeword) {
  std::mt19937 rng(13);
  int refused = 0;
  for (int t = 0; t < 300; ++t) {
    uint8_t tx[RS_N], rx[RS_N], keep[RS_N];
    for (int i = 0; i < RS_K; ++i) tx[i] = uint8_t(rng());
    rs_encode(tx, tx + RS_K);
    std::memcpy(rx, tx, RS_N);
    // 17 to 56 errors, all beyond correction.
    const int ne = 17 + int(rng() % 40);
    for (int e = 0; e < ne;) {
      const int p = int(rng() % RS_N);
      if (rx[p] != tx[p]) continue;
      rx[p] ^= uint8_t(1 + rng() % 255);
      ++e;
    }
    std::memcpy(keep, rx, RS_N);
    const int rc = rs_decode(rx);
    if (rc < 0) {
      ++refused;
      // A refusal must leave the word exactly as received.
      ASSERT_EQ(std::memcmp(rx, keep, RS_N), 0);
    } else {
      // A miscorrection is only possible onto another codeword, never to garbage.
      ASSERT_LE(rc, RS_T);
      ASSERT_TRUE(is_codeword(rx));
    }
  }
  // More than 290 of the 300 trials must be refused.
  EXPECT_GT(refused, 290);
}

TEST(ReedSolomon, StridedCodewordsMatchContiguousOnes) {
  std::mt19937 rng(17);
  const size_t I = 5;
  std::vector<uint8_t> block(I * RS_N);
  for (auto& b : block) b = uint8_t(rng());
  // Codeword j uses bytes j, j + I, j + 2I, ..., with its check bytes starting at I·RS_K + j,
  // hence stride I.
  for (size_t j = 0; j < I; ++j) rs_encode(block.data() + j, block.data() + I * RS_K + j, I);
  for (size_t j = 0; j < I; ++j) {
    uint8_t cw[RS_N];
    for (int n = 0; n < RS_N; ++n) cw[n] = block[n * I + j];
    EXPECT_TRUE(is_codeword(cw));
  }
  // Two symbol errors (3 and 200), both in codeword 2.
  block[3 * I + 2] ^= 0x5A;
  block[200 * I + 2] ^= 0x01;
  EXPECT_EQ(rs_decode(block.data() + 2, I), 2);
  // Codeword 1 is clean.
  EXPECT_EQ(rs_decode(block.data() + 1, I), 0);
}

TEST(ReedSolomon, ConcurrentUseAgrees) {
  uint8_t ref[RS_N];
  for (int i = 0; i < RS_K; ++i) ref[i] = uint8_t(3 * i);
  rs_encode(ref, ref + RS_K);
  std::vector<std::thread> th;
  std::vector<int> good(4, 0);
  for (int k = 0; k < 4; ++k)
    th.emplace_back([&, k] {
      int ok = 1;
      for (int r = 0; r < 200; ++r) {
        uint8_t cw[RS_N];
        std::memcpy(cw, ref, RS_N);
        cw[(r * 7 + k) % RS_N] ^= 0x11;
        // ok stays 1 only if every decode reports one correction and restores ref.
        ok &= rs_decode(cw) == 1 && std::memcmp(cw, ref, RS_N) == 0;
      }
      good[k] = ok;
    });
  for (auto& t : th) t.join();
  for (int k = 0; k < 4; ++k) EXPECT_EQ(good[k], 1);
}

}  // namespace
