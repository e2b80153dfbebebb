// The radius arithmetic must round the same way in every build: no fused multiply-adds
// except where written out explicitly (and proven harmless by the exhaustive log test).
#pragma GCC optimize("fp-contract=off")
#include "sig/awgn.hpp"

#include <cmath>

#include "common/blob.hpp"
#include "common/cpu.hpp"
#include "common/nco.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define AWGN_X86 1
#else
#define AWGN_X86 0
#endif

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

// One xoshiro256++ step on (s0, s1, s2, s3); returns the output word.
__attribute__((always_inline)) inline uint64_t xo_next(uint64_t& s0, uint64_t& s1, uint64_t& s2, uint64_t& s3) {
  const uint64_t o = rotl(s0 + s3, 23) + s0;
  const uint64_t t = s1 << 17;
  s2 ^= s0;
  s3 ^= s1;
  s1 ^= s2;
  s0 ^= s3;
  s2 ^= t;
  s3 = rotl(s3, 45);
  return o;
}

// The integer generator is a serial chain; the radius is not. Drawing a block of words
// first lets the log/sqrt pass run on whole vectors. Writes m pairs of (top 24 bits of the
// first word, top 16 bits of the second).
inline void draw_words(uint64_t* s, size_t m, uint32_t* __restrict top, uint32_t* __restrict ang) {
  uint64_t s0 = s[0], s1 = s[1], s2 = s[2], s3 = s[3];
  for (size_t i = 0; i < m; ++i) {
    top[i] = uint32_t(xo_next(s0, s1, s2, s3) >> 40);
    ang[i] = uint32_t(xo_next(s0, s1, s2, s3) >> 48);
  }
  s[0] = s0; s[1] = s1; s[2] = s2; s[3] = s3;
}

constexpr uint32_t F_ONE = 0x3F800000u, F_RT_HALF = 0x3F3504F3u;  // 1.0f and sqrt(1/2) as float bits
constexpr double LN2_HI = 6.93147180369123816490e-01;  // 32 significant bits: e * LN2_HI is exact
constexpr double LN2_LO = 1.90821492927058770002e-10;
// 2 atanh(s) = 2s + 2s (z P(z)), z = s^2, P(z) = sum of z^j / (2j + 3) for j = 0..8.
constexpr double ATANH_C[9] = {1.0 / 3, 1.0 / 5, 1.0 / 7, 1.0 / 9, 1.0 / 11, 1.0 / 13, 1.0 / 15, 1.0 / 17, 1.0 / 19};

// ln(k * 2^-24) for k = top + 1 in 1..2^24. Write k = 2^e * m with m in [sqrt(1/2),
// sqrt(2)); then ln u = (e - 24) ln 2 + 2 atanh((m - 1) / (m + 1)). |s| <= 0.1716, so the
// odd series to s^19 leaves under 2^-55 of the result; everything is double and
// branch-free, and rounding the double result to float matches the correctly rounded
// value on the whole domain (checked exhaustively by the core tests).
__attribute__((always_inline)) inline float ln_u24(uint32_t top) {
  // k has at most 24 bits, so it and its mantissa are exact in float; 32-bit integer
  // operations only. Offsetting the bits by 1 - sqrt(1/2) moves mantissas at or above
  // sqrt(2) into the next binade.
  const float kf = float(int32_t(top) + 1);
  uint32_t kb;
  std::memcpy(&kb, &kf, 4);
  const uint32_t ix = kb + (F_ONE - F_RT_HALF);
  const int32_t ex = int32_t(ix >> 23) - 127;
  const uint32_t mb = (ix & 0x007FFFFFu) + F_RT_HALF;
  float mf;
  std::memcpy(&mf, &mb, 4);
  const double m = mf;
  const double e = double(ex - 24);
  const double s = (m - 1.0) / (m + 1.0);
  const double z = s * s;
  double p = ATANH_C[8];
  for (int j = 7; j >= 0; --j) p = p * z + ATANH_C[j];
  const double lm = 2.0 * s + 2.0 * s * (z * p);
  return float(e * LN2_HI + (lm + e * LN2_LO));
}

// One block of samples from its words: radius sqrt(-2 ln u) * sigma, angle by table.
void assemble_plain(const uint32_t* __restrict top, const uint32_t* __restrict ang, size_t n, float sigma,
                    const float* __restrict tab, float* __restrict y) noexcept {
  for (size_t i = 0; i < n; ++i) {
    const float r = sqrtf(-2.0f * ln_u24(top[i])) * sigma;
    const uint32_t k = ang[i];
    y[2 * i] = r * tab[(k + 16384u) & 0xFFFFu];
    y[2 * i + 1] = r * tab[k];
  }
}

