/*
 * Plans and builds a decimating cascade for an output-per-input ratio: optional halfband or CIC
 * stages, then a terminal resampler whose phase bank is a matched pulse filter, with an optional
 * gain control. RateConverter_plan picks the stages, create_matched builds them in that order and
 * records a shape for fast paths, and the destructor, reset, clipping check and state functions
 * walk the same kind and stage arrays up to nstages. State is each stage's blob in order, then the
 * gain control's when one is enabled.
 */
#include "track/rateconv.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/blob.hpp"

// Relies on kind[i] describing stage[i] for every i below nstages; any other kind is treated as a
// resampler.
RateConverter::~RateConverter() {
  for (int i = 0; i < nstages; ++i) {
    switch (kind[i]) {
      case RC_STAGE_HALFBAND: hbdc_destroy(static_cast<hbdc*>(stage[i])); break;
      case RC_STAGE_CIC: cic_destroy(static_cast<cic*>(stage[i])); break;
      default: resamp_destroy(static_cast<resamp*>(stage[i])); break;
    }
  }
  agc_destroy(gc);
}

int RateConverter_plan(double ratio, rc_plan_stage* out) noexcept {
  // Returns how many stages were written to out, 0 for a null out or a ratio that is not positive
  // and finite.
  if (!out || !(ratio > 0) || !std::isfinite(ratio)) return 0;
  const double a = 1.0 / ratio;
  if (!std::isfinite(a)) return 0;  // a ratio too small to invert
  auto resamp_at = [](double r) { return rc_plan_stage{RC_STAGE_RESAMP, 0, r, 0}; };
  // Upsampling, or decimation by less than 2, is left to the resampler alone, e.g. ratio 0.6 gives
  // one stage.
  if (ratio >= 1 || a < 2) {
    out[0] = resamp_at(ratio);
    return 1;
  }
  const double l2 = std::log2(a);
  // Exact power-of-two decimation: ratio 0.5 gives one halfband and a resampler at 1.0, 0.25 gives
  // two halfbands, 1/16 gives a CIC with R = 16 and a resampler at 1.0.
  if (std::fabs(l2 - std::round(l2)) < 1e-9) {
    const int r = int(std::round(l2));
    if (r == 1) {
      out[0] = {RC_STAGE_HALFBAND, 0, 0, 0};
      out[1] = resamp_at(2 * ratio);
      return 2;
    }
    if (r == 2) {
      out[0] = out[1] = {RC_STAGE_HALFBAND, 0, 0, 0};
      out[2] = resamp_at(4 * ratio);
      return 3;
    }
    // From r = 12 up, R is capped at RC_CIC_MAX_R and the resampler takes the remaining factor R *
    // ratio.
    const uint32_t R = r >= 12 ? RC_CIC_MAX_R : uint32_t(1) << r;
    out[0] = {RC_STAGE_CIC, R, 0, 0};
    out[1] = resamp_at(double(R) * ratio);
    return 2;
  }
  if (a >= 8) {
    const int f = int(std::floor(l2));
    const uint32_t R1 = f >= 12 ? RC_CIC_MAX_R : uint32_t(1) << f;
    const uint32_t R2 = f >= 11 ? RC_CIC_MAX_R : uint32_t(1) << (f + 1);
    const double g1 = double(R1) * ratio, g2 = double(R2) * ratio;
    // Picks the neighbouring power of two that leaves the resampler closest to 1 on a log scale;
    // ratio 0.1 gives R1 = 8 at 0.8 and R2 = 16 at 1.6, and 8 wins.
    const bool second = std::fabs(std::log2(g2)) < std::fabs(std::log2(g1));
    const uint32_t R = second ? R2 : R1;
    out[0] = {RC_STAGE_CIC, R, 0, 0};
    out[1] = resamp_at(second ? g2 : g1);
    return 2;
  }
  // Decimation between 2 and 8 that is not a power of two, e.g. ratio 0.3, goes to the resampler
  // alone.
  out[0] = resamp_at(ratio);
  return 1;
}

