// Double-precision plans of the build's length table: the wisdom covers every length in both
// directions, the facility runs exactly the plan that wisdom gives (same bits as planning it
// from the wisdom directly), and the transform is right (against a direct DFT).
#include <fftw3.h>
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <vector>

#include "acquire/fft.hpp"
#include "acquire/fft_wisdom.hpp"

TEST(FftDoubleWisdom, TableLengthsRunTheirBuildTimePlans) {
  {  // the facility imports the wisdom with its first double plan of a table length
    fft_plan* p = fft_plan_create(1000, -1);
    ASSERT_NE(p, nullptr);
    fft_plan_destroy(p);
  }
  for (uint64_t n : sn::fftw_double::kLengths) {
    for (int sign : {-1, 1}) {
      SCOPED_TRACE(std::to_string(n) + " sign " + std::to_string(sign));
      fftw_plan w = sn::fftw_double::make_plan(n, sign, FFTW_MEASURE | FFTW_WISDOM_ONLY);
      ASSERT_NE(w, nullptr) << "no build-time wisdom";
      fft_plan* p = fft_plan_create(n, sign);
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(fft_plan_is_single(p), 0);
      std::vector<cf64> x(n), a(n), b(n);
      for (uint64_t i = 0; i < n; ++i) x[i] = {std::sin(0.37 * double(i)) + 0.1, std::cos(1.3 * double(i))};
      fftw_complex* in = fftw_alloc_complex(n);
      fftw_complex* out = fftw_alloc_complex(n);
      std::memcpy(in, x.data(), n * sizeof(cf64));
      fftw_execute_dft(w, in, out);
      std::memcpy(a.data(), out, n * sizeof(cf64));
      ASSERT_EQ(fft_execute_c64(p, x.data(), b.data(), n), n);
      EXPECT_EQ(std::memcmp(a.data(), b.data(), n * sizeof(cf64)), 0);
      if (n <= 1000) {
        double err = 0, mx = 0;
        for (uint64_t k = 0; k < n; ++k) {
          std::complex<double> s = 0;
          for (uint64_t t = 0; t < n; ++t)
            s += std::complex<double>(x[t].re, x[t].im) *
                 std::polar(1.0, double(sign) * 6.283185307179586 * double((k * t) % n) / double(n));
          err = std::max(err, std::abs(s - std::complex<double>(b[k].re, b[k].im)));
          mx = std::max(mx, std::abs(s));
        }
        EXPECT_LT(err, 1e-11 * mx);
      }
      fftw_free(in);
      fftw_free(out);
      fftw_destroy_plan(w);
      fft_plan_destroy(p);
    }
  }
}
