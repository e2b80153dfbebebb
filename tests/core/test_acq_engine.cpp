// Acquisition engine core: the surface against a direct double-precision evaluation of its
// definition (slow-time DFT of zero-padded epochs, circular correlation with the reference) on
// both paths, the Doppler fold, the capacity contract and what a call consumed, look
// accumulation, grid pinning that fails without changing anything, restores that are refused
// without changing anything, and no allocation inside acq_push.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "acquire/acq_core.hpp"

// ---- allocation counter: every heap entry point of this test binary goes through here ----
// (not under AddressSanitizer, which owns the allocator itself; the count test is skipped there)
#if defined(__SANITIZE_ADDRESS__)
#define SN_COUNT_ALLOCS 0
#else
#define SN_COUNT_ALLOCS 1
#endif
namespace {
thread_local bool g_counting = false;
std::atomic<long> g_allocs{0};
}  // namespace
#if SN_COUNT_ALLOCS
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void* malloc(size_t n) {
  if (g_counting) ++g_allocs;
  return __libc_malloc(n);
}
void* calloc(size_t a, size_t b) {
  if (g_counting) ++g_allocs;
  return __libc_calloc(a, b);
}
void* realloc(void* p, size_t n) {
  if (g_counting) ++g_allocs;
  return __libc_realloc(p, n);
}
void* aligned_alloc(size_t al, size_t n) {
  if (g_counting) ++g_allocs;
  return __libc_memalign(al, n);
}
void* memalign(size_t al, size_t n) {
  if (g_counting) ++g_allocs;
  return __libc_memalign(al, n);
}
int posix_memalign(void** p, size_t al, size_t n) {
  if (g_counting) ++g_allocs;
  *p = __libc_memalign(al, n);
  return *p ? 0 : 12;
}
}
#endif

namespace {

using cd = std::complex<double>;

struct EngineDeleter {
  void operator()(acq_state_t* e) const { acq_destroy(e); }
};
using Engine = std::unique_ptr<acq_state_t, EngineDeleter>;

// 31-chip m-sequence (x^5 + x^2 + 1), chips 0/1 mapped to +1/-1, spc samples per chip.
std::vector<cf32> mseq31(int spc) {
  std::vector<cf32> out;
  unsigned s = 0x1f;
  for (int i = 0; i < 31; ++i) {
    const unsigned bit = s & 1u;
    const unsigned fb = (s ^ (s >> 2)) & 1u;
    s = (s >> 1) | (fb << 4);
    for (int k = 0; k < spc; ++k) out.push_back({bit ? -1.f : 1.f, 0.f});
  }
  return out;
}

// `periods` periods of p rolled by `roll` samples, with a carrier of f cycles per sample and
// complex Gaussian noise of standard deviation sigma per component.
std::vector<cf32> stream(const std::vector<cf32>& p, int periods, int roll, double f, double sigma,
                         unsigned seed) {
  const size_t L = p.size();
  std::mt19937_64 g(seed);
  std::normal_distribution<double> nd(0.0, sigma);
  std::vector<cf32> x(L * periods);
  for (size_t i = 0; i < x.size(); ++i) {
    const cf32 v = p[(i + L - roll % L) % L];
    const cd c = cd(v.re, v.im) * std::polar(1.0, 2 * M_PI * f * double(i));
    x[i] = {float(c.real() + (sigma > 0 ? nd(g) : 0.0)), float(c.imag() + (sigma > 0 ? nd(g) : 0.0))};
  }
  return x;
}

Engine burst(const std::vector<cf32>& p, uint64_t reps, double fs, double cn0, double unc,
             uint8_t mode = 0) {
  return Engine(acq_create_burst(p.data(), p.size(), reps, fs, cn0, unc, 1e-3, 0.9, mode, 0.0));
}

// The surface straight from its definition, in double: row r of interp*D*W rows is the
// slow-time DFT (zero-padded to P = interp*D points) over the D epochs of the circular
// correlation with the reference shifted by the tile's k epoch-rate bins, times L (the
// correlation's inverse transform does not scale).
std::vector<cd> direct_surface(const std::vector<cf32>& x, const std::vector<cf32>& ref, uint64_t D,
                               uint64_t W, uint32_t interp) {
  const size_t L = ref.size(), P = interp * D;
  std::vector<cd> s(P * W * L);
  for (uint64_t t = 0; t < W; ++t) {
    const int64_t k = t > (W - 1) / 2 ? int64_t(t) - int64_t(W) : int64_t(t);
    for (size_t m = 0; m < L; ++m) {
      std::vector<cd> per_epoch(D);
      for (uint64_t j = 0; j < D; ++j) {
        cd acc = 0;
        for (size_t n = 0; n < L; ++n) {
          const cf32 a = x[j * L + n], r = ref[(n + L - m) % L];
          // Moving the spectrum down by k bins is mixing by e^{-2 pi i k n / L}.
          acc += cd(a.re, a.im) * std::conj(cd(r.re, r.im)) * std::polar(1.0, -2 * M_PI * double(k) * double(n) / double(L));
        }
        per_epoch[j] = acc;
      }
      for (size_t r = 0; r < P; ++r) {
        cd y = 0;
        for (uint64_t j = 0; j < D; ++j) y += per_epoch[j] * std::polar(1.0, -2 * M_PI * double(r * j) / double(P));
        const size_t row = W >= 2 ? t : r;
        s[row * L + m] = y * double(L);  // unnormalised inverse transform: L times the sum
      }
    }
  }
  return s;
}

void expect_surface_matches(acq_state_t* e, const std::vector<cf32>& x) {
  const uint64_t L = acq_code_bins(e), D = acq_coherent_bins(e), W = acq_tiles(e);
  std::vector<cf32> ref(L);
  ASSERT_EQ(acq_reference(e, ref.data(), L), L);
  const auto want = direct_surface(x, ref, D, W, acq_interp(e));
  std::vector<cf32> got(acq_surface_cells(e));
  ASSERT_EQ(acq_surface_complex(e, got.data(), got.size()), want.size());
  double peak = 0, worst = 0;
  for (auto& w : want) peak = std::max(peak, std::abs(w));
  size_t at = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    const double d = std::abs(cd(got[i].re, got[i].im) - want[i]);
    if (d > worst) {
      worst = d;
      at = i;
    }
  }
  EXPECT_LT(worst, 2e-5 * peak) << "cell " << at << " got " << got[at].re << "," << got[at].im
                                << " want " << want[at] << " (peak " << peak << ")";
}

