// Power-spectrum estimator, spectrum averager, block correlator and template detector:
// sizes, windows against closed forms, periodograms and correlations against direct
// double-precision sums, the averaging modes, the detector's reference and result rules,
// and the nested state blobs (round trip, rejection changes nothing).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "acquire/corr.hpp"
#include "acquire/psd.hpp"
#include "acquire/psd_avg.hpp"
#include "acquire/psd_kernels.hpp"
#include "acquire/tdet.hpp"

namespace {

constexpr double kPi = 3.14159265358979323846;

// Seeded Gaussian complex samples, real part drawn before imaginary for each element, so a given
// seed always yields the same sequence and two objects can be fed identical data.
std::vector<cf32> noise(size_t n, unsigned seed) {
  std::mt19937 g(seed);
  std::normal_distribution<float> d;
  std::vector<cf32> x(n);
  for (auto& v : x) v = {d(g), d(g)};
  return x;
}

// |DFT(w x zero-padded to nfft)|^2 with the zero frequency at nfft/2, in double.
std::vector<double> periodogram(const float* w, const cf32* x, size_t n, size_t nfft) {
  // Output index is the shifted bin, so the vector needs all nfft slots even though only n input
  // samples are non-zero.
  std::vector<double> p(nfft);
  for (size_t k = 0; k < nfft; ++k) {
    std::complex<double> s = 0;
    // The sum stops at n because samples n..nfft-1 are the zero padding and add nothing; reducing
    // k*j modulo nfft keeps the phase argument small so the double cos/sin stay accurate for large
    // k*j.
    for (size_t j = 0; j < n; ++j)
      s += double(w[j]) * std::complex<double>(x[j].re, x[j].im) *
           std::polar(1.0, -2 * kPi * double((k * j) % nfft) / double(nfft));
    // Rotates bins so zero frequency sits at nfft/2: with nfft 8, bin 0 goes to 4, bin 4 (Nyquist)
    // to 0 and bin 7 (frequency -1) to 3, the layout the estimator's read is compared against.
    p[(k + nfft / 2) % nfft] = std::norm(s);
  }
  return p;
}

// Every kernel build this processor can run.
std::vector<const sn::detail::psd_kernels*> kernel_variants() {
  // The generic kernels are always present; a second build is appended only when its getter
  // returns non-null on this processor.
  std::vector<const sn::detail::psd_kernels*> v{&sn::detail::psd_kernels_generic()};
  if (auto* a = sn::detail::psd_kernels_avx2()) v.push_back(a);
  return v;
}

// Deleter for unique_ptr, so an estimator is released through psd_destroy even when an ASSERT
// leaves the test early.
struct PsdDel {
  void operator()(psd_core* p) const { psd_destroy(p); }
};
using PsdPtr = std::unique_ptr<psd_core, PsdDel>;

}  // namespace

TEST(Psd, TransformLength) {
  struct Case { uint64_t n_fft, zp, nfft; };
  // Each case expects nfft to be the next power of two at or above n_fft times zp, with zp 0
  // treated as 1: 100x4=400 gives 512, 80x4=320 gives 512, 3x3=9 gives 16, 2x1 stays 2.
  for (const Case& c : {Case{100, 4, 512}, Case{100, 0, 128}, Case{100, 1, 128}, Case{64, 4, 256},
                        Case{2, 1, 2}, Case{80, 4, 512}, Case{3, 3, 16}}) {
    PsdPtr p(psd_create(c.n_fft, 1000.0, PSD_WIN_HANN, 0.0f, c.zp, SPEC_AVG_MEAN, 0.0));
    ASSERT_TRUE(p) << c.n_fft;
    EXPECT_EQ(psd_nfft(p.get()), c.nfft) << c.n_fft << " x " << c.zp;
    // The expected blob grows by exactly 8 bytes per transform bin on top of a fixed 40 bytes.
    EXPECT_EQ(psd_state_size(p.get()), 16 + 24 + 8 * c.nfft);
  }
}

