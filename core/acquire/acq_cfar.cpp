// Decision of a dwell: the per-tile pass (magnitudes or power accumulation, partial statistics,
// strongest unmasked cell), the CFAR reference, peak picking with exclusion zones, the
// concentration of the strongest pick, the twin rule and the records.
#include <algorithm>
#include <cmath>

#include "acquire/acq_internal.hpp"
#include "acquire/acq_kernels.hpp"

using namespace sn::detail;

namespace {

constexpr float kSqrt2OverPi = 0.7978846f;


// Strongest cell of v[0, n) whose mask byte is clear (first on a tie); kNone if none.
uint64_t strongest(const float* __restrict v, const uint8_t* __restrict m, uint64_t n) {
  float best = -1.f;
  uint64_t at = kNone;
  if (m) {
    for (uint64_t i = 0; i < n; ++i)
      if (!m[i] && v[i] > best) { best = v[i]; at = i; }
    return at;
  }
  // Maximum first (vectorises), then the first cell holding it.
  float mx = -1.f;
  for (uint64_t i = 0; i < n; ++i) mx = v[i] > mx ? v[i] : mx;
  if (!(mx > -1.f)) return kNone;
  for (uint64_t i = 0; i < n; ++i)
    if (v[i] == mx) return i;
  return kNone;
}

float sum8(const float* __restrict v, uint64_t n);

float min_of(const float* v, uint64_t n) {
  float m = v[0];
  for (uint64_t i = 1; i < n; ++i) m = v[i] < m ? v[i] : m;
  return m;
}
float max_of(const float* v, uint64_t n) {
  float m = v[0];
  for (uint64_t i = 1; i < n; ++i) m = v[i] > m ? v[i] : m;
  return m;
}

// Cells per block of the per-tile pass: the block's values are formed, then summed and scanned
// while they are still in the first-level cache.
constexpr uint64_t kBlock = 256;

float lanes_total(const float* l) { return ((l[0] + l[1]) + (l[2] + l[3])) + ((l[4] + l[5]) + (l[6] + l[7])); }

float sum8(const float* __restrict v, uint64_t n) {
  float l[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  acq_kernels().sum8(l, v, n);
  return lanes_total(l);
}

struct rescan_ctx {
  acq_state_t* e;
  const float* vals;
};

// After an exclusion zone: a tile whose strongest cell is still unmasked keeps it (masks only
// grow), so only tiles that lost theirs are scanned again.
void rescan_task(uint64_t t, void* vctx) {
  auto* c = static_cast<rescan_ctx*>(vctx);
  acq_bufs& b = *c->e->b;
  acq_partial& p = b.partials[t];
  if (p.best == kNone || !b.work_mask[p.best]) return;
  const uint64_t T = b.tile_cells, off = t * T;
  p.best = strongest(c->vals + off, b.work_mask.data() + off, T);
  if (p.best != kNone) p.best += off;
}

uint64_t global_best(const acq_bufs& b, const float* vals) {
  uint64_t at = kNone;
  for (uint64_t t = 0; t < b.g.W; ++t) {
    const uint64_t i = b.partials[t].best;
    if (i != kNone && (at == kNone || vals[i] > vals[at])) at = i;
  }
  return at;
}

float noise_estimate(acq_state_t* e, const float* vals, bool fast) {
  acq_bufs& b = *e->b;
  const uint64_t W = b.g.W;
  if (fast) {
    float r = b.partials[0].stat;
    switch (e->noise_mode) {
      case 0:
        for (uint64_t t = 1; t < W; ++t) r += b.partials[t].stat;
        return r / float(W);
      case 2:
        for (uint64_t t = 1; t < W; ++t) r = b.partials[t].stat < r ? b.partials[t].stat : r;
        return r;
      default:
        for (uint64_t t = 1; t < W; ++t) r = b.partials[t].stat > r ? b.partials[t].stat : r;
        return r;
    }
  }
  const uint64_t lo = e->noise_lo, hi = e->noise_hi;
  if (hi < lo || hi >= b.S) return 0.f;
  const uint64_t n = hi - lo + 1;
  const float* v = vals + lo;
  switch (e->noise_mode) {
    case 0: return sum8(v, n) / float(n);
    case 1: {
      float* s = b.scratch.data();
      std::memcpy(s, v, n * sizeof(float));
      std::nth_element(s, s + n / 2, s + n);
      return s[n / 2];
    }
    case 2: return min_of(v, n);
    default: return max_of(v, n);
  }
}

uint64_t circ_dist(uint64_t a, uint64_t b, uint64_t n) {
  const uint64_t d = a > b ? a - b : b - a;
  return std::min(d, n - d);
}

// Marks rows r-f..r+f by columns c-h..c+h, circularly, in the working mask.
void mark_zone(acq_state_t* e, uint64_t row, uint64_t col) {
  acq_bufs& b = *e->b;
  const uint64_t L = e->params.code_bins, R = b.rows;
  const uint64_t f = std::min<uint64_t>(b.g.interp, R / 2), h = std::min<uint64_t>(e->desc.null, L / 2);
  if (!e->work_mask_dirty) {
    std::memcpy(b.work_mask.data(), b.base_mask.data(), b.S);
    e->work_mask_dirty = true;
  }
  for (uint64_t dr = 0; dr <= 2 * f; ++dr) {
    const uint64_t r = (row + R - f % R + dr) % R;
    uint8_t* m = b.work_mask.data() + r * L;
    for (uint64_t dc = 0; dc <= 2 * h; ++dc) m[(col + L - h % L + dc) % L] = 1;
  }
}

// Native row of a pick: among the rows within interp of its row (circularly), the multiples of
// interp; the one with the largest value in the pick's column (first on a tie), over interp.
uint64_t native_row(const acq_state_t* e, const float* vals, uint64_t row, uint64_t col) {
  const acq_bufs& b = *e->b;
  const uint64_t ip = b.g.interp;
  if (ip == 1) return row;
  const uint64_t R = b.rows, L = e->params.code_bins;
  bool found = false;
  float best = 0.f;
  uint64_t at = row - row % ip;
  for (uint64_t d = 0; d <= 2 * ip; ++d) {
    const uint64_t r = (row + R * ip - ip + d) % R;
    if (r % ip) continue;
    const float v = vals[r * L + col];
    if (!found || v > best) { best = v; at = r; found = true; }
  }
  return at / ip;
}

float concentration(const acq_state_t* e, uint64_t row, uint64_t col, bool coherent) {
  const acq_bufs& b = *e->b;
  const uint64_t R = b.rows, L = e->params.code_bins, ip = b.g.interp;
  float near = 0.f, all = 0.f;
  for (uint64_t r = 0; r < R; ++r) {
    const uint64_t i = r * L + col;
    const float p = coherent ? norm2(b.surface[i]) : b.acc[i];
    all += p;
    if (circ_dist(r, row, R) <= ip) near += p;
  }
  return all > 0.f ? near / all : 0.f;
}

}  // namespace

namespace sn::detail {

void acq_tile_pass(acq_state_t* e, const acq_pass& c, uint64_t t) noexcept {
  const acq_kernel_set& K = acq_kernels();
  acq_bufs& b = *e->b;
  const uint64_t T = b.tile_cells, off = t * T;
  const cf32* s = b.surface.data() + off;
  float* vals = (c.accumulate ? b.acc.data() : b.mag.data()) + off;
  const bool scan = c.decide && !c.mask;
  float lanes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  float best = -1.f;
  uint64_t best_block = kNone;
  const bool fused = !c.accumulate && scan && c.fast && e->noise_mode == 0;
  for (uint64_t b0 = 0; b0 < T; b0 += kBlock) {
    const uint64_t n = std::min(kBlock, T - b0);
    if (fused) {
      // The common case (coherent, mean reference, no mask) in one pass per block.
      float m = -1.f;
      K.mag_sum_max(s + b0, vals + b0, n, lanes, &m);
      if (m > best) {
        best = m;
        best_block = b0;
      }
      continue;
    }
    if (c.accumulate) K.pow_acc(s + b0, vals + b0, n);
    else K.mag(s + b0, vals + b0, n);
    if (!c.decide) continue;
    if (c.fast && e->noise_mode == 0) K.sum8(lanes, vals + b0, n);
    if (scan) {
      const float m = K.block_max(vals + b0, n);
      if (m > best) {
        best = m;
        best_block = b0;
      }
    }
  }
  if (!c.decide) return;
  acq_partial& p = b.partials[t];
  p.stat = 0.f;
  if (c.fast) {
    switch (e->noise_mode) {
      case 0: p.stat = lanes_total(lanes) / float(T); break;
      case 2: p.stat = min_of(vals, T); break;
      case 3: p.stat = max_of(vals, T); break;
      default: break;
    }
  }
  if (scan) {
    // The first cell holding the maximum lies in the first block that reached it.
    p.best = kNone;
    if (best_block != kNone) {
      const uint64_t n = std::min(kBlock, T - best_block);
      const uint64_t i = K.find_first(vals + best_block, n, best);
      if (i < n) p.best = off + best_block + i;
    }
  } else {
    p.best = strongest(vals, c.mask + off, T);
    if (p.best != kNone) p.best += off;
  }
}

acq_pass acq_pass_begin(acq_state_t* e) noexcept {
  acq_bufs& b = *e->b;
  const bool coherent = b.g.N < 2;
  acq_pass c{b.base_masked ? b.base_mask.data() : nullptr, !coherent, true,
             e->noise_mode != 1 && e->noise_lo == 0 && e->noise_hi == b.S - 1};
  if (!coherent && e->looks + 1 < b.g.N) c.decide = false;
  return c;
}

void acq_pass_end(acq_state_t* e, const acq_pass& pc, acq_result_t* out, size_t capacity, size_t* written) noexcept {
  acq_bufs& b = *e->b;
  const uint32_t N = b.g.N;
  const bool coherent = N < 2;
  const uint64_t L = e->params.code_bins, W = b.g.W;
  if (!pc.decide) {
    ++e->looks;
    return;
  }
  e->work_mask_dirty = false;
  const float* vals = coherent ? b.mag.data() : b.acc.data();
  const float E = noise_estimate(e, vals, pc.fast);
  // The gate on cell values is the largest value whose statistic does not clear the threshold:
  // the literal E * threshold can fall an ulp either side of that, and a cell could then be
  // picked without its statistic firing (or fire without being picked, which would wipe the
  // previous-dwell list of a dwell that lists nothing).
  const float gate = acq_dwell_gate_matched(&b.lad, N, E);

  // Peaks above the gate, strongest first, each masking one native Doppler bin by one main lobe.
  uint64_t n = 0;
  uint64_t gi = global_best(b, vals);
  rescan_ctx rc{e, vals};
  while (gi != kNone && vals[gi] > gate) {
    e->picks[n++] = {gi / L, gi % L, vals[gi], 0.f};
    if (n == e->max_peaks) break;
    mark_zone(e, gi / L, gi % L);
    acq_run(e, W, rescan_task, &rc);
    gi = global_best(b, vals);
  }
  if (n == 0) {
    if (gi != kNone) e->picks[0] = {gi / L, gi % L, vals[gi], 0.f};
    else e->picks[0] = {0, 0, 0.f, 0.f};
  }
  const auto& top = e->picks[0];
  const float peak = coherent ? top.value : std::sqrt(top.value);
  const float noise = coherent ? E : std::sqrt(E);
  const float stat = acq_dwell_stat(N, top.value, E);
  const float thr = acq_dwell_threshold(&b.lad, N);
  const bool hit = stat > thr;
  e->n_peaks = n;
  e->last_row = native_row(e, vals, top.row, top.col);
  e->last_col = top.col;
  e->last_peak = peak;
  e->last_noise = noise;
  e->last_stat = stat;
  e->peak_conc = concentration(e, top.row, top.col, coherent);
  e->n_held = 0;

  if (hit) {
    const uint64_t DW = b.g.D * W, null = e->desc.null;
    const double q = coherent ? std::sqrt(2.0 * double(b.g.D) * double(L)) * double(kSqrt2OverPi)
                              : std::sqrt(2.0 * double(b.g.D) * double(L) * double(N));
    const double fs_db = 10.0 * std::log10(e->params.fs);
    acq_prev processed[ACQ_MAX_PEAKS];
    uint64_t listed_cp[ACQ_MAX_PEAKS];
    uint64_t n_proc = 0, n_list = 0;
    for (uint64_t k = 0; k < n && *written < capacity; ++k) {
      const acq_pick& p = e->picks[k];
      const uint64_t bin = native_row(e, vals, p.row, p.col) % DW;
      const uint64_t cp = p.col;
      bool list = n_list == 0;
      if (!list) {
        list = true;
        for (uint64_t j = 0; j < n_list; ++j)
          if (circ_dist(listed_cp[j], cp, L) <= null) list = false;
      }
      if (!list) {
        for (uint32_t j = 0; j < e->n_prev; ++j)
          if (uint64_t(uint32_t(e->prev[j].doppler_bin)) == bin &&
              circ_dist(uint64_t(uint32_t(e->prev[j].code_phase)), cp, L) <= null)
            list = true;
      }
      processed[n_proc++] = {int32_t(bin), int32_t(cp)};
      if (!list) continue;
      listed_cp[n_list++] = cp;
      const float ts = acq_dwell_stat(N, p.value, E);
      acq_result_t& r = out[(*written)++];
      r.doppler_bin = bin;
      r.code_phase = cp;
      r.peak_mag = coherent ? p.value : std::sqrt(p.value);
      r.noise_est = noise;
      r.test_stat = ts;
      r.cn0_dbhz = float(fs_db + 20.0 * std::log10(double(ts) / q));
      r.samples_consumed = e->samples_consumed;
    }
    e->n_held = n_proc - n_list;
    for (uint64_t j = 0; j < n_proc; ++j) e->prev[j] = processed[j];
    e->n_prev = static_cast<uint32_t>(n_proc);
  }

  ++e->dwells;
  if (e->post_dwell) {
    acq_dwell_info d{vals, b.S, L, E, N, e->samples_consumed, e->dwells, hit ? 1 : 0};
    e->post_dwell(e, &d, e->post_dwell_ctx);
  }
  if (!coherent) {
    std::memset(b.acc.data(), 0, b.S * sizeof(float));
    e->looks = 0;
  }
}

}  // namespace sn::detail

namespace {

struct pass_job {
  acq_state_t* e;
  const sn::detail::acq_pass* c;
};

void pass_task(uint64_t t, void* v) {
  auto* j = static_cast<pass_job*>(v);
  sn::detail::acq_tile_pass(j->e, *j->c, t);
}

}  // namespace

namespace sn::detail {

void acq_after_dump(acq_state_t* e, acq_result_t* out, size_t capacity, size_t* written) noexcept {
  const acq_pass c = acq_pass_begin(e);
  pass_job j{e, &c};
  acq_run(e, e->b->g.W, pass_task, &j);
  acq_pass_end(e, c, out, capacity, written);
}

}  // namespace sn::detail
