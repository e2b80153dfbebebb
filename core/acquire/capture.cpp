// Burst capture: history ring, pending queue, refinement to the exact preamble start, windows.
#include "acquire/capture.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "acquire/capture_ring.hpp"
#include "acquire/fft.hpp"
#include "common/blob.hpp"

namespace {

constexpr char kTag[4] = {'B', 'C', 'A', 'P'};
constexpr uint16_t kVersion = 4;
constexpr size_t kFixed = 96;
constexpr size_t kEngineCalls = 16;   // record capacity of one engine call
constexpr uint64_t kMaxHistory = uint64_t(1) << 40;

// One pending detection; also its 72-byte layout inside the state blob.
struct entry {
  uint64_t anchor;   // stream position of the detected period's start
  uint64_t start;    // refined start (valid when refined)
  double dop;        // coarse Doppler, Hz
  double cn0;        // C/N0 lower bound, dB-Hz
  double peak;       // peak_mag of the hit the anchor came from
  int32_t ph[4];     // distinct code phases seen (anchor mod P)
  uint32_t nph;
  uint32_t refined;
  uint32_t held;
  uint32_t pad;
};
static_assert(sizeof(entry) == 72, "queue entry is 72 bytes");

enum refine_rc { REFINED, WAIT, NO_CANDIDATE };

}  // namespace

struct bcap {
  acq_state_t* eng = nullptr;
  cap_ring* ring = nullptr;
  bool underpowered = false;
  bool reused = false;

  // fixed at creation
  uint64_t P = 0, bl = 0, r = 0;
  uint64_t refine_span = 0, retain = 0, min_gap = 0, klo_max = 0;
  uint64_t Z = 0, M = 0, headroom = 0, Q = 0;
  double fs = 0;
  std::vector<cf32> ref;                  // engine's unit-power reference, P samples
  std::vector<cf32> cbuf;                 // (4r + 7) hypotheses x (5r + 3) periods
  std::vector<double> prod;               // x * conj(ref) over the correlated span, re/im pairs
  std::vector<double> hyp;                // frequency hypotheses, Hz

  // running state
  uint64_t rd = 0;         // history read position (write position = total)
  uint64_t total = 0;
  uint64_t n_bursts = 0, dropped = 0;
  uint64_t last_start = 0;
  double last_dop = 0, last_res = 0, last_cn0 = 0;
  uint64_t supp_end = 0, supp_at_push = 0;
  int64_t horizon = -1;
  std::vector<entry> q;
  uint32_t head = 0, count = 0;

  // this push
  std::vector<cf32> win;
  size_t n_win = 0;
  std::vector<bcap_event> ev;
  std::vector<uint8_t> released;
  std::vector<bcap_detection> det;
  size_t n_det = 0;
  acq_result_t hits[kEngineCalls];

  ~bcap() {
    acq_destroy(eng);
    cap_ring_destroy(ring);
  }
};