TEST(Psd, RejectsBadArguments) {
  // Each call alters one argument from an accepted set: a one-sample block, a zero, negative or
  // NaN rate, window id 3, averaging mode 4, a block too large to plan, and an n_fft times zp
  // product that overflows 64 bits.
  EXPECT_EQ(psd_create(1, 1000.0, 0, 0.0f, 1, 0, 0.0), nullptr);
  EXPECT_EQ(psd_create(16, 0.0, 0, 0.0f, 1, 0, 0.0), nullptr);
  EXPECT_EQ(psd_create(16, -1.0, 0, 0.0f, 1, 0, 0.0), nullptr);
  EXPECT_EQ(psd_create(16, std::nan(""), 0, 0.0f, 1, 0, 0.0), nullptr);
  EXPECT_EQ(psd_create(16, 1000.0, 3, 0.0f, 1, 0, 0.0), nullptr);
  EXPECT_EQ(psd_create(16, 1000.0, 0, 0.0f, 1, 4, 0.0), nullptr);
  EXPECT_EQ(psd_create(uint64_t(1) << 40, 1000.0, 0, 0.0f, 1, 0, 0.0), nullptr);  // beyond any plan
  EXPECT_EQ(psd_create(1000, 1000.0, 0, 0.0f, uint64_t(1) << 62, 0, 0.0), nullptr);  // product overflows
  // The averager likewise refuses zero length and mode 4.
  EXPECT_EQ(spec_avg_create(0, 0, 0.0), nullptr);
  EXPECT_EQ(spec_avg_create(4, 4, 0.0), nullptr);
}

TEST(Psd, Windows) {
  std::vector<float> w(33);
  sn::detail::psd_make_window(w.data(), 33, PSD_WIN_KAISER, 0.0f);
  // With beta 0 the Kaiser form is I0(0)/I0(0), so every sample must be exactly 1.
  for (float v : w) EXPECT_EQ(v, 1.0f);  // beta 0 is rectangular
  // Length 2 is the smallest window with distinct ends; 1001 checks long odd lengths against the
  // same closed forms.
  for (uint64_t n : {2u, 33u, 80u, 1001u}) {
    w.assign(n, -1.0f);
    sn::detail::psd_make_window(w.data(), n, PSD_WIN_HANN, 0.0f);
    EXPECT_EQ(w[0], 0.0f) << n;
    EXPECT_EQ(w[n - 1], 0.0f) << n;
    for (uint64_t j = 0; j < n; ++j)
      EXPECT_NEAR(w[j], 0.5 - 0.5 * std::cos(2 * kPi * double(j) / double(n - 1)), 1e-6) << n << " " << j;
    sn::detail::psd_make_window(w.data(), n, PSD_WIN_BLACKMAN_HARRIS, 0.0f);
    for (uint64_t j = 0; j < n; ++j) {
      const double th = 2 * kPi * double(j) / double(n - 1);
      // Four-term Blackman-Harris, compared to float rounding of the double evaluation.
      EXPECT_FLOAT_EQ(w[j], float(0.35875 - 0.48829 * std::cos(th) + 0.14128 * std::cos(2 * th) -
                                  0.01168 * std::cos(3 * th)));
    }
    sn::detail::psd_make_window(w.data(), n, PSD_WIN_KAISER, 8.6f);
    for (uint64_t j = 0; j < n; ++j) {
      // t runs from -1 at the first sample to +1 at the last.
      const double t = 2.0 * double(j) / double(n - 1) - 1.0;
      // max with zero keeps rounding at the ends from feeding a negative value to sqrt.
      const double ref = std::cyl_bessel_i(0.0, 8.6 * std::sqrt(std::max(0.0, 1 - t * t))) / std::cyl_bessel_i(0.0, 8.6);
      EXPECT_NEAR(w[j], ref, 1e-6) << n << " " << j;
    }
  }
  // With one sample the closed forms' n-1 is zero, so each of the three windows must just give 1
  // regardless of beta.
  for (uint32_t win : {0u, 1u, 2u}) {
    float one = -1.0f;
    sn::detail::psd_make_window(&one, 1, win, 5.0f);
    EXPECT_EQ(one, 1.0f) << win;
  }
  for (double x : {0.0, 0.5, 3.0, 8.6, 20.0, 30.0})
    EXPECT_NEAR(sn::detail::psd_bessel_i0(x), std::cyl_bessel_i(0.0, x), 1e-13 * std::cyl_bessel_i(0.0, x)) << x;
}

