// Noise source throughput: complex samples per second in blocks of 65536, single thread.
// Prints one line "awgn <Msamples/s>" (best of several batches) for bench/bench_sig.py.
#include <chrono>
#include <cstdio>
#include <vector>

#include "sig/awgn.hpp"

int main() {
  constexpr size_t BLOCK = 65536;
  awgn* a = awgn_create(1, 0.70710678f);
  if (!a) return 1;
  std::vector<cf32> out(BLOCK);
  double sink = 0;
  for (int w = 0; w < 20; ++w) awgn_generate(a, BLOCK, out.data(), BLOCK);
  double best = 0;
  for (int rep = 0; rep < 7; ++rep) {
    const auto t0 = std::chrono::steady_clock::now();
    constexpr int CALLS = 100;
    for (int c = 0; c < CALLS; ++c) {
      awgn_generate(a, BLOCK, out.data(), BLOCK);
      sink += out[c].re;
    }
    const double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double rate = double(BLOCK) * CALLS / dt / 1e6;
    if (rate > best) best = rate;
  }
  std::printf("awgn %.2f\n", best);
  std::fprintf(stderr, "(checksum %g)\n", sink);
  awgn_destroy(a);
  return 0;
}
