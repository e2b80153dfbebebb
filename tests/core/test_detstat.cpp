// Detection statistics against SciPy golden tables (tests/core/data/make_golden.py) and the
// closed forms they reduce to.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "common/detstat.hpp"

namespace {

std::vector<std::vector<double>> read_table(const std::string& name) {
  std::ifstream f(std::string(SARNIC_TEST_DATA) + "/" + name);
  std::vector<std::vector<double>> rows;
  std::string line;
  while (std::getline(f, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream in(line);
    std::vector<double> r;
    double v;
    while (in >> v) r.push_back(v);
    rows.push_back(r);
  }
  return rows;
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(DetStatGamma, MatchesScipyGammainccAcrossBothBranches) {
  const auto rows = read_table("gamma_q.txt");
  ASSERT_GT(rows.size(), 50u);
  int bad = 0;
  for (const auto& r : rows) {
    const int s = static_cast<int>(r[0]);
    const double x = r[1], ref = r[2];
    const double q = det_gamma_q(s, x);
    if (!(std::fabs(q - ref) <= 1e-12 * ref + 1e-300) && bad++ < 5)
      ADD_FAILURE() << "Q(" << s << ", " << x << ") = " << q << " expected " << ref;
  }
  EXPECT_EQ(bad, 0);
}

TEST(DetStatGamma, EdgesAndBranchSeam) {
  for (int s : {1, 4, 100}) {
    EXPECT_EQ(det_gamma_q(s, 0.0), 1.0);
    EXPECT_EQ(det_gamma_q(s, -3.0), 1.0);
    // Just below s + 1 takes the series, at s + 1 the continued fraction: they must meet.
    const double x = s + 1.0;
    const double below = det_gamma_q(s, std::nextafter(x, 0.0)), at = det_gamma_q(s, x);
    EXPECT_NEAR(below, at, 2e-14 * at) << "s=" << s;
  }
  EXPECT_NEAR(det_gamma_q(1, 3.0), std::exp(-3.0), 1e-16);
}

TEST(DetStatMarcum, MatchesScipyNcx2OverOperatingRange) {
  const auto rows = read_table("marcum_q.txt");
  ASSERT_EQ(rows.size(), 1287u);
  int bad = 0;
  for (const auto& r : rows) {
    const int m = static_cast<int>(r[0]);
    const double q = marcum_q(m, r[1], r[2]);
    if (!(std::fabs(q - r[3]) <= 1e-9) && bad++ < 5)
      ADD_FAILURE() << "Q_" << m << "(" << r[1] << ", " << r[2] << ") = " << q << " expected " << r[3];
  }
  EXPECT_EQ(bad, 0);
}

TEST(DetStatMarcum, ExactShortcutsAndClosedForm) {
  // Any non-centrality, even a NaN one: the threshold test comes first.
  for (int m : {1, 7, 256})
    for (double a : {0.0, 3.0, 60.0, kNaN}) {
      EXPECT_EQ(marcum_q(m, a, 0.0), 1.0);
      EXPECT_EQ(marcum_q(m, a, -2.0), 1.0);
    }
  // Far above the threshold: certainty without summing (a sum would land a rounding off 1).
  EXPECT_EQ(marcum_q(1, 20.0, 10.0), 1.0);
  EXPECT_EQ(marcum_q(64, 60.0, 40.0), 1.0);
  EXPECT_LT(marcum_q(1, 10.5, 10.0), 1.0);  // within reach of the threshold: summed
  // Order 1 without signal is the Rayleigh tail, to rounding; deep in the tail the rounding of
  // the exponent x = t^2/2 grows with x.
  for (double t : {0.1, 1.0, 2.0, 3.0, 5.0, 8.0, 20.0, 35.0}) {
    const double x = 0.5 * t * t, e = std::exp(-x);
    EXPECT_NEAR(marcum_q(1, 0.0, t), e, (4 + 0.1 * x) * 1e-15 * e) << t;
  }
  EXPECT_TRUE(std::isnan(marcum_q(1, kNaN, 1.0)));
  EXPECT_TRUE(std::isnan(marcum_q(1, 1.0, kNaN)));
}

TEST(DetStatMarcum, NonCentralityPastTheTermCounterRangeIsNaNNotAHang) {
  // The Poisson terms are counted in 32 bits; a non-centrality whose terms run past that
  // (lambda = a^2/2 above ~2.1e9) once looped forever on a counter too large to step by one.
  for (double a : {7e4, 1e8, 1e200, std::numeric_limits<double>::infinity()}) {
    EXPECT_TRUE(std::isnan(marcum_q(1, a, a))) << a;
    EXPECT_TRUE(std::isnan(marcum_q(16, a, 2 * a))) << a;
    EXPECT_EQ(marcum_q(1, a, 10.0), 1.0) << a;  // far above the threshold: still certain
  }
  // Inside the range the sum runs: a threshold far above the signal gives nothing.
  EXPECT_EQ(marcum_q(1, 6e4, 7e4), 0.0);
}

TEST(DetStatThreshold, RayleighClosedFormAndRejects) {
  EXPECT_NEAR(det_threshold_rayleigh(0.001), 3.7169221888498383, 1e-15);
  for (double bad : {0.0, 1.0, -0.5, 1.5, kNaN}) {
    EXPECT_TRUE(std::isnan(det_threshold_rayleigh(bad))) << bad;
    EXPECT_TRUE(std::isnan(det_threshold_noncoherent(bad, 4))) << bad;
  }
  for (double pfa : {1e-8, 1e-3, 0.1}) {
    EXPECT_EQ(det_threshold_noncoherent(pfa, 1), det_threshold_rayleigh(pfa));
    EXPECT_EQ(det_threshold_noncoherent(pfa, 0), det_threshold_rayleigh(pfa));
  }
}

TEST(DetStatThreshold, NoncoherentSolvesGammaTail) {
  const auto rows = read_table("threshold.txt");
  ASSERT_EQ(rows.size(), 243u);
  for (const auto& r : rows) {
    const int n = static_cast<int>(r[0]);
    const double pfa = r[1], t_ref = r[2];
    const double t = det_threshold_noncoherent(pfa, n);
    // Our own tail at t hits pfa to 1e-12 relative...
    EXPECT_NEAR(det_gamma_q(n, 0.5 * t * t) / pfa, 1.0, 1e-12) << "n=" << n << " pfa=" << pfa;
    // ...t is SciPy's inverse to 1e-12 relative...
    EXPECT_NEAR(t / t_ref, 1.0, 1e-12) << "n=" << n << " pfa=" << pfa << " t=" << t;
    // ...and so is the true tail at t: the gap in t through the chi density at t.
    const double x = 0.5 * t_ref * t_ref;
    const double dens = std::exp((n - 1) * std::log(x) - x - std::lgamma(n)) * t_ref;  // -dQ/dt
    EXPECT_LE(std::fabs(t - t_ref) * dens / pfa, 1e-12) << "n=" << n << " pfa=" << pfa << " t=" << t;
  }
  for (double pfa : {1e-6, 0.01}) {
    double prev = 0.0;
    for (int n : {1, 2, 4, 16, 64, 256}) {
      const double t = det_threshold_noncoherent(pfa, n);
      EXPECT_GT(t, prev) << n;
      prev = t;
    }
  }
}

TEST(DetStatThreshold, NoncoherentSolvesGammaTailOverWholeOperatingRange) {
  double worst = 0;
  for (int n = 1; n <= 256; ++n)
    for (int k = 0; k <= 35; ++k) {
      const double pfa = std::min(0.1, std::pow(10.0, -8.0 + 7.0 * k / 35.0));
      const double t = det_threshold_noncoherent(pfa, n);
      worst = std::max(worst, std::fabs(det_gamma_q(n, 0.5 * t * t) / pfa - 1.0));
    }
  EXPECT_LE(worst, 1e-12);
}

TEST(DetStatPd, ProbabilitiesAreMarcumAtTheLookNoncentrality) {
  // At one look the non-coherent form is the coherent one.
  EXPECT_EQ(det_pd_noncoherent(0.2, 50, 1, 3.0), det_pd_coherent(0.2, 50, 3.0));
  // Against SciPy's rows of the Marcum table at the matching non-centralities.
  const auto rows = read_table("marcum_q.txt");
  int seen = 0;
  for (const auto& r : rows) {
    if (r[0] == 4 && r[1] == 10.0 && r[2] == 10.0) {
      EXPECT_NEAR(det_pd_noncoherent(0.5, 50, 4, 10.0), r[3], 1e-9);  // sqrt(2 * 4 * 50) * 0.5 = 10
      ++seen;
    }
    if (r[0] == 1 && r[1] == 5.0 && r[2] == 5.0) {
      EXPECT_NEAR(det_pd_coherent(0.5, 50, 5.0), r[3], 1e-9);  // sqrt(2 * 50) * 0.5 = 5
      ++seen;
    }
  }
  EXPECT_EQ(seen, 2);
  // No signal: the detection probability is the false-alarm probability.
  const double t = det_threshold_noncoherent(1e-3, 8);
  EXPECT_NEAR(det_pd_noncoherent(0.0, 100, 8, t), 1e-3, 1e-14);
}

TEST(DetStatLooks, SmallestLookCountMatchesScipySearch) {
  const auto rows = read_table("looks.txt");
  ASSERT_EQ(rows.size(), 6u);
  for (const auto& r : rows)
    EXPECT_EQ(det_n_noncoh(r[0], static_cast<int>(r[1]), r[2], r[3], static_cast<int>(r[4])), static_cast<int>(r[5]))
        << "A=" << r[0] << " n=" << r[1];
}

TEST(DetStatLooks, RejectsOutOfRangeArguments) {
  for (double bad : {0.0, 1.0, -0.1, kNaN}) {
    EXPECT_EQ(det_n_noncoh(1.0, 16, bad, 1e-3, 256), -1) << bad;
    EXPECT_EQ(det_n_noncoh(1.0, 16, 0.9, bad, 256), -1) << bad;
  }
  EXPECT_EQ(det_n_noncoh(1.0, 16, 0.9, 1e-3, 0), -1);
  EXPECT_EQ(det_n_noncoh(1.0, 0, 0.9, 1e-3, 256), -1);
  EXPECT_EQ(det_n_noncoh(kNaN, 16, 0.9, 1e-3, 256), -1);
  EXPECT_EQ(det_n_noncoh(1.0, 16, 0.9, 1e-3, 1), 1);
}

}  // namespace
