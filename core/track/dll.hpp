// Delay-locked loop: tracks the code phase of a direct-sequence spread-spectrum signal and
// despreads it. One period of a binary code is correlated against every input sample at an
// early, a prompt and a late replica (plus an off-peak noise tap); once per code period (an
// epoch) a non-coherent early-minus-late power discriminator steers the 32-bit code
// oscillator through a PI loop filter, and an always-on non-coherent lock detector decides
// lock. With segments >= 2 each epoch is split into partial correlations that are emitted as
// a despread stream, the discriminator runs on the one-epoch window of partials with the most
// coherent power (robust to asynchronous data), and a known symbol period lifts that search
// to symbol-aligned windows.
#pragma once
#include "common/nco.hpp"
#include "common/telemetry.hpp"
#include "track/lockdet_core.hpp"
#include "track/loop_filter.hpp"

constexpr size_t DLL_RECORD_BYTES = 688;  // state payload before the arrays
constexpr size_t DLL_STATE_BASE = 704;    // header + record
// set_symbol_period refuses (as out of memory, SN_ERANGE) periods needing more hypotheses
// than this: their rings would take gigabytes.
constexpr uint64_t DLL_MAX_HYPOTHESES = uint64_t(1) << 20;

// Probe leaves, in registration and publication order.
enum { DLL_TLM_E, DLL_TLM_RATE, DLL_TLM_LOCK, DLL_TLM_LOCKED, DLL_TLM_N };

// Fields in the order of the state payload (see dll_get_state for the byte offsets). A plain
// record: the arrays are owned pointers freed by dll_destroy.
struct alignas(64) dll {
  loop_filter lf;  // single-epoch: integ is the fractional rate deviation; partial mode: samples
  // code oscillator: phase is the fraction of one code period, 2^32 = one period
  uint32_t phase;
  uint32_t inc;
  double inc_nominal;  // 1/(sps*L)
  uint32_t osc_zero;
  // code
  uint8_t* code;  // owned copy (bit 0 set = chip -1)
  uint64_t L;
  uint64_t sps;
  // derived constants
  double inv_sps, inv_spsL, inv_spsL2, inv_spsLL;  // 1/sps, 1/(sps L), 1/(sps L)^2, 1/(sps L^2)
  double loop_scale;  // 1, or 1/(epochs per symbol) while a symbol period is set
  double spacing;     // early/late offset, chips
  double code_phase;  // prompt phase, chips, [0, L)
  double code_rate;   // chips per nominal chip
  double rate_aid;    // fractional code-rate aid applied at each loop update
  double c_i_inc, c_p_inc, c_i_rate, c_p_rate;  // output scalings of the loop update
  double err_sum;
  uint64_t err_count;
  double init_chip, bn, zeta;
  cf32 acc_early, acc_prompt, acc_late;
  double last_error;
  // partials
  uint64_t segments;
  double chips_per_partial;
  double samples_per_partial;
  uint64_t part_index;
  uint32_t force_close;
  uint32_t skip_wrap;
  cf32 *part_p, *part_e, *part_l, *prefix, *prev_suffix, *prev_e, *prev_l;  // segments each (owned)
  uint32_t lookback_valid;
  // noise tap
  cf32 acc_noise;
  double noise_offset;  // chips
  double noise_guard;   // spacing + 2
  uint32_t rng;         // xorshift32 state
  // lock statistic
  double noise_est;
  double alpha;
  double sum_p2;
  uint64_t n_in_block;
  uint64_t n_looks;
  double lock_stat;
  uint64_t looks_total;
  lockdet ld;
  // symbol period (period 0 = off)
  double period;
  uint64_t window, hypotheses, ring_size, best, t_total, last_used;
  double hyp_coef;
  cf32 *ring_p, *ring_o, *ring_e, *ring_l;  // ring_size each (owned)
  double* hyp_power;                          // hypotheses (owned)
  uint32_t owns_code;
  uint32_t reserved;
  sn_tlm_attachment<DLL_TLM_N> tlm;
  // Not state: the chip values, L + 1 entries with the last repeating the first so that a
  // ramp into the wrap needs no branch, and per half-chip index k in [0, 2L] the pair
  // (chip[k >> 1], chip[(k + 1) >> 1] - chip[k >> 1]) for the vector kernel (owned).
  double* chips;
  double* ramp2;
};

// code: L chips, one per byte. sps 0 is stored as 1. bn, zeta and spacing are not
// range-checked. Null for a null code, L = 0, segments = 0, or when memory is short.
// Lock geometry starts at pfa 1e-3, 20 looks per test, noise EMA 1/1024, verify 2 up, 2 down.
dll* dll_create(const uint8_t* code, uint64_t L, uint64_t sps, double init_chip, double bn, double zeta,
                double spacing, uint64_t segments) noexcept;
