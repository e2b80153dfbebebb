// Rate-converter cascade: the planner's table, the CIC and halfband stages against NumPy
// golden vectors (tests/core/data/make_rate_golden.py), the CIC compensation design against an
// independent solve of its Taylor conditions, and the cascade's creation, gain control,
// streaming and state rules.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "track/rateconv.hpp"

namespace {

// Joins the build's data directory macro and the file name; a missing file shows up as a failed
// stream, which callers assert on.
std::ifstream open_data(const char* name) { return std::ifstream(std::string(SARNIC_TEST_DATA) + "/" + name); }

bool same(const std::vector<cf32>& a, const std::vector<cf32>& b) {
  // Equal means same size and identical bytes; the empty check avoids memcmp on the data pointers
  // of empty vectors.
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(cf32)) == 0);
}

std::vector<cf32> noise(size_t n, unsigned seed, float scale = 1.0f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g;
  std::vector<cf32> v(n);
  for (auto& s : v) s = {scale * g(rng), scale * g(rng)};
  return v;
}

// Feeds one sample per push with the same control value each time; up to 8 outputs per input are
// collected in order.
std::vector<cf32> push_all(RateConverter* c, const std::vector<cf32>& x, double ctrl = 0.0) {
  std::vector<cf32> y;
  cf32 buf[8];
  for (const cf32& v : x) {
    const size_t n = RateConverter_push(c, v, ctrl, buf, 8);
    y.insert(y.end(), buf, buf + n);
  }
  return y;
}

// Owns a converter and destroys it on scope exit, so ASSERTs can leave early.
struct Rc {
  RateConverter* c;
  explicit Rc(RateConverter* p) : c(p) {}
  ~Rc() { RateConverter_destroy(c); }
};

// Every converter in these tests shares these arguments except the ratio and the pulse argument.
RateConverter* make(double ratio, int pulse = 1) { return RateConverter_create_matched(ratio, 1, pulse, 0.35, 4, 2, 64); }

}  // namespace

// ---------------------------------------------------------------------------- planner

TEST(RateConverterPlan, Table) {
  struct Case {
    double ratio;
    std::vector<int> kinds;
    uint32_t R;
    double term;
  };
  // Ratios at or above 1 and ratios such as 0.3 use only the resampler; 0.5 and 0.25 put one or
  // two halfbands first; small ratios put a CIC first, its R at most 2048.
  const Case cases[] = {
      {1.0, {RC_STAGE_RESAMP}, 0, 1.0},
      {3.0, {RC_STAGE_RESAMP}, 0, 3.0},
      {0.5, {RC_STAGE_HALFBAND, RC_STAGE_RESAMP}, 0, 1.0},
      {0.25, {RC_STAGE_HALFBAND, RC_STAGE_HALFBAND, RC_STAGE_RESAMP}, 0, 1.0},
      {1.0 / 32, {RC_STAGE_CIC, RC_STAGE_RESAMP}, 32, 1.0},
      {8 / 17.33389, {RC_STAGE_RESAMP}, 0, 8 / 17.33389},
      {0.3, {RC_STAGE_RESAMP}, 0, 0.3},
      {1.0 / 12, {RC_STAGE_CIC, RC_STAGE_RESAMP}, 16, 16.0 / 12},
      {1.0 / 10, {RC_STAGE_CIC, RC_STAGE_RESAMP}, 8, 0.8},
      {1.0 / 4096, {RC_STAGE_CIC, RC_STAGE_RESAMP}, 2048, 0.5},
      {1.0 / 5000, {RC_STAGE_CIC, RC_STAGE_RESAMP}, 2048, 2048.0 / 5000},
      {1.0 / 3000, {RC_STAGE_CIC, RC_STAGE_RESAMP}, 2048, 2048.0 / 3000},
  };
  for (const Case& c : cases) {
    rc_plan_stage p[RC_MAX_STAGES];
    const int n = RateConverter_plan(c.ratio, p);
    ASSERT_EQ(n, int(c.kinds.size())) << c.ratio;
    for (int i = 0; i < n; ++i) EXPECT_EQ(p[i].kind, c.kinds[size_t(i)]) << c.ratio << " stage " << i;
    // R is checked only for the cases planned with a CIC.
    if (c.R) {
      EXPECT_EQ(p[0].R, c.R) << c.ratio;
    }
    EXPECT_NEAR(p[n - 1].ratio, c.term, 1e-12) << c.ratio;
  }
}

