// Detection statistics. The stopping rules and term counts below are part of the results:
// search sizing and lock thresholds are derived from these exact values, so a "more accurate"
// variant would shift every gate built on them.
#include "common/detstat.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// lgamma also stores the sign of Gamma in a process-wide variable (signgam), a data race when
// two threads size searches at once; the reentrant form returns the same value without it.
double ln_gamma(double x) {
  int sign;
  return ::lgamma_r(x, &sign);
}

// Q(s, x) with a real order, so that the Marcum sum can reach orders past the int range
// without overflow. Series below s + 1, modified-Lentz continued fraction above.
double gamma_q(double s, double x) {
  if (x <= 0.0) return 1.0;
  const double L = s * std::log(x) - ln_gamma(s) - x;
  if (x < s + 1.0) {
    double term = 1.0 / s;
    double sum = term;
    for (int k = 1; k <= 300; ++k) {
      term *= x / (s + k);
      sum += term;
      if (std::fabs(term) < std::fabs(sum) * 1e-15) break;
    }
    return 1.0 - sum * std::exp(L);
  }
  constexpr double kTiny = 1e-300;
  double beta = x + 1.0 - s;
  double u = 1e300;
  double v = 1.0 / beta;
  double h = v;
  for (int i = 1; i <= 300; ++i) {
    const double ai = -i * (i - s);
    beta += 2.0;
    v = ai * v + beta;
    if (std::fabs(v) < kTiny) v = kTiny;
    u = beta + ai / u;
    if (std::fabs(u) < kTiny) u = kTiny;
    v = 1.0 / v;
    const double delta = v * u;
    h *= delta;
    if (std::fabs(delta - 1.0) < 1e-15) break;
  }
  return h * std::exp(L);
}

}  // namespace

double det_gamma_q(int s, double x) noexcept {
  if (x <= 0.0) return 1.0;
  return gamma_q(static_cast<double>(s), x);
}

double marcum_q(int m, double a, double b) noexcept {
  if (b <= 0.0) return 1.0;
  // Within 1e-14 of certainty the sum would only add rounding noise.
  if (a > b && 0.5 * std::erfc((b - a) / std::sqrt(2.0)) >= 0.99999999999999) return 1.0;
  const double x = 0.5 * b * b;
  if (a < 1e-14) return det_gamma_q(m, x);

  // Poisson mixture of gamma tails, summed outward from the Poisson mode so that the largest
  // terms come first and the early stops are safe.
  const double lambda = 0.5 * a * a;
  const double md = static_cast<double>(m);
  const double k0 = std::trunc(lambda + 0.5);
  const double K = std::trunc(12.0 * std::sqrt(lambda + 1.0)) + 60.0;
  // The Poisson terms are counted in the 32-bit range. Past it (a non-centrality above about
  // 65000 that is not far above the threshold, or a NaN one) there is no answer: the sum has
  // lost its accuracy long before, and a counter too large to step by one would never stop.
  if (!(k0 + K <= 2147483647.0)) return kNaN;
  const double lnx = std::log(x);

  const double w0 = std::exp(k0 * std::log(lambda) - ln_gamma(k0 + 1.0) - lambda);
  const double q0 = gamma_q(md + k0, x);
  double result = w0 * q0;

  // Upward: Q(s + 1, x) = Q(s, x) + x^s e^-x / Gamma(s + 1).
  double w = w0, q = q0;
  double g = std::exp((md + k0) * lnx - ln_gamma(md + k0 + 1.0) - x);
  for (double k = k0; k < k0 + K; k += 1.0) {
    w *= lambda / (k + 1.0);
    q += g;
    const double t = w * q;
    result += t;
    if (t < result * 1e-14) break;
    g *= x / (md + k + 1.0);
  }

  // Downward: Q(s - 1, x) = Q(s, x) - x^(s-1) e^-x / Gamma(s).
  const double lo = k0 - K > 0.0 ? k0 - K : 0.0;
  const double inv_l = 2.0 / (a * a);
  w = w0;
  q = q0;
  for (double k = k0; k > lo; k -= 1.0) {
    w *= inv_l * k;
    q -= std::exp((md + k - 1.0) * lnx - ln_gamma(md + k) - x);
    if (q < 0.0) q = 0.0;
    const double t = w * q;
    result += t;
    if (t < result * 1e-14) break;
  }
  return result;
}

double det_threshold_rayleigh(double pfa) noexcept {
  if (!(pfa > 0.0 && pfa < 1.0)) return kNaN;
  return std::sqrt(-2.0 * std::log(pfa));
}

double det_threshold_noncoherent(double pfa, int n) noexcept {
  if (!(pfa > 0.0 && pfa < 1.0)) return kNaN;
  if (n <= 1) return det_threshold_rayleigh(pfa);
  double hi = std::sqrt(-2.0 * std::log(pfa));
  if (hi < 1.0) hi = 1.0;
  while (marcum_q(n, 0.0, hi) > pfa) hi *= 2.0;
  double lo = 0.0;
  for (int i = 0; i < 100; ++i) {
    const double mid = 0.5 * (lo + hi);
    if (marcum_q(n, 0.0, mid) > pfa)
      lo = mid;
    else
      hi = mid;
  }
  return 0.5 * (lo + hi);
}

double det_pd_coherent(double A, int n, double eta) noexcept {
  return marcum_q(1, std::sqrt(2.0 * n) * A, eta);
}

double det_pd_noncoherent(double A, int n, int N, double eta) noexcept {
  return marcum_q(N, std::sqrt(2.0 * static_cast<double>(N) * n) * A, eta);
}

namespace {
double pd_at(double A, int n, int looks, double pfa) {
  return det_pd_noncoherent(A, n, looks, det_threshold_noncoherent(pfa, looks));
}
}  // namespace

int det_n_noncoh(double A, int n, double pd, double pfa, int n_max) noexcept {
  if (!(pd > 0.0 && pd < 1.0) || !(pfa > 0.0 && pfa < 1.0)) return -1;
  // A look count below one or a missing SNR has no meaningful answer; without this the
  // bisection would quietly report n_max.
  if (n_max < 1 || n < 1 || std::isnan(A)) return -1;
  if (pd_at(A, n, n_max, pfa) < pd) return -1;
  int lo = 1, hi = n_max;
  while (lo < hi) {
    const int mid = lo + (hi - lo) / 2;
    if (pd_at(A, n, mid, pfa) >= pd)
      hi = mid;
    else
      lo = mid + 1;
  }
  return lo;
}
