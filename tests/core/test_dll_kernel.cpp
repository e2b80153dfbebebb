// The delay-locked loop's correlation kernels: each fast variant against the plain
// per-sample reference (bit for bit, random codes, offsets, phases, lengths 0..69 and sample
// pointers offset by one element), and the replica formula against its closed form and on
// hostile phases (out of range, infinite, NaN).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "track/dll.hpp"

namespace {

using sn::detail::dll_kernel_args;
using sn::detail::dll_taps;

bool same_bits(const dll_taps& a, const dll_taps& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

struct code_tables {
  std::vector<double> chips;
  std::vector<double> ramp;
  explicit code_tables(const std::vector<uint8_t>& code) {
    const size_t L = code.size();
    for (uint8_t c : code) chips.push_back((c & 1) ? -1.0 : 1.0);
    chips.push_back(chips[0]);
    for (size_t k = 0; k <= 2 * L; ++k) {
      const double a = chips[k >> 1], b = chips[(k + 1) >> 1];
      ramp.push_back(a);
      ramp.push_back(b - a);
    }
  }
};

TEST(DllKernel, FastVariantsMatchReferenceBitForBit) {
  std::mt19937 g(11);
  std::normal_distribution<float> nd;
  std::uniform_real_distribution<double> ud(0.0, 1.0);
  std::uniform_int_distribution<uint32_t> w;
  std::vector<cf32> buf(72);
  int shown = 0, runs = 0;
  for (size_t L : {1, 2, 7, 31, 63, 1023}) {
    std::vector<uint8_t> code(L);
    for (auto& c : code) c = uint8_t(w(g) & 3);  // bit 1 must not matter
    const code_tables t(code);
    for (int trial = 0; trial < 30; ++trial) {
      for (auto& v : buf) v = {nd(g), nd(g)};
      // Offsets anywhere in [0, L), including 0 and the largest double below L.
      double spacing = ud(g) * double(L), noise = ud(g) * double(L);
      if (trial == 0) spacing = 0.0, noise = std::nextafter(double(L), 0.0);
      if (trial == 1) spacing = std::nextafter(double(L), 0.0), noise = 0.0;
      if (trial == 2) spacing = 0.5, noise = L > 3 ? 3.0 : 0.0;
      const dll_kernel_args a{t.chips.data(), t.ramp.data(), L, spacing, noise};
      const uint32_t inc = trial % 5 == 0 ? 0u : w(g) >> (trial % 24);
      for (size_t off : {0, 1}) {
        for (size_t n = 0; n + off < buf.size() - 2; n += 1 + n / 8) {
          const uint32_t phase = trial == 3 ? 0xFFFFFFFFu - uint32_t(n) : w(g);
          const dll_taps init{{nd(g), nd(g)}, {nd(g), nd(g)}, {nd(g), nd(g)}, {nd(g), nd(g)}};
          dll_taps ref = init;
          const uint32_t pref = sn::detail::dll_correlate_ref(a, buf.data() + off, n, phase, inc, &ref);
          for (int which : {0, 1}) {
            dll_taps got = init;
            uint32_t ph = phase;
            if (!sn::detail::dll_correlate_variant(which, a, buf.data() + off, n, &ph, inc, &got)) continue;
            ++runs;
            EXPECT_EQ(ph, pref);
            if (!same_bits(got, ref) && shown++ < 5)
              ADD_FAILURE() << "variant " << which << " L=" << L << " n=" << n << " off=" << off << " phase=" << phase
                            << " inc=" << inc << " spacing=" << spacing << " noise=" << noise << " expected p=("
                            << ref.p.re << "," << ref.p.im << ") e=(" << ref.e.re << "," << ref.e.im << ") actual p=("
                            << got.p.re << "," << got.p.im << ") e=(" << got.e.re << "," << got.e.im << ")";
          }
          // The dispatching entry point agrees too.
          dll_taps disp = init;
          EXPECT_EQ(sn::detail::dll_correlate(a, buf.data() + off, n, phase, inc, &disp), pref);
          EXPECT_TRUE(same_bits(disp, ref));
        }
      }
    }
  }
  EXPECT_EQ(shown, 0);
  EXPECT_GT(runs, 1000);
}

// Closed form of the replica: +-1 over the middle of each chip, a straight line from the
// chip value to the next one across [c + 0.75, c + 1.25] around each boundary c + 1.
double closed_form(const std::vector<double>& chips, size_t L, double p) {
  const double c = std::floor(p);
  const double f = p - c;
  const size_t i = size_t(c) % L;
  const double here = chips[i], next = chips[(i + 1) % L], prev = chips[(i + L - 1) % L];
  if (f >= 0.25 && f < 0.75) return here;
  if (f >= 0.75) return here + (next - here) * (f - 0.75) * 2.0;
  return prev + (here - prev) * (f + 0.25) * 2.0;  // f < 0.25: the ramp from the previous chip
}

TEST(DllKernel, ReplicaIsTheHalfChipRampShape) {
  const std::vector<uint8_t> code = {0, 1, 1, 0, 1, 0, 0};
  const code_tables t(code);
  const size_t L = code.size();
  for (double p = 0.0; p < double(L); p += 1.0 / 64.0) {
    const float r = sn::detail::dll_replica(t.chips.data(), L, p);
    EXPECT_NEAR(r, closed_form(t.chips, L, p), 1e-6) << "p=" << p;
  }
  // Flat chips, and the ramp's midpoint on a sign change reads 0.
  EXPECT_EQ(sn::detail::dll_replica(t.chips.data(), L, 0.5), 1.0f);
  EXPECT_EQ(sn::detail::dll_replica(t.chips.data(), L, 1.5), -1.0f);
  EXPECT_EQ(sn::detail::dll_replica(t.chips.data(), L, 1.0), 0.0f);
  EXPECT_EQ(sn::detail::dll_replica(t.chips.data(), L, 2.0), -1.0f);  // -1 to -1: no ramp
}

TEST(DllKernel, ReplicaOfAnyPhaseIsDefined) {
  const std::vector<uint8_t> code = {0, 1, 1, 0, 1, 0, 0};
  const code_tables t(code);
  const size_t L = code.size();
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  for (double q : {nan, inf, -inf}) EXPECT_EQ(sn::detail::dll_replica(t.chips.data(), L, q), 0.0f) << q;
  // Out-of-range finite phases read the in-range phase L periods away.
  for (double q : {0.3, 1.1, 5.9, 6.8}) {
    const float base = sn::detail::dll_replica(t.chips.data(), L, q);
    for (int m : {-3, -1, 1, 2, 1000})
      EXPECT_FLOAT_EQ(sn::detail::dll_replica(t.chips.data(), L, q + m * double(L)), base) << q << " " << m;
  }
  // Tiny negative phases fold onto the top of the code without reading past it.
  EXPECT_EQ(sn::detail::dll_replica(t.chips.data(), L, -1e-300), sn::detail::dll_replica(t.chips.data(), L, 0.0));
  // The reference kernel with hostile offsets: finite sums, no fault.
  std::vector<cf32> x(40, cf32{1.0f, -1.0f});
  for (double bad : {nan, inf, -inf, -1e300, 1e300}) {
    const dll_kernel_args a{t.chips.data(), t.ramp.data(), L, bad, bad};
    dll_taps acc{};
    sn::detail::dll_correlate(a, x.data(), x.size(), 0x12345678u, 0x0FEDCBA9u, &acc);
    EXPECT_TRUE(std::isfinite(acc.p.re) && std::isfinite(acc.e.re) && std::isfinite(acc.l.re) &&
                std::isfinite(acc.n.re));
  }
}

}  // namespace
