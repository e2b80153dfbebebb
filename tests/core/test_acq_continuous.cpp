// Continuous engine: the block-coherent tile surface against a direct double-precision
// evaluation of its definition (with and without carrier coupling), records and every output
// identical for any thread count, block-split invariance, a snapshot taken mid-block that
// continues bit-exactly, mutated blobs refused without harm, the surface sink's decimation,
// the block taps' conditions and the creation guards.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "acquire/acq_core.hpp"

namespace {

using cd = std::complex<double>;
constexpr double kPi = 3.14159265358979323846;

// Each chip is one random bit from a seeded generator, so the same seed gives the same code on
// every run and every test stays reproducible.
std::vector<uint8_t> make_code(size_t sf, uint32_t seed) {
  std::mt19937 g(seed);
  std::vector<uint8_t> c(sf);
  for (auto& v : c) v = uint8_t(g() & 1);
  return c;
}

// The code at spc samples per chip, delayed by `delay` samples, rotated by f (cycles/sample)
// starting at sample n0, amplitude a, plus complex noise of unit power per component sigma.
void add_emitter(std::vector<cf32>& x, const std::vector<uint8_t>& code, uint32_t spc, uint64_t delay, double f,
                 double a, double phase) {
  // L is the code period in samples; the signal repeats every L samples, so the delay only matters
  // modulo L.
  const uint64_t L = code.size() * spc;
  for (uint64_t n = 0; n < x.size(); ++n) {
    // This is (n - delay) mod L without unsigned underflow: adding L - delay % L keeps the sum
    // non-negative. Example L = 62, delay = 9, n = 0: (0 + 62 - 9) % 62 = 53, so sample 0 carries
    // chip 53 / 2 = 26.
    const uint64_t m = (n + L - delay % L) % L;
    // Bit 1 maps to -1 and bit 0 to +1, the same mapping the reference correlator uses.
    const double chip = (code[m / spc] & 1) ? -1.0 : 1.0;
    // The phase advances by 2*pi*f per sample, so f is in cycles per sample. For example, 0.3 / 62
    // is 0.3 of one bin of an L = 62 point DFT.
    const cd v = a * chip * std::exp(cd(0, 2 * kPi * f * double(n) + phase));
    x[n].re += float(v.real());
    // The signal is added, not assigned, so several emitters and the noise can be stacked into one
    // buffer.
    x[n].im += float(v.imag());
  }
}

// Adds independent Gaussian noise of standard deviation sigma to each component, from its own
// seeded generator.
void add_noise(std::vector<cf32>& x, double sigma, uint32_t seed) {
  std::mt19937_64 g(seed);
  std::normal_distribution<double> nd(0.0, sigma);
  for (auto& v : x) {
    v.re += float(nd(g));
    v.im += float(nd(g));
  }
}

// Maps an unsigned bin in [0, n) to a signed index. Bins above (n - 1) / 2 become negative. With n
// = 8, bin 4 gives -4 and bin 7 gives -1. With n = 11, bin 5 stays 5 and bin 6 gives -5. For even
// n the Nyquist bin therefore comes out negative.
int64_t fold(uint64_t b, uint64_t n) { return b > (n - 1) / 2 ? int64_t(b) - int64_t(n) : int64_t(b); }

// Owns one engine and destroys it when the scope ends. Copying is deleted so acq_destroy runs once
// per engine. The conversion operator lets the wrapper be passed straight to the acq_ calls.
struct engine_ptr {
  acq_state_t* e;
  explicit engine_ptr(acq_state_t* p) : e(p) {}
  ~engine_ptr() { acq_destroy(e); }
  engine_ptr(const engine_ptr&) = delete;
  engine_ptr& operator=(const engine_ptr&) = delete;
  operator acq_state_t*() const { return e; }
};

// The fixed arguments, by the order the creation test names them, are chip rate 1e6, pfa 1e-3, pd
// 0.9, mode 0 and rate 0. Tests vary only spc, the uncertainty, coe and cn0.
acq_state_t* make(const std::vector<uint8_t>& code, uint32_t spc, double unc, uint32_t coe, double cn0 = 60.0) {
  return acq_create_continuous(code.data(), code.size(), spc, 1e6, 0.0, cn0, unc, 1e-3, 0.9, 0, coe, 0.0);
}

// A failing acq_get_state is recorded as a test failure, but the buffer is still returned, so the
// caller keeps running.
std::vector<uint8_t> blob(acq_state_t* e) {
  std::vector<uint8_t> b(acq_state_size(e));
  EXPECT_EQ(acq_get_state(e, b.data(), b.size()), 0);
  return b;
}

// Everything an engine exposes after a push, for bit-exact comparisons.
struct outputs {
  // The records from every push, in the order they were returned.
  std::vector<acq_result_t> recs;
  std::vector<float> kept;
  std::vector<cf32> complex_surface, prompt, raw;
  std::vector<uint8_t> state;
};

// Feeds x in chunks whose sizes cycle through splits, then collects everything the engine exposes.
// It advances by the count the engine reports as used, not by the chunk size, so any samples it
// left are offered again in the next chunk.
outputs run(acq_state_t* e, const std::vector<cf32>& x, const std::vector<size_t>& splits) {
  outputs o;
  // Keeping the surface is switched on before any push, so the surface and the sink have data to
  // show.
  acq_set_keep_surface(e, 1);
  size_t at = 0, k = 0;
  acq_result_t r[64];
  while (at < x.size()) {
    // The chunk sizes repeat cyclically and the last chunk is clipped. Example: splits {100, 7}
    // over 250 samples gives 100, 7, 100, 7, 36.
    const size_t n = std::min(splits[k++ % splits.size()], x.size() - at);
    size_t used = 0;
    const size_t w = acq_push_ex(e, x.data() + at, n, r, 64, &used, 1);
    o.recs.insert(o.recs.end(), r, r + w);
    at += used;
  }
  const uint64_t S = acq_surface_cells(e);
  o.kept.resize(S);
  o.complex_surface.resize(S);
  acq_surface(e, o.kept.data(), S);
  acq_surface_complex(e, o.complex_surface.data(), S);
  o.prompt.resize(acq_coherent_bins(e) * acq_tiles(e));
  // Reads the prompt at code bin 17 for every tile, D values per tile, laid out tile after tile.
  for (uint64_t t = 0; t < acq_tiles(e); ++t)
    acq_block_prompt(e, t, 17, o.prompt.data() + t * acq_coherent_bins(e), acq_coherent_bins(e));
  o.raw.resize(acq_coherent_bins(e) * acq_code_bins(e));
  acq_block_raw(e, o.raw.data(), o.raw.size());
  // The state blob is taken last, so any hidden state that differs also fails the comparison.
  o.state = blob(e);
  return o;
}

// The comparisons are byte for byte. Results that are numerically equal but differ in bits, such
// as -0.0 against 0.0, count as different. The record counts are asserted equal first, so the
// memcmp never reads past the shorter vector.
void expect_same(const outputs& a, const outputs& b) {
  ASSERT_EQ(a.recs.size(), b.recs.size());
  EXPECT_EQ(std::memcmp(a.recs.data(), b.recs.data(), a.recs.size() * sizeof(acq_result_t)), 0);
  EXPECT_EQ(std::memcmp(a.kept.data(), b.kept.data(), a.kept.size() * sizeof(float)), 0);
  EXPECT_EQ(std::memcmp(a.complex_surface.data(), b.complex_surface.data(), a.complex_surface.size() * sizeof(cf32)), 0);
  EXPECT_EQ(std::memcmp(a.prompt.data(), b.prompt.data(), a.prompt.size() * sizeof(cf32)), 0);
  EXPECT_EQ(std::memcmp(a.raw.data(), b.raw.data(), a.raw.size() * sizeof(cf32)), 0);
  EXPECT_EQ(a.state, b.state);
}

// The block's surface from its definition: for tile k and epoch e, the epoch mixed down by
// k*f_epoch, circularly correlated with the reference, moved along the code axis by the coupled
// drift (a phase ramp over signed bins), then the slow-time DFT over the zero-padded epochs,
// each tile's bin j at row (k*P + fold(j)) mod (P*W).
std::vector<cd> reference_surface(const std::vector<uint8_t>& code, uint32_t spc, uint64_t D, uint64_t W,
                                  const cf32* x, double fs, double fc) {
  // P = 2D is the zero-padded slow-time DFT length and R = P*W is the number of surface rows.
  const uint64_t L = code.size() * spc, P = 2 * D, R = P * W;
  std::vector<double> ref(L);
  for (uint64_t i = 0; i < L; ++i) ref[i] = (code[i / spc] & 1) ? -1.0 : 1.0;
  std::vector<cd> refF(L);
  // The product f*i is reduced mod L before scaling, so each angle stays within one turn and the
  // double-precision exponential keeps full accuracy.
  for (uint64_t f = 0; f < L; ++f)
    for (uint64_t i = 0; i < L; ++i) refF[f] += ref[i] * std::exp(cd(0, -2 * kPi * double(f * i % L) / double(L)));
  std::vector<cd> surf(R * L);
  std::vector<cd> c(D * L), X(L), prod(L);
  for (uint64_t t = 0; t < W; ++t) {
    // The signed tile index. W = 11 gives tiles -5 to 5, and tile 0 is the centre.
    const int64_t k = fold(t, W);
    for (uint64_t e = 0; e < D; ++e) {
      for (uint64_t f = 0; f < L; ++f) {
        X[f] = 0;
        // X is the plain DFT of epoch e, the L samples starting at e*L.
        for (uint64_t i = 0; i < L; ++i)
          X[f] += cd(x[e * L + i].re, x[e * L + i].im) * std::exp(cd(0, -2 * kPi * double(f * i % L) / double(L)));
      }
      // The coupling ramp is applied only for a positive carrier and a non-centre tile. Its slope
      // is centred on the middle epoch: with D = 2, epoch 0 uses -0.5 and epoch 1 uses +0.5.
      const double theta = fc > 0 && k != 0 ? -2 * kPi * double(k) * fs * (double(e) - 0.5 * double(D - 1)) / (fc * double(L)) : 0.0;
      for (uint64_t i = 0; i < L; ++i) {
        // The ramp runs over signed bins: indices from L/2 up count as negative.
        const double l = i >= L / 2 ? double(i) - double(L) : double(i);
        // Reading X at bin i + k mixes the epoch down by k bins. Adding L keeps the index
        // non-negative for negative k: with L = 62 and k = -3 it reads (i + 59) % 62. Multiplying
        // by the conjugate reference spectrum turns the product into a circular correlation.
        prod[i] = X[(i + uint64_t(int64_t(L) + k % int64_t(L))) % L] * std::conj(refF[i]) * std::exp(cd(0, theta * l));
      }
      // An inverse DFT without the 1/L factor, so the engine's surface must come out at this same
      // scale.
      for (uint64_t m = 0; m < L; ++m) {
        cd s = 0;
        for (uint64_t i = 0; i < L; ++i) s += prod[i] * std::exp(cd(0, 2 * kPi * double(i * m % L) / double(L)));
        c[e * L + m] = s;
      }
    }
    // Only D epochs enter each sum of P terms, which is the zero padding.
    for (uint64_t j = 0; j < P; ++j) {
      // Places tile k's bin j at row k*P + fold(j) mod R. Example W = 3, D = 2, so P = 4 and R =
      // 12: tile -1, bin 3 folds to -1, rr = -5, and the row is 7.
      const int64_t rr = (k * int64_t(P) + fold(j, P)) % int64_t(R);
      const uint64_t row = uint64_t(rr < 0 ? rr + int64_t(R) : rr);
      for (uint64_t m = 0; m < L; ++m) {
        cd s = 0;
        for (uint64_t e = 0; e < D; ++e) s += c[e * L + m] * std::exp(cd(0, -2 * kPi * double(j * e) / double(P)));
        surf[row * L + m] = s;
      }
    }
  }
  return surf;
}

}  // namespace

