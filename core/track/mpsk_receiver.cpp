/*
 * Joins a down-converter front end, a timing loop and a carrier loop into an M-PSK receiver that
 * turns input samples into symbols or hard bits. Create checks and derives every parameter, builds
 * the complex or the real front end, attaches the timing loop to its rate-converter cascade and
 * may enable that cascade's gain control. The shared run loop pushes each sample with the current
 * rate control and NCO word, feeds every cascade output to the timing loop, steps the carrier loop
 * on on-time outputs and hands the symbol to an emit callback that stores it or demaps it to bits.
 * State is the front end's blob followed by the loops' blob.
 */
#include "track/mpsk_receiver.hpp"

#include <cmath>
#include <cstdio>

#include "common/blob.hpp"

struct alignas(64) mpsk_receiver {  // on cache lines of its own (no false sharing between threads)
  Ddc* ddc = nullptr;    // complex front end, or
  Ddcr* ddcr = nullptr;  // real front end
  mpsk_rx_loops loops{};
  // Non-zero selects ddcr with float input, zero selects ddc with cf32 input; every dispatch in
  // this file branches on it.
  int32_t real = 0;
  // The carrier, in cycles per input sample, that the LO was last tuned to; the carrier loop's
  // estimate is added to it when reporting frequency.
  double init_norm_freq = 0;
  uint64_t num_phases = 0;
  const agc* gc = nullptr;  // the cascade's gain control, if any
  double gc_over = 0;       // power at which the gain control counts as overdriven (6 dB up)
  ~mpsk_receiver() {
    ddc_destroy(ddc);
    ddcr_destroy(ddcr);
  }
};