// ---------------------------------------------------------------------------- CIC

TEST(Cic, MatchesNumpyGoldenBitForBit) {
  for (uint32_t R : {8u, 32u}) {
    auto f = open_data(R == 8 ? "cic_R8.txt" : "cic_R32.txt");
    ASSERT_TRUE(f);
    size_t nx, ny;
    int clipped;
    // The file starts with input count, output count and the expected clip flag, then the input
    // and expected output pairs.
    f >> nx >> ny >> clipped;
    std::vector<cf32> x(nx), want(ny);
    for (auto& v : x) f >> v.re >> v.im;
    for (auto& v : want) f >> v.re >> v.im;
    cic* c = cic_create(R);
    std::vector<cf32> got;
    for (const cf32& v : x) {
      cf32 y;
      // cic_step reports a sample only when an output is due, so got holds only the decimated
      // stream.
      if (cic_step(c, v, &y)) got.push_back(y);
    }
    ASSERT_EQ(got.size(), ny);
    for (size_t i = 0; i < ny; ++i) {
      EXPECT_EQ(got[i].re, want[i].re) << "R=" << R << " i=" << i;
      EXPECT_EQ(got[i].im, want[i].im) << "R=" << R << " i=" << i;
    }
    EXPECT_EQ(cic_clipped(c), clipped);
    cic_destroy(c);
  }
}

TEST(Cic, ConstantsSettleAndClipUntilReset) {
  Rc r(make(1.0 / 32));
  // Checks that a 1/32 cascade starts with a CIC before the stand-alone stage of the same R is
  // tested.
  ASSERT_EQ(RateConverter_stage_kind(r.c, 0), RC_STAGE_CIC);
  cic* c = cic_create(32);
  cf32 y{};
  // Eight output periods let the constant settle; it comes out unchanged.
  for (int i = 0; i < 32 * 8; ++i) cic_step(c, cf32{1.5f, -1.25f}, &y);
  EXPECT_EQ(y.re, 1.5f);
  EXPECT_EQ(y.im, -1.25f);
  EXPECT_EQ(cic_clipped(c), 0);
  for (int i = 0; i < 32 * 8; ++i) cic_step(c, cf32{2.5f, -2.5f}, &y);
  // 2.5 clips to the largest positive value 32767/16384 and -2.5 to exactly -2.0, and sets the
  // sticky clip flag.
  EXPECT_EQ(y.re, 32767.0f / 16384.0f);
  EXPECT_EQ(y.im, -2.0f);
  EXPECT_EQ(cic_clipped(c), 1);
  // Only reset clears the flag.
  cic_reset(c);
  EXPECT_EQ(cic_clipped(c), 0);
  // A non-number component counts as clipped at -32768.
  for (int i = 0; i < 32 * 8; ++i) cic_step(c, cf32{NAN, 0.5f}, &y);
  EXPECT_EQ(y.re, -2.0f);
  EXPECT_EQ(y.im, 0.5f);
  EXPECT_EQ(cic_clipped(c), 1);
  cic_destroy(c);
  // R 3, 1 and 4096 are all refused.
  EXPECT_EQ(cic_create(3), nullptr);
  EXPECT_EQ(cic_create(1), nullptr);
  EXPECT_EQ(cic_create(4096), nullptr);
  // Through the cascade: clipped until reset.
  for (int i = 0; i < 100; ++i) {
    cf32 buf[4];
    RateConverter_push(r.c, cf32{2.5f, 0}, 0.0, buf, 4);
  }
  EXPECT_EQ(RateConverter_clipped(r.c), 1);
  RateConverter_reset(r.c);
  EXPECT_EQ(RateConverter_clipped(r.c), 0);
}

