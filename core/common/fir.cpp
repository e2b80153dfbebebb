#include "common/fir.hpp"

#include <cmath>
#include <immintrin.h>

#include "common/blob.hpp"

struct fir {
  sn::abuf<cf32> htaps;   // complex taps, empty for a real-tap filter
  sn::abuf<float> rtaps;  // real taps, empty for a complex-tap filter
  sn::abuf<cf32> delay;   // num_taps - 1 most recent inputs, oldest first
  sn::abuf<cf32> scratch; // delay line followed by the new input; grown on demand
  size_t num_taps = 0;
};

namespace sn::detail {

// Reference kernels: four groups of partial sums over blocks of eight taps, then the
// remaining taps one at a time in tap order.
void fir_kernel_real_ref(const float* h, size_t L, const cf32* s, size_t n, cf32* y) {
  const size_t nb = L / 8;
  for (size_t i = 0; i < n; ++i) {
    const cf32* si = s + i + L - 1;
    float pr[4] = {0, 0, 0, 0}, pi[4] = {0, 0, 0, 0};
    for (size_t b = 0; b < nb; ++b)
      for (size_t k = 0; k < 8; ++k) {
        size_t t = 8 * b + k;
        pr[k & 3] += h[t] * si[-(ptrdiff_t)t].re;
        pi[k & 3] += h[t] * si[-(ptrdiff_t)t].im;
      }
    float ar = (pr[0] + pr[1]) + (pr[2] + pr[3]);
    float ai = (pi[0] + pi[1]) + (pi[2] + pi[3]);
    for (size_t t = 8 * nb; t < L; ++t) {
      ar += h[t] * si[-(ptrdiff_t)t].re;
      ai += h[t] * si[-(ptrdiff_t)t].im;
    }
    y[i] = {ar, ai};
  }
}

void fir_kernel_cplx_ref(const cf32* h, size_t L, const cf32* s, size_t n, cf32* y) {
  const size_t nb = L / 8;
  for (size_t i = 0; i < n; ++i) {
    const cf32* si = s + i + L - 1;
    float pr[4] = {0, 0, 0, 0}, pi[4] = {0, 0, 0, 0};
    for (size_t b = 0; b < nb; ++b)
      for (size_t k = 0; k < 8; ++k) {
        size_t t = 8 * b + k;
        cf32 v = si[-(ptrdiff_t)t];
        pr[k & 3] += h[t].re * v.re - h[t].im * v.im;
        pi[k & 3] += h[t].im * v.re + h[t].re * v.im;
      }
    float ar = (pr[0] + pr[1]) + (pr[2] + pr[3]);
    float ai = (pi[0] + pi[1]) + (pi[2] + pi[3]);
    for (size_t t = 8 * nb; t < L; ++t) {
      cf32 v = si[-(ptrdiff_t)t];
      ar += h[t].re * v.re - h[t].im * v.im;
      ai += h[t].im * v.re + h[t].re * v.im;
    }
    y[i] = {ar, ai};
  }
}

namespace {

// AVX2/FMA kernels vectorise across outputs: each lane owns one output component and
// accumulates its taps in tap order with fused multiply-adds. The scalar tail performs
// the very same operation sequence per output, so an output's bits never depend on where
// it falls in a block (block-split invariance holds exactly).
__attribute__((target("avx2,fma"))) void real_avx2(const float* h, size_t L, const cf32* s, size_t n, cf32* y) {
  const float* sf = reinterpret_cast<const float*>(s);
  float* yf = reinterpret_cast<float*>(y);
  size_t i = 0;
  // 32 outputs (8 vectors of 4 complex) per pass.
  for (; i + 32 <= n; i += 32) {
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0, a7 = a0;
    const float* base = sf + 2 * (i + L - 1);
    for (size_t t = 0; t < L; ++t) {
      const __m256 hv = _mm256_broadcast_ss(h + t);
      const float* p = base - 2 * t;
      a0 = _mm256_fmadd_ps(hv, _mm256_loadu_ps(p + 0), a0);
      a1 = _mm256_fmadd_ps(hv, _mm256_loadu_ps(p + 8), a1);
      a2 = _mm256_fmadd_ps(hv, _mm256_loadu_ps(p + 16), a2);
      a3 = _mm256_fmadd_ps(hv, _mm256_loadu_ps(p + 24), a3);
      a4 = _mm256_fmadd_ps(hv, _mm256_loadu_ps(p + 32), a4);
      a5 = _mm256_fmadd_ps(hv, _mm256_loadu_ps(p + 40), a5);
      a6 = _mm256_fmadd_ps(hv, _mm256_loadu_ps(p + 48), a6);
      a7 = _mm256_fmadd_ps(hv, _mm256_loadu_ps(p + 56), a7);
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
  for (; i + 4 <= n; i += 4) {
    __m256 a0 = _mm256_setzero_ps();
    const float* base = sf + 2 * (i + L - 1);
    for (size_t t = 0; t < L; ++t)
      a0 = _mm256_fmadd_ps(_mm256_broadcast_ss(h + t), _mm256_loadu_ps(base - 2 * t), a0);
    _mm256_storeu_ps(yf + 2 * i, a0);
  }
  for (; i < n; ++i) {
    float ar = 0.f, ai = 0.f;
    const cf32* si = s + i + L - 1;
    for (size_t t = 0; t < L; ++t) {
      ar = std::fmaf(h[t], si[-(ptrdiff_t)t].re, ar);
      ai = std::fmaf(h[t], si[-(ptrdiff_t)t].im, ai);
    }
    y[i] = {ar, ai};
  }
}

// p + (-q.im, +q.re) per complex lane; exact in the product since the sign is +-1.
__attribute__((target("avx2,fma"), always_inline)) inline __m256 combine(__m256 p, __m256 q) {
  const __m256 sign = _mm256_setr_ps(-1.f, 1.f, -1.f, 1.f, -1.f, 1.f, -1.f, 1.f);
  return _mm256_fmadd_ps(sign, _mm256_permute_ps(q, 0xB1), p);
}

// Complex taps: per lane two accumulators, p = sum h.re * s and q = sum h.im * s, combined
// at the end as y.re = p.re - q.im, y.im = p.im + q.re. No shuffles inside the tap loop.
__attribute__((target("avx2,fma"))) void cplx_avx2(const cf32* h, size_t L, const cf32* s, size_t n, cf32* y) {
  const float* sf = reinterpret_cast<const float*>(s);
  const float* hf = reinterpret_cast<const float*>(h);
  float* yf = reinterpret_cast<float*>(y);
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m256 p0 = _mm256_setzero_ps(), p1 = p0, p2 = p0, p3 = p0, q0 = p0, q1 = p0, q2 = p0, q3 = p0;
    const float* base = sf + 2 * (i + L - 1);
    for (size_t t = 0; t < L; ++t) {
      const __m256 hr = _mm256_broadcast_ss(hf + 2 * t);
      const __m256 hi = _mm256_broadcast_ss(hf + 2 * t + 1);
      const float* p = base - 2 * t;
      const __m256 v0 = _mm256_loadu_ps(p + 0), v1 = _mm256_loadu_ps(p + 8);
      const __m256 v2 = _mm256_loadu_ps(p + 16), v3 = _mm256_loadu_ps(p + 24);
      p0 = _mm256_fmadd_ps(hr, v0, p0);
      q0 = _mm256_fmadd_ps(hi, v0, q0);
      p1 = _mm256_fmadd_ps(hr, v1, p1);
      q1 = _mm256_fmadd_ps(hi, v1, q1);
      p2 = _mm256_fmadd_ps(hr, v2, p2);
      q2 = _mm256_fmadd_ps(hi, v2, q2);
      p3 = _mm256_fmadd_ps(hr, v3, p3);
      q3 = _mm256_fmadd_ps(hi, v3, q3);
    }
    float* o = yf + 2 * i;
    _mm256_storeu_ps(o + 0, combine(p0, q0));
    _mm256_storeu_ps(o + 8, combine(p1, q1));
    _mm256_storeu_ps(o + 16, combine(p2, q2));
    _mm256_storeu_ps(o + 24, combine(p3, q3));
  }
  for (; i < n; ++i) {
    float pr = 0.f, pi = 0.f, qr = 0.f, qi = 0.f;
    const cf32* si = s + i + L - 1;
    for (size_t t = 0; t < L; ++t) {
      cf32 v = si[-(ptrdiff_t)t];
      pr = std::fmaf(h[t].re, v.re, pr);
      pi = std::fmaf(h[t].re, v.im, pi);
      qr = std::fmaf(h[t].im, v.re, qr);
      qi = std::fmaf(h[t].im, v.im, qi);
    }
    y[i] = {std::fmaf(-1.f, qi, pr), std::fmaf(1.f, qr, pi)};
  }
}

bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return yes;
}

}  // namespace

void fir_kernel_real(const float* h, size_t L, const cf32* s, size_t n, cf32* y) {
  if (have_avx2()) real_avx2(h, L, s, n, y); else fir_kernel_real_ref(h, L, s, n, y);
}

void fir_kernel_cplx(const cf32* h, size_t L, const cf32* s, size_t n, cf32* y) {
  if (have_avx2()) cplx_avx2(h, L, s, n, y); else fir_kernel_cplx_ref(h, L, s, n, y);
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

size_t fir_execute(fir* f, const cf32* x, size_t n, cf32* y) noexcept {
  if (!f || !x || !y || n == 0) return 0;
  const size_t L = f->num_taps, d = L - 1;
  if (n > SIZE_MAX - d) return 0;
  if (f->scratch.size() < n + d) {
    sn::abuf<cf32> grown;
    if (!grown.alloc(n + d)) return 0;
    f->scratch = std::move(grown);
  }
  cf32* s = f->scratch.data();
  if (d) std::memcpy(s, f->delay.data(), d * sizeof(cf32));
  std::memcpy(s + d, x, n * sizeof(cf32));
  if (f->rtaps.size()) sn::detail::fir_kernel_real(f->rtaps.data(), L, s, n, y);
  else sn::detail::fir_kernel_cplx(f->htaps.data(), L, s, n, y);
  if (d) std::memcpy(f->delay.data(), s + n, d * sizeof(cf32));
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
