// Acquisition engine timings for bench/bench_acquire.py, printed as "<case> <key> <value>"
// lines. For each grid: nanoseconds per decided dwell of acq_push over noise (no hits, so the
// time is the search and the decision), and in the same process the nanoseconds of the
// facility transforms a dwell needs:
//   fft_part   the transforms in the order the engine description gives (tile path: one forward
//              and W inverse transforms of length L; single tile: L slow-time transforms of
//              interp*D points, interp*D forward and interp*D inverse transforms of length L)
//   fft_ours   the transforms the engine actually runs (single tile: D forward transforms of
//              the epochs, L slow-time transforms, interp*D inverse transforms)
// The engine and the transforms are measured in interleaved rounds and the best of each kept.
// An argument selects one grid by name.
#include <algorithm>
#include <functional>
#include <memory>
#include <chrono>
#include <cmath>
#include <cstdio>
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
  uint64_t L;
  double fs, unc;
  uint64_t reps;
};

double best_ns(int rounds, int reps, const std::function<void()>& fn) {
  double best = 1e300;
  fn();
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = clk::now();
    for (int k = 0; k < reps; ++k) fn();
    const double ns = std::chrono::duration<double, std::nano>(clk::now() - t0).count() / reps;
    best = std::min(best, ns);
  }
  return best;
}

struct PlanDel {
  void operator()(fft_plan* p) const { fft_plan_destroy(p); }
};

}  // namespace

int main(int argc, char** argv) {
  const Grid grids[] = {
      {"wide2048", 2048, 2.048e6, 20500.0, 1},
      {"wide2046", 2046, 2.046e6, 20500.0, 1},
      {"narrow1024", 1024, 1.024e6, 0.0, 8},
      {"narrow62", 62, 62e3, 0.0, 5},
  };
  std::mt19937_64 g(1);
  std::normal_distribution<float> nd(0.f, 0.7071f);
  for (const auto& gr : grids) {
    if (argc > 1 && std::string(argv[1]) != gr.name) continue;
    std::vector<cf32> pre(gr.L);
    for (auto& s : pre) s = {nd(g), nd(g)};
    acq_state_t* e = acq_create_burst(pre.data(), gr.L, gr.reps, gr.fs, NAN, gr.unc, 1e-3, 0.9, 0, 0.0);
    if (!e) {
      std::printf("%s error 1\n", gr.name);
      continue;
    }
    const uint64_t L = gr.L, D = acq_coherent_bins(e), W = acq_tiles(e), P = acq_interp(e) * D;
    const uint64_t frame = W >= 2 ? L : D * L;
    const int frames = 32;
    std::vector<cf32> x(frame * frames);
    for (auto& s : x) s = {nd(g), nd(g)};
    std::vector<acq_result_t> out(64);
    // Facility transforms on aligned buffers.
    std::unique_ptr<fft_plan, PlanDel> fL(fft_plan_create(L, -1)), iL(fft_plan_create(L, +1));
    std::unique_ptr<fft_plan, PlanDel> fP(P > 1 ? fft_plan_create(P, -1) : nullptr);
    sn::abuf<cf32> a(L * std::max<uint64_t>(P, W)), b(L * std::max<uint64_t>(P, W));
    for (size_t i = 0; i < a.size(); ++i) a[i] = {nd(g), nd(g)};
    auto tiles = [&] {
      fft_execute(fL.get(), a.data(), b.data(), L);
      for (uint64_t t = 0; t < W; ++t) fft_execute(iL.get(), a.data() + t * L, b.data() + t * L, L);
    };
    auto rowsL = [&](fft_plan* pl) {
      for (uint64_t r = 0; r < P; ++r) fft_execute(pl, a.data() + r * L, b.data() + r * L, L);
    };
    auto cols = [&] {
      for (uint64_t m = 0; m < L; ++m) fft_execute(fP.get(), a.data() + m * P, b.data() + m * P, P);
    };
    // Interleaved rounds, best of each kept, so that background load shifts every case alike.
    double dwell = 1e300, tT = 1e300, tF = 1e300, tI = 1e300, tP = 0;
    if (P > 1) tP = 1e300;
    acq_push(e, x.data(), x.size(), out.data(), out.size());
    for (int r = 0; r < 25; ++r) {
      dwell = std::min(dwell, best_ns(1, 2, [&] { acq_push(e, x.data(), x.size(), out.data(), out.size()); }) / frames);
      if (W >= 2) {
        tT = std::min(tT, best_ns(1, 20, tiles));
      } else {
        tF = std::min(tF, best_ns(1, 20, [&] { rowsL(fL.get()); }) / double(P));
        tI = std::min(tI, best_ns(1, 20, [&] { rowsL(iL.get()); }) / double(P));
        if (P > 1) tP = std::min(tP, best_ns(1, 10, cols) / double(L));
      }
    }
    double part = 0, ours = 0;
    if (W >= 2) {
      part = ours = tT;
    } else {
      part = double(L) * tP + double(P) * (tF + tI);
      ours = double(D) * tF + double(L) * tP + double(P) * tI;
    }
    std::printf("%s L %llu\n%s D %llu\n%s W %llu\n%s frame %llu\n", gr.name, (unsigned long long)L, gr.name,
                (unsigned long long)D, gr.name, (unsigned long long)W, gr.name, (unsigned long long)frame);
    std::printf("%s dwell_ns %.1f\n%s fft_part_ns %.1f\n%s fft_ours_ns %.1f\n", gr.name, dwell, gr.name, part,
                gr.name, ours);
    acq_destroy(e);
  }
  return 0;
}
