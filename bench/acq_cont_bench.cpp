// Continuous acquisition timings for bench/bench_acquire.py, printed as "<case> <key> <value>"
// lines. For each grid: nanoseconds per epoch (D = 1) or per block (D >= 2) of acq_push over
// noise at 1, 2, 4 and 8 threads, and in the same process the nanoseconds of the facility
// transforms that step needs, in the order the engine is described:
//   D = 1: one forward and W inverse transforms of length L;
//   D >= 2: D forward and D*W inverse transforms of length L, and W*L slow-time transforms of
//           interp*D points.
// Engine and transforms are measured in interleaved rounds and the best of each kept.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "acquire/acq_core.hpp"
#include "acquire/fft.hpp"
#include "common/sn.hpp"

namespace {

using clk = std::chrono::steady_clock;

struct Grid {
  const char* name;
  uint64_t sf;
  uint32_t spc;
  double chip_rate, unc;
  uint32_t coe;
};

double time_ns(int reps, const std::function<void()>& fn) {
  const auto t0 = clk::now();
  for (int k = 0; k < reps; ++k) fn();
  return std::chrono::duration<double, std::nano>(clk::now() - t0).count() / reps;
}

struct PlanDel {
  void operator()(fft_plan* p) const { fft_plan_destroy(p); }
};

}  // namespace

int main(int argc, char** argv) {
  const Grid grids[] = {
      {"cont1023", 1023, 2, 1.023e6, 20000.0, 1},
      {"cont2048", 1024, 2, 1.024e6, 20000.0, 1},
      {"block1023", 1023, 2, 1.023e6, 20000.0, 7},
  };
  std::mt19937_64 g(1);
  std::normal_distribution<float> nd(0.f, 0.7071f);
  for (const auto& gr : grids) {
    if (argc > 1 && std::string(argv[1]) != gr.name) continue;
    std::vector<uint8_t> code(gr.sf);
    for (auto& c : code) c = uint8_t(g() & 1);
    acq_state_t* e = acq_create_continuous(code.data(), gr.sf, gr.spc, gr.chip_rate, 0.0, 60.0, gr.unc, 1e-3, 0.9,
                                           0, gr.coe, 0.0);
    if (!e) {
      std::printf("%s error 1\n", gr.name);
      continue;
    }
    const uint64_t L = acq_code_bins(e), D = acq_coherent_bins(e), W = acq_tiles(e), P = acq_interp(e) * D;
    const uint64_t step = D * L;  // samples per epoch (D = 1) or block
    const int steps = D > 1 ? 4 : 16;
    std::vector<cf32> x(step * steps);
    for (auto& s : x) s = {nd(g), nd(g)};
    std::vector<acq_result_t> out(64);
    std::unique_ptr<fft_plan, PlanDel> fL(fft_plan_create(L, -1)), iL(fft_plan_create(L, +1));
    std::unique_ptr<fft_plan, PlanDel> fP(P > 1 ? fft_plan_create(P, -1) : nullptr);
    sn::abuf<cf32> a(L * W), b(L * W);
    for (size_t i = 0; i < a.size(); ++i) a[i] = {nd(g), nd(g)};
    auto transforms = [&] {
      for (uint64_t q = 0; q < D; ++q) {
        fft_execute(fL.get(), a.data(), b.data(), L);
        for (uint64_t t = 0; t < W; ++t) fft_execute(iL.get(), a.data() + t * L, b.data() + t * L, L);
      }
      if (P > 1)
        for (uint64_t m = 0; m < W * L; ++m) fft_execute(fP.get(), a.data() + (m % (L * W - P)), b.data(), P);
    };
    const int thread_counts[] = {1, 2, 4, 8};
    double best[4] = {1e300, 1e300, 1e300, 1e300}, tT = 1e300;
    for (int r = 0; r < 8; ++r) {
      for (int k = 0; k < 4; ++k) {
        acq_set_threads(e, thread_counts[k]);
        acq_push(e, x.data(), x.size(), out.data(), out.size());  // warm the pool
        best[k] = std::min(best[k], time_ns(2, [&] { acq_push(e, x.data(), x.size(), out.data(), out.size()); }) / steps);
      }
      tT = std::min(tT, time_ns(D > 1 ? 2 : 10, transforms));
    }
    std::printf("%s L %llu\n%s D %llu\n%s W %llu\n%s step %llu\n", gr.name, (unsigned long long)L, gr.name,
                (unsigned long long)D, gr.name, (unsigned long long)W, gr.name, (unsigned long long)step);
    for (int k = 0; k < 4; ++k) std::printf("%s t%d_ns %.1f\n", gr.name, thread_counts[k], best[k]);
    std::printf("%s fft_ns %.1f\n", gr.name, tT);
    acq_destroy(e);
  }
  return 0;
}
