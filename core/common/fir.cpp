#include "common/fir.hpp"

#include <algorithm>
#include <cmath>
#include <immintrin.h>

#include "common/blob.hpp"
#include "common/cpu.hpp"

struct fir {
  sn::abuf<cf32> htaps;   // complex taps, empty for a real-tap filter
  sn::abuf<float> rtaps;  // real taps, empty for a complex-tap filter
  sn::abuf<cf32> delay;   // num_taps - 1 most recent inputs, oldest first
  sn::abuf<cf32> scratch; // delay line followed by the new input; grown on demand
  size_t num_taps = 0;
};

namespace sn::detail {

// The order every kernel variant follows, output by output: one accumulator per output
// component, taps visited by residue r = t mod 4 and, within a residue, in chunks of CHUNK
// consecutive t = r + 4m, each chunk in descending m, every product fused into the
// accumulator. The vector kernels below keep this order lane by lane (it is what lets them
// load each input vector once per chunk); the generic kernels spell it out one output at a
// time, so a machine without AVX2 computes the same bits.
constexpr size_t REAL_CHUNK = 4;
constexpr size_t CPLX_CHUNK = 2;

void fir_kernel_real_generic(const float* h, size_t L, const cf32* s, size_t n, cf32* y) {
  for (size_t i = 0; i < n; ++i) {
    float ar = 0.f, ai = 0.f;
    const cf32* si = s + i + L - 1;
    for (size_t r = 0; r < 4 && r < L; ++r) {
      const size_t M = (L - r + 3) / 4;
      for (size_t m0 = 0; m0 < M; m0 += REAL_CHUNK)
        for (size_t m = std::min(M, m0 + REAL_CHUNK); m-- > m0;) {
          const size_t t = r + 4 * m;
          ar = std::fma(h[t], si[-(ptrdiff_t)t].re, ar);
          ai = std::fma(h[t], si[-(ptrdiff_t)t].im, ai);
        }
    }
    y[i] = {ar, ai};
  }
}

// Complex taps: A = sum h.re * s and B = sum h.im * s, combined once per output as
// y.re = A.re - B.im, y.im = A.im + B.re, formed as the vector kernel forms them (a fused
// multiply by -1 or +1; exact, but it also treats NaN operands alike).
void fir_kernel_cplx_generic(const cf32* h, size_t L, const cf32* s, size_t n, cf32* y) {
  for (size_t i = 0; i < n; ++i) {
    float ar = 0.f, ai = 0.f, br = 0.f, bi = 0.f;
    const cf32* si = s + i + L - 1;
    for (size_t r = 0; r < 4 && r < L; ++r) {
      const size_t M = (L - r + 3) / 4;
      for (size_t m0 = 0; m0 < M; m0 += CPLX_CHUNK)
        for (size_t m = std::min(M, m0 + CPLX_CHUNK); m-- > m0;) {
          const size_t t = r + 4 * m;
          const cf32 v = si[-(ptrdiff_t)t];
          ar = std::fma(h[t].re, v.re, ar);
          ai = std::fma(h[t].re, v.im, ai);
          br = std::fma(h[t].im, v.re, br);
          bi = std::fma(h[t].im, v.im, bi);
        }
    }
    y[i] = {std::fma(-1.f, bi, ar), std::fma(1.f, br, ai)};
  }
}

// AVX2/FMA kernels vectorise across outputs: each lane owns one output component and keeps
// a single accumulator. One 256-bit vector holds four samples, so taps four apart read the
// same input vector for neighbouring output blocks, which is why the common order visits taps
// by residue: every input vector of a chunk is loaded once for all its taps.
// Every output (vector lanes and the scalar tail alike) goes through the same sequence of
// fused multiply-adds, so its bits never depend on where it falls in a block and any split of
// a stream reproduces one long call exactly.

#define SN_FMA(acc, hh, vv) acc = _mm256_fmadd_ps(hh, vv, acc)

__attribute__((target("avx2,fma"))) void fir_kernel_real_avx2(const float* h, size_t L, const cf32* s, size_t n, cf32* y) {
  const float* sf = reinterpret_cast<const float*>(s);
  float* yf = reinterpret_cast<float*>(y);
  size_t i = 0;
  // 32 outputs (8 blocks of 4 samples) per pass.
  for (; i + 32 <= n; i += 32) {
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0, a7 = a0;
    for (size_t r = 0; r < 4 && r < L; ++r) {
      const size_t M = (L - r + 3) / 4;
      const float* b = sf + 2 * (i + L - 1 - r);  // block k, tap r + 4m reads b + 8 (k - m)
      size_t m0 = 0;
      for (; m0 + REAL_CHUNK <= M; m0 += REAL_CHUNK) {
        const __m256 h0 = _mm256_broadcast_ss(h + r + 4 * m0), h1 = _mm256_broadcast_ss(h + r + 4 * (m0 + 1));
        const __m256 h2 = _mm256_broadcast_ss(h + r + 4 * (m0 + 2)), h3 = _mm256_broadcast_ss(h + r + 4 * (m0 + 3));
        const float* p = b - 8 * m0;
        __m256 v;
        v = _mm256_loadu_ps(p - 24); SN_FMA(a0, h3, v);
        v = _mm256_loadu_ps(p - 16); SN_FMA(a0, h2, v); SN_FMA(a1, h3, v);
        v = _mm256_loadu_ps(p - 8);  SN_FMA(a0, h1, v); SN_FMA(a1, h2, v); SN_FMA(a2, h3, v);
        v = _mm256_loadu_ps(p + 0);  SN_FMA(a0, h0, v); SN_FMA(a1, h1, v); SN_FMA(a2, h2, v); SN_FMA(a3, h3, v);
        v = _mm256_loadu_ps(p + 8);  SN_FMA(a1, h0, v); SN_FMA(a2, h1, v); SN_FMA(a3, h2, v); SN_FMA(a4, h3, v);
        v = _mm256_loadu_ps(p + 16); SN_FMA(a2, h0, v); SN_FMA(a3, h1, v); SN_FMA(a4, h2, v); SN_FMA(a5, h3, v);
        v = _mm256_loadu_ps(p + 24); SN_FMA(a3, h0, v); SN_FMA(a4, h1, v); SN_FMA(a5, h2, v); SN_FMA(a6, h3, v);
        v = _mm256_loadu_ps(p + 32); SN_FMA(a4, h0, v); SN_FMA(a5, h1, v); SN_FMA(a6, h2, v); SN_FMA(a7, h3, v);
        v = _mm256_loadu_ps(p + 40); SN_FMA(a5, h0, v); SN_FMA(a6, h1, v); SN_FMA(a7, h2, v);
        v = _mm256_loadu_ps(p + 48); SN_FMA(a6, h0, v); SN_FMA(a7, h1, v);
        v = _mm256_loadu_ps(p + 56); SN_FMA(a7, h0, v);
      }
      for (size_t m = M; m-- > m0;) {  // the last, partial chunk
        const __m256 hv = _mm256_broadcast_ss(h + r + 4 * m);
        const float* p = b - 8 * m;
        SN_FMA(a0, hv, _mm256_loadu_ps(p + 0));
        SN_FMA(a1, hv, _mm256_loadu_ps(p + 8));
        SN_FMA(a2, hv, _mm256_loadu_ps(p + 16));
        SN_FMA(a3, hv, _mm256_loadu_ps(p + 24));
        SN_FMA(a4, hv, _mm256_loadu_ps(p + 32));
        SN_FMA(a5, hv, _mm256_loadu_ps(p + 40));
        SN_FMA(a6, hv, _mm256_loadu_ps(p + 48));
        SN_FMA(a7, hv, _mm256_loadu_ps(p + 56));
      }
    }
    float* o = yf + 2 * i;
    _mm256_storeu_ps(o + 0, a0);
    _mm256_storeu_ps(o + 8, a1);
    _mm256_storeu_ps(o + 16, a2);
    _mm256_storeu_ps(o + 24, a3);
    _mm256_storeu_ps(o + 32, a4);
    _mm256_storeu_ps(o + 40, a5);
    _mm256_storeu_ps(o + 48, a6);
    _mm256_storeu_ps(o + 56, a7);
  }
  // Single blocks of 4 outputs, then single outputs, in the same tap order.
  for (; i + 4 <= n; i += 4) {
    __m256 a = _mm256_setzero_ps();
    for (size_t r = 0; r < 4 && r < L; ++r) {
      const size_t M = (L - r + 3) / 4;
      const float* b = sf + 2 * (i + L - 1 - r);
      for (size_t m0 = 0; m0 < M; m0 += REAL_CHUNK)
        for (size_t m = std::min(M, m0 + REAL_CHUNK); m-- > m0;)
          SN_FMA(a, _mm256_broadcast_ss(h + r + 4 * m), _mm256_loadu_ps(b - 8 * m));
    }
    _mm256_storeu_ps(yf + 2 * i, a);
  }
  for (; i < n; ++i) {
    float ar = 0.f, ai = 0.f;
    const cf32* si = s + i + L - 1;
    for (size_t r = 0; r < 4 && r < L; ++r) {
      const size_t M = (L - r + 3) / 4;
      for (size_t m0 = 0; m0 < M; m0 += REAL_CHUNK)
        for (size_t m = std::min(M, m0 + REAL_CHUNK); m-- > m0;) {
          const size_t t = r + 4 * m;
          ar = std::fmaf(h[t], si[-(ptrdiff_t)t].re, ar);
          ai = std::fmaf(h[t], si[-(ptrdiff_t)t].im, ai);
        }
    }
    y[i] = {ar, ai};
  }
}

// Complex taps: the filter is split by the real and imaginary parts of its taps,
// A = sum h.re * s and B = sum h.im * s (one accumulator pair per lane, no shuffles in the tap
// loop), and combined once per output as y.re = A.re - B.im, y.im = A.im + B.re.
namespace {

__attribute__((target("avx2,fma"), always_inline)) inline __m256 cplx_combine(__m256 a, __m256 b) {
  const __m256 sign = _mm256_setr_ps(-1.f, 1.f, -1.f, 1.f, -1.f, 1.f, -1.f, 1.f);
  return _mm256_fmadd_ps(sign, _mm256_permute_ps(b, 0xB1), a);  // exact product: sign is +-1
}

}  // namespace

#define SN_CFMA(k, d) SN_FMA(A##k, hr##d, v); SN_FMA(B##k, hi##d, v)

__attribute__((target("avx2,fma"))) void fir_kernel_cplx_avx2(const cf32* h, size_t L, const cf32* s, size_t n, cf32* y) {
  const float* sf = reinterpret_cast<const float*>(s);
  const float* hf = reinterpret_cast<const float*>(h);
  float* yf = reinterpret_cast<float*>(y);
  size_t i = 0;
  // 20 outputs (5 blocks of 4 samples) per pass: ten accumulators, four tap registers.
  for (; i + 20 <= n; i += 20) {
    __m256 A0 = _mm256_setzero_ps(), A1 = A0, A2 = A0, A3 = A0, A4 = A0;
    __m256 B0 = A0, B1 = A0, B2 = A0, B3 = A0, B4 = A0;
    for (size_t r = 0; r < 4 && r < L; ++r) {
      const size_t M = (L - r + 3) / 4;
      const float* b = sf + 2 * (i + L - 1 - r);
      size_t m0 = 0;
      for (; m0 + CPLX_CHUNK <= M; m0 += CPLX_CHUNK) {
        const size_t t0 = r + 4 * m0, t1 = t0 + 4;
        const __m256 hr0 = _mm256_broadcast_ss(hf + 2 * t0), hi0 = _mm256_broadcast_ss(hf + 2 * t0 + 1);
        const __m256 hr1 = _mm256_broadcast_ss(hf + 2 * t1), hi1 = _mm256_broadcast_ss(hf + 2 * t1 + 1);
        const float* p = b - 8 * m0;
        __m256 v;
        v = _mm256_loadu_ps(p - 8);  SN_CFMA(0, 1);
        v = _mm256_loadu_ps(p + 0);  SN_CFMA(0, 0); SN_CFMA(1, 1);
        v = _mm256_loadu_ps(p + 8);  SN_CFMA(1, 0); SN_CFMA(2, 1);
        v = _mm256_loadu_ps(p + 16); SN_CFMA(2, 0); SN_CFMA(3, 1);
        v = _mm256_loadu_ps(p + 24); SN_CFMA(3, 0); SN_CFMA(4, 1);
        v = _mm256_loadu_ps(p + 32); SN_CFMA(4, 0);
      }
      for (size_t m = M; m-- > m0;) {  // the last, partial chunk
        const size_t t = r + 4 * m;
        const __m256 hr0 = _mm256_broadcast_ss(hf + 2 * t), hi0 = _mm256_broadcast_ss(hf + 2 * t + 1);
        const float* p = b - 8 * m;
        __m256 v;
        v = _mm256_loadu_ps(p + 0);  SN_CFMA(0, 0);
        v = _mm256_loadu_ps(p + 8);  SN_CFMA(1, 0);
        v = _mm256_loadu_ps(p + 16); SN_CFMA(2, 0);
        v = _mm256_loadu_ps(p + 24); SN_CFMA(3, 0);
        v = _mm256_loadu_ps(p + 32); SN_CFMA(4, 0);
      }
    }
    float* o = yf + 2 * i;
    _mm256_storeu_ps(o + 0, cplx_combine(A0, B0));
    _mm256_storeu_ps(o + 8, cplx_combine(A1, B1));
    _mm256_storeu_ps(o + 16, cplx_combine(A2, B2));
    _mm256_storeu_ps(o + 24, cplx_combine(A3, B3));
    _mm256_storeu_ps(o + 32, cplx_combine(A4, B4));
  }
  for (; i + 4 <= n; i += 4) {
    __m256 A0 = _mm256_setzero_ps(), B0 = A0;
    for (size_t r = 0; r < 4 && r < L; ++r) {
      const size_t M = (L - r + 3) / 4;
      const float* b = sf + 2 * (i + L - 1 - r);
      for (size_t m0 = 0; m0 < M; m0 += CPLX_CHUNK)
        for (size_t m = std::min(M, m0 + CPLX_CHUNK); m-- > m0;) {
          const size_t t = r + 4 * m;
          const __m256 hr0 = _mm256_broadcast_ss(hf + 2 * t), hi0 = _mm256_broadcast_ss(hf + 2 * t + 1);
          const __m256 v = _mm256_loadu_ps(b - 8 * m);
          SN_CFMA(0, 0);
        }
    }
    _mm256_storeu_ps(yf + 2 * i, cplx_combine(A0, B0));
  }
  for (; i < n; ++i) {
    float ar = 0.f, ai = 0.f, br = 0.f, bi = 0.f;
    const cf32* si = s + i + L - 1;
    for (size_t r = 0; r < 4 && r < L; ++r) {
      const size_t M = (L - r + 3) / 4;
      for (size_t m0 = 0; m0 < M; m0 += CPLX_CHUNK)
        for (size_t m = std::min(M, m0 + CPLX_CHUNK); m-- > m0;) {
          const size_t t = r + 4 * m;
          const cf32 v = si[-(ptrdiff_t)t];
          ar = std::fmaf(h[t].re, v.re, ar);
          ai = std::fmaf(h[t].re, v.im, ai);
          br = std::fmaf(h[t].im, v.re, br);
          bi = std::fmaf(h[t].im, v.im, bi);
        }
    }
    y[i] = {std::fmaf(-1.f, bi, ar), std::fmaf(1.f, br, ai)};
  }
}

#undef SN_FMA
#undef SN_CFMA

void fir_kernel_real(const float* h, size_t L, const cf32* s, size_t n, cf32* y) {
  if (sn::cpu_use_avx2()) fir_kernel_real_avx2(h, L, s, n, y);
  else fir_kernel_real_generic(h, L, s, n, y);
}

void fir_kernel_cplx(const cf32* h, size_t L, const cf32* s, size_t n, cf32* y) {
  if (sn::cpu_use_avx2()) fir_kernel_cplx_avx2(h, L, s, n, y);
  else fir_kernel_cplx_generic(h, L, s, n, y);
}

}  // namespace sn::detail

