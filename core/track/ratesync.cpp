/*
 * Implements the timing loop's setup, reset, telemetry and state blobs, the detector S-curve slope
 * used to normalise it, and the `ratesync` object that pairs one owned RateConverter with one
 * embedded loop. `ratesync_steps` pushes each input through the cascade with the loop's current
 * `ctrl`, then feeds every terminal output to `ratesync_loop_output`, which updates `ctrl` for the
 * next push. `ratesync_loop_init` must run before `ratesync_loop_attach`, because init resets
 * `ted_norm` to 1 and `prime` to 1, while attach sets both from the terminal bank. Snapshots nest
 * the cascade's blob before the loop's.
 */
#include "track/ratesync.hpp"

#include <cmath>

#include "common/blob.hpp"

namespace {

// The order must match the RSLP_TLM_* enum and the value array built in ratesync_loop_publish.
const char* const LEAVES[RSLP_TLM_N] = {"e", "ctrl", "rate", "lock", "locked", "mu"};

}  // namespace

void ratesync_loop_init(ratesync_loop* l, double sps, uint64_t m, double bn, double zeta, int ted) noexcept {
  l->sps = sps;
  l->m = m;
  l->bn = bn;
  l->zeta = zeta;
  l->ted = ted;
  l->ctrl_scale = 0;
  l->term_taps = 0;
  l->term = nullptr;
  l->ted_norm = 1.0;
  l->lf = loop_filter{};
  // The last argument makes the filter's time step one symbol, so bn is per symbol.
  loop_filter_configure(&l->lf, bn, zeta, 1.0);
  l->avgs = RATESYNC_AVGS_DEFAULT;
  l->ld = lockdet{};
  lockdet_init(&l->ld, 0.311, 0.311, 1, 8);
  l->tlm.ctx = nullptr;
  for (auto& p : l->tlm.probe) p = 0;
  // term_taps is still 0 here, so prime is 1 until attach sets it from the terminal bank.
  ratesync_loop_reset(l);
}

void ratesync_loop_attach(ratesync_loop* l, const RateConverter* c) noexcept {
  resamp* t = RateConverter_terminal(c);
  l->term = t;
  // ctrl_scale turns the loop's fractional output into a ratio deviation for the control port;
  // with no terminal resampler it is 0 and ctrl stays 0.
  l->ctrl_scale = t ? resamp_ratio(t) : 0.0;
  l->term_taps = t ? resamp_taps(t) : 0;
  // Skips taps + 1 outputs so that detection starts only once the matched filter has filled.
  l->prime = l->term_taps + 1;
  const int pulse = RateConverter_pulse(c);
  // For other pulse kinds, or a slope that is not positive, ted_norm keeps its earlier value (1
  // after init).
  if (pulse == 0 || pulse == 1) {
    const double s = ratesync_ted_slope(l->ted, pulse, RateConverter_rrc_beta(c), RateConverter_rrc_span(c));
    if (s > 0) l->ted_norm = 1.0 / s;
  }
}

// Clears running state only: gains, bn, zeta, ted, ted_norm, avgs and term are kept, and rate
// returns to the nominal sps.
void ratesync_loop_reset(ratesync_loop* l) noexcept {
  l->lf.integ = 0;
  l->ctrl = 0;
  l->timing_error = 0;
  l->rate = l->sps;
  l->primed = 0;
  l->lock_stat = 0;
  l->idx = 0;
  l->idx_mod = 0;
  for (auto& v : l->ring) v = {0, 0};
  l->ring_n = 0;
  l->prev_on = {0, 0};
  l->blk_sum = 0;
  l->blk_n = 0;
  lockdet_reset(&l->ld);
  l->prime = l->term_taps + 1;
}

void ratesync_loop_publish(const ratesync_loop* l) noexcept {
  if (!l->tlm.ctx) return;
  const double v[RSLP_TLM_N] = {l->timing_error, l->ctrl, l->rate, l->lock_stat, l->ld.locked ? 1.0 : 0.0,
                                l->term ? resamp_get_ctrl_acc(l->term) : 0.0};
  sn_tlm_publish_all(l->tlm, v);
}