TEST(Psd, SumsAndNoiseBandwidth) {
  PsdPtr p(psd_create(4096, 1.0, PSD_WIN_HANN, 0.0f, 1, SPEC_AVG_MEAN, 0.0));
  // For a symmetric Hann window of length n the cosines over j sum to exactly 1, so the window
  // sums to (n-1)/2, 2047.5 here.
  EXPECT_NEAR(psd_window_sum(p.get()), 4095 * 0.5, 1e-3);
  // Equivalent noise bandwidth in bins is n times the sum of squares over the squared sum, 1.5 for
  // Hann in the long-window limit.
  EXPECT_NEAR(psd_enbw(p.get()), 1.5, 1e-3);  // Hann: 1.5 bins
  PsdPtr r(psd_create(64, 1.0, PSD_WIN_KAISER, 0.0f, 1, SPEC_AVG_MEAN, 0.0));
  // A Kaiser window with beta 0 is rectangular, so the sum is the length and the bandwidth exactly
  // one bin.
  EXPECT_EQ(psd_window_sum(r.get()), 64.0);
  EXPECT_EQ(psd_enbw(r.get()), 1.0);
}

TEST(Psd, TonePeaksAtItsBin) {
  const uint64_t n = 64, zp = 4, nfft = 256;
  // Tones at DC, positive and negative bins, and at k0 -32, which is the Nyquist bin of a 64-point
  // block.
  for (int k0 : {0, 5, -7, 31, -32}) {
    PsdPtr p(psd_create(n, 1000.0, PSD_WIN_HANN, 0.0f, zp, SPEC_AVG_MEAN, 0.0));
    std::vector<cf32> x(n);
    for (uint64_t j = 0; j < n; ++j) {
      // k0 whole cycles per block land on transform bin k0*nfft/n before the shift.
      const double ph = 2 * kPi * k0 * double(j) / double(n);
      x[j] = {float(std::cos(ph)), float(std::sin(ph))};
    }
    ASSERT_EQ(psd_fold(p.get(), x.data(), n), 1u);
    std::vector<float> out(nfft);
    ASSERT_EQ(psd_read(p.get(), out.data(), nfft), nfft);
    const auto peak = std::max_element(out.begin(), out.end()) - out.begin();
    // After shifting, k0 -7 gives 128-28=100, k0 31 gives 252 and k0 -32 gives bin 0.
    EXPECT_EQ(peak, int64_t(nfft / 2) + k0 * int64_t(nfft / n)) << k0;
    // Scaled by (sum w)^2, a unit tone reads 1 at its bin.
    EXPECT_NEAR(out[peak], 1.0, 1e-5) << k0;
  }
}

TEST(Psd, RunningMeanIsTheMeanOfThePeriodograms) {
  const uint64_t n = 48, nfft = 128, K = 5;
  for (uint32_t win : {0u, 1u, 2u}) {
    // Beta 6 only affects the Kaiser window; 48 with zero padding 2 gives 96, rounded up to 128
    // bins.
    PsdPtr p(psd_create(n, 1.0, win, 6.0f, 2, SPEC_AVG_MEAN, 0.0));
    ASSERT_EQ(psd_nfft(p.get()), nfft);
    std::vector<float> out(nfft, -1.0f);
    // Before any block the read returns 0 and leaves the buffer untouched, as the -1 sentinel
    // checks.
    EXPECT_EQ(psd_read(p.get(), out.data(), nfft), 0u);  // nothing before the first block
    EXPECT_EQ(out[0], -1.0f);
    // Five and a half blocks of input.
    const auto x = noise(n * K + n / 2, 7 + win);
    // A remainder is ignored.
    EXPECT_EQ(psd_fold(p.get(), x.data(), x.size()), K);
    EXPECT_EQ(psd_blocks(p.get()), K);
    std::vector<double> mean(nfft, 0.0);
    for (uint64_t b = 0; b < K; ++b) {
      const auto pg = periodogram(psd_window(p.get()), x.data() + b * n, n, nfft);
      // Reference mean of the five windowed periodograms, each block starting n samples after the
      // previous one.
      for (uint64_t k = 0; k < nfft; ++k) mean[k] += pg[k] / K;
    }
    ASSERT_EQ(psd_read(p.get(), out.data(), nfft), nfft);
    const double s2 = psd_window_sum(p.get()) * psd_window_sum(p.get());
    // The read is the mean periodogram divided by the squared window sum; the tolerance has an
    // absolute floor plus a relative part.
    for (uint64_t k = 0; k < nfft; ++k) EXPECT_NEAR(out[k], mean[k] / s2, 1e-5 * (1 + mean[k] / s2)) << win << " " << k;
    // A short capacity copies fewer bins.
    EXPECT_EQ(psd_read(p.get(), out.data(), 10), 10u);
    // Reset clears the block count, after which a read again returns 0.
    psd_reset(p.get());
    EXPECT_EQ(psd_blocks(p.get()), 0u);
    EXPECT_EQ(psd_read(p.get(), out.data(), nfft), 0u);
  }
}

