// Acquisition engine: searches a stream of cf32 samples for a known periodic reference (one
// period of a repeated burst preamble, or a spreading code) over code phase (every sample lag of
// one period) and Doppler, decides each dwell against a CFAR gate set by the threshold ladder,
// and reports hits as 40-byte records. The burst and continuous creators differ only in how the
// reference is made and how the grid is sized; everything after creation is shared.
//
// Terms: an epoch is one reference period (L samples); a block is D epochs summed coherently by
// the slow-time transform; a tile is one frequency window one epoch rate wide; a coherent dump
// is one complete complex surface; a dwell is the N dumps combined into one decision.
//
// Surface: interp*D*W rows by L columns, row-major. Column m is the circular delay of the
// received period (a period rolled by 17 samples peaks in column 17); row r is a frequency in
// FFT order over a grid of doppler_res_hz/interp (signed index by sn_fftfreq_index).
//
// Every per-tile step runs as a job of tasks f(i, ctx), one per tile, through the engine's job
// runner: serial by default; the continuous engine plugs a worker pool in. Each task writes
// only its own tile's rows, plans and scratch, so results do not depend on the runner.
#pragma once
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "common/sn.hpp"

constexpr uint32_t ACQ_MAX_PEAKS = 64;
// No design point (cn0_dbhz): the burst engine then sizes without a detection target.
constexpr double ACQ_CN0_NONE = NAN;

// One listed peak. 40 bytes, little-endian, no padding.
struct acq_result_t {
  uint64_t doppler_bin;       // native Doppler bin, 0 .. D*W - 1, FFT order (doppler_res_hz)
  uint64_t code_phase;        // delay in samples, 0 .. L - 1
  float peak_mag;             // coherent: |z|; non-coherent: sqrt(sum |z|^2)
  float noise_est;            // the dwell's CFAR reference, amplitude units
  float test_stat;            // the cell's normalised statistic
  float cn0_dbhz;             // C/N0 backed out of the statistic
  uint64_t samples_consumed;  // stream samples consumed when the dwell was decided (its end)
};
static_assert(sizeof(acq_result_t) == 40, "acq_result_t is 40 bytes");

struct acq_state_t;

// ---- creation -------------------------------------------------------------------------

// Burst engine for a preamble of `len` cf32 samples repeated up to `reps` times.
//   fs > 0 finite (Hz); cn0_dbhz finite or NaN (ACQ_CN0_NONE: no design point);
//   doppler_uncertainty >= 0 finite (Hz, one-sided); 0 < pfa < 1; 0 < pd < 1;
//   noise_mode 0 mean, 1 median, 2 min, 3 max; doppler_rate >= 0 finite (Hz/s, 0 = no bound).
// The preamble must be non-empty with a positive, finite energy. Null on any invalid argument,
// on a grid whose sizes overflow or cannot be allocated, or when memory is short.
acq_state_t* acq_create_burst(const cf32* preamble, uint64_t len, uint64_t reps, double fs,
                              double cn0_dbhz, double doppler_uncertainty, double pfa, double pd,
                              uint8_t noise_mode, double doppler_rate) noexcept;
// Stops any worker pool, unmaps the ring, frees everything. Null is a no-op.
void acq_destroy(acq_state_t* e) noexcept;

// ---- streaming ------------------------------------------------------------------------

// Copies input into the ring and processes every complete frame (D*L samples when W < 2, one
// epoch otherwise), writing one record per listed peak. Stops when `capacity` records have
// been written; input not yet copied into the ring is then not consumed. Returns the number of
// records written.
size_t acq_push(acq_state_t* e, const cf32* x, size_t n, acq_result_t* out, size_t capacity) noexcept;
// The same, reporting in *consumed how many input samples entered the ring, so a caller can
// feed the rest again and lose nothing. With whole_dwells set, a frame is processed only while
// at least max_peaks record slots remain (the first frame of a call excepted), so no dwell's
// records are cut short by the capacity.
size_t acq_push_ex(acq_state_t* e, const cf32* x, size_t n, acq_result_t* out, size_t capacity,
                   size_t* consumed, int whole_dwells) noexcept;
