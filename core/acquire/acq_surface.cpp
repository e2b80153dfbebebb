// What the engine exposes besides its records: the kept surface in gate units, the surface
// axes, the block taps, the surface sink and the telemetry channels of every decided dwell.
#include <algorithm>
#include <cmath>

#include "acquire/acq_internal.hpp"

using namespace sn::detail;

namespace {

// Order must match the ten values built in acq_post_dwell_step; sn_tlm_attach receives this list.
constexpr const char* kLeaves[10] = {"stat", "gate", "noise", "peak", "row", "col", "n_peaks", "n_held", "conc", "hit"};

// Block taps are readable only when the block store exists, samples have been consumed and epoch
// is back at 0.
bool block_ready(const acq_state_t* e) {
  const acq_bufs& b = *e->b;
  return b.block.size() != 0 && e->samples_consumed != 0 && e->epoch == 0;
}

}  // namespace

namespace sn::detail {

// Runs after each decided dwell. The kept buffer is allocated on first use; if that fails, the
// surface is skipped but telemetry is still published.
void acq_post_dwell_step(acq_state_t* e, const acq_dwell_info* d) noexcept {
  acq_bufs& b = *e->b;
  if (e->keep_surface && (b.kept.size() == b.S || b.kept.alloc(b.S))) {
    // Every cell's statistic, so the gate is a flat plane on it.
    float* k = b.kept.data();
    for (uint64_t i = 0; i < d->cells; ++i) k[i] = acq_dwell_stat(d->n_noncoh, d->values[i], d->E);
    e->surface_at = d->samples_consumed;
    // Decimation 0 counts as 1, so every dwell reaches the sink; rows are cells / cols.
    if (e->sink && d->dwell_index % std::max<uint32_t>(e->sink_decim, 1) == 0)
      e->sink(e->sink_ctx, k, d->cells / d->cols, d->cols, d->samples_consumed);
  }
  if (e->tlm.ctx) {
    // A single look is gated on threshold, a non-coherent search on eta_nc.
    const double gate = b.g.N < 2 ? double(b.lad.threshold) : double(b.lad.eta_nc);
    const double v[10] = {double(e->last_stat), gate, double(e->last_noise), double(e->last_peak),
                          double(e->last_row), double(e->last_col), double(e->n_peaks), double(e->n_held),
                          double(e->peak_conc), d->hit ? 1.0 : 0.0};
    sn_tlm_publish_all(e->tlm, v);
  }
}

}  // namespace sn::detail

void acq_set_keep_surface(acq_state_t* e, int keep) noexcept { e->keep_surface = keep != 0; }
int acq_keep_surface(const acq_state_t* e) noexcept { return e->keep_surface; }
uint64_t acq_surface_at(const acq_state_t* e) noexcept { return e->surface_at; }

size_t acq_surface(const acq_state_t* e, float* out, size_t m) noexcept {
  const acq_bufs& b = *e->b;
  // surface_at 0 means no surface has been kept yet.
  if (!out || e->surface_at == 0 || b.kept.size() != b.S || m < b.S) return 0;
  std::memcpy(out, b.kept.data(), b.S * sizeof(float));
  return b.S;
}

size_t acq_surface_doppler_hz(const acq_state_t* e, double* out, size_t m) noexcept {
  const acq_bufs& b = *e->b;
  const uint64_t R = b.rows;
  if (!out || m < R) return 0;
  // Rows are in FFT order via sn_fftfreq_index, spaced by the Doppler resolution divided by the
  // interpolation factor.
  const double step = b.lad.doppler_res_hz / double(b.g.interp);
  for (uint64_t r = 0; r < R; ++r) out[r] = double(sn_fftfreq_index(r, R)) * step;
  return R;
}

size_t acq_surface_chip_phase(const acq_state_t* e, double* out, size_t m) noexcept {
  const uint64_t L = e->params.code_bins;
  if (!out || m < L) return 0;
  // Burst mode uses G = L and one sample per chip, so column c maps to (L - c) mod L: with L = 8,
  // c = 0 gives 0 and c = 1 gives 7.
  const double G = e->burst ? double(L) : double(e->sf);
  const double spc = e->burst ? 1.0 : double(e->spc);
  for (uint64_t c = 0; c < L; ++c) {
    double v = std::fmod(G - double(c) / spc, G);
    // Guards keep the value in [0, G) against fmod rounding.
    if (v < 0) v += G;
    if (v >= G) v -= G;
    out[c] = v;
  }
  return L;
}

size_t acq_block_prompt(const acq_state_t* e, uint64_t tile, uint64_t col, cf32* out, size_t m) noexcept {
  const acq_bufs& b = *e->b;
  const uint64_t L = e->params.code_bins, D = b.g.D;
  if (!out || !block_ready(e) || col >= L || tile >= b.g.W || m < D) return 0;
  // Block is tile-major, each tile D rows of L columns; the prompt is column col read down all D
  // rows.
  const cf32* blk = b.block.data() + tile * D * L;
  for (uint64_t j = 0; j < D; ++j) out[j] = blk[j * L + col];
  return D;
}

size_t acq_block_raw(const acq_state_t* e, cf32* out, size_t m) noexcept {
  const acq_bufs& b = *e->b;
  if (!out || !block_ready(e) || m < b.raw.size()) return 0;
  std::memcpy(out, b.raw.data(), b.raw.size() * sizeof(cf32));
  return b.raw.size();
}

void acq_set_surface_sink(acq_state_t* e, acq_surface_sink_fn f, void* ctx, uint32_t decim) noexcept {
  e->sink = f;
  // The context is dropped when no sink is set.
  e->sink_ctx = f ? ctx : nullptr;
  e->sink_decim = decim;
}

int acq_set_telemetry(acq_state_t* e, sn_tlm* tlm, const char* prefix, uint32_t decim) noexcept {
  return sn_tlm_attach(&e->tlm, tlm, prefix, "acq", kLeaves, decim);
}
