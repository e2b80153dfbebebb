// Power-spectrum estimator: a windowed, zero-padded periodogram of fixed-length blocks,
// folded into a spectrum averager. The carrier search reads its average with the zero
// frequency in the middle (bin nfft/2), so a template centred there slides across it.
#pragma once
#include "acquire/psd_avg.hpp"
#include "common/sn.hpp"

enum { PSD_WIN_HANN = 0, PSD_WIN_KAISER = 1, PSD_WIN_BLACKMAN_HARRIS = 2 };

struct psd_core;

// n_fft >= 2 samples per block; fs > 0 the sample rate in Hz (kept for the caller's bin
// width fs/nfft); window one of PSD_WIN_*; beta the Kaiser shape (ignored by the others);
// the transform length nfft is the smallest power of two >= n_fft * max(zero_pad, 1); mode
// and alpha configure the averager (SPEC_AVG_*). Null for an argument out of range, an nfft
// beyond what the transform facility plans (2^30), or when memory is short.
psd_core* psd_create(uint64_t n_fft, double fs, uint32_t window, float beta, uint64_t zero_pad, uint32_t mode,
                     double alpha) noexcept;
void psd_destroy(psd_core* p) noexcept;
// Clears the average and its update count.
void psd_reset(psd_core* p) noexcept;
// Folds floor(count / n_fft) whole blocks of x; a remainder is ignored. Returns the blocks.
uint64_t psd_fold(psd_core* p, const cf32* x, uint64_t count) noexcept;
// Writes min(nfft, capacity) bins of the average scaled by 1/(sum w)^2 in single precision
// (float(avg) * float(1/(sum w)^2)), zero frequency at bin nfft/2; returns that count. Writes nothing and returns 0
// before the first block.
uint64_t psd_read(const psd_core* p, float* out, uint64_t capacity) noexcept;

uint64_t psd_nfft(const psd_core* p) noexcept;
uint64_t psd_n_fft(const psd_core* p) noexcept;
uint64_t psd_blocks(const psd_core* p) noexcept;  // averager updates since create or reset
const float* psd_window(const psd_core* p) noexcept;  // n_fft coefficients
double psd_window_sum(const psd_core* p) noexcept;     // sum w
double psd_window_sum_sq(const psd_core* p) noexcept;  // sum w^2
double psd_enbw(const psd_core* p) noexcept;           // n_fft * sum w^2 / (sum w)^2, in bins

// State: "PSD " v1 = header, then the averager's "ATRC" blob (16 + 24 + 8 * nfft bytes).
size_t psd_state_size(const psd_core* p) noexcept;
void psd_get_state(const psd_core* p, void* dst) noexcept;
int psd_set_state(psd_core* p, const void* src) noexcept;  // 0, or -4 with nothing changed
bool psd_check_state(const psd_core* p, const void* src) noexcept;

namespace sn::detail {
// The window coefficients for n >= 1 (n = 1 gives one coefficient 1).
void psd_make_window(float* w, uint64_t n, uint32_t window, float beta) noexcept;
// I0 by its power series: terms added until one falls below 1e-15 of the sum, at most 40.
double psd_bessel_i0(double x) noexcept;
}  // namespace sn::detail
