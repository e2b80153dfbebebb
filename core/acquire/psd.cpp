/*
 * Turns blocks of complex samples into an averaged power spectrum. psd_create fixes the
 * zero-padded power-of-two transform length, builds the window and its two sums once, and owns a
 * forward plan, three work buffers and a spectrum averager. psd_fold then windows each whole block
 * into the work buffer, transforms it, turns the bins into centred powers and hands them to the
 * averager. psd_read scales the average on the way out, and the state blobs carry only the
 * averager, nested after the estimator's own header.
 */
#include "acquire/psd.hpp"

#include <cmath>

#include "acquire/fft.hpp"
#include "acquire/psd_kernels.hpp"
#include "common/blob.hpp"

namespace {
// 2^30 is the largest power of two not above INT32_MAX, so any nfft the doubling loop in
// psd_create accepts can be planned.
constexpr uint64_t PSD_MAX_NFFT = uint64_t(1) << 30;  // the facility plans lengths up to INT32_MAX
constexpr double PI = 3.14159265358979323846;
}  // namespace

// work holds the windowed block padded with zeros up to nfft, spectrum the transform output, power
// the shifted bin powers passed to avg; sw and sw2 are the sum and sum of squares of the n_fft
// window coefficients.
struct psd_core {
  uint64_t n_fft = 0, nfft = 0;
  double fs = 0.0;
  sn::abuf<float> w;
  double sw = 0.0, sw2 = 0.0;
  fft_plan* plan = nullptr;
  sn::abuf<cf32> work, spectrum;
  sn::abuf<float> power;
  spec_avg* avg = nullptr;
  ~psd_core() {
    fft_plan_destroy(plan);
    spec_avg_destroy(avg);
  }
};

// Sums ((x/2)^k / k!)^2 from k = 0: term carries (x/2)^k / k! and t2 its square, so each step
// costs one multiply and one divide. For x = 0 the first t2 is 0, below the threshold, and the
// result is exactly 1.
double sn::detail::psd_bessel_i0(double x) noexcept {
  const double h = 0.5 * x;
  double term = 1.0, sum = 1.0;
  for (int k = 1; k < 40; ++k) {
    term *= h / k;
    const double t2 = term * term;
    sum += t2;
    if (t2 < 1e-15 * sum) break;
  }
  return sum;
}

void sn::detail::psd_make_window(float* w, uint64_t n, uint32_t window, float beta) noexcept {
  // Handled apart because every formula below divides by n - 1.
  if (n == 1) {
    w[0] = 1.0f;
    return;
  }
  const double den = double(n - 1);
  if (window == PSD_WIN_HANN) {
    // Single precision throughout, so the end points come out exactly 0.
    const float twopi = 6.28318530717958647692f;
    const float fden = float(n - 1);
    for (uint64_t j = 0; j < n; ++j) w[j] = 0.5f - 0.5f * std::cos(twopi * float(j) / fden);
  } else if (window == PSD_WIN_KAISER) {
    // Dividing by I0(beta) makes the centre coefficient (t = 0, r = 1) exactly 1.
    const double i0b = psd_bessel_i0(double(beta));
    for (uint64_t j = 0; j < n; ++j) {
      const double t = 2.0 * double(j) / den - 1.0;
      // t runs from -1 at j = 0 to +1 at j = n - 1; rounding can leave 1 - t*t just below zero
      // near the ends, and the clamp keeps sqrt from giving NaN, so the end coefficients are 1 /
      // I0(beta).
      const double r = 1.0 - t * t;
      w[j] = float(psd_bessel_i0(double(beta) * std::sqrt(r > 0.0 ? r : 0.0)) / i0b);
    }
  } else {
    // Any window code other than Hann or Kaiser takes the four-term Blackman-Harris sum;
    // psd_create lets only PSD_WIN_BLACKMAN_HARRIS through to here.
    for (uint64_t j = 0; j < n; ++j) {
      const double th = 2.0 * PI * double(j) / den;
      w[j] = float(0.35875 - 0.48829 * std::cos(th) + 0.14128 * std::cos(2.0 * th) - 0.01168 * std::cos(3.0 * th));
    }
  }
}

