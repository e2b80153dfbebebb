// Symbol-timing recovery for an oversampled complex baseband stream: a 32-bit timing
// oscillator wraps once per symbol and its post-wrap value is the interpolation fraction. A
// four-point Farrow interpolator (linear, parabolic or cubic) forms the on-time sample at each
// wrap and the transition-gate sample half-way between; a Gardner or DTTL detector compares
// them and a PI loop scales the oscillator increment. One symbol-rate sample comes out per
// recovered symbol. An always-on lock detector block-averages an eye-opening ratio.
#pragma once
#include "common/telemetry.hpp"
#include "track/lockdet_core.hpp"
#include "track/loop_filter.hpp"

constexpr size_t SYMSYNC_STATE_SIZE = 304;
// Measured per-look variance of the lock signal under noise (it is then uniform on [-2, 2]).
constexpr double SYMSYNC_LOCK_STAT_VARIANCE = 1.343;

enum { SYMSYNC_LINEAR = 0, SYMSYNC_PARABOLIC = 1, SYMSYNC_CUBIC = 2 };
enum { SYMSYNC_GARDNER = 0, SYMSYNC_DTTL = 1 };
// Probe leaves, in registration and publication order.
enum { SYMSYNC_TLM_E, SYMSYNC_TLM_FREQ, SYMSYNC_TLM_RATE, SYMSYNC_TLM_LOCK, SYMSYNC_TLM_LOCKED, SYMSYNC_TLM_N };

struct alignas(64) symsync {
  uint32_t phase;        // timing oscillator; one wrap per symbol
  uint32_t inc;          // current increment
  cf32 hist[4];          // the last four input samples, oldest first
  uint32_t order;        // SYMSYNC_LINEAR / _PARABOLIC / _CUBIC
  loop_filter lf;
  uint64_t sps;          // nominal samples per symbol, >= 1
  uint32_t inc_nominal;  // floor(2^32 / sps) truncated to 32 bits
  uint32_t ted;          // SYMSYNC_GARDNER / _DTTL
  uint32_t primed;       // 1 once an on-time sample has been taken
  cf32 prev_on;          // previous on-time interpolant
  cf32 mid;              // latest transition-gate interpolant
  double bn, zeta;       // bn normalised to the symbol rate
  double timing_error;   // last normalised detector output
  double rate;           // smoothed tracked samples per symbol
  double pwr;            // EMA of the on-time power
  double blk_sum;        // lock-signal block sum
  uint64_t blk_n;        // looks in blk_sum
  uint64_t avgs;         // looks per lock decision
  double lock_stat;      // last block mean
  lockdet ld;
  sn_tlm_attachment<SYMSYNC_TLM_N> tlm;
};

// sps 0 is stored as 1 (sps 1 gives a still oscillator: nothing is ever emitted); order and
// ted are the selectors above (the caller checks them). Null only when memory is short.
// Lock geometry starts at 133 looks per decision, threshold 0.311 (roll-off 0.35, 10 dB).
symsync* symsync_create(uint64_t sps, double bn, double zeta, uint32_t order, uint32_t ted) noexcept;
void symsync_destroy(symsync* s) noexcept;
// Back to the created state: oscillator at the nominal rate, detector unprimed, history,
// power, rate, lock block and lock decision cleared. Loop and lock configuration kept.
void symsync_reset(symsync* s) noexcept;
void symsync_configure(symsync* s, double bn, double zeta) noexcept;  // gains only
void symsync_set_bn(symsync* s, double bn) noexcept;
// Sizes the lock block and threshold for (pfa, pd) at a link operating point; 0 or -4. The
// current lock flag is kept.
int symsync_configure_lock(symsync* s, double rolloff, double esno_min_db, double pfa, double pd) noexcept;
void symsync_configure_lock_raw(symsync* s, uint64_t avgs, double up, double down, uint32_t n_up,
                                uint32_t n_down) noexcept;
// One input sample; writes the symbol to *out and returns 1 when one is emitted, else 0.
int symsync_step(symsync* s, cf32 x, cf32* out) noexcept;
// n samples; at most one output per input, outputs beyond max_out dropped; returns the count
// written. Any split of a stream into blocks gives the same symbols.
size_t symsync_steps(symsync* s, const cf32* x, size_t n, cf32* out, size_t max_out) noexcept;
size_t symsync_steps_max_out(const symsync* s) noexcept;  // 0: the input length is a safe bound
// Probes "<prefix>.e", ".freq", ".rate", ".lock", ".locked" (default "sync"); 0 or -4.
int symsync_set_telemetry(symsync* s, sn_tlm* tlm, const char* prefix, uint32_t decim) noexcept;

// State: "SYNC" v5, 304 bytes; the telemetry attachment is not state. A restore refuses an
// order or ted selector out of range and sps 0.

// Read-only accessors.
double symsync_bn(const symsync* s) noexcept;
double symsync_timing_error(const symsync* s) noexcept;
double symsync_rate(const symsync* s) noexcept;
double symsync_lock_stat(const symsync* s) noexcept;
bool symsync_locked(const symsync* s) noexcept;

size_t symsync_state_size(const symsync* s) noexcept;
void symsync_get_state(const symsync* s, void* dst) noexcept;
int symsync_set_state(symsync* s, const void* src) noexcept;

namespace sn::detail {
// The increment for control value ctl: the low 32 bits of inc_nominal * ctl truncated toward
// zero to a 64-bit integer. A NaN product gives 0 and a product beyond the signed 64-bit range
// saturates to it (so +huge gives 0xFFFFFFFF, -huge 0), where a plain conversion is undefined.
uint32_t symsync_inc_of(uint32_t inc_nominal, double ctl) noexcept;
}  // namespace sn::detail
