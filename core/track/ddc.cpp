/*
 * Turns an input stream into resampled complex samples. Ddc pairs its own oscillator with a
 * matched rate converter built for ratio. Ddcr first feeds real samples to the hbr2 halfband stage
 * and builds its converter for twice the ratio. Each object owns its oscillator, which lo points
 * at, and its cascade, which destroy frees. The push calls turn a frequency control into an
 * oscillator word and hand off to the word variants. State blobs hold the ratio followed by the
 * nested blobs of the halfband, oscillator and converter, and they restore only into an object
 * whose ratio matches bit for bit.
 */
#include "track/ddc.hpp"

#include <cmath>

#include "common/blob.hpp"

// ---------------------------------------------------------------------------------------
// Real-to-complex halfband

float hbr2_centre_sign(uint32_t n) noexcept {
  // For odd n the sign follows bit 1 of n-1: n=5 gives +1 and n=7 gives -1. For even n it follows
  // bit 1 of n: n=6 gives +1 and n=4 gives -1.
  if (n & 1u) return ((n - 1) & 2u) ? -1.0f : 1.0f;
  return (n & 2u) ? 1.0f : -1.0f;
}

void hbr2_init(hbr2* h) noexcept {
  // Each table entry is halved, and the entries at odd indices are also negated, so taps[k] =
  // ±0.5*HBDC_TABLE[k].
  for (size_t k = 0; k < HBDC_TABLE_LEN; ++k) h->taps[k] = HBDC_TABLE[k] * ((k & 1) ? -0.5f : 0.5f);
  h->n = HBDC_TABLE_LEN;
  // centre is the middle index, n>>1; for example n=11 gives 5.
  h->centre = HBDC_TABLE_LEN >> 1;
  h->even = 0;
  h->csign = hbr2_centre_sign(h->n);
  hbr2_reset(h);
}

// Clears only the running state: the ring positions, the flags, first and both rings. The taps and
// sizes set by init are kept.
void hbr2_reset(hbr2* h) noexcept {
  h->wa = h->wb = 0;
  h->pending = 0;
  h->first = 0;
  h->toggle = 0;
  for (auto& v : h->ra) v = 0;
  for (auto& v : h->rb) v = 0;
}

size_t hbr2_state_size(const hbr2*) noexcept { return HBR2_STATE_SIZE; }

void hbr2_get_state(const hbr2* h, void* dst) noexcept {
  sn::blob_writer w(dst, "HBR2", 1, HBR2_STATE_SIZE);
  w.put(h->wa).put(h->wb).put(h->pending).put(h->first).put(h->toggle);
  w.bytes(h->ra, sizeof h->ra).bytes(h->rb, sizeof h->rb);
}

int hbr2_set_state(hbr2* h, const void* src) noexcept {
  sn::blob_reader r(src, "HBR2", 1, HBR2_STATE_SIZE);
  if (!r.ok()) return SN_EINVAL;
  // Fields are read into locals so that a failed or out-of-range header leaves h untouched.
  const uint64_t wa = r.get<uint64_t>(), wb = r.get<uint64_t>();
  const uint32_t pending = r.get<uint32_t>();
  const float first = r.get<float>();
  const uint32_t toggle = r.get<uint32_t>();
  // The positions index the rings: one from elsewhere could send every output outside them.
  if (!r.ok() || wa >= HBR2_RING || wb >= HBR2_RING) return SN_EINVAL;
  r.bytes(h->ra, sizeof h->ra).bytes(h->rb, sizeof h->rb);
  h->wa = wa;
  h->wb = wb;
  // pending and toggle are single bits; masking keeps any other stored value at 0 or 1.
  h->pending = pending & 1u;
  h->first = first;
  h->toggle = toggle & 1u;
  return SN_OK;
}

// ---------------------------------------------------------------------------------------
// Complex down-converter

Ddc* ddc_create(double lo_freq, double ratio, int pulse, double rrc_beta, uint64_t rrc_span, uint64_t m_out,
                uint64_t num_phases) noexcept {
  // pulse must be 0 or 1 and ratio must be positive and finite. The negated test !(ratio > 0) also
  // rejects NaN.
  if ((pulse != 0 && pulse != 1) || !(ratio > 0) || !std::isfinite(ratio)) return nullptr;
  Ddc* d = sn::make<Ddc>();
  if (!d) return nullptr;
  nco_init(&d->osc, lo_freq);
  // set_freq, reset and the state calls all reach the oscillator through lo.
  d->lo = &d->osc;
  d->cascade = d->lo ? RateConverter_create_matched(ratio, 1, pulse, rrc_beta, rrc_span, double(m_out), num_phases)
                     : nullptr;
  // A failed cascade sends the partly built object through ddc_destroy, and create returns null.
  if (!d->cascade) {
    ddc_destroy(d);
    return nullptr;
  }
  d->tab = nco_table();
  d->ratio = ratio;
  return d;
}

void ddc_destroy(Ddc* d) noexcept {
  if (!d) return;
  RateConverter_destroy(d->cascade);
  delete d;
}

size_t ddc_push(Ddc* d, cf32 x, double rate_ctrl, double freq_ctrl, cf32* y, size_t cap) noexcept {
  // freq_ctrl becomes a frequency word on every call; a caller that already holds a word can call
  // ddc_push_word directly.
  return ddc_push_word(d, x, rate_ctrl, nco_freq_word(freq_ctrl), y, cap);
}

void ddc_set_freq(Ddc* d, double f) noexcept { nco_set_freq(d->lo, f); }

void ddc_reset(Ddc* d) noexcept {
  nco_reset(d->lo);
  RateConverter_reset(d->cascade);
}

