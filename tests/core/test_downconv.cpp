// Down-converters: the LO mix arithmetic (phase before the step, control added to one step
// only), the real-to-complex halfband (fs/4 tone to a constant phasor at the tone's
// amplitude, image rejection, noise gain, pair split across calls, centre-branch sign rule),
// creation limits, reset, and the state blobs with their ratio and ring-position checks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "track/ddc.hpp"

namespace {

constexpr double kPi = 3.14159265358979323846;

struct Hb {
  hbr2 h;
  Hb() { hbr2_init(&h); }
  std::vector<cf32> run(const std::vector<float>& x) {
    std::vector<cf32> y;
    for (float v : x) {
      cf32 o;
      if (hbr2_step(&h, v, &o)) y.push_back(o);
    }
    return y;
  }
};

std::vector<float> real_tone(size_t n, double f, double a, double ph = 0.3) {
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i) x[i] = float(a * std::cos(2 * kPi * f * double(i) + ph));
  return x;
}

bool same_bits(const std::vector<cf32>& a, const std::vector<cf32>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(cf32)) == 0;
}

}  // namespace

TEST(Downconv, MixIsUnfusedSinglePrecisionAtThePhaseBeforeTheStep) {
  nco* lo = nco_create(0.123);
  const float* tab = nco_table();
  std::mt19937 g(7);
  std::uniform_real_distribution<float> u(-3, 3);
  std::uniform_real_distribution<double> fc(-0.01, 0.01);
  uint32_t phase = 0;
  const uint32_t inc = nco_freq_word(0.123);
  for (int i = 0; i < 5000; ++i) {
    const cf32 x{u(g), u(g)};
    const double f = fc(g);
    const uint32_t w = nco_freq_word(f);
    const cf32 y = ddc_mix(lo, tab, x, w);
    const uint32_t k = phase >> 16;
    const volatile float c = tab[(k + 0x4000u) & 0xFFFFu], s = tab[k];
    // Each product rounded to single precision on its own, then the sum.
    const volatile float p1 = c * x.re, p2 = s * x.im, p3 = c * x.im, p4 = s * x.re;
    const float re = p1 - p2, im = p3 + p4;
    ASSERT_EQ(std::memcmp(&y.re, &re, 4), 0) << i;
    ASSERT_EQ(std::memcmp(&y.im, &im, 4), 0) << i;
    phase = phase + inc + w;
    ASSERT_EQ(lo->phase, phase);
    ASSERT_EQ(lo->inc, inc);  // the control never changes the frequency word
  }
  nco_destroy(lo);
}

TEST(Downconv, ToneMixedByTheNegatedLoLeavesAConstantPhasor) {
  const double f0 = 0.0371;
  nco* lo = nco_create(-f0);
  const float* tab = nco_table();
  double maxdev = 0;
  cf32 first{};
  for (int i = 0; i < 20000; ++i) {
    const double ph = 2 * kPi * f0 * i + 0.4;
    const cf32 y = ddc_mix(lo, tab, cf32{float(std::cos(ph)), float(std::sin(ph))}, 0);
    if (i == 0) first = y;
    maxdev = std::fmax(maxdev, std::hypot(y.re - first.re, y.im - first.im));
  }
  // The table quantises the phase to 2 pi / 65536 and the frequency word to 2^-32 cycles.
  EXPECT_LT(maxdev, 2e-3);
  EXPECT_NEAR(std::atan2(first.im, first.re), 0.4, 1e-3);
  nco_destroy(lo);
}

TEST(Downconv, CentreBranchSignRule) {
  EXPECT_EQ(hbr2_centre_sign(19), -1.0f);  // (19 - 1) & 2 != 0
  EXPECT_EQ(hbr2_centre_sign(17), 1.0f);
  EXPECT_EQ(hbr2_centre_sign(18), 1.0f);   // 18 & 2 != 0
  EXPECT_EQ(hbr2_centre_sign(20), -1.0f);
}

TEST(Downconv, RealToneAtQuarterRateGivesItsAmplitudeAtHalfRate) {
  for (double a : {0.01, 1.0, 37.0}) {
    Hb hb;
    const auto y = hb.run(real_tone(4000, 0.25, a));
    ASSERT_EQ(y.size(), 2000u);
    for (size_t i = 40; i < y.size(); ++i) {
      ASSERT_NEAR(std::hypot(y[i].re, y[i].im), a, 2e-3 * a) << i;
      // A constant phasor: the tone sits at zero after the shift.
      ASSERT_NEAR(y[i].re, y[40].re, 2e-3 * a);
      ASSERT_NEAR(y[i].im, y[40].im, 2e-3 * a);
    }
  }
}