TEST(AcqContinuous, BlockTileSurfaceEqualsItsDefinition) {
  const auto code = make_code(31, 5);
  // A carrier of 0 runs the uncoupled path; 2e6 runs the coupled one.
  for (double fc : {0.0, 2.0e6}) {
    SCOPED_TRACE(fc);
    engine_ptr e(make(code, 2, 40000.0, 3));
    ASSERT_NE(e.e, nullptr);
    const uint64_t L = 62, D = acq_coherent_bins(e), W = acq_tiles(e);
    // With D = 2, the D*L samples pushed below fill exactly one block.
    ASSERT_EQ(D, 2u);
    ASSERT_GE(W, 3u);
    // The surface has 2D rows per tile, which is P*W*L cells in all.
    ASSERT_EQ(acq_surface_cells(e), 2 * D * W * L);
    ASSERT_EQ(acq_set_carrier_freq_hz(e, fc), 0);
    std::vector<cf32> x(D * L);
    add_emitter(x, code, 2, 9, 0.3 / 62.0, 1.0, 0.4);
    add_noise(x, 0.5, 3);
    acq_result_t r[64];
    acq_push(e, x.data(), x.size(), r, 64);
    std::vector<cf32> s(acq_surface_cells(e));
    ASSERT_EQ(acq_surface_complex(e, s.data(), s.size()), s.size());
    const auto want = reference_surface(code, 2, D, W, x.data(), acq_fs(e), fc);
    double peak = 0, err = 0;
    for (size_t i = 0; i < s.size(); ++i) {
      peak = std::max(peak, std::abs(want[i]));
      err = std::max(err, std::abs(cd(s[i].re, s[i].im) - want[i]));
    }
    // The bound is relative to the peak because a single-precision engine is compared against a
    // double-precision reference.
    EXPECT_LT(err, 2e-5 * peak) << "peak " << peak;
  }
}

