// The synthesizer's block path against its definition written out one sample at a time from
// separate component objects: the held symbol or PN chips stepped one by one, the carrier
// read from the oscillator table before its phase advances, the noise drawn one sample per
// call, the shaping filter run one input at a time, and the output formed as
// re = (w_re + c_re*s_re) - c_im*s_im, im = w_im + (c_re*s_im + c_im*s_re) in float32.
// Every sample must agree bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "common/fir.hpp"
#include "common/nco.hpp"
#include "sig/awgn.hpp"
#include "sig/maps.hpp"
#include "sig/pn.hpp"
#include "sig/synth.hpp"

namespace {

struct Case {
  const char* name;
  uint32_t wtype;
  double freq;  // Hz at fs = 1e6
  double snr;   // dB, "fs" mode
  int sps;
  bool fir;  // shaping through the FIR (sps not a power of two)
};

bool bits_equal(cf32 a, cf32 b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void run_case(const Case& k, size_t n) {
  const double fs = 1e6;
  const uint32_t seed = 12345;
  sig_synth* s = sig_synth_create(k.wtype, fs, k.freq, k.snr, SIG_SYNTH_SNR_FS, seed, k.sps, 11, 0, PN_GALOIS, 0);
  ASSERT_NE(s, nullptr);
  std::vector<float> taps(size_t(rrc_taps_len(k.sps, 4)));
  rrc_taps(0.3, k.sps, 4, taps.data(), taps.size());
  if (k.fir) {
    ASSERT_EQ(sig_synth_set_rrc(s, taps.data(), taps.size()), SN_OK);
  }

  // The components, built as the definition builds them.
  const bool psk = k.wtype == SIG_SYNTH_PN || k.wtype == SIG_SYNTH_BPSK || k.wtype == SIG_SYNTH_QPSK;
  pn* reg = psk ? pn_create(sig_synth_mls_poly(11), seed, 11, PN_GALOIS) : nullptr;
  nco* lo = k.freq != 0 ? nco_create(k.freq / fs) : nullptr;
  const float sigma = k.snr < 100 ? std::sqrt(std::pow(10.0f, float(-k.snr / 10.0)) * 0.5f) : 0.0f;
  awgn* noise = k.snr < 100 ? awgn_create(seed, sigma) : nullptr;
  fir* shp = nullptr;
  if (k.fir) {
    std::vector<float> sc(taps.size());
    for (size_t i = 0; i < taps.size(); ++i) sc[i] = float(double(taps[i]) * std::sqrt(double(k.sps)));
    shp = fir_create_real(sc.data(), sc.size());
  }
  const float* tab = nco_table();
  const int nsps = k.sps >= 2 ? k.sps : 1;
  int sym_pos = 0;
  cf32 cur = {k.wtype == SIG_SYNTH_TONE ? 1.0f : 0.0f, 0.0f};

  std::vector<cf32> got(n);
  // An uneven split, so block edges fall everywhere.
  for (size_t done = 0, q = 1; done < n; q = q * 3 + 1) {
    const size_t m = std::min(n - done, q % 5000);
    sig_synth_steps(s, got.data() + done, m);
    done += m;
  }
  for (size_t i = 0; i < n; ++i) {
    cf32 sym = cur;
    if (psk) {
      const bool latch = sym_pos == 0;
      if (latch) {
        if (k.wtype == SIG_SYNTH_QPSK) {
          const uint32_t b1 = pn_step(reg), b2 = pn_step(reg);
          cur = {b1 ? -0.70710677f : 0.70710677f, b2 ? -0.70710677f : 0.70710677f};
        } else {
          cur = {pn_step(reg) ? -1.0f : 1.0f, 0.0f};
        }
      }
      sym = cur;
      if (shp) {
        const cf32 x = latch ? cur : cf32{0.0f, 0.0f};
        fir_execute(shp, &x, 1, &sym);
      }
      sym_pos = sym_pos + 1 < nsps ? sym_pos + 1 : 0;
    }
    cf32 c = {1.0f, 0.0f};
    if (lo) {
      nco_sincos(tab, lo->phase, &c.im, &c.re);
      lo->phase += lo->inc;
    }
    cf32 w = {0.0f, 0.0f};
    if (noise) awgn_generate(noise, 1, &w, 1);
    const cf32 want = {(w.re + c.re * sym.re) - c.im * sym.im, w.im + (c.re * sym.im + c.im * sym.re)};
    if (!bits_equal(want, got[i])) {
      ADD_FAILURE() << k.name << ": sample " << i << " expected (" << want.re << ", " << want.im << ") got ("
                    << got[i].re << ", " << got[i].im << ")";
      break;
    }
  }
  fir_destroy(shp);
  awgn_destroy(noise);
  nco_destroy(lo);
  pn_destroy(reg);
  sig_synth_destroy(s);
}

TEST(SynthOrder, BlockPathEqualsTheSampleBySampleDefinition) {
  const Case cases[] = {
      {"tone on a carrier", SIG_SYNTH_TONE, 123456.7, 100, 8, false},
      {"tone with noise", SIG_SYNTH_TONE, -250000.0, 6, 8, false},
      {"bpsk on a carrier", SIG_SYNTH_BPSK, 31250.0, 100, 8, false},
      {"bpsk, carrier and noise", SIG_SYNTH_BPSK, 77777.0, 10, 3, false},
      {"qpsk with noise", SIG_SYNTH_QPSK, 0.0, 2, 5, false},
      {"qpsk, carrier and noise", SIG_SYNTH_QPSK, 20000.0, 4, 4, false},
      {"pn, one sample per chip", SIG_SYNTH_PN, 1000.0, 20, 1, false},
      {"bpsk through the FIR", SIG_SYNTH_BPSK, 5000.0, 12, 6, true},
      {"qpsk through the FIR", SIG_SYNTH_QPSK, -4000.0, 100, 3, true},
      {"qpsk through the FIR with noise", SIG_SYNTH_QPSK, 9000.0, 8, 6, true},
  };
  for (const Case& k : cases) run_case(k, 20000);
}

}  // namespace
