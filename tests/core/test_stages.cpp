// Frame stage kernels on their own: CRC trailer, interleaved Reed-Solomon accounting,
// both randomisers, the convolutional code against a direct shift-register encoder, and
// the block interleaver permutation.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "sig/crc16.hpp"
#include "sig/stages.hpp"

namespace {

// Puts kind, depth and unit into the first, fourth and fifth fields, sets the third field to 1 and
// every other field to 0.
sig_stage_t stage(uint32_t kind, uint32_t depth = 0, uint32_t unit = 0) { return {kind, 0, 1, depth, unit, 0, 0}; }

// One bit per byte, most significant bit first.
std::vector<uint8_t> unpack(const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> bits;
  for (uint8_t b : bytes)
    for (int k = 7; k >= 0; --k) bits.push_back((b >> k) & 1);
  return bits;
}
// The inverse of unpack; callers pass a bit count that is a multiple of 8.
std::vector<uint8_t> pack(const uint8_t* bits, size_t n) {
  std::vector<uint8_t> bytes(n / 8);
  for (size_t i = 0; i < n; ++i) bytes[i / 8] = uint8_t(bytes[i / 8] | ((bits[i] & 1) << (7 - i % 8)));
  return bytes;
}

TEST(StageCrc, WritesTrailerAndDetectsFlips) {
  std::vector<uint8_t> bits = {1, 0, 1, 1, 0, 0, 1, 0};
  // The CRC of the 8 data bits, computed directly, is what the stage must write.
  const uint16_t want = crc16_bits(bits.data(), 8);
  // 16 zero bits appended for the trailer.
  bits.resize(24, 0);
  const sig_stage_t st = stage(STAGE_CRC16);
  ASSERT_EQ(sig_crc16_apply(&st, bits.data(), 24, nullptr), 0);
  uint16_t got = 0;
  // Reads the trailer back most significant bit first.
  for (int i = 8; i < 24; ++i) got = uint16_t((got << 1) | bits[i]);
  EXPECT_EQ(got, want);
  sig_stage_result_t r;
  ASSERT_EQ(sig_crc16_undo(&st, bits.data(), 24, &r, nullptr), 0);
  EXPECT_EQ(r.units, 1u);
  EXPECT_EQ(r.ok, 1u);
  // Every single flip, in the data or in the trailer, must be caught.
  for (int i = 0; i < 24; ++i) {
    auto b = bits;
    b[i] ^= 1;
    ASSERT_EQ(sig_crc16_undo(&st, b.data(), 24, &r, nullptr), 0);
    EXPECT_EQ(r.ok, 0u) << "flip " << i;
  }
  // A 16-bit span, trailer only, is refused by both.
  EXPECT_NE(sig_crc16_apply(&st, bits.data(), 16, nullptr), 0);
  EXPECT_NE(sig_crc16_undo(&st, bits.data(), 16, &r, nullptr), 0);
}

class StageRs : public ::testing::TestWithParam<uint32_t> {};

TEST_P(StageRs, RepairsEveryCodewordWithExactAccounting) {
  const uint32_t I = GetParam();
  const sig_stage_t st = stage(STAGE_RS, I);
  std::mt19937 rng(100 + I);
  // I·255 bytes; encoding keeps the first I·223 bytes as data.
  std::vector<uint8_t> bytes(size_t(I) * 255);
  for (auto& b : bytes) b = uint8_t(rng());
  auto bits = unpack(bytes);
  ASSERT_EQ(sig_rs_apply(&st, bits.data(), bits.size(), nullptr), 0);
  const auto tx = bits;
  // Data bytes untouched by encoding.
  auto coded = pack(bits.data(), bits.size());
  EXPECT_EQ(std::memcmp(coded.data(), bytes.data(), size_t(I) * 223), 0);

  // Codeword j gets (3 * j + 5) % 17 byte errors, codeword 0 of a deep block 17.
  std::vector<uint8_t> rxb = coded;
  uint32_t expect_sym = 0, expect_corr = 0, expect_ok = I;
  for (uint32_t j = 0; j < I; ++j) {
    // For example, I = 4 gives 17 (uncorrectable), 8, 11 and 14 errors; I = 1 gives 5 in its only
    // codeword.
    const uint32_t ne = (I > 1 && j == 0) ? 17 : (3 * j + 5) % 17;
    std::vector<int> pos;
    while (pos.size() < ne) {
      const int k = int(rng() % 255);
      bool dup = false;
      for (int p : pos) dup |= p == k;
      if (!dup) pos.push_back(k);
    }
    // Byte k of codeword j sits at k·I + j in the interleaved block.
    for (int k : pos) rxb[size_t(k) * I + j] ^= uint8_t(1 + rng() % 255);
    // More than 16 errors cannot be corrected, so that codeword is not counted as good.
    if (ne > 16) --expect_ok;
    else if (ne > 0) { ++expect_corr; expect_sym += ne; }
  }
  auto rx = unpack(rxb);
  const auto received = rx;
  sig_stage_result_t r;
  ASSERT_EQ(sig_rs_undo(&st, rx.data(), rx.size(), &r, nullptr), 0);
  EXPECT_EQ(r.units, I);
  EXPECT_EQ(r.ok, expect_ok);
  EXPECT_EQ(r.corrected, expect_corr);
  EXPECT_EQ(r.symbols, expect_sym);
  // checked must be 1 for the whole block.
  EXPECT_EQ(r.checked, 1u);
  for (size_t n = 0; n < size_t(I) * 255; ++n) {
    const size_t j = n % I;
    const auto& want = (I > 1 && j == 0) ? received : tx;  // the uncorrectable one stays as received
    // Compares the 8 bits of byte n.
    ASSERT_EQ(std::memcmp(rx.data() + 8 * n, want.data() + 8 * n, 8), 0) << "byte " << n;
  }
}

INSTANTIATE_TEST_SUITE_P(Depths, StageRs, ::testing::Values(1u, 2u, 3u, 4u, 5u, 8u));

TEST(StageRsRefusals, BadDepthOrSpan) {
  std::vector<uint8_t> bits(8 * 2040, 0);
  sig_stage_result_t r;
  // Depths 0, 6, 7 and 9 are refused; depths 1 to 5 and 8 are tested above.
  for (uint32_t d : {0u, 6u, 7u, 9u}) {
    const sig_stage_t st = stage(STAGE_RS, d);
    EXPECT_NE(sig_rs_apply(&st, bits.data(), size_t(d) * 2040, nullptr), 0) << d;
    EXPECT_NE(sig_rs_undo(&st, bits.data(), size_t(d) * 2040, &r, nullptr), 0) << d;
  }
  const sig_stage_t st = stage(STAGE_RS, 2);
  // At depth 2, a single codeword's span (2040 bits) and a span 8 bits too long (4088) are both
  // refused.
  EXPECT_NE(sig_rs_apply(&st, bits.data(), 2040, nullptr), 0);
  EXPECT_NE(sig_rs_apply(&st, bits.data(), 4088, nullptr), 0);
}

// A direct Fibonacci register in its textbook form, shared by both tests below.
std::vector<uint8_t> ref_sequence(int w, uint32_t taps, uint32_t init, size_t n) {
  std::vector<uint8_t> hist;
  // The register starts from init with its top bit oldest, so the first w outputs are init's bits.
  for (int k = w - 1; k >= 0; --k) hist.push_back((init >> k) & 1);  // oldest first
  std::vector<uint8_t> out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(hist[i]);
    uint8_t fb = 0;
    for (int k = 0; k < w; ++k)
      if (taps & (1u << k)) fb ^= hist[i + (w - 1 - k)];
    hist.push_back(fb);
  }
  return out;
}