TEST(AcqContinuous, CouplingLeavesTheCentreTileAndAnUncoupledEngineAlone) {
  const auto code = make_code(31, 6);
  std::vector<cf32> x(4 * 62 * 3);
  add_emitter(x, code, 2, 20, 1.2 / 62.0, 1.0, 0.0);
  add_noise(x, 1.0, 4);
  engine_ptr a(make(code, 2, 80000.0, 7)), b(make(code, 2, 80000.0, 7)), z(make(code, 2, 80000.0, 7));
  // D = 4, which makes P = 8.
  ASSERT_EQ(acq_coherent_bins(a), 4u);
  ASSERT_EQ(acq_set_carrier_freq_hz(b, 3.0e6), 0);
  ASSERT_EQ(acq_set_carrier_freq_hz(z, -0.0), 0);
  const outputs oa = run(a, x, {x.size()}), ob = run(b, x, {x.size()}), oz = run(z, x, {x.size()});
  // A carrier of -0.0 must give the same bits as no carrier at all, which matches the reference's
  // fc > 0 test.
  expect_same(oa, oz);  // carrier 0 (even -0.0) is uncoupled
  const uint64_t L = 62, P = 8;
  // Tile 0 owns rows 0 .. P/2 - 1 and the last P/2 rows: the same bits coupled or not.
  const uint64_t R = acq_surface_cells(a) / L;
  bool other_differs = false;
  for (uint64_t r = 0; r < R; ++r) {
    // Tile 0's bins fold to 0 .. P/2 - 1 and -P/2 .. -1. With offset 0 and the wrap mod R, these
    // land on the first and last P/2 rows.
    const bool centre = r < P / 2 || r >= R - P / 2;
    const int cmp = std::memcmp(oa.complex_surface.data() + r * L, ob.complex_surface.data() + r * L, L * sizeof(cf32));
    if (centre) EXPECT_EQ(cmp, 0) << "row " << r;
    else other_differs |= cmp != 0;
  }
  // At least one non-centre row must change, so coupling is shown to act.
  EXPECT_TRUE(other_differs);
}

