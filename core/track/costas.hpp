// BPSK carrier-recovery loop: de-rotates the stream with an integer-phase oscillator,
// integrates and dumps over each symbol of tsamps samples, runs the decision-directed Costas
// phase discriminator on each prompt (optionally helped by a cross-product frequency
// discriminator, the FLL assist) and emits one prompt per symbol. Symbol boundaries fall
// every tsamps samples from the first sample after create or reset. A lock decision runs on
// the EMA of |Re P|/|P|.
#pragma once
#include "common/nco.hpp"
#include "common/telemetry.hpp"
#include "track/lockdet_core.hpp"
#include "track/loop_filter.hpp"

constexpr double COSTAS_LOCK_ALPHA = 0.1;
constexpr size_t COSTAS_STATE_SIZE = 232;

// Probe leaves, in registration and publication order.
enum { COSTAS_TLM_LOCK, COSTAS_TLM_E, COSTAS_TLM_FREQ, COSTAS_TLM_LOCKED, COSTAS_TLM_N };

// Cache-line aligned: objects stepped on different threads must not share a line.
struct alignas(64) costas {
  nco osc;              // carrier oscillator; its freq is the tracked frequency, cycles/sample
  loop_filter lf;       // integ holds the frequency estimate in radians per symbol
  uint64_t tsamps;      // samples per symbol, >= 1
  double init_norm_freq;  // seed frequency, cycles/sample
  double bn;            // loop noise bandwidth, normalised to the symbol rate
  double zeta;
  double bn_fll;        // FLL-assist bandwidth (<= 0: pure PLL)
  double fll_gain;      // 4 * bn_fll
  cf32 acc;             // integrate-and-dump accumulator of the symbol in progress
  uint64_t n_acc;       // samples in acc
  cf32 prev;            // previous prompt (for the FLL)
  uint32_t prev_valid;
  double lock_metric;   // EMA of |Re P|/|P|
  lockdet ld;
  double last_error;    // last phase discriminator value
  sn_tlm_attachment<COSTAS_TLM_N> tlm;
};

// No argument is range-checked; tsamps 0 is stored as 1. Null only when memory is short.
// Lock thresholds start at declare 0.85, drop 0.78, 8 symbols to declare, 32 to drop.
costas* costas_create(double bn, double zeta, double init_norm_freq, uint64_t tsamps, double bn_fll) noexcept;
void costas_destroy(costas* c) noexcept;
// Back to the seed: oscillator at init_norm_freq with phase 0, integrator re-primed to it,
// accumulator, FLL memory, lock metric and lock decision cleared. Parameters kept.
void costas_reset(costas* c) noexcept;
void costas_configure(costas* c, double bn, double zeta) noexcept;  // gains only
void costas_set_bn(costas* c, double bn) noexcept;
void costas_set_norm_freq(costas* c, double f) noexcept;  // re-seed, then reset
void costas_set_bn_fll(costas* c, double b) noexcept;
void costas_configure_lock(costas* c, double up, double down, uint32_t n_up, uint32_t n_down) noexcept;
// Runs n samples; writes at most max_out prompts (one per completed symbol, scaled by
// 1/tsamps) and returns the count written. A trailing partial symbol carries over.
size_t costas_steps(costas* c, const cf32* x, size_t n, cf32* out, size_t max_out) noexcept;
size_t costas_steps_max_out(const costas* c) noexcept;  // 0: the input length is a safe bound
// Read-backs: loop bandwidth (normalised to the symbol rate), tracked frequency
// (cycles/sample), lock metric (EMA of |Re P|/|P|), lock decision, last phase discriminator
// value, FLL-assist bandwidth.
double costas_bn(const costas* c) noexcept;
double costas_norm_freq(const costas* c) noexcept;
double costas_lock_metric(const costas* c) noexcept;
bool costas_locked(const costas* c) noexcept;
double costas_last_error(const costas* c) noexcept;
double costas_bn_fll(const costas* c) noexcept;
// Probes "<prefix>.lock", ".e", ".freq", ".locked" (default prefix "car"); 0 or -4.
int costas_set_telemetry(costas* c, sn_tlm* tlm, const char* prefix, uint32_t decim) noexcept;

// State: "CSTS" v3, 232 bytes; the telemetry attachment is not state.
size_t costas_state_size(const costas* c) noexcept;
void costas_get_state(const costas* c, void* dst) noexcept;
int costas_set_state(costas* c, const void* src) noexcept;

namespace sn::detail {
// The per-sample work of one symbol run: acc += x[k] * (u - j v) with (u, v) the (cosine,
// sine) pair at phase + k*inc, summed in order in single precision. Returns the advanced
// phase. `pairs` is costas_cos_sin_table(). Both variants give identical bits;
// costas_integrate picks one (the generic one when SARNIC_GENERIC=1). The SSE2 one falls
// back to the generic one where SSE2 is not compiled in.
const cf32* costas_cos_sin_table() noexcept;
uint32_t costas_integrate(const cf32* pairs, const cf32* x, size_t n, uint32_t phase, uint32_t inc, cf32* acc) noexcept;
uint32_t costas_integrate_generic(const cf32* pairs, const cf32* x, size_t n, uint32_t phase, uint32_t inc,
                                  cf32* acc) noexcept;
bool costas_integrate_sse2_available() noexcept;
uint32_t costas_integrate_sse2(const cf32* pairs, const cf32* x, size_t n, uint32_t phase, uint32_t inc,
                               cf32* acc) noexcept;
}  // namespace sn::detail
