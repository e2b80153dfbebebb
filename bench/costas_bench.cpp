// Core-only Costas throughput, without the binding: Msamples/s at several symbol lengths,
// detached and with telemetry attached at decim 1 (a consumer drains between blocks).
// Prints one line per case: "tsamps <n> telemetry <0|1> <Msamples/s>".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "common/telemetry.hpp"
#include "track/costas.hpp"

namespace {

struct Ring {
  explicit Ring(uint64_t cap) : recs(cap) {
    ctx = sn_tlm{};
    ring = sn_tlm_ring{};
    ring.records = recs.data();
    ring.capacity = cap;
    ring.mask = cap - 1;
    ctx.ring = &ring;
  }
  void drain() { ring.read_index = ring.write_index; }
  sn_tlm ctx;
  alignas(64) sn_tlm_ring ring;
  std::vector<sn_tlm_record> recs;
};

// Best Msamples/s of a detached and an attached loop, calls interleaved so that machine
// load affects both alike; the consumer drains between calls.
void rates(uint64_t tsamps, const std::vector<cf32>& x, std::vector<cf32>& y, int reps, double* off, double* on) {
  costas* a = costas_create(0.05, 0.707, 0.001, tsamps, 0.01);
  costas* b = costas_create(0.05, 0.707, 0.001, tsamps, 0.01);
  Ring r(1u << 18);
  costas_set_telemetry(b, &r.ctx, nullptr, 1);
  double best[2] = {1e30, 1e30};
  for (int k = 0; k < reps; ++k) {
    costas* c[2] = {a, b};
    for (int j = 0; j < 2; ++j) {
      const auto t0 = std::chrono::steady_clock::now();
      costas_steps(c[j], x.data(), x.size(), y.data(), y.size());
      const double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      if (dt < best[j]) best[j] = dt;
    }
    r.drain();
  }
  costas_destroy(a);
  costas_destroy(b);
  *off = double(x.size()) / best[0] / 1e6;
  *on = double(x.size()) / best[1] / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t n = 1u << 18;
  const int reps = argc > 1 ? std::atoi(argv[1]) : 20;
  std::vector<cf32> x(n), y(n);
  std::mt19937 g(1);
  std::normal_distribution<float> d;
  for (auto& v : x) v = {d(g), d(g)};
  for (uint64_t ts : {8, 16, 64, 256}) {
    double off, on;
    rates(ts, x, y, reps, &off, &on);
    std::printf("tsamps %llu telemetry 0 %.2f\n", (unsigned long long)ts, off);
    std::printf("tsamps %llu telemetry 1 %.2f\n", (unsigned long long)ts, on);
  }
  return 0;
}