TEST(AcqContinuous, EveryOutputIsTheSameForAnyThreadCount) {
  // D = 2, W = 11 and two emitters in different tiles.
  const auto code = make_code(63, 7);
  const uint32_t spc = 2;
  // The epoch rate is the chip rate over 63 chips. fs is twice the chip rate because spc = 2.
  const double f_epoch = 1e6 / 63.0, fs = 2e6;
  // Nine blocks, each of D = 2 epochs of 126 samples.
  std::vector<cf32> x(126 * 2 * 9);
  add_emitter(x, code, spc, 17, 3.3 * f_epoch / fs, 0.6, 0.1);
  add_emitter(x, code, spc, 80, -4.1 * f_epoch / fs, 0.5, 1.3);
  add_noise(x, 1.0, 11);
  std::vector<outputs> outs;
  for (int64_t n : {1, 2, 3, 8}) {
    engine_ptr e(acq_create_continuous(code.data(), code.size(), spc, 1e6, 0.0, 55.0, 5.4 * f_epoch, 1e-3, 0.9, 0, 3, 0.0));
    ASSERT_NE(e.e, nullptr);
    ASSERT_EQ(acq_coherent_bins(e), 2u);
    ASSERT_EQ(acq_tiles(e), 11u);
    acq_set_max_peaks(e, 4);
    // A non-zero carrier puts the coupled path under the thread comparison too.
    acq_set_carrier_freq_hz(e, 1.0e8);
    acq_set_threads(e, n);
    EXPECT_EQ(acq_threads(e), uint32_t(n));
    outs.push_back(run(e, x, {x.size()}));
  }
  // At least two records are required, so the comparison is not empty.
  ASSERT_GE(outs[0].recs.size(), 2u);
  for (size_t i = 1; i < outs.size(); ++i) {
    SCOPED_TRACE(i);
    expect_same(outs[0], outs[i]);
  }
}