constexpr size_t WORDS = 512;  // samples per word block of the serial path

void generate_plain(awgn* a, size_t n, cf32* out) noexcept {
  uint32_t top[WORDS];
  uint32_t ang[WORDS];
  for (size_t done = 0; done < n;) {
    const size_t m = n - done < WORDS ? n - done : WORDS;
    draw_words(a->s, m, top, ang);
    // u = 1 gives ln u = 0 and r = 0 exactly; the smallest u gives r = 5.77 sigma.
    assemble_plain(top, ang, m, a->sigma, a->tab, reinterpret_cast<float*>(out + done));
    done += m;
  }
}

#if AWGN_X86

// ---- Vector path -------------------------------------------------------------------
//
// The generator is one serial chain, but its state update is linear over GF(2): the state
// J steps ahead is a fixed 256 x 256 bit matrix times the state now. So a block of 8 * run
// samples (J = 2 * run steps per lane) is split into eight lanes, lane q starting at the
// state q * J steps ahead (seven matrix products) and yielding samples q * run .. (q + 1) *
// run - 1 of the block; the eight lanes run side by side in two 4 x 64-bit vector groups.
// Lane 7 ends exactly where the block ends, so the stream is the serial one, bit for bit,
// whatever the block split. Calls too short for a block take the serial chain.

constexpr size_t LANES = 8;
constexpr size_t CHUNK = 64;          // sample rows per lane drawn before assembling
constexpr size_t BIG_RUN = 1024;      // samples per lane in a big block (8192 samples)
constexpr size_t SMALL_RUN = CHUNK;   // samples per lane in a small block (512 samples)

// Columns of the jump matrix: col[b] = the state 2 * run steps after the unit state e_b
// (bit b % 64 of word b / 64), as four 64-bit words.
struct jump_matrix {
  alignas(32) uint64_t col[256][4];
  explicit jump_matrix(size_t run) noexcept {
    for (int b = 0; b < 256; ++b) {
      uint64_t s[4] = {0, 0, 0, 0};
      s[b / 64] = uint64_t(1) << (b % 64);
      for (size_t i = 0; i < 2 * run; ++i) xo_next(s[0], s[1], s[2], s[3]);
      std::memcpy(col[b], s, sizeof s);
    }
  }
};

const jump_matrix& big_jump() noexcept {
  static const jump_matrix m(BIG_RUN);
  return m;
}

const jump_matrix& small_jump() noexcept {
  static const jump_matrix m(SMALL_RUN);
  return m;
}

#define AWGN_AVX2 __attribute__((target("avx2,fma")))

// M * v over GF(2): the XOR of the columns whose bit in v is set. Bits are walked from the
// top of each word down by doubling a broadcast copy, so the sign bit selects the column.
AWGN_AVX2 __m256i jump(const jump_matrix& M, __m256i v) noexcept {
  alignas(32) uint64_t w[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(w), v);
  __m256d acc0 = _mm256_setzero_pd(), acc1 = _mm256_setzero_pd();
  const __m256d zero = _mm256_setzero_pd();
  for (int k = 0; k < 4; ++k) {
    __m256i x = _mm256_set1_epi64x(int64_t(w[k]));
    const uint64_t(*c)[4] = M.col + 64 * k + 63;
    for (int b = 0; b < 64; b += 2) {
      const __m256d c0 = _mm256_load_pd(reinterpret_cast<const double*>(c[-b]));
      acc0 = _mm256_xor_pd(acc0, _mm256_blendv_pd(zero, c0, _mm256_castsi256_pd(x)));
      x = _mm256_add_epi64(x, x);
      const __m256d c1 = _mm256_load_pd(reinterpret_cast<const double*>(c[-b - 1]));
      acc1 = _mm256_xor_pd(acc1, _mm256_blendv_pd(zero, c1, _mm256_castsi256_pd(x)));
      x = _mm256_add_epi64(x, x);
    }
  }
  return _mm256_castpd_si256(_mm256_xor_pd(acc0, acc1));
}

AWGN_AVX2 inline __m256i rotl4(__m256i x, int k) {
  return _mm256_or_si256(_mm256_slli_epi64(x, k), _mm256_srli_epi64(x, 64 - k));
}

// Four lanes of xoshiro256++ in structure-of-arrays form.
struct lanes4 {
  __m256i s0, s1, s2, s3;
};

