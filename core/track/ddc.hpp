// Down-converters: the receivers' front ends. `Ddc` mixes complex samples with an oscillator
// (the LO) and pushes them through a matched rate-converter cascade; `Ddcr` first turns a
// real IF into complex samples at half the rate with a real-to-complex halfband (the band
// around +fs/4 shifted to zero), then mixes and converts the same way. Both take, per input
// sample, a frequency control for the LO (added to that sample's phase step only) and a rate
// control for the cascade's terminal stage, and return the terminal outputs the sample made.
#pragma once
#include "common/nco.hpp"
#include "common/telemetry.hpp"
#include "track/hbdc.hpp"
#include "track/rateconv.hpp"

// The LO mix: y = x * (cos + j sin) at the phase before the step (single precision, each
// product rounded on its own), then the phase advances by the frequency word plus the
// control's word. The control never changes the LO's own frequency word.
inline cf32 ddc_mix(nco* lo, const float* tab, cf32 x, uint32_t ctrl_word) noexcept {
  float s, c;
  nco_sincos(tab, lo->phase, &s, &c);
  lo->phase = lo->phase + lo->inc + ctrl_word;
  const float rr = c * x.re, ii = s * x.im, ri = c * x.im, ir = s * x.re;
  return {rr - ii, ri + ir};
}

// ---------------------------------------------------------------------------------------
// Real-to-complex halfband

constexpr size_t HBR2_RING = 32;
constexpr size_t HBR2_STATE_SIZE = 44 + 16 * HBR2_RING;  // 556

struct hbr2 {
  float taps[HBDC_TABLE_LEN];  // halfband table times +0.5 (even index) / -0.5 (odd index)
  uint32_t n;                  // 19
  uint32_t centre;             // 9
  uint32_t even;               // even-length flag, 0
  float csign;                 // centre-branch sign
  uint64_t wa, wb;             // ring positions of the newest sample
  uint32_t pending;            // the first sample of a pair has arrived
  float first;                 // that sample
  uint32_t toggle;             // 1: the next output is negated
  float ra[2 * HBR2_RING];     // first samples of each pair, newest at wa (and wa + HBR2_RING)
  float rb[2 * HBR2_RING];     // second samples
};

// Centre-branch sign of an n-tap real-to-complex halfband (-1 for the 19-tap table).
float hbr2_centre_sign(uint32_t n) noexcept;
void hbr2_init(hbr2* h) noexcept;
void hbr2_reset(hbr2* h) noexcept;
// One real input; returns 1 and writes *y when it completes a pair, else 0.
inline int hbr2_step(hbr2* h, float x, cf32* y) noexcept {
  if (!h->pending) {
    h->pending = 1;
    h->first = x;
    return 0;
  }
  h->pending = 0;
  constexpr uint64_t mask = HBR2_RING - 1;
  h->wa = (h->wa - 1) & mask;
  h->ra[h->wa] = h->ra[h->wa + HBR2_RING] = h->first;
  h->wb = (h->wb - 1) & mask;
  h->rb[h->wb] = h->rb[h->wb + HBR2_RING] = x;
  // im = sum_k taps[k] x[2m - 1 - 2k] over the second samples of the 18 previous pairs; the
  // signed taps are antisymmetric, so nine folded differences. re: the first sample of the
  // pair nine back through the centre branch.
  const float* b = h->rb + h->wb + 1;
  const float* t = h->taps;
  float acc[3] = {0, 0, 0};
  for (int k = 0; k < 9; ++k) acc[k % 3] = acc[k % 3] + t[k] * (b[k] - b[17 - k]);
  const float im = (acc[0] + acc[1]) + acc[2];
  const float re = h->csign * (0.5f * h->ra[h->wa + 9]);
  const float g = h->toggle ? -2.0f : 2.0f;
  h->toggle ^= 1u;
  y->re = g * re;
  y->im = g * im;
  return 1;
}
// State: "HBR2" v1, 556 bytes: ring A position, ring B position (8 each), pending flag (4),
// pending sample (4), sign toggle (4), ring A, ring B (2*HBR2_RING floats each). A restore
// refuses (-4, nothing changed) a ring position outside the ring.
size_t hbr2_state_size(const hbr2* h) noexcept;
void hbr2_get_state(const hbr2* h, void* dst) noexcept;
int hbr2_set_state(hbr2* h, const void* src) noexcept;