void dll_destroy(dll* d) noexcept;
// Back to the seed phase; keeps parameters, gains, lock geometry, rate aid, the take_error
// pair and the symbol period (its hypothesis state and rings are cleared).
void dll_reset(dll* d) noexcept;
// New bn and zeta; the gains are re-derived at the current update period (lf.t).
void dll_configure(dll* d, double bn, double zeta) noexcept;
void dll_set_bn(dll* d, double bn) noexcept;
// Fractional code-rate aid (0 = off), used from the next loop update on.
void dll_set_rate_aid(dll* d, double aid) noexcept;
// Moves the prompt to `chips` (mod L); the epoch framing follows the shorter way round.
void dll_set_code_phase(dll* d, double chips) noexcept;
// Mean discriminator output since the last call (NaN when none), then cleared.
double dll_take_error(dll* d) noexcept;
// Lock threshold for a false-alarm probability per test of n_looks looks; -4 unless 0 < pfa < 1.
int dll_configure_lock(dll* d, double pfa, uint64_t n_looks, double ref_snr_db) noexcept;
void dll_configure_lock_raw(dll* d, double up, double down, uint64_t n_looks, double alpha, uint32_t n_up,
                            uint32_t n_down) noexcept;
int dll_set_lock_verify(dll* d, uint32_t n_up, uint32_t n_down) noexcept;  // -4 for a zero count
// Data-symbol period in partials (<= 0: off). -4 for segments < 2, x < 2 or non-finite x;
// SN_ERANGE (-1) when the rings cannot be allocated (or would need more than
// DLL_MAX_HYPOTHESES hypotheses): the mode is then off and the loop runs per partial.
int dll_set_symbol_period(dll* d, double x) noexcept;
// Runs n samples; writes at most max_out outputs (prompts, or partials with segments >= 2)
// and returns the count written; outputs beyond max_out are dropped.
size_t dll_steps(dll* d, const cf32* x, size_t n, cf32* out, size_t max_out) noexcept;
size_t dll_steps_max_out(const dll* d) noexcept;  // 0: the input length is a safe bound
// Probes "<prefix>.e", ".rate", ".lock", ".locked" (default prefix "code"); 0 or -4.
int dll_set_telemetry(dll* d, sn_tlm* tlm, const char* prefix, uint32_t decim) noexcept;

// Read-only views for the binding.
inline double dll_bn(const dll* d) { return d->bn; }
inline double dll_code_phase(const dll* d) { return d->code_phase; }
inline double dll_code_rate(const dll* d) { return d->code_rate; }
inline double dll_last_error(const dll* d) { return d->last_error; }
inline uint64_t dll_segments(const dll* d) { return d->segments; }
inline bool dll_locked(const dll* d) { return d->ld.locked != 0; }
inline double dll_lock_stat(const dll* d) { return d->lock_stat; }
inline double dll_noise_est(const dll* d) { return d->noise_est; }
inline uint64_t dll_symbol_window(const dll* d) { return d->period != 0.0 ? d->window : 0; }

// State: "DLL " v13; 704 bytes + 48*segments (segments >= 2) + 32*ring_size + 8*hypotheses
// (while a symbol period is set).
size_t dll_state_size(const dll* d) noexcept;
void dll_get_state(const dll* d, void* dst) noexcept;
int dll_set_state(dll* d, const void* src) noexcept;

namespace sn::detail {
// The four correlators of one run of samples.
struct dll_taps {
  cf32 e, p, l, n;
};
struct dll_kernel_args {
  const double* chips;  // L + 1 chip values (last = first)
  const double* ramp2;  // 2L + 1 pairs (a, b - a) per half-chip index, 16-byte aligned (null: none)
  uint64_t L;
  double spacing;
  double noise_offset;
};
// Replica value at code phase q chips: ramps of half a chip across each chip boundary.
// Any q (out of range, infinite, NaN) reads a defined value (NaN and infinities read 0).
float dll_replica(const double* chips, uint64_t L, double q) noexcept;
// n samples from oscillator phase `phase` stepping by inc: accumulates the four taps in
// sample order, in single precision, and returns the advanced phase. No wrap handling.
// The optimised kernel and the plain per-sample reference give identical bits.
uint32_t dll_correlate(const dll_kernel_args& a, const cf32* x, size_t n, uint32_t phase, uint32_t inc,
                       dll_taps* acc) noexcept;
uint32_t dll_correlate_ref(const dll_kernel_args& a, const cf32* x, size_t n, uint32_t phase, uint32_t inc,
                           dll_taps* acc) noexcept;
// The fast variants one by one, for tests: 0 = generic, 1 = AVX2 (false when this build or
// CPU has none). They require every tap offset in [0, L) and L < 2^29.
bool dll_correlate_variant(int which, const dll_kernel_args& a, const cf32* x, size_t n, uint32_t* phase,
                           uint32_t inc, dll_taps* acc) noexcept;
}  // namespace sn::detail