AWGN_AVX2 inline __m256i step4(lanes4& g) {
  const __m256i o = _mm256_add_epi64(rotl4(_mm256_add_epi64(g.s0, g.s3), 23), g.s0);
  const __m256i t = _mm256_slli_epi64(g.s1, 17);
  g.s2 = _mm256_xor_si256(g.s2, g.s0);
  g.s3 = _mm256_xor_si256(g.s3, g.s1);
  g.s1 = _mm256_xor_si256(g.s1, g.s2);
  g.s0 = _mm256_xor_si256(g.s0, g.s3);
  g.s2 = _mm256_xor_si256(g.s2, t);
  g.s3 = rotl4(g.s3, 45);
  return o;
}

// Four lane states (s0..s3 each) to one structure-of-arrays group.
AWGN_AVX2 inline lanes4 to_soa(__m256i a, __m256i b, __m256i c, __m256i d) {
  const __m256i ab_lo = _mm256_unpacklo_epi64(a, b), ab_hi = _mm256_unpackhi_epi64(a, b);
  const __m256i cd_lo = _mm256_unpacklo_epi64(c, d), cd_hi = _mm256_unpackhi_epi64(c, d);
  return {_mm256_permute2x128_si256(ab_lo, cd_lo, 0x20), _mm256_permute2x128_si256(ab_hi, cd_hi, 0x20),
          _mm256_permute2x128_si256(ab_lo, cd_lo, 0x31), _mm256_permute2x128_si256(ab_hi, cd_hi, 0x31)};
}

AWGN_AVX2 inline __m256d c(int j) { return _mm256_set1_pd(ATANH_C[j]); }

// ln u for eight words at once, the same reduction as ln_u24 in double halves. The
// polynomial stops one term earlier (at s^17) and uses fused multiply-adds: a different
// double, but its rounding to float is still the correctly rounded log on the whole domain
// (the exhaustive test runs this kernel too; stopping at s^15 already fails it on 8 inputs).
AWGN_AVX2 inline __m256d ln_half(__m256 mf8, __m256i ex8, int hi) {
  const __m128 mf = hi ? _mm256_extractf128_ps(mf8, 1) : _mm256_castps256_ps128(mf8);
  const __m128i ex = hi ? _mm256_extracti128_si256(ex8, 1) : _mm256_castsi256_si128(ex8);
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256d m = _mm256_cvtps_pd(mf);
  const __m256d e = _mm256_cvtepi32_pd(ex);
  const __m256d s = _mm256_div_pd(_mm256_sub_pd(m, one), _mm256_add_pd(m, one));
  const __m256d z = _mm256_mul_pd(s, s);
  // P(z) by Estrin's scheme: a short dependency chain, so neighbouring vectors overlap.
  const __m256d z2 = _mm256_mul_pd(z, z), z4 = _mm256_mul_pd(z2, z2);
  const __m256d p01 = _mm256_fmadd_pd(c(1), z, c(0)), p23 = _mm256_fmadd_pd(c(3), z, c(2));
  const __m256d p45 = _mm256_fmadd_pd(c(5), z, c(4)), p67 = _mm256_fmadd_pd(c(7), z, c(6));
  const __m256d p03 = _mm256_fmadd_pd(p23, z2, p01), p47 = _mm256_fmadd_pd(p67, z2, p45);
  const __m256d p = _mm256_fmadd_pd(p47, z4, p03);
  const __m256d s2 = _mm256_add_pd(s, s);
  const __m256d lm = _mm256_fmadd_pd(s2, _mm256_mul_pd(z, p), s2);
  return _mm256_fmadd_pd(e, _mm256_set1_pd(LN2_HI), _mm256_fmadd_pd(e, _mm256_set1_pd(LN2_LO), lm));
}

AWGN_AVX2 inline __m256 ln8(__m256i top) {
  const __m256 kf = _mm256_cvtepi32_ps(_mm256_add_epi32(top, _mm256_set1_epi32(1)));
  const __m256i ix = _mm256_add_epi32(_mm256_castps_si256(kf), _mm256_set1_epi32(int(F_ONE - F_RT_HALF)));
  const __m256i ex = _mm256_sub_epi32(_mm256_srli_epi32(ix, 23), _mm256_set1_epi32(127 + 24));
  const __m256 mf = _mm256_castsi256_ps(
      _mm256_add_epi32(_mm256_and_si256(ix, _mm256_set1_epi32(0x007FFFFF)), _mm256_set1_epi32(int(F_RT_HALF))));
  const __m128 lo = _mm256_cvtpd_ps(ln_half(mf, ex, 0));
  const __m128 hi = _mm256_cvtpd_ps(ln_half(mf, ex, 1));
  return _mm256_insertf128_ps(_mm256_castps128_ps256(lo), hi, 1);
}