TEST(AcqEngine, SurfaceEqualsItsDefinitionOnTheSingleTilePath) {
  const auto p = mseq31(2);  // L = 62
  for (uint64_t D : {1, 3, 5}) {
    Engine e = burst(p, 8, 1.0, ACQ_CN0_NONE, 0.0);
    ASSERT_TRUE(e);
    ASSERT_EQ(acq_configure_search_raw(e.get(), D, 1), SN_OK);
    const auto x = stream(p, int(D), 9, 0.3 / 62.0 / double(D), 0.5, 7 + unsigned(D));
    std::vector<acq_result_t> out(64);
    acq_push(e.get(), x.data(), x.size(), out.data(), out.size());
    SCOPED_TRACE(D);
    expect_surface_matches(e.get(), x);
  }
}

TEST(AcqEngine, SurfaceEqualsItsDefinitionOnTheTilePath) {
  const auto p = mseq31(2);
  Engine e = burst(p, 1, 62.0, ACQ_CN0_NONE, 2.2);  // span 0.5 Hz: W = 5 tiles of 1 Hz
  ASSERT_TRUE(e);
  ASSERT_EQ(acq_tiles(e.get()), 5u);
  ASSERT_EQ(acq_coherent_bins(e.get()), 1u);
  const auto x = stream(p, 1, 30, -1.7 / 62.0, 0.5, 3);
  std::vector<acq_result_t> out(64);
  acq_push(e.get(), x.data(), x.size(), out.data(), out.size());
  expect_surface_matches(e.get(), x);
}