namespace {

const char* const LEAVES[MRX_TLM_N] = {"lock", "car.e", "car.freq", "car.nco", "car.locked", "sym.i", "sym.q"};

// LO frequency for a wanted carrier f in cycles per input sample: -f for complex input, -0.5 - 2f
// for real input, e.g. f = 0.1 gives -0.1 or -0.7.
double lo_freq(int real, double f) { return real ? -0.5 - 2.0 * f : -f; }

RateConverter* cascade_of(const mpsk_receiver* r) { return r->real ? r->ddcr->cascade : r->ddc->cascade; }

// Every write of the carrier control goes through here, so the NCO word that run pushes never lags
// the control.
void set_car_ctrl(mpsk_rx_loops* l, double v) {
  l->car_ctrl = v;
  l->car_word = nco_freq_word(v);
}

// Returns the loops to acquisition without touching gains or configuration: integrator, lock
// statistic, symbol count and differential history are cleared and lock_time returns to -1.
void loops_reset(mpsk_rx_loops* l) {
  ratesync_loop_reset(&l->timing);
  loop_filter_reset(&l->carrier);
  lockdet_reset(&l->ld);
  set_car_ctrl(l, 0);
  l->nsym = 0;
  l->car_e = 0;
  l->lock = 0;
  l->lock_time = -1;
  l->have_prev = 0;
  l->prev_idx = 0;
}

mpsk_receiver* create(int real, int m, double sps, uint64_t m_out, int pulse, double rrc_beta, int64_t rrc_span,
                      double bn_carrier, double zeta, double bn_timing, double lock_thresh, double init_norm_freq,
                      int differential, uint64_t num_phases, int agc, double bn_agc_ratio) {
  // Every rule is checked before anything is allocated.
  if ((m != 2 && m != 4 && m != 8) || (pulse != MPSK_RX_PULSE_IANDD && pulse != MPSK_RX_PULSE_RRC)) return nullptr;
  // Complex input uses w = sps/2, real input w just below sps/4, so that the later strict test sps
  // > 2 m_out holds; m_out is twice floor(w), capped at 8. Examples: complex sps 10 gives 8 and
  // sps 5 gives 4; real sps 8 gives w just under 2 and m_out 2, where an exact w of 2 would give 4
  // and be refused.
  if (m_out == 0) {
    const double w = real ? std::nextafter(sps / 2.0, -INFINITY) / 2.0 : sps / 2.0;
    const double a = std::floor(w);  // NaN compares false below and derives nothing
    m_out = a >= 4 ? 8 : a >= 1 ? uint64_t(2 * a) : 0;
  }
  // A derived m_out of 0 (complex sps below 2, real sps below 4) is refused here; num_phases 1 is
  // refused before the zero-means-64 default applies.
  if ((m_out & 1) || m_out < 2 || m_out > 8 || num_phases == 1) return nullptr;
  if (zeta == 0) zeta = M_SQRT1_2;
  if (!(zeta > 0) || !(bn_timing >= 0) || !(bn_carrier >= 0) || rrc_span < 1 || !(rrc_beta >= 0 && rrc_beta <= 1))
    return nullptr;
  if (real ? !(sps > 2.0 * double(m_out)) : !(sps >= double(m_out))) return nullptr;
  if (bn_agc_ratio == 0) bn_agc_ratio = 0.05;
  if (!(bn_agc_ratio > 0 && bn_agc_ratio < 1)) return nullptr;
  if (num_phases == 0) num_phases = 64;
  // Power-of-two test: 64 passes, 48 fails because 48 & 47 = 32.
  if ((num_phases & (num_phases - 1)) != 0) return nullptr;
  if (lock_thresh == 0) lock_thresh = 0.4999;

  mpsk_receiver* r = sn::make<mpsk_receiver>();
  if (!r) return nullptr;
  r->real = real;
  r->init_norm_freq = init_norm_freq;
  r->num_phases = num_phases;
  // Cascade outputs per input sample, e.g. m_out 8 at sps 10 gives 0.8.
  const double ratio = double(m_out) / sps;
  if (real)
    r->ddcr = ddcr_create(lo_freq(1, init_norm_freq), ratio, pulse, rrc_beta, uint64_t(rrc_span), m_out, num_phases);
  else
    r->ddc = ddc_create(lo_freq(0, init_norm_freq), ratio, pulse, rrc_beta, uint64_t(rrc_span), m_out, num_phases);
  if (!r->ddc && !r->ddcr) {
    delete r;
    return nullptr;
  }
  mpsk_rx_loops* l = &r->loops;
  l->m = m;
  l->sps = sps;
  l->sps_loop = real ? sps / 2.0 : sps;
  l->m_out = m_out;
  l->bn_carrier = bn_carrier;
  l->bn_agc_ratio = bn_agc_ratio;
  l->zeta = zeta;
  l->differential = differential;
  ratesync_loop_init(&l->timing, sps, m_out, bn_timing, zeta, RATESYNC_TED_GARDNER);
  lockdet_init(&l->ld, lock_thresh, 0.8 * lock_thresh, 8, 32);
  l->carrier = loop_filter{};
  loop_filter_configure(&l->carrier, bn_carrier, zeta, 1.0);
  // Turns the carrier filter's per-symbol output into cycles per LO sample; e.g. sps_loop 8 gives
  // 1/(16 pi), about 0.0199.
  l->freq_scale = 1.0 / (2.0 * M_PI * l->sps_loop);
  l->rot_c = m == 4 ? float(std::cos(M_PI / 4)) : 1.0f;
  l->rot_s = m == 4 ? float(std::sin(M_PI / 4)) : 0.0f;
  l->tlm.ctx = nullptr;
  for (auto& p : l->tlm.probe) p = 0;
  loops_reset(l);
  RateConverter* c = cascade_of(r);
  ratesync_loop_attach(&l->timing, c);
  // With a zero loop bandwidth there is no gain control: the refusal is the intended result.
  if (agc) (void)RateConverter_enable_agc(c, mpsk_rx_agc_bn(bn_agc_ratio, bn_carrier, bn_timing), 0.01);
  // Taken from the cascade after the enable attempt, so it is null when agc is 0 or enabling was
  // refused, and run then skips its scaling.
  r->gc = RateConverter_agc(c);
  // Four times the reference power is about 6 dB above it; e.g. ref_db of -6 dB gives gc_over of
  // about 1.0.
  if (r->gc) r->gc_over = 4.0 * std::pow(10.0, RateConverter_ref_db(c) / 10.0);
  return r;
}

// The carrier step on an on-time symbol y; returns the output symbol.
inline cf32 carrier_step(mpsk_rx_loops* l, cf32 y) {
  const float re = y.re, im = y.im;
  const float rr = re * re, ii = im * im;
  const float p = rr + ii;
  float e = 0, lv = 0;
  // Below this power the angle carries no information: e and lv stay 0, so the lock statistic
  // decays toward 0 and the carrier filter gets no error.
  if (p > 1e-12f) {
    // With phi the symbol's angle, a = sin 2phi and b = cos 2phi without trigonometry; the
    // branches raise these to the M-th harmonic, so M = 4 gives e = sin(4phi)/2 and lv = cos 4phi,
    // and M = 8 gives e = sin(8phi)/4 and lv = cos 8phi.
    const float a = 2.0f * re * im / p, b = (rr - ii) / p;
    if (l->m == 2) {
      e = a;
      lv = b;
    } else {
      const float e4 = a * b, l4 = b * b - a * a;
      if (l->m == 4) {
        e = e4;
        lv = l4;
      } else {
        e = l4 * e4;
        lv = l4 * l4 - 4.0f * (e4 * e4);
      }
    }
  }
  // Exponential average with weight 0.05; an input at a multiple of 2 pi / M gives lv = 1 and
  // pulls the statistic toward 1.
  l->lock = l->lock + 0.05 * (double(lv) - l->lock);
  lockdet_update(&l->ld, l->lock);
  // Records only the first declaration after a reset; later losses and re-locks leave lock_time
  // alone.
  if (l->ld.locked && l->lock_time == -1) l->lock_time = int64_t(l->nsym);
  l->car_e = e;
  const double v = loop_filter_step(&l->carrier, double(e));
  // Negated and scaled so the filter output becomes the LO correction pushed with the next input
  // sample.
  set_car_ctrl(l, -l->freq_scale * v);
  l->nsym += 1;
  // The rotation touches only the returned symbol, after the error was taken, so it cannot shift
  // the loop; for M = 4 it is the pi/4 that demap_index removes again.
  const float c = l->rot_c, s = l->rot_s;
  return {c * re - s * im, c * im + s * re};
}

// Index of a symbol on the constellation, 0 .. M - 1 (a symbol that is not a number maps to 0).
inline int demap_index(int m, cf32 z) {
  // Example: M = 8 at 100 degrees gives ang 1.745 and v = round(2.22) = 2; M = 4 at -90 degrees
  // gives ang -3pi/4, v = -2, and -2 & 3 = 2.
  const double ang = std::atan2(double(z.im), double(z.re)) - (m == 4 ? M_PI / 4 : 0.0);
  const double v = std::round(double(m) / (2.0 * M_PI) * ang);
  // The negated test also turns NaN into index 0 before any integer conversion.
  if (!(std::fabs(v) <= 64)) return 0;
  return int(int64_t(v) & (m - 1));
}

inline void publish(const mpsk_rx_loops* l, cf32 z) {
  // Nothing is built or sent until telemetry is attached; the timing loop publishes its own values
  // in the same call.
  if (l->tlm.ctx) {
    const double v[MRX_TLM_N] = {l->lock,
                                 l->car_e,
                                 l->freq_scale * l->carrier.integ,
                                 -l->car_ctrl,
                                 l->ld.locked ? 1.0 : 0.0,
                                 double(z.re),
                                 double(z.im)};
    sn_tlm_publish_all(l->tlm, v);
    ratesync_loop_publish(&l->timing);
  }
}

// The timing loop's control, held to the rate range the loop itself reports (0.5 .. 1.5
// times the nominal samples per symbol). A detector driven far outside its range (input far
// above the gain control's settled level before it has settled) would otherwise steer the
// terminal stage to a ratio that makes no more outputs, and with no outputs the loop could
// never come back.
inline double rate_ctrl(const mpsk_rx_loops* l) {
  // Example: with ctrl_scale 1 the control is held to -0.333 .. 0.5.
  const double c = l->timing.ctrl, lim = l->timing.ctrl_scale * 0.5;
  return c > lim ? lim : c < -lim / 1.5 ? -lim / 1.5 : c;
}

// The shared per-sample loop; `emit(z)` writes one symbol's output.
template <bool Real, class Emit>
inline size_t run(mpsk_receiver* r, const void* xv, size_t n, Emit&& emit) {
  mpsk_rx_loops* l = &r->loops;
  size_t written = 0;
  double rc = rate_ctrl(l);  // changes only with an on-time symbol
  for (size_t i = 0; i < n; ++i) {
    cf32 buf[4];
    size_t got;
    if constexpr (Real)
      got = ddcr_push_word(r->ddcr, static_cast<const float*>(xv)[i], rc, l->car_word, buf, 4);
    else
      got = ddc_push_word(r->ddc, static_cast<const cf32*>(xv)[i], rc, l->car_word, buf, 4);
    if (!got) continue;
    bool produced = false;
    cf32 z{0, 0};
    // The gain control starts at 0 dB and needs hundreds of symbols per 20 dB. Until it has
    // brought a strong input to within 6 dB of its reference, the timing detector (whose
    // gain grows with the square of the amplitude) sees its outputs scaled back to the
    // reference level; otherwise it would be overdriven and its loop could wander off
    // for good. Settled, the detector sees the outputs unchanged.
    float scale = 1.0f;
    // Example: power at 100 times the reference gives gc_over / (4 power) = 0.01 and scale 0.1,
    // which brings the timing detector's input power back to the reference.
    if (r->gc && agc_power(r->gc) > r->gc_over) scale = float(std::sqrt(r->gc_over / (4.0 * agc_power(r->gc))));
    for (size_t k = 0; k < got; ++k)
      if (ratesync_loop_output(&l->timing, scale == 1.0f ? buf[k] : buf[k] * scale)) {
        // The carrier loop takes the unscaled output. If several outputs of one push are on time,
        // each steps the carrier loop and z keeps the last.
        z = carrier_step(l, buf[k]);
        produced = true;
      }
    if (produced) {
      rc = rate_ctrl(l);
      // Emit's return is what counts toward written; publish runs whether or not emit stored the
      // symbol.
      written += emit(z);
      publish(l, z);
    }
  }
  return written;
}

}  // namespace

