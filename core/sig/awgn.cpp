// The radius arithmetic must round the same way in every build: no fused multiply-adds.
#pragma GCC optimize("fp-contract=off")
#include "sig/awgn.hpp"

#include <cmath>

#include "common/blob.hpp"
#include "common/nco.hpp"

namespace {

constexpr char AWGN_TAG[4] = {'A', 'W', 'G', 'N'};
constexpr uint16_t AWGN_VERSION = 1;
constexpr size_t AWGN_STATE = sn::BLOB_HEADER + 32 + 256;
constexpr uint64_t GOLDEN = 0x9E3779B97F4A7C15ull;

inline uint64_t mix(uint64_t x) {
  uint64_t y = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  uint64_t z = (y ^ (y >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

inline uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

void seed_all(awgn* a) {
  for (uint64_t k = 0; k < 4; ++k) a->s[k] = mix(a->seed + (k + 1) * GOLDEN);
  for (uint64_t L = 0; L < 8; ++L)
    for (uint64_t m = 0; m < 4; ++m) a->lane[8 * m + L] = mix(a->seed + (L + m + 1) * GOLDEN);
}

}  // namespace

awgn* awgn_create(uint64_t seed, float sigma) noexcept {
  const float* tab = nco_table();
  awgn* a = sn::make<awgn>();
  if (!a) return nullptr;
  a->seed = seed;
  a->sigma = sigma;
  a->tab = tab;
  seed_all(a);
  return a;
}

void awgn_destroy(awgn* a) noexcept { delete a; }

void awgn_reset(awgn* a) noexcept { seed_all(a); }

namespace {

// ln(k * 2^-24) for k = top + 1 in 1..2^24. Write k = 2^e * m with m in [sqrt(1/2),
// sqrt(2)); then ln u = (e - 24) ln 2 + 2 atanh((m - 1) / (m + 1)). |s| <= 0.1716, so the
// odd series to s^19 leaves under 2^-55 of the result; everything is double and
// branch-free (the loops vectorise), and rounding the double result to float matches the
// correctly rounded value on the whole domain (checked exhaustively by the core tests).
__attribute__((always_inline)) inline float ln_u24(uint32_t top) {
  constexpr double LN2_HI = 6.93147180369123816490e-01;  // 32 significant bits: e * LN2_HI is exact
  constexpr double LN2_LO = 1.90821492927058770002e-10;
  constexpr uint32_t ONE = 0x3F800000u, RT_HALF = 0x3F3504F3u;  // 1.0f and sqrt(1/2) as float bits
  // k has at most 24 bits, so it and its mantissa are exact in float; 32-bit integer
  // operations only. Offsetting the bits by 1 - sqrt(1/2) moves mantissas at or above
  // sqrt(2) into the next binade.
  const float kf = float(int32_t(top) + 1);
  uint32_t kb;
  std::memcpy(&kb, &kf, 4);
  const uint32_t ix = kb + (ONE - RT_HALF);
  const int32_t ex = int32_t(ix >> 23) - 127;
  const uint32_t mb = (ix & 0x007FFFFFu) + RT_HALF;
  float mf;
  std::memcpy(&mf, &mb, 4);
  const double m = mf;
  const double e = double(ex - 24);
  const double s = (m - 1.0) / (m + 1.0);
  const double z = s * s;
  double p = 1.0 / 19;
  p = p * z + 1.0 / 17;
  p = p * z + 1.0 / 15;
  p = p * z + 1.0 / 13;
  p = p * z + 1.0 / 11;
  p = p * z + 1.0 / 9;
  p = p * z + 1.0 / 7;
  p = p * z + 1.0 / 5;
  p = p * z + 1.0 / 3;
  const double lm = 2.0 * s + 2.0 * s * (z * p);
  return float(e * LN2_HI + (lm + e * LN2_LO));
}

// One block of samples from its words: radius sqrt(-2 ln u) * sigma, angle by table.
__attribute__((target_clones("avx2", "default")))
void assemble(const uint32_t* __restrict top, const uint32_t* __restrict ang, size_t n, float sigma,
              const float* __restrict tab, float* __restrict y) noexcept {
  for (size_t i = 0; i < n; ++i) {
    const float r = sqrtf(-2.0f * ln_u24(top[i])) * sigma;
    const uint32_t k = ang[i];
    y[2 * i] = r * tab[(k + 16384u) & 0xFFFFu];
    y[2 * i + 1] = r * tab[k];
  }
}

}  // namespace

// Wider vectors where the machine has them; the same IEEE operations in the same order
// (no fused multiply-add in any clone), so every clone produces identical bits.
__attribute__((target_clones("avx2", "default")))
void sn::detail::awgn_log_u24(const uint32_t* __restrict top, size_t n, float* __restrict out) noexcept {
  for (size_t i = 0; i < n; ++i) out[i] = ln_u24(top[i]);
}

size_t awgn_generate(awgn* a, size_t n, cf32* out, size_t cap) noexcept {
  if (n > cap) n = cap;
  uint64_t s0 = a->s[0], s1 = a->s[1], s2 = a->s[2], s3 = a->s[3];
  const float* tab = a->tab;
  const float sigma = a->sigma;
  // The integer generator is a serial chain; the radius is not. Drawing a block of words
  // first lets the log/sqrt pass run vectorised.
  constexpr size_t BLOCK = 512;
  uint32_t top[BLOCK];
  uint32_t ang[BLOCK];
  for (size_t done = 0; done < n;) {
    const size_t m = n - done < BLOCK ? n - done : BLOCK;
    for (size_t i = 0; i < m; ++i) {
      uint64_t o = rotl(s0 + s3, 23) + s0;
      uint64_t t = s1 << 17;
      s2 ^= s0; s3 ^= s1; s1 ^= s2; s0 ^= s3; s2 ^= t; s3 = rotl(s3, 45);
      top[i] = uint32_t(o >> 40);
      o = rotl(s0 + s3, 23) + s0;
      t = s1 << 17;
      s2 ^= s0; s3 ^= s1; s1 ^= s2; s0 ^= s3; s2 ^= t; s3 = rotl(s3, 45);
      ang[i] = uint32_t(o >> 48);
    }
    // u = 1 gives ln u = 0 and r = 0 exactly; the smallest u gives r = 5.77 sigma.
    assemble(top, ang, m, sigma, tab, reinterpret_cast<float*>(out + done));
    done += m;
  }
  a->s[0] = s0; a->s[1] = s1; a->s[2] = s2; a->s[3] = s3;
  return n;
}

size_t awgn_state_size(const awgn*) noexcept { return AWGN_STATE; }

void awgn_get_state(const awgn* a, void* dst) noexcept {
  sn::blob_writer w(dst, AWGN_TAG, AWGN_VERSION, AWGN_STATE);
  for (uint64_t v : a->s) w.put(v);
  for (uint64_t v : a->lane) w.put(v);
}

int awgn_set_state(awgn* a, const void* src) noexcept {
  sn::blob_reader r(src, AWGN_TAG, AWGN_VERSION, AWGN_STATE);
  if (!r.ok()) return SN_EINVAL;
  uint64_t s[4], lane[32];
  for (uint64_t& v : s) v = r.get<uint64_t>();
  for (uint64_t& v : lane) v = r.get<uint64_t>();
  if (!r.ok()) return SN_EINVAL;
  std::memcpy(a->s, s, sizeof s);
  std::memcpy(a->lane, lane, sizeof lane);
  return SN_OK;
}
