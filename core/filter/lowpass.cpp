#include "filter/lowpass.hpp"

#include <cmath>
#include <vector>

#include "common/sn.hpp"

int32_t kaiser_num_taps(int32_t L, double A, double f_lo, double f_hi) noexcept {
  if (L <= 0) return 0;
  const double v = (A - 8.0) * L / ((f_hi - f_lo) * 14.357078426905355) + 1.0;
  // Truncate toward zero as an unsigned 64-bit count. Out-of-range values (infinite or NaN
  // when the band edges coincide, negative lengths) take the x86 conversion result,
  // 2^63, without invoking undefined behaviour.
  uint64_t K;
  if (v > -1.0 && v < 18446744073709551616.0) {
    K = v >= 9223372036854775808.0 ? uint64_t(v - 9223372036854775808.0) + (uint64_t(1) << 63)
                                   : uint64_t(int64_t(v));
  } else if (v <= -1.0 && v > -9223372036854775808.0) {
    K = uint64_t(int64_t(v));
  } else {
    K = uint64_t(1) << 63;
  }
  K |= 1;
  return int32_t(uint32_t(K / uint64_t(L) + 1));
}

double kaiser_beta(double A) noexcept {
  if (A > 50.0) return 0.1102 * A - 0.95874;
  if (A >= 21.0) return 0.5842 * std::pow(A - 21.0, 0.4) + 0.07886 * (A - 21.0);
  return 0.0;
}

namespace {

// I0(2 * half) by its power series, stopping after the first term below sum * 1e-15 or
// after 40 terms.
double bessel_i0_half(double half) {
  double sum = 1.0, term = 1.0;
  for (int k = 1; k <= 40; ++k) {
    const double r = half / k;
    term *= r * r;
    sum += term;
    if (term < sum * 1e-15) break;
  }
  return sum;
}

}  // namespace

void kaiser_window(float* w, int32_t N, float beta_f) noexcept {
  if (N <= 0) return;
  if (N == 1) { w[0] = 1.0f; return; }
  const double beta = beta_f;
  const double inv = 1.0 / bessel_i0_half(beta / 2.0);
  const double c = (N - 1) / 2.0;
  for (int32_t j = 0; j < N; ++j) {
    const double t = (2.0 / (N - 1)) * (j - c);
    const double z = (beta / 2.0) * std::sqrt(1.0 - t * t);
    w[j] = float(bessel_i0_half(z) * inv);
  }
}

bool kaiser_lowpass(double fpass, double fstop, double A, float* h) noexcept {
  const int32_t R = kaiser_num_taps(1, A, fpass / 2.0, fstop / 2.0);
  if (R < 0) return true;
  const int32_t N = R | 1;
  std::vector<float> w;
  try { w.resize(size_t(N)); } catch (...) { return false; }
  kaiser_window(w.data(), N, float(kaiser_beta(A)));
  const int32_t mid = (R & ~int32_t(1)) / 2;
  const double fc = (fpass + fstop) / 2.0;
  for (int32_t i = 0; i < N; ++i) {
    const int32_t d = i - mid;
    const double g = d == 0 ? fc : std::sin((M_PI / 2.0) * (fpass + fstop) * d) / (M_PI * d);
    h[i] = float(double(w[i]) * g);
  }
  return true;
}
