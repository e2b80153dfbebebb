// Acquisition engine: creation, grid building, the input ring and the two correlation paths.
// The decision (CFAR reference, peaks, twins, records) is in acq_cfar.cpp; reset, the state
// blob and the accessors in acq_state.cpp.
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "acquire/acq_internal.hpp"
#include "acquire/acq_kernels.hpp"

using namespace sn::detail;

namespace sn::detail {

double acq_grid_bytes(const acq_grid& g, uint64_t L) noexcept {
  const double P = double(g.interp) * double(g.D);
  const double S = P * double(g.W) * double(L);
  // surface, magnitudes (or accumulator), scratch, two masks
  double bytes = S * (8.0 + 4.0 + 4.0 + 2.0);
  if (g.N > 1) bytes += S * 4.0;
  const double frame = g.W < 2 ? double(g.D) * double(L) : double(L);
  double ring = 512;
  while (ring < frame) ring *= 2;
  bytes += ring * 8.0;
  if (g.W >= 2) {
    bytes += double(g.W) * double(L) * 8.0 * 2.0;
    if (g.D >= 2) bytes += (double(g.W) + 1.0) * double(g.D) * double(L) * 8.0;
  }
  return bytes;
}

namespace {

// A grid fits when its buffers take at most half the machine's physical memory: beyond that
// the allocation would either fail or push the machine into swap.
bool grid_fits(const acq_grid* g, uint64_t code_bins, void*) {
  static const double budget = [] {
    long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    return pages > 0 && page > 0 ? 0.5 * double(pages) * double(page) : 4e9;
  }();
  return acq_grid_bytes(*g, code_bins) <= budget;
}

}  // namespace

std::unique_ptr<acq_bufs> acq_build_bufs(const acq_state_t* e, const acq_grid& g) noexcept {
  const uint64_t L = e->params.code_bins;
  if (!acq_grid_within_limits(&g, L) || g.N < 1 || g.N > 256) return nullptr;
  // The tile path with D >= 2 (block-coherent tiles) belongs to the continuous engine.
  if (g.W >= 2 && g.D >= 2 && e->burst) return nullptr;
  std::unique_ptr<acq_bufs> b;
  try {
    b = std::make_unique<acq_bufs>();
  } catch (...) {
    return nullptr;
  }
  b->g = g;
  if (acq_ladder_run(&e->params, &e->desc, &g, e->burst ? 1 : 0, &b->lad) != 0) return nullptr;
  b->P = uint64_t(g.interp) * g.D;
  b->rows = b->P * g.W;
  b->S = b->rows * L;
  b->native = g.D * L * g.W;
  b->frame = g.W < 2 ? g.D * L : L;
  b->tile_cells = b->S / g.W;
  bool ok = b->surface.alloc(b->S) && b->base_mask.alloc(b->S) && b->work_mask.alloc(b->S) &&
            b->partials.alloc(g.W);
  ok = ok && (g.N > 1 ? b->acc.alloc(b->S) : b->mag.alloc(b->S));
  if (ok && e->noise_mode == 1) ok = b->scratch.alloc(b->S);
  if (!ok) return nullptr;
  if (g.W < 2) {
    b->fwd.reset(fft_plan_create(L, -1));
    b->inv.reset(fft_plan_create(L, +1));
    // A length the facility splits at a large prime runs its rows as one batch, which wants
    // every row's product at once.
    const uint64_t prod = fft_plan_is_single(b->inv.get()) ? L : L * b->P;
    if (!b->fwd || !b->inv || !b->product.alloc(prod)) return nullptr;
    if (!fft_plan_prepare_many(b->fwd.get()) || !fft_plan_prepare_many(b->inv.get())) return nullptr;
    if (b->P > 1) {
      b->slow.reset(fft_plan_create(b->P, -1));
      if (!b->slow || !b->staging.alloc(64 * b->P)) return nullptr;
      // Null (the column loop runs) when no batched plan reproduces the loop's bits.
      b->slow_cols.reset(fft_cols_plan_create(b->P, g.D, L, -1));
    }
  } else {
    b->fwd.reset(fft_plan_create(L, -1));
    if (!b->fwd || !b->spectrum.alloc(L)) return nullptr;
    try {
      b->tiles.resize(g.W);
    } catch (...) {
      return nullptr;
    }
    for (auto& t : b->tiles) {
      t.inv.reset(fft_plan_create(L, +1));
      if (!t.inv || !t.product.alloc(L)) return nullptr;
    }
    if (g.D >= 2 && !acq_build_block_stores(*b, L)) return nullptr;
  }
  // Cells outside the searched Doppler band never become picks (they still feed the reference).
  std::vector<uint8_t> rowmask;
  try {
    rowmask.resize(b->rows);
  } catch (...) {
    return nullptr;
  }
  acq_row_mask_fill(&g, b->lad.rows, rowmask.data());
  for (uint64_t r = 0; r < b->rows; ++r) {
    if (rowmask[r]) {
      std::memset(b->base_mask.data() + r * L, 1, L);
      b->base_masked = true;
    }
  }
  return b;
}

}  // namespace sn::detail

