// The Costas integrate-and-dump kernel: its pair table and the generic kernel against the
// oscillator's own per-sample de-rotation (the variants are held to the generic kernel bit
// for bit in test_kernels.cpp).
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

TEST(CostasKernel, GenericIsTheDerotationSum) {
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
  EXPECT_EQ(sn::detail::costas_integrate_generic(pairs, x.data(), x.size(), start, o.inc, &got), o.phase);
  EXPECT_TRUE(same_bits(got, want));
}

}  // namespace