namespace {

bool mul_ok(uint64_t a, uint64_t b, uint64_t* out) { return !__builtin_mul_overflow(a, b, out); }
bool add_ok(uint64_t a, uint64_t b, uint64_t* out) { return !__builtin_add_overflow(a, b, out); }

entry& at(bcap* c, uint32_t i) { return c->q[(c->head + i) % c->Q]; }

// Keeps, in order, the queued entries for which keep(e) holds.
template <class Keep>
void compact(bcap* c, Keep keep) {
  uint32_t w = 0;
  for (uint32_t i = 0; i < c->count; ++i) {
    const entry e = at(c, i);
    if (keep(e)) at(c, w++) = e;
  }
  c->count = w;
}

// Where the history may still be needed for an entry: its start (or anchor) less the
// look-back reach and half a period, floored at 0.
uint64_t needed_from(const bcap* c, const entry& e) {
  const uint64_t v = e.refined ? e.start : e.anchor;
  const uint64_t back = (3 * c->r + 3) * c->P;
  return v > back ? v - back : 0;
}

uint64_t available(const bcap* c) {
  uint64_t h = c->total;
  if (c->horizon >= 0 && uint64_t(c->horizon) < h) h = uint64_t(c->horizon);
  return h;
}

double nearest(double v) { return std::round(v); }

// The frequency hypotheses around a coarse Doppler (see bcap_refine).
void build_hypotheses(bcap* c, double dop) {
  const double f_ep = c->fs / double(c->P);
  const double step = f_ep / double(4 * c->r);
  const uint64_t W = acq_tiles(c->eng), D = acq_coherent_bins(c->eng);
  const double o = W >= 2 ? nearest(dop / f_ep) * f_ep : 0.0;
  const uint64_t per_bin = (2 * D + 4 * c->r - 1) / (2 * D);  // ceil(2r / D) in integers
  const uint64_t cnt = std::min<uint64_t>(2 * per_bin + 3, 4 * c->r + 3);
  const int64_t half = int64_t(cnt / 2);
  c->hyp.clear();
  for (uint64_t j = 0; j < cnt; ++j) {
    const double base = double(int64_t(j) - half) * step + dop;
    c->hyp.push_back(base - f_ep * nearest((base - o) / f_ep));
  }
  // A hypothesis folded close to the tile edge also gets its alias across the fold.
  int extra = 0;
  for (uint64_t j = 0; j < cnt && extra < 4; ++j) {
    const double base = double(int64_t(j) - half) * step + dop;
    double f = base - o;
    f -= f_ep * nearest(f / f_ep);
    if (std::fabs(f) >= f_ep / 2 - 1.5 * step) {
      c->hyp.push_back(f - std::copysign(f_ep, f) + o);
      ++extra;
    }
  }
}

// Refines one entry to an early-or-exact start: for each listed code phase, the periods from
// k_lo periods before the candidate onward are correlated against the reference under every
// frequency hypothesis, and the r-period coherent sum with the greatest power marks the start.
refine_rc refine(bcap* c, entry& en) {
  const uint64_t P = c->P, r = c->r;
  int32_t phs[4];
  uint32_t nph = en.nph;
  if (nph == 0) {
    phs[0] = int32_t(en.anchor % P);
    nph = 1;
  } else {
    for (uint32_t i = 0; i < nph; ++i) phs[i] = en.ph[i];
  }
  bool any = false;
  double best = -1.0;
  uint64_t best_start = 0;
  for (uint32_t p = 0; p < nph; ++p) {
    // Candidate: the position nearest the anchor (within +-P/2) with this phase.
    int64_t d = int64_t((uint64_t(phs[p]) + P - en.anchor % P) % P);
    if (uint64_t(2 * d) > P) d -= int64_t(P);
    if (d < 0 && en.anchor < uint64_t(-d)) continue;
    if (d > 0 && en.anchor > UINT64_MAX - uint64_t(d)) continue;
    const uint64_t a = en.anchor + uint64_t(d);
    const uint64_t klo = std::min<uint64_t>(a / P, c->klo_max);
    const uint64_t s0 = a - klo * P;
    if (s0 < c->rd) return WAIT;
    const uint64_t span = (2 * r + klo) * P;
    if (s0 > UINT64_MAX - span || available(c) < s0 + span) return WAIT;
    const uint64_t n_per = std::min<uint64_t>(2 * r + klo, 5 * r + 3);

    // x * conj(ref) over the span, once for all hypotheses.
    const cf32* x = cap_ring_at(c->ring, s0);
    double* pr = c->prod.data();
    for (uint64_t k = 0; k < n_per; ++k)
      for (uint64_t i = 0; i < P; ++i) {
        const cf32 v = x[k * P + i], w = c->ref[i];
        const double xr = v.re, xi = v.im, wr = w.re, wi = -w.im;
        pr[2 * (k * P + i)] = xr * wr - xi * wi;
        pr[2 * (k * P + i) + 1] = xr * wi + xi * wr;
      }

    build_hypotheses(c, en.dop);
    const size_t H = c->hyp.size();
    // c[k][h]: the carrier removed with its phase continuing over the periods; the phasor
    // advances by one rotation per sample and is recomputed exactly every 256 samples.
    for (size_t h = 0; h < H; ++h) {
      const double cyc = c->hyp[h] / c->fs;  // cycles per sample
      const double rc = std::cos(-2 * M_PI * cyc), rs = std::sin(-2 * M_PI * cyc);
      double pre_ = 1, pim = 0;
      for (uint64_t k = 0; k < n_per; ++k) {
        double sr = 0, si = 0;
        for (uint64_t i = 0; i < P; ++i) {
          const uint64_t t = k * P + i;
          if ((t & 255) == 0) {
            double ph = cyc * double(t);
            ph -= std::floor(ph);
            pre_ = std::cos(-2 * M_PI * ph);
            pim = std::sin(-2 * M_PI * ph);
          }
          const double yr = pr[2 * t], yi = pr[2 * t + 1];
          sr += yr * pre_ - yi * pim;
          si += yr * pim + yi * pre_;
          const double nr = pre_ * rc - pim * rs;
          pim = pre_ * rs + pim * rc;
          pre_ = nr;
        }
        c->cbuf[k * H + h] = cf32{float(sr), float(si)};
      }
    }
    // r-period coherent power per start; earliest start, then first hypothesis, on ties.
    if (n_per < r) continue;
    double pbest = -1.0;
    uint64_t nbest = 0;
    for (uint64_t n = 0; n + r <= n_per; ++n)
      for (size_t h = 0; h < H; ++h) {
        double sr = 0, si = 0;
        for (uint64_t qq = 0; qq < r; ++qq) {
          const cf32 v = c->cbuf[(n + qq) * H + h];
          sr += v.re;
          si += v.im;
        }
        const double pw = sr * sr + si * si;
        if (pw > pbest) {
          pbest = pw;
          nbest = n;
        }
      }
    if (!any || pbest > best) {
      best = pbest;
      best_start = s0 + nbest * P;
      any = true;
    }
  }
  if (!any) return NO_CANDIDATE;
  en.start = best_start;
  en.refined = 1;
  return REFINED;
}

template <class T>
bool grow(std::vector<T>& v, size_t need, size_t first) {
  if (v.size() >= need) return true;
  size_t n = v.empty() ? first : v.size();
  while (n < need) n *= 2;
  try {
    v.resize(n);
  } catch (...) {
    return false;
  }
  return true;
}

void pop_head(bcap* c) {
  c->head = uint32_t((c->head + 1) % c->Q);
  --c->count;
}

// Copies the head entry's window out; false (and nothing changed) when it must wait.
bool emit(bcap* c) {
  entry& en = at(c, 0);
  if (en.start < c->rd || en.start > UINT64_MAX - c->bl || en.start + c->bl > available(c)) return false;
  // A window that cannot be stored waits in the queue for the next attempt: nothing is lost.
  if (!grow(c->win, (c->n_win + 1) * c->bl, c->bl) || !grow(c->ev, c->n_win + 1, 8) ||
      !grow(c->released, c->n_win + 1, 8))
    return false;
  std::memcpy(c->win.data() + c->n_win * c->bl, cap_ring_at(c->ring, en.start), c->bl * sizeof(cf32));
  const double res = acq_doppler_res_hz(c->eng);
  c->ev[c->n_win] = bcap_event{en.start, en.dop, res, en.cn0};
  c->released[c->n_win] = 0;
  ++c->n_win;
  c->last_start = en.start;
  c->last_dop = en.dop;
  c->last_res = res;
  c->last_cn0 = en.cn0;
  ++c->n_bursts;
  const uint64_t end = en.start + c->bl;
  pop_head(c);
  // A detection inside an emitted window is the payload firing against the preamble, not a
  // new burst: it is held until the caller releases the window.
  c->supp_end = std::max(c->supp_end, end);
  for (uint32_t i = 0; i < c->count; ++i)
    if (at(c, i).anchor < c->supp_end) at(c, i).held = 1;
  return true;
}

void refine_and_emit(bcap* c) {
  while (c->count > 0) {
    uint32_t i = 0;
    while (i < c->count && at(c, i).held) ++i;
    if (i == c->count) return;
    if (i != 0) std::swap(at(c, 0), at(c, i));
    entry& en = at(c, 0);
    if (!en.refined) {
      const refine_rc rc = refine(c, en);
      if (rc == WAIT) return;
      if (rc == NO_CANDIDATE) {  // every candidate lies before the stream: nothing to cut
        pop_head(c);
        continue;
      }
    }
    if (!emit(c)) return;
  }
}

void retention(bcap* c) {
  uint64_t target = c->total > c->retain ? c->total - c->retain : 0;
  for (uint32_t i = 0; i < c->count; ++i) {
    const entry& e = at(c, i);
    if (!e.held) target = std::min(target, needed_from(c, e));
  }
  if (target > c->rd) c->rd = target;
  compact(c, [c](const entry& e) { return !(e.held && needed_from(c, e) < c->rd); });
}

// Returns false when the queue was full and the rest of the call's hits must be skipped.
bool take_hit(bcap* c, const acq_result_t& h) {
  c->horizon = int64_t(std::min<uint64_t>(h.samples_consumed, INT64_MAX));
  refine_and_emit(c);
  c->horizon = -1;

  const uint64_t P = c->P, D = acq_coherent_bins(c->eng), W = acq_tiles(c->eng);
  const uint64_t back = D * P * W;
  // The engine's first dwells of a wide search can end before a whole D*P*W span exists.
  const uint64_t anchor = h.samples_consumed + h.code_phase >= back ? h.samples_consumed + h.code_phase - back : 0;
  const double dop = double(sn_fftfreq_index(h.doppler_bin, D * W)) * acq_doppler_res_hz(c->eng);
  if (grow(c->det, c->n_det + 1, 16))
    c->det[c->n_det++] = bcap_detection{anchor, dop, double(h.cn0_dbhz), double(h.test_stat), double(h.peak_mag)};

  const int32_t phase = int32_t(anchor % P);
  for (uint32_t i = 0; i < c->count; ++i) {
    entry& e = at(c, i);
    const uint64_t diff = e.anchor > anchor ? e.anchor - anchor : anchor - e.anchor;
    if (diff >= c->refine_span) continue;
    bool close = e.nph >= 4;
    for (uint32_t k = 0; k < e.nph && !close; ++k) {
      const uint64_t dd = uint64_t(std::abs(int64_t(e.ph[k]) - int64_t(phase)));
      close = std::min(dd, P - dd) < 3;
    }
    if (!close) {
      e.ph[e.nph++] = phase;
      e.refined = 0;
    }
    if (double(h.peak_mag) > e.peak) {
      e.anchor = anchor;
      e.dop = dop;
      e.cn0 = double(h.cn0_dbhz);
      e.peak = double(h.peak_mag);
      e.held = anchor < c->supp_end ? 1 : 0;
      e.refined = 0;
      // Refinement searches only the listed phases: the phase of the hit that now anchors the
      // entry must be one of them. Otherwise a weaker hit one or two samples off (a false
      // alarm that came first) would keep it out and every candidate start would be late.
      bool listed = false;
      for (uint32_t k = 0; k < e.nph; ++k) listed = listed || e.ph[k] == phase;
      if (!listed) e.ph[e.nph < 4 ? e.nph++ : 3] = phase;
    }
    return true;
  }
  if (c->count == c->Q) return false;
  entry& e = at(c, c->count++);
  e = entry{anchor, 0, dop, double(h.cn0_dbhz), double(h.peak_mag), {phase, 0, 0, 0}, 1, 0,
            anchor < c->supp_end ? 1u : 0u, 0};
  return true;
}

void clear_running(bcap* c) {
  c->rd = c->total = 0;
  c->last_start = 0;
  c->last_dop = c->last_res = c->last_cn0 = 0;
  c->supp_end = c->supp_at_push = 0;
  c->horizon = -1;
  std::fill(c->q.begin(), c->q.end(), entry{});
  c->head = c->count = 0;
  c->n_win = c->n_det = 0;
}

}  // namespace

