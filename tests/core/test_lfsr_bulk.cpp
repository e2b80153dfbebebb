// The shift registers' bulk kernels against plain loops: the multi-source XOR against a
// byte-by-byte version at many lengths and offsets, the windowed recurrence fill against a
// one-chip-at-a-time fill (including streams whose first chips do not obey the
// recurrence), and long Gold requests against the one-chip rule, chips and registers.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "sig/gold.hpp"
#include "sig/lfsr8.hpp"

namespace {

using sn::detail::lfsr_fill;
using sn::detail::lfsr_rec;
using sn::detail::lfsr_xor_sources;

TEST(LfsrBulk, XorSourcesMatchesPlainLoop) {
  std::mt19937_64 rng(7);
  std::vector<uint8_t> buf(8192), ref(8192);
  int bad = 0;
  for (size_t m : {0u, 1u, 31u, 63u, 64u, 65u, 127u, 200u, 513u}) {
    for (size_t offset : {0u, 1u, 7u}) {
      for (uint32_t nsrc : {1u, 2u, 6u}) {
        uint8_t back[6];
        for (uint32_t k = 0; k < nsrc; ++k) back[k] = uint8_t(1 + rng() % 9);
        back[0] = 1;  // the shortest lag, scaled, must reach past the block
        const size_t step = m < 1 ? 1 : m + rng() % 3;
        for (auto& v : buf) v = uint8_t(rng() & 1u);
        ref = buf;
        const size_t at = 9 * step + offset;
        ASSERT_LE(at + m, buf.size());
        for (size_t i = 0; i < m; ++i) {
          uint8_t v = 0;
          for (uint32_t k = 0; k < nsrc; ++k) v ^= ref[at + i - back[k] * step];
          ref[at + i] = v;
        }
        lfsr_xor_sources(buf.data() + at, back, nsrc, step, m);
        for (size_t i = 0; i < buf.size() && bad < 5; ++i)
          if (buf[i] != ref[i]) {
            ADD_FAILURE() << "m=" << m << " offset=" << offset << " nsrc=" << nsrc << " index " << i
                          << ": expected " << int(ref[i]) << ", got " << int(buf[i]);
            ++bad;
          }
      }
    }
  }
}

// A stream whose first `width` chips are arbitrary and whose later chips obey the lags,
// made one chip at a time.
std::vector<uint8_t> plain_stream(const lfsr_rec& rec, size_t n, std::mt19937_64& rng) {
  std::vector<uint8_t> x(n);
  for (size_t t = 0; t < n; ++t) {
    if (t < rec.width) {
      x[t] = uint8_t(rng() & 1u);
      continue;
    }
    uint8_t v = 0;
    for (uint32_t i = 0; i < rec.nlags; ++i) v ^= x[t - rec.lag[i]];
    x[t] = v;
  }
  return x;
}

TEST(LfsrBulk, WindowedFillMatchesOneChipRecurrence) {
  std::mt19937_64 rng(11);
  for (int trial = 0; trial < 40; ++trial) {
    lfsr_rec rec;
    rec.width = uint32_t(1 + rng() % 64);
    // Often without the longest lag: the first chips are then a transient.
    const uint64_t span = rec.width > 1 && (rng() & 1u) ? rec.width - 1 : rec.width;
    const uint64_t taps = rng() & (span == 64 ? ~uint64_t(0) : (uint64_t(1) << span) - 1);
    for (uint32_t k = 0; k < span; ++k)
      if ((taps >> k) & 1u) rec.add(k + 1);
    const size_t n = 20000;
    const std::vector<uint8_t> want = plain_stream(rec, n, rng);
    // Whole stream in one buffer, then in sliding windows as the Gold generator uses them.
    std::vector<uint8_t> whole(want.begin(), want.begin() + sn::detail::LFSR_HEAD);
    whole.resize(n);
    lfsr_fill(rec, whole.data(), 0, sn::detail::LFSR_HEAD, n);
    ASSERT_EQ(whole, want) << "trial " << trial << " width " << rec.width << " taps " << taps;

    const size_t win = 3000, keep = 700;
    std::vector<uint8_t> w(want.begin(), want.begin() + sn::detail::LFSR_HEAD);
    w.resize(win);
    size_t base = 0, have = sn::detail::LFSR_HEAD;
    for (;;) {
      const size_t to = std::min(win, n - base);
      lfsr_fill(rec, w.data(), base, have, to);
      ASSERT_TRUE(std::equal(w.begin(), w.begin() + to, want.begin() + base))
          << "trial " << trial << " window at " << base;
      if (base + to == n) break;
      std::memmove(w.data(), w.data() + to - keep, keep);
      base += to - keep;
      have = keep;
    }
  }
}

TEST(LfsrBulk, LongGoldRequestsMatchOneChipRule) {
  std::mt19937_64 rng(3);
  std::vector<uint8_t> got(100000);
  for (int trial = 0; trial < 12; ++trial) {
    const uint32_t length = uint32_t(1 + rng() % 64);
    const uint64_t ta = rng() >> (rng() % 64), tb = rng() >> (rng() % 64);
    const uint64_t sa = rng() | 1, sb = rng() | 2;
    gold* bulk = gold_create(ta, sa, tb, sb, length);
    gold* chip = gold_create(ta, sa, tb, sb, length);
    ASSERT_NE(bulk, nullptr);
    ASSERT_NE(chip, nullptr);
    for (size_t n : {size_t(1024), size_t(70001), size_t(5), size_t(4096)}) {
      ASSERT_EQ(gold_generate(bulk, n, got.data(), got.size()), n);
      for (size_t i = 0; i < n; ++i)
        ASSERT_EQ(got[i], gold_step(chip)) << "length " << length << " request " << n << " chip " << i;
      ASSERT_EQ(bulk->reg_a, chip->reg_a) << "length " << length << " after " << n;
      ASSERT_EQ(bulk->reg_b, chip->reg_b) << "length " << length << " after " << n;
    }
    gold_destroy(bulk);
    gold_destroy(chip);
  }
}

}  // namespace
