/*
 * Implements the out-of-line parts of the gain control: creation, reset, the gain read-back,
 * telemetry attachment and the state blob. Creation sets the configuration and then calls
 * agc_reset, which derives the gain, clamp and starting power from it. The header's inline update
 * calls agc_update_clamp only when max_db has changed, and agc_update_publish only when telemetry
 * is attached.
 */
#include "track/agc.hpp"

#include <cfloat>
#include <cmath>
#include <cstring>

#include "common/blob.hpp"

namespace {

const char* const LEAVES[AGC_TLM_N] = {"gain_db", "level_db"};

}  // namespace

namespace sn::detail {

// Setting clamp_db here makes the header's memcmp match again, so this runs once per max_db
// change.
void agc_update_clamp(agc* a) noexcept {
  a->clamp_amp = float(agc_fast_db_to_amp(a->max_db));
  a->clamp_db = a->max_db;
}

void agc_update_publish(agc* a, double level_db) noexcept {
  const double v[AGC_TLM_N] = {a->gain_db, level_db};
  sn_tlm_publish_all(a->tlm, v);
}

}  // namespace sn::detail

agc* agc_create(double ref_db, double bn, double alpha) noexcept {
  agc* a = sn::make<agc>();
  if (!a) return nullptr;
  a->ref_db = ref_db;
  a->bn = bn;
  a->alpha = alpha;
  a->decim_default = AGC_DECIM_DEFAULT;
  a->max_db = 120.0;
  a->period = 1;
  a->tlm.ctx = nullptr;
  // agc_reset reads max_db and ref_db, so both must be set before this call.
  agc_reset(a);
  return a;
}

void agc_destroy(agc* a) noexcept { delete a; }

void agc_set_period(agc* a, uint64_t period) noexcept { a->period = period; }

void agc_reset(agc* a) noexcept {
  a->gain_db = 0.0;
  a->gain = 1.0;
  a->count = 0;
  a->clamp_amp = float(sn::detail::agc_fast_db_to_amp(a->max_db));
  a->clamp_db = a->max_db;
  a->clamp = a->clamp_amp;
  // Averaging starts at the target rather than at 0; for example, ref_db -3 gives a power of about
  // 0.501.
  a->power = std::pow(10.0, a->ref_db / 10.0);
}

double agc_gain_db(const agc* a) noexcept {
  double g = a->gain;
  // The negated test also catches zero, negative values and NaN, which floors the result at about
  // -6153 dB.
  if (!(g >= DBL_MIN)) g = DBL_MIN;
  if (g > DBL_MAX) g = DBL_MAX;
  return 20.0 * std::log10(g);
}

int agc_set_telemetry(agc* a, sn_tlm* tlm, const char* prefix, uint32_t decim) noexcept {
  return sn_tlm_attach(&a->tlm, tlm, prefix, "agc", LEAVES, decim);
}

size_t agc_state_size(const agc*) noexcept { return AGC_STATE_SIZE; }

void agc_get_state(const agc* a, void* dst) noexcept {
  sn::blob_writer w(dst, "AGC ", 3, AGC_STATE_SIZE);
  w.put(a->ref_db).put(a->bn).put(a->alpha).put(a->decim_default).put(a->max_db).put(a->period);
  w.put(a->gain_db).put(a->power).put(a->gain).put(a->count);
  w.put(a->clamp);
  const uint8_t zeros[20] = {};
  w.bytes(zeros, sizeof zeros);
}

int agc_set_state(agc* a, const void* src) noexcept {
  sn::blob_reader r(src, "AGC ", 3, AGC_STATE_SIZE);
  if (!r.ok()) return SN_EINVAL;
  // Decoding into a copy means a bad blob returns SN_EINVAL and leaves a unchanged. If the
  // restored max_db differs from the kept clamp_db, the next update recomputes the clamp.
  agc v = *a;
  r.get(v.ref_db).get(v.bn).get(v.alpha).get(v.decim_default).get(v.max_db).get(v.period);
  r.get(v.gain_db).get(v.power).get(v.gain).get(v.count);
  r.get(v.clamp);
  r.sub(20);
  if (!r.ok()) return SN_EINVAL;
  v.tlm = a->tlm;
  *a = v;
  return SN_OK;
}
