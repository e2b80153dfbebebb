// The optimised FIR kernels against their plain reference versions: random taps and
// samples, several lengths, and buffers offset by one element.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "common/fir.hpp"

namespace {

struct Mismatch {
  size_t index;
  cf32 expected, actual;
};

// Relative tolerance against the magnitude sum of the products (the sum's condition).
template <class H>
void expect_close(const std::vector<cf32>& ref, const std::vector<cf32>& got, const H* h, size_t L,
                  const cf32* s, const char* what) {
  std::vector<Mismatch> bad;
  for (size_t i = 0; i < ref.size(); ++i) {
    double mag = 0;
    for (size_t t = 0; t < L; ++t) {
      double hm;
      if constexpr (std::is_same_v<H, float>) hm = std::fabs(h[t]);
      else hm = std::hypot(h[t].re, h[t].im);
      mag += hm * std::hypot(s[i + L - 1 - t].re, s[i + L - 1 - t].im);
    }
    const double tol = 4e-6 * mag + 1e-30;
    if (std::fabs(ref[i].re - got[i].re) > tol || std::fabs(ref[i].im - got[i].im) > tol) bad.push_back({i, ref[i], got[i]});
  }
  for (size_t k = 0; k < bad.size() && k < 5; ++k)
    ADD_FAILURE() << what << " L=" << L << " index " << bad[k].index << ": expected (" << bad[k].expected.re << ","
                  << bad[k].expected.im << ") got (" << bad[k].actual.re << "," << bad[k].actual.im << ")";
}

class FirKernel : public ::testing::TestWithParam<std::tuple<size_t, size_t, size_t>> {};

TEST_P(FirKernel, OptimisedMatchesReference) {
  auto [L, n, offset] = GetParam();
  std::mt19937 rng(unsigned(L * 1000 + n + offset));
  std::normal_distribution<float> g;
  std::vector<cf32> sbuf(n + L - 1 + offset);
  for (auto& v : sbuf) v = {g(rng), g(rng)};
  std::vector<float> hr(L);
  std::vector<cf32> hc(L);
  for (size_t t = 0; t < L; ++t) { hr[t] = g(rng); hc[t] = {g(rng), g(rng)}; }
  const cf32* s = sbuf.data() + offset;
  std::vector<cf32> ref(n), got(n + offset);
  sn::detail::fir_kernel_real_ref(hr.data(), L, s, n, ref.data());
  sn::detail::fir_kernel_real(hr.data(), L, s, n, got.data() + offset);
  expect_close(ref, std::vector<cf32>(got.begin() + long(offset), got.end()), hr.data(), L, s, "real");
  sn::detail::fir_kernel_cplx_ref(hc.data(), L, s, n, ref.data());
  sn::detail::fir_kernel_cplx(hc.data(), L, s, n, got.data() + offset);
  expect_close(ref, std::vector<cf32>(got.begin() + long(offset), got.end()), hc.data(), L, s, "complex");
}

INSTANTIATE_TEST_SUITE_P(Lengths, FirKernel,
                         ::testing::Combine(::testing::Values(1, 3, 7, 8, 9, 16, 33, 64),
                                            ::testing::Values(1, 5, 31, 32, 33, 100, 1000),
                                            ::testing::Values(0, 1)));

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