TEST(Downconv, HalfbandKeepsThePositiveBandAndRejectsTheImage) {
  // A complex tone at +f (two real channels' worth) is simulated by the real tone: its
  // component at +f passes, the one at -f is rejected. Measure the gain at several IFs in
  // the passband: within 0.1 dB of unity, and the output is a single tone (constant power).
  for (double f : {0.18, 0.25, 0.32}) {
    Hb hb;
    const auto y = hb.run(real_tone(8000, f, 1.0));
    double lo = 1e9, hi = 0;
    for (size_t i = 100; i < y.size(); ++i) {
      const double p = double(y[i].re) * y[i].re + double(y[i].im) * y[i].im;
      lo = std::fmin(lo, p);
      hi = std::fmax(hi, p);
    }
    EXPECT_NEAR(10 * std::log10(hi), 0, 0.1) << f;
    EXPECT_NEAR(10 * std::log10(lo), 0, 0.1) << f;
  }
  // White real noise of variance s2 keeps its positive half: complex output variance 2 s2.
  Hb hb;
  std::mt19937 g(3);
  std::normal_distribution<float> nd(0, 1);
  std::vector<float> x(400000);
  for (auto& v : x) v = nd(g);
  const auto y = hb.run(x);
  double s = 0;
  for (size_t i = 50; i < y.size(); ++i) s += double(y[i].re) * y[i].re + double(y[i].im) * y[i].im;
  // (The transition bands at 0 and fs/2 take a few percent.)
  const double v = s / double(y.size() - 50);
  EXPECT_GT(v, 1.8);
  EXPECT_LT(v, 2.0);
}

TEST(Downconv, HalfbandPairSplitAcrossCallsAndReset) {
  const auto x = real_tone(301, 0.23, 1.0);
  Hb a;
  const auto ya = a.run(x);
  Hb b;
  std::vector<cf32> yb;
  for (size_t i = 0; i < x.size(); i += 7) {
    const auto part = b.run(std::vector<float>(x.begin() + long(i), x.begin() + long(std::min(i + 7, x.size()))));
    yb.insert(yb.end(), part.begin(), part.end());
  }
  EXPECT_TRUE(same_bits(ya, yb));
  EXPECT_EQ(b.h.pending, 1u);  // 301 samples: the last one waits for its partner
  hbr2_reset(&b.h);
  EXPECT_TRUE(same_bits(b.run(x), ya));
}

TEST(Downconv, HalfbandStateContinuesAndRefusesRingPositionsOutside) {
  const auto x = real_tone(500, 0.27, 2.0);
  Hb a, b;
  a.run(std::vector<float>(x.begin(), x.begin() + 123));
  std::vector<uint8_t> blob(hbr2_state_size(&a.h));
  ASSERT_EQ(blob.size(), 556u);
  hbr2_get_state(&a.h, blob.data());
  ASSERT_EQ(hbr2_set_state(&b.h, blob.data()), SN_OK);
  const std::vector<float> rest(x.begin() + 123, x.end());
  EXPECT_TRUE(same_bits(a.run(rest), b.run(rest)));
  for (size_t off : {16u, 24u}) {
    std::vector<uint8_t> bad = blob;
    const uint64_t pos = HBR2_RING;
    std::memcpy(bad.data() + off, &pos, 8);
    Hb c;
    std::vector<uint8_t> before(hbr2_state_size(&c.h)), after(before.size());
    hbr2_get_state(&c.h, before.data());
    EXPECT_EQ(hbr2_set_state(&c.h, bad.data()), SN_EINVAL);
    hbr2_get_state(&c.h, after.data());
    EXPECT_EQ(before, after);
  }
}

TEST(Downconv, CreationLimits) {
  EXPECT_EQ(ddc_create(0.0, 0.5, 2, 0.35, 8, 4, 64), nullptr);
  EXPECT_EQ(ddc_create(0.0, 0.0, 0, 0.35, 8, 4, 64), nullptr);
  EXPECT_EQ(ddc_create(0.0, -1.0, 0, 0.35, 8, 4, 64), nullptr);
  EXPECT_EQ(ddcr_create(0.0, 0.5, 0, 0.35, 8, 4, 64), nullptr);
  EXPECT_EQ(ddcr_create(0.0, 0.7, 1, 0.35, 8, 4, 64), nullptr);
  EXPECT_EQ(ddcr_create(0.0, 0.0, 1, 0.35, 8, 4, 64), nullptr);
  Ddcr* r = ddcr_create(0.0, 0.25, 1, 0.35, 8, 4, 64);
  ASSERT_NE(r, nullptr);
  ddcr_destroy(r);
  Ddc* d = ddc_create(0.0, 0.5, 0, 0.35, 8, 4, 64);
  ASSERT_NE(d, nullptr);
  ddc_destroy(d);
}

