// M-PSK carrier recovery (M = 2, 4 or 8): de-rotates the stream with an integer-phase
// oscillator, integrates and dumps over each symbol of tsamps samples, slices each prompt to
// the nearest constellation point and steers the oscillator with the decision-directed error
// Im(P conj(a))/|P| through a PI loop, optionally helped by a cross-product frequency
// discriminator. It locks to one of M phases (the ambiguity is resolved downstream); at M = 2
// it behaves as the BPSK Costas loop. Constellation points sit at theta0 + 2 pi k/M with
// theta0 = pi/4 for M = 4 (the diagonals) and 0 otherwise.
#pragma once
#include "common/nco.hpp"
#include "track/loop_filter.hpp"

constexpr size_t CARRIER_MPSK_STATE_SIZE = 192;
constexpr double CARRIER_MPSK_LOCK_ALPHA = 0.1;

struct alignas(64) carrier_mpsk {
  nco osc;               // carrier oscillator; its freq is the tracked frequency, cycles/sample
  loop_filter lf;        // integ is the frequency in radians per symbol
  uint64_t tsamps;       // samples per symbol, >= 1
  double init_norm_freq; // seed frequency, cycles/sample
  double bn, zeta;       // bn normalised to the symbol rate
  double bn_fll;         // FLL-assist bandwidth (<= 0: pure PLL)
  double fll_gain;       // 4 * bn_fll
  int32_t m;             // constellation order
  cf32 acc;              // integrate-and-dump accumulator
  uint64_t n_acc;        // samples in acc
  cf32 prev;             // previous decision-rotated prompt P conj(a)
  double prev_mag;       // previous |P| + eps
  uint32_t prev_valid;   // 1 once a prompt has been dumped
  double lock_metric;    // EMA of Re(P conj(a))/|P|
  double last_error;     // last phase discriminator
};

// Null when m is not 2, 4 or 8, or memory is short; tsamps 0 is stored as 1. No other
// argument is range-checked.
carrier_mpsk* carrier_mpsk_create(double bn, double zeta, double init_norm_freq, uint64_t tsamps, double bn_fll,
                                  int32_t m) noexcept;
void carrier_mpsk_destroy(carrier_mpsk* c) noexcept;
// Back to the seed: oscillator at init_norm_freq with phase 0, integrator re-primed to it,
// accumulator, FLL memory, lock metric and last error cleared. Tuning kept.
void carrier_mpsk_reset(carrier_mpsk* c) noexcept;
void carrier_mpsk_configure(carrier_mpsk* c, double bn, double zeta) noexcept;  // gains only
void carrier_mpsk_set_bn(carrier_mpsk* c, double bn) noexcept;
void carrier_mpsk_set_bn_fll(carrier_mpsk* c, double b) noexcept;
void carrier_mpsk_set_norm_freq(carrier_mpsk* c, double f) noexcept;  // re-seed, then reset
// Runs n samples; writes at most max_out prompts (one per completed symbol, scaled by
// 1/tsamps) and returns the count written. A trailing partial symbol carries over.
size_t carrier_mpsk_steps(carrier_mpsk* c, const cf32* x, size_t n, cf32* out, size_t max_out) noexcept;
size_t carrier_mpsk_steps_max_out(const carrier_mpsk* c) noexcept;  // 0: the input length is a safe bound

// State: "CMPK" v1, 192 bytes, the whole record. A restore refuses m not 2, 4 or 8 and
// tsamps 0.

// Read-only accessors.
double carrier_mpsk_bn(const carrier_mpsk* c) noexcept;
double carrier_mpsk_norm_freq(const carrier_mpsk* c) noexcept;
double carrier_mpsk_lock_metric(const carrier_mpsk* c) noexcept;
double carrier_mpsk_last_error(const carrier_mpsk* c) noexcept;
double carrier_mpsk_bn_fll(const carrier_mpsk* c) noexcept;
int32_t carrier_mpsk_m(const carrier_mpsk* c) noexcept;

size_t carrier_mpsk_state_size(const carrier_mpsk* c) noexcept;
void carrier_mpsk_get_state(const carrier_mpsk* c, void* dst) noexcept;
int carrier_mpsk_set_state(carrier_mpsk* c, const void* src) noexcept;

namespace sn::detail {
// Decision index k in 0..m-1 for prompt (re, im): lround((atan2(im, re) - theta0) m/(2 pi))
// masked by m - 1. The _ref form evaluates exactly that; the fast form decides the sector by
// comparisons and calls the reference only near a sector boundary, with the same result.
uint32_t carrier_mpsk_slice(int32_t m, float re, float im) noexcept;
uint32_t carrier_mpsk_slice_ref(int32_t m, float re, float im) noexcept;
}  // namespace sn::detail
