// Search sizing and performance prediction for the acquisition engines. Before an engine
// allocates anything it describes its reference (autocorrelation shape), chooses the grid
// (coherent depth D, window tiles W, non-coherent looks N) and runs the threshold ladder that
// turns the requested false-alarm probability into per-cell gates and a predicted detection
// probability. Setup-time double-precision arithmetic over the detection statistics in
// common/detstat.hpp; nothing here runs per sample, holds state or is shared between calls.
//
// Order of use at creation: acq_ref_desc_burst / acq_ref_desc_continuous, acq_params_burst /
// acq_params_continuous, acq_size_burst / acq_size_continuous, (build buffers for the grid),
// acq_ladder_run, acq_row_mask_fill. After configure_search_raw: acq_ladder_run and
// acq_row_mask_fill again with the pinned grid {D, 1, N, interp}.
//
// Every function is noexcept, allocates only inside the descriptor builders (one transform
// plan and its scratch), and reports bad input by its result (-1 / NaN / false), never by an
// unchecked integer conversion: non-finite rates or uncertainties and grids whose sizes
// overflow are refused.
#pragma once
#include <cstdint>

#include "common/sn.hpp"

// Summary of the reference's periodic autocorrelation R(lag), read by the loss models.
struct acq_ref_desc {
  uint64_t null;    // first autocorrelation null, samples (main-lobe half-width), >= 1
  double rho[4];    // |R(tau)|/R(0) at tau = 1/16, 3/16, 5/16, 7/16 sample
  double rho_bar;   // mean of |R(tau)|/R(0) over tau in [0, 1/2] sample
  double s1, s2;    // sum of u and u^2 over integer lags 1..L-1 with u = |R|/|R(0)| >= 1e-6
  double psl;       // peak sidelobe |R|/|R(0)| over lags null..L-null (linear; 0 if none)
  double psl_db;    // 20 log10(psl); -infinity when psl is 0
};

// Inputs of sizing and of the ladder, fixed at engine creation (build with acq_params_*).
struct acq_search_params {
  uint64_t code_bins;          // L, samples per epoch (reference length), >= 1
  uint64_t reps;               // ceiling on D: burst reps (>= 1); 1 for the continuous engine
  double fs;                   // sample rate, Hz (> 0, finite)
  double f_epoch;              // epoch rate, Hz: fs/L (burst), chip_rate/sf (continuous)
  double cn0_dbhz;             // design C/N0, dB-Hz; NaN = no design point (A = 0)
  double doppler_uncertainty;  // one-sided Doppler half-range, Hz (>= 0, finite)
  double doppler_rate;         // Hz/s (>= 0, finite); 0 = no bound on D
  double pfa;                  // system false-alarm probability, (0, 1)
  double pd;                   // target detection probability, (0, 1)
  int noise_mode;              // 0 mean, 1 median, 2 min, 3 max (the correction needs mean)
  uint32_t code_only_epochs;   // continuous only (D = (x + 1) / 2); ignored by burst sizing
};

// Burst inputs: L = len(preamble), f_epoch = fs / L.
acq_search_params acq_params_burst(uint64_t L, uint64_t reps, double fs, double cn0_dbhz,
                                   double doppler_uncertainty, double pfa, double pd,
                                   int noise_mode, double doppler_rate) noexcept;
// Continuous inputs: L = sf * spc, fs = chip_rate * spc, f_epoch = chip_rate / sf, reps 1.
// A product sf * spc that overflows gives code_bins 0, which sizing refuses.
acq_search_params acq_params_continuous(uint64_t sf, uint32_t spc, double chip_rate,
                                        double cn0_dbhz, double doppler_uncertainty,
                                        double pfa, double pd, int noise_mode,
                                        uint32_t code_only_epochs, double doppler_rate) noexcept;

// A search grid.
struct acq_grid {
  uint64_t D;       // coherent depth, epochs per block, >= 1
  uint64_t W;       // window tiles, odd, >= 1
  uint32_t N;       // non-coherent looks per decision, 1..256
  uint32_t interp;  // slow-time oversampling: 1 when D = 1, else 2
};

// Optional predicate the engine supplies: true when it could allocate every buffer of grid g
// (reference length code_bins). Must be monotone: a grid that fits keeps fitting with smaller
// D. Called only for grids that already pass acq_grid_within_limits.
typedef bool (*acq_grid_fits_fn)(const acq_grid* g, uint64_t code_bins, void* ctx);

