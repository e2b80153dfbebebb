// Rate synchronizer: recovers symbols from an oversampled cf32 stream at any real number of
// samples per symbol. A matched rate-converter cascade emits m outputs per symbol (its
// terminal polyphase bank is the matched filter and its arm the fractional delay); every m-th
// output is an on-time strobe and the one m/2 earlier the transition gate. A Gardner or DTTL
// detector, normalised by its S-curve slope, drives a PI loop that steers the terminal
// stage's control port. `ratesync_loop` is the timing loop alone, a plain record that the
// receivers embed and drive the same way.
#pragma once
#include "common/telemetry.hpp"
#include "track/lockdet_core.hpp"
#include "track/loop_filter.hpp"
#include "track/rateconv.hpp"

enum { RATESYNC_TED_GARDNER = 0, RATESYNC_TED_DTTL = 1 };
enum { RSLP_TLM_E, RSLP_TLM_CTRL, RSLP_TLM_RATE, RSLP_TLM_LOCK, RSLP_TLM_LOCKED, RSLP_TLM_MU, RSLP_TLM_N };
constexpr size_t RATESYNC_LOOP_STATE_SIZE = 216;
constexpr uint64_t RATESYNC_AVGS_DEFAULT = 133;

struct ratesync_loop {
  loop_filter lf;        // PI filter, t = 1 (per symbol)
  double sps;            // nominal samples per symbol at the input
  uint64_t m;            // terminal outputs per symbol (even, 2 .. 8)
  double ctrl_scale;     // terminal resampler ratio: loop output -> ratio deviation
  uint64_t term_taps;    // terminal resampler taps per arm
  resamp* term;          // the cascade's terminal stage (borrowed), or null
  double bn, zeta;       // loop parameters, bn per symbol
  int32_t ted;           // RATESYNC_TED_*
  double ted_norm;       // 1 / S-curve slope
  double ctrl;           // current per-input rate deviation fed to the terminal stage
  double timing_error;   // last normalised detector output
  double rate;           // tracked samples per symbol
  uint32_t primed;       // an on-time sample has been taken
  uint64_t prime;        // terminal outputs still to skip while the matched filter fills
  uint64_t idx;          // output counter
  uint64_t idx_mod;      // idx % m, kept alongside (derived, not state)
  cf32 ring[5];          // the last m/2 + 1 terminal outputs, newest first
  uint64_t ring_n;       // entries in ring
  cf32 prev_on;          // previous on-time output
  double blk_sum;        // lock-statistic block sum
  uint64_t blk_n;        // and count
  uint64_t avgs;         // looks per lock decision
  double lock_stat;      // last block mean
  lockdet ld;            // default (0.311, 0.311, 1, 8)
  sn_tlm_attachment<RSLP_TLM_N> tlm;
};

void ratesync_loop_init(ratesync_loop* l, double sps, uint64_t m, double bn, double zeta, int ted) noexcept;
// Takes the cascade's terminal resampler (if its last stage is one) and its pulse's slope.
void ratesync_loop_attach(ratesync_loop* l, const RateConverter* c) noexcept;
void ratesync_loop_reset(ratesync_loop* l) noexcept;
// One terminal output; returns 1 when it was an on-time symbol (then the symbol is o).
// Inline below: it runs for every terminal output.
inline int ratesync_loop_output(ratesync_loop* l, cf32 o) noexcept;
// Publishes e, ctrl, rate, lock, locked, mu (once per input sample that gave a symbol).
void ratesync_loop_publish(const ratesync_loop* l) noexcept;
// Probes "<prefix>.e", ".ctrl", ".rate", ".lock", ".locked", ".mu" (default "sync"); 0 or -4.
int ratesync_loop_set_telemetry(ratesync_loop* l, sn_tlm* tlm, const char* prefix, uint32_t decim) noexcept;
// State: "RSLP" v2, 216 bytes, running state only, with the loop filter's "LPFL" blob nested.
size_t ratesync_loop_state_size(const ratesync_loop* l) noexcept;
void ratesync_loop_get_state(const ratesync_loop* l, void* dst) noexcept;
int ratesync_loop_set_state(ratesync_loop* l, const void* src) noexcept;

// S-curve slope at zero of the detector (RATESYNC_TED_*) for unit symbols through the
// end-to-end pulse (triangle for integrate-and-dump, raised cosine for RRC).
double ratesync_ted_slope(int ted, int pulse, double beta, uint64_t span) noexcept;

struct ratesync;

// Null unless 2 <= m <= 8 and m even, span >= 1, 0 <= beta <= 1, num_phases >= 2 and a power
// of two, pulse and ted in {0, 1}, zeta > 0, bn >= 0 and sps >= m (or when the cascade
// cannot be built).
ratesync* ratesync_create(double sps, int pulse, double beta, uint64_t span, uint64_t m, uint64_t num_phases,
                          double bn, double zeta, int ted) noexcept;