namespace {

template <class D, class X, class Push>
std::vector<cf32> drive(D* d, const std::vector<X>& x, Push push) {
  std::vector<cf32> y;
  for (size_t i = 0; i < x.size(); ++i) {
    cf32 o[4];
    const double fc = 1e-3 * std::sin(0.01 * double(i));
    const size_t n = push(d, x[i], 1e-4 * std::cos(0.003 * double(i)), fc, o, 4);
    y.insert(y.end(), o, o + n);
  }
  return y;
}

std::vector<cf32> cnoise(size_t n, unsigned seed) {
  std::mt19937 g(seed);
  std::normal_distribution<float> nd(0, 1);
  std::vector<cf32> x(n);
  for (auto& v : x) v = {nd(g), nd(g)};
  return x;
}

}  // namespace

TEST(Downconv, DdcResetStateAndRatioCheck) {
  Ddc* a = ddc_create(-0.01, 4.0 / 12.0, 1, 0.35, 8, 4, 64);
  Ddc* b = ddc_create(-0.01, 4.0 / 12.0, 1, 0.35, 8, 4, 64);
  ASSERT_TRUE(a && b);
  const auto x = cnoise(3001, 5);
  const auto y1 = drive(a, x, ddc_push);
  ddc_reset(a);
  EXPECT_TRUE(same_bits(drive(a, x, ddc_push), y1));
  // Snapshot mid-stream, continue on another converter.
  ddc_reset(a);
  const std::vector<cf32> head(x.begin(), x.begin() + 1234), tail(x.begin() + 1234, x.end());
  drive(a, head, ddc_push);
  std::vector<uint8_t> blob(ddc_state_size(a));
  ddc_get_state(a, blob.data());
  ASSERT_EQ(ddc_set_state(b, blob.data()), SN_OK);
  EXPECT_TRUE(same_bits(drive(a, tail, ddc_push), drive(b, tail, ddc_push)));
  // Another ratio whose cascade has the same blob size: refused, nothing changed.
  Ddc* c = ddc_create(-0.01, std::nextafter(4.0 / 12.0, 1.0), 1, 0.35, 8, 4, 64);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(ddc_state_size(c), blob.size());
  std::vector<uint8_t> before(blob.size()), after(blob.size());
  ddc_get_state(c, before.data());
  EXPECT_EQ(ddc_set_state(c, blob.data()), SN_EINVAL);
  ddc_get_state(c, after.data());
  EXPECT_EQ(before, after);
  ddc_destroy(a);
  ddc_destroy(b);
  ddc_destroy(c);
}

TEST(Downconv, DdcrResetStateAndRatioCheck) {
  Ddcr* a = ddcr_create(0.0, 4.0 / 33.0, 0, 0.35, 8, 4, 64);
  Ddcr* b = ddcr_create(0.0, 4.0 / 33.0, 0, 0.35, 8, 4, 64);
  Ddcr* c = ddcr_create(0.0, std::nextafter(4.0 / 33.0, 0.0), 0, 0.35, 8, 4, 64);
  ASSERT_TRUE(a && b && c);
  const auto xc = cnoise(4001, 9);
  std::vector<float> x(xc.size());
  for (size_t i = 0; i < x.size(); ++i) x[i] = xc[i].re;
  const auto y1 = drive(a, x, ddcr_push);
  EXPECT_GT(y1.size(), 400u);
  ddcr_reset(a);
  EXPECT_TRUE(same_bits(drive(a, x, ddcr_push), y1));
  ddcr_reset(a);
  const std::vector<float> head(x.begin(), x.begin() + 1111), tail(x.begin() + 1111, x.end());  // odd split
  drive(a, head, ddcr_push);
  std::vector<uint8_t> blob(ddcr_state_size(a));
  ddcr_get_state(a, blob.data());
  ASSERT_EQ(ddcr_set_state(b, blob.data()), SN_OK);
  EXPECT_TRUE(same_bits(drive(a, tail, ddcr_push), drive(b, tail, ddcr_push)));
  ASSERT_EQ(ddcr_state_size(c), blob.size());
  EXPECT_EQ(ddcr_set_state(c, blob.data()), SN_EINVAL);
  // A stored ratio that differs in its last bit only is refused too.
  double ratio;
  std::memcpy(&ratio, blob.data() + 16, 8);
  ratio = std::nextafter(ratio, 1.0);
  std::memcpy(blob.data() + 16, &ratio, 8);
  EXPECT_EQ(ddcr_set_state(b, blob.data()), SN_EINVAL);
  ddcr_destroy(a);
  ddcr_destroy(b);
  ddcr_destroy(c);
}
