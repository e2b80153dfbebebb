// Lock decision shared by the tracking loops: a threshold pair with level hysteresis
// (declare above up_thresh, drop below down_thresh) and verify counts with time hysteresis
// (n_up consecutive declares, n_down consecutive drops), so a statistic grazing a threshold
// cannot chatter the flag. Also the detector-sizing helpers only the track module needs.
#pragma once
#include "common/detstat.hpp"
#include "common/sn.hpp"

struct lockdet {
  double up_thresh;    // declare when the statistic is strictly above
  double down_thresh;  // drop when strictly below (callers keep it <= up_thresh)
  uint32_t n_up;       // consecutive declares needed, >= 1
  uint32_t n_down;     // consecutive drops needed, >= 1
  uint32_t count;      // length of the current verify run
  uint32_t locked;     // 0 or 1
};
static_assert(sizeof(lockdet) == 32);

// Stores thresholds and counts (0 counts become 1); count and locked untouched.
void lockdet_init(lockdet* ld, double up, double down, uint32_t n_up, uint32_t n_down) noexcept;
// As init, then count = 0: a live lock survives, the verify run in flight restarts.
void lockdet_configure(lockdet* ld, double up, double down, uint32_t n_up, uint32_t n_down) noexcept;
void lockdet_reset(lockdet* ld) noexcept;  // count = 0, locked = 0

// One decision on statistic x (NaN counts as minus infinity).
inline void lockdet_update(lockdet* ld, double x) noexcept {
  if (!ld->locked) {
    // NaN compares false here: the run restarts, as for minus infinity.
    if (x > ld->up_thresh) {
      if (++ld->count >= ld->n_up) {
        ld->locked = 1;
        ld->count = 0;
      }
    } else {
      ld->count = 0;
    }
  } else {
    // NaN must count as below: test "not at or above" rather than "below".
    if (x < ld->down_thresh || x != x) {
      if (++ld->count >= ld->n_down) {
        ld->locked = 0;
        ld->count = 0;
      }
    } else {
      ld->count = 0;
    }
  }
}

// Q^-1(p): the z with P(N(0,1) > z) = p; NaN unless 0 < p < 1.
double det_q_inv(double p) noexcept;
// Averaged looks for a Gaussian statistic to reach (pd, pfa); -1 when out of domain.
int32_t det_gauss_looks(double mean, double variance, double pd, double pfa) noexcept;
// Declare threshold Q^-1(pfa)*mean/(Q^-1(pfa) - Q^-1(pd)); NaN when out of domain.
double det_gauss_threshold(double mean, double pd, double pfa) noexcept;
// EMA coefficient raising a per-sample estimator SNR of in_db to out_db.
double det_ema_alpha(double in_db, double out_db) noexcept;
// Smallest n with p^n <= budget; -1 unless 0 < budget < 1 and 0 <= p <= 1.
int32_t det_verify_count(double p, double budget) noexcept;
