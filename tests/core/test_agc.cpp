// Gain control: its fast dB series against the library functions, the loop's first update
// and settling, the update count, clamping of extreme and non-number samples, the state blob
// and the telemetry probes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "common/telemetry.hpp"
#include "track/agc.hpp"

namespace {

// RAII holder: passes ref, bn and alpha to agc_create in that order and destroys the handle when
// the test scope ends, so a failed assertion still frees it.
struct Agc {
  agc* a;
  Agc(double ref, double bn, double alpha) : a(agc_create(ref, bn, alpha)) {}
  ~Agc() { agc_destroy(a); }
};

// Builds a telemetry context whose ring writes into this object's own recs vector. ctx points at
// ring and ring points into recs, so a Ctx works only while it stays where it was built. mask is
// cap - 1, which is 1023 for the default.
struct Ctx {
  explicit Ctx(uint64_t cap = 1024) : recs(cap) {
    // Both structs are zeroed first, so every field the test does not set, write_index included,
    // starts at zero.
    ctx = sn_tlm{};
    ring = sn_tlm_ring{};
    ring.records = recs.data();
    ring.capacity = cap;
    ring.mask = cap - 1;
    ctx.ring = &ring;
  }
  // Reads recs directly by index up to write_index, so it counts correctly only while fewer
  // records have been written than the capacity. The 20 records in the probe test are far below
  // 1024.
  size_t count(uint32_t probe) const {
    size_t n = 0;
    for (uint64_t i = 0; i < ring.write_index; ++i) n += recs[i].probe == probe;
    return n;
  }
  sn_tlm ctx;
  sn_tlm_ring ring;
  std::vector<sn_tlm_record> recs;
};

}  // namespace

TEST(AgcSeries, FastExponentialAndLogarithmAreClose) {
  // The check divides by the exact amplitude, so the 1e-3 tolerance is relative and holds equally
  // at -300 dB and at +300 dB.
  for (double v = -300; v <= 300; v += 0.37) {
    const double want = std::pow(10.0, v / 20);
    EXPECT_NEAR(sn::detail::agc_fast_db_to_amp(v) / want, 1.0, 1e-3) << v;  // the series stops at A^4/24
  }
  // The inputs run from 1e-30 to 1e60 and include values just under a power of two (3.999). The
  // tolerance is an absolute 0.01 dB.
  for (double o : {1e-30, 1e-12, 0.001, 0.37, 1.0, 1.5, 2.0, 3.999, 1e6, 1e60}) {
    EXPECT_NEAR(sn::detail::agc_fast_power_db(o), 10 * std::log10(o), 0.01) << o;
  }
  // Unit power must give exactly 0 dB, not merely a value near it.
  EXPECT_EQ(sn::detail::agc_fast_power_db(1.0), 0.0);
  // At 120 dB the series gives 999451.5 in float, about 0.055% below 10^6 and inside the 1e-3
  // bound. The agc's output clamp uses this same figure.
  EXPECT_EQ(float(sn::detail::agc_fast_db_to_amp(120.0)), 999451.5f);
  // non-numbers and out-of-range arguments stay finite
  EXPECT_TRUE(std::isfinite(sn::detail::agc_fast_db_to_amp(NAN)));
  // 1e308 overflows the exact exponential, yet the fast form must still return a finite value.
  EXPECT_TRUE(std::isfinite(sn::detail::agc_fast_db_to_amp(1e308)));
  EXPECT_TRUE(std::isfinite(sn::detail::agc_fast_power_db(NAN)));
}