int ratesync_loop_set_telemetry(ratesync_loop* l, sn_tlm* tlm, const char* prefix, uint32_t decim) noexcept {
  return sn_tlm_attach(&l->tlm, tlm, prefix, "sync", LEAVES, decim);
}

size_t ratesync_loop_state_size(const ratesync_loop*) noexcept { return RATESYNC_LOOP_STATE_SIZE; }

void ratesync_loop_get_state(const ratesync_loop* l, void* dst) noexcept {
  // The field order must match ratesync_loop_set_state exactly; all five ring entries are written
  // whatever m is, and idx_mod is left out because it is derived.
  sn::blob_writer w(dst, "RSLP", 2, RATESYNC_LOOP_STATE_SIZE);
  w.put(l->ctrl).put(l->timing_error).put(l->rate).put(l->blk_sum).put(l->lock_stat);
  w.put(uint64_t(l->primed ? 1 : 0)).put(l->prime).put(l->idx).put(l->ring_n).put(l->blk_n);
  for (const cf32& v : l->ring) w.put(v);
  w.put(l->prev_on).put(l->ld.count).put(l->ld.locked);
  loop_filter_get_state(&l->lf, w.reserve(LOOP_FILTER_STATE_SIZE));
}

int ratesync_loop_set_state(ratesync_loop* l, const void* src) noexcept {
  sn::blob_reader r(src, "RSLP", 2, RATESYNC_LOOP_STATE_SIZE);
  if (!r.ok()) return SN_EINVAL;
  // Fields are parsed into a copy, so a malformed blob leaves *l untouched; only the loop filter's
  // part is applied after the copy is stored.
  ratesync_loop v = *l;
  r.get(v.ctrl).get(v.timing_error).get(v.rate).get(v.blk_sum).get(v.lock_stat);
  v.primed = uint32_t(r.get<uint64_t>() & 1);
  r.get(v.prime).get(v.idx).get(v.ring_n).get(v.blk_n);
  for (cf32& c : v.ring) r.get(c);
  r.get(v.prev_on).get(v.ld.count).get(v.ld.locked);
  const uint8_t* lpfl = r.sub(LOOP_FILTER_STATE_SIZE);
  if (!r.ok()) return SN_EINVAL;
  // Rebuilt from idx so that restoring it cannot desynchronise the two; m == 0 is guarded.
  v.idx_mod = v.m ? v.idx % v.m : 0;
  *l = v;
  return loop_filter_set_state(&l->lf, lpfl);
}

namespace {

// Returns the end-to-end pulse at t symbols. Pulse 0 gives the triangle (0.5 at t = 0.5).
// Otherwise it is a raised cosine whose removable singularities at t = 0 and |t| = 1/(2·beta)
// return their limits.
double end_to_end(int pulse, double beta, double t) {
  if (pulse == 0) return std::fmax(0.0, 1.0 - std::fabs(t));
  if (std::fabs(t) < 1e-9) return 1.0;
  if (beta > 0 && std::fabs(std::fabs(t) - 1.0 / (2.0 * beta)) < 1e-9) return (beta / 2.0) * std::sin(M_PI / (2.0 * beta));
  const double x = 2.0 * beta * t;
  return std::sin(M_PI * t) * std::cos(M_PI * beta * t) / ((1.0 - x * x) * M_PI * t);
}

// DTTL uses the pulse difference across the half-symbol points. Gardner sums, over symbols k, the
// on-time difference times the midpoint sample, with span capped at 1e6 plus two guard symbols.
double s_curve(int ted, int pulse, double beta, uint64_t span, double tau) {
  if (ted == RATESYNC_TED_DTTL) return end_to_end(pulse, beta, tau - 0.5) - end_to_end(pulse, beta, tau + 0.5);
  const int64_t K = int64_t(span > 1000000 ? 1000000 : span) + 2;
  double s = 0;
  for (int64_t k = -K; k <= K; ++k) {
    const double kd = double(k);
    s += (end_to_end(pulse, beta, tau - kd) - end_to_end(pulse, beta, tau - 1.0 - kd)) *
         end_to_end(pulse, beta, tau - 0.5 - kd);
  }
  return s;
}

}  // namespace