// Running state back to its created value: ring emptied, accumulation, looks, epoch index,
// samples_consumed, last-dwell results and the previous-dwell list cleared. Grid, gates,
// reference and configuration stay.
void acq_reset(acq_state_t* e) noexcept;

// ---- configuration --------------------------------------------------------------------

// Pins the grid to W = 1, D coherent epochs (1 .. reps) and N looks (1 .. 256), reruns the
// ladder and clears in-flight state as a reset does. -1 (nothing changed) out of range or
// when the new grid cannot be built.
int acq_configure_search_raw(acq_state_t* e, uint64_t D, uint64_t N) noexcept;
// Peak-list capacity 1 .. ACQ_MAX_PEAKS; forgets held twin candidates. -1 out of range.
int acq_set_max_peaks(acq_state_t* e, uint64_t n) noexcept;
// Carrier frequency coupling code drift to Doppler (0 = uncoupled). -4 for a negative or
// non-finite value (-0.0 is accepted). Not part of the state.
int acq_set_carrier_freq_hz(acq_state_t* e, double carrier_freq_hz) noexcept;
// CFAR reference range over surface cells (inclusive); -1 unless lo <= hi < S. Reset to the
// whole surface by every grid build.
int acq_set_noise_range(acq_state_t* e, uint64_t lo, uint64_t hi) noexcept;

// ---- job runner and post-dwell hook (for the engine types built on this core) ----------

typedef void (*acq_task_fn)(uint64_t i, void* ctx);
// Runs f(0 .. count - 1, ctx), in any order and on any threads, returning when all are done.
typedef void (*acq_job_runner_fn)(void* runner, uint64_t count, acq_task_fn f, void* ctx);
// Null runner: serial on the calling thread.
void acq_set_job_runner(acq_state_t* e, acq_job_runner_fn run, void* runner) noexcept;

// What a decided dwell leaves for the post-dwell step (valid during the hook only).
struct acq_dwell_info {
  const float* values;        // S cells: |z| (N = 1) or accumulated power (N > 1)
  uint64_t cells;             // S
  uint64_t cols;              // L
  float E;                    // reference in the units of the values
  uint32_t n_noncoh;          // N
  uint64_t samples_consumed;
  uint64_t dwell_index;       // decided-dwell counter after this dwell (1 for the first)
  int hit;                    // 1 when the statistic cleared the gate
};
typedef void (*acq_post_dwell_fn)(acq_state_t* e, const acq_dwell_info* d, void* ctx);
// Called after every decided dwell, hit or not, once the counter has been incremented.
void acq_set_post_dwell_hook(acq_state_t* e, acq_post_dwell_fn f, void* ctx) noexcept;

// ---- state ----------------------------------------------------------------------------

// ACQR v4 blob: 64 + 8*ring_cap (+ 4*S when N > 1) + 8*max_peaks (+ 8*W*D*L + 8*D*L when the
// block stores exist) bytes.
size_t acq_state_size(const acq_state_t* e) noexcept;
// Writes the blob; 0, or -4 when cap is too small.
int acq_get_state(const acq_state_t* e, void* dst, size_t cap) noexcept;
// Restores a blob of this configuration; -4 (nothing changed) when it is not one.
int acq_set_state(acq_state_t* e, const void* src, size_t n) noexcept;

// ---- accessors ------------------------------------------------------------------------