TEST(StageRandomise, CcsdsSequenceAndPeriod) {
  // Depth 2 selects the 8-bit sequence; the all-zero input makes the output the sequence itself.
  const sig_stage_t st = stage(STAGE_RANDOMISE, 2);
  std::vector<uint8_t> bits(8 * 256, 0);
  ASSERT_EQ(sig_randomise_apply(&st, bits.data(), bits.size(), nullptr), 0);
  const auto bytes = pack(bits.data(), bits.size());
  const uint8_t head[5] = {0xFF, 0x48, 0x0E, 0xC0, 0x9A};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(bytes[i], head[i]) << i;
  // Period 255.
  EXPECT_EQ(std::memcmp(bits.data(), bits.data() + 255, 255), 0);
  // The same bits as a textbook register of width 8 with taps 0x95, starting from 0xFF.
  EXPECT_EQ(bits, ref_sequence(8, 0x95, 0xFF, bits.size()));
  // Twice is the identity, and undo reports one good unit.
  std::vector<uint8_t> data(100);
  std::mt19937 rng(3);
  for (auto& b : data) b = rng() & 1;
  auto x = data;
  sig_stage_result_t r;
  ASSERT_EQ(sig_randomise_apply(&st, x.data(), x.size(), nullptr), 0);
  ASSERT_EQ(sig_randomise_undo(&st, x.data(), x.size(), &r, nullptr), 0);
  EXPECT_EQ(x, data);
  EXPECT_EQ(r.units, 1u);
  EXPECT_EQ(r.ok, 1u);
}