// Eight samples: radius and table angle, the same float operations as assemble_plain.
AWGN_AVX2 inline void sample8(__m256i top, __m256i ang, __m256 sigma, const float* tab, __m256& re, __m256& im) {
  const __m256 r = _mm256_mul_ps(_mm256_sqrt_ps(_mm256_mul_ps(_mm256_set1_ps(-2.0f), ln8(top))), sigma);
  const __m256i kc = _mm256_and_si256(_mm256_add_epi32(ang, _mm256_set1_epi32(16384)), _mm256_set1_epi32(0xFFFF));
  re = _mm256_mul_ps(r, _mm256_i32gather_ps(tab, kc, 4));
  im = _mm256_mul_ps(r, _mm256_i32gather_ps(tab, ang, 4));
}

AWGN_AVX2 void assemble_avx2(const uint32_t* __restrict top, const uint32_t* __restrict ang, size_t n, float sigma,
                             const float* __restrict tab, float* __restrict y) noexcept {
  const __m256 sg = _mm256_set1_ps(sigma);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256 re, im;
    sample8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(top + i)),
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ang + i)), sg, tab, re, im);
    const __m256 lo = _mm256_unpacklo_ps(re, im), hi = _mm256_unpackhi_ps(re, im);
    _mm256_storeu_ps(y + 2 * i, _mm256_permute2f128_ps(lo, hi, 0x20));
    _mm256_storeu_ps(y + 2 * i + 8, _mm256_permute2f128_ps(lo, hi, 0x31));
  }
  if (i < n) assemble_plain(top + i, ang + i, n - i, sigma, tab, y + 2 * i);
}

// One block of 8 * run samples, run a multiple of CHUNK, from the state in a->s; leaves
// a->s at the block's end.
AWGN_AVX2 void block_avx2(awgn* a, const jump_matrix& M, size_t run, cf32* out) noexcept {
  // Lane q starts q * 2 * run steps ahead. Group A holds lanes 0, 2, 4, 6 and group B
  // lanes 1, 3, 5, 7, so that packing B's words into the odd 32-bit slots puts lane q in
  // slot q.
  __m256i st[LANES];
  st[0] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a->s));
  for (size_t q = 1; q < LANES; ++q) st[q] = jump(M, st[q - 1]);
  lanes4 A = to_soa(st[0], st[2], st[4], st[6]);
  lanes4 B = to_soa(st[1], st[3], st[5], st[7]);
  const __m256 sg = _mm256_set1_ps(a->sigma);
  const float* tab = a->tab;
  alignas(32) uint32_t top[CHUNK][LANES];
  alignas(32) uint32_t ang[CHUNK][LANES];
  for (size_t c = 0; c < run; c += CHUNK) {
    for (size_t i = 0; i < CHUNK; ++i) {
      const __m256i oa1 = step4(A), ob1 = step4(B);
      const __m256i oa2 = step4(A), ob2 = step4(B);
      _mm256_store_si256(reinterpret_cast<__m256i*>(top[i]),
                         _mm256_blend_epi32(_mm256_srli_epi64(oa1, 40), _mm256_srli_epi64(ob1, 8), 0xAA));
      _mm256_store_si256(reinterpret_cast<__m256i*>(ang[i]),
                         _mm256_blend_epi32(_mm256_srli_epi64(oa2, 48), _mm256_srli_epi64(ob2, 16), 0xAA));
    }
    // The integer pass and the float pass run as separate loops, each iteration independent
    // of the last, so the core overlaps many of them.
    float* base = reinterpret_cast<float*>(out + c);
    const size_t stride = 2 * run;  // floats between lanes
    for (size_t i = 0; i < CHUNK; ++i) {
      __m256 re, im;
      sample8(_mm256_load_si256(reinterpret_cast<const __m256i*>(top[i])),
              _mm256_load_si256(reinterpret_cast<const __m256i*>(ang[i])), sg, tab, re, im);
      // Lane q's sample goes to row i of its own stretch.
      const __m256 lo = _mm256_unpacklo_ps(re, im);  // lanes 0 1 | 4 5
      const __m256 hi = _mm256_unpackhi_ps(re, im);  // lanes 2 3 | 6 7
      const __m128 l0 = _mm256_castps256_ps128(lo), l1 = _mm256_extractf128_ps(lo, 1);
      const __m128 h0 = _mm256_castps256_ps128(hi), h1 = _mm256_extractf128_ps(hi, 1);
      float* p = base + 2 * i;
      _mm_storel_pi(reinterpret_cast<__m64*>(p), l0);
      _mm_storeh_pi(reinterpret_cast<__m64*>(p + stride), l0);
      _mm_storel_pi(reinterpret_cast<__m64*>(p + 2 * stride), h0);
      _mm_storeh_pi(reinterpret_cast<__m64*>(p + 3 * stride), h0);
      _mm_storel_pi(reinterpret_cast<__m64*>(p + 4 * stride), l1);
      _mm_storeh_pi(reinterpret_cast<__m64*>(p + 5 * stride), l1);
      _mm_storel_pi(reinterpret_cast<__m64*>(p + 6 * stride), h1);
      _mm_storeh_pi(reinterpret_cast<__m64*>(p + 7 * stride), h1);
    }
  }
  // Lane 7 (slot 3 of group B) has reached the end of the block.
  alignas(32) uint64_t w[4][4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(w[0]), B.s0);
  _mm256_store_si256(reinterpret_cast<__m256i*>(w[1]), B.s1);
  _mm256_store_si256(reinterpret_cast<__m256i*>(w[2]), B.s2);
  _mm256_store_si256(reinterpret_cast<__m256i*>(w[3]), B.s3);
  for (int k = 0; k < 4; ++k) a->s[k] = w[k][3];
}

