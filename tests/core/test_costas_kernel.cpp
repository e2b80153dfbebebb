// The Costas integrate-and-dump kernel against its plain reference: random samples, phases
// and frequency words, lengths 0..69, and sample pointers offset by one element. The two
// must agree bit for bit (the accumulation order is part of the loop's behaviour).
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "common/nco.hpp"
#include "track/costas.hpp"

namespace {

bool same_bits(cf32 a, cf32 b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(CostasKernel, PairTableIsTheSineTableAQuarterTurnApart) {
  const float* s = nco_table();
  const cf32* p = sn::detail::costas_cos_sin_table();
  for (uint32_t k = 0; k < NCO_TABLE_SIZE; k += 7) {
    ASSERT_EQ(p[k].im, s[k]) << k;
    ASSERT_EQ(p[k].re, s[(k + 0x4000u) & 0xFFFFu]) << k;
  }
  EXPECT_EQ(p[0].re, 1.0f);
  EXPECT_EQ(p[0].im, 0.0f);
}

TEST(CostasKernel, OptimisedMatchesReferenceBitForBit) {
  const cf32* pairs = sn::detail::costas_cos_sin_table();
  std::mt19937 g(7);
  std::normal_distribution<float> d;
  std::uniform_int_distribution<uint32_t> w;
  std::vector<cf32> buf(72);
  int shown = 0;
  for (int trial = 0; trial < 40; ++trial) {
    for (auto& v : buf) v = {d(g), d(g)};
    for (size_t off : {0, 1}) {
      for (size_t n = 0; n + off < buf.size() - 2; ++n) {
        const uint32_t phase = w(g), inc = trial % 4 == 0 ? 0 : w(g) >> (trial % 20);
        cf32 a = {d(g), d(g)}, b = a;
        const uint32_t pa = sn::detail::costas_integrate(pairs, buf.data() + off, n, phase, inc, &a);
        const uint32_t pb = sn::detail::costas_integrate_ref(pairs, buf.data() + off, n, phase, inc, &b);
        EXPECT_EQ(pa, pb);
        if (!same_bits(a, b) && shown++ < 5)
          ADD_FAILURE() << "n=" << n << " off=" << off << " phase=" << phase << " inc=" << inc
                        << " expected=(" << b.re << "," << b.im << ") actual=(" << a.re << "," << a.im << ")";
      }
    }
  }
  EXPECT_EQ(shown, 0);
}

TEST(CostasKernel, ReferenceIsTheDerotationSum) {
  // Against the oscillator's own per-sample de-rotation, one sample at a time.
  const float* tab = nco_table();
  const cf32* pairs = sn::detail::costas_cos_sin_table();
  std::vector<cf32> x(33);
  std::mt19937 g(3);
  std::normal_distribution<float> d;
  for (auto& v : x) v = {d(g), d(g)};
  nco o;
  nco_init(&o, 0.0123);
  o.phase = 0x12345678u;
  const uint32_t start = o.phase;
  cf32 want{0.5f, -0.25f};
  for (const cf32& v : x) want += nco_derotate(&o, tab, v);
  cf32 got{0.5f, -0.25f};
  EXPECT_EQ(sn::detail::costas_integrate_ref(pairs, x.data(), x.size(), start, o.inc, &got), o.phase);
  EXPECT_TRUE(same_bits(got, want));
}

}  // namespace