namespace {

fir* fir_alloc(size_t num_taps) {
  fir* f = sn::make<fir>();
  if (!f) return nullptr;
  f->num_taps = num_taps;
  if (num_taps > 1 && !f->delay.alloc(num_taps - 1)) {
    delete f;
    return nullptr;
  }
  return f;
}

}  // namespace

fir* fir_create(const cf32* taps, size_t num_taps) noexcept {
  if (!taps || num_taps == 0) return nullptr;
  fir* f = fir_alloc(num_taps);
  if (!f) return nullptr;
  if (!f->htaps.alloc(num_taps)) { delete f; return nullptr; }
  std::memcpy(f->htaps.data(), taps, num_taps * sizeof(cf32));
  return f;
}

fir* fir_create_real(const float* taps, size_t num_taps) noexcept {
  if (!taps || num_taps == 0) return nullptr;
  fir* f = fir_alloc(num_taps);
  if (!f) return nullptr;
  if (!f->rtaps.alloc(num_taps)) { delete f; return nullptr; }
  std::memcpy(f->rtaps.data(), taps, num_taps * sizeof(float));
  return f;
}

void fir_destroy(fir* f) noexcept { delete f; }

void fir_reset(fir* f) noexcept {
  if (f->delay.size()) std::memset(f->delay.data(), 0, f->delay.size() * sizeof(cf32));
}

