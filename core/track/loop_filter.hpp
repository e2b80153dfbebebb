// Second-order proportional-plus-integral loop filter that closes every tracking loop.
// The loops embed one by value and drive it with their discriminator output; the filter
// only integrates, so convergence is a property of the loop around it. Bandwidths are
// normalised to the rate at which the filter is updated (t = 1 for embedded use).
#pragma once
#include "common/sn.hpp"

struct loop_filter {
  double kp;     // proportional gain (derived from bn, zeta, t)
  double ki;     // integral gain (derived)
  double integ;  // integrator: the running frequency or rate estimate of the owner
  double bn;     // loop noise bandwidth, cycles per update
  double zeta;   // damping factor
  double t;      // update period, samples
};

// Null unless bn >= 0, zeta > 0 and t > 0, all finite (or when memory is short).
loop_filter* loop_filter_create(double bn, double zeta, double t) noexcept;
void loop_filter_destroy(loop_filter* lf) noexcept;
// Stores the three values and re-derives kp, ki; no validation; integ untouched.
void loop_filter_configure(loop_filter* lf, double bn, double zeta, double t) noexcept;
void loop_filter_reset(loop_filter* lf) noexcept;  // integ = 0

// One update with error x: integ += ki*x, returns kp*x + integ.
inline double loop_filter_step(loop_filter* lf, double x) noexcept {
  lf->integ = lf->ki * x + lf->integ;
  return x * lf->kp + lf->integ;
}
void loop_filter_steps(loop_filter* lf, const double* x, double* out, size_t n) noexcept;

// Accessors. Setting integ leaves the gains and parameters untouched.
double loop_filter_kp(const loop_filter* lf) noexcept;
double loop_filter_ki(const loop_filter* lf) noexcept;
double loop_filter_integ(const loop_filter* lf) noexcept;
void loop_filter_set_integ(loop_filter* lf, double integ) noexcept;
double loop_filter_bn(const loop_filter* lf) noexcept;
double loop_filter_zeta(const loop_filter* lf) noexcept;
double loop_filter_t(const loop_filter* lf) noexcept;

// State: "LPFL" v1, 64 bytes; payload kp, ki, integ, bn, zeta, t (gains travel with it).
constexpr size_t LOOP_FILTER_STATE_SIZE = 64;
size_t loop_filter_state_size(const loop_filter* lf) noexcept;
void loop_filter_get_state(const loop_filter* lf, void* dst) noexcept;
int loop_filter_set_state(loop_filter* lf, const void* src) noexcept;