// The exponential's whole part is taken without the library floor; the result must be the
// same bits as the series written with std::floor, across signs, whole numbers, values just
// beside them, -0 and both clamps.
TEST(AgcSeries, FastExponentialMatchesTheSeriesWithLibraryFloor) {
  // Rebuilds the exponential step by step. v is scaled to t, and t is clamped to [-1023, 1023].
  // The negated test sends NaN to -1023. t is split into a whole part w and a fraction f in [0,
  // 1), a polynomial is evaluated in f, and the result is scaled by 2^w.
  auto with_floor = [](double v) {
    double t = v * 0.16609640474436813;
    if (!(t >= -1023.0)) t = -1023.0;
    if (t > 1023.0) t = 1023.0;
    const double w = std::floor(t);
    const double f = t - w;
    const double A = f * 0.6931471805599453;
    // The comparison is bit for bit, so the implementation must perform these same operations in
    // this same nesting order. Only the final term multiplies f instead of A.
    const double e = 1.0 + A * (1.0 + A * (0.5 + A * (1.0 / 6.0 + f * 0.028881132523331052)));
    return e * std::ldexp(1.0, int(w));
  };
  // The list covers signed zeros and tiny values whose whole part is 0 or -1. It also covers 6161
  // and 6200, which scale to about 1023.3 and 1029.8 and so hit the upper clamp, along with their
  // negatives and ±1e308.
  std::vector<double> vs = {0.0, -0.0, 1e-300, -1e-300, 6161.0, -6161.0, 6200.0, -6200.0, 1e308, -1e308};
  // For |k| up to 1023, v makes t land on about k. The one-ulp neighbours then check the whole
  // part when t sits just below or above an integer. Larger |k| exercise the clamps, and k *
  // 0.0731 and k itself add off-grid points.
  for (int k = -6200; k <= 6200; ++k) {
    const double v = double(k) / 0.16609640474436813;  // t lands on (or next to) a whole number
    vs.insert(vs.end(), {v, std::nextafter(v, 1e9), std::nextafter(v, -1e9), double(k) * 0.0731, double(k)});
  }
  for (double v : vs) {
    const double got = sn::detail::agc_fast_db_to_amp(v), want = with_floor(v);
    // memcmp compares raw bits, so a -0 against +0 mismatch or differing NaN bits fail here, where
    // a floating-point equality would not flag them.
    EXPECT_EQ(std::memcmp(&got, &want, 8), 0) << v << " " << got << " " << want;
  }
}

// With ref -3 the averaged power starts at 10^(-3/10), the reference level as a power ratio, while
// the gain starts at 0 dB and the period at 1.
TEST(Agc, CreatedCold) {
  Agc g(-3.0, 0.01, 0.5);
  EXPECT_EQ(agc_gain_db(g.a), 0.0);
  EXPECT_EQ(g.a->period, 1u);
  EXPECT_EQ(g.a->decim_default, AGC_DECIM_DEFAULT);
  EXPECT_EQ(g.a->clamp, 999451.5f);
  EXPECT_DOUBLE_EQ(g.a->power, std::pow(10.0, -0.3));
}

// With period 8 the first gain update comes after 8 samples. The expected step is -4 * 0.002 * 8 *
// 10 = -0.64 dB, which scales with bn, the period and the 10 dB error. The tolerance is 1% of that
// step.
TEST(Agc, TenDbAboveReferenceFirstUpdateAndSettling) {
  const double bn = 0.002;
  Agc g(0.0, bn, 1.0);
  agc_set_period(g.a, 8);
  // amp² = 10 gives a power 10 dB above the 0 dB reference.
  const float amp = float(std::sqrt(10.0));  // 10 dB above the 0 dB reference
  for (int i = 0; i < 8; ++i) agc_apply(g.a, cf32{amp, 0});
  EXPECT_NEAR(g.a->gain_db, -4 * bn * 8 * 10, 4 * bn * 8 * 0.01);
  // 0.6² + 0.8² = 1, so the power is unchanged and only the phase differs. 20000 samples are 2500
  // updates, after which the gain must settle at -10 dB within 0.02.
  for (int i = 0; i < 20000; ++i) agc_apply(g.a, cf32{amp * 0.6f, amp * 0.8f});
  EXPECT_NEAR(agc_gain_db(g.a), -10.0, 0.02);
  agc_reset(g.a);
  EXPECT_EQ(agc_gain_db(g.a), 0.0);
  EXPECT_EQ(g.a->count, 0u);
}

// bn is 0, so only the power average moves. With alpha 1 it equals the last |x|² = 9 + 16 = 25
// exactly. With alpha 0.25 and a starting power of 1 (ref 0 dB), it is 1 + 0.25 * 24 = 7.
TEST(Agc, AlphaOneUsesTheLastSamplePower) {
  Agc g(0.0, 0.0, 1.0);
  agc_apply(g.a, cf32{3, 4});
  EXPECT_EQ(g.a->power, 25.0);
  Agc h(0.0, 0.0, 0.25);
  agc_apply(h.a, cf32{3, 4});
  EXPECT_DOUBLE_EQ(h.a->power, 1.0 + 0.25 * (25.0 - 1.0));
}

