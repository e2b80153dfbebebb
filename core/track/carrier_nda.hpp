// Non-data-aided carrier recovery: every sample is de-rotated by an integer-phase oscillator
// and slid into an I/Q moving-average arm 1/n symbol long; the arm output, normalised and
// raised to the M-th power (which strips M-PSK modulation), steers the oscillator every sample
// through a PI loop working in cycles, while cos(M phi) feeds a lock EMA and a lock decision.
// The output is the de-rotated stream, one sample per input, locked to one of M phases: the
// lock points are where cos(M phi) = 1, so QPSK comes out on the axes (not on the diagonals).
#pragma once
#include "common/nco.hpp"
#include "common/telemetry.hpp"
#include "filter/boxcar.hpp"
#include "track/lockdet_core.hpp"
#include "track/loop_filter.hpp"

constexpr size_t CARRIER_NDA_STATE_SIZE = 768;
constexpr double CARRIER_NDA_LOCK_ALPHA = 0.05;
// Probe leaves, in registration and publication order.
enum { CARRIER_NDA_TLM_LOCK, CARRIER_NDA_TLM_E, CARRIER_NDA_TLM_FREQ, CARRIER_NDA_TLM_LOCKED, CARRIER_NDA_TLM_N };

struct alignas(64) carrier_nda {
  nco osc;                // carrier oscillator; its freq stays at the seed
  loop_filter lf;         // kp, ki divided by 2 pi after every derivation: the loop works in cycles
  uint64_t sps;           // samples per symbol
  int32_t m, n;           // constellation order; arm window divisor
  uint64_t win;           // arm length sps/n, 1 .. 64
  double init_norm_freq;  // seed frequency, cycles/sample
  double bn, zeta;        // loop parameters (bn per sample)
  boxcar arm;             // moving average of the last win de-rotated samples, gain 1
  double lock;            // EMA of cos(M phi)
  double last_error;      // last discriminator
  double step;            // phase advance the loop asks for on the next sample, cycles
  lockdet ld;
  sn_tlm_attachment<CARRIER_NDA_TLM_N> tlm;
};

// Null when m is not 2, 4 or 8, sps is 0, n <= 0, sps is not a multiple of n, sps/n > 64, or
// memory is short. Lock: declare above 0.5 for 64 samples, drop below 0.4 for 32.
carrier_nda* carrier_nda_create(double bn, double zeta, double init_norm_freq, uint64_t sps, int32_t n,
                                int32_t m) noexcept;
void carrier_nda_destroy(carrier_nda* c) noexcept;
// Back to the seed: oscillator at init_norm_freq with phase 0, integrator and step 0, arm
// emptied, lock EMA, last error and lock decision cleared.
void carrier_nda_reset(carrier_nda* c) noexcept;
void carrier_nda_set_norm_freq(carrier_nda* c, double f) noexcept;  // re-seed, then reset
void carrier_nda_set_bn(carrier_nda* c, double bn) noexcept;         // gains only
void carrier_nda_configure_lock(carrier_nda* c, double up, double down, uint32_t n_up, uint32_t n_down) noexcept;
// One output per input (outputs beyond max_out dropped); returns the count written.
size_t carrier_nda_steps(carrier_nda* c, const cf32* x, size_t n, cf32* out, size_t max_out) noexcept;
size_t carrier_nda_steps_max_out(const carrier_nda* c) noexcept;  // 0: the input length is a safe bound
// Probes "<prefix>.lock", ".e", ".freq", ".locked" (default "car"); 0 or -4.
int carrier_nda_set_telemetry(carrier_nda* c, sn_tlm* tlm, const char* prefix, uint32_t decim) noexcept;
double carrier_nda_norm_freq(const carrier_nda* c) noexcept;  // tracked carrier, cycles/sample

// State: "CNDA" v5, 768 bytes; the telemetry attachment is not state. A restore refuses m not
// 2, 4 or 8, n <= 0, a window or arm length other than this object's and an arm position
// outside the window.

// Read-only accessors.
double carrier_nda_lock(const carrier_nda* c) noexcept;
bool carrier_nda_locked(const carrier_nda* c) noexcept;
double carrier_nda_last_error(const carrier_nda* c) noexcept;
double carrier_nda_bn(const carrier_nda* c) noexcept;
int32_t carrier_nda_m(const carrier_nda* c) noexcept;
int32_t carrier_nda_n(const carrier_nda* c) noexcept;
uint64_t carrier_nda_sps(const carrier_nda* c) noexcept;

size_t carrier_nda_state_size(const carrier_nda* c) noexcept;
void carrier_nda_get_state(const carrier_nda* c, void* dst) noexcept;
int carrier_nda_set_state(carrier_nda* c, const void* src) noexcept;

namespace sn::detail {
// The plain per-sample loop (oscillator frequency word through nco_freq_word, the arm through
// boxcar_step), the reference the fast loop of carrier_nda_steps must match bit for bit.
size_t carrier_nda_steps_ref(carrier_nda* c, const cf32* x, size_t n, cf32* out, size_t max_out) noexcept;
}  // namespace sn::detail