TEST(Cic, CountPastRFromABlobOnlyDelaysOutput) {
  cic* c = cic_create(8);
  std::vector<uint8_t> blob(CIC_STATE_SIZE);
  cic_get_state(c, blob.data());
  const uint32_t big = 1000;
  // The 4-byte value at this offset is the sample counter; 1000 is past R=8.
  std::memcpy(blob.data() + 16 + 128, &big, 4);
  ASSERT_EQ(cic_set_state(c, blob.data()), SN_OK);
  cf32 y;
  int outs = 0;
  // A counter past R produces no output in 100 steps, and the blob was still accepted.
  for (int i = 0; i < 100; ++i) outs += cic_step(c, cf32{0.5f, 0}, &y);
  EXPECT_EQ(outs, 0);
  cic_destroy(c);
}

// ---------------------------------------------------------------------------- halfband

TEST(Hbdc, MatchesNumpyGolden) {
  auto f = open_data("hbdc.txt");
  ASSERT_TRUE(f);
  size_t nx, ny;
  f >> nx >> ny;
  std::vector<cf32> x(nx);
  for (auto& v : x) f >> v.re >> v.im;
  std::vector<double> wr(ny), wi(ny);
  // Expected outputs are read in double and compared within 2e-6, not bit for bit.
  for (size_t i = 0; i < ny; ++i) f >> wr[i] >> wi[i];
  hbdc* h = hbdc_create();
  std::vector<cf32> got;
  // odd-sized blocks: pairs split across calls keep their first sample pending
  for (const cf32& v : x) {
    cf32 y;
    if (hbdc_step(h, v, &y)) got.push_back(y);
  }
  ASSERT_EQ(got.size(), ny);
  for (size_t i = 0; i < ny; ++i) {
    EXPECT_NEAR(got[i].re, wr[i], 2e-6) << i;
    EXPECT_NEAR(got[i].im, wi[i], 2e-6) << i;
  }
  hbdc_destroy(h);
}

TEST(Hbdc, ConstantSettlesAtHalfPlusHalfTableSum) {
  hbdc* h = hbdc_create();
  cf32 y{};
  int outs = 0;
  // The halfband decimates by two: 200 inputs give 100 outputs.
  for (int i = 0; i < 200; ++i) outs += hbdc_step(h, cf32{1.0f, -2.0f}, &y);
  EXPECT_EQ(outs, 100);
  EXPECT_NEAR(y.re, 0.5 + 0.5 * 1.000562, 2e-6);
  // The imaginary input is twice the real one, so its tolerance is doubled too.
  EXPECT_NEAR(y.im, -2 * (0.5 + 0.5 * 1.000562), 4e-6);
  hbdc_destroy(h);
}

TEST(Hbdc, RingPositionsOutsideTheRingsAreRefused) {
  hbdc* h = hbdc_create();
  cf32 y;
  // 77 odd-count steps leave one sample of a pair pending in the saved state.
  for (int i = 0; i < 77; ++i) hbdc_step(h, cf32{float(i), 1}, &y);
  std::vector<uint8_t> good(HBDC_STATE_SIZE), now(HBDC_STATE_SIZE);
  // The halfband blob is 1068 bytes.
  ASSERT_EQ(hbdc_state_size(h), 1068u);
  hbdc_get_state(h, good.data());
  for (int which = 0; which < 2; ++which)
    for (uint64_t pos : {uint64_t(32), uint64_t(1) << 40, ~uint64_t(0)}) {
      auto bad = good;
      // Overwrites one of the two 8-byte ring positions at offsets 16 and 24 with 32, 2^40 or all
      // ones; each must be refused and leave the state byte-identical.
      std::memcpy(bad.data() + 16 + 8 * which, &pos, 8);
      EXPECT_EQ(hbdc_set_state(h, bad.data()), SN_EINVAL);
      hbdc_get_state(h, now.data());
      EXPECT_EQ(now, good);
    }
  hbdc_destroy(h);
}

// ---------------------------------------------------------------------------- compensation