double ratesync_ted_slope(int ted, int pulse, double beta, uint64_t span) noexcept {
  // This is a central difference at ±1e-4, so dividing by 2e-4 means multiplying by 5000. For DTTL
  // with the triangle, S(tau) = (0.5+tau) - (0.5-tau) = 2·tau, so the slope is 2 and ted_norm is
  // 0.5.
  return std::fabs(s_curve(ted, pulse, beta, span, 1e-4) - s_curve(ted, pulse, beta, span, -1e-4)) * 5000.0;
}

// Owns rc (the destructor destroys it); the embedded loop only borrows rc's terminal stage.
struct alignas(64) ratesync {  // on cache lines of its own (no false sharing between threads)
  RateConverter* rc = nullptr;
  ratesync_loop loop{};
  int pulse = 0;
  double beta = 0;
  uint64_t span = 0;
  uint64_t num_phases = 0;
  ~ratesync() { RateConverter_destroy(rc); }
};

ratesync* ratesync_create(double sps, int pulse, double beta, uint64_t span, uint64_t m, uint64_t num_phases,
                          double bn, double zeta, int ted) noexcept {
  // An even m of at most 8 keeps m/2 within ring[5]. sps >= m makes the cascade ratio at most 1.
  // The negated comparisons also reject NaN.
  if (m < 2 || m > 8 || (m & 1) || span < 1 || !(beta >= 0 && beta <= 1) || num_phases < 2 ||
      (num_phases & (num_phases - 1)) != 0 || (pulse != 0 && pulse != 1) || (ted != 0 && ted != 1) ||
      !(zeta > 0) || !(bn >= 0) || !(sps >= double(m)))
    return nullptr;
  ratesync* s = sn::make<ratesync>();
  if (!s) return nullptr;
  // For example, sps = 10 and m = 4 give 0.4 cascade outputs per input, with CIC droop
  // compensation on.
  s->rc = RateConverter_create_matched(double(m) / sps, 1, pulse, beta, span, double(m), num_phases);
  if (!s->rc) {
    delete s;
    return nullptr;
  }
  s->pulse = pulse;
  s->beta = beta;
  s->span = span;
  s->num_phases = num_phases;
  ratesync_loop_init(&s->loop, sps, m, bn, zeta, ted);
  ratesync_loop_attach(&s->loop, s->rc);
  return s;
}

void ratesync_destroy(ratesync* s) noexcept { delete s; }

// Stops as soon as max_out symbols are written, leaving any later inputs unprocessed.
size_t ratesync_steps(ratesync* s, const cf32* x, size_t n, cf32* out, size_t max_out) noexcept {
  size_t j = 0;
  ratesync_loop* l = &s->loop;
  for (size_t i = 0; i < n && j < max_out; ++i) {
    cf32 buf[4];
    // ctrl is read before the push, so corrections from this sample's outputs steer the next one.
    const size_t got = RateConverter_push(s->rc, x[i], l->ctrl, buf, 4);
    bool produced = false;
    for (size_t k = 0; k < got; ++k)
      if (ratesync_loop_output(l, buf[k])) {
        out[j] = buf[k];
        produced = true;
      }
    if (produced) {
      ++j;
      ratesync_loop_publish(l);
    }
  }
  return j;
}

size_t ratesync_steps_max_out(const ratesync*) noexcept { return 0; }

void ratesync_reset(ratesync* s) noexcept {
  RateConverter_reset(s->rc);
  ratesync_loop_reset(&s->loop);
}