namespace {

void run_kernel(const fir* f, const cf32* s, size_t n, cf32* y) {
  if (f->rtaps.size()) sn::detail::fir_kernel_real(f->rtaps.data(), f->num_taps, s, n, y);
  else sn::detail::fir_kernel_cplx(f->htaps.data(), f->num_taps, s, n, y);
}

bool grow_scratch(fir* f, size_t need) {
  if (f->scratch.size() >= need) return true;
  sn::abuf<cf32> grown;
  if (!grown.alloc(need)) return false;
  f->scratch = std::move(grown);
  return true;
}

}  // namespace

size_t fir_execute(fir* f, const cf32* x, size_t n, cf32* y) noexcept {
  if (!f || !x || !y || n == 0) return 0;
  const size_t L = f->num_taps, d = L - 1;
  if (n > SIZE_MAX - d) return 0;
  const uintptr_t xa = reinterpret_cast<uintptr_t>(x), ya = reinterpret_cast<uintptr_t>(y);
  const bool overlap = xa < ya + n * sizeof(cf32) && ya < xa + n * sizeof(cf32);
  if (d == 0 || n <= d || overlap) {
    // Whole call through the scratch: the delay line followed by the input.
    if (!grow_scratch(f, n + d)) return 0;
    cf32* s = f->scratch.data();
    if (d) std::memcpy(s, f->delay.data(), d * sizeof(cf32));
    std::memcpy(s + d, x, n * sizeof(cf32));
    run_kernel(f, s, n, y);
    if (d) std::memcpy(f->delay.data(), s + n, d * sizeof(cf32));
    return n;
  }
  // Long call into a separate buffer: only the first d outputs need the delay line, so only
  // they go through the scratch; the rest read the input where it lies (every output is
  // computed the same way on either path).
  if (!grow_scratch(f, 2 * d)) return 0;
  cf32* s = f->scratch.data();
  std::memcpy(s, f->delay.data(), d * sizeof(cf32));
  std::memcpy(s + d, x, d * sizeof(cf32));
  run_kernel(f, s, d, y);
  run_kernel(f, x, n - d, y + d);
  std::memcpy(f->delay.data(), x + n - d, d * sizeof(cf32));
  return n;
}

size_t fir_execute_max_out(const fir*) noexcept { return 0; }
int fir_is_real(const fir* f) noexcept { return f->rtaps.size() ? 1 : 0; }
size_t fir_num_taps(const fir* f) noexcept { return f->num_taps; }

size_t fir_state_size(const fir* f) noexcept { return sn::BLOB_HEADER + 8 * (f->num_taps - 1); }

void fir_get_state(const fir* f, void* dst) noexcept {
  sn::blob_writer w(dst, "FIR_", 1, fir_state_size(f));
  w.bytes(f->delay.data(), f->delay.size() * sizeof(cf32));
}

int fir_set_state(fir* f, const void* src) noexcept {
  sn::blob_reader r(src, "FIR_", 1, fir_state_size(f));
  if (!r.ok()) return SN_EINVAL;
  r.bytes(f->delay.data(), f->delay.size() * sizeof(cf32));
  return r.ok() ? SN_OK : SN_EINVAL;
}