uint64_t acq_code_bins(const acq_state_t* e) noexcept;       // L
uint64_t acq_coherent_bins(const acq_state_t* e) noexcept;   // D
uint64_t acq_tiles(const acq_state_t* e) noexcept;           // W
uint32_t acq_n_noncoh(const acq_state_t* e) noexcept;        // N
uint32_t acq_interp(const acq_state_t* e) noexcept;
uint64_t acq_reps(const acq_state_t* e) noexcept;
uint64_t acq_surface_cells(const acq_state_t* e) noexcept;   // S = interp*D*W*L
uint64_t acq_ring_cap(const acq_state_t* e) noexcept;
uint64_t acq_ring_buffered(const acq_state_t* e) noexcept;
uint64_t acq_noise_lo(const acq_state_t* e) noexcept;
uint64_t acq_noise_hi(const acq_state_t* e) noexcept;
uint32_t acq_max_peaks(const acq_state_t* e) noexcept;
uint8_t acq_noise_mode(const acq_state_t* e) noexcept;
uint64_t acq_ref_null(const acq_state_t* e) noexcept;
uint64_t acq_rows_searched(const acq_state_t* e) noexcept;
float acq_threshold(const acq_state_t* e) noexcept;
float acq_eta(const acq_state_t* e) noexcept;
float acq_eta_nc(const acq_state_t* e) noexcept;
double acq_pfa_cell(const acq_state_t* e) noexcept;
double acq_straddle_loss(const acq_state_t* e) noexcept;
double acq_pd_predicted(const acq_state_t* e) noexcept;
double acq_pd_burst(const acq_state_t* e) noexcept;
int acq_underpowered(const acq_state_t* e) noexcept;
double acq_fs(const acq_state_t* e) noexcept;
double acq_cn0_dbhz(const acq_state_t* e) noexcept;
double acq_pd(const acq_state_t* e) noexcept;
double acq_pfa(const acq_state_t* e) noexcept;
double acq_doppler_uncertainty(const acq_state_t* e) noexcept;
double acq_doppler_rate(const acq_state_t* e) noexcept;
double acq_doppler_span_hz(const acq_state_t* e) noexcept;  // f_epoch / 2
double acq_doppler_res_hz(const acq_state_t* e) noexcept;   // f_epoch / D
double acq_psl_db(const acq_state_t* e) noexcept;
double acq_carrier_freq_hz(const acq_state_t* e) noexcept;
uint64_t acq_samples_consumed(const acq_state_t* e) noexcept;
uint64_t acq_dwells(const acq_state_t* e) noexcept;          // decided dwells since reset
uint64_t acq_n_peaks(const acq_state_t* e) noexcept;
uint64_t acq_n_held(const acq_state_t* e) noexcept;
float acq_peak_conc(const acq_state_t* e) noexcept;
// Last decided dwell: strongest cell's native row and column, peak, reference, statistic.
uint64_t acq_last_row(const acq_state_t* e) noexcept;
uint64_t acq_last_col(const acq_state_t* e) noexcept;
float acq_last_peak(const acq_state_t* e) noexcept;
float acq_last_noise(const acq_state_t* e) noexcept;
float acq_last_stat(const acq_state_t* e) noexcept;
// The engine's unit-power reference (L cf32) into out; returns the count written (min(L, m)).
size_t acq_reference(const acq_state_t* e, cf32* out, size_t m) noexcept;
// The complex surface of the last coherent dump (S cells, row-major) into out; returns S, or
// 0 when out is smaller or no dump has been made since the last reset or grid build.
size_t acq_surface_complex(const acq_state_t* e, cf32* out, size_t m) noexcept;

// ---- continuous engine ----------------------------------------------------------------

struct sn_tlm;

// Continuous engine for a spreading code of sf chips (bit 0 of each byte: 0 -> +1.0, 1 -> -1.0)
// at spc samples per chip: L = sf*spc, fs = chip_rate*spc, f_epoch = chip_rate/sf. Always
// window-tiled in frequency (W odd tiles of f_epoch) with D = (code_only_epochs + 1)/2 coherent
// epochs per block, lowered by doppler_rate. symbol_rate (Hz, <= 0: no known clock) is only
// reported. Null on a null or empty code, spc = 0, a non-finite or non-positive chip rate, a
// non-finite cn0_dbhz, the ranges of acq_create_burst, code_only_epochs = 0, a grid whose sizes
// overflow or cannot be allocated, or short memory. With W >= 2 the worker pool starts at the
// machine's processor count.
acq_state_t* acq_create_continuous(const uint8_t* code, uint64_t sf, uint32_t spc, double chip_rate,
                                   double symbol_rate, double cn0_dbhz, double doppler_uncertainty, double pfa,
                                   double pd, uint8_t noise_mode, uint32_t code_only_epochs,
                                   double doppler_rate) noexcept;
