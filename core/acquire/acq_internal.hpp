// The acquisition engine's record and the helpers its source files share. Private to the
// engine: other code uses the functions of acq_core.hpp.
#pragma once
#include <array>
#include <memory>
#include <vector>

#include "acquire/acq_core.hpp"
#include "acquire/acq_sizing.hpp"
#include "acquire/fft.hpp"
#include "common/mring.hpp"
#include "common/telemetry.hpp"

struct acq_pool;

namespace sn::detail {

struct plan_deleter {
  void operator()(fft_plan* p) const noexcept { fft_plan_destroy(p); }
};
using plan_ptr = std::unique_ptr<fft_plan, plan_deleter>;

struct cols_deleter {
  void operator()(fft_cols_plan* p) const noexcept { fft_cols_plan_destroy(p); }
};
using cols_ptr = std::unique_ptr<fft_cols_plan, cols_deleter>;

struct ring_deleter {
  void operator()(mring* r) const noexcept { mring_destroy(r); }
};
using ring_ptr = std::unique_ptr<mring, ring_deleter>;

// Per-tile partial results of a decision pass.
struct acq_partial {
  float stat;      // tile mean, min or max (fast path only)
  uint64_t best;   // index of the tile's strongest unmasked cell, kNone when every cell is masked
};
constexpr uint64_t kNone = ~uint64_t(0);

// Per-tile plans and scratch: a tile task touches only its own.
struct acq_tile {
  plan_ptr inv;         // inverse correlation transform, length L (tile path)
  abuf<cf32> product;   // L cf32 (tile path)
  plan_ptr slow;        // slow-time transform, interp*D points (tile path with D >= 2)
  abuf<cf32> staging;   // 64*interp*D cf32 (tile path with D >= 2)
  std::vector<uint64_t> rowmap;  // interp*D entries (tile path with D >= 2)
  std::vector<float> twiddle;    // slow-time DFT e^{-2 pi i j e / P}: P*D re then P*D im (D >= 2)
};

// Everything that depends on the grid: built whole for a new grid and swapped in only when
// every allocation succeeded, so a failed rebuild leaves the old grid in force.
struct acq_bufs {
  acq_grid g{};
  acq_ladder lad{};
  uint64_t P = 1;        // slow-time points interp*D
  uint64_t rows = 1;     // surface rows P*W
  uint64_t S = 0;        // surface cells rows*L
  uint64_t native = 0;   // D*L*W
  uint64_t frame = 0;    // samples per processing step
  uint64_t tile_cells = 0;  // S/W
  bool base_masked = false;  // some cell lies outside the searched band

  // Single-tile path.
  plan_ptr fwd;          // forward, length L
  plan_ptr inv;          // inverse, length L
  plan_ptr slow;         // forward, length P (P > 1)
  cols_ptr slow_cols;    // the same down all L columns at once, when it gives the same bits
  abuf<cf32> staging;    // 64*P cf32: 32 columns in, 32 out
  abuf<cf32> product;    // L cf32: a row times the conjugated reference, before its inverse
  // Tile path.
  abuf<cf32> spectrum;   // L cf32, the epoch's forward transform
  std::vector<acq_tile> tiles;
  abuf<cf32> block;      // W*D*L (tile path, D >= 2)
  abuf<cf32> raw;        // D*L (tile path, D >= 2)

  abuf<cf32> surface;    // S
  abuf<float> mag;       // S, |z| (N = 1)
  abuf<float> scratch;   // S, median copy
  abuf<float> acc;       // S, power accumulator (N > 1)
  abuf<uint8_t> base_mask;  // S
  abuf<uint8_t> work_mask;  // S
  abuf<acq_partial> partials;  // W
  abuf<float> kept;      // S, the kept surface in gate units (allocated on first use)
};

struct acq_pick {
  uint64_t row, col;
  float value, reserved;
};
struct acq_prev {
  int32_t doppler_bin, code_phase;
};

}  // namespace sn::detail

struct acq_state_t {
  // Configuration and sizing inputs.
  acq_search_params params{};
  acq_ref_desc desc{};
  bool burst = true;
  uint8_t noise_mode = 0;
  double carrier_freq_hz = 0.0;
  sn::abuf<cf32> ref;        // L, unit mean power (burst) or +-1 chips
  sn::abuf<cf32> ref_conj;   // L, conjugated reference spectrum

  sn::detail::ring_ptr ring;
  std::unique_ptr<sn::detail::acq_bufs> b;

  acq_job_runner_fn runner = nullptr;
  void* runner_ctx = nullptr;
  acq_post_dwell_fn post_dwell = nullptr;
  void* post_dwell_ctx = nullptr;

  // CFAR and peak list.
  uint64_t noise_lo = 0, noise_hi = 0;
  uint32_t max_peaks = 1;
  std::array<sn::detail::acq_pick, ACQ_MAX_PEAKS> picks{};
  std::array<sn::detail::acq_prev, ACQ_MAX_PEAKS> prev{};
  uint32_t n_prev = 0;
  bool work_mask_dirty = false;  // working mask differs from the base mask this decision

  // Running state.
  uint64_t samples_consumed = 0;
  uint32_t epoch = 0;     // epoch index inside the current block (tile path, D >= 2)
  uint32_t looks = 0;     // coherent dumps accumulated (N > 1)
  uint64_t dwells = 0;    // decided dwells
  bool have_dump = false;