TEST(AcqContinuous, BlockSplitsAndMidBlockSnapshotsContinueBitExactly) {
  const auto code = make_code(31, 8);
  // Seven whole blocks of four 62-sample epochs, plus 29 samples that never complete a block.
  std::vector<cf32> x(62 * 4 * 7 + 29);
  add_emitter(x, code, 2, 40, 0.7 * (1e6 / 31) / 2e6, 0.5, 0.2);
  add_noise(x, 1.0, 12);
  engine_ptr whole(make(code, 2, 60000.0, 7, 50.0));
  ASSERT_GE(acq_tiles(whole), 3u);
  ASSERT_EQ(acq_coherent_bins(whole), 4u);
  const outputs ow = run(whole, x, {x.size()});
  ASSERT_FALSE(ow.recs.empty());
  for (std::vector<size_t> sp : {std::vector<size_t>{1, 61, 300}, {62}, {100, 7}}) {
    engine_ptr e(make(code, 2, 60000.0, 7, 50.0));
    expect_same(ow, run(e, x, sp));
  }
  // Snapshot after 62*5 + 10 samples: inside the second block, epoch index 1.
  engine_ptr a(make(code, 2, 60000.0, 7, 50.0));
  // 248 samples fill the first block, and 62 more complete its second block's epoch 0. The cut
  // therefore sits 10 samples into epoch index 1.
  const size_t cut = 62 * 5 + 10;
  std::vector<cf32> head(x.begin(), x.begin() + cut), tail(x.begin() + cut, x.end());
  const outputs oh = run(a, head, {head.size()});
  ASSERT_EQ(acq_epoch_index(a), 1u);
  engine_ptr b(make(code, 2, 60000.0, 7, 50.0));
  ASSERT_EQ(acq_set_state(b, oh.state.data(), oh.state.size()), 0);
  const outputs ta = run(a, tail, {tail.size()}), tb = run(b, tail, {tail.size()});
  expect_same(ta, tb);
  std::vector<acq_result_t> joined = oh.recs;
  joined.insert(joined.end(), ta.recs.begin(), ta.recs.end());
  ASSERT_EQ(joined.size(), ow.recs.size());
  // The head's records followed by the tail's must equal the single-run records exactly.
  EXPECT_EQ(std::memcmp(joined.data(), ow.recs.data(), joined.size() * sizeof(acq_result_t)), 0);
}

TEST(AcqContinuous, MutatedBlobsAreRefusedOrRestoredWithoutHarm) {
  const auto code = make_code(31, 9);
  engine_ptr e(make(code, 2, 60000.0, 7, 50.0));
  std::vector<cf32> x(62 * 6 + 5);
  add_emitter(x, code, 2, 3, 0.0, 0.5, 0.0);
  add_noise(x, 1.0, 13);
  run(e, x, {x.size()});
  const std::vector<uint8_t> good = blob(e);
  long trials = 300;
  // An environment variable can raise the trial count; values below 1 are raised to 1.
  if (const char* v = std::getenv("SARNIC_BLOB_FUZZ")) trials = std::max(1L, std::atol(v));
  std::mt19937_64 g(21);
  long accepted = 0;
  acq_result_t r[64];
  for (long t = 0; t < trials; ++t) {
    std::vector<uint8_t> m = good;
    const int kind = int(g() % 4);
    if (kind == 0) {  // a few random bytes anywhere
      for (int k = 0; k < 1 + int(g() % 4); ++k) m[g() % m.size()] = uint8_t(g());
    } else if (kind == 1) {  // a fixed-header field set to an extreme
      // One of twelve 4-byte words, at offsets 16 to 60.
      const size_t off = 16 + 4 * (g() % 12);
      const uint32_t v = (g() & 1) ? 0xFFFFFFFFu : uint32_t(g());
      std::memcpy(m.data() + off, &v, 4);
    } else if (kind == 2) {  // truncated or extended
      // The new size is in [0, 2*size). It can land on the original size, which leaves the blob
      // intact; such a trial may be accepted.
      m.resize(g() % (2 * m.size()));
    } else {  // the epoch index or the buffered count just past its limit
      // The epoch value equals the bin count, one past the largest index, and the count value is
      // one past the ring capacity. Either value can be written at either offset.
      const uint32_t v = (g() & 1) ? uint32_t(acq_coherent_bins(e)) : uint32_t(acq_ring_cap(e) + 1);
      std::memcpy(m.data() + ((g() & 1) ? 56 : 44), &v, 4);
    }
    const std::vector<uint8_t> before = blob(e);
    const int rc = acq_set_state(e, m.data(), m.size());
    // A refusal must return -4 and leave the state identical byte for byte.
    if (rc != 0) {
      EXPECT_EQ(rc, -4);
      EXPECT_EQ(blob(e), before);
    } else {
      ++accepted;
      acq_push(e, x.data(), 200, r, 64);  // a restored engine still runs
    }
  }
  // After all the trials, the good blob must still restore exactly.
  EXPECT_EQ(acq_set_state(e, good.data(), good.size()), 0);
  EXPECT_EQ(blob(e), good);
  // At least one mutation must have been refused.
  EXPECT_LT(accepted, trials);
}

namespace {
struct sink_log {
  std::vector<uint64_t> at;
  uint64_t rows = 0, cols = 0;
  float max = 0;
};
// The ctx pointer is the sink_log. The sink records the consumed count, the surface shape and its
// largest cell.
void sink_fn(void* ctx, const float* s, uint64_t rows, uint64_t cols, uint64_t consumed) {
  auto* l = static_cast<sink_log*>(ctx);
  l->at.push_back(consumed);
  l->rows = rows;
  l->cols = cols;
  l->max = *std::max_element(s, s + rows * cols);
}
}  // namespace