// Worker pool resize: stops and joins any pool; n = 1 or W <= 1 runs serially; n <= 0 means the
// active processor count; n - 1 workers are started (those that start are kept). Always 0.
int acq_set_threads(acq_state_t* e, int64_t n) noexcept;
uint32_t acq_threads(const acq_state_t* e) noexcept;  // workers + the caller
// Continuous-engine constants (0 for a burst engine).
uint64_t acq_sf(const acq_state_t* e) noexcept;
uint32_t acq_spc(const acq_state_t* e) noexcept;
double acq_chip_rate(const acq_state_t* e) noexcept;
double acq_symbol_rate(const acq_state_t* e) noexcept;
double acq_epochs_per_symbol(const acq_state_t* e) noexcept;  // f_epoch/symbol_rate, 0 if rate <= 0
uint32_t acq_epoch_index(const acq_state_t* e) noexcept;     // epoch inside the current block

// ---- surfaces, taps, sink and telemetry --------------------------------------------------

// Keep each decided dwell's surface in gate units (the cell statistic; S floats, allocated on
// first use). Off by default; configuration, not state.
void acq_set_keep_surface(acq_state_t* e, int keep) noexcept;
int acq_keep_surface(const acq_state_t* e) noexcept;
// samples_consumed of the dwell the kept surface belongs to (0 until one is kept).
uint64_t acq_surface_at(const acq_state_t* e) noexcept;
// The kept surface (S floats, row-major) into out; S, or 0 when none is kept or m < S.
size_t acq_surface(const acq_state_t* e, float* out, size_t m) noexcept;
// Frequency of each surface row in Hz (S/L values); 0 when m < S/L.
size_t acq_surface_doppler_hz(const acq_state_t* e, double* out, size_t m) noexcept;
// Chip phase of each column (L values), folded into [0, G): G = sf (continuous) or L (burst);
// 0 when m < L.
size_t acq_surface_chip_phase(const acq_state_t* e, double* out, size_t m) noexcept;
// The D block-store values of (tile, every epoch, col) of the last whole block; D, or 0 when
// there is no block store (D >= 2 and W >= 2 only), nothing has been consumed, the current
// block is partial, col >= L, tile >= W or m < D.
size_t acq_block_prompt(const acq_state_t* e, uint64_t tile, uint64_t col, cf32* out, size_t m) noexcept;
// The D*L raw samples of the last whole block in stream order; D*L, or 0 as above.
size_t acq_block_raw(const acq_state_t* e, cf32* out, size_t m) noexcept;
// Surface sink: called on the kept surface of every decim-th decided dwell (decim 0 counts as
// 1) while keep_surface is set: f(ctx, surface, rows = S/L, L, samples_consumed). Null detaches.
typedef void (*acq_surface_sink_fn)(void* ctx, const float* surface, uint64_t rows, uint64_t cols,
                                    uint64_t samples_consumed);
void acq_set_surface_sink(acq_state_t* e, acq_surface_sink_fn f, void* ctx, uint32_t decim) noexcept;
// Registers the ten channels "<prefix>.stat" ... "<prefix>.hit" (prefix "acq" when null) with
// decimation decim and attaches; null tlm detaches. -4 (attachment unchanged) on any refusal.
int acq_set_telemetry(acq_state_t* e, sn_tlm* tlm, const char* prefix, uint32_t decim) noexcept;