namespace {

// Installs a freshly built grid: the ring is replaced only when its frame no longer fits.
bool install_grid(acq_state_t* e, std::unique_ptr<acq_bufs> b) noexcept {
  if (!b) return false;
  if (!e->ring || mring_capacity(e->ring.get()) < b->frame) {
    ring_ptr r(mring_create(b->frame));
    if (!r) return false;
    e->ring = std::move(r);
  }
  e->b = std::move(b);
  e->noise_lo = 0;
  e->noise_hi = e->b->S - 1;
  return true;
}

struct frame_ctx {
  acq_state_t* e;
  const cf32* x;
  const acq_pass* pass;  // tile path: the decision pass of each tile runs right after its row
};

// Single-tile path, one block of D epochs. The direct order (slow-time transforms of each
// column, then a correlation per row) is reordered by linearity: D forward transforms of the
// epochs, the slow-time transforms across their spectra, then the product with the conjugated
// reference spectrum and one inverse transform per row. Same surface, D fewer transforms.
void single_tile_task(uint64_t, void* vctx) {
  auto* c = static_cast<frame_ctx*>(vctx);
  acq_state_t* e = c->e;
  acq_bufs& b = *e->b;
  const uint64_t L = e->params.code_bins, D = b.g.D, P = b.P;
  cf32* surf = b.surface.data();
  fft_execute_many(b.fwd.get(), c->x, surf, D);
  if (P > 1 && b.slow_cols) {
    fft_cols_execute(b.slow_cols.get(), surf, surf);
  } else if (P > 1) {
    cf32* in = b.staging.data();
    cf32* outb = in + 32 * P;
    for (uint64_t c0 = 0; c0 < L; c0 += 32) {
      const uint64_t nc = std::min<uint64_t>(32, L - c0);
      for (uint64_t q = 0; q < nc; ++q) {
        cf32* col = in + q * P;
        for (uint64_t j = 0; j < D; ++j) col[j] = surf[j * L + c0 + q];
        for (uint64_t j = D; j < P; ++j) col[j] = {0.f, 0.f};
        fft_execute(b.slow.get(), col, outb + q * P, P);
      }
      for (uint64_t r = 0; r < P; ++r) {
        cf32* row = surf + r * L + c0;
        for (uint64_t q = 0; q < nc; ++q) row[q] = outb[q * P + r];
      }
    }
  }
  const acq_kernel_set& K = acq_kernels();
  if (b.product.size() >= P * L && P > 1) {
    for (uint64_t r = 0; r < P; ++r) K.cmul(surf + r * L, e->ref_conj.data(), b.product.data() + r * L, L);
    fft_execute_many(b.inv.get(), b.product.data(), surf, P);
    return;
  }
  // Out of place: an in-place call would cost the facility a staging copy.
  for (uint64_t r = 0; r < P; ++r) {
    cf32* row = surf + r * L;
    K.cmul(row, e->ref_conj.data(), b.product.data(), L);
    fft_execute(b.inv.get(), b.product.data(), row, L);
  }
}

// Tile path at D = 1, one tile: the epoch spectrum moved down by k bins (k the signed tile
// index) against the conjugated reference, inverse-transformed into surface row t; then the
// tile's decision pass over that row while it is still in cache (a tile is one row here).
void tile_task(uint64_t t, void* vctx) {
  auto* c = static_cast<frame_ctx*>(vctx);
  acq_state_t* e = c->e;
  acq_bufs& b = *e->b;
  const uint64_t L = e->params.code_bins, W = b.g.W;
  const int64_t k = sn_fftfreq_index(t, W);
  const uint64_t sh = static_cast<uint64_t>(((k % int64_t(L)) + int64_t(L)) % int64_t(L));
  const cf32* X = b.spectrum.data();
  const cf32* rc = e->ref_conj.data();
  // Each tile has its own product buffer and plan (with its scratch) for runners that spread
  // tiles over threads; run serially, every tile uses the first tile's, which then stay in
  // cache. Plans made alike compute alike, so the values are the same either way.
  acq_tile& own = acq_tile_scratch(e, t);
  cf32* p = own.product.data();
  const uint64_t n1 = L - sh;
  const acq_kernel_set& K = acq_kernels();
  K.cmul(X + sh, rc, p, n1);
  K.cmul(X, rc + n1, p + n1, L - n1);
  fft_execute(own.inv.get(), p, b.surface.data() + t * L, L);
  if (c->pass) acq_tile_pass(e, *c->pass, t);
}

void process_frame(acq_state_t* e, const cf32* x, acq_result_t* out, size_t capacity, size_t* written) {
  acq_bufs& b = *e->b;
  frame_ctx ctx{e, x, nullptr};
  e->samples_consumed += b.frame;
  if (b.g.W < 2) {
    acq_run(e, 1, single_tile_task, &ctx);
    e->have_dump = true;
    acq_after_dump(e, out, capacity, written);
  } else if (b.g.D >= 2) {
    acq_tile_block_frame(e, x, out, capacity, written);
  } else {
    // A tile is one surface row: its correlation and its decision pass are one task.
    const acq_pass pass = acq_pass_begin(e);
    ctx.pass = &pass;
    fft_execute(b.fwd.get(), x, b.spectrum.data(), e->params.code_bins);
    acq_run(e, b.g.W, tile_task, &ctx);
    e->have_dump = true;
    acq_pass_end(e, pass, out, capacity, written);
  }
}

}  // namespace