TEST(CicComp, MatchesIndependentTaylorSolve) {
  auto f = open_data("cic_comp.txt");
  ASSERT_TRUE(f);
  int N;
  uint32_t R;
  size_t K;
  int rows = 0;
  // Each row gives N, R, K, then K expected taps; nine rows must be read.
  while (f >> N >> R >> K) {
    std::vector<double> want(K), got(K);
    for (auto& v : want) f >> v;
    cic_design_comp(N, R, K, got.data());
    // Tolerance is relative with an absolute floor of 1e-9.
    for (size_t k = 0; k < K; ++k) EXPECT_NEAR(got[k], want[k], 1e-9 * (1 + std::fabs(want[k]))) << N << " " << R << " " << K << " tap " << k;
    ++rows;
  }
  EXPECT_EQ(rows, 9);
}

TEST(CicComp, FlattensTheDroopAndRefusesOverlongLengths) {
  // C(w) H(w) - 1 vanishes to order w^8 for K = 7: halving w shrinks it about 2^8 times.
  double t[7];
  cic_design_comp(4, 16, 7, t);
  auto err = [&](double w) {
    double c = 0;
    // c is the compensator's response with the seven taps centred on tap 3.
    for (int k = 0; k < 7; ++k) c += t[k] * std::cos(double(k - 3) * w);
    // h is the N=4, R=16 CIC response normalised to 1 at DC.
    const double h = std::pow(std::sin(w / 2) / (16 * std::sin(w / 32)), 4);
    return c * h - 1;
  };
  const double e1 = err(0.2), e2 = err(0.1);
  // Error of order w^8 would shrink 256 times when w halves; more than 150 is required.
  EXPECT_GT(std::fabs(e1 / e2), 150.0);
  EXPECT_LT(std::fabs(e1), 1e-4);
  double s = 0;
  for (double v : t) s += v;
  // The taps sum to 1, so the compensator has unity gain at DC.
  EXPECT_NEAR(s, 1.0, 1e-12);
  std::vector<double> z(20, 5.0);
  cic_design_comp(4, 16, 20, z.data());
  // Lengths 20 and 21 are refused by writing all zeros over the taps.
  for (double v : z) EXPECT_EQ(v, 0.0);
  std::vector<double> z21(21, 5.0);
  cic_design_comp(4, 16, 21, z21.data());
  for (double v : z21) EXPECT_EQ(v, 0.0);
  double one = 5;
  cic_design_comp(4, 16, 1, &one);
  // A single tap is just 1.
  EXPECT_EQ(one, 1.0);
}

// ---------------------------------------------------------------------------- cascade

TEST(RateConverter, CreationValidates) {
  EXPECT_EQ(RateConverter_create_matched(0.5, 1, 2, 0.35, 4, 2, 64), nullptr);
  EXPECT_EQ(RateConverter_create_matched(0.5, 1, 1, 0.35, 4, 2, 3), nullptr);
  EXPECT_EQ(RateConverter_create_matched(0.5, 1, 1, 0.35, 4, 2, 1), nullptr);
  EXPECT_EQ(RateConverter_create_matched(0.5, 1, 1, 0.35, 4, 0, 64), nullptr);
  EXPECT_EQ(RateConverter_create_matched(0.5, 1, 1, 0.35, 0, 2, 64), nullptr);
  EXPECT_EQ(RateConverter_create_matched(0.5, 1, 1, 1.5, 4, 2, 64), nullptr);
  EXPECT_EQ(RateConverter_create_matched(0.0, 1, 1, 0.35, 4, 2, 64), nullptr);
  EXPECT_EQ(RateConverter_create_matched(NAN, 1, 1, 0.35, 4, 2, 64), nullptr);
  // 5e-324 is the smallest positive double, whose reciprocal overflows.
  EXPECT_EQ(RateConverter_create_matched(5e-324, 1, 1, 0.35, 4, 2, 64), nullptr);  // 1/ratio overflows
  // sizes that do not fit: a bank too large to count, arms past the 32-bit phase
  EXPECT_EQ(RateConverter_create_matched(2e-300, 1, 1, 0.35, 8, 2, 1024), nullptr);
  // Huge size arguments must be refused.
  EXPECT_EQ(RateConverter_create_matched(0.5, 1, 1, 0.35, 8, 2, uint64_t(1) << 63), nullptr);
  EXPECT_EQ(RateConverter_create_matched(0.5, 1, 1, 0.35, ~uint64_t(0), 2, 64), nullptr);
}