TEST(AcqContinuous, SurfaceSinkFollowsItsDecimationWhileTheSurfaceIsKept) {
  const auto code = make_code(31, 10);
  // With spc 4 and a 31-chip code, each dwell is 124 samples; an uncertainty of 0 keeps the
  // surface to one row.
  engine_ptr e(make(code, 4, 0.0, 1, 70.0));
  ASSERT_EQ(acq_configure_search_raw(e, 1, 1), 0);
  std::vector<cf32> x(124 * 7);
  add_emitter(x, code, 4, 17, 0.0, 1.0, 0.0);
  sink_log log;
  acq_set_surface_sink(e, sink_fn, &log, 3);
  acq_result_t r[64];
  acq_push(e, x.data(), x.size(), r, 64);
  EXPECT_TRUE(log.at.empty());  // keep_surface off: no surface, no sink
  acq_set_keep_surface(e, 1);
  // Dwells are counted from the start of the stream, so this push covers dwells 8 to 14.
  acq_push(e, x.data(), x.size(), r, 64);  // dwells 8 .. 14
  // With decimation 3, only dwells 9 and 12 in this push are multiples of three. Dwells 3 and 6
  // came while the surface was off and produced no calls.
  ASSERT_EQ(log.at.size(), 2u);            // dwells 9 and 12
  EXPECT_EQ(log.at[0], 124u * 9);
  EXPECT_EQ(log.at[1], 124u * 12);
  EXPECT_EQ(log.rows, 1u);
  EXPECT_EQ(log.cols, 124u);
  EXPECT_FLOAT_EQ(log.max, acq_last_stat(e));
  acq_set_surface_sink(e, sink_fn, &log, 0);  // 0 counts as 1
  // One more dwell with decimation treated as 1 gives exactly one more call.
  acq_push(e, x.data(), 124, r, 64);
  EXPECT_EQ(log.at.size(), 3u);
  acq_set_surface_sink(e, nullptr, nullptr, 1);
  // A null sink stops the calls.
  acq_push(e, x.data(), 124, r, 64);
  EXPECT_EQ(log.at.size(), 3u);
}

TEST(AcqContinuous, BlockTapsOnlyForAWholeBlockOfATiledBlockSearch) {
  const auto code = make_code(31, 12);
  engine_ptr e(make(code, 2, 60000.0, 7, 50.0));
  const uint64_t L = 62, D = acq_coherent_bins(e);
  std::vector<cf32> x(L * D + 5);
  add_emitter(x, code, 2, 17, 0.0, 1.0, 0.0);
  std::vector<cf32> out(D * L + 1);
  acq_result_t r[64];
  EXPECT_EQ(acq_block_raw(e, out.data(), out.size()), 0u);  // nothing consumed
  // All but the last epoch of the first block.
  acq_push(e, x.data(), L * D - L, r, 64);
  EXPECT_EQ(acq_block_raw(e, out.data(), out.size()), 0u);  // partial block
  acq_push(e, x.data() + L * D - L, L, r, 64);
  ASSERT_EQ(acq_block_raw(e, out.data(), out.size()), D * L);
  // The raw block is the input, untouched.
  EXPECT_EQ(std::memcmp(out.data(), x.data(), D * L * sizeof(cf32)), 0);
  // A buffer one cell short gets nothing.
  EXPECT_EQ(acq_block_raw(e, out.data(), D * L - 1), 0u);
  ASSERT_EQ(acq_block_prompt(e, 0, 17, out.data(), D), D);
  // Every slow-time bin of tile 0 at the emitter's delay must have the same magnitude, to within
  // 0.1 percent.
  for (uint64_t j = 1; j < D; ++j) EXPECT_NEAR(std::abs(cd(out[j].re, out[j].im)), std::abs(cd(out[0].re, out[0].im)), 1e-3 * std::abs(cd(out[0].re, out[0].im)));
  // A code bin of L, a tile index equal to the tile count, or a buffer shorter than D: each is
  // refused with 0.
  EXPECT_EQ(acq_block_prompt(e, 0, L, out.data(), D), 0u);
  EXPECT_EQ(acq_block_prompt(e, acq_tiles(e), 0, out.data(), D), 0u);
  EXPECT_EQ(acq_block_prompt(e, 0, 0, out.data(), D - 1), 0u);
  acq_reset(e);
  EXPECT_EQ(acq_block_prompt(e, 0, 0, out.data(), D), 0u);
  // One tile (no block store), or D = 1: never.
  engine_ptr one(make(code, 2, 0.0, 7, 50.0));
  ASSERT_EQ(acq_tiles(one), 1u);
  acq_push(one, x.data(), L * D, r, 64);
  EXPECT_EQ(acq_block_raw(one, out.data(), out.size()), 0u);
}