// Built-in limits every grid must meet: no product among interp*D*W*L (surface cells), W*D*L
// (block store), D*L, in cf32 bytes, overflows 64 bits or the address space; interp*D and L
// are valid transform lengths (<= INT32_MAX); D*L <= INT32_MAX (the detection statistics
// count coherent samples in int); and the input ring frame (D*L when W < 2, L otherwise) is at
// most 2^28 samples, the ring's largest capacity.
bool acq_grid_within_limits(const acq_grid* g, uint64_t code_bins) noexcept;

// Amplitude SNR A = sqrt(10^(cn0_dbhz/10) / fs); 0 when cn0_dbhz is NaN (no design point).
double acq_amplitude_snr(double cn0_dbhz, double fs) noexcept;

// Reference descriptor of a burst preamble of L cf32 samples (L >= 1). The preamble is scaled
// to unit mean power (by sqrt(L / sum |x|^2), in double); when ref_out is not null the scaled
// reference (L cf32) is written there for the engine. Autocorrelation through the facility's
// double-precision transform, fractional lags from the power spectrum (even L: the Nyquist
// bin contributes P[L/2] cos(pi tau)). Returns 0, or -1 (out untouched) when the preamble is
// null or empty, its energy is not positive and finite, L > INT32_MAX, or memory is short.
int acq_ref_desc_burst(const cf32* preamble, uint64_t L, acq_ref_desc* out,
                       cf32* ref_out) noexcept;

// Descriptor of a spreading code of sf chips (bit 0 of each byte; 1 -> -1.0, 0 -> +1.0) at spc
// samples per chip: null = spc, rho_k = 1 - tau_k/spc, rho_bar = 1 - 0.25/spc (analytic);
// s1, s2, psl measured from the autocorrelation of the repeated-chip reference. Returns 0, or
// -1 for a null or empty code, spc = 0, sf*spc overflowing or above INT32_MAX, or no memory.
int acq_ref_desc_continuous(const uint8_t* code, uint64_t sf, uint32_t spc,
                            acq_ref_desc* out) noexcept;

// Burst grid: N = 1. Uncertainty beyond the native span (f_epoch/2): D = 1 and W odd tiles.
// Otherwise W = 1 and D in [1, cap], cap = reps lowered by doppler_rate to
// max(1, floor(f_epoch / sqrt(2 doppler_rate))) and further to the largest D that passes
// acq_grid_within_limits and fits (when given; searched by bisection, so monotone). No design
// point: D = cap. With one: the first D whose burst-model prediction reaches pd, else the
// best-scoring D when its score is >= pfa, else cap. Returns 0 and fills *out; -1 (out
// untouched) for non-finite or out-of-range inputs, an uncertainty whose tile count overflows,
// or when no grid (not even D = 1) passes the limits and fits. Returns quickly for any reps and
// uncertainty: cost grows with the allocatable cap only when no D reaches pd (see .cpp).
int acq_size_burst(const acq_search_params* p, const acq_ref_desc* ref,
                   acq_grid_fits_fn fits, void* ctx, acq_grid* out) noexcept;

// Continuous grid: D = (code_only_epochs + 1) / 2 lowered by doppler_rate, W odd tiles from
// the uncertainty, N the first look count in [det_n_noncoh, 256) whose prediction (n = D*L)
// reaches pd, else 256. Needs a design point (cn0_dbhz finite). Returns 0, or -1 (out
// untouched) for invalid inputs or a grid that fails the limits or fits (D is not lowered).
int acq_size_continuous(const acq_search_params* p, const acq_ref_desc* ref,
                        acq_grid_fits_fn fits, void* ctx, acq_grid* out) noexcept;

// Threshold ladder results for one grid.
struct acq_ladder {
  uint64_t rows;          // Doppler rows searched: W*D when W >= 2, else D narrowed by unc
  double doppler_res_hz;  // f_epoch / D
  double pfa_cell;        // 1 - (1 - pfa)^(1 / (code_bins * rows))
  double straddle_loss;   // acq_straddle_loss(D, rows, ...)
  float eta;              // det_threshold_rayleigh(pfa_cell), single precision
  float threshold;        // N < 2: eta * 0.7978846f in single precision; else 0
  float eta_nc;           // N >= 2: det_threshold_noncoherent(pfa_cell, N); else 0
  double pd_predicted;    // one dwell wholly inside the signal; NaN without a design point
  double pd_burst;        // burst engine with N = 1: a burst of reps epochs; else NaN
  bool underpowered;      // pd > (pd_burst if a number, else pd_predicted)
};