mpsk_receiver* mpsk_receiver_create(int m, double sps, uint64_t m_out, int pulse, double rrc_beta, int64_t rrc_span,
                                    double bn_carrier, double zeta, double bn_timing, double lock_thresh,
                                    double init_norm_freq, int differential, uint64_t num_phases, int agc,
                                    double bn_agc_ratio) noexcept {
  return create(0, m, sps, m_out, pulse, rrc_beta, rrc_span, bn_carrier, zeta, bn_timing, lock_thresh,
                init_norm_freq, differential, num_phases, agc, bn_agc_ratio);
}

mpsk_receiver* mpsk_receiver_create_real(int m, double sps, uint64_t m_out, int pulse, double rrc_beta,
                                         int64_t rrc_span, double bn_carrier, double zeta, double bn_timing,
                                         double lock_thresh, double init_norm_freq, int differential,
                                         uint64_t num_phases, int agc, double bn_agc_ratio) noexcept {
  return create(1, m, sps, m_out, pulse, rrc_beta, rrc_span, bn_carrier, zeta, bn_timing, lock_thresh,
                init_norm_freq, differential, num_phases, agc, bn_agc_ratio);
}

mpsk_receiver* bpsk_receiver_create(double sample_rate_hz, double symbol_rate_hz, double carrier_freq_hz, int pulse,
                                    double rrc_beta, int64_t rrc_span, double bn_carrier, double bn_timing,
                                    int differential, int agc) noexcept {
  if (!(sample_rate_hz > 0) || !(symbol_rate_hz > 0) || !(std::fabs(carrier_freq_hz) < 0.5 * sample_rate_hz))
    return nullptr;
  // Zero for m_out, zeta, lock_thresh, num_phases and bn_agc_ratio takes each derived default;
  // e.g. 48000 Hz sampling at 4800 symbols per second gives sps 10 and m_out 8.
  return mpsk_receiver_create(2, sample_rate_hz / symbol_rate_hz, 0, pulse, rrc_beta, rrc_span, bn_carrier, 0.0,
                              bn_timing, 0.0, carrier_freq_hz / sample_rate_hz, differential, 0, agc, 0.0);
}

