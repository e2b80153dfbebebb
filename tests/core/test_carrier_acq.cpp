// Carrier acquisition core: the create-time validation and derived sizes, the gate formula,
// the state blob's layout and its refusals (which change nothing). Behaviour on signals is
// tested from Python against an independent NumPy re-implementation.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "acquire/carrier_acq.hpp"
#include "common/detstat.hpp"

namespace {

constexpr double kPiTest() { return 3.14159265358979323846; }

// Defaults that creation accepts, passed to carrier_acq_create in this order. Each test changes
// only the fields it checks.
struct Args {
  double fs = 8000, rs = 1000, res = 0;
  uint32_t zp = 4, win = 0;
  float beta = 0;
  const float* tmpl = nullptr;
  uint64_t tlen = 0;
  double pfa = 1e-3, pd = 0.9, snr = 2.0;
  int seq = 1;
  uint64_t maxb = 100000;
  carrier_acq* make() const {
    return carrier_acq_create(fs, rs, res, zp, win, beta, tmpl, tlen, pfa, pd, snr, seq, maxb);
  }
};

}  // namespace

TEST(CarrierAcq, RejectsBadArguments) {
  const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
  std::vector<float> t(100, 1.0f);
  std::vector<std::pair<const char*, Args>> bad;
  // Each case edits one field of the defaults, so each refusal comes from that field alone.
  auto add = [&](const char* what, auto edit) { Args a; edit(a); bad.push_back({what, a}); };
  add("design_snr < 0", [](Args& a) { a.snr = -0.1; });
  add("pd 0", [](Args& a) { a.pd = 0; });
  add("pd 1", [](Args& a) { a.pd = 1; });
  add("pfa 0", [](Args& a) { a.pfa = 0; });
  add("pfa 1", [](Args& a) { a.pfa = 1; });
  add("pfa nan", [&](Args& a) { a.pfa = nan; });
  add("fs 0", [](Args& a) { a.fs = 0; });
  add("fs < 0", [](Args& a) { a.fs = -8000; });
  add("fs nan", [&](Args& a) { a.fs = nan; });
  add("fs inf", [&](Args& a) { a.fs = inf; });
  add("rs 0", [](Args& a) { a.rs = 0; });
  add("rs nan", [&](Args& a) { a.rs = nan; });
  add("zero_pad 0", [](Args& a) { a.zp = 0; });
  add("window 3", [](Args& a) { a.win = 3; });
  add("resolution 1e-300", [](Args& a) { a.res = 1e-300; });
  add("resolution nan", [&](Args& a) { a.res = nan; });
  add("n_fft past 2^30", [](Args& a) { a.res = 8000.0 / 2e9; });
  add("nfft past 2^30", [](Args& a) { a.res = 8000.0 / 6e8; });
  add("template length 100", [&](Args& a) { a.tmpl = t.data(); a.tlen = 100; });
  add("template null", [&](Args& a) { a.tlen = 512; });
  for (auto& [what, a] : bad) {
    carrier_acq* c = a.make();
    EXPECT_EQ(c, nullptr) << what;
    // destroy is also called on the null result.
    carrier_acq_destroy(c);
  }
}

TEST(CarrierAcq, DerivedSizes) {
  struct Case { double res; uint32_t zp; uint64_t n_fft, nfft; };
  // n_fft is fs/res rounded to nearest: 100.4 gives 100, 2.67 gives 3, 2.42 gives 2. It falls back
  // to 80 when res ≤ 0 and floors at 2. nfft is the next power of two at or above n_fft × zp: 320
  // gives 512, 12 gives 16, 80 gives 128.
  for (const Case& c : {Case{0, 4, 80, 512}, Case{-5, 4, 80, 512}, Case{100, 1, 80, 128}, Case{1000, 4, 8, 32},
                        Case{3000, 4, 3, 16}, Case{3300, 4, 2, 8}, Case{1e6, 1, 2, 2}, Case{8000.0 / 100.4, 4, 100, 512}}) {
    Args a;
    a.res = c.res;
    a.zp = c.zp;
    carrier_acq* ca = a.make();
    ASSERT_TRUE(ca) << c.res;
    EXPECT_EQ(carrier_acq_n_fft(ca), c.n_fft) << c.res;
    EXPECT_EQ(carrier_acq_nfft(ca), c.nfft) << c.res;
    // For the default case this is 184 + 8192 + 4096 + 640 = 13112 bytes.
    EXPECT_EQ(carrier_acq_state_size(ca),
              184 + 16 * c.nfft + 8 * carrier_acq_ring_capacity(ca) + 8 * c.n_fft);
    EXPECT_EQ(carrier_acq_ring_capacity(ca), 512u);
    carrier_acq_destroy(ca);
  }
}

