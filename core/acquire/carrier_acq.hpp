// Carrier acquisition: a coarse search for a residual carrier that seeds a tracking loop. It
// folds the input into an averaged power spectrum, slides a spectral template across it (by
// default the sinc^2 spectrum of rectangular pulses at the symbol rate) and declares a
// carrier when the best alignment stands far enough above the median alignment; that
// alignment, refined to a fraction of a bin, is the residual frequency. Sequential mode tests
// after every block up to max_n_blocks; fixed-dwell mode tests once, at dwell_target blocks.
#pragma once
#include "common/sn.hpp"

struct carrier_acq;

// sample_rate_hz > 0 and finite; symbol_rate_hz > 0; resolution_hz the bin width wanted
// (<= 0: symbol_rate_hz / 10), which sets n_fft = llround(sample_rate_hz / resolution)
// samples per block (2 when below 3); zero_pad >= 1 and window/beta as for the
// power-spectrum estimator (nfft = smallest power of two >= n_fft * zero_pad); tmpl (nfft
// values, zero frequency at bin nfft/2) or null with tmpl_len 0 for the default template;
// pfa, pd in (0, 1); design_snr >= 0 the per-sample amplitude SNR that sizes dwell_target;
// sequential nonzero to test every block; max_n_blocks the sequential cap (0 acts as 1).
// Null for any argument out of range, an n_fft or nfft beyond 2^30, a template length other
// than 0 or nfft, or when memory or a transform plan cannot be had.
carrier_acq* carrier_acq_create(double sample_rate_hz, double symbol_rate_hz, double resolution_hz,
                                uint32_t zero_pad, uint32_t window, float beta, const float* tmpl,
                                uint64_t tmpl_len, double pfa, double pd, double design_snr, int sequential,
                                uint64_t max_n_blocks) noexcept;
void carrier_acq_destroy(carrier_acq* c) noexcept;
// Back to the created state: spectrum, detector, partial block, counters, decision.
void carrier_acq_reset(carrier_acq* c) noexcept;
// Feeds samples. Ignored once ready or at the block cap (max_n_blocks, or dwell_target in
// fixed-dwell mode); whole blocks are processed straight from x, a remainder is kept for the
// next call, samples past the cap are discarded.
void carrier_acq_steps(carrier_acq* c, const cf32* x, uint64_t count) noexcept;

int carrier_acq_ready(const carrier_acq* c) noexcept;
double carrier_acq_residual_hz(const carrier_acq* c) noexcept;  // valid once ready
uint64_t carrier_acq_n_blocks(const carrier_acq* c) noexcept;
uint64_t carrier_acq_dwell_target(const carrier_acq* c) noexcept;
uint64_t carrier_acq_max_n_blocks(const carrier_acq* c) noexcept;
uint64_t carrier_acq_nfft(const carrier_acq* c) noexcept;
uint64_t carrier_acq_n_fft(const carrier_acq* c) noexcept;
uint64_t carrier_acq_ring_capacity(const carrier_acq* c) noexcept;
const float* carrier_acq_template(const carrier_acq* c) noexcept;  // nfft values

// The per-test gate on the peak-to-median ratio after n_blocks >= 1 averaged blocks:
// 1 + 7.9 * sqrt(-2 ln pfa) * sqrt(sum t^2 / n_blocks) / sum t, rounded to single precision.
float carrier_acq_ratio_threshold(double pfa, double sum_t, double sum_t2, uint64_t n_blocks) noexcept;

// State: "CAQR" v1 = header, uint64 nfft, dwell_target, max_n_blocks, n_blocks, uint8 ready,
// 7 zero bytes, float64 residual_hz, uint64 partial fill, the "PSD " blob, the "DET1" blob,
// n_fft cf32 partial block (184 + 16 * nfft + 8 * ring capacity + 8 * n_fft bytes).
size_t carrier_acq_state_size(const carrier_acq* c) noexcept;
void carrier_acq_get_state(const carrier_acq* c, void* dst) noexcept;
// 0, or -4 with nothing changed: bad header or size, a different nfft, dwell_target or
// max_n_blocks, a partial fill above n_fft, or a rejected nested blob.
int carrier_acq_set_state(carrier_acq* c, const void* src) noexcept;