acq_state_t* acq_create_burst(const cf32* preamble, uint64_t len, uint64_t reps, double fs,
                              double cn0_dbhz, double doppler_uncertainty, double pfa, double pd,
                              uint8_t noise_mode, double doppler_rate) noexcept {
  if (!preamble || len == 0 || reps < 1) return nullptr;
  if (!std::isfinite(fs) || !(fs > 0)) return nullptr;
  if (!std::isfinite(cn0_dbhz) && !std::isnan(cn0_dbhz)) return nullptr;
  if (!std::isfinite(doppler_uncertainty) || !(doppler_uncertainty >= 0)) return nullptr;
  if (!std::isfinite(doppler_rate) || !(doppler_rate >= 0)) return nullptr;
  if (!(pfa > 0 && pfa < 1) || !(pd > 0 && pd < 1) || noise_mode > 3) return nullptr;
  if (len > INT32_MAX) return nullptr;
  double energy = 0;
  for (uint64_t i = 0; i < len; ++i) energy += double(preamble[i].re) * preamble[i].re + double(preamble[i].im) * preamble[i].im;
  if (!std::isfinite(energy) || !(energy > 0)) return nullptr;

  std::unique_ptr<acq_state_t> e(sn::make<acq_state_t>());
  if (!e) return nullptr;
  e->burst = true;
  e->noise_mode = noise_mode;
  if (!e->ref.alloc(len) || !e->ref_conj.alloc(len)) return nullptr;
  if (acq_ref_desc_burst(preamble, len, &e->desc, e->ref.data()) != 0) return nullptr;
  e->params = acq_params_burst(len, reps, fs, cn0_dbhz, doppler_uncertainty, pfa, pd, noise_mode, doppler_rate);
  acq_grid g{};
  if (acq_size_burst(&e->params, &e->desc, grid_fits, nullptr, &g) != 0) return nullptr;

  // Conjugated reference spectrum, computed in double and rounded once.
  {
    plan_ptr p(fft_plan_create(len, -1));
    std::vector<cf64> in, outv;
    try {
      in.resize(len);
      outv.resize(len);
    } catch (...) {
      return nullptr;
    }
    if (!p) return nullptr;
    for (uint64_t i = 0; i < len; ++i) in[i] = {e->ref[i].re, e->ref[i].im};
    fft_execute_c64(p.get(), in.data(), outv.data(), len);
    for (uint64_t i = 0; i < len; ++i) e->ref_conj[i] = {float(outv[i].re), float(-outv[i].im)};
  }
  if (!install_grid(e.get(), acq_build_bufs(e.get(), g))) return nullptr;
  e->max_peaks = 1;
  return e.release();
}