TEST(AcqContinuous, CreationRefusesInvalidParameters) {
  const auto code = make_code(31, 1);
  const double inf = INFINITY, nan = NAN;
  // Reports only whether creation succeeded, and destroys the engine straight away.
  auto mk = [&](const uint8_t* c, uint64_t sf, uint32_t spc, double cr, double cn0, double unc, double pfa, double pd,
                uint8_t mode, uint32_t coe, double rate) {
    acq_state_t* e = acq_create_continuous(c, sf, spc, cr, 0.0, cn0, unc, pfa, pd, mode, coe, rate);
    const bool ok = e != nullptr;
    acq_destroy(e);
    return ok;
  };
  const uint8_t* c = code.data();
  // The baseline that passes; each following line changes one argument.
  EXPECT_TRUE(mk(c, 31, 4, 1e6, 50, 0, 1e-3, 0.9, 0, 1, 0));
  EXPECT_FALSE(mk(nullptr, 31, 4, 1e6, 50, 0, 1e-3, 0.9, 0, 1, 0));
  EXPECT_FALSE(mk(c, 0, 4, 1e6, 50, 0, 1e-3, 0.9, 0, 1, 0));
  EXPECT_FALSE(mk(c, 31, 0, 1e6, 50, 0, 1e-3, 0.9, 0, 1, 0));
  for (double cr : {nan, inf, 0.0, -1.0}) EXPECT_FALSE(mk(c, 31, 4, cr, 50, 0, 1e-3, 0.9, 0, 1, 0)) << cr;
  for (double cn0 : {nan, inf, -inf}) EXPECT_FALSE(mk(c, 31, 4, 1e6, cn0, 0, 1e-3, 0.9, 0, 1, 0)) << cn0;
  for (double unc : {nan, inf, -1.0}) EXPECT_FALSE(mk(c, 31, 4, 1e6, 50, unc, 1e-3, 0.9, 0, 1, 0)) << unc;
  for (double rate : {nan, inf, -1.0}) EXPECT_FALSE(mk(c, 31, 4, 1e6, 50, 0, 1e-3, 0.9, 0, 1, rate)) << rate;
  // A rate of -0.0 is accepted where -1.0 is refused.
  EXPECT_TRUE(mk(c, 31, 4, 1e6, 50, 0, 1e-3, 0.9, 0, 1, -0.0));
  EXPECT_FALSE(mk(c, 31, 4, 1e6, 50, 0, 0.0, 0.9, 0, 1, 0));
  EXPECT_FALSE(mk(c, 31, 4, 1e6, 50, 0, 1e-3, 1.0, 0, 1, 0));
  EXPECT_FALSE(mk(c, 31, 4, 1e6, 50, 0, 1e-3, 0.9, 4, 1, 0));
  EXPECT_FALSE(mk(c, 31, 4, 1e6, 50, 0, 1e-3, 0.9, 0, 0, 0));
  // A grid W*D*L far beyond memory: refused, not attempted.
  EXPECT_FALSE(mk(c, 31, 4, 1e6, 50, 1e15, 1e-3, 0.9, 0, 7, 0));
  // 4 << 28 is 2^30 samples per chip.
  EXPECT_FALSE(mk(c, 31, 4u << 28, 1e6, 50, 0, 1e-3, 0.9, 0, 1, 0));
}

#include "acquire/acq_internal.hpp"
#include "acquire/fft.hpp"