TEST(SpecAvg, Modes) {
  // Three rows of four bins pushed in order; each expected row below is traced column by column.
  const float v[3][4] = {{1, 5, 2, 8}, {3, 1, 2, 0}, {2, 9, -1, 4}};
  struct Case { uint32_t mode; double alpha; double expect[4]; };
  const double a = 0.25;
  const Case cases[] = {
      {SPEC_AVG_MEAN, 0.0, {2, 5, 1, 4}},
      {SPEC_AVG_MAX, 0.0, {3, 9, 2, 8}},
      {SPEC_AVG_MIN, 0.0, {1, 1, -1, 0}},
      {SPEC_AVG_EXP, 1.0, {2, 9, -1, 4}},  // alpha >= 1 replaces
      {SPEC_AVG_EXP, 7.0, {2, 9, -1, 4}},
      {SPEC_AVG_EXP, a,
       {(1 + a * 2) + a * (2 - (1 + a * 2)), (5 - a * 4) + a * (9 - (5 - a * 4)), 2 + a * (-1 - 2),
        (8 - a * 8) + a * (4 - (8 - a * 8))}},
  };
  for (const Case& c : cases) {
    spec_avg* s = spec_avg_create(4, c.mode, c.alpha);
    ASSERT_TRUE(s);
    for (auto& row : v) spec_avg_update(s, row);
    EXPECT_EQ(spec_avg_count(s), 3u);
    for (int k = 0; k < 4; ++k) EXPECT_DOUBLE_EQ(spec_avg_data(s)[k], c.expect[k]) << c.mode << " " << c.alpha << " " << k;
    spec_avg_reset(s);
    EXPECT_EQ(spec_avg_count(s), 0u);
    // After reset the first row is copied as is, in every mode, so the data equals v[2] exactly.
    spec_avg_update(s, v[2]);  // the first update after reset copies
    for (int k = 0; k < 4; ++k) EXPECT_EQ(spec_avg_data(s)[k], v[2][k]);
    spec_avg_destroy(s);
  }
}

TEST(Psd, StateRoundTripAndRejection) {
  // Two estimators built alike: 40-sample blocks padded to 256 bins.
  PsdPtr a(psd_create(40, 1.0, PSD_WIN_HANN, 0.0f, 4, SPEC_AVG_MEAN, 0.0));
  PsdPtr b(psd_create(40, 1.0, PSD_WIN_HANN, 0.0f, 4, SPEC_AVG_MEAN, 0.0));
  const auto x = noise(400, 3);
  // 120 samples fold three whole blocks into a before the snapshot.
  psd_fold(a.get(), x.data(), 120);
  std::vector<uint8_t> blob(psd_state_size(a.get()));
  psd_get_state(a.get(), blob.data());
  ASSERT_EQ(psd_set_state(b.get(), blob.data()), SN_OK);
  psd_fold(a.get(), x.data() + 120, 280);
  // Both continue from the same state with the same 280 samples, so their reads must match bit for
  // bit.
  psd_fold(b.get(), x.data() + 120, 280);
  std::vector<float> ra(256), rb(256);
  psd_read(a.get(), ra.data(), 256);
  psd_read(b.get(), rb.data(), 256);
  EXPECT_EQ(std::memcmp(ra.data(), rb.data(), 256 * sizeof(float)), 0);
  // A damaged nested header is refused and changes nothing.
  std::vector<uint8_t> before(blob.size()), after(blob.size());
  // Snapshot of b before the damaged blobs, to prove each refusal leaves every byte of its state
  // as it was.
  psd_get_state(b.get(), before.data());
  for (size_t pos : {0u, 4u, 16u, 20u, 24u}) {
    auto bad = blob;
    // One flipped bit in each chosen header byte must be enough to refuse the whole blob.
    bad[pos] ^= 1;
    EXPECT_EQ(psd_set_state(b.get(), bad.data()), SN_EINVAL) << pos;
    psd_get_state(b.get(), after.data());
    EXPECT_EQ(before, after) << pos;
  }
}