bcap* bcap_create(const char* path, const cf32* preamble, uint64_t P, uint64_t burst_len, uint64_t reps,
                  double fs, double cn0_dbhz, double doppler_uncertainty, double pfa, double pd,
                  uint8_t noise_mode, double doppler_rate) noexcept {
  if (!(pd > 0 && pd < 1) || !(pfa > 0 && pfa < 1) || !preamble || P < 1 || burst_len < 1 || reps < 1 ||
      !(fs > 0) || !std::isfinite(fs))
    return nullptr;
  // Every fixed quantity, with overflow checks: sizes that cannot be represented fail here.
  uint64_t refine_span, retain, z2, cells, hyps, pers, minspan;
  if (reps > (UINT64_MAX - 7) / 5) return nullptr;
  if (!mul_ok(P, 5 * reps + 2, &refine_span) || !add_ok(burst_len, refine_span, &retain)) return nullptr;
  if (!mul_ok(retain, 2, &z2) || z2 > kMaxHistory) return nullptr;
  if (!mul_ok(4 * reps + 7, 5 * reps + 3, &hyps) || !mul_ok(hyps, 8, &cells)) return nullptr;
  if (!mul_ok(5 * reps + 3, P, &pers) || pers > kMaxHistory) return nullptr;
  if (!mul_ok(P, 6 * reps + 2, &minspan)) return nullptr;
  if (cells > (uint64_t(1) << 32)) return nullptr;  // refine buffer beyond 32 GiB

  bcap* c = sn::make<bcap>();
  if (!c) return nullptr;
  c->P = P;
  c->bl = burst_len;
  c->r = reps;
  c->fs = fs;
  c->refine_span = refine_span;
  c->retain = retain;
  c->min_gap = minspan > burst_len ? minspan - burst_len : 0;
  c->klo_max = 3 * reps + 2;
  c->Z = 1;
  while (c->Z < z2) c->Z <<= 1;
  c->M = cap_ring_mapping_for(c->Z);
  c->headroom = c->Z - retain - P;
  c->Q = 2 * (burst_len / refine_span) + 8;
  // The blob's length field is 32 bits: a configuration whose blob cannot be described fails.
  const uint64_t fixed = kFixed + 72 * c->Q + (path ? 0 : 8 * retain);
  if (c->M == 0 || c->Q > (uint64_t(1) << 26) || fixed > UINT32_MAX) {
    delete c;
    return nullptr;
  }
  c->eng = acq_create_burst(preamble, P, reps, fs, cn0_dbhz, doppler_uncertainty, pfa, pd, noise_mode,
                            doppler_rate);
  if (!c->eng || fixed + acq_state_size(c->eng) > UINT32_MAX) {
    delete c;
    return nullptr;
  }
  c->underpowered = acq_underpowered(c->eng) != 0;
  try {
    c->ref.resize(P);
    c->cbuf.resize(hyps);
    c->prod.resize(2 * pers);
    c->hyp.reserve(4 * reps + 7);
    c->q.resize(c->Q);
  } catch (...) {
    delete c;
    return nullptr;
  }
  acq_reference(c->eng, c->ref.data(), P);
  int reused = 0;
  c->ring = path ? cap_ring_create_path(path, c->M, &reused) : cap_ring_create(c->M);
  if (!c->ring) {
    delete c;
    return nullptr;
  }
  c->reused = reused != 0;
  return c;
}

