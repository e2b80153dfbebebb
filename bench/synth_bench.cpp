// Synthesizer throughput without the Python layer: samples per second of sig_synth_steps in
// calls of 65536, single thread, best of several batches, one line per case
// ("<case> <Msamples/s>"), plus the RRC interpolator's resampler alone for comparison.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/resamp.hpp"
#include "sig/maps.hpp"
#include "sig/pn.hpp"
#include "sig/synth.hpp"

namespace {

// Samples per synthesizer call and outputs per resampler call; every rate below counts N samples
// per call.
constexpr size_t N = 65536;

// Five untimed warm-up calls, then seven batches of 40 calls each; the fastest batch gives N*40/dt
// in millions per second. Example: a batch taking 0.1 s gives 65536*40/0.1/1e6 = 26.2.
template <class Fn>
double best_rate(Fn&& fn) {
  for (int w = 0; w < 5; ++w) fn();
  double best = 0;
  for (int rep = 0; rep < 7; ++rep) {
    const auto t0 = std::chrono::steady_clock::now();
    constexpr int CALLS = 40;
    for (int c = 0; c < CALLS; ++c) fn();
    const double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double r = double(N) * CALLS / dt / 1e6;
    if (r > best) best = r;
  }
  return best;
}

// Takes ownership of s and always destroys it. A null s, from a failed create, reports 0. Reading
// out[7] into a checksum printed on stderr keeps each call's output in use.
double synth_rate(sig_synth* s) {
  if (!s) return 0;
  std::vector<cf32> out(N);
  double sink = 0;
  const double r = best_rate([&] {
    sig_synth_steps(s, out.data(), N);
    sink += out[7].re;
  });
  std::fprintf(stderr, "(checksum %g)\n", sink);
  sig_synth_destroy(s);
  return r;
}

// RRC taps at rolloff 0.35, sized by rrc_taps_len for sps samples per symbol and the given span.
std::vector<float> rrc(int sps, int span) {
  std::vector<float> t(size_t(rrc_taps_len(sps, span)));
  rrc_taps(0.35, sps, span, t.data(), t.size());
  return t;
}

}  // namespace

int main() {
  const double fs = 1e6, f = 123456.7;
  std::printf("tone %.2f\n", synth_rate(sig_synth_create(SIG_SYNTH_TONE, fs, f, 100, 0, 1, 8, 7, 0, PN_GALOIS, 0)));
  std::printf("bpsk %.2f\n", synth_rate(sig_synth_create(SIG_SYNTH_BPSK, fs, f, 100, 0, 1, 8, 15, 0, PN_GALOIS, 0)));
  // Differs from the bpsk case only in the fourth create argument, 10 against 100.
  std::printf("bpsk_noise %.2f\n",
              synth_rate(sig_synth_create(SIG_SYNTH_BPSK, fs, f, 10, 0, 1, 8, 15, 0, PN_GALOIS, 0)));
  {
    sig_synth* s = sig_synth_create(SIG_SYNTH_QPSK, fs, f, 10, 0, 1, 8, 15, 0, PN_GALOIS, 0);
    const std::vector<float> t = rrc(8, 6);
    // The RRC taps are set only on a synthesizer that was created; synth_rate still handles a null
    // one.
    if (s) sig_synth_set_rrc(s, t.data(), t.size());
    std::printf("qpsk_rrc_noise %.2f\n", synth_rate(s));
  }
  {
    sig_synth* s = sig_synth_create(SIG_SYNTH_DSSS, fs, f, 0, 0, 1, 2, 9, 0, PN_GALOIS, 0);
    std::vector<uint8_t> code(1023);
    // A degree-10 generator fills one 1023-chip period of the code. If pn_create fails the code
    // stays all zero.
    pn* p = pn_create(sig_synth_mls_poly(10), 1, 10, PN_GALOIS);
    if (p) pn_generate(p, code.size(), code.data(), code.size());
    pn_destroy(p);
    if (s) {
      sig_synth_set_dsss_cont(s, code.data(), code.size(), 5.5, 2, nullptr, 0);
      sig_synth_set_dsss_window(s, 2, 16);
    }
    std::printf("dsss_noise %.2f\n", synth_rate(s));
  }
  {
    // The interpolator's share: the resampler alone, 8 arms of 13 taps, 65536 outputs.
    const std::vector<float> t = rrc(8, 6);
    // Polyphase split of the taps: tap p + q*L goes to arm p, slot q, with g = ceil(taps / L)
    // slots per arm and slots with no tap left at zero. Example: 97 taps would give g = 13, and
    // arm 1 would hold taps 1, 9, ..., 89 with its last slot zero.
    const size_t L = 8, g = (t.size() + L - 1) / L;
    std::vector<float> bank(L * g, 0.0f);
    for (size_t p = 0; p < L; ++p)
      for (size_t q = 0; q < g; ++q)
        if (p + q * L < t.size()) bank[p * g + q] = t[p + q * L];
    // The bank has L arms of g taps with ratio L. N/L + 1 = 8193 constant inputs are offered for N
    // outputs, and y caps each call at N.
    resamp* r = resamp_create_bank(L, g, bank.data(), double(L));
    std::vector<cf32> x(N / L + 1, cf32{0.5f, -0.5f}), y(N);
    const double rr = r ? best_rate([&] { resamp_steps(r, x.data(), x.size(), y.data(), N); }) : 0;
    resamp_destroy(r);
    std::printf("resamp_interp8 %.2f\n", rr);
  }
  return 0;
}