// ---------------------------------------------------------------------------------------
// Complex down-converter

// Like every object written per sample here (cascade stages, gain control, receivers), a
// down-converter starts on a 64-byte cache line of its own and fills it: receivers on
// different threads must never share a line (false sharing took most of their parallel
// speed-up). The oscillator lives inside it for the same reason.
struct alignas(64) Ddc {
  nco osc;  // the LO (lo points here)
  nco* lo;
  RateConverter* cascade;
  const float* tab;  // the oscillator's sine table
  double ratio;      // the cascade's ratio
};

// Null if pulse is not 0 or 1, ratio <= 0 (or not finite), or the cascade cannot be built.
Ddc* ddc_create(double lo_freq, double ratio, int pulse, double rrc_beta, uint64_t rrc_span, uint64_t m_out,
                uint64_t num_phases) noexcept;
void ddc_destroy(Ddc* d) noexcept;
// One sample with a precomputed control word (nco_freq_word of the frequency control).
inline size_t ddc_push_word(Ddc* d, cf32 x, double rate_ctrl, uint32_t freq_word, cf32* y, size_t cap) noexcept {
  return RateConverter_push(d->cascade, ddc_mix(d->lo, d->tab, x, freq_word), rate_ctrl, y, cap);
}
size_t ddc_push(Ddc* d, cf32 x, double rate_ctrl, double freq_ctrl, cf32* y, size_t cap) noexcept;
void ddc_set_freq(Ddc* d, double f) noexcept;
void ddc_reset(Ddc* d) noexcept;
int ddc_clipped(const Ddc* d) noexcept;
int ddc_set_telemetry(Ddc* d, sn_tlm* tlm, const char* prefix, uint32_t decim) noexcept;
// State: "DDC_" v1: the cascade ratio (8 bytes), the LO's "LO__" blob, the cascade's "RCVT"
// blob. A blob of another ratio is refused (-4) even when the sizes agree; the LO is restored
// before the cascade, so a cascade part that is refused leaves the LO restored.
size_t ddc_state_size(const Ddc* d) noexcept;
void ddc_get_state(const Ddc* d, void* dst) noexcept;
int ddc_set_state(Ddc* d, const void* src) noexcept;

// ---------------------------------------------------------------------------------------
// Real down-converter

struct alignas(64) Ddcr {
  nco osc;  // the LO (lo points here)
  hbr2 hb;
  nco* lo;  // runs at half the input rate
  RateConverter* cascade;
  const float* tab;
  double ratio;  // requested outputs per real input; the cascade runs at twice it
};

// Null unless 0 < ratio < 0.5 and pulse is 0 or 1 (or when the cascade cannot be built).
Ddcr* ddcr_create(double lo_freq, double ratio, int pulse, double rrc_beta, uint64_t rrc_span, uint64_t m_out,
                  uint64_t num_phases) noexcept;
void ddcr_destroy(Ddcr* d) noexcept;
inline size_t ddcr_push_word(Ddcr* d, float x, double rate_ctrl, uint32_t freq_word, cf32* y, size_t cap) noexcept {
  cf32 h;
  if (!hbr2_step(&d->hb, x, &h)) return 0;
  return RateConverter_push(d->cascade, ddc_mix(d->lo, d->tab, h, freq_word), rate_ctrl, y, cap);
}
size_t ddcr_push(Ddcr* d, float x, double rate_ctrl, double freq_ctrl, cf32* y, size_t cap) noexcept;
void ddcr_set_freq(Ddcr* d, double f) noexcept;
void ddcr_reset(Ddcr* d) noexcept;
int ddcr_clipped(const Ddcr* d) noexcept;
int ddcr_set_telemetry(Ddcr* d, sn_tlm* tlm, const char* prefix, uint32_t decim) noexcept;
// State: "DDCR" v1: the requested ratio, the "HBR2", "LO__" and "RCVT" blobs, restored in
// that order after the header and ratio checks.
size_t ddcr_state_size(const Ddcr* d) noexcept;
void ddcr_get_state(const Ddcr* d, void* dst) noexcept;
int ddcr_set_state(Ddcr* d, const void* src) noexcept;