TEST(RateConverter, RatioOneGivesOneOutputPerInput) {
  Rc r(make(1.0));
  ASSERT_EQ(RateConverter_num_stages(r.c), 1);
  const auto x = noise(500, 1);
  // A 1.0 cascade is the resampler alone, one output per input.
  EXPECT_EQ(push_all(r.c, x).size(), x.size());
  EXPECT_NE(RateConverter_terminal(r.c), nullptr);
}

TEST(RateConverter, MatchedBankCarriesCompensationOnlyWithACic) {
  Rc cic(make(1.0 / 32)), hb(make(0.5));
  // With a CIC first the terminal bank has six more taps than after a halfband.
  EXPECT_EQ(resamp_taps(RateConverter_terminal(cic.c)), uint64_t(std::ceil((8 + 0.5) * 2)) + 7);
  EXPECT_EQ(resamp_taps(RateConverter_terminal(hb.c)), uint64_t(std::ceil((8 + 0.5) * 2)) + 1);
  // A 0.5 ratio leaves 2 samples per symbol into the terminal, and the reference level is 10*log10
  // of the pulse energy over that rate.
  EXPECT_DOUBLE_EQ(RateConverter_sps_in(hb.c), 2.0);
  const double u = RateConverter_pulse_energy(hb.c);
  EXPECT_NEAR(RateConverter_ref_db(hb.c), 10 * std::log10(u / 2.0), 1e-12);
}

TEST(RateConverter, StateSizesFollowThePlan) {
  Rc one(make(1.0)), hb(make(0.25)), cic(make(1.0 / 32));
  const size_t T1 = resamp_taps(RateConverter_terminal(one.c));
  size_t D = 1;
  while (D < T1) D <<= 1;
  EXPECT_EQ(RateConverter_state_size(one.c), 16 + (40 + 16 * D + 8 * T1 + 8 * (T1 - 1)));
  const size_t rs = resamp_state_size(RateConverter_terminal(hb.c));
  // Each halfband adds its 1068-byte blob after the 16-byte header, then the resampler's.
  EXPECT_EQ(RateConverter_state_size(hb.c), 16 + 2 * 1068 + rs);
  EXPECT_EQ(RateConverter_state_size(cic.c), 16 + 149 + resamp_state_size(RateConverter_terminal(cic.c)));
  ASSERT_EQ(RateConverter_enable_agc(cic.c, 0.01, 0.5), SN_OK);
  // Enabling gain control adds 120 bytes to the blob.
  EXPECT_EQ(RateConverter_state_size(cic.c), 16 + 149 + resamp_state_size(RateConverter_terminal(cic.c)) + 120);
}

TEST(RateConverter, SplitResetAndSnapshotAreBitExact) {
  for (double ratio : {1.0 / 32, 0.25, 0.5, 8 / 17.33389, 1.0 / 12}) {
    Rc a(make(ratio)), b(make(ratio));
    RateConverter_enable_agc(a.c, 0.02, 0.3);
    RateConverter_enable_agc(b.c, 0.02, 0.3);
    const auto x = noise(3000, 5, 0.4f);
    // Split at 1237, a count that lines up with none of the decimation factors.
    std::vector<cf32> head(x.begin(), x.begin() + 1237), tail(x.begin() + 1237, x.end());
    const auto ref = push_all(a.c, x, 0.001);
    RateConverter_reset(a.c);
    // After reset the same input reproduces the first run exactly.
    EXPECT_TRUE(same(push_all(a.c, x, 0.001), ref)) << ratio;
    RateConverter_reset(a.c);
    push_all(a.c, head, 0.001);
    std::vector<uint8_t> blob(RateConverter_state_size(a.c));
    RateConverter_get_state(a.c, blob.data());
    ASSERT_EQ(RateConverter_set_state(b.c, blob.data()), SN_OK);
    // b restored from a's snapshot must continue bit for bit like a.
    EXPECT_TRUE(same(push_all(a.c, tail, 0.001), push_all(b.c, tail, 0.001))) << ratio;
  }
}

