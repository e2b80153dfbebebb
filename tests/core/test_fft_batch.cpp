// Batched entry points of the FFT facility against the single-transform calls they stand for:
// the rows of a split length run side by side, and the column transforms of a zero-padded
// block as one plan. Both must give the very bits of the per-transform calls.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "acquire/fft.hpp"

namespace {

struct PlanDel {
  void operator()(fft_plan* p) const { fft_plan_destroy(p); }
};
struct ColsDel {
  void operator()(fft_cols_plan* p) const { fft_cols_plan_destroy(p); }
};

std::vector<cf32> noise(size_t n, unsigned seed) {
  std::mt19937 g(seed);
  std::normal_distribution<float> nd(0.f, 1.f);
  std::vector<cf32> v(n);
  for (auto& s : v) s = {nd(g), nd(g)};
  return v;
}

bool same_bits(const cf32* a, const cf32* b, size_t n) { return std::memcmp(a, b, n * sizeof(cf32)) == 0; }

}  // namespace

// Split lengths (62 = 2*31, 124 = 4*31, 74 = 2*37, 2046 = 66*31), a length FFTW handles whole
// (60) and a single-engine length (64); counts below, at and above a batch; in place too.
TEST(FftBatch, ManyMatchesOneByOne) {
  for (uint64_t n : {62ull, 124ull, 74ull, 2046ull, 60ull, 64ull}) {
    for (int sign : {-1, 1}) {
      std::unique_ptr<fft_plan, PlanDel> p(fft_plan_create(n, sign)), q(fft_plan_create(n, sign));
      ASSERT_TRUE(p && q);
      ASSERT_TRUE(fft_plan_prepare_many(p.get()));
      for (size_t count : {1u, 2u, 5u, 16u, 37u}) {
        const auto x = noise(n * count, unsigned(n + count));
        std::vector<cf32> want(n * count), got(n * count);
        for (size_t i = 0; i < count; ++i) fft_execute(q.get(), x.data() + i * n, want.data() + i * n, n);
        ASSERT_EQ(fft_execute_many(p.get(), x.data(), got.data(), count), count);
        EXPECT_TRUE(same_bits(want.data(), got.data(), n * count)) << "n " << n << " count " << count;
        std::vector<cf32> inplace = x;
        ASSERT_EQ(fft_execute_many(p.get(), inplace.data(), inplace.data(), count), count);
        EXPECT_TRUE(same_bits(want.data(), inplace.data(), n * count)) << "in place, n " << n;
      }
    }
  }
}

// Whenever a column plan is made, it reproduces the column loop (a length-n plan on each
// zero-padded column); a split length is always refused.
TEST(FftBatch, ColumnPlanMatchesColumnLoop) {
  int made = 0;
  for (uint64_t n : {2ull, 4ull, 8ull, 10ull, 16ull, 32ull}) {
    for (uint64_t cols : {1ull, 62ull, 256ull}) {
      for (int sign : {-1, 1}) {
        const uint64_t k = (n + 1) / 2;
        std::unique_ptr<fft_cols_plan, ColsDel> c(fft_cols_plan_create(n, k, cols, sign));
        if (!c) continue;
        ++made;
        std::unique_ptr<fft_plan, PlanDel> p(fft_plan_create(n, sign));
        const auto x = noise(k * cols, unsigned(7 * n + cols));
        std::vector<cf32> got(n * cols), col(n), y(n);
        ASSERT_EQ(fft_cols_execute(c.get(), x.data(), got.data()), n * cols);
        for (uint64_t m = 0; m < cols; ++m) {
          for (uint64_t j = 0; j < n; ++j) col[j] = j < k ? x[j * cols + m] : cf32{0.f, 0.f};
          fft_execute(p.get(), col.data(), y.data(), n);
          for (uint64_t j = 0; j < n; ++j)
            ASSERT_TRUE(same_bits(&y[j], &got[j * cols + m], 1)) << "n " << n << " cols " << cols << " col " << m;
        }
        // In place: the k input rows are read before the n output rows are written.
        std::vector<cf32> inplace(n * cols);
        std::memcpy(inplace.data(), x.data(), x.size() * sizeof(cf32));
        fft_cols_execute(c.get(), inplace.data(), inplace.data());
        EXPECT_TRUE(same_bits(got.data(), inplace.data(), n * cols));
      }
    }
  }
  EXPECT_GT(made, 0);  // the small codelet lengths batch on every FFTW build seen so far
  EXPECT_EQ(fft_cols_plan_create(62, 31, 8, -1), nullptr);
  EXPECT_EQ(fft_cols_plan_create(4, 5, 8, -1), nullptr);
  EXPECT_EQ(fft_cols_plan_create(4, 0, 8, -1), nullptr);
}