TEST(AcqContinuous, SlowTimeKernelMatchesTheFacilityTransform) {
  std::mt19937_64 g(3);
  std::normal_distribution<float> nd(0.f, 1.f);
  for (uint64_t D : {2u, 3u, 4u, 8u}) {
    const uint64_t P = 2 * D, L = 300;
    std::vector<cf32> blk(D * L), surf(P * L);
    for (auto& v : blk) v = {nd(g), nd(g)};
    // The twiddles are stored as cosines in the first P*D floats and sines in the second, each at
    // index j*D + q.
    std::vector<float> tw(2 * P * D);
    for (uint64_t j = 0; j < P; ++j)
      for (uint64_t q = 0; q < D; ++q) {
        const double a = -2 * kPi * double(j * q % P) / double(P);
        tw[j * D + q] = float(std::cos(a));
        tw[P * D + j * D + q] = float(std::sin(a));
      }
    std::vector<uint64_t> rowmap(P);
    // 5 is coprime to every P used here (4, 6, 8 and 16), so the map is a permutation. This checks
    // that the kernel writes each bin to its mapped row.
    for (uint64_t j = 0; j < P; ++j) rowmap[j] = (j * 5 + 1) % P;  // a permutation (5 is prime to every P here)
    std::vector<float> scratch(2 * (D + 1) * 256);
    sn::detail::acq_slow_dft(blk.data(), D, P, L, tw.data(), rowmap.data(), scratch.data(), surf.data());
    fft_plan* p = fft_plan_create(P, -1);
    ASSERT_NE(p, nullptr);
    std::vector<cf32> col(P), out(P);
    double err = 0;
    for (uint64_t c = 0; c < L; ++c) {
      // Each column is zero-padded from D to P entries, just as the kernel pads it.
      for (uint64_t j = 0; j < P; ++j) col[j] = j < D ? blk[j * L + c] : cf32{0.f, 0.f};
      fft_execute(p, col.data(), out.data(), P);
      for (uint64_t j = 0; j < P; ++j) {
        const cf32 s = surf[rowmap[j] * L + c];
        err = std::max(err, std::abs(cd(s.re - out[j].re, s.im - out[j].im)));
      }
    }
    fft_plan_destroy(p);
    // The tolerance grows with D because each bin sums D products.
    EXPECT_LT(err, 2e-6 * double(D)) << D;
  }
}

#include "common/cpu.hpp"

TEST(AcqContinuous, SlowTimeKernelBuildsGiveTheSameBits) {
  if (!sn::cpu_has_avx2_fma()) GTEST_SKIP() << "no AVX2 here";
  std::mt19937_64 g(4);
  std::normal_distribution<float> nd(0.f, 1.f);
  const uint64_t D = 4, P = 8, L = 1000;
  std::vector<cf32> blk(D * L), s0(P * L), s1(P * L);
  for (auto& v : blk) v = {nd(g), nd(g)};
  std::vector<float> tw(2 * P * D), scratch(2 * (D + 1) * 256);
  // Random twiddles are enough, since only equality of the two builds is checked.
  for (auto& v : tw) v = nd(g);
  std::vector<uint64_t> rowmap(P);
  for (uint64_t j = 0; j < P; ++j) rowmap[j] = j;
  sn::detail::acq_slow_dft_variant(0, blk.data(), D, P, L, tw.data(), rowmap.data(), scratch.data(), s0.data());
  sn::detail::acq_slow_dft_variant(1, blk.data(), D, P, L, tw.data(), rowmap.data(), scratch.data(), s1.data());
  EXPECT_EQ(std::memcmp(s0.data(), s1.data(), s0.size() * sizeof(cf32)), 0);
}

TEST(AcqContinuous, AliasResolutionMovesAWrongTileByOneEpochRate) {
  // D = 2, W = 11: an emitter 0.45 f_epoch past a tile centre k lies near native bin
  // 2k + s (s its side), but its slow-time residual aliases, so the surface can also put it at
  // 2k - s, one f_epoch off. Resolving either row gives 2k + s. (At the band's outer edge,
  // 2k + s is the Nyquist row, whose fold flips the sign of its frequency; there only the
  // aliased row, the one the engine reads out, is resolved.)
  const auto code = make_code(63, 21);
  const double f_epoch = 1e6 / 63.0, fs = 2e6;
  for (int64_t k : {2, -3, 4, 5, -5}) {
    // The side of the tile centre the emitter sits on.
    const int64_t sgn = k < 0 ? -1 : 1;
    engine_ptr e(acq_create_continuous(code.data(), code.size(), 2, 1e6, 0.0, 60.0, 5.4 * f_epoch, 1e-3, 0.9, 0, 3, 0.0));
    ASSERT_EQ(acq_tiles(e), 11u);
    ASSERT_EQ(acq_coherent_bins(e), 2u);
    const double f = (double(k) + double(sgn) * 0.45) * f_epoch;
    std::vector<cf32> x(126 * 2);
    add_emitter(x, code, 2, 33, f / fs, 1.0, 0.3);
    acq_result_t r[64];
    acq_push(e, x.data(), x.size(), r, 64);
    // D*W = 22 native bins.
    const int64_t DW = 22;
    auto wrap = [&](int64_t v) { return uint64_t(((v % DW) + DW) % DW); };
    // Example k = -3: right = wrap(-7) = 15, aliased = wrap(-5) = 17.
    const uint64_t right = wrap(2 * k + sgn), aliased = wrap(2 * k - sgn);
    SCOPED_TRACE(k);
    EXPECT_EQ(sn::detail::acq_resolve_tile_alias(e, aliased, 33), right);
    // For k = 5 and k = -5, right wraps to 11, the Nyquist row, and this check is skipped.
    if (right != uint64_t(DW / 2)) {
      EXPECT_EQ(sn::detail::acq_resolve_tile_alias(e, right, 33), right);
    }
  }
}