// Runs the ladder for grid g (burst != 0 for a burst engine: enables pd_burst). The
// predictions use n = D*code_bins*W coherent samples (the W tiles credited as if summed
// coherently), the double-precision gate (eta, or eta_nc for N >= 2), and the mean-reference
// correction with R = D*code_bins*W cells in noise mode mean. Returns 0, or -1 (out
// untouched) for non-finite or out-of-range inputs or a grid outside acq_grid_within_limits.
int acq_ladder_run(const acq_search_params* p, const acq_ref_desc* ref, const acq_grid* g,
                   int burst, acq_ladder* out) noexcept;

// Row mask: true when surface row r (0 .. interp*D*W - 1, FFT order) lies outside the searched
// band, that is W < 2, rows < D and interp*floor((rows - 1)/2) < min(r, interp*D - r).
bool acq_row_masked(const acq_grid* g, uint64_t rows, uint64_t r) noexcept;
// Writes acq_row_masked for every surface row into out (interp*D*W bytes, 1 = masked); every
// cell of a masked row is masked.
void acq_row_mask_fill(const acq_grid* g, uint64_t rows, uint8_t* out) noexcept;

// Mean amplitude derating from grid straddle: slow-time scalloping (D >= 2) x intra-epoch
// rotation over x = min(unc/span or 1, rows/D) x rho_bar; each mean of sinc by Simpson's rule
// with 64 intervals. unc, span in Hz.
double acq_straddle_loss(uint64_t D, uint64_t rows, double unc, double span, uint32_t interp,
                         double rho_bar) noexcept;

// Single-look detection probability with the finite mean-reference correction: E the
// straddled amplitude SNR, A the unstraddled one, n coherent samples, gate the Rayleigh
// amplitude threshold eta, R the reference cells (R <= 1 + sqrt(2/pi)*eta: no correction, plain
// Q_1(sqrt(2n) E, eta)). At E = A = 0 gives the per-cell false-alarm rate of the gate.
double acq_pd_corrected(double E, double A, double n, double gate, double R,
                        const acq_ref_desc* ref) noexcept;

// Arguments of the averaged prediction.
struct acq_pd_args {
  double A;         // unstraddled amplitude SNR (> 0)
  uint64_t D;       // coherent depth (scalloping applies when D >= 2)
  double kappa;     // intra-epoch rotation half-width, 0.5 * min(frac, rows/D) (or W)
  double n;         // coherent samples per look (double: D*L*W may exceed int)
  double gate;      // eta (N = 1) or eta_nc (N >= 2)
  uint32_t N;       // looks (N >= 2: no correction, no burst model)
  uint32_t interp;  // slow-time oversampling
  uint64_t reps;    // burst model over a burst of reps epochs; 0 = off
  double R;         // reference cells for the correction; 0 = no correction
};

// Mean detection probability over the 8 x 8 x 4 straddle points (scalloping, rotation, code
// offset rho_1..4), optionally through the burst model.
double acq_pd_average(const acq_pd_args* a, const acq_ref_desc* ref) noexcept;

// ---- Single-precision dwell test (helpers for the engine's decision; float throughout, in
// the operation order the engine uses).

// Normalised statistic of a cell value v against the reference E: v / E on the coherent path
// (N < 2, v a magnitude), sqrt(v * 2N / E) on the non-coherent path (v an accumulated power);
// 0 when E <= 0.
float acq_dwell_stat(uint32_t N, float v, float E) noexcept;
// The dwell's threshold on that statistic: lad->threshold (N < 2) or lad->eta_nc.
float acq_dwell_threshold(const acq_ladder* lad, uint32_t N) noexcept;
// The pick gate on cell values in the literal form E * threshold (N < 2) or
// eta_nc * eta_nc * E / (2N); +infinity when E <= 0. Rounding can put a value within an ulp
// of it on the other side of the statistic test.
float acq_dwell_gate(const acq_ladder* lad, uint32_t N, float E) noexcept;
// The matched gate: the largest float value whose statistic does not clear the threshold, so
// that v > gate exactly when acq_dwell_stat(N, v, E) > acq_dwell_threshold(lad, N), for every
// finite v >= 0; within a few ulps of acq_dwell_gate. +infinity when E <= 0 (or when no finite
// value clears).
float acq_dwell_gate_matched(const acq_ladder* lad, uint32_t N, float E) noexcept;