// Circular cross-correlation n * sum_k x[k] conj(t[k - tau]) in double.
std::vector<std::complex<double>> direct_corr(const std::vector<cf32>& x, const std::vector<cf32>& t) {
  const size_t n = x.size();
  std::vector<std::complex<double>> r(n);
  // t is indexed with k+n-tau modulo n so the unsigned subtraction never wraps below zero.
  for (size_t tau = 0; tau < n; ++tau)
    for (size_t k = 0; k < n; ++k)
      r[tau] += std::complex<double>(x[k].re, x[k].im) * std::conj(std::complex<double>(t[(k + n - tau) % n].re, t[(k + n - tau) % n].im));
  // The correlator's output is expected to be n times the plain circular sum.
  for (auto& v : r) v *= double(n);
  return r;
}

TEST(Corr, MatchesDirectCorrelation) {
  // 12 is not a power of two while 16 and 256 are.
  for (uint64_t n : {12u, 16u, 256u}) {  // both transform engines
    const auto t = noise(n, 1), x1 = noise(n, 2), x2 = noise(n, 3);
    for (uint64_t n_avg : {1u, 2u}) {
      corr* c = corr_create(t.data(), n, n_avg);
      ASSERT_TRUE(c);
      auto ref = direct_corr(x1, t);
      if (n_avg == 2) {
        // With two blocks to average the first push reports no output and leaves one block
        // pending.
        EXPECT_EQ(corr_push(c, x1.data()), 0);
        EXPECT_EQ(corr_pending(c), 1u);
        const auto r2 = direct_corr(x2, t);
        for (size_t k = 0; k < n; ++k) ref[k] += r2[k];
        // The second push completes the average, so the output is the sum of both blocks'
        // correlations.
        EXPECT_EQ(corr_push(c, x2.data()), 1);
      } else {
        EXPECT_EQ(corr_push(c, x1.data()), 1);
      }
      EXPECT_EQ(corr_pending(c), 0u);
      double peak = 0;
      for (auto& v : ref) peak = std::max(peak, std::abs(v));
      const cf32* o = corr_output(c);
      for (size_t k = 0; k < n; ++k)
        EXPECT_LT(std::abs(std::complex<double>(o[k].re, o[k].im) - ref[k]), 2e-6 * peak * std::log2(double(n)))
            << n << " " << n_avg << " " << k;
      // A count at or past n_avg is refused.
      std::vector<uint8_t> blob(corr_state_size(c));
      corr_get_state(c, blob.data());
      // The correlator blob is 24 bytes plus 8 bytes per point.
      EXPECT_EQ(blob.size(), 24 + 8 * n);
      uint64_t bad = n_avg;
      // The 8 bytes at offset 16 hold the pending count: n_avg itself is refused, n_avg-1 is
      // accepted and becomes the pending count.
      std::memcpy(blob.data() + 16, &bad, 8);
      EXPECT_EQ(corr_set_state(c, blob.data()), SN_EINVAL);
      bad = n_avg - 1;
      std::memcpy(blob.data() + 16, &bad, 8);
      EXPECT_EQ(corr_set_state(c, blob.data()), SN_OK);
      EXPECT_EQ(corr_pending(c), n_avg - 1);
      corr_destroy(c);
    }
  }
}