void mpsk_receiver_destroy(mpsk_receiver* r) noexcept { delete r; }

size_t mpsk_receiver_steps(mpsk_receiver* r, const void* x, size_t n, cf32* out, size_t cap) noexcept {
  size_t j = 0;
  // Once cap symbols are stored, further symbols count 0 and are dropped while the loops keep
  // running.
  auto emit = [&](cf32 z) -> size_t {
    if (j >= cap) return 0;
    out[j++] = z;
    return 1;
  };
  if (r->real) run<true>(r, x, n, emit);
  else run<false>(r, x, n, emit);
  return j;
}

size_t mpsk_receiver_bits(mpsk_receiver* r, const void* x, size_t n, uint8_t* out, size_t cap) noexcept {
  size_t j = 0;
  mpsk_rx_loops* l = &r->loops;
  const int m = l->m;
  const int nb = m == 2 ? 1 : m == 4 ? 2 : 3;
  auto emit = [&](cf32 z) -> size_t {
    const int idx = demap_index(m, z);
    int label;
    if (l->differential) {
      // The label is the phase step: M = 4, previous 3 and index 1 give d = (4 + 1 - 3) % 4 = 2;
      // the first symbol after a reset is measured against prev_idx 0.
      const int d = (m + idx - l->prev_idx) % m;
      l->prev_idx = idx;
      l->have_prev = 1;
      // Gray labelling, so neighbouring indices differ in one bit: 2 maps to 3 and 3 maps to 2.
      label = d ^ (d >> 1);
    } else {
      label = idx ^ (idx >> 1);
    }
    // Bits go out least significant first; at cap the rest of the symbol is cut, which is what
    // mpsk_receiver_bits_capacity sizes for.
    for (int k = 0; k < nb && j < cap; ++k) out[j++] = uint8_t((label >> k) & 1);
    return 1;
  };
  if (r->real) run<true>(r, x, n, emit);
  else run<false>(r, x, n, emit);
  return j;
}