void ratesync_destroy(ratesync* s) noexcept;
// Runs n samples; writes at most max_out symbols and returns the count.
size_t ratesync_steps(ratesync* s, const cf32* x, size_t n, cf32* out, size_t max_out) noexcept;
size_t ratesync_steps_max_out(const ratesync* s) noexcept;  // 0: the input length bounds it
void ratesync_reset(ratesync* s) noexcept;
void ratesync_configure(ratesync* s, double bn, double zeta) noexcept;  // ignored unless bn >= 0, zeta > 0
void ratesync_set_bn(ratesync* s, double bn) noexcept;
void ratesync_configure_lock_raw(ratesync* s, uint64_t avgs, double up, double down, uint32_t n_up,
                                 uint32_t n_down) noexcept;
int ratesync_clipped(const ratesync* s) noexcept;
int ratesync_set_telemetry(ratesync* s, sn_tlm* tlm, const char* prefix, uint32_t decim) noexcept;
const ratesync_loop* ratesync_get_loop(const ratesync* s) noexcept;
double ratesync_bn(const ratesync* s) noexcept;
double ratesync_timing_error(const ratesync* s) noexcept;
double ratesync_rate(const ratesync* s) noexcept;
double ratesync_ctrl(const ratesync* s) noexcept;
double ratesync_lock_stat(const ratesync* s) noexcept;
int ratesync_locked(const ratesync* s) noexcept;
const RateConverter* ratesync_get_cascade(const ratesync* s) noexcept;

// State: "RATS" v2: the cascade's "RCVT" blob, then the loop's "RSLP" blob.
size_t ratesync_state_size(const ratesync* s) noexcept;
void ratesync_get_state(const ratesync* s, void* dst) noexcept;
int ratesync_set_state(ratesync* s, const void* src) noexcept;

namespace sn::detail {
inline double ratesync_sgn(float v) { return v >= 0 ? 1.0 : -1.0; }
}  // namespace sn::detail

inline int ratesync_loop_output(ratesync_loop* l, cf32 o) noexcept {
  const uint64_t h = l->m / 2;
  const uint64_t shift = l->ring_n < h ? l->ring_n : h;  // at most 4
  // Written out rather than looped, so that it stays a handful of moves (not a library call).
  const cf32 r0 = l->ring[0], r1 = l->ring[1], r2 = l->ring[2], r3 = l->ring[3];
  if (shift >= 1) l->ring[1] = r0;
  if (shift >= 2) l->ring[2] = r1;
  if (shift >= 3) l->ring[3] = r2;
  if (shift >= 4) l->ring[4] = r3;
  l->ring[0] = o;
  if (l->ring_n <= h) l->ring_n += 1;
  if (l->prime > 0) {
    l->prime -= 1;
    return 0;
  }
  const uint64_t j = l->idx_mod;
  l->idx += 1;
  l->idx_mod = j + 1 >= l->m ? 0 : j + 1;
  if (!(j == 0 && l->ring_n > h)) return 0;
  const cf32 y = o, g = l->ring[h];
  if (!l->primed) {
    l->primed = 1;
    l->prev_on = y;
    return 0;
  }
  double e;
  if (l->ted == RATESYNC_TED_DTTL) {
    e = double(g.im) * (sn::detail::ratesync_sgn(y.im) - sn::detail::ratesync_sgn(l->prev_on.im)) + double(g.re) * (sn::detail::ratesync_sgn(y.re) - sn::detail::ratesync_sgn(l->prev_on.re));
  } else {
    const float a = (y.im - l->prev_on.im) * g.im;
    const float b = (y.re - l->prev_on.re) * g.re;
    e = double(a) + double(b);
  }
  e *= l->ted_norm;
  l->timing_error = e;
  l->lf.integ = l->lf.ki * e + l->lf.integ;
  l->ctrl = (e * l->lf.kp + l->lf.integ) * l->ctrl_scale;
  double rate = l->sps / (l->lf.integ + 1.0);
  const double lo = 0.5 * l->sps, hi = 1.5 * l->sps;
  if (rate < lo) rate = lo;
  if (rate > hi) rate = hi;
  if (rate != rate) rate = lo;  // a non-number integrator
  l->rate = rate;
  const double p = double(y.re) * y.re + double(y.im) * y.im;
  const double q = double(g.re) * g.re + double(g.im) * g.im;
  l->blk_sum += 2.0 * (p - q) / (p + 1e-12 + q);
  l->blk_n += 1;
  if (l->blk_n >= l->avgs) {
    l->lock_stat = l->blk_sum / double(l->avgs);
    lockdet_update(&l->ld, l->lock_stat);
    l->blk_sum = 0;
    l->blk_n = 0;
  }
  l->prev_on = y;
  return 1;
}