  // Last decided dwell.
  uint64_t n_peaks = 0, n_held = 0;
  float peak_conc = 0.f;
  uint64_t last_row = 0, last_col = 0;
  float last_peak = 0.f, last_noise = 0.f, last_stat = 0.f;

  // Continuous engine constants (zero for a burst engine).
  uint64_t sf = 0;
  uint32_t spc = 0;
  double chip_rate = 0.0, symbol_rate = 0.0;

  // Post-dwell outputs: configuration, not state.
  int keep_surface = 0;
  uint64_t surface_at = 0;
  acq_surface_sink_fn sink = nullptr;
  void* sink_ctx = nullptr;
  uint32_t sink_decim = 1;
  sn_tlm_attachment<10> tlm{};

  // Worker pool (continuous engine with W >= 2). Declared last so that it is stopped and
  // joined before anything its workers could touch is freed.
  struct pool_deleter {
    void operator()(acq_pool* p) const noexcept;
  };
  std::unique_ptr<acq_pool, pool_deleter> pool;
};

namespace sn::detail {

// Runs f over count tasks through the engine's runner (serial when none).
inline void acq_run(acq_state_t* e, uint64_t count, acq_task_fn f, void* ctx) {
  if (e->runner && count > 1) {
    e->runner(e->runner_ctx, count, f, ctx);
  } else {
    for (uint64_t i = 0; i < count; ++i) f(i, ctx);
  }
}

// Builds every buffer and plan of grid g for engine e (the ring is not touched).
std::unique_ptr<acq_bufs> acq_build_bufs(const acq_state_t* e, const acq_grid& g) noexcept;
// Total bytes the buffers of grid g would take (for the sizing's fits predicate).
double acq_grid_bytes(const acq_grid& g, uint64_t L) noexcept;
// Clears running state (not the ring mapping); the ring positions go back to 0.
void acq_clear_running(acq_state_t* e) noexcept;
// The per-tile pass over a coherent dump: magnitudes (N = 1) or power accumulation (N > 1),
// and when the dump completes a dwell the tile's partial statistic and strongest unmasked cell.
struct acq_pass {
  const uint8_t* mask;  // null: no cell masked
  bool accumulate;      // N > 1: add |z|^2 into the accumulator
  bool decide;          // this dump completes a dwell
  bool fast;            // whole-surface reference from the tile partials
};
acq_pass acq_pass_begin(acq_state_t* e) noexcept;
// Tile t of the pass (a task: touches only tile t's cells and partial record).
void acq_tile_pass(acq_state_t* e, const acq_pass& c, uint64_t t) noexcept;
// After the pass: count the look, or decide the dwell and emit records into out[*written ..].
void acq_pass_end(acq_state_t* e, const acq_pass& c, acq_result_t* out, size_t capacity, size_t* written) noexcept;
// The whole decision cycle after a coherent dump: the pass as a job over the tiles, then the end.
void acq_after_dump(acq_state_t* e, acq_result_t* out, size_t capacity, size_t* written) noexcept;

// Block stores, per-tile slow-time plans, staging and row maps of a tile grid with D >= 2.
bool acq_build_block_stores(acq_bufs& b, uint64_t L) noexcept;
// Slow-time transform of one tile's block by direct DFT: out row rowmap[j] (of `surf`, L
// columns each) = sum over e < D of blk[e*L + c] * e^{-2 pi i j e / P}, the zero padding to P
// points skipped. Works on 256-column chunks through scratch (2*(D+1)*256 floats).
void acq_slow_dft(const cf32* blk, uint64_t D, uint64_t P, uint64_t L, const float* twiddle,
                  const uint64_t* rowmap, float* scratch, cf32* surf) noexcept;
// The kernel's builds: avx2 = 0 the generic loops, 1 the AVX2 build when this processor has
// it (else generic). acq_slow_dft uses the AVX2 build when the shared CPU check allows it.
void acq_slow_dft_variant(int avx2, const cf32* blk, uint64_t D, uint64_t P, uint64_t L, const float* twiddle,
                          const uint64_t* rowmap, float* scratch, cf32* surf) noexcept;
bool acq_slow_dft_avx2_usable() noexcept;
// The product buffer and inverse plan a tile task runs on. Plans made alike compute alike, so
// any choice gives the same values; what is chosen keeps scratch in cache: serially, the first
// tile's for every tile; in the worker pool, one per participating thread; under any other
// runner, the tile's own.
acq_tile& acq_tile_scratch(acq_state_t* e, uint64_t t) noexcept;
// Tile path with D >= 2, one epoch at x: the tiles' correlations into the block store and, when
// the block completes, the slow-time transforms and the decision (acq_continuous.cpp).
void acq_tile_block_frame(acq_state_t* e, const cf32* x, acq_result_t* out, size_t capacity,
                          size_t* written) noexcept;
// True when the tile alias of a pick is resolved (D >= 2, W >= 2, raw block store present).
bool acq_alias_applies(const acq_state_t* e) noexcept;
// The pick's doppler_bin after choosing among f + K*fs/L, K = -1, 0, +1, by the raw block's
// correlation at the drift-corrected delay with the carrier removed.
uint64_t acq_resolve_tile_alias(const acq_state_t* e, uint64_t native_row, uint64_t code_phase) noexcept;
// Kept surface, surface sink and telemetry after every decided dwell (acq_surface.cpp).
void acq_post_dwell_step(acq_state_t* e, const acq_dwell_info* d) noexcept;

}  // namespace sn::detail