int ddc_clipped(const Ddc* d) noexcept { return RateConverter_clipped(d->cascade); }

int ddc_set_telemetry(Ddc* d, sn_tlm* tlm, const char* prefix, uint32_t decim) noexcept {
  return RateConverter_set_telemetry(d->cascade, tlm, prefix, decim);
}

size_t ddc_state_size(const Ddc* d) noexcept {
  // Header, then 8 bytes for the ratio double, then the oscillator blob and the converter blob.
  // get_state and set_state must keep this order.
  return sn::BLOB_HEADER + 8 + nco_state_size(d->lo) + RateConverter_state_size(d->cascade);
}

void ddc_get_state(const Ddc* d, void* dst) noexcept {
  sn::blob_writer w(dst, "DDC_", 1, ddc_state_size(d));
  w.put(d->ratio);
  nco_get_state(d->lo, w.reserve(nco_state_size(d->lo)));
  RateConverter_get_state(d->cascade, w.reserve(RateConverter_state_size(d->cascade)));
}

int ddc_set_state(Ddc* d, const void* src) noexcept {
  sn::blob_reader r(src, "DDC_", 1, ddc_state_size(d));
  const double ratio = r.get<double>();
  const uint8_t* lo = r.sub(nco_state_size(d->lo));
  const uint8_t* rc = r.sub(RateConverter_state_size(d->cascade));
  // Bitwise comparison: a blob from a converter of another ratio (or a NaN field) never fits.
  if (!r.ok() || std::memcmp(&ratio, &d->ratio, sizeof ratio) != 0) return SN_EINVAL;
  // The oscillator is restored before the converter, and the first error code is returned
  // unchanged.
  int rc_code = nco_set_state(d->lo, lo);
  if (rc_code != SN_OK) return rc_code;
  return RateConverter_set_state(d->cascade, rc);
}

// ---------------------------------------------------------------------------------------
// Real down-converter

Ddcr* ddcr_create(double lo_freq, double ratio, int pulse, double rrc_beta, uint64_t rrc_span, uint64_t m_out,
                  uint64_t num_phases) noexcept {
  // ratio must lie in (0, 0.5) so the cascade's 2*ratio stays below 1; for example 0.2 gives 0.4.
  // NaN fails the test.
  if ((pulse != 0 && pulse != 1) || !(ratio > 0 && ratio < 0.5)) return nullptr;
  Ddcr* d = sn::make<Ddcr>();
  if (!d) return nullptr;
  hbr2_init(&d->hb);
  nco_init(&d->osc, lo_freq);
  d->lo = &d->osc;
  d->cascade = d->lo ? RateConverter_create_matched(2.0 * ratio, 1, pulse, rrc_beta, rrc_span, double(m_out),
                                                    num_phases)
                     : nullptr;
  if (!d->cascade) {
    ddcr_destroy(d);
    return nullptr;
  }
  d->tab = nco_table();
  d->ratio = ratio;
  return d;
}

void ddcr_destroy(Ddcr* d) noexcept {
  if (!d) return;
  RateConverter_destroy(d->cascade);
  delete d;
}

size_t ddcr_push(Ddcr* d, float x, double rate_ctrl, double freq_ctrl, cf32* y, size_t cap) noexcept {
  return ddcr_push_word(d, x, rate_ctrl, nco_freq_word(freq_ctrl), y, cap);
}

void ddcr_set_freq(Ddcr* d, double f) noexcept { nco_set_freq(d->lo, f); }

void ddcr_reset(Ddcr* d) noexcept {
  hbr2_reset(&d->hb);
  nco_reset(d->lo);
  RateConverter_reset(d->cascade);
}

int ddcr_clipped(const Ddcr* d) noexcept { return RateConverter_clipped(d->cascade); }

int ddcr_set_telemetry(Ddcr* d, sn_tlm* tlm, const char* prefix, uint32_t decim) noexcept {
  return RateConverter_set_telemetry(d->cascade, tlm, prefix, decim);
}

size_t ddcr_state_size(const Ddcr* d) noexcept {
  // Like the Ddc size, but with the fixed-size halfband blob placed between the ratio and the
  // oscillator.
  return sn::BLOB_HEADER + 8 + HBR2_STATE_SIZE + nco_state_size(d->lo) + RateConverter_state_size(d->cascade);
}

void ddcr_get_state(const Ddcr* d, void* dst) noexcept {
  sn::blob_writer w(dst, "DDCR", 1, ddcr_state_size(d));
  w.put(d->ratio);
  hbr2_get_state(&d->hb, w.reserve(HBR2_STATE_SIZE));
  nco_get_state(d->lo, w.reserve(nco_state_size(d->lo)));
  RateConverter_get_state(d->cascade, w.reserve(RateConverter_state_size(d->cascade)));
}

int ddcr_set_state(Ddcr* d, const void* src) noexcept {
  sn::blob_reader r(src, "DDCR", 1, ddcr_state_size(d));
  const double ratio = r.get<double>();
  const uint8_t* hb = r.sub(HBR2_STATE_SIZE);
  const uint8_t* lo = r.sub(nco_state_size(d->lo));
  const uint8_t* rc = r.sub(RateConverter_state_size(d->cascade));
  if (!r.ok() || std::memcmp(&ratio, &d->ratio, sizeof ratio) != 0) return SN_EINVAL;
  // Restored in blob order, halfband then oscillator then converter, stopping at the first error.
  int code = hbr2_set_state(&d->hb, hb);
  if (code != SN_OK) return code;
  code = nco_set_state(d->lo, lo);
  if (code != SN_OK) return code;
  return RateConverter_set_state(d->cascade, rc);
}
