/*
 * Builds, tunes and runs a proportional-plus-integral filter whose gains come from bandwidth,
 * damping and update period, and saves or restores it as a fixed-size tagged blob. Create checks
 * its arguments and then calls configure, which re-derives kp and ki without touching the
 * integrator. The step functions read only the stored gains, so a new bn, zeta or t takes effect
 * only through configure.
 */
#include "track/loop_filter.hpp"

#include <cmath>

#include "common/blob.hpp"

namespace {

bool finite_ge0(double v) { return std::isfinite(v) && v >= 0.0; }
bool finite_gt0(double v) { return std::isfinite(v) && v > 0.0; }

}  // namespace

loop_filter* loop_filter_create(double bn, double zeta, double t) noexcept {
  if (!finite_ge0(bn) || !finite_gt0(zeta) || !finite_gt0(t)) return nullptr;
  auto* lf = sn::make<loop_filter>();
  if (!lf) return nullptr;
  *lf = loop_filter{};
  loop_filter_configure(lf, bn, zeta, t);
  return lf;
}

void loop_filter_destroy(loop_filter* lf) noexcept { delete lf; }

void loop_filter_configure(loop_filter* lf, double bn, double zeta, double t) noexcept {
  lf->bn = bn;
  lf->zeta = zeta;
  lf->t = t;
  // Natural frequency times the update period, then the bilinear-transform gains.
  const double theta = bn * t * (8.0 * zeta) / (4.0 * zeta * zeta + 1.0);
  const double d = 4.0 * zeta * theta + 4.0 + theta * theta;
  lf->kp = 8.0 * zeta * theta / d;
  lf->ki = 4.0 * theta * theta / d;
}

void loop_filter_reset(loop_filter* lf) noexcept { lf->integ = 0.0; }

void loop_filter_steps(loop_filter* lf, const double* x, double* out, size_t n) noexcept {
  const double kp = lf->kp, ki = lf->ki;
  double integ = lf->integ;
  for (size_t i = 0; i < n; ++i) {
    const double e = x[i];
    // The integrator is updated before the output is formed, so each output already holds the
    // current error's integral term, exactly as loop_filter_step does.
    integ = ki * e + integ;
    out[i] = e * kp + integ;
  }
  lf->integ = integ;
}

double loop_filter_kp(const loop_filter* lf) noexcept { return lf->kp; }
double loop_filter_ki(const loop_filter* lf) noexcept { return lf->ki; }
double loop_filter_integ(const loop_filter* lf) noexcept { return lf->integ; }
void loop_filter_set_integ(loop_filter* lf, double integ) noexcept { lf->integ = integ; }
double loop_filter_bn(const loop_filter* lf) noexcept { return lf->bn; }
double loop_filter_zeta(const loop_filter* lf) noexcept { return lf->zeta; }
double loop_filter_t(const loop_filter* lf) noexcept { return lf->t; }

size_t loop_filter_state_size(const loop_filter*) noexcept { return LOOP_FILTER_STATE_SIZE; }

void loop_filter_get_state(const loop_filter* lf, void* dst) noexcept {
  sn::blob_writer(dst, "LPFL", 1, LOOP_FILTER_STATE_SIZE)
      .put(lf->kp).put(lf->ki).put(lf->integ).put(lf->bn).put(lf->zeta).put(lf->t);
}

int loop_filter_set_state(loop_filter* lf, const void* src) noexcept {
  sn::blob_reader r(src, "LPFL", 1, LOOP_FILTER_STATE_SIZE);
  if (!r.ok()) return SN_EINVAL;
  loop_filter v;
  // Values land in a local and are copied only if the reader still reports success, so a short or
  // mismatched blob leaves the filter as it was; the gains are taken as stored, not re-derived
  // from bn, zeta and t.
  r.get(v.kp).get(v.ki).get(v.integ).get(v.bn).get(v.zeta).get(v.t);
  if (!r.ok()) return SN_EINVAL;
  *lf = v;
  return SN_OK;
}
