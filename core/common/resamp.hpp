// Polyphase resampler: changes the rate of a cf32 stream by any real ratio (outputs per
// input) with a bank of P FIR arms of T taps each, the arm picked by the top bits of a 32-bit
// phase accumulator. Three ways of running: a block interpolator (ratio >= 1), a block
// decimator in transposed form (ratio < 1), and a one-input-at-a-time control port whose
// instantaneous ratio is steered from outside (a timing loop moving the sampling instant).
// The bank is the built-in 4096 x 19 Kaiser-windowed sinc or one supplied by the caller, for
// example a matched-filter bank from resamp_design_matched. Shared by track and sig.
#pragma once
#include <vector>

#include "common/sn.hpp"

struct resamp;

constexpr uint64_t RESAMP_BUILTIN_PHASES = 4096;
constexpr uint64_t RESAMP_BUILTIN_TAPS = 19;
// A caller's bank may not have more arms than a 32-bit accumulator can address.
constexpr uint64_t RESAMP_MAX_PHASES = uint64_t(1) << 32;

// Built-in bank (P = 4096, T = 19, unit DC gain per arm, centre 9.5 inputs back).
// ratio > 0 and finite; null otherwise or when memory is short.
resamp* resamp_create(double ratio) noexcept;
// Caller's bank of P*T floats (arm p at p*T .. p*T + T - 1, copied). Null when P or T is 0,
// P > RESAMP_MAX_PHASES, P*T overflows, bank is null, ratio is not a positive finite
// number, or memory is short.
resamp* resamp_create_bank(uint64_t P, uint64_t T, const float* bank, double ratio) noexcept;
void resamp_destroy(resamp* r) noexcept;
// Zeroes both accumulators, the countdown and pending counts, the ring, sums and partials.
void resamp_reset(resamp* r) noexcept;

// Block path: ratio >= 1 interpolates, ratio < 1 decimates. Consumes inputs while fewer
// than cap outputs were written; inputs left when cap is reached are dropped. Returns the
// number of outputs written. resamp_steps_bound gives a cap that never drops an input.
size_t resamp_steps(resamp* r, const cf32* x, size_t n_in, cf32* y, size_t cap) noexcept;
// Largest number of outputs resamp_steps can write for n_in inputs (saturates at SIZE_MAX).
size_t resamp_steps_bound(const resamp* r, size_t n_in) noexcept;

// Control port: one input per call at instantaneous ratio ratio + ctrl (floored at 1e-6;
// a sum that is not a number counts as the floor). Outputs fall every 1/(ratio + ctrl)
// inputs; returns the number written (0, 1 or more, at most cap).
size_t resamp_push(resamp* r, cf32 x, double ctrl, cf32* y, size_t cap) noexcept;
// Fractional position of the control path, ctrl_acc / 2^32, in [0, 1).
double resamp_get_ctrl_acc(const resamp* r) noexcept;

double resamp_ratio(const resamp* r) noexcept;
uint64_t resamp_taps(const resamp* r) noexcept;    // T
uint64_t resamp_phases(const resamp* r) noexcept;  // P

// State: "RSMP" v2, 40 + 16*D + 8*T + 8*(T - 1) bytes (D = smallest power of two >= T).
// A restore refuses (-4, nothing changed) a ring position outside the ring.
size_t resamp_state_size(const resamp* r) noexcept;
void resamp_get_state(const resamp* r, void* dst) noexcept;
int resamp_set_state(resamp* r, const void* src) noexcept;

// Matched-filter bank for the terminal stage of a matched cascade.
enum { RESAMP_PULSE_IANDD = 0, RESAMP_PULSE_RRC = 1 };
struct resamp_matched {
  std::vector<float> bank;  // P * taps floats, arm-major
  uint64_t taps = 0;        // T = m + 1, or m + 7 with compensation taps
  double sps_in = 0;        // samples per symbol at the stage input, m_out / g
  double u = 0;             // pulse energy of arm 0 (before compensation)
};
// pulse: RESAMP_PULSE_IANDD or RESAMP_PULSE_RRC; beta: RRC roll-off; span: RRC one-sided
// span in symbols; m_out: outputs per symbol; P arms; g: the stage's outputs per input;
// comp: null or 7 compensation taps convolved into every arm. Taps are scaled by 1/u so a
// unit symbol gives a unit on-time output. Returns 0, or -4 when an argument is out of
// range or a derived size (taps per arm, P*T) does not fit, or -1 when memory is short.
int resamp_design_matched(int pulse, double beta, double span, double m_out, uint64_t P, double g,
                          const double* comp, resamp_matched* out) noexcept;

namespace sn::detail {
// The built-in 4096 x 19 bank, computed once per process and shared read-only.
const float* resamp_builtin_bank() noexcept;
// Kernels, exposed for the vector-versus-generic tests. dot: sum_k s[k] * h[k] over T taps
// (blocks of eight taps with four 4-lane partial sums; reads s[0 .. T-1], h[0 .. T-1] only). accum: the
// decimator's reversed sums, srev[k] += g * h[k] for k < n. The vector and generic versions
// give identical bits.
cf32 resamp_dot_generic(const cf32* s, const float* h, size_t T) noexcept;
cf32 resamp_dot_avx2(const cf32* s, const float* h, size_t T) noexcept;
void resamp_accum_generic(cf32* srev, const float* h, size_t n, cf32 g) noexcept;
void resamp_accum_avx2(cf32* srev, const float* h, size_t n, cf32 g) noexcept;
bool resamp_have_avx2() noexcept;  // the CPU has AVX2 and FMA
// Which kernels the block and control paths use: true for the vector ones. Chosen once per
// process (the CPU check, and SARNIC_GENERIC=1 forces the generic path); tests may switch.
bool resamp_vector_enabled() noexcept;
void resamp_set_vector_enabled(bool on) noexcept;
}  // namespace sn::detail