RateConverter* RateConverter_create_matched(double ratio, int compensate, int pulse, double rrc_beta,
                                            uint64_t rrc_span, double m_out, uint64_t num_phases) noexcept {
  if ((pulse != 0 && pulse != 1) || num_phases < 2 || (num_phases & (num_phases - 1)) != 0 || !(m_out > 0) ||
      rrc_span == 0 || !(rrc_beta >= 0 && rrc_beta <= 1) || !(ratio > 0) || !std::isfinite(ratio) ||
      !std::isfinite(m_out))
    return nullptr;
  rc_plan_stage plan[RC_MAX_STAGES];
  const int n = RateConverter_plan(ratio, plan);
  if (n == 0) return nullptr;
  RateConverter* c = sn::make<RateConverter>();
  if (!c) return nullptr;
  c->ratio = ratio;
  c->compensate = compensate;
  c->pulse = pulse;
  c->rrc_beta = rrc_beta;
  c->rrc_span = rrc_span;
  c->m_out = m_out;
  c->num_phases = num_phases;
  // Seven compensation taps, designed only for a CIC stage with compensate set; without one the
  // terminal design receives null.
  double comp[7];
  bool have_comp = false;
  // Intermediate stages; a failure frees what was built (the destructor walks nstages).
  for (int i = 0; i + 1 < n; ++i) {
    void* s = nullptr;
    if (plan[i].kind == RC_STAGE_HALFBAND) {
      s = hbdc_create();
    } else {
      s = cic_create(plan[i].R);
      if (s && compensate) {
        cic_design_comp(4, plan[i].R, 7, comp);
        have_comp = true;
      }
    }
    if (!s) {
      delete c;
      return nullptr;
    }
    c->kind[i] = plan[i].kind;
    c->stage[i] = s;
    c->nstages = i + 1;
  }
  resamp_matched mb;
  // The terminal is designed for the last planned ratio, e.g. 0.8 after a CIC of 8 at overall
  // ratio 0.1.
  if (resamp_design_matched(pulse, rrc_beta, double(rrc_span), m_out, num_phases, plan[n - 1].ratio,
                            have_comp ? comp : nullptr, &mb) != SN_OK) {
    delete c;
    return nullptr;
  }
  resamp* term = resamp_create_bank(num_phases, mb.taps, mb.bank.data(), plan[n - 1].ratio);
  if (!term) {
    delete c;
    return nullptr;
  }
  c->kind[n - 1] = RC_STAGE_RESAMP;
  c->stage[n - 1] = term;
  c->nstages = n;
  c->term = term;
  // The shape records the layout once, a lone resampler, CIC first, or one or two halfbands, with
  // cic0, hb0 and hb1 cached to match.
  if (n == 1) {
    c->shape = RC_SHAPE_ONE;
  } else if (plan[0].kind == RC_STAGE_CIC) {
    c->shape = RC_SHAPE_CIC;
    c->cic0 = static_cast<cic*>(c->stage[0]);
  } else {
    c->shape = n == 2 ? RC_SHAPE_HB1 : RC_SHAPE_HB2;
    c->hb0 = static_cast<hbdc*>(c->stage[0]);
    c->hb1 = n == 3 ? static_cast<hbdc*>(c->stage[1]) : nullptr;
  }
  c->sps_in = mb.sps_in;
  c->u = mb.u;
  // Reference level of the matched output in dB, e.g. u = 1 at sps_in 4 gives about -6.02 dB; 0
  // when either is not positive.
  c->ref_db = (mb.u > 0 && mb.sps_in > 0) ? 10.0 * std::log10(mb.u / mb.sps_in) : 0.0;
  return c;
}

void RateConverter_destroy(RateConverter* c) noexcept { delete c; }

void RateConverter_reset(RateConverter* c) noexcept {
  for (int i = 0; i < c->nstages; ++i) {
    switch (c->kind[i]) {
      case RC_STAGE_HALFBAND: hbdc_reset(static_cast<hbdc*>(c->stage[i])); break;
      case RC_STAGE_CIC: cic_reset(static_cast<cic*>(c->stage[i])); break;
      default: resamp_reset(static_cast<resamp*>(c->stage[i])); break;
    }
  }
  if (c->gc) agc_reset(c->gc);
}

int RateConverter_clipped(const RateConverter* c) noexcept {
  for (int i = 0; i < c->nstages; ++i)
    if (c->kind[i] == RC_STAGE_CIC && cic_clipped(static_cast<const cic*>(c->stage[i]))) return 1;
  return 0;
}

int RateConverter_enable_agc(RateConverter* c, double bn_sym, double alpha) noexcept {
  // A cascade built here always carries a matched terminal bank.
  if (!(alpha <= 1) || !(alpha > 0) || !(bn_sym > 0) || !std::isfinite(bn_sym)) return SN_EINVAL;
  const double old_bn = c->agc_bn, old_alpha = c->agc_alpha;
  c->agc_bn = bn_sym;
  c->agc_alpha = alpha;
  // The old gain control is gone before the new one is built, so when creation fails the converter
  // has none while bn and alpha return to their old values.
  agc_destroy(c->gc);
  c->gc = nullptr;
  if (c->sps_in > 0) {
    // Per-symbol bandwidth becomes per input sample, e.g. 0.0005 at sps_in 4 gives 0.000125.
    agc* g = agc_create(c->ref_db, bn_sym / c->sps_in, alpha);
    if (g) {
      agc_set_period(g, 8);
      // Telemetry stored by set_telemetry is applied here, so a gain control enabled later still
      // reports.
      if (c->tlm) agc_set_telemetry(g, c->tlm, c->prefix, c->decim);
      c->gc = g;
      return SN_OK;
    }
  }
  c->agc_bn = old_bn;
  c->agc_alpha = old_alpha;
  return SN_EINVAL;
}

