// Kernels of the timing and carrier loops against their plain references: the M-PSK sector
// decision by comparisons against the exact atan2 formula (on and next to every sector
// boundary too), the non-data-aided loop's register-held fast loop against the plain
// per-sample one, and the timing loop's control-to-increment conversion.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "track/carrier_mpsk.hpp"
#include "track/carrier_nda.hpp"
#include "track/costas.hpp"
#include "track/symsync.hpp"

namespace {

using sn::detail::carrier_mpsk_slice;
using sn::detail::carrier_mpsk_slice_ref;

void expect_same_slice(int32_t m, float re, float im, int* shown) {
  const uint32_t a = carrier_mpsk_slice(m, re, im), b = carrier_mpsk_slice_ref(m, re, im);
  if (a != b && (*shown)++ < 5)
    ADD_FAILURE() << "m=" << m << " re=" << re << " im=" << im << " fast=" << a << " ref=" << b;
}

TEST(MpskSlice, RandomPromptsAgreeWithTheFormula) {
  std::mt19937 g(3);
  std::normal_distribution<float> d;
  int shown = 0;
  for (int32_t m : {2, 4, 8})
    for (int i = 0; i < 200000; ++i) {
      const float s = std::ldexp(1.0f, int(g() % 60) - 30);
      expect_same_slice(m, s * d(g), s * d(g), &shown);
    }
  EXPECT_EQ(shown, 0);
}

TEST(MpskSlice, BoundariesAndTheirNeighboursAgree) {
  int shown = 0;
  for (int32_t m : {2, 4, 8}) {
    const double theta0 = m == 4 ? 0.7853981633974483 : 0.0;
    for (int k = 0; k < 2 * m; ++k) {
      // Boundaries half-way between points, and the points themselves.
      const double a = theta0 + M_PI * k / m;
      for (double r : {1e-30, 1e-3, 1.0, 3e5, 1e30}) {
        float re = float(r * std::cos(a)), im = float(r * std::sin(a));
        for (int dr = -3; dr <= 3; ++dr)
          for (int di = -3; di <= 3; ++di) {
            float x = re, y = im;
            for (int s = 0; s < std::abs(dr); ++s) x = std::nextafter(x, dr > 0 ? HUGE_VALF : -HUGE_VALF);
            for (int s = 0; s < std::abs(di); ++s) y = std::nextafter(y, di > 0 ? HUGE_VALF : -HUGE_VALF);
            expect_same_slice(m, x, y, &shown);
          }
      }
    }
    const float odd[] = {0.0f, -0.0f, 1e-45f, -1e-45f, 1.0f, -1.0f, HUGE_VALF, -HUGE_VALF, NAN, 3.4e38f};
    for (float re : odd)
      for (float im : odd) expect_same_slice(m, re, im, &shown);
  }
  EXPECT_EQ(shown, 0);
}

TEST(MpskSlice, IndexIsMasked) {
  // atan2 = pi on the negative real axis: round(pi * M/(2 pi)) = M/2 for M = 2, 8; for M = 4 the
  // diagonal point in the third quadrant is index 2, in the fourth 3.
  EXPECT_EQ(carrier_mpsk_slice_ref(2, -1.0f, 0.0f), 1u);
  EXPECT_EQ(carrier_mpsk_slice_ref(8, -1.0f, 0.0f), 4u);
  EXPECT_EQ(carrier_mpsk_slice_ref(8, -1.0f, -1e-9f), 4u);
  EXPECT_EQ(carrier_mpsk_slice_ref(4, -1.0f, -1.0f), 2u);
  EXPECT_EQ(carrier_mpsk_slice_ref(4, 1.0f, -1.0f), 3u);
  EXPECT_EQ(carrier_mpsk_slice_ref(4, NAN, 1.0f), 0u);
}

bool same_bytes(const void* a, const void* b, size_t n) { return std::memcmp(a, b, n) == 0; }

TEST(NdaLoop, FastLoopMatchesPlainLoopBitForBit) {
  std::mt19937 g(11);
  std::normal_distribution<float> d;
  const double steps[] = {0.0, -0.0, -1e-20, 1e-20, 0.999999999, -0.999999999, -1.0, 1.0, 1.5, -2.25, NAN, 1e300};
  int shown = 0;
  for (int32_t m : {2, 4, 8})
    for (uint64_t sps : {8u, 64u, 5u})
      for (int trial = 0; trial < 12; ++trial) {
        carrier_nda* a = carrier_nda_create(0.01 + 0.02 * trial, 0.707, 0.003 * trial - 0.01, sps, 1 + int(sps % 4 == 0), m);
        ASSERT_NE(a, nullptr);
        std::vector<cf32> x(777 + trial);
        const float amp = trial % 3 == 0 ? 1e-7f : 1.0f;
        for (auto& v : x) v = {amp * d(g) + 0.8f, amp * d(g)};
        if (trial % 4 == 1) x[100] = {NAN, 0.0f};
        // A random mid-run state, including steps that straddle the short word form's edges.
        a->step = steps[trial];
        a->osc.phase = uint32_t(g());
        carrier_nda* b = carrier_nda_create(0.01, 0.707, 0.0, sps, 1 + int(sps % 4 == 0), m);
        std::vector<uint8_t> st(carrier_nda_state_size(a));
        carrier_nda_get_state(a, st.data());
        ASSERT_EQ(carrier_nda_set_state(b, st.data()), SN_OK);
        std::vector<cf32> ya(x.size()), yb(x.size());
        size_t na = 0, nb = 0;
        // The fast loop in uneven blocks, the plain one in a single call.
        for (size_t i = 0; i < x.size();) {
          const size_t k = std::min<size_t>(1 + g() % 97, x.size() - i);
          na += carrier_nda_steps(a, x.data() + i, k, ya.data() + i, k);
          i += k;
        }
        nb = sn::detail::carrier_nda_steps_ref(b, x.data(), x.size(), yb.data(), yb.size());
        ASSERT_EQ(na, nb);
        for (size_t i = 0; i < na; ++i)
          if (!same_bytes(&ya[i], &yb[i], sizeof(cf32)) && shown++ < 5)
            ADD_FAILURE() << "m=" << m << " sps=" << sps << " trial=" << trial << " i=" << i << " x=(" << x[i].re
                          << "," << x[i].im << ") fast=(" << ya[i].re << "," << ya[i].im << ") ref=(" << yb[i].re
                          << "," << yb[i].im << ")";
        std::vector<uint8_t> sa(st.size()), sb(st.size());
        carrier_nda_get_state(a, sa.data());
        carrier_nda_get_state(b, sb.data());
        EXPECT_TRUE(sa == sb) << "m=" << m << " sps=" << sps << " trial=" << trial;
        carrier_nda_destroy(a);
        carrier_nda_destroy(b);
      }
  EXPECT_EQ(shown, 0);
}

TEST(SymsyncIncrement, LowBitsOfTheTruncatedProduct) {
  using sn::detail::symsync_inc_of;
  EXPECT_EQ(symsync_inc_of(1u << 30, 1.0), 1u << 30);
  EXPECT_EQ(symsync_inc_of(1u << 30, 1.25), 5u << 28);
  EXPECT_EQ(symsync_inc_of(1u << 30, 4.5), uint32_t((9ull << 29) & 0xFFFFFFFFu));  // wraps
  EXPECT_EQ(symsync_inc_of(1u << 30, -0.5), uint32_t(-(int64_t(1) << 29)));        // negative wraps
  EXPECT_EQ(symsync_inc_of(1u << 30, -1e-12), 0u);                                  // truncated to 0
  EXPECT_EQ(symsync_inc_of(1u << 30, 1e300), 0xFFFFFFFFu);                          // saturated
  EXPECT_EQ(symsync_inc_of(1u << 30, -1e300), 0u);
  EXPECT_EQ(symsync_inc_of(1u << 30, INFINITY), 0xFFFFFFFFu);
  EXPECT_EQ(symsync_inc_of(1u << 30, NAN), 0u);
  // Just inside the signed 64-bit range the plain conversion applies.
  EXPECT_EQ(symsync_inc_of(1u, 9223372036854774784.0), 0xFFFFFC00u);
}

}  // namespace

