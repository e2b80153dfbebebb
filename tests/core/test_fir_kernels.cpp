// The FIR kernels against a double-precision convolution, block-split invariance, and the
// create checks.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <random>
#include <vector>

#include "common/fir.hpp"

namespace {

// The convolution sum in double precision, an independent reference for the float kernels.
template <class H>
std::vector<std::complex<double>> direct(const H* h, size_t L, const cf32* s, size_t n) {
  std::vector<std::complex<double>> y(n);
  for (size_t i = 0; i < n; ++i)
    for (size_t t = 0; t < L; ++t) {
      const std::complex<double> v(s[i + L - 1 - t].re, s[i + L - 1 - t].im);
      if constexpr (std::is_same_v<H, float>) y[i] += double(h[t]) * v;
      else y[i] += std::complex<double>(h[t].re, h[t].im) * v;
    }
  return y;
}

// Relative tolerance against the magnitude sum of the products (the sum's condition).
template <class H>
void expect_close(const std::vector<std::complex<double>>& ref, const cf32* got, const H* h, size_t L,
                  const cf32* s, const char* what) {
  int shown = 0;
  for (size_t i = 0; i < ref.size(); ++i) {
    double mag = 0;
    for (size_t t = 0; t < L; ++t) {
      double hm;
      if constexpr (std::is_same_v<H, float>) hm = std::fabs(h[t]);
      else hm = std::hypot(h[t].re, h[t].im);
      mag += hm * std::hypot(s[i + L - 1 - t].re, s[i + L - 1 - t].im);
    }
    const double tol = 4e-6 * mag + 1e-30;
    if ((std::fabs(ref[i].real() - got[i].re) > tol || std::fabs(ref[i].imag() - got[i].im) > tol) && shown++ < 5)
      ADD_FAILURE() << what << " L=" << L << " index " << i << ": expected (" << ref[i].real() << ","
                    << ref[i].imag() << ") got (" << got[i].re << "," << got[i].im << ") tolerance " << tol;
  }
}

// The kernels compute the convolution (bit equality between the variants is checked in
// test_kernels.cpp; here the generic one is held to the double-precision sum).
class FirKernel : public ::testing::TestWithParam<std::tuple<size_t, size_t>> {};

TEST_P(FirKernel, GenericIsTheConvolution) {
  auto [L, n] = GetParam();
  std::mt19937 rng(unsigned(L * 1000 + n));
  std::normal_distribution<float> g;
  std::vector<cf32> s(n + L - 1);
  for (auto& v : s) v = {g(rng), g(rng)};
  std::vector<float> hr(L);
  std::vector<cf32> hc(L);
  for (size_t t = 0; t < L; ++t) { hr[t] = g(rng); hc[t] = {g(rng), g(rng)}; }
  std::vector<cf32> got(n);
  sn::detail::fir_kernel_real_generic(hr.data(), L, s.data(), n, got.data());
  expect_close(direct(hr.data(), L, s.data(), n), got.data(), hr.data(), L, s.data(), "real");
  sn::detail::fir_kernel_cplx_generic(hc.data(), L, s.data(), n, got.data());
  expect_close(direct(hc.data(), L, s.data(), n), got.data(), hc.data(), L, s.data(), "complex");
}

INSTANTIATE_TEST_SUITE_P(Lengths, FirKernel,
                         ::testing::Combine(::testing::Values(1, 3, 7, 8, 9, 16, 33, 64),
                                            ::testing::Values(1, 5, 31, 100)));

// Every output is computed the same way wherever it falls in a block, so any split of a
// stream reproduces one long call bit for bit.
TEST(Fir, BlockSplitIsBitExact) {
  std::mt19937 rng(7);
  std::normal_distribution<float> g;
  for (size_t L : {1, 5, 16, 64}) {
    std::vector<float> h(L);
    for (auto& v : h) v = g(rng);
    std::vector<cf32> x(777);
    for (auto& v : x) v = {g(rng), g(rng)};
    fir* one = fir_create_real(h.data(), L);
    fir* split = fir_create_real(h.data(), L);
    std::vector<cf32> y1(x.size()), y2(x.size());
    ASSERT_EQ(fir_execute(one, x.data(), x.size(), y1.data()), x.size());
    size_t i = 0, blk = 1;
    while (i < x.size()) {
      size_t b = std::min(blk, x.size() - i);
      fir_execute(split, x.data() + i, b, y2.data() + i);
      i += b;
      blk = blk * 3 % 41 + 1;
    }
    EXPECT_EQ(0, std::memcmp(y1.data(), y2.data(), x.size() * sizeof(cf32))) << "L=" << L;
    fir_destroy(one);
    fir_destroy(split);
  }
}

TEST(Fir, CreateRejectsEmptyAndNull) {
  cf32 t{1, 0};
  EXPECT_EQ(fir_create(&t, 0), nullptr);
  EXPECT_EQ(fir_create(nullptr, 3), nullptr);
  EXPECT_EQ(fir_create_real(nullptr, 1), nullptr);
  fir_destroy(nullptr);
}

}  // namespace