TEST(StageRandomise, SeventeenBitRegisterIsMaximalLength) {
  const sig_stage_t st = stage(STAGE_RANDOMISE, 0);
  // 2^17 - 1 chips, the longest period a 17-bit register can have.
  const size_t P = 131071;
  std::vector<uint8_t> bits(2 * P, 0);
  ASSERT_EQ(sig_randomise_apply(&st, bits.data(), bits.size(), nullptr), 0);
  EXPECT_EQ(std::memcmp(bits.data(), bits.data() + P, P), 0);
  size_t ones = 0;
  for (size_t i = 0; i < P; ++i) ones += bits[i];
  // A maximal-length sequence has 2^16 ones per period.
  EXPECT_EQ(ones, 65536u);
  // No shorter period: the register state never repeats inside P chips (checked via 17-bit windows).
  std::vector<uint8_t> seen(1u << 17, 0);
  for (size_t i = 0; i < P; ++i) {
    uint32_t v = 0;
    // Windows reach index P + 15, inside the 2P bits generated.
    for (int k = 0; k < 17; ++k) v = (v << 1) | bits[i + k];
    ASSERT_EQ(seen[v], 0) << i;
    seen[v] = 1;
  }
  EXPECT_EQ(std::vector<uint8_t>(bits.begin(), bits.begin() + 4000),
            ref_sequence(17, SIG_RAND17_TAPS, SIG_RAND17_INIT, 4000));
}

TEST(StageConv, MatchesGeneratorPolynomials) {
  std::mt19937 rng(5);
  std::vector<uint8_t> u(500);
  for (auto& b : u) b = rng() & 1;
  // Bits before the start read as zero, so the register starts cleared.
  auto at = [&](long i) { return i < 0 ? 0 : int(u[size_t(i)]); };
  std::vector<uint8_t> want;
  for (long i = 0; i < long(u.size()); ++i) {
    // G1 = 171 (octal): taps 0,1,2,3,6; G2 = 133 (octal): taps 0,2,3,5,6, output inverted.
    want.push_back(uint8_t(at(i) ^ at(i - 1) ^ at(i - 2) ^ at(i - 3) ^ at(i - 6)));
    want.push_back(uint8_t(1 ^ at(i) ^ at(i - 2) ^ at(i - 3) ^ at(i - 5) ^ at(i - 6)));
  }
  const sig_stage_t st = {STAGE_CONV, 0, 1, 0, 0, 2, 1};
  std::vector<uint8_t> out(1000);
  // Two output bits per input bit: 500 inputs give 1000.
  ASSERT_EQ(sig_conv_emit(&st, u.data(), u.size(), out.data(), out.size(), nullptr), 1000u);
  EXPECT_EQ(out, want);
  // In place, the frame at the tail of the output as the frame builder lays it.
  std::vector<uint8_t> buf(1000, 0);
  // The input sits in the second half and outputs are written from the start, and the result must
  // equal the out-of-place run.
  std::memcpy(buf.data() + 500, u.data(), 500);
  ASSERT_EQ(sig_conv_emit(&st, buf.data() + 500, 500, buf.data(), 1000, nullptr), 1000u);
  EXPECT_EQ(buf, want);
  uint8_t one = 1, zero = 0, o[2];
  // From a cleared register, input 1 gives (1, 0) and input 0 gives (0, 1); the second bit is the
  // inverted one.
  ASSERT_EQ(sig_conv_emit(&st, &one, 1, o, 2, nullptr), 2u);
  EXPECT_EQ(o[0], 1);
  EXPECT_EQ(o[1], 0);
  ASSERT_EQ(sig_conv_emit(&st, &zero, 1, o, 2, nullptr), 2u);
  EXPECT_EQ(o[0], 0);
  EXPECT_EQ(o[1], 1);
  // A capacity of 999 is below the 1000 needed, so nothing is written and 0 comes back.
  EXPECT_EQ(sig_conv_emit(&st, u.data(), 500, out.data(), 999, nullptr), 0u);
}