AWGN_AVX2 void generate_avx2(awgn* a, size_t n, cf32* out) noexcept {
  size_t done = 0;
  if (n - done >= LANES * BIG_RUN) {
    const jump_matrix& M = big_jump();
    for (; n - done >= LANES * BIG_RUN; done += LANES * BIG_RUN) block_avx2(a, M, BIG_RUN, out + done);
  }
  if (n - done >= LANES * SMALL_RUN) {
    const jump_matrix& M = small_jump();
    for (; n - done >= LANES * SMALL_RUN; done += LANES * SMALL_RUN) block_avx2(a, M, SMALL_RUN, out + done);
  }
  uint32_t top[WORDS];
  uint32_t ang[WORDS];
  while (done < n) {
    const size_t m = n - done < WORDS ? n - done : WORDS;
    draw_words(a->s, m, top, ang);
    assemble_avx2(top, ang, m, a->sigma, a->tab, reinterpret_cast<float*>(out + done));
    done += m;
  }
}

AWGN_AVX2 void log_avx2(const uint32_t* top, size_t n, float* out) noexcept {
  size_t i = 0;
  for (; i + 8 <= n; i += 8)
    _mm256_storeu_ps(out + i, ln8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(top + i))));
  for (; i < n; ++i) out[i] = ln_u24(top[i]);
}

bool have_avx2() noexcept { return sn::cpu_has_avx2_fma(); }

#endif  // AWGN_X86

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

size_t awgn_generate(awgn* a, size_t n, cf32* out, size_t cap) noexcept {
#if AWGN_X86
  return sn::detail::awgn_generate_on(sn::cpu_use_avx2() ? sn::detail::awgn_path::avx2 : sn::detail::awgn_path::plain,
                                      a, n, out, cap);
#else
  return sn::detail::awgn_generate_on(sn::detail::awgn_path::plain, a, n, out, cap);
#endif
}

bool sn::detail::awgn_path_available(awgn_path p) noexcept {
#if AWGN_X86
  return p == awgn_path::plain || have_avx2();
#else
  return p == awgn_path::plain;
#endif
}

size_t sn::detail::awgn_generate_on(awgn_path p, awgn* a, size_t n, cf32* out, size_t cap) noexcept {
  if (n > cap) n = cap;
#if AWGN_X86
  if (p == awgn_path::avx2 && have_avx2()) {
    generate_avx2(a, n, out);
    return n;
  }
#endif
  generate_plain(a, n, out);
  return n;
}

void sn::detail::awgn_log_u24(awgn_path p, const uint32_t* top, size_t n, float* out) noexcept {
#if AWGN_X86
  if (p == awgn_path::avx2 && have_avx2()) {
    log_avx2(top, n, out);
    return;
  }
#endif
  for (size_t i = 0; i < n; ++i) out[i] = ln_u24(top[i]);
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