void bcap_destroy(bcap* c) noexcept { delete c; }

void bcap_reset(bcap* c) noexcept {
  acq_reset(c->eng);
  clear_running(c);
}

size_t bcap_push(bcap* c, const cf32* x, size_t n, cf32* out, size_t cap) noexcept {
  c->n_win = 0;
  c->n_det = 0;
  if (!x) n = 0;
  // Detections the previous push's windows held, and the caller did not release, are dropped.
  compact(c, [](const entry& e) { return !e.held; });
  c->supp_at_push = c->supp_end;
  c->horizon = -1;
  refine_and_emit(c);

  size_t off = 0;
  while (off < n) {
    retention(c);
    const uint64_t take = std::min<uint64_t>(n - off, c->headroom);
    const uint64_t free = c->Z - (c->total - c->rd);
    if (take > free) {
      // The history cannot hold the run: it is lost whole and never reaches the engine.
      c->dropped += take;
      off += take;
      continue;
    }
    std::memcpy(cap_ring_at(c->ring, c->total), x + off, take * sizeof(cf32));
    c->total += take;
    size_t done = 0, w = 0;
    do {
      size_t used = 0;
      w = acq_push_ex(c->eng, x + off + done, take - done, c->hits, kEngineCalls, &used, 0);
      done += used;
      for (size_t k = 0; k < w; ++k)
        if (!take_hit(c, c->hits[k])) break;
      if (w == 0 && used == 0) break;
    } while (done < take || w == kEngineCalls);
    refine_and_emit(c);
    off += take;
  }

  const size_t nw = out ? std::min<size_t>(c->n_win, cap / c->bl) : 0;
  if (nw) std::memcpy(out, c->win.data(), nw * c->bl * sizeof(cf32));
  return nw * c->bl;
}