size_t mpsk_receiver_bits_per_input(const mpsk_receiver* r) noexcept {
  const int m = r->loops.m;
  const double nb = m == 2 ? 1 : m == 4 ? 2 : 3;
  // Example: M = 8 needs sps of at least 6 for the margin, so sps 4 returns 3 and sps 6 returns 0.
  return r->loops.sps >= 2.0 * nb ? 0 : size_t(nb);
}

size_t mpsk_receiver_bits_capacity(const mpsk_receiver* r, size_t n) noexcept {
  const int m = r->loops.m;
  const size_t nb = m == 2 ? 1 : m == 4 ? 2 : 3;
  if (n > SIZE_MAX / nb) return SIZE_MAX;
  if (mpsk_receiver_bits_per_input(r)) return n * nb;
  // Example: M = 4, sps 4, n = 100 gives s = 52 and 104 bits; at sps 10, s = 22 gives 44 bits,
  // below n, so 100.
  const double s = 2.0 * double(n) / r->loops.sps + 2.0;  // sps >= 2 nb here
  const size_t syms = s < double(n) ? size_t(s) : n;
  return syms * nb > n ? syms * nb : n;
}

void mpsk_receiver_reset(mpsk_receiver* r) noexcept {
  if (r->real) ddcr_reset(r->ddcr);
  else ddc_reset(r->ddc);
  loops_reset(&r->loops);
}

double mpsk_receiver_norm_freq(const mpsk_receiver* r) noexcept {
  const mpsk_rx_loops* l = &r->loops;
  // The estimate is in cycles per LO sample; real input halves it into cycles per input sample
  // before the tuned carrier is added.
  return l->freq_scale * l->carrier.integ * (r->real ? 0.5 : 1.0) + r->init_norm_freq;
}

// Retunes the LO and clears the carrier integrator and control, so f replaces the old estimate
// instead of adding to it; the lock statistic and the timing loop are kept.
void mpsk_receiver_set_norm_freq(mpsk_receiver* r, double f) noexcept {
  r->init_norm_freq = f;
  if (r->real) ddcr_set_freq(r->ddcr, lo_freq(1, f));
  else ddc_set_freq(r->ddc, lo_freq(0, f));
  r->loops.carrier.integ = 0;
  set_car_ctrl(&r->loops, 0);
}

