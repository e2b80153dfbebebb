// Polyphase resampler: vector kernels against their generic twins (bit for bit), the
// built-in and matched banks against NumPy, spectral purity of the built-in bank, the block
// and control paths' counting rules, streaming invariance and the state blob.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/resamp.hpp"

namespace {

using cd = std::complex<double>;

// Compares the raw bytes rather than using ==, so +0 and -0 count as different and two NaNs with
// the same bits count as equal, which is what "bit for bit" means in these tests.
bool same_bits(cf32 a, cf32 b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Deterministic complex Gaussian noise: the same seed always gives the same vector, and each
// sample draws its real part before its imaginary part.
std::vector<cf32> noise(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g;
  std::vector<cf32> v(n);
  for (auto& s : v) s = {g(rng), g(rng)};
  return v;
}

// Runs the whole block path once with the vector kernels and once with the generic ones.
struct KernelChoice {
  // Saves the current kernel setting before switching it, and the destructor puts it back, so one
  // test's choice never carries into the next, even when an ASSERT returns early.
  explicit KernelChoice(bool on) : saved(sn::detail::resamp_vector_enabled()) { sn::detail::resamp_set_vector_enabled(on); }
  ~KernelChoice() { sn::detail::resamp_set_vector_enabled(saved); }
  bool saved;
};

// Owning handle: destroys the resampler at scope end, and its conversion operator lets it go
// straight into the resamp_* calls.
struct Resamp {
  resamp* r;
  explicit Resamp(resamp* p) : r(p) {}
  ~Resamp() { resamp_destroy(r); }
  operator resamp*() const { return r; }
};

// The buffer holds the bound plus one, so capacity never stops the call and the whole input is
// consumed; the vector is then cut down to the count resamp_steps returns.
std::vector<cf32> run_steps(resamp* r, const std::vector<cf32>& x) {
  std::vector<cf32> y(resamp_steps_bound(r, x.size()) + 1);
  y.resize(resamp_steps(r, x.data(), x.size(), y.data(), y.size()));
  return y;
}

// The size check is an ASSERT, so a length mismatch returns from this helper before any element is
// compared; at most five differing indices are reported, to keep failure output short.
void expect_same(const std::vector<cf32>& a, const std::vector<cf32>& b, const char* what) {
  ASSERT_EQ(a.size(), b.size()) << what;
  int shown = 0;
  for (size_t i = 0; i < a.size() && shown < 5; ++i)
    if (!same_bits(a[i], b[i])) {
      ADD_FAILURE() << what << ": index " << i << " expected (" << a[i].re << "," << a[i].im << ") got (" << b[i].re
                    << "," << b[i].im << ")";
      ++shown;
    }
}

}  // namespace

// ---------------------------------------------------------------------------- kernels

TEST(ResampKernel, VectorDotMatchesGenericBitForBit) {
  // The vector kernels cannot run without AVX2, so the test is skipped rather than failed.
  if (!sn::detail::resamp_have_avx2()) GTEST_SKIP() << "no AVX2 on this CPU";
  std::mt19937 rng(11);
  std::normal_distribution<float> g;
  // Tap counts on and either side of multiples of 4 and 8, plus a few long ones, so that full
  // chunks and leftover taps are both covered.
  for (size_t T : {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 19, 24, 31, 32, 33, 40, 66, 72, 281}) {
    const size_t P = 5;
    // Three spare floats keep a misaligned arm inside the buffer: the last arm (4) shifted by one
    // starts at 4T + 1 and ends at 5T + 1, which is at most 5T + 3.
    std::vector<float> bank(P * T + 3);
    for (auto& v : bank) v = g(rng);
    // T + 4 samples leave room for the largest sample offset (3) plus T taps.
    auto s = noise(T + 4, unsigned(T));
    for (size_t arm = 0; arm < P; ++arm)
      for (size_t off = 0; off < 4; ++off) {  // misaligned sample starts and arm starts
        // off & 1 moves the arm start by one float, so half of the cases read taps from an address
        // that is not aligned.
        const float* h = bank.data() + arm * T + (off & 1);
        const cf32 a = sn::detail::resamp_dot_generic(s.data() + off, h, T);
        const cf32 b = sn::detail::resamp_dot_avx2(s.data() + off, h, T);
        EXPECT_TRUE(same_bits(a, b)) << "T=" << T << " arm=" << arm << " off=" << off << " generic (" << a.re << ","
                                     << a.im << ") vector (" << b.re << "," << b.im << ")";
        const cf32 c = sn::detail::resamp_dot_avx2_permute(s.data() + off, h, T);
        EXPECT_TRUE(same_bits(a, c)) << "T=" << T << " arm=" << arm << " off=" << off << " generic (" << a.re << ","
                                     << a.im << ") permute (" << c.re << "," << c.im << ")";
        // and both against the plain sum in double
        cd ref = 0;
        // mag sums the term magnitudes, so the tolerance grows with the float rounding of the
        // partial sums rather than with the result, which can cancel to near zero; the 1e-30 floor
        // keeps an all-zero case from needing exact equality.
        double mag = 0;
        for (size_t k = 0; k < T; ++k) {
          ref += cd(s[off + k].re, s[off + k].im) * double(h[k]);
          mag += std::abs(cd(s[off + k].re, s[off + k].im) * double(h[k]));
        }
        EXPECT_NEAR(a.re, ref.real(), 4e-6 * mag + 1e-30);
        EXPECT_NEAR(a.im, ref.imag(), 4e-6 * mag + 1e-30);
      }
  }
}

TEST(ResampKernel, VectorAccumulateMatchesGenericBitForBit) {
  if (!sn::detail::resamp_have_avx2()) GTEST_SKIP() << "no AVX2 on this CPU";
  std::mt19937 rng(12);
  std::normal_distribution<float> g;
  for (size_t n : {1, 2, 3, 4, 5, 7, 8, 9, 19, 20, 33, 66, 284})
    for (size_t off = 0; off < 3; ++off) {
      std::vector<float> h(n + 3);
      for (auto& v : h) v = g(rng);
      auto s0 = noise(n + 3, unsigned(n + 100 * off));
      // s1 and s3 start as copies of s0 for the two vector kernels, and s2 keeps the untouched
      // input for the expected values.
      auto s1 = s0, s3 = s0;
      const auto s2 = s0;
      const cf32 gain = {g(rng), g(rng)};
      sn::detail::resamp_accum_generic(s0.data() + off, h.data() + off, n, gain);
      sn::detail::resamp_accum_avx2(s1.data() + off, h.data() + off, n, gain);
      sn::detail::resamp_accum_avx2_permute(s3.data() + off, h.data() + off, n, gain);
      // The whole buffer is compared, including the elements before off and after off + n, so a
      // write outside the range shows as a mismatch.
      for (size_t k = 0; k < s0.size(); ++k) EXPECT_TRUE(same_bits(s0[k], s1[k])) << "n=" << n << " k=" << k;
      for (size_t k = 0; k < s0.size(); ++k) EXPECT_TRUE(same_bits(s0[k], s3[k])) << "n=" << n << " k=" << k;
      for (size_t k = 0; k < n; ++k) {  // srev[k] += g * h[k]
        // Exact equality: each element must be its input plus one float product of the gain part
        // and the real tap, rounded the way this expression rounds it.
        EXPECT_EQ(s0[off + k].re, s2[off + k].re + gain.re * h[off + k]);
        EXPECT_EQ(s0[off + k].im, s2[off + k].im + gain.im * h[off + k]);
      }
    }
}

// Whole paths (interpolator, decimator, control port) give the same bits on both kernels.
TEST(ResampKernel, PathsMatchAcrossKernels) {
  if (!sn::detail::resamp_have_avx2()) GTEST_SKIP() << "no AVX2 on this CPU";
  const auto x = noise(3001, 5);
  // Ratios cover deep decimation, a non-integer decimation, identity, and integer and non-integer
  // interpolation.
  for (double ratio : {0.01, 0.1, 0.4615, 1.0, 2.0, 3.7}) {
    std::vector<cf32> out[2], ctl[2];
    for (int v = 0; v < 2; ++v) {
      // v = 0 runs the generic kernels and v = 1 the vector ones, and each pass builds fresh
      // objects so both start from the same state.
      KernelChoice k(v == 1);
      Resamp r(resamp_create(ratio));
      out[v] = run_steps(r, x);
      Resamp c(resamp_create(ratio));
      cf32 buf[8];
      for (size_t i = 0; i < x.size(); ++i) {
        // The control value is a slow sinusoid of at most ±0.01, so the control port's step keeps
        // changing; up to 8 outputs per push land in buf.
        const size_t n = resamp_push(c, x[i], 0.01 * std::sin(0.01 * double(i)), buf, 8);
        ctl[v].insert(ctl[v].end(), buf, buf + n);
      }
    }
    expect_same(out[0], out[1], "block path");
    expect_same(ctl[0], ctl[1], "control port");
  }
  // A caller's bank (read duplicated by the vector kernels), every path.
  resamp_matched mb;
  // 256 arms; the tap count comes back in mb.taps and is passed on to resamp_create_bank.
  ASSERT_EQ(resamp_design_matched(RESAMP_PULSE_RRC, 0.35, 4, 2, 256, 0.5, nullptr, &mb), SN_OK);
  for (double ratio : {0.3, 1.0, 2.5}) {
    std::vector<cf32> out[2], ctl[2];
    for (int v = 0; v < 2; ++v) {
      KernelChoice k(v == 1);
      Resamp r(resamp_create_bank(256, mb.taps, mb.bank.data(), ratio));
      out[v] = run_steps(r, x);
      Resamp c(resamp_create_bank(256, mb.taps, mb.bank.data(), ratio));
      cf32 buf[8];
      for (size_t i = 0; i < x.size(); ++i) {
        const size_t n = resamp_push(c, x[i], 0.01 * std::sin(0.01 * double(i)), buf, 8);
        ctl[v].insert(ctl[v].end(), buf, buf + n);
      }
    }
    expect_same(out[0], out[1], "caller's bank, block path");
    expect_same(ctl[0], ctl[1], "caller's bank, control port");
  }
}

// Every tap count the fixed-size vector paths cover (and a few past them), in blocks of
// uneven sizes, moving between two objects through the state blob: same bits as the
// generic kernels fed the whole input at once. Random taps, so that a tap read past T or an
// element taken from the wrong place shows.
TEST(ResampKernel, BlockPathsMatchAcrossTapCounts) {
  if (!sn::detail::resamp_have_avx2()) GTEST_SKIP() << "no AVX2 on this CPU";
  const auto x = noise(700, 11);
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (uint64_t T = 1; T <= 35; ++T) {
    // 16 arms throughout; only the tap count and the ratio vary.
    const uint64_t P = 16;
    std::vector<float> bank(P * T);
    for (auto& v : bank) v = u(rng);
    for (double ratio : {0.37, 0.5, 1.0, 2.3}) {
      std::vector<cf32> ref;
      {
        // The reference runs in its own scope on the generic kernels with the whole input at once,
        // and that scope's KernelChoice has restored the setting before the vector pass switches
        // it on.
        KernelChoice k(false);
        Resamp r(resamp_create_bank(P, T, bank.data(), ratio));
        ref = run_steps(r, x);
      }
      KernelChoice k(true);
      Resamp r(resamp_create_bank(P, T, bank.data(), ratio));
      Resamp c(resamp_create_bank(P, T, bank.data(), ratio));
      // r and c share P and T, so one blob size serves both.
      std::vector<unsigned char> blob(resamp_state_size(r));
      // Room for the bound of 64 inputs plus one; blocks never exceed 63 because b % 61 + 3 is at
      // most 63.
      std::vector<cf32> got, y(resamp_steps_bound(r, 64) + 1);
      size_t i = 0, b = 1;
      while (i < x.size()) {
        const size_t n = std::min(x.size() - i, b);
        // After each block its state is copied into the other object; b mostly alternates parity
        // (1, 4, 7, ...), so the next block usually runs on that other object, but at the wrap
        // from 61 to 3 the same object runs again.
        resamp* cur = (b & 1) ? r.r : c.r;  // alternate objects through the state blob
        got.insert(got.end(), y.begin(), y.begin() + resamp_steps(cur, x.data() + i, n, y.data(), y.size()));
        resamp_get_state(cur, blob.data());
        ASSERT_EQ(resamp_set_state((b & 1) ? c.r : r.r, blob.data()), SN_OK);
        i += n;
        // Block sizes 1, 4, 7, ..., 61, then 3, 6, ..., so many sizes and split points get tested.
        b = b % 61 + 3;
      }
      std::string what = "T " + std::to_string(T) + " ratio " + std::to_string(ratio);
      expect_same(ref, got, what.c_str());
    }
  }
}

// ---------------------------------------------------------------------------- banks

TEST(ResampBank, BuiltinMatchesNumpy) {
  // SARNIC_TEST_DATA is the directory that holds the expected-value files.
  std::ifstream f(std::string(SARNIC_TEST_DATA) + "/resamp_builtin.txt");
  ASSERT_TRUE(f) << "missing resamp_builtin.txt";
  const float* bank = sn::detail::resamp_builtin_bank();
  ASSERT_NE(bank, nullptr);
  int rows = 0;
  std::string line;
  // Each line holds an arm index followed by that arm's 19 taps; the arm is read from the file, so
  // the rows may name any arms.
  while (std::getline(f, line)) {
    std::istringstream s(line);
    size_t arm;
    s >> arm;
    for (size_t k = 0; k < 19; ++k) {
      double v;
      s >> v;
      EXPECT_NEAR(bank[arm * 19 + k], v, 2e-7 * std::fabs(v) + 1e-12) << "arm " << arm << " tap " << k;
    }
    ++rows;
  }
  // The file holds five rows, so only five arms are compared with the reference; the DC check
  // below covers all of them.
  EXPECT_EQ(rows, 5);
  // Every arm has unit gain at DC.
  for (size_t p = 0; p < 4096; ++p) {
    double s = 0;
    for (size_t k = 0; k < 19; ++k) s += bank[p * 19 + k];
    EXPECT_NEAR(s, 1.0, 2e-3) << "arm " << p;
  }
}

namespace {

// Reads a header of arm count, tap count, input samples per symbol and u, then P*T taps stored one
// arm after another, and compares them with a fresh design from the same arguments.
void check_matched(const char* file, int pulse, double beta, double span, double m_out, uint64_t P, double g,
                   const double* comp) {
  std::ifstream f(std::string(SARNIC_TEST_DATA) + "/" + file);
  ASSERT_TRUE(f) << file;
  uint64_t p, T;
  double sps_in, u;
  f >> p >> T >> sps_in >> u;
  resamp_matched mb;
  ASSERT_EQ(resamp_design_matched(pulse, beta, span, m_out, P, g, comp, &mb), SN_OK);
  EXPECT_EQ(p, P);
  EXPECT_EQ(mb.taps, T) << file;
  EXPECT_DOUBLE_EQ(mb.sps_in, sps_in);
  // A relative tolerance on u, so its size does not matter.
  EXPECT_NEAR(mb.u, u, 1e-12 * u);
  ASSERT_EQ(mb.bank.size(), P * T);
  for (size_t i = 0; i < P * T; ++i) {
    double v;
    f >> v;
    // Flat index i maps to arm i / T and tap i % T for the failure message.
    EXPECT_NEAR(mb.bank[i], v, 3e-7 * std::fabs(v) + 1e-9) << file << " arm " << i / T << " tap " << i % T;
  }
}

}  // namespace

TEST(ResampBank, MatchedBanksMatchNumpy) {
  // A symmetric 7-tap compensation filter, passed only to the _comp case.
  const double comp[7] = {-0.01, 0.05, -0.2, 1.32, -0.2, 0.05, -0.01};
  check_matched("matched_rrc.txt", 1, 0.35, 2, 2, 8, 0.5, nullptr);
  check_matched("matched_rrc_sing.txt", 1, 0.25, 2, 4, 4, 1.0, nullptr);
  check_matched("matched_rrc_comp.txt", 1, 0.5, 1, 2, 4, 0.4, comp);
  // A non-integer g (2 / 5.3) checks designs whose samples-per-symbol is not a whole number.
  check_matched("matched_iandd.txt", 0, 0.0, 1, 2, 16, 2 / 5.3, nullptr);
}

TEST(ResampBank, IntegrateAndDumpAtFourSamplesPerSymbol) {
  resamp_matched mb;
  // Here sps_in equals m_out / g (2 / 0.5 = 4): four equal taps of 0.25 summing to 1, with one
  // zero tap on each side, six in all.
  ASSERT_EQ(resamp_design_matched(RESAMP_PULSE_IANDD, 0, 1, 2, 64, 0.5, nullptr, &mb), SN_OK);
  EXPECT_EQ(mb.taps, 6u);
  EXPECT_EQ(mb.sps_in, 4.0);
  EXPECT_EQ(mb.u, 4.0);
  const float want[6] = {0, 0.25f, 0.25f, 0.25f, 0.25f, 0};
  for (int k = 0; k < 6; ++k) EXPECT_EQ(mb.bank[k], want[k]) << k;
}

TEST(ResampBank, DesignRejectsSizesThatDoNotFit) {
  resamp_matched mb;
  // A vanishingly small g makes the tap count overflow.
  EXPECT_EQ(resamp_design_matched(1, 0.35, 8, 2, 1024, 2 / 1e300, nullptr, &mb), SN_EINVAL);  // taps overflow
  // 2^32 arms times the tap count of g = 2e-9 is too large a bank.
  EXPECT_EQ(resamp_design_matched(1, 0.35, 8, 2, uint64_t(1) << 32, 2e-9, nullptr, &mb), SN_EINVAL);  // P*T
  // Pulse kind 2, a roll-off of 1.5, an output rate of 0 and a NaN g are each refused on their
  // own.
  EXPECT_EQ(resamp_design_matched(2, 0.35, 8, 2, 16, 0.5, nullptr, &mb), SN_EINVAL);
  EXPECT_EQ(resamp_design_matched(1, 1.5, 8, 2, 16, 0.5, nullptr, &mb), SN_EINVAL);
  EXPECT_EQ(resamp_design_matched(1, 0.35, 8, 0, 16, 0.5, nullptr, &mb), SN_EINVAL);
  EXPECT_EQ(resamp_design_matched(1, 0.35, 8, 2, 16, NAN, nullptr, &mb), SN_EINVAL);
}

// ---------------------------------------------------------------------------- creation

TEST(Resamp, CreationRefusesBadArguments) {
  // A valid 2-arm, 2-tap bank, so each refusal below comes from the one argument it changes.
  const float bank[4] = {1, 0, 0, 1};
  EXPECT_EQ(resamp_create(0.0), nullptr);
  EXPECT_EQ(resamp_create(-1.0), nullptr);
  EXPECT_EQ(resamp_create(NAN), nullptr);
  EXPECT_EQ(resamp_create(INFINITY), nullptr);
  EXPECT_EQ(resamp_create_bank(0, 2, bank, 1.0), nullptr);
  EXPECT_EQ(resamp_create_bank(2, 0, bank, 1.0), nullptr);
  EXPECT_EQ(resamp_create_bank(2, 2, nullptr, 1.0), nullptr);
  EXPECT_EQ(resamp_create_bank(2, 2, bank, 0.0), nullptr);
  // 2^63 arms times 4 taps wraps to 0 in 64 bits, and creation must still refuse it.
  EXPECT_EQ(resamp_create_bank(uint64_t(1) << 63, 4, bank, 1.0), nullptr);  // P*T wraps
  Resamp r(resamp_create_bank(2, 2, bank, 1.5));
  ASSERT_NE(r.r, nullptr);
  EXPECT_EQ(resamp_taps(r), 2u);
  EXPECT_EQ(resamp_phases(r), 2u);
  // The ratio comes back exactly as given, so EXPECT_EQ is used on a double.
  EXPECT_EQ(resamp_ratio(r), 1.5);
}

// A bank whose arm count is not a power of two never reads past its last arm.
TEST(Resamp, ArmCountNotAPowerOfTwoStaysInsideTheBank) {
  std::vector<float> bank = {1, 2, 3};  // P = 3, T = 1: arm p is the constant p + 1
  // Ratio 4 gives four outputs per input, one for each quarter of the input period.
  Resamp r(resamp_create_bank(3, 1, bank.data(), 4.0));
  std::vector<cf32> x(4, cf32{1, 0});
  auto y = run_steps(r, x);
  // 4 inputs × 4 = 16 outputs.
  ASSERT_EQ(y.size(), 16u);
  // phases 0, 1/4, 1/2, 3/4 of the input period pick arms floor(3 * phase) = 0, 0, 1, 2
  const float want[4] = {1, 1, 2, 3};
  // Starts at j = 4: as RatioOneIsArmZeroDelayFilter shows, each output draws on earlier inputs
  // only, so the first four outputs come before any input has entered the delay line.
  for (size_t j = 4; j < y.size(); ++j) EXPECT_EQ(y[j].re, want[j % 4]) << j;
}

// ---------------------------------------------------------------------------- block path

TEST(Resamp, RatioOneIsArmZeroDelayFilter) {
  Resamp r(resamp_create(1.0));
  const auto x = noise(200, 3);
  auto y = run_steps(r, x);
  // Ratio 1 gives exactly one output per input.
  ASSERT_EQ(y.size(), x.size());
  // Arm 0 is the first 19 floats of the built-in bank.
  const float* h = sn::detail::resamp_builtin_bank();  // arm 0
  for (size_t j = 0; j < y.size(); ++j) {
    cd ref = 0;
    for (size_t k = 0; k < 19; ++k)
      if (j >= k + 1) ref += cd(x[j - 1 - k].re, x[j - 1 - k].im) * double(h[k]);
    EXPECT_NEAR(y[j].re, ref.real(), 2e-5);
    EXPECT_NEAR(y[j].im, ref.imag(), 2e-5);
  }
}

TEST(Resamp, OutputCountsAndDcGain) {
  struct Case { double ratio; size_t n_in, n_out; };
  for (Case c : {Case{2.0, 1000, 2000}, Case{0.5, 1000, 500}, Case{0.25, 1000, 250}, Case{4.0, 100, 400}}) {
    Resamp r(resamp_create(c.ratio));
    // A constant input: once the filter has settled, the last output equals the input exactly when
    // the DC gain is one.
    std::vector<cf32> x(c.n_in, cf32{0.75f, -0.5f});
    auto y = run_steps(r, x);
    EXPECT_EQ(y.size(), c.n_out) << c.ratio;
    EXPECT_NEAR(y.back().re, 0.75, 1e-3) << c.ratio;
    EXPECT_NEAR(y.back().im, -0.5, 1e-3) << c.ratio;
  }
}

TEST(Resamp, CapacityStopsConsumption) {
  Resamp r(resamp_create(2.0));
  const auto x = noise(10, 4);
  cf32 y[5];
  // At ratio 2 ten inputs could give 20 outputs, but the call stops after filling the 5 slots and
  // returns 5.
  EXPECT_EQ(resamp_steps(r, x.data(), x.size(), y, 5), 5u);
  // No input means no output, even with room.
  EXPECT_EQ(resamp_steps(r, x.data(), 0, y, 5), 0u);
  // The bound is inputs × ratio: 10 × 2 = 20.
  EXPECT_EQ(resamp_steps_bound(r, 10), 20u);
}

namespace {

// Amplitude of the tone at exactly bin k of n outputs, and the strongest other line of a
// 4-term Blackman-Harris spectrum (the main lobe, +-4 bins, excluded), both in dB re 1.
void tone_purity(const std::vector<cf32>& y, size_t k, double* amp_db, double* spur_db) {
  const size_t n = y.size();
  cd a = 0;
  // An unwindowed single-bin DFT: the tone sits exactly on bin k, so it does not leak, and
  // dividing by n reads a unit tone as 0 dB.
  for (size_t i = 0; i < n; ++i) a += cd(y[i].re, y[i].im) * std::polar(1.0, -2 * M_PI * double(k) * double(i) / double(n));
  *amp_db = 20 * std::log10(std::abs(a) / double(n));
  std::vector<double> w(n);
  double wsum = 0;
  for (size_t i = 0; i < n; ++i) {
    const double t = 2 * M_PI * double(i) / double(n);
    // The 4-term Blackman-Harris window; dividing by wsum (the coherent gain) makes a unit line
    // read 0 dB.
    w[i] = 0.35875 - 0.48829 * std::cos(t) + 0.14128 * std::cos(2 * t) - 0.01168 * std::cos(3 * t);
    wsum += w[i];
  }
  std::vector<cd> tw(n);
  // A twiddle table; stepping idx by b modulo n gives exp(-2πi·b·i/n) without calling polar for
  // every term.
  for (size_t i = 0; i < n; ++i) tw[i] = std::polar(1.0, -2 * M_PI * double(i) / double(n));
  double worst = 0;
  for (size_t b = 0; b < n; ++b) {
    // Circular distance from bin b to k, so a tone near 0 or near n excludes the bins on both
    // sides of the wrap.
    const size_t dist = std::min((b + n - k) % n, (k + n - b) % n);
    if (dist <= 4) continue;
    cd s = 0;
    size_t idx = 0;
    for (size_t i = 0; i < n; ++i) {
      s += cd(y[i].re, y[i].im) * w[i] * tw[idx];
      idx += b;
      if (idx >= n) idx -= n;
    }
    worst = std::max(worst, std::abs(s) / wsum);
  }
  *spur_db = 20 * std::log10(worst + 1e-300);
}

}  // namespace

TEST(Resamp, SpectralPurityOfBuiltinBank) {
  const size_t N = 2048;
  for (double ratio : {0.4615, 2.0, 3.7}) {
    Resamp r(resamp_create(ratio));
    // Effective rate change of the truncated 32-bit step.
    const double eff = ratio >= 1 ? 4294967296.0 / std::trunc(4294967296.0 / ratio) : std::trunc(ratio * 4294967296.0) / 4294967296.0;
    for (double frac : {0.05, 0.2, -0.33}) {
      // frac is the tone frequency in cycles at the lower of the two rates; the output tone
      // is put on an exact bin of the N-point analysis.
      const double f_out_target = ratio >= 1 ? frac / eff : frac;
      const long k = std::lround(f_out_target * double(N));
      // f_in is derived from the rounded bin, so the output tone lands exactly on bin k.
      const double f_out = double(k) / double(N), f_in = f_out * eff;
      // Keeps the tone under 0.35 cycles per sample at the lower of the two rates.
      ASSERT_LT(std::fabs(ratio >= 1 ? f_in : f_out), 0.35);
      // 200 outputs are dropped for the start-up transient; n_in gives skip + N + 8 outputs plus
      // 64 spare inputs, e.g. ratio 2: 2256 / 2 + 64 = 1192 inputs.
      const size_t skip = 200, n_in = size_t(double(N + skip + 8) / eff) + 64;
      std::vector<cf32> x(n_in);
      for (size_t i = 0; i < n_in; ++i) {
        const cd v = std::polar(1.0, 2 * M_PI * f_in * double(i));
        x[i] = {float(v.real()), float(v.imag())};
      }
      auto y = run_steps(r, x);
      ASSERT_GE(y.size(), skip + N);
      std::vector<cf32> seg(y.begin() + long(skip), y.begin() + long(skip + N));
      double amp, spur;
      tone_purity(seg, size_t((k + long(N)) % long(N)), &amp, &spur);
      // The tone must come out at unity within 0.05 dB.
      EXPECT_NEAR(amp, 0.0, 0.05) << "ratio " << ratio << " f_out " << f_out;
      // Every line outside the ±4-bin main lobe must be at least 55 dB down.
      EXPECT_LT(spur, -55.0) << "ratio " << ratio << " f_out " << f_out;
      // Reset, so each tone starts from a fresh state.
      resamp_reset(r);
    }
    // DC gain
    std::vector<cf32> dc(4000, cf32{1, 0});
    // The DC run follows the last reset.
    auto y = run_steps(r, dc);
    EXPECT_NEAR(y.back().re, 1.0, 1e-3) << ratio;
    EXPECT_NEAR(y.back().im, 0.0, 1e-3) << ratio;
  }
}

TEST(Resamp, BlockSplitResetAndSnapshotAreBitExact) {
  const auto x = noise(2000, 9);
  for (double ratio : {0.3, 0.4615, 1.0, 2.0, 3.7}) {
    Resamp one(resamp_create(ratio));
    const auto ref = run_steps(one, x);
    // Any split gives one call's output.
    Resamp split(resamp_create(ratio));
    std::vector<cf32> got;
    // Block sizes follow blk * 3 % 97 + 1: 1, 4, 13, 40, 24, 73, ..., so many uneven split points
    // get tested.
    size_t i = 0, blk = 1;
    while (i < x.size()) {
      const size_t n = std::min(blk, x.size() - i);
      std::vector<cf32> part(x.begin() + long(i), x.begin() + long(i + n));
      auto y = run_steps(split, part);
      got.insert(got.end(), y.begin(), y.end());
      i += n;
      blk = blk * 3 % 97 + 1;
    }
    expect_same(ref, got, "split");
    // Reset reproduces.
    resamp_reset(one);
    // After a reset the object must give exactly the output of a fresh one.
    expect_same(ref, run_steps(one, x), "reset");
    // Snapshot mid-stream, restore into a twin, continue identically.
    Resamp a(resamp_create(ratio)), b(resamp_create(ratio));
    std::vector<cf32> head(x.begin(), x.begin() + 777), tail(x.begin() + 777, x.end());
    // The output is discarded; only the state at sample 777 matters.
    run_steps(a, head);
    std::vector<uint8_t> blob(resamp_state_size(a));
    resamp_get_state(a, blob.data());
    ASSERT_EQ(resamp_set_state(b, blob.data()), SN_OK);
    // Both continue from the same blob with the same tail and must give the same bits.
    expect_same(run_steps(a, tail), run_steps(b, tail), "snapshot");
  }
}

// ---------------------------------------------------------------------------- control port

TEST(ResampPush, QuarterRateGivesOneOutputEveryFourPushes) {
  // Ratio 0.25: one output for every four inputs.
  Resamp r(resamp_create(0.25));
  cf32 y[4];
  std::vector<size_t> counts;
  for (int i = 0; i < 16; ++i) {
    counts.push_back(resamp_push(r, cf32{1, 0}, 0.0, y, 4));
    // With a zero control value the accumulator must stay exactly 0 after every push.
    EXPECT_EQ(resamp_get_ctrl_acc(r), 0.0);
  }
  // Outputs come on pushes 0, 4, 8 and 12.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(counts[size_t(i)], i % 4 == 0 ? 1u : 0u) << i;
}

TEST(ResampPush, RatioTwoGivesTwoOutputsPerPushAndFractionalPhase) {
  Resamp r(resamp_create(2.0));
  cf32 y[4];
  // Ratio 2 with no control: exactly two outputs per push.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(resamp_push(r, cf32{1, 0}, 0.0, y, 4), 2u);
  Resamp t(resamp_create(1.0));
  // 0.75 inputs per output: outputs at phases 0 and 0.75, then one input is taken and the
  // phase 1.5 wraps to 0.5
  EXPECT_EQ(resamp_push(t, cf32{1, 0}, 1.0 / 0.75 - 1.0, y, 4), 2u);
  EXPECT_NEAR(resamp_get_ctrl_acc(t), 0.5, 1e-9);
}

TEST(ResampPush, CapacityKeepsPendingInputsInStep) {
  // With cap 1 at ratio 3, the outputs a call could not hand over come on the next calls.
  Resamp a(resamp_create(3.0)), b(resamp_create(3.0));
  const auto x = noise(50, 21);
  std::vector<cf32> full, capped;
  cf32 y[8];
  for (auto v : x) {
    size_t n = resamp_push(a, v, 0.0, y, 8);
    full.insert(full.end(), y, y + n);
    // A capacity of 1 is below the 3 or 4 outputs each input can produce.
    n = resamp_push(b, v, 0.0, y, 1);
    capped.insert(capped.end(), y, y + n);
  }
  // d is truncated, so three steps fall just short of a wrap now and then: 3 or 4 per input
  EXPECT_GE(full.size(), 150u);
  EXPECT_LE(full.size(), 200u);
  // Because more than one output is pending after every push, each of the 50 capped calls hands
  // over exactly one.
  EXPECT_EQ(capped.size(), 50u);
}

TEST(ResampPush, NonNumberControlCountsAsTheFloor) {
  // NaN, a large negative value and -∞ must all act like the lowest allowed control value.
  for (double ctrl : {double(NAN), -5.0, -double(INFINITY)}) {
    Resamp r(resamp_create(1.0));
    cf32 y[4];
    size_t total = 0;
    for (int i = 0; i < 1000; ++i) total += resamp_push(r, cf32{1, 0}, ctrl, y, 4);
    EXPECT_EQ(total, 1u) << ctrl;  // one output per million inputs
  }
}

TEST(ResampPush, SnapshotContinuesBitExact) {
  const auto x = noise(3000, 17);
  Resamp a(resamp_create(0.4615)), b(resamp_create(0.4615));
  cf32 y[4];
  // A small steady control value, so the accumulator carries fractional state across the snapshot.
  for (size_t i = 0; i < 1234; ++i) resamp_push(a, x[i], 0.001, y, 4);
  std::vector<uint8_t> blob(resamp_state_size(a));
  resamp_get_state(a, blob.data());
  ASSERT_EQ(resamp_set_state(b, blob.data()), SN_OK);
  for (size_t i = 1234; i < x.size(); ++i) {
    cf32 ya[4], yb[4];
    // Same input and control on both, so any difference in the restored state shows in the count
    // or the bits.
    const size_t na = resamp_push(a, x[i], 0.001, ya, 4), nb = resamp_push(b, x[i], 0.001, yb, 4);
    ASSERT_EQ(na, nb);
    for (size_t k = 0; k < na; ++k) ASSERT_TRUE(same_bits(ya[k], yb[k])) << i;
  }
}

// ---------------------------------------------------------------------------- state blob

TEST(ResampState, SizeFollowsTheLayout) {
  Resamp r(resamp_create(0.5));
  // With the built-in bank: 40 + 512 + 152 + 144 = 848 bytes.
  EXPECT_EQ(resamp_state_size(r), 40u + 16 * 32 + 8 * 19 + 8 * 18);
  const float one = 1;
  Resamp t(resamp_create_bank(1, 1, &one, 2.0));
  // With one arm of one tap the same layout shrinks to 40 + 16 + 8 = 64 bytes.
  EXPECT_EQ(resamp_state_size(t), 40u + 16 + 8);
  std::vector<uint8_t> blob(resamp_state_size(t));
  resamp_get_state(t, blob.data());
  // The blob starts with the 4 bytes "RSMP".
  EXPECT_EQ(std::memcmp(blob.data(), "RSMP", 4), 0);
  EXPECT_EQ(blob[4], 2);
  // A blob from the same object must be taken back.
  EXPECT_EQ(resamp_set_state(t, blob.data()), SN_OK);
}

TEST(ResampState, RingPositionOutsideTheRingIsRefusedAndChangesNothing) {
  Resamp r(resamp_create(2.0));
  const auto x = noise(100, 2);
  run_steps(r, x);
  std::vector<uint8_t> before(resamp_state_size(r)), after(before.size());
  resamp_get_state(r, before.data());
  // Ring positions 32, 33 and all ones, all outside this object's ring.
  for (uint64_t w : {uint64_t(32), uint64_t(33), ~uint64_t(0)}) {
    auto bad = before;
    // Writes the position into bytes 20 to 27 of the blob.
    std::memcpy(bad.data() + 20, &w, 8);
    bad[16] ^= 0x5a;  // acc would change too if anything were taken
    EXPECT_EQ(resamp_set_state(r, bad.data()), SN_EINVAL);
    resamp_get_state(r, after.data());
    // The object's state must be byte for byte what it was, so every check has to run before any
    // field is taken.
    EXPECT_EQ(before, after);
  }
  auto bad = before;
  // A wrong first byte of the magic is refused.
  bad[0] = 'X';
  EXPECT_EQ(resamp_set_state(r, bad.data()), SN_EINVAL);
  // a blob of another build (other T) does not match the header length
  Resamp other(resamp_create_bank(4, 3, std::vector<float>(12, 0.25f).data(), 2.0));
  std::vector<uint8_t> ob(resamp_state_size(other));
  resamp_get_state(other, ob.data());
  // Resized to r's blob length, so the buffer size matches and only the length recorded inside can
  // tell the blobs apart.
  ob.resize(before.size());
  EXPECT_EQ(resamp_set_state(r, ob.data()), SN_EINVAL);
  resamp_get_state(r, after.data());
  EXPECT_EQ(before, after);
}