size_t bcap_push_max_out(const bcap* c, size_t n) noexcept {
  const uint64_t k = uint64_t(n) / c->bl + c->Q + 1;
  uint64_t v;
  if (!mul_ok(k, c->bl, &v) || v > SIZE_MAX) return SIZE_MAX;
  return size_t(v);
}

size_t bcap_n_detections(const bcap* c) noexcept { return c->n_det; }
size_t bcap_n_events(const bcap* c) noexcept { return c->n_win; }

size_t bcap_detections(const bcap* c, bcap_detection* out, size_t cap) noexcept {
  const size_t k = std::min(cap, c->n_det);
  if (k) std::memcpy(out, c->det.data(), k * sizeof(bcap_detection));
  return k;
}

size_t bcap_events(const bcap* c, bcap_event* out, size_t cap) noexcept {
  const size_t k = std::min(cap, c->n_win);
  if (k) std::memcpy(out, c->ev.data(), k * sizeof(bcap_event));
  return k;
}

int bcap_configure_search_raw(bcap* c, uint64_t D, uint64_t N) noexcept {
  // An anchor is stamped at the end of the last accumulated look: every look past the one
  // holding the preamble moves it a whole frame later, beyond what refinement reaches back.
  uint64_t dn;
  if (!mul_ok(D, N, &dn) || dn > 3 * c->r + 2) return SN_EINVAL;
  if (acq_configure_search_raw(c->eng, D, N) != 0) return SN_EINVAL;
  // The engine now counts its stream from zero again; anchors are its sample counts, so the
  // history, total and queue restart with it (as a reset does) or every later anchor would
  // point into the past.
  clear_running(c);
  return SN_OK;
}