void ratesync_configure(ratesync* s, double bn, double zeta) noexcept {
  // Only the gains change; the integrator and other running state are kept.
  if (!(bn >= 0) || !(zeta > 0)) return;
  s->loop.bn = bn;
  s->loop.zeta = zeta;
  loop_filter_configure(&s->loop.lf, bn, zeta, 1.0);
}

void ratesync_set_bn(ratesync* s, double bn) noexcept {
  if (!(bn >= 0) || !(s->loop.zeta > 0)) return;
  ratesync_configure(s, bn, s->loop.zeta);
}

void ratesync_configure_lock_raw(ratesync* s, uint64_t avgs, double up, double down, uint32_t n_up,
                                 uint32_t n_down) noexcept {
  ratesync_loop* l = &s->loop;
  // Clamped to at least 1 so that the block mean never divides by zero; the lock statistic
  // restarts.
  l->avgs = avgs > 1 ? avgs : 1;
  lockdet_init(&l->ld, up, down, n_up, n_down);
  l->lock_stat = 0;
  l->blk_sum = 0;
  l->blk_n = 0;
  lockdet_reset(&l->ld);
}

int ratesync_clipped(const ratesync* s) noexcept { return RateConverter_clipped(s->rc); }

int ratesync_set_telemetry(ratesync* s, sn_tlm* tlm, const char* prefix, uint32_t decim) noexcept {
  return ratesync_loop_set_telemetry(&s->loop, tlm, prefix, decim);
}

const ratesync_loop* ratesync_get_loop(const ratesync* s) noexcept { return &s->loop; }
const RateConverter* ratesync_get_cascade(const ratesync* s) noexcept { return s->rc; }
double ratesync_bn(const ratesync* s) noexcept { return s->loop.bn; }
double ratesync_timing_error(const ratesync* s) noexcept { return s->loop.timing_error; }
double ratesync_rate(const ratesync* s) noexcept { return s->loop.rate; }
double ratesync_ctrl(const ratesync* s) noexcept { return s->loop.ctrl; }
double ratesync_lock_stat(const ratesync* s) noexcept { return s->loop.lock_stat; }
int ratesync_locked(const ratesync* s) noexcept { return s->loop.ld.locked ? 1 : 0; }

size_t ratesync_state_size(const ratesync* s) noexcept {
  return sn::BLOB_HEADER + RateConverter_state_size(s->rc) + RATESYNC_LOOP_STATE_SIZE;
}

void ratesync_get_state(const ratesync* s, void* dst) noexcept {
  sn::blob_writer w(dst, "RATS", 2, ratesync_state_size(s));
  // The cascade comes before the loop, the order that set_state_apply reads.
  RateConverter_get_state(s->rc, w.reserve(RateConverter_state_size(s->rc)));
  ratesync_loop_get_state(&s->loop, w.reserve(RATESYNC_LOOP_STATE_SIZE));
}

namespace {

// Both nested blobs are located before either is applied, so a short or bad header changes
// nothing.
int set_state_apply(ratesync* s, const void* src) noexcept {
  sn::blob_reader r(src, "RATS", 2, ratesync_state_size(s));
  if (!r.ok()) return SN_EINVAL;
  const uint8_t* rcvt = r.sub(RateConverter_state_size(s->rc));
  const uint8_t* rslp = r.sub(RATESYNC_LOOP_STATE_SIZE);
  if (!r.ok()) return SN_EINVAL;
  const int rc = RateConverter_set_state(s->rc, rcvt);
  if (rc != SN_OK) return rc;
  return ratesync_loop_set_state(&s->loop, rslp);
}

}  // namespace

int ratesync_set_state(ratesync* s, const void* src) noexcept {
  // Hands the snapshot writer and the applier to sn::restore_all_or_nothing, sized by
  // ratesync_state_size.
  return sn::restore_all_or_nothing(s, src, ratesync_state_size(s), &ratesync_get_state, &set_state_apply);
}
