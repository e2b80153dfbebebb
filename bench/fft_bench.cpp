// FFT facility timings, printed as "<n> <case> <ns per transform>" lines for bench/bench_fft.py.
//
//   ours          fft_execute on aligned buffers, default planning (the single-precision
//                 engine from the wisdom timed at build time, the double one estimated)
//   ours_estimate the same with both engines planned under FFTW_ESTIMATE (made before the
//                 build's wisdom is loaded, since FFTW's estimator reuses wisdom it holds)
//   ours_measure  the same with both engines planned under FFTW_MEASURE
//   bare          a bare FFTW execute of the plan the facility runs (for lengths on the double
//                 engine: FFTW's own double-precision plan of the full length, no widening)
//   bare_measure, bare_patient   that bare double plan under timed planning
//   bare_many41   bare double plan over 41 rows in one call (per row)
//   bluestein     chirp-z over a power-of-two double plan (cf32 in, cf32 out)
//
// Every facility case and the bare single-precision execute read x and write y, so they
// differ only in the code path. Cases are measured in many short interleaved rounds and the best round is kept, so that
// background load on a shared machine shifts every case alike and the quiet moments count. Pass "patient" to add FFTW_PATIENT planning (slow to plan).
#include <fftw3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "acquire/fft.hpp"

namespace {

using clk = std::chrono::steady_clock;

struct timed {
  std::string name;
  std::function<void()> fn;
  int reps = 1;
  double best = 1e300;
};

void measure(size_t n, std::vector<timed>& cases, int rounds = 60) {
  for (auto& c : cases) {  // calibrate: about 2 ms per case and round
    c.fn();
    for (;;) {
      auto t0 = clk::now();
      for (int i = 0; i < c.reps; ++i) c.fn();
      if (std::chrono::duration<double>(clk::now() - t0).count() > 0.002) break;
      c.reps *= 2;
    }
  }
  for (int r = 0; r < rounds; ++r)
    for (auto& c : cases) {
      auto t0 = clk::now();
      for (int i = 0; i < c.reps; ++i) c.fn();
      c.best = std::min(c.best, std::chrono::duration<double>(clk::now() - t0).count() / c.reps);
    }
  for (auto& c : cases) std::printf("%zu %s %.1f\n", n, c.name.c_str(), c.best * 1e9);
  std::fflush(stdout);
}

// Bluestein's algorithm for n over an m-point power-of-two double plan, m >= 2n - 1.
struct bluestein {
  size_t n, m;
  fftw_complex *a, *b, *w, *chirp;
  fftw_plan fwd, inv;
  bluestein(size_t n_, unsigned flags) : n(n_), m(1) {
    while (m < 2 * n - 1) m *= 2;
    a = fftw_alloc_complex(m);
    b = fftw_alloc_complex(m);
    w = fftw_alloc_complex(m);
    chirp = fftw_alloc_complex(n);
    fwd = fftw_plan_dft_1d(int(m), a, b, FFTW_FORWARD, flags);
    inv = fftw_plan_dft_1d(int(m), b, a, FFTW_BACKWARD, flags);
    const double pi = 3.14159265358979323846;
    for (size_t k = 0; k < n; ++k) {  // e^{-i pi k^2 / n}
      const double ang = pi * double((k * k) % (2 * n)) / double(n);
      chirp[k][0] = std::cos(ang);
      chirp[k][1] = -std::sin(ang);
    }
    std::memset(a, 0, m * sizeof(fftw_complex));
    for (size_t k = 0; k < n; ++k) {
      a[k][0] = chirp[k][0];
      a[k][1] = -chirp[k][1];
      if (k) {
        a[m - k][0] = a[k][0];
        a[m - k][1] = a[k][1];
      }
    }
    fftw_execute_dft(fwd, a, w);
    for (size_t i = 0; i < m; ++i) {
      w[i][0] /= double(m);
      w[i][1] /= double(m);
    }
    std::memset(a, 0, m * sizeof(fftw_complex));
  }
  ~bluestein() {
    fftw_destroy_plan(fwd);
    fftw_destroy_plan(inv);
    fftw_free(a);
    fftw_free(b);
    fftw_free(w);
    fftw_free(chirp);
  }
  void run(const cf32* x, cf32* y) {
    for (size_t k = 0; k < n; ++k) {
      const double p = x[k].re, q = x[k].im;
      a[k][0] = p * chirp[k][0] - q * chirp[k][1];
      a[k][1] = p * chirp[k][1] + q * chirp[k][0];
    }
    fftw_execute_dft(fwd, a, b);
    for (size_t i = 0; i < m; ++i) {
      const double p = b[i][0], q = b[i][1];
      b[i][0] = p * w[i][0] - q * w[i][1];
      b[i][1] = p * w[i][1] + q * w[i][0];
    }
    fftw_execute_dft(inv, b, a);
    for (size_t k = 0; k < n; ++k) {
      const double p = a[k][0], q = a[k][1];
      y[k].re = float(p * chirp[k][0] - q * chirp[k][1]);
      y[k].im = float(p * chirp[k][1] + q * chirp[k][0]);
    }
    std::memset(a + n, 0, (m - n) * sizeof(fftw_complex));
  }
};

}  // namespace