int bcap_release(bcap* c, uint64_t i) noexcept {
  if (i >= c->n_win) return SN_EINVAL;
  c->released[i] = 1;
  c->supp_end = c->supp_at_push;
  for (size_t j = 0; j < c->n_win; ++j)
    if (!c->released[j]) c->supp_end = std::max(c->supp_end, c->ev[j].preamble_start + c->bl);
  for (uint32_t k = 0; k < c->count; ++k) at(c, k).held = at(c, k).anchor < c->supp_end ? 1 : 0;
  return SN_OK;
}

size_t bcap_state_size(const bcap* c) noexcept {
  return kFixed + 72 * c->Q + (cap_ring_file_backed(c->ring) ? 0 : 8 * c->retain) + acq_state_size(c->eng);
}

int bcap_get_state(const bcap* c, void* dst, size_t cap) noexcept {
  const size_t total = bcap_state_size(c);
  if (!dst || cap < total) return SN_EINVAL;
  if (total > UINT32_MAX) {
    // A grid pinned later can outgrow the header's length field: such a snapshot is written
    // as zeros, which every restore refuses, rather than as a header that lies.
    std::memset(dst, 0, total);
    return SN_EINVAL;
  }
  const bool file = cap_ring_file_backed(c->ring) != 0;
  if (file) cap_ring_flush(c->ring);  // the file then holds the history the blob refers to
  sn::blob_writer w(dst, kTag, kVersion, total);
  w.put<uint64_t>(c->total).put<uint64_t>(c->n_bursts).put<uint64_t>(c->dropped).put<uint64_t>(c->last_start);
  w.put<double>(c->last_dop).put<double>(c->last_res).put<double>(c->last_cn0).put<uint64_t>(c->supp_end);
  w.put<uint32_t>(c->count).put<uint32_t>(c->head);
  w.bytes(c->q.data(), c->Q * sizeof(entry));
  const uint64_t H = std::min(c->total - c->rd, c->retain);
  w.put<uint32_t>(uint32_t(H));
  if (!file) {
    w.bytes(cap_ring_at(c->ring, c->total - H), H * sizeof(cf32));
    std::memset(w.reserve((c->retain - H) * sizeof(cf32)), 0, (c->retain - H) * sizeof(cf32));
  }
  const size_t elen = acq_state_size(c->eng);
  w.put<uint32_t>(uint32_t(elen));
  return acq_get_state(c->eng, w.reserve(elen), elen) == 0 ? SN_OK : SN_EINVAL;
}

