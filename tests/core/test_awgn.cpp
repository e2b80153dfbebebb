// The noise source against a from-scratch reconstruction of its definition (splitmix64
// seeding, xoshiro256++, table-angle Box-Muller with sinf/cosf angles recomputed here),
// its statistics over a million samples, and its state blob.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "sig/awgn.hpp"

namespace {

// x is passed by reference, so successive calls walk the sequence. Each call adds the constant and
// returns a mixed form of the new value.
uint64_t sm_next(uint64_t& x) {  // splitmix64 as published
  uint64_t z = (x += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Four-word state. next computes its result from the state before updating it. rotl needs k in
// 1..63, and here it is only ever 23 or 45.
struct xoshiro {  // xoshiro256++ as published
  uint64_t s[4];
  static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  uint64_t next() {
    const uint64_t result = rotl(s[0] + s[3], 23) + s[0];
    const uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotl(s[3], 45);
    return result;
  }
};

// Only the low 16 bits of k are used, so the index wraps every 65536 entries. The step is given by
// its float bits and multiplied before sinf, exactly as the implementation's table entries are
// defined.
float table_sin(uint32_t k) {  // entry k of the shared table, recomputed
  float q;
  const uint32_t bits = 0x38C90FDBu;
  std::memcpy(&q, &bits, 4);
  return sinf(float(k & 0xFFFFu) * q);
}

// Seeds the four words from four successive splitmix64 outputs, then uses two generator outputs
// per sample. The top 24 bits of o1 plus one, times 2^-24, give u in (0, 1], never 0, so the log
// stays finite. For example, o1>>40 = 0 gives u = 2^-24 and the largest radius, while 2^24-1 gives
// u = 1 and radius 0. The top 16 bits of o2 choose the table index, and the real part reads entry
// k + 16384.
std::vector<cf32> reference(uint64_t seed, float sigma, size_t n) {
  xoshiro g;
  uint64_t x = seed;
  for (auto& w : g.s) w = sm_next(x);
  std::vector<cf32> y(n);
  for (size_t i = 0; i < n; ++i) {
    const uint64_t o1 = g.next(), o2 = g.next();
    const float u = float((o1 >> 40) + 1) * (1.0f / 16777216.0f);
    // The log is taken in long double and rounded to float once, the same correctly rounded value
    // RadiusLogIsCorrectlyRoundedEverywhere demands of every kernel.
    const float r = sqrtf(-2.0f * float(logl((long double)u))) * sigma;
    const uint32_t k = uint32_t(o2 >> 48);
    y[i] = {r * table_sin(k + 16384), r * table_sin(k)};
  }
  return y;
}

std::vector<uint8_t> blob(const awgn* a) {
  std::vector<uint8_t> b(awgn_state_size(a));
  awgn_get_state(a, b.data());
  return b;
}

std::vector<cf32> draw(awgn* a, size_t n) {
  std::vector<cf32> y(n);
  // The cap equals the count, so exactly n samples are required.
  EXPECT_EQ(awgn_generate(a, n, y.data(), n), n);
  return y;
}

bool same(const std::vector<cf32>& a, const std::vector<cf32>& b) {
  // Compares sizes first, then raw bytes, so it detects any bit difference, including in signed
  // zeros.
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(cf32)) == 0;
}

// h defaults to the usual start value but can be passed in to chain hashes over several buffers.
uint64_t fnv1a(const void* p, size_t n, uint64_t h = 0xcbf29ce484222325ull) {
  const unsigned char* b = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 0x100000001b3ull;
  return h;
}

// The generator kernels this machine can run.
std::vector<sn::detail::awgn_path> kernels() {
  std::vector<sn::detail::awgn_path> k;
  for (auto p : {sn::detail::awgn_path::plain, sn::detail::awgn_path::avx2})
    if (sn::detail::awgn_path_available(p)) k.push_back(p);
  return k;
}

}  // namespace

TEST(Awgn, XoshiroReferenceVector) {
  // Published first output for state {1, 2, 3, 4}: rotl(5, 23) + 1.
  xoshiro g{{1, 2, 3, 4}};
  // rotl(1 + 4, 23) = 5 * 2^23 = 41943040, plus s[0] = 1.
  EXPECT_EQ(g.next(), 41943041ull);
  uint64_t x = 0;
  EXPECT_EQ(sm_next(x), 0xE220A8397B1DCDAFull);  // splitmix64 from 0
}

TEST(Awgn, MatchesDefinitionBitForBit) {
  // The cases include seed 0, an all-ones seed and sigmas from 1 down to 3.7e-3. Each is compared
  // over 2^18 samples.
  const std::pair<uint64_t, float> cases[] = {
      {0ull, 0.7f}, {1ull, 1.0f}, {0xDEADBEEFCAFEF00Dull, 0.70710678f}, {~0ull, 3.7e-3f}};
  for (const auto& [seed, sigma] : cases) {
    awgn* a = awgn_create(seed, sigma);
    ASSERT_NE(a, nullptr);
    const auto ref = reference(seed, sigma, 1 << 18);
    const auto got = draw(a, 1 << 18);
    size_t bad = 0;
    // The loop stops after five mismatches, so a broken kernel does not flood the log.
    for (size_t i = 0; i < got.size() && bad < 5; ++i)
      if (std::memcmp(&got[i], &ref[i], sizeof(cf32)) != 0) {
        ++bad;
        ADD_FAILURE() << "seed " << seed << " sample " << i << ": expected (" << ref[i].re << "," << ref[i].im
                      << ") got (" << got[i].re << "," << got[i].im << ")";
      }
    awgn_destroy(a);
  }
}

TEST(Awgn, StreamPinnedAcrossRewrites) {
  // FNV-1a hashes of the first 2^20 samples and of the blob after them, recorded from the
  // plain scalar implementation before the generator was vectorised. Synthesizer tests and
  // saved blobs depend on this exact stream, so any rewrite must keep these hashes.
  struct Case {
    uint64_t seed;
    float sigma;
    uint64_t samples, state;
  };
  const Case cases[] = {
      {0x0ull, 0.707106769f, 0xb3ae52125fcd1784ull, 0x184212ddaf2476caull},
      {0x1ull, 1.0f, 0x41fc4529083827dfull, 0xfdda341de0f7b366ull},
      {0xdeadbeefcafef00dull, 0.300000012f, 0xea15c371fcdae89aull, 0x1f38937225c31942ull},
      {20261217ull, 0.0037f, 0x7adb5972a636da64ull, 0x1457d310841ef349ull},
  };
  // Every available kernel gets a fresh generator per case. The samples hash checks the output,
  // and the blob hash checks that the generator ends at the same position.
  for (auto path : kernels())
    for (const Case& c : cases) {
      awgn* a = awgn_create(c.seed, c.sigma);
      ASSERT_NE(a, nullptr);
      std::vector<cf32> y(1 << 20);
      ASSERT_EQ(sn::detail::awgn_generate_on(path, a, y.size(), y.data(), y.size()), y.size());
      EXPECT_EQ(fnv1a(y.data(), y.size() * sizeof(cf32)), c.samples) << "kernel " << int(path) << " seed " << c.seed;
      const auto b = blob(a);
      EXPECT_EQ(fnv1a(b.data(), b.size()), c.state) << "kernel " << int(path) << " seed " << c.seed;
      awgn_destroy(a);
    }
}

TEST(Awgn, SeedsResetAndBlockSplit) {
  awgn* a = awgn_create(42, 1.0f);
  awgn* b = awgn_create(42, 1.0f);
  const auto first = draw(a, 1000);
  // Same seed, different block sizes, same samples.
  std::vector<cf32> split;
  // 1 + 336 + 7 + 656 = 1000, so the pieces cover exactly the samples of the single 1000-sample
  // draw.
  for (size_t n : {1u, 336u, 7u, 656u}) {
    const auto part = draw(b, n);
    split.insert(split.end(), part.begin(), part.end());
  }
  EXPECT_TRUE(same(first, split));
  awgn_reset(a);
  EXPECT_TRUE(same(draw(a, 1000), first));
  // cap bounds the count.
  std::vector<cf32> y(10);
  // A count of 100 against a cap of 10 yields 10, and a count of 0 yields 0 without error.
  EXPECT_EQ(awgn_generate(a, 100, y.data(), 10), 10u);
  EXPECT_EQ(awgn_generate(a, 0, y.data(), 10), 0u);
  // A different seed gives a different stream.
  awgn* c = awgn_create(43, 1.0f);
  EXPECT_FALSE(same(draw(c, 1000), first));
  awgn_destroy(a);
  awgn_destroy(b);
  awgn_destroy(c);
  // destroy must accept null.
  awgn_destroy(nullptr);
}

TEST(Awgn, SeedZeroRunsNormally) {
  awgn* a = awgn_create(0, 1.0f);
  const auto s = blob(a);
  for (int k = 0; k < 4; ++k) {
    uint64_t w;
    std::memcpy(&w, s.data() + 16 + 8 * k, 8);
    EXPECT_NE(w, 0u) << k;
  }
  const auto y = draw(a, 1000);
  double p = 0;
  for (auto v : y) p += double(v.re) * v.re + double(v.im) * v.im;
  EXPECT_GT(p / 1000, 1.5);
  EXPECT_LT(p / 1000, 2.5);
  awgn_destroy(a);
}

TEST(Awgn, MomentsAndTails) {
  // sigma² = 0.5 per component, so the total power is 1.
  const float sigma = 0.70710678f;
  awgn* a = awgn_create(20261217, sigma);
  constexpr size_t N = 1000000;
  const auto y = draw(a, N);
  double m[2] = {0, 0}, v[2] = {0, 0}, cross = 0, maxabs = 0;
  size_t tail[2][3] = {};
  for (const auto& s : y) {
    const double c[2] = {s.re, s.im};
    for (int k = 0; k < 2; ++k) {
      m[k] += c[k];
      v[k] += c[k] * c[k];
      const double z = std::fabs(c[k]) / sigma;
      // tail[k][j] counts samples whose component exceeds j + 1 sigmas.
      for (int j = 0; j < 3; ++j) tail[k][j] += z > j + 1;
      maxabs = std::max(maxabs, std::fabs(c[k]));
    }
    cross += c[0] * c[1];
  }
  for (int k = 0; k < 2; ++k) {
    m[k] /= N;
    // Variance is the mean of squares minus the squared mean.
    v[k] = v[k] / N - m[k] * m[k];
    EXPECT_LT(std::fabs(m[k]), 5 * sigma / std::sqrt(double(N))) << k;
    EXPECT_NEAR(v[k], 0.5, 0.5 * 0.005) << k;  // within half a percent
    for (int j = 0; j < 3; ++j) {
      const double p = std::erfc((j + 1) / std::sqrt(2.0));  // P(|z| > j+1)
      const double frac = double(tail[k][j]) / N;
      // Each tail fraction must be within five binomial standard errors of the Gaussian two-sided
      // probability.
      EXPECT_NEAR(frac, p, 5 * std::sqrt(p * (1 - p) / N)) << "component " << k << " tail " << j + 1;
    }
  }
  EXPECT_LT(std::fabs(cross / N), 5 * 0.5 / std::sqrt(double(N)));  // uncorrelated components
  EXPECT_NEAR((v[0] + v[1]), 1.0, 0.005);  // unit mean power
  // The largest radius comes from u = 2^-24: sqrt(-2 ln 2^-24) ≈ sqrt(33.27) ≈ 5.77, times sigma ≈
  // 4.08, with 0.01% slack.
  EXPECT_LE(maxabs, std::sqrt(-2.0 * std::log(0x1p-24)) * sigma * 1.0001);
  awgn_destroy(a);
}

TEST(Awgn, BlobLayoutAndLanes) {
  awgn* a = awgn_create(7, 1.0f);
  EXPECT_EQ(awgn_state_size(a), 304u);
  auto s = blob(a);
  ASSERT_EQ(s.size(), 304u);
  // The header holds the tag at 0, fixed bytes at 4..6 and the total size as a uint32 at 8. The
  // serial state fills 16..47, and the 256-byte lane area from 48 ends at 304.
  EXPECT_EQ(std::memcmp(s.data(), "AWGN", 4), 0);
  EXPECT_EQ(s[4], 1);
  EXPECT_EQ(s[5], 0);
  EXPECT_EQ(s[6], 1);
  uint32_t total;
  std::memcpy(&total, s.data() + 8, 4);
  EXPECT_EQ(total, 304u);
  // Word m of lane L is the (L + m + 1)-th splitmix64 output from the seed.
  std::vector<uint64_t> sm(12);
  uint64_t x = 7;
  for (auto& w : sm) w = sm_next(x);
  for (int L = 0; L < 8; ++L)
    for (int m = 0; m < 4; ++m) {
      uint64_t w;
      // The words are stored word-major: word m of all eight lanes, then word m + 1, each lane 8
      // bytes apart.
      std::memcpy(&w, s.data() + 48 + 64 * m + 8 * L, 8);
      EXPECT_EQ(w, sm[L + m]) << "lane " << L << " word " << m;
    }
  // Lane 0 equals the serial seed state at creation.
  EXPECT_EQ(std::memcmp(s.data() + 48, s.data() + 16, 32), 0);
  draw(a, 3);
  auto t = blob(a);
  // Three samples move the serial state away from lane 0, while the lane area stays as seeded.
  EXPECT_NE(std::memcmp(t.data() + 48, t.data() + 16, 32), 0);
  EXPECT_EQ(std::memcmp(t.data() + 48, s.data() + 48, 256), 0);  // lanes do not advance
  awgn_reset(a);
  // Reset restores every byte, lanes included.
  EXPECT_EQ(blob(a), s);
  awgn_destroy(a);
}

TEST(Awgn, RestoreContinuesAndRejectsChangeNothing) {
  awgn* a = awgn_create(99, 0.3f);
  draw(a, 777);
  const auto s = blob(a);
  awgn* b = awgn_create(5, 0.3f);
  // b was created with a different seed, but after restore its blob and its next 500 samples match
  // a's.
  ASSERT_EQ(awgn_set_state(b, s.data()), SN_OK);
  EXPECT_EQ(blob(b), s);
  EXPECT_TRUE(same(draw(a, 500), draw(b, 500)));

  const auto before = blob(b);
  // Flipping one bit at the tag, byte 3, bytes 4 and 6, or the size field must be refused without
  // changing b.
  for (size_t at : {0u, 3u, 4u, 6u, 8u}) {
    auto bad = s;
    bad[at] ^= 1;
    EXPECT_EQ(awgn_set_state(b, bad.data()), SN_EINVAL) << at;
    EXPECT_EQ(blob(b), before) << at;
  }
  // Bytes 7 and 13 may hold anything. The restored blob still reads back equal to s, so they are
  // not kept.
  auto ok = s;  // reserved header bytes are ignored
  ok[7] = 0x55;
  ok[13] = 0x77;
  EXPECT_EQ(awgn_set_state(b, ok.data()), SN_OK);
  EXPECT_EQ(blob(b), s);
  awgn_destroy(a);
  awgn_destroy(b);
}

TEST(Awgn, RadiusLogIsCorrectlyRoundedEverywhere) {
  // All 2^24 possible inputs, on every kernel the machine has, against a long-double
  // reference rounded once to float.
  constexpr uint32_t N = 1u << 24, B = 4096;
  std::vector<uint32_t> top(B);
  std::vector<float> want(B), got(B);
  for (auto path : kernels()) {
    size_t bad = 0;
    // All 2^24 inputs are covered in blocks of 4096. top + 1 keeps the argument of log away from
    // zero, matching u in the generator.
    for (uint32_t base = 0; base < N; base += B) {
      for (uint32_t i = 0; i < B; ++i) {
        top[i] = base + i;
        want[i] = float(logl((long double)(top[i] + 1) / 16777216.0L));
      }
      sn::detail::awgn_log_u24(path, top.data(), B, got.data());
      // Every mismatch is counted, but only the first five are reported.
      for (uint32_t i = 0; i < B; ++i)
        if (std::memcmp(&want[i], &got[i], 4) != 0 && ++bad <= 5)
          ADD_FAILURE() << "kernel " << int(path) << " top " << top[i] << ": expected " << want[i] << " got "
                        << got[i];
    }
    EXPECT_EQ(bad, 0u) << "kernel " << int(path);
  }
}

TEST(Awgn, LargeBlockSplitInvariance) {
  // One long call against the same stream drawn in pieces that start and end inside the
  // lane blocks, on every kernel; all equal the plain serial stream.
  constexpr size_t N = 4 * 8192 + 300;
  awgn* ref = awgn_create(77, 0.5f);
  std::vector<cf32> want(N);
  sn::detail::awgn_generate_on(sn::detail::awgn_path::plain, ref, N, want.data(), N);
  for (auto path : kernels()) {
    awgn* a = awgn_create(77, 0.5f);
    std::vector<cf32> whole(N);
    sn::detail::awgn_generate_on(path, a, N, whole.data(), N);
    EXPECT_TRUE(same(whole, want)) << "kernel " << int(path);
    awgn_reset(a);
    std::vector<cf32> split(N);
    size_t at = 0;
    // The piece sizes straddle multiples of 8192 and 512, so calls begin and end part-way through
    // a block.
    for (size_t n : {8191u, 1u, 8700u, 511u, 513u, 9000u, 3u}) {
      ASSERT_EQ(sn::detail::awgn_generate_on(path, a, n, split.data() + at, n), n);
      at += n;
    }
    ASSERT_EQ(sn::detail::awgn_generate_on(path, a, N - at, split.data() + at, N - at), N - at);
    EXPECT_TRUE(same(split, want)) << "kernel " << int(path);
    // Equal blobs show that the split calls leave the generator at the same position as one serial
    // plain run.
    EXPECT_EQ(blob(a), blob(ref)) << "kernel " << int(path);
    awgn_destroy(a);
  }
  awgn_destroy(ref);
}