int mpsk_receiver_set_telemetry(mpsk_receiver* r, sn_tlm* tlm, const char* prefix, uint32_t decim) noexcept {
  mpsk_rx_loops* l = &r->loops;
  RateConverter* c = cascade_of(r);
  // Clears the receiver's, the timing loop's and the cascade's attachments, so a failure at any
  // step leaves none of them half attached.
  auto detach_all = [&] {
    l->tlm.ctx = nullptr;
    ratesync_loop_set_telemetry(&l->timing, nullptr, nullptr, 0);
    RateConverter_set_telemetry(c, nullptr, nullptr, 0);
  };
  if (!tlm) {
    detach_all();
    return SN_OK;
  }
  const char* p = prefix ? prefix : "rx";
  uint32_t idx[MRX_TLM_N];
  if (sn_tlm_register_leaves(tlm, p, LEAVES, MRX_TLM_N, decim, idx) != SN_OK) {
    detach_all();
    return SN_EINVAL;
  }
  // Probe names are cut to 31 characters, so a longer prefix needs no more room than this.
  char sub[64];
  std::snprintf(sub, sizeof sub, "%s.sync", p);
  int code = ratesync_loop_set_telemetry(&l->timing, tlm, sub, decim);
  if (code != SN_OK) {
    detach_all();
    return code;
  }
  // Probes are stored and ctx set only after the timing loop accepted, ctx last, so publish never
  // sends with unregistered probes.
  for (int i = 0; i < MRX_TLM_N; ++i) l->tlm.probe[i] = idx[i];
  l->tlm.ctx = tlm;
  std::snprintf(sub, sizeof sub, "%s.agc", p);
  code = RateConverter_set_telemetry(c, tlm, sub, decim);
  if (code != SN_OK) {
    detach_all();
    return code;
  }
  return SN_OK;
}

double mpsk_receiver_agc_gain_db(const mpsk_receiver* r) noexcept {
  const agc* g = RateConverter_agc(cascade_of(r));
  return g ? agc_gain_db(g) : 0.0;
}

int mpsk_receiver_clipped(const mpsk_receiver* r) noexcept {
  return r->real ? ddcr_clipped(r->ddcr) : ddc_clipped(r->ddc);
}

double mpsk_rx_agc_bn(double bn_agc_ratio, double bn_carrier, double bn_timing) noexcept {
  // Example: ratio 0.05 with carrier 0.01 and timing 0.02 gives 0.0005 per symbol; a zero
  // bandwidth gives 0, which enable_agc refuses.
  return bn_agc_ratio * std::fmin(bn_carrier, bn_timing);
}

int mpsk_receiver_is_real(const mpsk_receiver* r) noexcept { return r->real; }
int mpsk_receiver_m(const mpsk_receiver* r) noexcept { return r->loops.m; }
double mpsk_receiver_sps(const mpsk_receiver* r) noexcept { return r->loops.sps; }
uint64_t mpsk_receiver_m_out(const mpsk_receiver* r) noexcept { return r->loops.m_out; }
double mpsk_receiver_zeta(const mpsk_receiver* r) noexcept { return r->loops.zeta; }
double mpsk_receiver_bn_agc_ratio(const mpsk_receiver* r) noexcept { return r->loops.bn_agc_ratio; }
double mpsk_receiver_lock(const mpsk_receiver* r) noexcept { return r->loops.lock; }
int mpsk_receiver_locked(const mpsk_receiver* r) noexcept { return r->loops.ld.locked ? 1 : 0; }
int64_t mpsk_receiver_lock_time(const mpsk_receiver* r) noexcept { return r->loops.lock_time; }
double mpsk_receiver_lock_thresh(const mpsk_receiver* r) noexcept { return r->loops.ld.up_thresh; }
double mpsk_receiver_lock_drop_thresh(const mpsk_receiver* r) noexcept { return r->loops.ld.down_thresh; }
double mpsk_receiver_sync_lock_thresh(const mpsk_receiver* r) noexcept { return r->loops.timing.ld.up_thresh; }
double mpsk_receiver_sync_lock_drop_thresh(const mpsk_receiver* r) noexcept {
  return r->loops.timing.ld.down_thresh;
}
double mpsk_receiver_timing_rate(const mpsk_receiver* r) noexcept { return r->loops.timing.rate; }
uint64_t mpsk_receiver_num_phases(const mpsk_receiver* r) noexcept { return r->num_phases; }
const mpsk_rx_loops* mpsk_receiver_loops(const mpsk_receiver* r) noexcept { return &r->loops; }

// ---------------------------------------------------------------------------------------
// State

size_t mpsk_rx_loops_state_size(const mpsk_rx_loops*) noexcept { return MPSK_RX_LOOPS_STATE_SIZE; }

