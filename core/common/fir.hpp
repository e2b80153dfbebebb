// Direct-form FIR filter over cf32 samples with complex or real taps. Streaming: the last
// num_taps - 1 inputs are kept in a delay line, so any split of a signal into blocks gives
// exactly the output of one long block. Used by the filter module and the synthesizer.
#pragma once
#include "common/sn.hpp"

struct fir;

// taps: num_taps >= 1 values (copied). Null when taps is null, num_taps is 0 or memory is short.
fir* fir_create(const cf32* taps, size_t num_taps) noexcept;
fir* fir_create_real(const float* taps, size_t num_taps) noexcept;
void fir_destroy(fir* f) noexcept;
void fir_reset(fir* f) noexcept;
// Writes n outputs to y and returns n; 0 (nothing written, state unchanged) when n is 0,
// a pointer is null or the scratch cannot grow.
size_t fir_execute(fir* f, const cf32* x, size_t n, cf32* y) noexcept;
size_t fir_execute_max_out(const fir* f) noexcept;
int fir_is_real(const fir* f) noexcept;
size_t fir_num_taps(const fir* f) noexcept;

// State: "FIR_" v1, payload = delay line (num_taps - 1 cf32, oldest first).
size_t fir_state_size(const fir* f) noexcept;
void fir_get_state(const fir* f, void* dst) noexcept;
int fir_set_state(fir* f, const void* src) noexcept;

namespace sn::detail {
// Kernels, exposed for the variant tests: y[i] = sum_t h[t] s[i+L-1-t] for i < n, where s
// holds n + L - 1 samples. Every variant gives the same bits; fir_kernel_* picks one through
// sn::cpu_use_avx2(). The _avx2 ones may only run where sn::cpu_has_avx2_fma().
void fir_kernel_real_generic(const float* h, size_t L, const cf32* s, size_t n, cf32* y);
void fir_kernel_cplx_generic(const cf32* h, size_t L, const cf32* s, size_t n, cf32* y);
void fir_kernel_real_avx2(const float* h, size_t L, const cf32* s, size_t n, cf32* y);
void fir_kernel_cplx_avx2(const cf32* h, size_t L, const cf32* s, size_t n, cf32* y);
void fir_kernel_real(const float* h, size_t L, const cf32* s, size_t n, cf32* y);
void fir_kernel_cplx(const cf32* h, size_t L, const cf32* s, size_t n, cf32* y);
}  // namespace sn::detail