TEST(StageInterleave, PermutationAndInverse) {
  std::vector<uint8_t> b = {0, 1, 2, 3, 4, 5};  // values stand for b0..b5 (kernel copies whole bytes)
  const sig_stage_t st = stage(STAGE_INTERLEAVE, 2, 1);
  // Depth 2, unit 1: two rows of three read out by columns give 0, 3, 1, 4, 2, 5.
  ASSERT_EQ(sig_interleave_apply(&st, b.data(), 6, nullptr), 0);
  EXPECT_EQ(b, (std::vector<uint8_t>{0, 3, 1, 4, 2, 5}));
  sig_stage_result_t r;
  ASSERT_EQ(sig_interleave_undo(&st, b.data(), 6, &r, nullptr), 0);
  EXPECT_EQ(b, (std::vector<uint8_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(r.units, 1u);
  EXPECT_EQ(r.ok, 1u);
  std::vector<uint8_t> seven(7);
  // 7 is not a multiple of the depth, so both directions refuse it; a length of 0 is refused too.
  EXPECT_NE(sig_interleave_apply(&st, seven.data(), 7, nullptr), 0);
  EXPECT_NE(sig_interleave_undo(&st, seven.data(), 7, &r, nullptr), 0);
  EXPECT_NE(sig_interleave_apply(&st, seven.data(), 0, nullptr), 0);
  // Units of 8 bits: rows of octets, read out by columns.
  const sig_stage_t st8 = stage(STAGE_INTERLEAVE, 3, 8);
  std::vector<uint8_t> x(3 * 4 * 8);
  for (size_t i = 0; i < x.size(); ++i) x[i] = uint8_t(i);
  auto y = x;
  ASSERT_EQ(sig_interleave_apply(&st8, y.data(), y.size(), nullptr), 0);
  for (int q = 0; q < 3; ++q)
    for (int k = 0; k < 4; ++k)
      EXPECT_EQ(std::memcmp(y.data() + (k * 3 + q) * 8, x.data() + (q * 4 + k) * 8, 8), 0);
}

TEST(StageTable, LookupOrder) {
  const sig_kernel_table_t* t = sig_ccsds_tm_kernels();
  // The table has three rows.
  ASSERT_EQ(t->count, 3u);
  EXPECT_EQ(sig_stage_find(t, STAGE_RS)->apply, &sig_rs_apply);
  EXPECT_EQ(sig_stage_find(t, STAGE_CONV)->emit, &sig_conv_emit);
  // A null table falls back to the built-in rows.
  EXPECT_EQ(sig_stage_find(nullptr, STAGE_CRC16)->undo, &sig_crc16_undo);
  EXPECT_EQ(sig_stage_find(nullptr, STAGE_INTERLEAVE)->apply, &sig_interleave_apply);
  // No built-in RS row, and no row for kind 5.
  EXPECT_EQ(sig_stage_find(nullptr, STAGE_RS), nullptr);
  EXPECT_EQ(sig_stage_find(t, 5), nullptr);
  // A caller's row wins over a built-in one.
  const sig_stage_ops_t mine[] = {{STAGE_CRC16, &sig_randomise_apply, nullptr, nullptr}};
  // A caller's table with one row and a null third field.
  const sig_kernel_table_t user = {mine, 1, nullptr};
  EXPECT_EQ(sig_stage_find(&user, STAGE_CRC16)->apply, &sig_randomise_apply);
}

}  // namespace
