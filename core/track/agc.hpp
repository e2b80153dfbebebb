// Automatic gain control for the stream just before a cascade's terminal matched filter: a
// slow closed loop in the dB domain that measures the power after the gain, averages it,
// compares it with a reference every `period` samples and integrates the gain in dB toward
// it, so that the power there equals what a unit-amplitude symbol stream would have. Output
// components are clamped to +-10^(max_db/20) and never leave as non-numbers.
#pragma once
#include <cstring>

#include "common/sn.hpp"
#include "common/telemetry.hpp"

constexpr uint64_t AGC_DECIM_DEFAULT = 8;
constexpr size_t AGC_STATE_SIZE = 120;

enum { AGC_TLM_GAIN_DB, AGC_TLM_LEVEL_DB, AGC_TLM_N };

struct alignas(64) agc {  // on cache lines of its own (no false sharing between threads)
  double ref_db;           // target power, dB
  double bn;               // loop bandwidth per sample
  double alpha;            // power-average coefficient, 0 < alpha <= 1
  uint64_t decim_default;  // AGC_DECIM_DEFAULT; stored, not used by the update
  double max_db;           // output clamp level, dB (120)
  uint64_t period;         // samples between gain updates (1 at creation)
  double gain_db;          // current gain, dB
  double power;            // averaged power after the gain, linear
  double gain;             // linear gain in use, 10^(gain_db/20)
  uint64_t count;          // samples since the last update
  float clamp;             // output magnitude limit, 10^(max_db/20) by the fast exponential
  sn_tlm_attachment<AGC_TLM_N> tlm;
  double clamp_db;         // max_db of clamp_amp (derived, not state: a cache of the update)
  float clamp_amp;         // 10^(clamp_db/20) by the fast exponential
};

// gain_db 0, gain 1, power 10^(ref_db/10), period 1. No argument is checked (the cascade
// validates); null only when memory is short.
agc* agc_create(double ref_db, double bn, double alpha) noexcept;
void agc_destroy(agc* a) noexcept;
// gain_db 0, gain 1, count 0, clamp recomputed, power 10^(ref_db/10); configuration kept.
void agc_reset(agc* a) noexcept;
// Samples between gain updates (0 counts as 1).
void agc_set_period(agc* a, uint64_t period) noexcept;
// One sample: gained, power-averaged, the gain updated every max(period, 1) samples; returns
// the gained sample with each component clamped (a non-number becomes -clamp). Inline below.
inline cf32 agc_apply(agc* a, cf32 x) noexcept;
// 20*log10(gain), the gain limited to the normal double range.
double agc_gain_db(const agc* a) noexcept;
// The averaged power after the gain, linear (read per sample by the receivers: inline).
inline double agc_power(const agc* a) noexcept { return a->power; }
// Probes "<prefix>.gain_db", "<prefix>.level_db" (default prefix "agc"), published at each
// gain update; null tlm detaches. 0 or -4.
int agc_set_telemetry(agc* a, sn_tlm* tlm, const char* prefix, uint32_t decim) noexcept;

// State: "AGC " v3, 120 bytes: ref_db .. count (ten 8-byte fields), clamp, 20 zero bytes.
// Restoring copies the configuration too and keeps the telemetry attachment.
size_t agc_state_size(const agc* a) noexcept;
void agc_get_state(const agc* a, void* dst) noexcept;
int agc_set_state(agc* a, const void* src) noexcept;

namespace sn::detail {
// 10^(v/20) by a fourth-order series of the fractional power of two; 10*log10(o) by the
// series of atanh. Exposed for tests; inline, since the gain control runs them every period.
inline double agc_fast_db_to_amp(double v) noexcept {
  double t = v * 0.16609640474436813;  // log2(10)/20
  if (!(t >= -1023.0)) t = -1023.0;     // also a non-number
  if (t > 1023.0) t = 1023.0;
  // floor(t), exactly, without the library call (|t| <= 1023 here); a -0 that becomes +0
  // changes neither f's use below nor the power of two.
  double w = double(int64_t(t));
  if (w > t) w -= 1.0;
  const double f = t - w;
  const double A = f * 0.6931471805599453;
  const double e = 1.0 + A * (1.0 + A * (0.5 + A * (1.0 / 6.0 + f * 0.028881132523331052)));
  // e * 2^w: the power of two built from its bits (w >= -1023; 2^-1023 as 2^-1022 / 2)
  const int iw = int(w);
  uint64_t bits = uint64_t(iw < -1022 ? -1022 + 1023 : iw + 1023) << 52;
  double p2;
  std::memcpy(&p2, &bits, 8);
  return iw < -1022 ? e * p2 * 0.5 : e * p2;
}

inline double agc_fast_power_db(double o) noexcept {
  if (!(o >= 1e-30)) o = 1e-30;
  if (o > 0x1p257) o = 0x1p257;  // the power's upper limit
  // o = m 2^e with 1 <= m < 2, from the bits (o is a normal number here)
  uint64_t bits;
  std::memcpy(&bits, &o, 8);
  const int e = int((bits >> 52) & 0x7FF) - 1023;
  bits = (bits & 0x000FFFFFFFFFFFFFull) | (uint64_t(1023) << 52);
  double m;
  std::memcpy(&m, &bits, 8);
  const double z = (m - 1.0) / (m + 1.0);
  return 3.010299956639812 * (double(e) + 2.885390081777927 * z * (1.0 + z * z / 3.0));
}

// The rare parts of an update, out of line: a changed clamp level, the probes.
void agc_update_clamp(agc* a) noexcept;
void agc_update_publish(agc* a, double level_db) noexcept;

// The update at the end of a period: level, gain step, clamp, count cleared, probes.
inline void agc_update(agc* a) noexcept {
  const uint64_t period = a->period > 1 ? a->period : 1;
  const double level_db = agc_fast_power_db(a->power + 1e-30);
  a->gain_db = a->gain_db + 4.0 * a->bn * double(period) * (a->ref_db - level_db);
  if (std::memcmp(&a->max_db, &a->clamp_db, 8) != 0) agc_update_clamp(a);  // only after max_db changed
  a->clamp = a->clamp_amp;
  a->count = 0;
  if (a->tlm.ctx) agc_update_publish(a, level_db);
}
}  // namespace sn::detail

inline cf32 agc_apply(agc* a, cf32 x) noexcept {
  if (a->count == 0) a->gain = sn::detail::agc_fast_db_to_amp(a->gain_db);
  const float g = float(a->gain);
  x = {x.re * g, x.im * g};
  double p = double(x.re) * double(x.re) + double(x.im) * double(x.im);
  if (!(p <= 0x1p257)) p = 0x1p257;  // also a non-number
  a->power = a->alpha >= 1.0 ? p : a->power + a->alpha * (p - a->power);
  const uint64_t period = a->period > 1 ? a->period : 1;
  if (++a->count >= period) sn::detail::agc_update(a);
  const float c = a->clamp;
  // NaN fails the first comparison and becomes -clamp.
  x.re = x.re >= -c ? (x.re > c ? c : x.re) : -c;
  x.im = x.im >= -c ? (x.im > c ? c : x.im) : -c;
  return x;
}