TEST(Tdet, ReferenceModesAndThreshold) {
  const uint64_t n = 100;
  auto t = noise(n, 4);
  const auto x = noise(3 * n, 5);
  for (uint32_t mode : {0u, 1u, 2u, 3u}) {
    // Window of outputs 10 through 60 inclusive, 51 values, one block per 100-sample push.
    tdet* d = tdet_create(t.data(), n, 1, 10, 60, mode, 0.0f);
    ASSERT_TRUE(d);
    EXPECT_EQ(tdet_ring_capacity(d), 512u);
    tdet_result r[4];
    // With threshold 0 the single completed block yields one result.
    ASSERT_EQ(tdet_push(d, x.data(), n, r, 4), 1u);  // threshold 0 reports every output
    const float* m = tdet_magnitudes(d);
    std::vector<float> sorted(m + 10, m + 61);
    std::sort(sorted.begin(), sorted.end());
    double mean = 0;
    for (float v : sorted) mean += v;
    mean /= double(sorted.size());
    // Expected reference per mode in order: mean, median (sorted[25] of 51), minimum, maximum of
    // the window.
    const float expect[] = {float(mean), sorted[sorted.size() / 2], sorted.front(), sorted.back()};
    EXPECT_FLOAT_EQ(r[0].reference, expect[mode]) << mode;
    // The peak is searched over all n outputs, not just the reference window, and the statistic is
    // that peak divided by the reference.
    const uint64_t ip = uint64_t(std::max_element(m, m + n) - m);
    EXPECT_EQ(r[0].peak_index, ip);
    EXPECT_EQ(r[0].peak, m[ip]);
    EXPECT_EQ(r[0].statistic, m[ip] / r[0].reference);
    EXPECT_EQ(r[0].reserved, 0u);
    // A threshold just at the statistic does not report; just below it does.
    tdet_reset(d);
    // Reporting needs the statistic strictly above the threshold: equality gives no result, yet
    // tdet_last still holds the computed one.
    tdet_set_threshold(d, r[0].statistic);
    EXPECT_EQ(tdet_push(d, x.data(), n, r + 1, 4), 0u);
    tdet_result last;
    EXPECT_EQ(tdet_last(d, &last), 1);
    EXPECT_EQ(last.statistic, r[0].statistic);
    // The next float below the statistic lets the same block report again.
    tdet_set_threshold(d, std::nextafter(r[0].statistic, 0.0f));
    EXPECT_EQ(tdet_push(d, x.data(), n, r + 1, 4), 1u);
    tdet_reset(d);
    EXPECT_EQ(tdet_last(d, &last), 0);
    tdet_destroy(d);
  }
  // Creation refuses hi at the output length, lo above hi, and reference mode 4.
  EXPECT_EQ(tdet_create(t.data(), n, 1, 5, 100, 1, 0.0f), nullptr);  // hi past the output
  EXPECT_EQ(tdet_create(t.data(), n, 1, 6, 5, 1, 0.0f), nullptr);
  EXPECT_EQ(tdet_create(t.data(), n, 1, 0, 99, 4, 0.0f), nullptr);
}

TEST(Tdet, ResultLimitKeepsTheRingAndStateCarriesIt) {
  const uint64_t n = 64;
  auto t = noise(n, 6);
  // Five blocks and ten extra samples.
  const auto x = noise(5 * n + 10, 7);
  tdet* a = tdet_create(t.data(), n, 1, 0, n - 1, TDET_REF_MEDIAN, 0.0f);
  tdet* b = tdet_create(t.data(), n, 1, 0, n - 1, TDET_REF_MEDIAN, 0.0f);
  ASSERT_TRUE(a && b);
  tdet_result r[8];
  // Two results wanted: everything fits in the ring, two blocks run, three stay buffered.
  EXPECT_EQ(tdet_push(a, x.data(), x.size(), r, 2), 2u);
  EXPECT_EQ(tdet_buffered(a), 3 * n + 10);
  EXPECT_EQ(tdet_dropped(a), 0u);
  std::vector<uint8_t> blob(tdet_state_size(a));
  // The blob holds a fixed 72 bytes, 8 per point, and 8 per ring slot.
  EXPECT_EQ(blob.size(), 72 + 8 * n + 8 * tdet_ring_capacity(a));
  tdet_get_state(a, blob.data());
  ASSERT_EQ(tdet_set_state(b, blob.data()), SN_OK);
  EXPECT_EQ(tdet_buffered(b), 3 * n + 10);
  tdet_result ra[8], rb[8];
  // Pushing no samples drains the three buffered whole blocks; the ten leftover samples stay in
  // both rings.
  ASSERT_EQ(tdet_push(a, nullptr, 0, ra, 8), 3u);
  ASSERT_EQ(tdet_push(b, nullptr, 0, rb, 8), 3u);
  EXPECT_EQ(std::memcmp(ra, rb, sizeof(tdet_result) * 3), 0);
  EXPECT_EQ(std::memcmp(tdet_output(a), tdet_output(b), n * sizeof(cf32)), 0);
  // The ring's contents came through: the restored stream gives the original's results.
  EXPECT_EQ(ra[0].peak_index, rb[0].peak_index);
  // B above the ring capacity is refused and changes nothing.
  std::vector<uint8_t> before(blob.size()), after(blob.size());
  tdet_get_state(b, before.data());
  auto bad = blob;
  const uint64_t big = tdet_ring_capacity(a) + 1;
  // The count written at this offset is one past the ring capacity, which must be refused.
  std::memcpy(bad.data() + 16 + 24 + 8 * n, &big, 8);
  EXPECT_EQ(tdet_set_state(b, bad.data()), SN_EINVAL);
  bad = blob;
  bad[16] ^= 1;  // nested correlator magic
  EXPECT_EQ(tdet_set_state(b, bad.data()), SN_EINVAL);
  tdet_get_state(b, after.data());
  // Neither refused blob changed b's state.
  EXPECT_EQ(before, after);
  tdet_destroy(a);
  tdet_destroy(b);
}