acq_state_t* acq_create_continuous(const uint8_t* code, uint64_t sf, uint32_t spc, double chip_rate,
                                   double symbol_rate, double cn0_dbhz, double doppler_uncertainty, double pfa,
                                   double pd, uint8_t noise_mode, uint32_t code_only_epochs,
                                   double doppler_rate) noexcept {
  if (!code || sf == 0 || spc == 0 || code_only_epochs < 1) return nullptr;
  if (!std::isfinite(chip_rate) || !(chip_rate > 0) || !std::isfinite(cn0_dbhz)) return nullptr;
  if (!std::isfinite(doppler_uncertainty) || !(doppler_uncertainty >= 0)) return nullptr;
  if (!std::isfinite(doppler_rate) || !(doppler_rate >= 0)) return nullptr;
  if (!(pfa > 0 && pfa < 1) || !(pd > 0 && pd < 1) || noise_mode > 3) return nullptr;
  if (sf > uint64_t(INT32_MAX) / spc) return nullptr;
  const uint64_t L = sf * spc;

  std::unique_ptr<acq_state_t> e(sn::make<acq_state_t>());
  if (!e) return nullptr;
  e->burst = false;
  e->noise_mode = noise_mode;
  e->sf = sf;
  e->spc = spc;
  e->chip_rate = chip_rate;
  e->symbol_rate = symbol_rate;
  if (!e->ref.alloc(L) || !e->ref_conj.alloc(L)) return nullptr;
  for (uint64_t c = 0; c < sf; ++c) {
    const float v = (code[c] & 1) ? -1.f : 1.f;
    for (uint32_t s = 0; s < spc; ++s) e->ref[c * spc + s] = {v, 0.f};
  }
  if (acq_ref_desc_continuous(code, sf, spc, &e->desc) != 0) return nullptr;
  e->params = acq_params_continuous(sf, spc, chip_rate, cn0_dbhz, doppler_uncertainty, pfa, pd, noise_mode,
                                    code_only_epochs, doppler_rate);
  acq_grid g{};
  if (acq_size_continuous(&e->params, &e->desc, grid_fits, nullptr, &g) != 0) return nullptr;
  // Conjugated reference spectrum, computed in double and rounded once.
  {
    plan_ptr p(fft_plan_create(L, -1));
    std::vector<cf64> in, outv;
    try {
      in.resize(L);
      outv.resize(L);
    } catch (...) {
      return nullptr;
    }
    if (!p) return nullptr;
    for (uint64_t i = 0; i < L; ++i) in[i] = {e->ref[i].re, e->ref[i].im};
    fft_execute_c64(p.get(), in.data(), outv.data(), L);
    for (uint64_t i = 0; i < L; ++i) e->ref_conj[i] = {float(outv[i].re), float(-outv[i].im)};
  }
  if (!install_grid(e.get(), acq_build_bufs(e.get(), g))) return nullptr;
  e->max_peaks = 1;
  if (g.W >= 2) acq_set_threads(e.get(), 0);
  return e.release();
}

void acq_destroy(acq_state_t* e) noexcept { delete e; }

size_t acq_push_ex(acq_state_t* e, const cf32* x, size_t n, acq_result_t* out, size_t capacity,
                   size_t* consumed, int whole_dwells) noexcept {
  size_t written = 0, used = 0;
  if (!x) n = 0;
  mring* r = e->ring.get();
  const uint64_t F = e->b->frame;
  bool processed = false, blocked = false;
  while (written < capacity) {
    const uint64_t k = std::min<uint64_t>(n - used, mring_free(r));
    if (k) used += mring_write(r, x + used, k);
    while (mring_size(r) >= F) {
      if (written >= capacity || (whole_dwells && processed && written + e->max_peaks > capacity)) {
        blocked = true;
        break;
      }
      process_frame(e, mring_read_ptr(r), out, capacity, &written);
      mring_advance(r, F);
      processed = true;
    }
    if (blocked || used == n) break;
  }
  if (consumed) *consumed = used;
  return written;
}

size_t acq_push(acq_state_t* e, const cf32* x, size_t n, acq_result_t* out, size_t capacity) noexcept {
  return acq_push_ex(e, x, n, out, capacity, nullptr, 0);
}

int acq_configure_search_raw(acq_state_t* e, uint64_t D, uint64_t N) noexcept {
  if (D == 0 || D > e->params.reps || N < 1 || N > 256) return SN_ERANGE;
  acq_grid g{D, 1, static_cast<uint32_t>(N), D == 1 ? 1u : 2u};
  if (!acq_grid_within_limits(&g, e->params.code_bins) || !grid_fits(&g, e->params.code_bins, nullptr))
    return SN_ERANGE;
  if (!install_grid(e, acq_build_bufs(e, g))) return SN_ERANGE;
  acq_clear_running(e);
  return SN_OK;
}

int acq_set_max_peaks(acq_state_t* e, uint64_t n) noexcept {
  if (n < 1 || n > ACQ_MAX_PEAKS) return SN_ERANGE;
  e->max_peaks = static_cast<uint32_t>(n);
  e->n_peaks = 0;
  e->n_prev = 0;
  e->prev = {};
  return SN_OK;
}

int acq_set_carrier_freq_hz(acq_state_t* e, double f) noexcept {
  if (!std::isfinite(f) || f < 0) return SN_EINVAL;
  e->carrier_freq_hz = f;
  return SN_OK;
}

int acq_set_noise_range(acq_state_t* e, uint64_t lo, uint64_t hi) noexcept {
  if (lo > hi || hi >= e->b->S) return SN_ERANGE;
  e->noise_lo = lo;
  e->noise_hi = hi;
  return SN_OK;
}

void acq_set_job_runner(acq_state_t* e, acq_job_runner_fn run, void* runner) noexcept {
  e->runner = run;
  e->runner_ctx = runner;
}

void acq_set_post_dwell_hook(acq_state_t* e, acq_post_dwell_fn f, void* ctx) noexcept {
  e->post_dwell = f;
  e->post_dwell_ctx = ctx;
}
