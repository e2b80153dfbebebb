// Core-only rate-conversion throughput (input Msamples/s, best of several runs): the
// resampler's block path with the built-in bank, its control port, the cascade pushed one
// sample at a time and the gain control. Prints "<case> <Msamples/s>" lines that
// bench/bench_track.py reads.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <vector>

#include "common/resamp.hpp"
#include "track/agc.hpp"
#include "track/rateconv.hpp"

namespace {

// Calls fn once untimed so that buffers and filter state are warm, then times reps further calls
// and keeps the fastest. The rate is n input samples over that best time, in millions per second.
// Example: n = 65536 and a best call of 1 ms give 65.5. With reps <= 0 best stays 1e30 and the
// rate printed is near zero.
double best_rate(size_t n, int reps, const std::function<void()>& fn) {
  fn();
  double best = 1e30;
  for (int k = 0; k < reps; ++k) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    const double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (dt < best) best = dt;
  }
  return double(n) / best / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const int reps = argc > 1 ? std::atoi(argv[1]) : 20;
  const size_t n = 1u << 16;  // 512 KB of input: the block stays near the core
  std::vector<cf32> x(n);
  std::mt19937 g(1);
  std::normal_distribution<float> d;
  for (auto& v : x) v = {0.5f * d(g), 0.5f * d(g)};

  // vec = 1 runs the AVX2 kernels first and is skipped where resamp_have_avx2 reports none; vec =
  // 0 then forces the generic kernels. tag labels each printed line with the path it measured.
  for (int vec = 1; vec >= 0; --vec) {
    if (vec && !sn::detail::resamp_have_avx2()) continue;
    sn::detail::resamp_set_vector_enabled(vec != 0);
    const char* tag = vec ? "avx2" : "generic";
    for (double ratio : {0.4615, 2.0}) {
      resamp* r = resamp_create(ratio);
      // Output capacity comes from resamp_steps_bound for n inputs, plus one slot, so that a whole
      // block of n fits in one call.
      std::vector<cf32> y(resamp_steps_bound(r, n) + 1);
      const double v = best_rate(n, reps, [&] { resamp_steps(r, x.data(), n, y.data(), y.size()); });
      std::printf("resamp_steps %s %.4f %.2f\n", tag, ratio, v);
      resamp_destroy(r);
    }
    {
      resamp* r = resamp_create(0.4615);
      cf32 y[8];
      const double v = best_rate(n, reps, [&] {
        // Each push carries a control value that steps through 64 levels, from 0 to 6.3e-4, and
        // may write up to 8 outputs into y.
        for (size_t i = 0; i < n; ++i) resamp_push(r, x[i], 1e-4 * double(i & 63), y, 8);
      });
      std::printf("resamp_push %s 0.4615 %.2f\n", tag, v);
      resamp_destroy(r);
    }
  }
  // Turns the vector kernels back on after the generic pass, so the cases below are not left on
  // the generic path.
  sn::detail::resamp_set_vector_enabled(true);

  struct Plan {
    const char* name;
    double ratio;
  };
  for (Plan p : {Plan{"cic32", 1.0 / 32}, Plan{"halfband2", 1.0 / 4}, Plan{"single", 8 / 17.33389}}) {
    // Every converter also has its gain control enabled, so its rate includes that stage; only the
    // ratio differs between the three plans.
    RateConverter* c = RateConverter_create_matched(p.ratio, 1, 1, 0.35, 8, 8, 1024);
    RateConverter_enable_agc(c, 0.01, 0.1);
    cf32 y[8];
    const double v = best_rate(n, reps, [&] {
      for (size_t i = 0; i < n; ++i) RateConverter_push(c, x[i], 0.0, y, 8);
    });
    std::printf("rateconv %s %.2f\n", p.name, v);
    RateConverter_destroy(c);
  }

  {
    agc* a = agc_create(0.0, 0.001, 0.05);
    agc_set_period(a, 8);
    std::vector<cf32> y(n);
    const double v = best_rate(n, reps, [&] {
      for (size_t i = 0; i < n; ++i) y[i] = agc_apply(a, x[i]);
    });
    std::printf("agc_apply %.2f\n", v);
    agc_destroy(a);
  }
  return 0;
}