int RateConverter_set_telemetry(RateConverter* c, sn_tlm* tlm, const char* prefix, uint32_t decim) noexcept {
  if (tlm && decim == 0) return SN_EINVAL;  // refused now rather than when a gain control is enabled
  if (c->gc) {
    // The existing gain control is switched first; if it refuses, the stored settings stay
    // unchanged.
    const int rc = agc_set_telemetry(c->gc, tlm, prefix, decim);
    if (rc != SN_OK) return rc;
  }
  c->tlm = tlm;
  // A null prefix stores the default; longer prefixes are cut to the buffer.
  std::snprintf(c->prefix, sizeof c->prefix, "%s", prefix ? prefix : "agc");
  c->decim = decim;
  return SN_OK;
}

namespace {

size_t stage_size(const RateConverter* c, int i) {
  switch (c->kind[i]) {
    case RC_STAGE_HALFBAND: return hbdc_state_size(static_cast<const hbdc*>(c->stage[i]));
    case RC_STAGE_CIC: return cic_state_size(static_cast<const cic*>(c->stage[i]));
    default: return resamp_state_size(static_cast<const resamp*>(c->stage[i]));
  }
}

}  // namespace

size_t RateConverter_state_size(const RateConverter* c) noexcept {
  // The gain control's part counts only while one is enabled, so size and layout follow the
  // converter's current setup.
  size_t n = sn::BLOB_HEADER;
  for (int i = 0; i < c->nstages; ++i) n += stage_size(c, i);
  if (c->gc) n += agc_state_size(c->gc);
  return n;
}

void RateConverter_get_state(const RateConverter* c, void* dst) noexcept {
  sn::blob_writer w(dst, "RCVT", 2, RateConverter_state_size(c));
  for (int i = 0; i < c->nstages; ++i) {
    uint8_t* at = w.reserve(stage_size(c, i));
    switch (c->kind[i]) {
      case RC_STAGE_HALFBAND: hbdc_get_state(static_cast<const hbdc*>(c->stage[i]), at); break;
      case RC_STAGE_CIC: cic_get_state(static_cast<const cic*>(c->stage[i]), at); break;
      default: resamp_get_state(static_cast<const resamp*>(c->stage[i]), at); break;
    }
  }
  if (c->gc) agc_get_state(c->gc, w.reserve(agc_state_size(c->gc)));
}

namespace {

int set_state_apply(RateConverter* c, const void* src) noexcept {
  // Each stage is applied as soon as its slot is read, so a refusal part way returns with earlier
  // stages already changed.
  sn::blob_reader r(src, "RCVT", 2, RateConverter_state_size(c));
  if (!r.ok()) return SN_EINVAL;
  for (int i = 0; i < c->nstages; ++i) {
    const uint8_t* at = r.sub(stage_size(c, i));
    if (!r.ok()) return SN_EINVAL;
    int rc;
    switch (c->kind[i]) {
      case RC_STAGE_HALFBAND: rc = hbdc_set_state(static_cast<hbdc*>(c->stage[i]), at); break;
      case RC_STAGE_CIC: rc = cic_set_state(static_cast<cic*>(c->stage[i]), at); break;
      default: rc = resamp_set_state(static_cast<resamp*>(c->stage[i]), at); break;
    }
    if (rc != SN_OK) return rc;
  }
  if (c->gc) {
    const uint8_t* at = r.sub(agc_state_size(c->gc));
    if (!r.ok()) return SN_EINVAL;
    return agc_set_state(c->gc, at);
  }
  return SN_OK;
}

}  // namespace

int RateConverter_set_state(RateConverter* c, const void* src) noexcept {
  return sn::restore_all_or_nothing(c, src, RateConverter_state_size(c), &RateConverter_get_state, &set_state_apply);
}

int RateConverter_num_stages(const RateConverter* c) noexcept { return c->nstages; }
int RateConverter_stage_kind(const RateConverter* c, int i) noexcept {
  // Indices outside 0 .. nstages - 1 give -1 without touching the arrays.
  return i >= 0 && i < c->nstages ? c->kind[i] : -1;
}
uint32_t RateConverter_stage_R(const RateConverter* c, int i) noexcept {
  // 0 for a stage that is not a CIC or an index out of range.
  return i >= 0 && i < c->nstages && c->kind[i] == RC_STAGE_CIC ? static_cast<const cic*>(c->stage[i])->R : 0;
}
resamp* RateConverter_terminal(const RateConverter* c) noexcept {
  return c->nstages > 0 && c->kind[c->nstages - 1] == RC_STAGE_RESAMP ? static_cast<resamp*>(c->stage[c->nstages - 1])
                                                                       : nullptr;
}
int RateConverter_pulse(const RateConverter* c) noexcept { return c->pulse; }
double RateConverter_rrc_beta(const RateConverter* c) noexcept { return c->rrc_beta; }
uint64_t RateConverter_rrc_span(const RateConverter* c) noexcept { return c->rrc_span; }
double RateConverter_sps_in(const RateConverter* c) noexcept { return c->sps_in; }
double RateConverter_pulse_energy(const RateConverter* c) noexcept { return c->u; }
double RateConverter_ref_db(const RateConverter* c) noexcept { return c->ref_db; }
agc* RateConverter_agc(const RateConverter* c) noexcept { return c->gc; }
