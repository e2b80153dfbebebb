// Reed-Solomon (255,223) codec throughput, single thread: codewords per second for encode
// and for decode of codewords carrying 0, 8 and 16 byte errors. Prints one line per case:
//   <case> <codewords/s>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "sig/rs.hpp"

namespace {

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Runs fn(i) over a pool of codewords until at least min_s seconds have passed; best of 3.
template <class Fn>
double rate(size_t pool, double min_s, Fn fn) {
  double best = 0;
  for (int rep = 0; rep < 3; ++rep) {
    size_t n = 0;
    const double t0 = now();
    double t;
    do {
      for (size_t i = 0; i < pool; ++i) fn(i);
      n += pool;
      t = now() - t0;
    } while (t < min_s);
    best = std::max(best, double(n) / t);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const double min_s = argc > 1 ? std::atof(argv[1]) : 0.3;
  const size_t pool = 256;
  std::mt19937 rng(1);
  std::vector<uint8_t> clean(pool * RS_N);
  for (size_t c = 0; c < pool; ++c) {
    uint8_t* cw = clean.data() + c * RS_N;
    for (int i = 0; i < RS_K; ++i) cw[i] = uint8_t(rng());
    rs_encode(cw, cw + RS_K);
  }
  std::vector<uint8_t> work(pool * RS_N);
  volatile unsigned sink = 0;
  const double enc = rate(pool, min_s, [&](size_t i) {
    rs_encode(clean.data() + i * RS_N, work.data() + i * RS_N + RS_K);
    sink = sink + work[i * RS_N + RS_K];
  });
  std::printf("encode %.0f\n", enc);
  for (int ne : {0, 8, 16}) {
    std::vector<uint8_t> bad = clean;
    for (size_t c = 0; c < pool; ++c) {
      uint8_t* cw = bad.data() + c * RS_N;
      for (int e = 0; e < ne;) {
        const int p = int(rng() % RS_N);
        if (cw[p] != clean[c * RS_N + p]) continue;
        cw[p] ^= uint8_t(1 + rng() % 255);
        ++e;
      }
    }
    // Decoding repairs in place, so each codeword is decoded from a fresh copy; the copy
    // (255 bytes) is part of the measured cost.
    const double dec = rate(pool, min_s, [&](size_t i) {
      uint8_t cw[RS_N];
      std::memcpy(cw, bad.data() + i * RS_N, RS_N);
      sink = sink + unsigned(rs_decode(cw));
    });
    std::printf("decode_%d %.0f\n", ne, dec);
  }
  return 0;
}