TEST(Tdet, SelectionAndPeakMatchTheScan) {
  std::mt19937 g(11);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  // Counts around 123/124 and 511/512/513 sit on both sides of boundaries the selection may use
  // internally; 4096 is large.
  for (uint64_t cnt : {1u, 2u, 7u, 123u, 124u, 511u, 512u, 513u, 4096u}) {
    for (int kind = 0; kind < 4; ++kind) {
      std::vector<float> m(cnt), buf(cnt + 8);
      for (auto& v : m) {
        v = u(g);
        if (kind == 1) v = std::floor(v * 4);       // heavy ties
        if (kind == 2) v = 1.0f;                     // all equal
        // Kind 3 puts a fifth of values near zero and the rest six orders of magnitude higher.
        if (kind == 3) v = v < 0.2f ? 1e-30f : v * 1e6f;  // a cluster the sample may miss
      }
      std::vector<float> sorted = m;
      std::sort(sorted.begin(), sorted.end());
      // Ranks cover the minimum, median, maximum and an off-centre rank; the answer must equal the
      // sorted value exactly.
      for (uint64_t r : {uint64_t(0), cnt / 2, cnt - 1, cnt / 7}) {
        EXPECT_EQ(sn::detail::tdet_select_rank(m.data(), cnt, r, buf.data(), 0.0f, nullptr), sorted[r])
            << "cnt " << cnt << " kind " << kind << " rank " << r;
        // Hints near, far, wrong and degenerate steer the search, never the answer.
        for (float hint : {sorted[r], sorted[r] * 1.01f, sorted[r] * 3.0f, 1e-20f, 1e38f, 0.0f}) {
          for (float spread : {1.0f / 1024, 1.0f / 16, 0.5f}) {
            EXPECT_EQ(sn::detail::tdet_select_rank(m.data(), cnt, r, buf.data(), hint, &spread), sorted[r])
                << "cnt " << cnt << " kind " << kind << " rank " << r << " hint " << hint;
          }
        }
      }
      uint64_t best = 0;
      // Reference scan with strict greater-than, so among ties the earliest index wins; with all
      // values equal it stays 0.
      for (uint64_t k = 1; k < cnt; ++k)
        if (m[k] > m[best]) best = k;
      for (auto* kern : kernel_variants()) EXPECT_EQ(kern->first_max(m.data(), cnt), best) << cnt << " " << kind;
    }
  }
  const float nan = std::nanf("");
  const float with_nan[] = {1, nan, 5, 2, 5, nan, 0, 3, 4, 1, 5};
  const float nan_first[] = {nan, 7, 9};
  for (auto* kern : kernel_variants()) {
    // NaN comparisons are false, so NaNs are skipped and the first 5 (index 2) beats the later 5s
    // at 4 and 10.
    EXPECT_EQ(kern->first_max(with_nan, 11), 2u);
    EXPECT_EQ(kern->first_max(nan_first, 3), 0u);  // nothing is greater than NaN
  }
}

