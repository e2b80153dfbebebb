/*
 * Sets up the lock detector and sizes its thresholds, smoothing and verify counts from detection
 * targets. det_q_inv inverts the Gaussian tail, and det_gauss_looks and det_gauss_threshold build
 * on it. det_ema_alpha turns SNRs in dB into a smoothing coefficient, and det_verify_count finds
 * the run length that pushes a repeated false declare under a budget.
 */
#include "track/lockdet_core.hpp"

#include <cmath>
#include <limits>

void lockdet_init(lockdet* ld, double up, double down, uint32_t n_up, uint32_t n_down) noexcept {
  ld->up_thresh = up;
  ld->down_thresh = down;
  // A zero count becomes 1 because the update tests ++count >= n, so every declare or drop still
  // takes at least one decision.
  ld->n_up = n_up ? n_up : 1;
  ld->n_down = n_down ? n_down : 1;
}

void lockdet_configure(lockdet* ld, double up, double down, uint32_t n_up, uint32_t n_down) noexcept {
  lockdet_init(ld, up, down, n_up, n_down);
  ld->count = 0;
}

void lockdet_reset(lockdet* ld) noexcept {
  ld->count = 0;
  ld->locked = 0;
}

double det_q_inv(double p) noexcept {
  // The test is written negated so that a NaN p also returns NaN.
  if (!(p > 0.0 && p < 1.0)) return std::numeric_limits<double>::quiet_NaN();
  // Closed-form start for erfc^-1(2p), then Newton steps on erfc.
  const double a = 1.0 - 2.0 * p;
  const double b = std::log(1.0 - a * a);
  const double k = b / 2.0 + 4.330746750799873;
  const double r = std::sqrt(std::fmax(k * k - 6.802721088435375 * b, 0.0)) - k;
  double e = std::copysign(std::sqrt(std::fmax(r, 0.0)), a);
  // Four Newton steps move e toward erfc(e) = 2p, and the return scales it to the standard normal
  // z.
  for (int i = 0; i < 4; ++i) e = e + (std::erfc(e) - 2.0 * p) / (1.1283791670955126 * std::exp(-e * e));
  return e * 1.4142135623730951;
}

int32_t det_gauss_looks(double mean, double variance, double pd, double pfa) noexcept {
  if (!(mean > 0.0 && variance > 0.0 && pfa > 0.0 && pfa < 1.0 && pd > 0.0 && pd < 1.0 && pd > pfa)) return -1;
  const double d = (det_q_inv(pfa) - det_q_inv(pd)) / mean;
  const double n = std::ceil(variance * d * d);
  // A NaN or zero product still needs one look.
  if (!(n >= 1.0)) return 1;
  if (n >= 2147483647.0) return 2147483647;
  return int32_t(n);
}

double det_gauss_threshold(double mean, double pd, double pfa) noexcept {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  if (!(mean > 0.0 && pfa > 0.0 && pfa < pd && pd < 1.0)) return nan;
  const double qf = det_q_inv(pfa);
  const double den = qf - det_q_inv(pd);
  if (!(den > 0.0)) return nan;
  return qf * mean / den;
}

double det_ema_alpha(double in_db, double out_db) noexcept {
  const double s = std::pow(10.0, in_db / 10.0);
  const double S = std::pow(10.0, out_db / 10.0);
  if (s >= S) return 1.0;
  // For example, 0 dB in and 10 dB out gives s = 1 and S = 10, so alpha = 2/11, about 0.18. When
  // the input already meets the target, no smoothing is needed and alpha is 1.
  return 2.0 * s / (S + s);
}

int32_t det_verify_count(double p, double budget) noexcept {
  if (!(budget > 0.0 && budget < 1.0 && p >= 0.0 && p <= 1.0)) return -1;
  if (p <= 0.0 || p <= budget) return 1;
  if (p >= 1.0) return 2147483647;
  // For example, p = 0.1 and budget = 0.001 give a ratio near 3 and n = 3; the 1e-9 keeps a ratio
  // that rounds just above a whole number from adding one.
  const double n = std::ceil(std::log(budget) / std::log(p) - 1e-9);
  if (!(n >= 1.0)) return 1;
  if (n >= 2147483647.0) return 2147483647;
  return int32_t(n);
}
