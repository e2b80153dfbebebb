// Noise source throughput: complex samples per second in blocks of 65536, single thread.
// Prints "awgn <Msamples/s>" (best of several batches, the kernel awgn_generate picks) for
// bench/bench_sig.py, then "awgn_plain <Msamples/s>" for the portable serial kernel.
#include <chrono>
#include <cstdio>
#include <vector>

#include "sig/awgn.hpp"

namespace {

double rate(sn::detail::awgn_path path, bool dispatch) {
  constexpr size_t BLOCK = 65536;
  awgn* a = awgn_create(1, 0.70710678f);
  if (!a) return 0;
  std::vector<cf32> out(BLOCK);
  const auto gen = [&] {
    if (dispatch)
      awgn_generate(a, BLOCK, out.data(), BLOCK);
    else
      sn::detail::awgn_generate_on(path, a, BLOCK, out.data(), BLOCK);
  };
  double sink = 0;
  for (int w = 0; w < 20; ++w) gen();
  double best = 0;
  for (int rep = 0; rep < 7; ++rep) {
    const auto t0 = std::chrono::steady_clock::now();
    constexpr int CALLS = 100;
    for (int c = 0; c < CALLS; ++c) {
      gen();
      sink += out[c].re;
    }
    const double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double r = double(BLOCK) * CALLS / dt / 1e6;
    if (r > best) best = r;
  }
  std::fprintf(stderr, "(checksum %g)\n", sink);
  awgn_destroy(a);
  return best;
}

}  // namespace

int main() {
  std::printf("awgn %.2f\n", rate(sn::detail::awgn_path::plain, true));
  std::printf("awgn_plain %.2f\n", rate(sn::detail::awgn_path::plain, false));
  return 0;
}