TEST(CarrierAcq, DefaultTemplateIsSincSquaredCentred) {
  Args a;
  carrier_acq* c = a.make();
  const float* t = carrier_acq_template(c);
  EXPECT_EQ(t[256], 1.0f);
  // b = 8000 / 512000 = 0.015625, so x reaches π when j - 256 = 64.
  const double b = 8000.0 / (1000.0 * 512);
  for (int j : {0, 100, 255, 257, 300, 511}) {
    const double x = kPiTest() * b * (j - 256);
    EXPECT_FLOAT_EQ(t[j], float((std::sin(x) / x) * (std::sin(x) / x))) << j;
  }
  EXPECT_LT(t[256 + 64], 1e-12f);  // the first null, one symbol rate away
  carrier_acq_destroy(c);
}

TEST(CarrierAcq, RatioThreshold) {
  for (double pfa : {1e-3, 0.1, 0.3})
    for (uint64_t k : {1u, 4u, 400u}) {
      const double st = 12.5, st2 = 6.25;
      const double expect = 1 + 7.9 * std::sqrt(-2 * std::log(pfa)) * std::sqrt(st2 / double(k)) / st;
      // The float-rounded formula must match exactly for each pfa and block count k.
      EXPECT_EQ(carrier_acq_ratio_threshold(pfa, st, st2, k), float(expect));
    }
}

TEST(CarrierAcq, DwellTargetAndCap) {
  for (double snr : {0.0, 0.05, 0.15, 0.5, 2.0}) {
    Args a;
    a.snr = snr;
    // With maxb 0 the dwell target is det_n_noncoh's count when positive, otherwise 100000, and
    // max_n_blocks is 1.
    a.maxb = 0;
    carrier_acq* c = a.make();
    ASSERT_TRUE(c);
    const int n = det_n_noncoh(snr, 80, 0.9, 1e-3, 100000);
    EXPECT_EQ(carrier_acq_dwell_target(c), n > 0 ? uint64_t(n) : 100000u) << snr;
    EXPECT_EQ(carrier_acq_max_n_blocks(c), 1u);
    carrier_acq_destroy(c);
  }
}

TEST(CarrierAcq, StateRefusalsChangeNothing) {
  Args a;
  a.seq = 0;
  a.snr = 0.15;
  carrier_acq* c = a.make();
  std::vector<cf32> x(1000);
  for (size_t k = 0; k < x.size(); ++k) x[k] = {std::cos(0.3f * k), std::sin(0.3f * k)};
  carrier_acq_steps(c, x.data(), x.size());  // 12 blocks and a partial of 40
  const size_t n = carrier_acq_state_size(c);
  std::vector<uint8_t> good(n), before(n), after(n);
  carrier_acq_get_state(c, good.data());
  // Reset before the baseline snapshot so that baseline differs from good, which makes any partial
  // write from a refused blob show up.
  carrier_acq_reset(c);
  carrier_acq_get_state(c, before.data());
  auto poke = [&](size_t at, uint64_t v) { auto b = good; std::memcpy(b.data() + at, &v, 8); return b; };
  const uint64_t nfft = 512, n_fft = 80;
  // Header fields sit at fixed offsets. The later sections follow tables sized by nfft, so their
  // offsets are computed from it.
  const std::vector<std::pair<const char*, std::vector<uint8_t>>> bad = {
      {"nfft", poke(16, nfft * 2)},
      {"dwell_target", poke(24, carrier_acq_dwell_target(c) + 1)},
      {"max_n_blocks", poke(32, 7)},
      {"partial fill", poke(64, n_fft + 1)},
      {"PSD magic", poke(72, 0)},
      {"ATRC magic", poke(88, 0)},
      {"DET1 magic", poke(72 + 40 + 8 * nfft, 0)},
      {"CORR magic", poke(72 + 40 + 8 * nfft + 16, 0)},
      {"buffered past capacity", poke(72 + 40 + 8 * nfft + 16 + 24 + 8 * nfft, 513)},
  };
  for (auto& [what, b] : bad) {
    EXPECT_EQ(carrier_acq_set_state(c, b.data()), SN_EINVAL) << what;
    carrier_acq_get_state(c, after.data());
    EXPECT_EQ(before, after) << what;
  }
  // A partial fill equal to n_fft is accepted, so the bound is inclusive.
  EXPECT_EQ(carrier_acq_set_state(c, poke(64, n_fft).data()), SN_OK);  // a full partial is legal
  ASSERT_EQ(carrier_acq_set_state(c, good.data()), SN_OK);
  // Restoring good gives back the 12 completed blocks and an identical blob.
  EXPECT_EQ(carrier_acq_n_blocks(c), 12u);
  carrier_acq_get_state(c, after.data());
  EXPECT_EQ(good, after);
  carrier_acq_destroy(c);
}