int main(int argc, char** argv) {
  const bool patient = argc > 1 && std::string(argv[1]) == "patient";
  const size_t sizes[] = {1024, 2046, 3000, 4096, 65536};
  // Estimated plans for every size first: once wisdom (the build's, or left by timed
  // planning) is loaded, FFTW's estimate planner would reuse it.
  std::vector<fft_plan*> estimated;
  sn::detail::fft_set_planner_flags(FFTW_ESTIMATE, FFTW_ESTIMATE);
  for (size_t n : sizes) estimated.push_back(fft_plan_create(n, -1));
  sn::detail::fft_set_planner_flags(FFTW_MEASURE, FFTW_ESTIMATE);
  for (size_t si = 0; si < std::size(sizes); ++si) {
    const size_t n = sizes[si];
    sn::abuf<cf32> x(n), y(n), y2(n);
    for (size_t i = 0; i < n; ++i) x[i] = {float(std::sin(0.37 * i)), float(0.1 * (i % 5))};
    fft_plan* pe = estimated[si];
    fft_plan* p = fft_plan_create(n, -1);
    if (p && fft_plan_is_single(p)) std::printf("%zu from_wisdom %d\n", n, sn::detail::fft_plan_from_wisdom(p));
    sn::detail::fft_set_planner_flags(FFTW_MEASURE, FFTW_MEASURE);
    fft_plan* pm = fft_plan_create(n, -1);
    sn::detail::fft_set_planner_flags(FFTW_MEASURE, FFTW_ESTIMATE);
    if (!p || !pm || !pe) return 1;
    std::vector<timed> cases;
    cases.push_back({"ours", [&] { fft_execute(p, x.data(), y.data(), n); }});
    cases.push_back({"ours_estimate", [&] { fft_execute(pe, x.data(), y.data(), n); }});
    cases.push_back({"ours_measure", [&] { fft_execute(pm, x.data(), y.data(), n); }});
    if (fft_plan_is_single(p)) {
      auto raw = static_cast<fftwf_plan>(sn::detail::fft_plan_raw(p));
      cases.push_back({"bare", [&, raw] {
                         fftwf_execute_dft(raw, reinterpret_cast<fftwf_complex*>(x.data()),
                                           reinterpret_cast<fftwf_complex*>(y.data()));
                       }});
      measure(n, cases);
    } else {
      fftw_complex* a = fftw_alloc_complex(41 * n);
      fftw_complex* b = fftw_alloc_complex(41 * n);
      for (size_t i = 0; i < 41 * n; ++i) a[i][0] = a[i][1] = double(i % 11);
      auto raw = static_cast<fftw_plan>(sn::detail::fft_plan_raw(p));
      fftw_plan bm = fftw_plan_dft_1d(int(n), a, b, FFTW_FORWARD, FFTW_MEASURE);
      const int len = int(n);
      fftw_plan many = fftw_plan_many_dft(1, &len, 41, a, nullptr, 1, len, b, nullptr, 1, len, FFTW_FORWARD,
                                          FFTW_ESTIMATE);
      fftw_plan bp = patient ? fftw_plan_dft_1d(len, a, b, FFTW_FORWARD, FFTW_PATIENT) : nullptr;
      bluestein blue(n, FFTW_ESTIMATE);
      cases.push_back({"bare", [&, raw] { fftw_execute_dft(raw, a, b); }});
      cases.push_back({"bare_measure", [&] { fftw_execute_dft(bm, a, b); }});
      if (bp) cases.push_back({"bare_patient", [&] { fftw_execute_dft(bp, a, b); }});
      cases.push_back({"bare_many41", [&] { fftw_execute(many); }});
      cases.push_back({"bluestein", [&] { blue.run(x.data(), y2.data()); }});
      measure(n, cases);
      // The candidate must be a correct transform for its timing to mean anything.
      fft_execute(p, x.data(), y.data(), n);
      blue.run(x.data(), y2.data());
      double diff = 0, peak = 0;
      for (size_t i = 0; i < n; ++i) {
        diff = std::max(diff, double(std::hypot(y[i].re - y2[i].re, y[i].im - y2[i].im)));
        peak = std::max(peak, double(std::hypot(y[i].re, y[i].im)));
      }
      std::printf("%zu bluestein_rel_diff %.3g\n", n, diff / peak);
      for (auto& c : cases)
        if (c.name == "bare_many41") std::printf("%zu bare_many41_per_row %.1f\n", n, c.best * 1e9 / 41);
      fftw_destroy_plan(bm);
      fftw_destroy_plan(many);
      if (bp) fftw_destroy_plan(bp);
      fftw_free(a);
      fftw_free(b);
    }
    fft_plan_destroy(p);
    fft_plan_destroy(pe);
    fft_plan_destroy(pm);
  }
  return 0;
}
