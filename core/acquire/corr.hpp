// Block correlator: circular cross-correlation of n-sample blocks against a fixed template
// through the transform domain. Spectra of n_avg consecutive blocks are summed before one
// inverse transform, so an output is the coherent sum of n_avg block correlations. The
// template detector owns one.
#pragma once
#include "common/sn.hpp"

struct corr;

// tmpl: n cf32 (n >= 1, copied); n_avg >= 1 blocks per output. Null for a bad argument or
// when memory or a transform plan cannot be had.
corr* corr_create(const cf32* tmpl, uint64_t n, uint64_t n_avg) noexcept;
void corr_destroy(corr* c) noexcept;
// Clears the accumulated spectra.
void corr_reset(corr* c) noexcept;
// Takes one block of n samples. Returns 1 when it completed an output: then
// corr_output(c)[tau] = n * sum_k x[k] * conj(t[k - tau]) (indices mod n), summed over the
// n_avg blocks; the unnormalised inverse transform keeps the factor n. Otherwise 0.
int corr_push(corr* c, const cf32* x) noexcept;
const cf32* corr_output(const corr* c) noexcept;  // n values, valid after corr_push returned 1
uint64_t corr_length(const corr* c) noexcept;
uint64_t corr_pending(const corr* c) noexcept;  // blocks accumulated towards the next output

// State: "CORR" v1 = header, uint64 blocks accumulated, n cf32 accumulator (24 + 8 * n).
size_t corr_state_size(const corr* c) noexcept;
void corr_get_state(const corr* c, void* dst) noexcept;
// 0, or -4 with nothing changed (bad header or size, or an accumulated count >= n_avg).
int corr_set_state(corr* c, const void* src) noexcept;
bool corr_check_state(const corr* c, const void* src) noexcept;