namespace {

// Costas with every sample a symbol takes its per-sample path; the generic block loop is the
// reference, bit for bit, over odd states (FLL on and off, frequencies near the word's edges,
// a restored accumulator) and uneven blocks. (A NaN's sign is not part of the contract: the
// compiler may order the operands of a commutative operation either way.)
TEST(CostasPerSample, MatchesGenericLoopBitForBit) {
  std::mt19937 g(5);
  std::normal_distribution<float> d;
  int shown = 0;
  const double seeds[] = {0.0, 0.003, -0.004, 0.4999, -0.99999999, 1.5, -2.0, 1e-20, -1e-20};
  for (double f0 : seeds)
    for (double bn_fll : {0.0, 0.02, -1.0})
      for (int acc_left : {0, 1}) {
        costas* a = costas_create(0.05, 0.707, f0, 1, bn_fll);
        costas* b = costas_create(0.05, 0.707, f0, 1, bn_fll);
        if (acc_left) a->acc = b->acc = {0.25f, -0.5f};
        std::vector<cf32> x(1500), ya(1500), yb(1500);
        for (size_t i = 0; i < x.size(); ++i) {
          const double ph = 0.0031 * double(i);
          x[i] = {float(std::cos(6.283185307179586 * ph)) + 0.3f * d(g), float(std::sin(6.283185307179586 * ph)) + 0.3f * d(g)};
        }
        size_t na = 0;
        for (size_t i = 0; i < x.size();) {
          const size_t k = std::min<size_t>(1 + g() % 300, x.size() - i);
          na += costas_steps(a, x.data() + i, k, ya.data() + na, k);
          i += k;
        }
        const size_t nb = sn::detail::costas_steps_generic(b, x.data(), x.size(), yb.data(), yb.size());
        ASSERT_EQ(na, nb);
        for (size_t i = 0; i < na; ++i)
          if (!same_bytes(&ya[i], &yb[i], sizeof(cf32)) && shown++ < 5)
            ADD_FAILURE() << "f0=" << f0 << " fll=" << bn_fll << " i=" << i << " fast=(" << ya[i].re << ","
                          << ya[i].im << ") ref=(" << yb[i].re << "," << yb[i].im << ")";
        std::vector<uint8_t> sa(costas_state_size(a)), sb(costas_state_size(b));
        costas_get_state(a, sa.data());
        costas_get_state(b, sb.data());
        EXPECT_TRUE(sa == sb) << "f0=" << f0 << " fll=" << bn_fll;
        // Fewer outputs than inputs allowed: the rest are dropped, the loop runs on.
        EXPECT_EQ(costas_steps(a, x.data(), 10, ya.data(), 3), 3u);
        EXPECT_EQ(sn::detail::costas_steps_generic(b, x.data(), 10, yb.data(), 3), 3u);
        costas_get_state(a, sa.data());
        costas_get_state(b, sb.data());
        EXPECT_TRUE(sa == sb);
        costas_destroy(a);
        costas_destroy(b);
      }
  EXPECT_EQ(shown, 0);
}

}  // namespace
