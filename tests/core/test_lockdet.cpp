// The lock decision machine and the track-only detector-sizing helpers.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "track/lockdet_core.hpp"

namespace {

lockdet make(double up, double down, uint32_t n_up, uint32_t n_down) {
  lockdet ld{};
  ld.count = 7;
  ld.locked = 1;
  lockdet_init(&ld, up, down, n_up, n_down);
  lockdet_reset(&ld);
  return ld;
}

// Feeds values and returns the locked flag after each one.
std::vector<int> run(lockdet& ld, std::vector<double> xs) {
  std::vector<int> r;
  for (double x : xs) {
    lockdet_update(&ld, x);
    r.push_back(int(ld.locked));
  }
  return r;
}

TEST(LockdetDecision, VerifyRunRestartsOnABreak) {
  lockdet ld = make(0.5, 0.3, 2, 1);
  // above, below, above, above: the second value breaks the run, so the fourth declares.
  EXPECT_EQ(run(ld, {0.9, 0.1, 0.9, 0.9}), (std::vector<int>{0, 0, 0, 1}));
  EXPECT_EQ(ld.count, 0u);
}

TEST(LockdetDecision, SingleDeclareAndThresholdEquality) {
  lockdet ld = make(0.5, 0.3, 1, 2);
  EXPECT_EQ(run(ld, {0.5, 0.5000001}), (std::vector<int>{0, 1}));  // equal is not above
  // Equal to the drop threshold is not below; two below in a row drop.
  EXPECT_EQ(run(ld, {0.3, 0.29, 0.3, 0.29, 0.2}), (std::vector<int>{1, 1, 1, 1, 0}));
}

TEST(LockdetDecision, NanCountsAsMinusInfinity) {
  const double nan = std::nan("");
  lockdet ld = make(0.5, 0.3, 2, 2);
  EXPECT_EQ(run(ld, {0.9, nan, 0.9}), (std::vector<int>{0, 0, 0}));  // NaN resets the run
  EXPECT_EQ(ld.count, 1u);
  EXPECT_EQ(run(ld, {0.9, nan}), (std::vector<int>{1, 1}));  // locked; NaN counts toward the drop
  EXPECT_EQ(ld.count, 1u);
  EXPECT_EQ(run(ld, {nan}), (std::vector<int>{0}));
}

TEST(LockdetDecision, ConfigureKeepsLockInitStoresOneForZero) {
  lockdet ld = make(0.5, 0.3, 1, 3);
  run(ld, {0.9, 0.1});
  ASSERT_EQ(ld.locked, 1u);
  ASSERT_EQ(ld.count, 1u);
  lockdet_configure(&ld, 0.6, 0.4, 0, 0);
  EXPECT_EQ(ld.locked, 1u);
  EXPECT_EQ(ld.count, 0u);
  EXPECT_EQ(ld.n_up, 1u);
  EXPECT_EQ(ld.n_down, 1u);
  EXPECT_EQ(ld.up_thresh, 0.6);
  EXPECT_EQ(ld.down_thresh, 0.4);
  // init leaves count and locked alone.
  ld.count = 5;
  lockdet_init(&ld, 0.7, 0.2, 4, 0);
  EXPECT_EQ(ld.count, 5u);
  EXPECT_EQ(ld.locked, 1u);
  EXPECT_EQ(ld.n_down, 1u);
  lockdet_reset(&ld);
  EXPECT_EQ(ld.count, 0u);
  EXPECT_EQ(ld.locked, 0u);
}

// Upper tail of the standard normal, an independent closed form.
double q(double z) { return 0.5 * std::erfc(z / std::sqrt(2.0)); }

TEST(DetHelpers, QInvReferenceValuesAndInverse) {
  EXPECT_NEAR(det_q_inv(1e-3), 3.0902323, 5e-8);
  EXPECT_NEAR(det_q_inv(0.9), -1.2815516, 5e-8);
  EXPECT_NEAR(det_q_inv(5e-6), 4.4171734, 5e-8);
  EXPECT_NEAR(det_q_inv(0.5), 0.0, 1e-15);
  for (double p : {1e-12, 1e-9, 1e-6, 1e-4, 0.01, 0.1, 0.3, 0.5, 0.7, 0.95, 0.999, 1 - 1e-6}) {
    const double z = det_q_inv(p);
    EXPECT_NEAR(q(z) / p, 1.0, 1e-12) << "p=" << p << " z=" << z;
  }
  // Symmetry Q^-1(1 - p) = -Q^-1(p), where 1 - p is still well resolved.
  for (double p : {1e-4, 0.01, 0.1, 0.3}) EXPECT_NEAR(det_q_inv(1 - p), -det_q_inv(p), 1e-11) << p;
  for (double p : {0.0, 1.0, -0.1, 1.5, std::nan("")}) EXPECT_TRUE(std::isnan(det_q_inv(p))) << p;
}

TEST(DetHelpers, GaussianSizing) {
  const double mean = 0.43995390523284744;
  EXPECT_EQ(det_gauss_looks(mean, 1.343, 0.9, 1e-3), 133);
  EXPECT_NEAR(det_gauss_threshold(mean, 0.9, 1e-3), 0.31098513, 5e-9);
  // Independent form of the look count: ceil(var * ((z_fa - z_d) / mean)^2) with z from
  // the quantiles checked above.
  const double zfa = 3.090232306167814, zd = -1.2815515655446004;
  EXPECT_EQ(det_gauss_looks(mean, 1.343, 0.9, 1e-3), int(std::ceil(1.343 * std::pow((zfa - zd) / mean, 2))));
  EXPECT_EQ(det_gauss_looks(10.0, 1e-6, 0.9, 1e-3), 1);           // at least one look
  EXPECT_EQ(det_gauss_looks(1e-9, 1e9, 0.9, 1e-3), 2147483647);   // saturates
  EXPECT_EQ(det_gauss_looks(mean, 1.343, 1e-3, 1e-3), -1);         // pd <= pfa
  EXPECT_EQ(det_gauss_looks(mean, 1.343, 0.5, 0.6), -1);
  EXPECT_EQ(det_gauss_looks(0.0, 1.343, 0.9, 1e-3), -1);
  EXPECT_EQ(det_gauss_looks(mean, 0.0, 0.9, 1e-3), -1);
  EXPECT_EQ(det_gauss_looks(mean, 1.0, 1.0, 1e-3), -1);
  EXPECT_EQ(det_gauss_looks(mean, 1.0, 0.9, 0.0), -1);
  EXPECT_EQ(det_gauss_looks(std::nan(""), 1.0, 0.9, 1e-3), -1);
  EXPECT_TRUE(std::isnan(det_gauss_threshold(mean, 1e-3, 1e-3)));
  EXPECT_TRUE(std::isnan(det_gauss_threshold(-1.0, 0.9, 1e-3)));
  EXPECT_TRUE(std::isnan(det_gauss_threshold(mean, 1.0, 1e-3)));
}

TEST(DetHelpers, EmaAlphaAndVerifyCount) {
  // 33.111... dB is 10 log10(2047): alpha = 2/(2047 + 1). The decibel value is itself rounded,
  // so the double result sits within a few ulps of 1/1024.
  EXPECT_NEAR(det_ema_alpha(0.0, 33.11117842662506), 1.0 / 1024.0, 8 * 1.1e-16 / 1024.0);
  EXPECT_EQ(det_ema_alpha(10.0, 10.0), 1.0);
  EXPECT_EQ(det_ema_alpha(20.0, 10.0), 1.0);
  // s = 1, S = 3: 2/(3+1).
  EXPECT_NEAR(det_ema_alpha(0.0, 10 * std::log10(3.0)), 0.5, 1e-15);

  EXPECT_EQ(det_verify_count(1e-3, 1e-6), 2);   // exact ratio 2 must not round up
  EXPECT_EQ(det_verify_count(0.01, 1e-6), 3);
  EXPECT_EQ(det_verify_count(0.5, 0.2), 3);     // 0.5^3 = 0.125 <= 0.2 < 0.25
  EXPECT_EQ(det_verify_count(0.0, 1e-6), 1);
  EXPECT_EQ(det_verify_count(1e-7, 1e-6), 1);
  EXPECT_EQ(det_verify_count(1.0, 1e-6), 2147483647);
  EXPECT_EQ(det_verify_count(0.5, 1.0), -1);
  EXPECT_EQ(det_verify_count(0.5, 0.0), -1);
  EXPECT_EQ(det_verify_count(-0.1, 0.5), -1);
  EXPECT_EQ(det_verify_count(1.1, 0.5), -1);
  EXPECT_EQ(det_verify_count(std::nan(""), 0.5), -1);
}

}  // namespace