// 80 samples at period 8 are 10 updates, and each update writes one record to each probe. A null
// name prefix yields the "agc." names. After a null context detaches telemetry, 80 more samples
// add no records.
TEST(Agc, EightySamplesGiveTenRecordsPerProbe) {
  Agc g(0.0, 0.01, 0.5);
  agc_set_period(g.a, 8);
  Ctx t;
  ASSERT_EQ(agc_set_telemetry(g.a, &t.ctx, nullptr, 1), SN_OK);
  EXPECT_STREQ(t.ctx.probes[0].name, "agc.gain_db");
  EXPECT_STREQ(t.ctx.probes[1].name, "agc.level_db");
  for (int i = 0; i < 80; ++i) agc_apply(g.a, cf32{0.5f, 0});
  EXPECT_EQ(t.count(0), 10u);
  EXPECT_EQ(t.count(1), 10u);
  EXPECT_EQ(agc_set_telemetry(g.a, nullptr, nullptr, 1), SN_OK);
  for (int i = 0; i < 80; ++i) agc_apply(g.a, cf32{0.5f, 0});
  EXPECT_EQ(t.count(0), 10u);
}

TEST(Agc, ExtremeAndNonNumberSamplesAreClamped) {
  Agc g(0.0, 0.01, 0.5);
  // At the starting unit gain, the NaN real part comes out at the negative clamp and 1e30 at the
  // positive clamp.
  const cf32 y = agc_apply(g.a, cf32{NAN, 1e30f});
  EXPECT_EQ(y.re, -999451.5f);
  EXPECT_EQ(y.im, 999451.5f);
  // A thousand infinite samples must leave the outputs, the averaged power and the gain all
  // finite.
  for (int i = 0; i < 1000; ++i) {
    const cf32 z = agc_apply(g.a, cf32{INFINITY, -INFINITY});
    EXPECT_TRUE(std::isfinite(z.re) && std::isfinite(z.im));
  }
  EXPECT_TRUE(std::isfinite(g.a->power));
  EXPECT_TRUE(std::isfinite(agc_gain_db(g.a)));
}

TEST(AgcState, BlobCarriesConfigurationAndKeepsTelemetry) {
  // a and b differ in every create argument. a then gets period 8 and 37 samples, which is 4
  // updates plus 5 samples toward the next one.
  Agc a(-2.0, 0.01, 0.3), b(5.0, 0.2, 1.0);
  agc_set_period(a.a, 8);
  for (int i = 0; i < 37; ++i) agc_apply(a.a, cf32{1.5f, -0.5f});
  ASSERT_EQ(agc_state_size(a.a), 120u);
  std::vector<uint8_t> blob(120);
  agc_get_state(a.a, blob.data());
  EXPECT_EQ(std::memcmp(blob.data(), "AGC ", 4), 0);
  Ctx t;
  agc_set_telemetry(b.a, &t.ctx, "g", 1);
  // After restore, b takes a's configuration but keeps the telemetry context it already had, and
  // its next 50 outputs must match a's bit for bit.
  ASSERT_EQ(agc_set_state(b.a, blob.data()), SN_OK);
  EXPECT_EQ(b.a->tlm.ctx, &t.ctx);
  EXPECT_EQ(b.a->ref_db, -2.0);
  EXPECT_EQ(b.a->period, 8u);
  for (int i = 0; i < 50; ++i) {
    const cf32 x = {float(i) * 0.1f, 1.0f};
    const cf32 ya = agc_apply(a.a, x), yb = agc_apply(b.a, x);
    ASSERT_EQ(std::memcmp(&ya, &yb, 8), 0) << i;
  }
  std::vector<uint8_t> before(120), after(120);
  agc_get_state(b.a, before.data());
  // Only the first tag byte changes, so the refusal comes from the tag check, and b's blob must
  // stay byte-identical.
  blob[0] = 'X';
  EXPECT_EQ(agc_set_state(b.a, blob.data()), SN_EINVAL);
  agc_get_state(b.a, after.data());
  EXPECT_EQ(before, after);
}