TEST(RateConverter, RejectedStageChangesNothing) {
  Rc a(make(0.25)), b(make(0.25));
  push_all(a.c, noise(333, 9), 0.0);
  push_all(b.c, noise(101, 4), 0.0);
  std::vector<uint8_t> blob(RateConverter_state_size(a.c)), before(blob.size());
  RateConverter_get_state(a.c, blob.data());
  RateConverter_get_state(b.c, before.data());
  auto bad = blob;
  // The second halfband starts after the header and the first halfband's 1068 bytes; its first
  // ring position is 16 bytes in, and these bytes make it far too large.
  bad[16 + 1068 + 16 + 2] = 0xFF;  // the second halfband's ring A position: the first stage
  bad[16 + 1068 + 16 + 7] = 0xFF;  // takes its part before this one refuses
  EXPECT_EQ(RateConverter_set_state(b.c, bad.data()), SN_EINVAL);
  std::vector<uint8_t> now(blob.size());
  RateConverter_get_state(b.c, now.data());
  // Although the first halfband's part is valid, b is unchanged after the refusal.
  EXPECT_EQ(now, before);
}

TEST(RateConverter, GainControlArgumentsAndTelemetry) {
  Rc r(make(1.0 / 32));
  EXPECT_EQ(RateConverter_agc(r.c), nullptr);
  // Zero, negative or NaN bandwidths and alphas of 0, 1.5 or NaN are refused, and no gain control
  // is created.
  for (auto [bn, alpha] : {std::pair{0.01, 0.0}, {0.01, 1.5}, {0.0, 0.5}, {-1.0, 0.5}, {double(NAN), 0.5}, {0.01, double(NAN)}})
    EXPECT_EQ(RateConverter_enable_agc(r.c, bn, alpha), SN_EINVAL);
  EXPECT_EQ(RateConverter_agc(r.c), nullptr);
  // Telemetry remembered before the gain control exists, attached when it is created.
  std::vector<sn_tlm_record> recs(256);
  sn_tlm ctx{};
  sn_tlm_ring ring{};
  ring.records = recs.data();
  ring.capacity = 256;
  // Mask is the capacity minus one.
  ring.mask = 255;
  ctx.ring = &ring;
  // Telemetry with last argument 0 is refused, with 1 accepted.
  EXPECT_EQ(RateConverter_set_telemetry(r.c, &ctx, nullptr, 0), SN_EINVAL);
  ASSERT_EQ(RateConverter_set_telemetry(r.c, &ctx, nullptr, 1), SN_OK);
  EXPECT_EQ(ctx.count, 0u);
  ASSERT_EQ(RateConverter_enable_agc(r.c, 0.01, 0.5), SN_OK);
  // Enabling gain control registers the two probes, gain then level.
  EXPECT_EQ(ctx.count, 2u);
  EXPECT_STREQ(ctx.probes[0].name, "agc.gain_db");
  EXPECT_STREQ(ctx.probes[1].name, "agc.level_db");
  const agc* g = RateConverter_agc(r.c);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->period, 8u);
  // The loop bandwidth is divided by the samples per symbol into the terminal.
  EXPECT_DOUBLE_EQ(g->bn, 0.01 / RateConverter_sps_in(r.c));
  EXPECT_DOUBLE_EQ(g->ref_db, RateConverter_ref_db(r.c));
  // a constant input 3.5 dB above the reference power (which is about 0 dB) drives the gain
  // down toward the difference
  const std::vector<cf32> x(32 * 4000, cf32{1.2f, 0.9f});
  push_all(r.c, x);
  // The gain settles near the reference minus 3.52 dB, within 0.05 dB.
  EXPECT_NEAR(agc_gain_db(g), RateConverter_ref_db(r.c) - 10 * std::log10(2.25), 0.05);
  // Records were written to the ring during the run.
  EXPECT_GT(ring.write_index, 0u);
}