int bcap_set_state(bcap* c, const void* src, size_t n) noexcept {
  const size_t total = bcap_state_size(c);
  if (!src || n != total) return SN_EINVAL;
  const bool file = cap_ring_file_backed(c->ring) != 0;
  sn::blob_reader rd(src, kTag, kVersion, total);
  const uint64_t T = rd.get<uint64_t>(), nb = rd.get<uint64_t>(), dr = rd.get<uint64_t>(), ls = rd.get<uint64_t>();
  const double ldop = rd.get<double>(), lres = rd.get<double>(), lcn0 = rd.get<double>();
  const uint64_t supp = rd.get<uint64_t>();
  const uint32_t count = rd.get<uint32_t>(), head = rd.get<uint32_t>();
  const uint8_t* qsrc = rd.sub(c->Q * sizeof(entry));
  const uint32_t H = rd.get<uint32_t>();
  const uint8_t* hist = file ? nullptr : rd.sub(c->retain * sizeof(cf32));
  const uint32_t elen = rd.get<uint32_t>();
  const uint8_t* eblob = rd.sub(elen);
  if (!rd.ok() || count > c->Q || head >= c->Q || H > c->retain || H > T || elen != acq_state_size(c->eng))
    return SN_EINVAL;
  // Refinement indexes the history by every entry's phases, anchor and start: each is checked.
  for (uint64_t i = 0; i < c->Q; ++i) {
    entry e;
    std::memcpy(&e, qsrc + i * sizeof(entry), sizeof(entry));
    if (e.nph > 4 || e.refined > 1 || e.held > 1 || e.anchor > T || (e.refined && e.start > T)) return SN_EINVAL;
    for (uint32_t k = 0; k < e.nph; ++k)
      if (e.ph[k] < 0 || uint64_t(e.ph[k]) >= c->P) return SN_EINVAL;
  }
  if (file && H > 0) {
    // A re-created file does not hold the stream the blob continues; a reused one may have
    // been overwritten since by this object's own later writes.
    if (c->total < T && !c->reused) return SN_EINVAL;
    const uint64_t from = T - H;
    if (from < c->total && c->total - from > c->Z) return SN_EINVAL;
  }
  if (acq_set_state(c->eng, eblob, elen) != 0) return SN_EINVAL;

  c->total = T;
  c->rd = T - H;
  if (!file && H) std::memcpy(cap_ring_at(c->ring, T - H), hist, size_t(H) * sizeof(cf32));
  c->n_bursts = nb;
  c->dropped = dr;
  c->last_start = ls;
  c->last_dop = ldop;
  c->last_res = lres;
  c->last_cn0 = lcn0;
  c->supp_end = c->supp_at_push = supp;
  std::memcpy(c->q.data(), qsrc, c->Q * sizeof(entry));
  c->count = count;
  c->head = head;
  c->horizon = -1;
  c->n_win = c->n_det = 0;
  return SN_OK;
}

const acq_state_t* bcap_engine(const bcap* c) noexcept { return c->eng; }
uint64_t bcap_burst_len(const bcap* c) noexcept { return c->bl; }
uint64_t bcap_refine_span(const bcap* c) noexcept { return c->refine_span; }
uint64_t bcap_retain_span(const bcap* c) noexcept { return c->retain; }
uint64_t bcap_min_gap(const bcap* c) noexcept { return c->min_gap; }
uint64_t bcap_history_capacity(const bcap* c) noexcept { return c->Z; }
uint64_t bcap_history_mapping(const bcap* c) noexcept { return c->M; }
uint64_t bcap_queue_capacity(const bcap* c) noexcept { return c->Q; }
uint64_t bcap_write_headroom(const bcap* c) noexcept { return c->headroom; }
int bcap_underpowered(const bcap* c) noexcept { return c->underpowered ? 1 : 0; }
int bcap_file_backed(const bcap* c) noexcept { return cap_ring_file_backed(c->ring); }
int bcap_reused(const bcap* c) noexcept { return c->reused ? 1 : 0; }
uint64_t bcap_pending(const bcap* c) noexcept {
  uint64_t k = 0;
  for (uint32_t i = 0; i < c->count; ++i) k += c->q[(c->head + i) % c->Q].held ? 0 : 1;
  return k;
}
uint64_t bcap_dropped(const bcap* c) noexcept { return c->dropped; }
uint64_t bcap_n_bursts(const bcap* c) noexcept { return c->n_bursts; }
uint64_t bcap_total(const bcap* c) noexcept { return c->total; }
uint64_t bcap_preamble_start(const bcap* c) noexcept { return c->last_start; }
double bcap_doppler_hz_est(const bcap* c) noexcept { return c->last_dop; }
double bcap_doppler_res_hz_est(const bcap* c) noexcept { return c->last_res; }
double bcap_cn0_dbhz_est(const bcap* c) noexcept { return c->last_cn0; }
uint64_t bcap_read_pos(const bcap* c) noexcept { return c->rd; }
uint64_t bcap_write_pos(const bcap* c) noexcept { return c->total; }
