#include "track/agc.hpp"

#include <cfloat>
#include <cmath>
#include <cstring>

#include "common/blob.hpp"

namespace {

constexpr double kPowerMax = 0x1p257;  // 2^257: the power is limited to 0 .. this
const char* const LEAVES[AGC_TLM_N] = {"gain_db", "level_db"};

}  // namespace

namespace sn::detail {

double agc_fast_db_to_amp(double v) noexcept {
  double t = v * 0.16609640474436813;  // log2(10)/20
  if (!(t >= -1023.0)) t = -1023.0;     // also a non-number
  if (t > 1023.0) t = 1023.0;
  const double w = std::floor(t);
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

double agc_fast_power_db(double o) noexcept {
  if (!(o >= 1e-30)) o = 1e-30;
  if (o > kPowerMax) o = kPowerMax;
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

void agc_update(agc* a) noexcept {
  const uint64_t period = a->period > 1 ? a->period : 1;
  const double level_db = agc_fast_power_db(a->power + 1e-30);
  a->gain_db = a->gain_db + 4.0 * a->bn * double(period) * (a->ref_db - level_db);
  if (std::memcmp(&a->max_db, &a->clamp_db, 8) != 0) {  // the same value unless max_db changed
    a->clamp_amp = float(agc_fast_db_to_amp(a->max_db));
    a->clamp_db = a->max_db;
  }
  a->clamp = a->clamp_amp;
  a->count = 0;
  if (a->tlm.ctx) {
    const double v[AGC_TLM_N] = {a->gain_db, level_db};
    sn_tlm_publish_all(a->tlm, v);
  }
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
  a->power = std::pow(10.0, a->ref_db / 10.0);
}

double agc_gain_db(const agc* a) noexcept {
  double g = a->gain;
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