// Fixed layout read back field for field by mpsk_rx_loops_set_state, with the timing and carrier
// blobs in reserved slots at the end; car_word is not written and is rebuilt on restore.
void mpsk_rx_loops_get_state(const mpsk_rx_loops* l, void* dst) noexcept {
  sn::blob_writer w(dst, "MRXL", 7, MPSK_RX_LOOPS_STATE_SIZE);
  w.put(l->car_ctrl).put(l->car_e).put(l->lock).put(l->nsym);
  w.put(uint64_t(l->have_prev ? 1 : 0)).put(int64_t(l->prev_idx)).put(l->lock_time);
  w.put(l->ld.count).put(l->ld.locked);
  ratesync_loop_get_state(&l->timing, w.reserve(RATESYNC_LOOP_STATE_SIZE));
  loop_filter_get_state(&l->carrier, w.reserve(LOOP_FILTER_STATE_SIZE));
}

int mpsk_rx_loops_set_state(mpsk_rx_loops* l, const void* src) noexcept {
  sn::blob_reader r(src, "MRXL", 7, MPSK_RX_LOOPS_STATE_SIZE);
  if (!r.ok()) return SN_EINVAL;
  // Everything lands in a copy first, so a refused part leaves the loops as they were.
  mpsk_rx_loops v = *l;
  r.get(v.car_ctrl).get(v.car_e).get(v.lock).get(v.nsym);
  v.have_prev = int32_t(r.get<uint64_t>() & 1);
  // The index feeds (M + idx - prev) mod M: keep it on the constellation.
  const uint64_t prev = r.get<uint64_t>();
  // A stored 9 with M = 8 becomes 1.
  v.prev_idx = int32_t(prev % uint64_t(v.m));
  r.get(v.lock_time).get(v.ld.count);
  v.ld.locked = r.get<uint32_t>() ? 1 : 0;
  const uint8_t* rslp = r.sub(RATESYNC_LOOP_STATE_SIZE);
  const uint8_t* lpfl = r.sub(LOOP_FILTER_STATE_SIZE);
  // One check covers every scalar read and both sub-blob slots before anything is applied.
  if (!r.ok()) return SN_EINVAL;
  int code = ratesync_loop_set_state(&v.timing, rslp);
  if (code != SN_OK) return code;
  code = loop_filter_set_state(&v.carrier, lpfl);
  if (code != SN_OK) return code;
  v.car_word = nco_freq_word(v.car_ctrl);
  *l = v;
  return SN_OK;
}

namespace {
// Tag and version differ by face, so a blob from a complex receiver is refused by a real one and
// the other way round.
const char* outer_tag(const mpsk_receiver* r) { return r->real ? "MPSR" : "MPSK"; }
uint16_t outer_version(const mpsk_receiver* r) { return r->real ? 2 : 6; }
size_t front_size(const mpsk_receiver* r) { return r->real ? ddcr_state_size(r->ddcr) : ddc_state_size(r->ddc); }
}  // namespace

size_t mpsk_receiver_state_size(const mpsk_receiver* r) noexcept {
  return sn::BLOB_HEADER + front_size(r) + MPSK_RX_LOOPS_STATE_SIZE;
}

void mpsk_receiver_get_state(const mpsk_receiver* r, void* dst) noexcept {
  sn::blob_writer w(dst, outer_tag(r), outer_version(r), mpsk_receiver_state_size(r));
  uint8_t* f = w.reserve(front_size(r));
  if (r->real) ddcr_get_state(r->ddcr, f);
  else ddc_get_state(r->ddc, f);
  mpsk_rx_loops_get_state(&r->loops, w.reserve(MPSK_RX_LOOPS_STATE_SIZE));
}

namespace {

int set_state_apply(mpsk_receiver* r, const void* src) noexcept {
  // Both slots are located before any part is applied, so a blob too short for them is refused
  // with nothing changed.
  sn::blob_reader rd(src, outer_tag(r), outer_version(r), mpsk_receiver_state_size(r));
  const uint8_t* f = rd.sub(front_size(r));
  const uint8_t* lp = rd.sub(MPSK_RX_LOOPS_STATE_SIZE);
  if (!rd.ok()) return SN_EINVAL;
  const int code = r->real ? ddcr_set_state(r->ddcr, f) : ddc_set_state(r->ddc, f);
  if (code != SN_OK) return code;
  return mpsk_rx_loops_set_state(&r->loops, lp);
}

}  // namespace

int mpsk_receiver_set_state(mpsk_receiver* r, const void* src) noexcept {
  return sn::restore_all_or_nothing(r, src, mpsk_receiver_state_size(r), &mpsk_receiver_get_state, &set_state_apply);
}