// Every kernel build against the generic one, bit for bit, at several lengths and on inputs
// offset by one element; the first mismatches are printed with their inputs.
TEST(SpectralKernels, VariantsGiveTheGenericBits) {
  const auto& gen = sn::detail::psd_kernels_generic();
  const auto* avx = sn::detail::psd_kernels_avx2();
  if (!avx) GTEST_SKIP() << "no AVX2 here";
  std::mt19937 g(5);
  std::normal_distribution<float> d;
  // Odd lengths such as 30 and 1026 exercise leftover elements after any wide-lane loop.
  for (uint64_t n : {2u, 8u, 30u, 128u, 512u, 1026u}) {
    // Offset 1 shifts every pointer by one element, so kernels must not rely on aligned input.
    for (uint64_t off : {0u, 1u}) {
      // Each buffer has one spare element, so comparing all n+1 slots also shows nothing outside
      // the range was written.
      std::vector<cf32> X(n + 1), T(n + 1), A0(n + 1), A1;
      for (auto* v : {&X, &T, &A0})
        for (auto& e : *v) e = {d(g) * 100, d(g)};
      A1 = A0;
      gen.cmac(A0.data() + off, X.data() + off, T.data() + off, n);
      avx->cmac(A1.data() + off, X.data() + off, T.data() + off, n);
      int bad = 0;
      for (uint64_t k = 0; k <= n; ++k)
        if (std::memcmp(&A0[k], &A1[k], sizeof(cf32)) != 0 && bad++ < 3)
          ADD_FAILURE() << "cmac n " << n << " off " << off << " k " << k << ": x (" << X[k].re << "," << X[k].im
                        << ") t (" << T[k].re << "," << T[k].im << ") generic " << A0[k].re << " avx2 " << A1[k].re;
      std::vector<float> P0(n + 1), P1(n + 1), M0(n + 1), M1(n + 1);
      // power_shift is called only with an even length, n rounded down.
      const uint64_t ne = n & ~uint64_t(1);
      gen.power_shift(X.data() + off, P0.data() + off, ne);
      avx->power_shift(X.data() + off, P1.data() + off, ne);
      EXPECT_EQ(std::memcmp(P0.data(), P1.data(), P0.size() * 4), 0) << "power_shift " << n << " " << off;
      gen.magnitudes(X.data() + off, M0.data() + off, n);
      avx->magnitudes(X.data() + off, M1.data() + off, n);
      EXPECT_EQ(std::memcmp(M0.data(), M1.data(), M0.size() * 4), 0) << "magnitudes " << n << " " << off;
      EXPECT_EQ(gen.first_max(M0.data() + off, n), avx->first_max(M0.data() + off, n));
      for (float f : {0.3f, 1.0f, 2.5f}) {
        std::vector<float> g0(n + 8, -1.0f), g1(n + 8, -1.0f);
        uint64_t b0, b1;
        // bracket_gather must write, in input order, the values between f and 1.5f inclusive and
        // report through b how many were below f.
        const uint64_t w0 = gen.bracket_gather(M0.data() + off, n, f, 1.5f * f, g0.data(), &b0);
        const uint64_t w1 = avx->bracket_gather(M0.data() + off, n, f, 1.5f * f, g1.data(), &b1);
        std::vector<float> want;
        uint64_t b2 = 0;
        for (uint64_t k = 0; k < n; ++k) {
          const float v = M0[off + k];
          b2 += v < f;
          if (v >= f && v <= 1.5f * f) want.push_back(v);
        }
        EXPECT_EQ(b0, b2) << n;
        EXPECT_EQ(b1, b2) << n;
        ASSERT_EQ(w0, want.size()) << n;
        ASSERT_EQ(w1, want.size()) << n;
        EXPECT_EQ(std::vector<float>(g0.begin(), g0.begin() + w0), want) << n;
        EXPECT_EQ(std::vector<float>(g1.begin(), g1.begin() + w1), want) << n;
      }
      std::vector<double> a0(n + 1), a1;
      // Positive accumulators near a thousand, shared by all mode and count combinations.
      for (auto& e : a0) e = std::abs(d(g)) * 1e3;
      for (uint32_t mode : {0u, 1u, 2u, 3u}) {
        for (uint64_t count : {0u, 1u, 17u}) {
          a1 = a0;
          std::vector<double> a2 = a0;
          // Both builds start from identical copies and take the same float input.
          gen.avg_update(a1.data() + off, P0.data() + off, n, mode, 0.3, count);
          avx->avg_update(a2.data() + off, P0.data() + off, n, mode, 0.3, count);
          EXPECT_EQ(std::memcmp(a1.data(), a2.data(), a1.size() * 8), 0) << "avg mode " << mode << " n " << n;
        }
      }
      std::vector<float> r0(n + 1), r1(n + 1);
      // Converts the double accumulators to floats with a one-third scale; the spare slot is
      // compared too.
      gen.scale_read(a0.data() + off, r0.data() + off, n, 1.0f / 3);
      avx->scale_read(a0.data() + off, r1.data() + off, n, 1.0f / 3);
      EXPECT_EQ(std::memcmp(r0.data(), r1.data(), r0.size() * 4), 0) << "scale_read " << n << " " << off;
    }
  }
}