psd_core* psd_create(uint64_t n_fft, double fs, uint32_t window, float beta, uint64_t zero_pad, uint32_t mode,
                     double alpha) noexcept {
  // Written as !(fs > 0.0) so that a NaN rate is rejected too.
  if (n_fft < 2 || !(fs > 0.0) || window > PSD_WIN_BLACKMAN_HARRIS || mode > SPEC_AVG_MIN) return nullptr;
  // zero_pad 0 and 1 both mean no padding.
  const uint64_t zp = zero_pad > 1 ? zero_pad : 1;
  // Comparing zp with PSD_MAX_NFFT / n_fft keeps n_fft * zp from overflowing; e.g. n_fft = 1000,
  // zero_pad = 3 gives want = 3000 and nfft = 4096.
  if (n_fft > PSD_MAX_NFFT || zp > PSD_MAX_NFFT / n_fft) return nullptr;
  const uint64_t want = n_fft * zp;
  uint64_t nfft = 1;
  while (nfft < want) nfft <<= 1;
  // A want above 2^30 doubles past the limit and is refused here.
  if (nfft > PSD_MAX_NFFT) return nullptr;

  auto* p = sn::make<psd_core>();
  if (!p) return nullptr;
  p->n_fft = n_fft;
  p->nfft = nfft;
  p->fs = fs;
  if (!p->w.alloc(n_fft) || !p->work.alloc(nfft) || !p->spectrum.alloc(nfft) || !p->power.alloc(nfft) ||
      !(p->plan = fft_plan_create(nfft, -1)) || !(p->avg = spec_avg_create(nfft, mode, alpha))) {
    delete p;
    return nullptr;
  }
  sn::detail::psd_make_window(p->w.data(), n_fft, window, beta);
  // Summed in double from the float coefficients; psd_read divides by sw^2 and psd_enbw uses both
  // sums.
  for (uint64_t j = 0; j < n_fft; ++j) {
    p->sw += double(p->w[j]);
    p->sw2 += double(p->w[j]) * double(p->w[j]);
  }
  return p;
}

void psd_destroy(psd_core* p) noexcept { delete p; }

// Only the averager is cleared; the window, plan and buffers are kept as they are.
void psd_reset(psd_core* p) noexcept { spec_avg_reset(p->avg); }

uint64_t psd_fold(psd_core* p, const cf32* x, uint64_t count) noexcept {
  const uint64_t n = p->n_fft, nfft = p->nfft;
  const auto& kern = sn::detail::psd_kernels_active();
  // E.g. count = 2500 with n_fft = 1000 folds two blocks and drops the last 500 samples.
  const uint64_t blocks = count / n;
  const float* __restrict w = p->w.data();
  cf32* __restrict y = p->work.data();
  float* __restrict P = p->power.data();
  for (uint64_t b = 0; b < blocks; ++b) {
    const cf32* __restrict xb = x + b * n;
    // The zero padding past n_fft is never written, so it stays zero from allocation.
    for (uint64_t j = 0; j < n; ++j) {
      y[j].re = w[j] * xb[j].re;
      y[j].im = w[j] * xb[j].im;
    }
    // The output goes to a separate buffer, so the transform leaves y, and with it the zero
    // padding, untouched for the next block; asking for nfft bins takes every bin.
    fft_execute(p->plan, y, p->spectrum.data(), nfft);
    // Zero frequency to the middle: bins nfft/2 .. nfft-1 first, then 0 .. nfft/2-1.
    kern.power_shift(p->spectrum.data(), P, nfft);
    spec_avg_update(p->avg, P);
  }
  return blocks;
}

uint64_t psd_read(const psd_core* p, float* out, uint64_t capacity) noexcept {
  if (spec_avg_count(p->avg) == 0) return 0;
  const uint64_t m = capacity < p->nfft ? capacity : p->nfft;
  // The scale is formed in double and narrowed to float once; each average value is then narrowed
  // and multiplied in single precision.
  sn::detail::psd_kernels_active().scale_read(spec_avg_data(p->avg), out, m, float(1.0 / (p->sw * p->sw)));
  return m;
}

uint64_t psd_nfft(const psd_core* p) noexcept { return p->nfft; }
uint64_t psd_n_fft(const psd_core* p) noexcept { return p->n_fft; }
uint64_t psd_blocks(const psd_core* p) noexcept { return spec_avg_count(p->avg); }
const float* psd_window(const psd_core* p) noexcept { return p->w.data(); }
double psd_window_sum(const psd_core* p) noexcept { return p->sw; }
double psd_window_sum_sq(const psd_core* p) noexcept { return p->sw2; }
double psd_enbw(const psd_core* p) noexcept { return double(p->n_fft) * p->sw2 / (p->sw * p->sw); }

size_t psd_state_size(const psd_core* p) noexcept { return sn::BLOB_HEADER + spec_avg_state_size(p->avg); }

void psd_get_state(const psd_core* p, void* dst) noexcept {
  // The averager's blob is written into the space reserved right after this header, where
  // psd_set_state later reads it.
  sn::blob_writer w(dst, "PSD ", 1, psd_state_size(p));
  spec_avg_get_state(p->avg, w.reserve(spec_avg_state_size(p->avg)));
}

// Both headers are checked before anything is written, so psd_set_state can refuse a blob without
// changing any state.
bool psd_check_state(const psd_core* p, const void* src) noexcept {
  sn::blob_reader r(src, "PSD ", 1, psd_state_size(p));
  const uint8_t* inner = r.sub(spec_avg_state_size(p->avg));
  return r.ok() && spec_avg_check_state(p->avg, inner);
}

int psd_set_state(psd_core* p, const void* src) noexcept {
  if (!psd_check_state(p, src)) return SN_EINVAL;
  // The nested blob begins BLOB_HEADER bytes in, matching the reservation made in psd_get_state.
  return spec_avg_set_state(p->avg, static_cast<const uint8_t*>(src) + sn::BLOB_HEADER);
}