TEST(AcqEngine, RolledPeriodDetectsAtItsDelayAndDopplerFoldsOnBothPaths) {
  const auto p = mseq31(4);  // L = 124
  const double fs = 4e6, L = 124;
  struct Case {
    const char* name;
    double unc;
    uint64_t D;   // pinned through configure_search_raw when > 0
    double bins;  // carrier offset in doppler_res_hz
    uint64_t want_bin_from_top;  // 0: bin 0 or 1; else the bin counted from D*W
  };
  const Case cases[] = {
      {"single D=1 +0", 0, 1, 0, 0}, {"single D=1 +0.4", 0, 1, 0.4, 0},
      {"single D=4 +1", 0, 4, 1, 0}, {"single D=4 -1", 0, 4, -1, 1},
      {"tiles W=5 +1", 2.2 * fs / L / 2, 0, 1, 0}, {"tiles W=5 -1", 2.2 * fs / L / 2, 0, -1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Engine e = burst(p, 8, fs, ACQ_CN0_NONE, c.unc);
    ASSERT_TRUE(e);
    if (c.D) {
      ASSERT_EQ(acq_configure_search_raw(e.get(), c.D, 1), SN_OK);
    }
    const uint64_t D = acq_coherent_bins(e.get()), DW = D * acq_tiles(e.get());
    const double res = acq_doppler_res_hz(e.get());
    EXPECT_DOUBLE_EQ(res, fs / (L * double(D)));
    const auto x = stream(p, int(D), 17, c.bins * res / fs, 0.0, 1);
    std::vector<acq_result_t> out(64);
    ASSERT_GE(acq_push(e.get(), x.data(), x.size(), out.data(), out.size()), 1u);
    EXPECT_EQ(out[0].code_phase, 17u);
    const uint64_t want = c.bins == 0 || c.bins == 0.4 ? 0 : (c.bins > 0 ? 1 : DW - 1);
    EXPECT_EQ(out[0].doppler_bin, want);
    EXPECT_EQ(out[0].samples_consumed, D * 124);
  }
}

TEST(AcqEngine, CapacityStopsThePushAndReportsWhatWasConsumed) {
  const auto p = mseq31(1);
  Engine e = burst(p, 1, 1.0, ACQ_CN0_NONE, 0.0);
  ASSERT_TRUE(e);
  const auto x = stream(p, 40, 3, 0.0, 0.0, 1);  // 40 dwells, each a hit
  std::vector<acq_result_t> out(64);
  size_t consumed = 0;
  ASSERT_EQ(acq_push_ex(e.get(), x.data(), x.size(), out.data(), 5, &consumed, 0), 5u);
  // The ring took what fitted (512 samples) before the fifth record stopped the call.
  EXPECT_EQ(consumed, 512u);
  EXPECT_EQ(acq_samples_consumed(e.get()), 5u * 31);
  EXPECT_EQ(acq_ring_buffered(e.get()), 512u - 5 * 31);
  // Feeding the rest again loses nothing: 40 records in all, at consecutive dwell ends.
  size_t total = 5;
  size_t at = consumed;
  while (at < x.size() || acq_ring_buffered(e.get()) >= 31) {
    size_t used = 0;
    const size_t w = acq_push_ex(e.get(), x.data() + at, x.size() - at, out.data(), 5, &used, 1);
    total += w;
    at += used;
    if (w == 0 && used == 0) break;
  }
  EXPECT_EQ(total, 40u);
  EXPECT_EQ(acq_samples_consumed(e.get()), 40u * 31);
  // Capacity zero takes nothing.
  size_t used = 99;
  EXPECT_EQ(acq_push_ex(e.get(), x.data(), x.size(), out.data(), 0, &used, 1), 0u);
  EXPECT_EQ(used, 0u);
}

TEST(AcqEngine, NothingIsEmittedBeforeNLooks) {
  const auto p = mseq31(2);
  Engine e = burst(p, 4, 1.0, ACQ_CN0_NONE, 0.0);
  ASSERT_TRUE(e);
  ASSERT_EQ(acq_configure_search_raw(e.get(), 2, 3), SN_OK);
  EXPECT_EQ(acq_n_noncoh(e.get()), 3u);
  EXPECT_GT(acq_eta_nc(e.get()), 0.f);
  EXPECT_EQ(acq_threshold(e.get()), 0.f);
  const auto x = stream(p, 2 * 3, 5, 0.0, 0.3, 2);
  std::vector<acq_result_t> out(64);
  EXPECT_EQ(acq_push(e.get(), x.data(), 2 * 62 * 2, out.data(), 64), 0u);
  EXPECT_EQ(acq_dwells(e.get()), 0u);
  ASSERT_EQ(acq_push(e.get(), x.data() + 2 * 62 * 2, 2 * 62, out.data(), 64), 1u);
  EXPECT_EQ(acq_dwells(e.get()), 1u);
  EXPECT_EQ(out[0].code_phase, 5u);
  // Non-coherent record formulas: test_stat = sqrt(2N P / E), peak_mag = sqrt(P).
  const double q = std::sqrt(2.0 * 2 * 62 * 3);
  EXPECT_NEAR(out[0].cn0_dbhz, 20 * std::log10(out[0].test_stat / q), 1e-4);
}

TEST(AcqEngine, RefusedGridPinningChangesNothing) {
  const auto p = mseq31(2);
  Engine e = burst(p, 8, 1.0, ACQ_CN0_NONE, 0.0);
  ASSERT_TRUE(e);
  ASSERT_EQ(acq_configure_search_raw(e.get(), 4, 2), SN_OK);
  const float thr = acq_eta_nc(e.get());
  const uint64_t cap = acq_ring_cap(e.get());
  for (auto [D, N] : {std::pair<uint64_t, uint64_t>{9, 1}, {0, 1}, {4, 0}, {4, 257}}) {
    EXPECT_EQ(acq_configure_search_raw(e.get(), D, N), SN_ERANGE);
    EXPECT_EQ(acq_coherent_bins(e.get()), 4u);
    EXPECT_EQ(acq_n_noncoh(e.get()), 2u);
    EXPECT_EQ(acq_eta_nc(e.get()), thr);
    EXPECT_EQ(acq_ring_cap(e.get()), cap);
  }
  EXPECT_EQ(acq_set_max_peaks(e.get(), 0), SN_ERANGE);
  EXPECT_EQ(acq_set_max_peaks(e.get(), 65), SN_ERANGE);
  EXPECT_EQ(acq_max_peaks(e.get()), 1u);
  EXPECT_EQ(acq_set_carrier_freq_hz(e.get(), -1.0), SN_EINVAL);
  EXPECT_EQ(acq_set_carrier_freq_hz(e.get(), NAN), SN_EINVAL);
  EXPECT_EQ(acq_set_carrier_freq_hz(e.get(), INFINITY), SN_EINVAL);
  EXPECT_EQ(acq_set_carrier_freq_hz(e.get(), -0.0), SN_OK);
  EXPECT_EQ(acq_set_carrier_freq_hz(e.get(), 2.5e9), SN_OK);
  EXPECT_EQ(acq_carrier_freq_hz(e.get()), 2.5e9);
}

TEST(AcqEngine, PushAllocatesNothing) {
  if (!SN_COUNT_ALLOCS) GTEST_SKIP() << "allocations are not counted under AddressSanitizer";
  const auto p = mseq31(4);
  struct Grid {
    double unc;
    uint64_t D, N;
    uint8_t mode;
    uint64_t peaks;
  };
  const Grid grids[] = {{0, 1, 1, 0, 1}, {0, 4, 1, 1, 8}, {0, 2, 3, 2, 4}, {2.2 * 4e6 / 124 / 2, 0, 0, 0, 8}};
  for (const auto& gr : grids) {
    Engine e = burst(p, 8, 4e6, ACQ_CN0_NONE, gr.unc, gr.mode);
    ASSERT_TRUE(e);
    if (gr.D) {
      ASSERT_EQ(acq_configure_search_raw(e.get(), gr.D, gr.N), SN_OK);
    }
    ASSERT_EQ(acq_set_max_peaks(e.get(), gr.peaks), SN_OK);
    const auto x = stream(p, 24, 17, 0.0, 1.0, 5);
    std::vector<acq_result_t> out(64);
    g_allocs = 0;
    g_counting = true;
    for (size_t at = 0; at < x.size(); at += 97)
      acq_push(e.get(), x.data() + at, std::min<size_t>(97, x.size() - at), out.data(), out.size());
    g_counting = false;
    EXPECT_EQ(g_allocs.load(), 0) << "D " << gr.D << " mode " << int(gr.mode);
    EXPECT_GT(acq_dwells(e.get()), 0u);
  }
}

TEST(AcqEngine, RefusedRestoreChangesNothingAndAcceptedOneContinues) {
  const auto p = mseq31(2);
  Engine a = burst(p, 4, 1.0, ACQ_CN0_NONE, 0.0), b = burst(p, 4, 1.0, ACQ_CN0_NONE, 0.0);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(acq_configure_search_raw(a.get(), 2, 2), SN_OK);
  ASSERT_EQ(acq_configure_search_raw(b.get(), 2, 2), SN_OK);
  const auto x = stream(p, 20, 11, 0.2 / 124, 0.7, 9);
  std::vector<acq_result_t> ra(64), rb(64);
  acq_push(a.get(), x.data(), 300, ra.data(), 64);  // mid-frame and mid-look
  std::vector<uint8_t> blob(acq_state_size(a.get()));
  EXPECT_EQ(blob.size(), 64 + 8 * acq_ring_cap(a.get()) + 4 * acq_surface_cells(a.get()) + 8 * 1);
  ASSERT_EQ(acq_get_state(a.get(), blob.data(), blob.size()), SN_OK);
  // Each refused field leaves b exactly as it was: its own blob still reads the same.
  std::vector<uint8_t> before(acq_state_size(b.get()));
  acq_get_state(b.get(), before.data(), before.size());
  auto put32 = [](std::vector<uint8_t> v, size_t off, uint32_t val) { std::memcpy(&v[off], &val, 4); return v; };
  const std::vector<std::vector<uint8_t>> bad = {
      put32(blob, 0, 0x52514341 ^ 1), put32(blob, 4, 3), put32(blob, 20, 3), put32(blob, 24, 1),
      put32(blob, 44, uint32_t(acq_ring_cap(a.get()) + 1)), put32(blob, 48, 2), put32(blob, 52, 2),
      put32(blob, 56, 2), std::vector<uint8_t>(blob.begin(), blob.end() - 1)};
  for (const auto& v : bad) {
    EXPECT_EQ(acq_set_state(b.get(), v.data(), v.size()), SN_EINVAL);
    std::vector<uint8_t> now(acq_state_size(b.get()));
    acq_get_state(b.get(), now.data(), now.size());
    EXPECT_EQ(now, before);
  }
  ASSERT_EQ(acq_set_state(b.get(), blob.data(), blob.size()), SN_OK);
  const size_t na = acq_push(a.get(), x.data() + 300, x.size() - 300, ra.data(), 64);
  const size_t nb = acq_push(b.get(), x.data() + 300, x.size() - 300, rb.data(), 64);
  ASSERT_EQ(na, nb);
  ASSERT_GT(na, 0u);
  EXPECT_EQ(std::memcmp(ra.data(), rb.data(), na * sizeof(acq_result_t)), 0);
}

TEST(AcqEngine, CreationRefusesInvalidParameters) {
  const auto p = mseq31(1);
  const cf32 zero[4] = {};
  const cf32 bad[2] = {{1.f, 0.f}, {NAN, 0.f}};
  EXPECT_EQ(acq_create_burst(nullptr, 31, 1, 1.0, NAN, 0, 1e-3, 0.9, 0, 0), nullptr);
  EXPECT_EQ(acq_create_burst(p.data(), 0, 1, 1.0, NAN, 0, 1e-3, 0.9, 0, 0), nullptr);
  EXPECT_EQ(acq_create_burst(zero, 4, 1, 1.0, NAN, 0, 1e-3, 0.9, 0, 0), nullptr);
  EXPECT_EQ(acq_create_burst(bad, 2, 1, 1.0, NAN, 0, 1e-3, 0.9, 0, 0), nullptr);
  const double inf = INFINITY;
  struct P { uint64_t reps; double fs, cn0, unc, pfa, pd; uint8_t mode; double rate; };
  const P cases[] = {{0, 1, NAN, 0, 1e-3, .9, 0, 0},   {1, 0, NAN, 0, 1e-3, .9, 0, 0},
                     {1, inf, NAN, 0, 1e-3, .9, 0, 0}, {1, NAN, NAN, 0, 1e-3, .9, 0, 0},
                     {1, 1, inf, 0, 1e-3, .9, 0, 0},   {1, 1, -inf, 0, 1e-3, .9, 0, 0},
                     {1, 1, NAN, -1, 1e-3, .9, 0, 0},  {1, 1, NAN, inf, 1e-3, .9, 0, 0},
                     {1, 1, NAN, 1e300, 1e-3, .9, 0, 0}, {1, 1, NAN, 0, 0, .9, 0, 0},
                     {1, 1, NAN, 0, 1, .9, 0, 0},      {1, 1, NAN, 0, 1e-3, 1, 0, 0},
                     {1, 1, NAN, 0, 1e-3, NAN, 0, 0},  {1, 1, NAN, 0, 1e-3, .9, 4, 0},
                     {1, 1, NAN, 0, 1e-3, .9, 0, -1},  {1, 1, NAN, 0, 1e-3, .9, 0, inf},
                     {0xFFFFFFFFull, 1, NAN, 0, 1e-3, .9, 0, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(acq_create_burst(p.data(), 31, c.reps, c.fs, c.cn0, c.unc, c.pfa, c.pd, c.mode, c.rate), nullptr)
        << c.reps << " " << c.fs << " " << c.cn0 << " " << c.unc;
  }
  Engine ok(acq_create_burst(p.data(), 31, 1, 1.0, NAN, 0, 1e-3, 0.9, 0, -0.0));
  EXPECT_TRUE(ok);
}

}  // namespace

#include "acquire/acq_kernels.hpp"

namespace {

// Every kernel build against the generic one on random input, at several lengths and on
// pointers offset by one element; the first mismatches are printed with their inputs.
TEST(AcqKernels, EveryBuildGivesTheGenericBits) {
  using sn::detail::acq_kernel_set;
  const acq_kernel_set& G = sn::detail::acq_kernels_generic();
  std::vector<const acq_kernel_set*> builds{&sn::detail::acq_kernels()};
  if (sn::detail::acq_kernels_avx2()) builds.push_back(sn::detail::acq_kernels_avx2());
  std::mt19937 rng(3);
  std::normal_distribution<float> nd(0.f, 3.f);
  for (const acq_kernel_set* V : builds) {
    SCOPED_TRACE(V->name);
    for (size_t n : {1u, 7u, 8u, 9u, 31u, 256u, 1000u, 2048u}) {
      for (size_t off : {0u, 1u}) {
        std::vector<cf32> a(n + 1), b(n + 1), o1(n + 1), o2(n + 1);
        for (auto& z : a) z = {nd(rng), nd(rng)};
        for (auto& z : b) z = {nd(rng), nd(rng)};
        G.cmul(a.data() + off, b.data() + off, o1.data() + off, n);
        V->cmul(a.data() + off, b.data() + off, o2.data() + off, n);
        int shown = 0;
        for (size_t i = off; i < n + off && shown < 3; ++i)
          if (std::memcmp(&o1[i], &o2[i], sizeof(cf32)) != 0) {
            ADD_FAILURE() << "cmul n " << n << " i " << i << " a " << a[i].re << "," << a[i].im << " b " << b[i].re
                          << "," << b[i].im << " generic " << o1[i].re << "," << o1[i].im << " got " << o2[i].re
                          << "," << o2[i].im;
            ++shown;
          }
        auto c1 = a, c2 = a;
        G.cmul_inplace(c1.data() + off, b.data() + off, n);
        V->cmul_inplace(c2.data() + off, b.data() + off, n);
        EXPECT_EQ(std::memcmp(c1.data(), c2.data(), c1.size() * sizeof(cf32)), 0) << "cmul_inplace n " << n;
        EXPECT_EQ(std::memcmp(c1.data() + off, o1.data() + off, n * sizeof(cf32)), 0) << "in place differs, n " << n;
        std::vector<float> m1(n + 1), m2(n + 1), p1(n + 1, 0.5f), p2(n + 1, 0.5f);
        G.mag(a.data() + off, m1.data() + off, n);
        V->mag(a.data() + off, m2.data() + off, n);
        EXPECT_EQ(std::memcmp(m1.data(), m2.data(), m1.size() * sizeof(float)), 0) << "mag n " << n;
        G.pow_acc(a.data() + off, p1.data() + off, n);
        V->pow_acc(a.data() + off, p2.data() + off, n);
        EXPECT_EQ(std::memcmp(p1.data(), p2.data(), p1.size() * sizeof(float)), 0) << "pow_acc n " << n;
        {
          std::vector<float> f1(n + 1), f2(n + 1);
          float s1[8] = {1, 2, 3, 4, 5, 6, 7, 8}, s2[8] = {1, 2, 3, 4, 5, 6, 7, 8}, x1 = 0.25f, x2 = 0.25f;
          G.mag_sum_max(a.data() + off, f1.data() + off, n, s1, &x1);
          V->mag_sum_max(a.data() + off, f2.data() + off, n, s2, &x2);
          EXPECT_EQ(std::memcmp(f1.data(), f2.data(), f1.size() * sizeof(float)), 0) << "mag_sum_max n " << n;
          EXPECT_EQ(std::memcmp(f1.data(), m1.data(), f1.size() * sizeof(float)), 0) << "mag_sum_max vs mag n " << n;
          EXPECT_EQ(std::memcmp(s1, s2, sizeof s1), 0) << "mag_sum_max lanes n " << n;
          EXPECT_EQ(x1, x2) << "mag_sum_max max n " << n;
        }
        float l1[8] = {1, 2, 3, 4, 5, 6, 7, 8}, l2[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        G.sum8(l1, m1.data() + off, n);
        V->sum8(l2, m1.data() + off, n);
        EXPECT_EQ(std::memcmp(l1, l2, sizeof l1), 0) << "sum8 n " << n;
        m1[off + n / 2] = NAN;  // a NaN never wins
        const float g = G.block_max(m1.data() + off, n), v = V->block_max(m1.data() + off, n);
        EXPECT_EQ(std::memcmp(&g, &v, 4), 0) << "block_max n " << n << " " << g << " " << v;
        if (n > 1) {
          EXPECT_FALSE(std::isnan(g));
        }
        const float x = m1[off + n - 1];
        EXPECT_EQ(G.find_first(m1.data() + off, n, x), V->find_first(m1.data() + off, n, x)) << "find_first n " << n;
        EXPECT_EQ(V->find_first(m1.data() + off, n, -5.f), n);
      }
    }
  }
}

}  // namespace

namespace {

// The four references over the whole surface of one dwell: mean, median (the upper middle of
// an even count), min and max of |z|, recomputed here from the complex surface.
TEST(AcqEngine, NoiseReferenceModes) {
  const auto p = mseq31(2);  // L = 62; D = 2 gives S = 248 cells, an even count
  for (uint8_t mode = 0; mode < 4; ++mode) {
    SCOPED_TRACE(int(mode));
    Engine e = burst(p, 2, 1.0, ACQ_CN0_NONE, 0.0, mode);
    ASSERT_TRUE(e);
    const auto x = stream(p, 2, 7, 0.0, 0.8, 11 + mode);
    std::vector<acq_result_t> out(8);
    acq_push(e.get(), x.data(), x.size(), out.data(), out.size());
    ASSERT_EQ(acq_dwells(e.get()), 1u);
    std::vector<cf32> s(acq_surface_cells(e.get()));
    ASSERT_EQ(acq_surface_complex(e.get(), s.data(), s.size()), 248u);
    std::vector<float> m(s.size());
    for (size_t i = 0; i < s.size(); ++i) m[i] = std::sqrt(s[i].re * s[i].re + s[i].im * s[i].im);
    std::vector<float> sorted = m;
    std::sort(sorted.begin(), sorted.end());
    double mean = 0;
    for (float v : m) mean += v;
    mean /= double(m.size());
    const float got = acq_last_noise(e.get());
    switch (mode) {
      case 0: EXPECT_NEAR(got, mean, 1e-5 * mean); break;
      case 1: EXPECT_EQ(got, sorted[124]); break;
      case 2: EXPECT_EQ(got, sorted.front()); break;
      default: EXPECT_EQ(got, sorted.back()); break;
    }
    EXPECT_EQ(acq_last_peak(e.get()), sorted.back());
    EXPECT_EQ(acq_last_stat(e.get()), got > 0 ? sorted.back() / got : 0.f);
  }
}

// A peak straddling row 0 and column 0 (Doppler half a bin below zero, delay half a sample
// early) is one pick: its exclusion zone wraps to the last rows and columns.
TEST(AcqEngine, ExclusionZoneWrapsAroundRowAndColumnZero) {
  const auto p = mseq31(4);  // L = 124
  Engine e = burst(p, 4, 1.0, ACQ_CN0_NONE, 0.0);
  ASSERT_TRUE(e);
  ASSERT_EQ(acq_set_max_peaks(e.get(), 8), SN_OK);
  const uint64_t L = 124, D = 4;
  // Half a sample early: the period rolled by -1/2 (band-limited, in double).
  std::vector<cd> spec(L), shifted(L);
  for (uint64_t k = 0; k < L; ++k)
    for (uint64_t n = 0; n < L; ++n) spec[k] += cd(p[n].re, 0) * std::polar(1.0, -2 * M_PI * double(k * n) / double(L));
  std::vector<cf32> period(L);
  for (uint64_t n = 0; n < L; ++n) {
    cd v = 0;
    for (uint64_t k = 0; k < L; ++k) {
      const double kk = k > L / 2 ? double(k) - double(L) : double(k);
      v += spec[k] * std::polar(1.0, 2 * M_PI * kk * (double(n) + 0.5) / double(L));
    }
    // Weak enough that the slow-time sidelobes beyond the zone stay under the gate.
    period[n] = {float(0.35 * v.real() / double(L)), float(0.35 * v.imag() / double(L))};
  }
  const auto x = stream(period, int(D), 0, -0.5 / double(L * D), 1.0, 4);
  std::vector<acq_result_t> out(8);
  ASSERT_EQ(acq_push(e.get(), x.data(), x.size(), out.data(), out.size()), 1u);
  EXPECT_EQ(acq_n_peaks(e.get()), 1u);
  EXPECT_EQ(acq_n_held(e.get()), 0u);

  EXPECT_TRUE(out[0].code_phase == 0 || out[0].code_phase == L - 1) << out[0].code_phase;
  EXPECT_TRUE(out[0].doppler_bin == 0 || out[0].doppler_bin == D - 1) << out[0].doppler_bin;
}

}  // namespace

#include <thread>

namespace {

// A runner that spreads the tasks over three threads, each taking every third index from the
// end: order and placement change, the records and the surface must not.
void threaded_runner(void*, uint64_t count, acq_task_fn f, void* ctx) {
  std::vector<std::thread> pool;
  for (uint64_t k = 0; k < 3; ++k)
    pool.emplace_back([=] {
      for (uint64_t i = count; i-- > 0;)
        if (i % 3 == k) f(i, ctx);
    });
  for (auto& t : pool) t.join();
}

TEST(AcqEngine, ResultsDoNotDependOnTheJobRunner) {
  const auto p = mseq31(4);
  const double fs = 4e6;
  for (double unc : {0.0, 4.2 * fs / 124 / 2}) {  // single tile (D = 4) and W = 5 tiles
    SCOPED_TRACE(unc);
    Engine a = burst(p, 4, fs, ACQ_CN0_NONE, unc), b = burst(p, 4, fs, ACQ_CN0_NONE, unc);
    ASSERT_TRUE(a && b);
    acq_set_job_runner(b.get(), threaded_runner, nullptr);
    ASSERT_EQ(acq_set_max_peaks(a.get(), 6), SN_OK);
    ASSERT_EQ(acq_set_max_peaks(b.get(), 6), SN_OK);
    // Two emitters, in epoch rates: inside the native span for one tile, several tiles out for W = 5.
    const double f1 = unc > 0 ? 1.3 : 0.3, f2 = unc > 0 ? -2.1 : -0.2;
    auto x = stream(p, 40, 21, f1 / 124, 1.5, 8);
    const auto y = stream(p, 40, 90, f2 / 124, 0.0, 9);
    for (size_t i = 0; i < x.size(); ++i) x[i] = x[i] + y[i];
    std::vector<acq_result_t> ra(64 * 40), rb(64 * 40);
    size_t na = 0, nb = 0;
    for (size_t at = 0; at < x.size(); at += 300) {
      const size_t n = std::min<size_t>(300, x.size() - at);
      na += acq_push(a.get(), x.data() + at, n, ra.data() + na, 64);
      nb += acq_push(b.get(), x.data() + at, n, rb.data() + nb, 64);
    }
    ASSERT_GT(na, 0u);
    ASSERT_EQ(na, nb);
    EXPECT_EQ(std::memcmp(ra.data(), rb.data(), na * sizeof(acq_result_t)), 0);
    std::vector<cf32> sa(acq_surface_cells(a.get())), sb(sa.size());
    acq_surface_complex(a.get(), sa.data(), sa.size());
    acq_surface_complex(b.get(), sb.data(), sb.size());
    EXPECT_EQ(std::memcmp(sa.data(), sb.data(), sa.size() * sizeof(cf32)), 0);
    EXPECT_EQ(acq_n_peaks(a.get()), acq_n_peaks(b.get()));
    EXPECT_EQ(acq_peak_conc(a.get()), acq_peak_conc(b.get()));
  }
}

}  // namespace
