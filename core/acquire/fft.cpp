// FFT facility over FFTW 3.
//
// Plans: every FFTW plan is made out of place on aligned arrays and kept in a process-wide
// cache keyed by (engine, lengths, sign, planner flags), shared by reference count. Facility
// plans with the same arguments therefore run the very same FFTW plan, and every call pattern
// (aligned, misaligned, in place, truncated) goes through it, staging through aligned buffers
// where FFTW's new-array rules demand it, so in-process twins are bit-identical by
// construction. Across processes the choice of algorithm must not depend on anything that
// varies between runs, which rules out timing at run time.
// Double-precision plans use FFTW_ESTIMATE, whose choice comes from operation counts and is
// the same in every process, except for a table of common lengths whose plans, like the
// single-precision ones, come from build-time wisdom. Single-precision plans come from wisdom timed once at build time
// and compiled into the library (fft_wisdom.hpp): it is imported before the first such plan,
// and problems it does not cover are estimated, so nothing is timed at run time and every
// process of one build makes the same plans. (Timing at run time would fix a choice for the
// life of one process only; a state saved in one process and restored in another must
// reproduce its twin exactly.)
//
// FFTW's planner is not thread-safe; the cache mutex serialises every plan creation and
// destruction. Executing a shared plan on different arrays from several threads at once is
// allowed by FFTW (the new-array execute functions are thread-safe).
#include "acquire/fft.hpp"

#include <fftw3.h>

#include "acquire/fft_wisdom.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <tuple>

namespace {

// K_RS: the row stage of the prime split below (b = p row transforms of length a = r).
enum kind : int { K_F1 = 0, K_D1 = 1, K_F2 = 2, K_RS = 3 };

struct plan_key {
  int kind;
  uint64_t a, b;
  int sign;
  unsigned flags;
  bool operator<(const plan_key& o) const {
    return std::tie(kind, a, b, sign, flags) < std::tie(o.kind, o.a, o.b, o.sign, o.flags);
  }
};

struct plan_entry {
  void* plan;
  long refs;
  bool wisdom;  // single engine: planned from the build's wisdom
};

std::mutex& planner_mutex() {
  static std::mutex mu;
  return mu;
}

// Never destroyed: plans may be released during static destruction of other objects.
std::map<plan_key, plan_entry>& plan_cache() {
  static auto* m = new std::map<plan_key, plan_entry>();
  return *m;
}

// Planner effort per engine, guarded by planner_mutex(). The single-precision engine runs the
// hot correlations, where timed plans are markedly faster (4096 points: about 5-7 us against
// 7-10 us estimated); FFTW_MEASURE here means "as timed at build time", read from the
// build's wisdom, never timing at run time. The double engine serves the other lengths and
// setup-time spectra, where timed planning gains little and would cost up to a second per
// length, so it is planned from operation counts.
unsigned g_flags_single = FFTW_MEASURE;
unsigned g_flags_double = FFTW_MEASURE;

// Import state of the build's wisdom: -1 not yet tried, 0 refused, 1 imported. FFTW refuses
// wisdom from another FFTW build (its configuration signature differs); the plans are then
// all estimated, still alike in every process. Guarded by planner_mutex().
int g_wisdom = -1;

bool wisdom_loaded_locked() {
  if (g_wisdom < 0) g_wisdom = fftwf_import_wisdom_from_string(sn::detail::fft_wisdom_f32) ? 1 : 0;
  return g_wisdom == 1;
}

// The same for the double-precision wisdom.
int g_wisdom64 = -1;

bool wisdom64_loaded_locked() {
  if (g_wisdom64 < 0) g_wisdom64 = fftw_import_wisdom_from_string(sn::detail::fft_wisdom_f64) ? 1 : 0;
  return g_wisdom64 == 1;
}

void destroy_raw(int k, void* p) {
  if (!p) return;
  if (k == K_D1 || k == K_RS)
    fftw_destroy_plan(static_cast<fftw_plan>(p));
  else
    fftwf_destroy_plan(static_cast<fftwf_plan>(p));
}

// Single-precision plan of a x b (K_F2) or a (K_F1) values. Any effort other than
// FFTW_ESTIMATE is served from the build's wisdom alone; a problem it does not cover, or a
// library that refused it, gets an estimated plan. *wisdom tells which.
void* make_single(int k, uint64_t a, uint64_t b, int sign, unsigned flags, bool* wisdom) {
  const uint64_t rows = k == K_F1 ? 0 : a, cols = k == K_F1 ? a : b;
  fftwf_plan p = nullptr;
  if (!(flags & FFTW_ESTIMATE) && wisdom_loaded_locked())
    p = sn::fftw_single::make_plan(rows, cols, sign, flags | FFTW_WISDOM_ONLY);
  *wisdom = p != nullptr;
  if (!p) p = sn::fftw_single::make_plan(rows, cols, sign, FFTW_ESTIMATE);
  return p;
}

// Double-precision plans on scratch arrays from FFTW's allocator (aligned as FFTW wants); the
// arrays only fix alignment and out-of-place-ness, so they are freed again at once. Timed
// planning writes into them, never into a caller's data.
void* make_raw(int k, uint64_t a, uint64_t b, int sign, unsigned flags) {
  // Lengths of the build's double table: from its wisdom alone, like the single engine (any
  // effort but FFTW_ESTIMATE). Everything else is estimated, never timed at run time.
  if (k == K_D1 && !(flags & FFTW_ESTIMATE) && sn::fftw_double::covered(a) && wisdom64_loaded_locked()) {
    fftw_plan w = sn::fftw_double::make_plan(a, sign, flags | FFTW_WISDOM_ONLY);
    if (w) return w;
  }
  const int dir = sign < 0 ? FFTW_FORWARD : FFTW_BACKWARD;
  const unsigned fl = FFTW_ESTIMATE | FFTW_PRESERVE_INPUT;
  const size_t total = static_cast<size_t>(a) * static_cast<size_t>(b ? b : 1);
  fftw_complex* x = fftw_alloc_complex(total);
  fftw_complex* y = fftw_alloc_complex(total);
  fftw_plan p = nullptr;
  if (x && y && k == K_D1) p = fftw_plan_dft_1d(static_cast<int>(a), x, y, dir, fl);
  if (x && y && k == K_RS) {
    // p transforms of length r: input rows of r contiguous values, output element k2 of
    // row k1 to k1 + p * k2 (natural order of the full length-n transform).
    const int r = static_cast<int>(a), np = static_cast<int>(b);
    fftw_iodim dim{r, 1, np}, howmany{np, r, 1};
    p = fftw_plan_guru_dft(1, &dim, 1, &howmany, x, y, dir, fl);
  }
  fftw_free(x);
  fftw_free(y);
  return p;
}

// A shared reference to a cached FFTW plan; released in the owner's destructor.
class plan_ref {
 public:
  plan_ref() = default;
  plan_ref(const plan_ref&) = delete;
  plan_ref& operator=(const plan_ref&) = delete;
  ~plan_ref() { release(); }

  bool acquire(int k, uint64_t a, uint64_t b, int sign) {
    std::lock_guard<std::mutex> lock(planner_mutex());
    const unsigned flags = (k == K_F1 || k == K_F2) ? g_flags_single : g_flags_double;
    const plan_key key{k, a, b, sign, flags};
    auto& cache = plan_cache();
    auto it = cache.find(key);
    if (it == cache.end()) {
      bool wisdom = false;
      void* p = (k == K_F1 || k == K_F2) ? make_single(k, a, b, sign, flags, &wisdom)
                                         : make_raw(k, a, b, sign, flags);
      if (!p) return false;
      try {
        it = cache.emplace(key, plan_entry{p, 0, wisdom}).first;
      } catch (...) {
        destroy_raw(k, p);
        return false;
      }
    }
    ++it->second.refs;
    key_ = key;
    plan_ = it->second.plan;
    wisdom_ = it->second.wisdom;
    return true;
  }

  void release() {
    if (!plan_) return;
    std::lock_guard<std::mutex> lock(planner_mutex());
    auto& cache = plan_cache();
    auto it = cache.find(key_);
    if (it != cache.end() && --it->second.refs == 0) {
      destroy_raw(key_.kind, it->second.plan);
      cache.erase(it);
    }
    plan_ = nullptr;
  }

  fftwf_plan f() const { return static_cast<fftwf_plan>(plan_); }
  fftw_plan d() const { return static_cast<fftw_plan>(plan_); }
  void* raw() const { return plan_; }
  bool wisdom() const { return plan_ && wisdom_; }

 private:
  plan_key key_{};
  void* plan_ = nullptr;
  bool wisdom_ = false;
};

bool is_pow2(uint64_t n) { return n && !(n & (n - 1)); }

// FFTW's new-array execute needs arrays with the alignment of those planned (its SIMD
// alignment). The mask is read once from FFTW itself; testing it inline keeps two library
// calls off every transform.
uintptr_t simd_mask(bool single) {
  alignas(64) static double probe[16];
  for (uintptr_t a = 8; a < 64; a *= 2) {
    char* q = reinterpret_cast<char*>(probe) + a;
    const int off = single ? fftwf_alignment_of(reinterpret_cast<float*>(q))
                           : fftw_alignment_of(reinterpret_cast<double*>(q));
    if (off == 0) return a - 1;  // the smallest offset FFTW calls aligned is its alignment
  }
  return 63;
}
inline bool f_aligned(const void* p) {
  static const uintptr_t mask = simd_mask(true);
  return (reinterpret_cast<uintptr_t>(p) & mask) == 0;
}
inline bool d_aligned(const void* p) {
  static const uintptr_t mask = simd_mask(false);
  return (reinterpret_cast<uintptr_t>(p) & mask) == 0;
}

// Byte ranges [a, a + na) and [b, b + nb) share memory.
inline bool overlaps(const void* a, size_t na, const void* b, size_t nb) {
  const auto pa = reinterpret_cast<uintptr_t>(a), pb = reinterpret_cast<uintptr_t>(b);
  return pa < pb + nb && pb < pa + na;
}

inline void widen(const cf32* __restrict x, cf64* __restrict y, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    y[i].re = x[i].re;
    y[i].im = x[i].im;
  }
}

inline void narrow(const cf64* __restrict x, cf32* __restrict y, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    y[i].re = static_cast<float>(x[i].re);
    y[i].im = static_cast<float>(x[i].im);
  }
}

// Single-precision transform of n values from in to dst (dst holds n), through the plan's
// staging buffers whenever FFTW's new-array rules are not met by the caller's pointers.
void run_single(fftwf_plan p, size_t n, const cf32* in, cf32* dst, cf32* sa, cf32* sb) {
  const size_t bytes = n * sizeof(cf32);
  const cf32* src = in;
  cf32* to = dst;
  if (!f_aligned(in) || overlaps(in, bytes, dst, bytes)) {
    std::memcpy(sa, in, bytes);
    src = sa;
  }
  if (!f_aligned(dst)) to = sb;
  fftwf_execute_dft(p, reinterpret_cast<fftwf_complex*>(const_cast<cf32*>(src)),
                    reinterpret_cast<fftwf_complex*>(to));
  if (to != dst) std::memcpy(dst, to, bytes);
}

// Prime split for lengths n = p * r whose largest prime factor p has no FFTW codelet
// (17 <= p <= kSplitMaxPrime) and r >= 2. FFTW falls back to a scalar O(p^2) loop per
// length-p transform there (2046 = 31 * 66 costs as much as a 16384-point transform), so the
// p-point stage is done here instead: Cooley-Tukey with t = r t1 + t2 and k = k1 + p k2 turns
// it into p-point DFTs down the columns of the p x r matrix x[t1][t2], which, using the
// symmetry of cos and sin about p/2, are real-coefficient sums of whole rows that the
// compiler vectorises. Twiddles follow, then FFTW's r-point transforms along the rows, which
// write straight into natural bin order.
constexpr uint64_t kSplitMaxPrime = 97;

uint64_t largest_prime_factor(uint64_t n) {
  uint64_t best = 1;
  for (uint64_t f = 2; f * f <= n; ++f)
    while (n % f == 0) {
      best = f;
      n /= f;
    }
  return n > 1 ? n : best;
}

typedef double v4d __attribute__((vector_size(32)));

struct split_stage {
  static constexpr size_t kBlock = 8;  // doubles per register block of a row
  size_t p = 0, r = 0, h = 0;  // h = (p - 1) / 2 cosine / sine pairs
  size_t ws = 0;                // padded row stride of the sums and differences, in doubles
  sn::abuf<double> cosk, sink;  // [k - 1][j - 1], k, j in 1..h
  sn::abuf<cf64> tw;            // [k1][t2] = e^{sign 2 pi i k1 t2 / n}
  sn::abuf<double> ab;          // row 0: x_0; rows 1..h: x_j + x_{p-j}; rows h+1..2h: x_j - x_{p-j}
  sn::abuf<cf64> y;             // p x r column transforms, twiddled

  bool init(size_t n, size_t prime, int sign) {
    p = prime;
    r = n / p;
    h = (p - 1) / 2;
    ws = (2 * r + kBlock - 1) / kBlock * kBlock;
    if (!cosk.alloc(h * h) || !sink.alloc(h * h) || !tw.alloc(n) || !ab.alloc((2 * h + 1) * ws) || !y.alloc(n))
      return false;
    const double two_pi = 6.283185307179586476925286766559;
    for (size_t k = 1; k <= h; ++k)
      for (size_t j = 1; j <= h; ++j) {
        const double ang = two_pi * static_cast<double>((j * k) % p) / static_cast<double>(p);
        cosk[(k - 1) * h + j - 1] = std::cos(ang);
        sink[(k - 1) * h + j - 1] = std::sin(ang);
      }
    for (size_t k1 = 0; k1 < p; ++k1)
      for (size_t t2 = 0; t2 < r; ++t2) {
        const double ang = two_pi * static_cast<double>((k1 * t2) % n) / static_cast<double>(n);
        tw[k1 * r + t2] = {std::cos(ang), sign * std::sin(ang)};
      }
    return true;
  }

  void columns(const cf64* x, int sign) {
    columns_kernel(this, reinterpret_cast<const double*>(x), ab.data(), reinterpret_cast<double*>(y.data()), 1,
                   ws, sign);
  }

  // Batch of up to kBatch transforms side by side: row t1 of xb holds row t1 of every member
  // (b r + t2 -> member b's x[r t1 + t2]), so each matrix row is B times wider and the register
  // blocks are filled; every output value is formed by the same operations in the same order
  // as in a single transform, since no operation mixes values of different columns.
  static constexpr size_t kBatch = 16;
  size_t batch = 0;              // members per batch: up to kBatch, at most 4096 values in all
  size_t wsb = 0;                // padded row stride of the batch sums and differences
  sn::abuf<double> abb;          // (2h + 1) x wsb
  sn::abuf<cf64> xb, yb;         // p x (kBatch r): batch input and twiddled column transforms
  bool batch_ready() {
    if (xb.data()) return true;
    // Long rows already fill the register blocks; batching them would only take memory.
    const size_t cap = std::min<size_t>(kBatch, 4096 / (p * r));
    if (cap < 2) return false;
    batch = cap;
    wsb = (2 * r * batch + kBlock - 1) / kBlock * kBlock;
    if (!abb.alloc((2 * h + 1) * wsb) || !xb.alloc(p * r * batch) || !yb.alloc(p * r * batch)) {
      abb.release();
      xb.release();
      yb.release();
      return false;
    }
    return true;
  }
  void columns_batch(size_t B, int sign) {
    const size_t w = 2 * r * B, wsn = (w + kBlock - 1) / kBlock * kBlock;
    columns_kernel(this, reinterpret_cast<const double*>(xb.data()), abb.data(), reinterpret_cast<double*>(yb.data()),
                   B, wsn, sign);
  }

  // x: p x r widened input (row t1 = x[r t1 ... r t1 + r - 1]); leaves the twiddled column
  // transforms in y. Rows are handled as 2r doubles, so every inner loop is a real multiply-
  // add over a register block of kBlock doubles. Built for AVX2 as well as the baseline and
  // picked at load time; the two clones do the same IEEE operations in the same order (no
  // contraction into fused multiply-adds), so they give the same bits.
  // B members side by side (B = 1: one transform); ab rows of stride ws, y rows of B r values.
  __attribute__((target_clones("avx2", "default"))) static void columns_kernel(split_stage* st, const double* xd,
                                                                               double* ab, double* y, size_t B,
                                                                               size_t ws, int sign) {
    const size_t p = st->p, r = st->r, h = st->h, w = 2 * r * B;
    for (size_t i = 0; i < w; ++i) ab[i] = xd[i];
    for (size_t j = 1; j <= h; ++j) {
      const double* a = xd + j * w;
      const double* b = xd + (p - j) * w;
      double* s = ab + j * ws;
      double* d = ab + (h + j) * ws;
      for (size_t i = 0; i < w; ++i) {
        s[i] = a[i] + b[i];
        d[i] = a[i] - b[i];
      }
    }
    for (size_t i = 0; i < w; ++i) {
      double acc = ab[i];
      for (size_t j = 1; j <= h; ++j) acc += ab[j * ws + i];
      y[i] = acc;
    }
    // Two frequencies per pass share every load of the sums and differences; eight
    // independent accumulators keep the adders busy.
    for (size_t k = 1; k <= h; k += 2) {
      const bool two = k + 1 <= h;
      const double* ck = st->cosk.data() + (k - 1) * h;
      const double* sk = st->sink.data() + (k - 1) * h;
      const double* ck2 = two ? ck + h : ck;
      const double* sk2 = two ? sk + h : sk;
      for (size_t i0 = 0; i0 < ws; i0 += kBlock) {
        // Rows are 64-byte aligned and padded to kBlock doubles.
        const v4d x0 = *reinterpret_cast<const v4d*>(ab + i0), x1 = *reinterpret_cast<const v4d*>(ab + i0 + 4);
        const v4d zero = {0.0, 0.0, 0.0, 0.0};
        v4d c0 = x0, c1 = x1, e0 = x0, e1 = x1, s0 = zero, s1 = zero, t0 = zero, t1 = zero;
        for (size_t j = 0; j < h; ++j) {
          const v4d* sv = reinterpret_cast<const v4d*>(ab + (j + 1) * ws + i0);
          const v4d* dv = reinterpret_cast<const v4d*>(ab + (h + j + 1) * ws + i0);
          const v4d a0 = sv[0], a1 = sv[1], d0 = dv[0], d1 = dv[1];
          const v4d cj = {ck[j], ck[j], ck[j], ck[j]}, sj = {sk[j], sk[j], sk[j], sk[j]};
          const v4d cj2 = {ck2[j], ck2[j], ck2[j], ck2[j]}, sj2 = {sk2[j], sk2[j], sk2[j], sk2[j]};
          c0 += cj * a0;
          c1 += cj * a1;
          s0 += sj * d0;
          s1 += sj * d1;
          e0 += cj2 * a0;
          e1 += cj2 * a1;
          t0 += sj2 * d0;
          t1 += sj2 * d1;
        }
        const size_t end = i0 + kBlock < w ? i0 + kBlock : w;
        for (int q = 0; q < (two ? 2 : 1); ++q) {
          const size_t kk = k + q;
          double c[kBlock], sn[kBlock];
          std::memcpy(c, q ? &e0 : &c0, sizeof c0);
          std::memcpy(c + 4, q ? &e1 : &c1, sizeof c1);
          std::memcpy(sn, q ? &t0 : &s0, sizeof s0);
          std::memcpy(sn + 4, q ? &t1 : &s1, sizeof s1);
          // Forward: y_k = c - i sn, y_{p-k} = c + i sn; the inverse swaps them.
          double* lo = y + (sign < 0 ? kk : p - kk) * w;
          double* hi = y + (sign < 0 ? p - kk : kk) * w;
          // Whole groups of four in registers: lo = c + (sn swapped in pairs) * (1, -1, ..),
          // hi = c - the same. Multiplying by -1 is exact and a - (-b) is a + b, so these are
          // the operations of the scalar loop below, which finishes a partial block.
          size_t i = i0;
          for (int g = 0; g < 2 && i + 4 <= end; ++g, i += 4) {
            const v4d cv = g ? (q ? e1 : c1) : (q ? e0 : c0);
            const v4d sv = g ? (q ? t1 : s1) : (q ? t0 : s0);
            const v4d sgn = {1.0, -1.0, 1.0, -1.0};
            const v4d sw = __builtin_shufflevector(sv, sv, 1, 0, 3, 2) * sgn;
            const v4d l = cv + sw, hv = cv - sw;
            std::memcpy(lo + i, &l, sizeof l);
            std::memcpy(hi + i, &hv, sizeof hv);
          }
          for (; i < end; i += 2) {
            const size_t u = i - i0;
            lo[i] = c[u] + sn[u + 1];
            lo[i + 1] = c[u + 1] - sn[u];
            hi[i] = c[u] - sn[u + 1];
            hi[i + 1] = c[u + 1] + sn[u];
          }
        }
      }
    }
    cf64* yy = reinterpret_cast<cf64*>(y);
    const cf64* tw = st->tw.data();
    for (size_t k1 = 1; k1 < p; ++k1) {  // row k1 = 0 has unit twiddles
      cf64* row = yy + k1 * r * B;
      const cf64* t = tw + k1 * r;
      for (size_t m = 0; m < B; ++m)
        for (size_t t2 = 0; t2 < r; ++t2) {
          const double a = row[m * r + t2].re, b = row[m * r + t2].im;
          row[m * r + t2] = {a * t[t2].re - b * t[t2].im, a * t[t2].im + b * t[t2].re};
        }
    }
  }
};

}  // namespace

struct fft_plan {
  uint64_t n = 0;
  int sign = -1;
  bool single = false;
  plan_ref pf;                // single engine (cf32, n = 2^k >= 16)
  plan_ref pd;                // double engine (cf32 widened, and complex doubles)
  plan_ref prs;               // prime split: FFTW row stage (cf32 data of split lengths)
  split_stage* split = nullptr;
  ~fft_plan() { delete split; }
  sn::abuf<cf32> sa, sb;      // single engine staging
  sn::abuf<cf64> da, db;      // double engine in and out (lazy for single-engine plans)
  sn::abuf<cf32> trunc;       // truncation scratch, first truncated single-engine call
};

struct fft2_plan {
  uint64_t rows = 0, cols = 0;
  int sign = -1;
  bool single = false;
  plan_ref p2;                // single engine: the whole 2-D transform
  plan_ref prow, pcol;        // double engine: length cols (rows), length rows (columns)
  sn::abuf<cf32> sa, sb;      // single engine staging
  sn::abuf<cf64> ra, rb;      // row scratch (cols)
  sn::abuf<cf64> ca, cb;      // column scratch (rows)
  sn::abuf<cf32> trunc;
};

namespace sn::detail {

bool fft_single_length(uint64_t n) noexcept { return n >= 16 && is_pow2(n); }

void fft_set_planner_flags(unsigned single_flags, unsigned double_flags) noexcept {
  std::lock_guard<std::mutex> lock(planner_mutex());
  g_flags_single = single_flags;
  g_flags_double = double_flags;
}

void* fft_plan_raw(const fft_plan* p) noexcept {
  if (!p) return nullptr;
  return p->single ? p->pf.raw() : p->pd.raw();
}

bool fft_wisdom_loaded() noexcept {
  std::lock_guard<std::mutex> lock(planner_mutex());
  return wisdom_loaded_locked();
}

int fft_plan_from_wisdom(const fft_plan* p) noexcept { return p && p->single && p->pf.wisdom() ? 1 : 0; }

int fft2_plan_from_wisdom(const fft2_plan* p) noexcept { return p && p->single && p->p2.wisdom() ? 1 : 0; }

}  // namespace sn::detail

fft_plan* fft_plan_create(uint64_t n, int sign) noexcept {
  if (n < 1 || n > static_cast<uint64_t>(INT_MAX) || (sign != -1 && sign != 1)) return nullptr;
  fft_plan* p = sn::make<fft_plan>();
  if (!p) return nullptr;
  p->n = n;
  p->sign = sign;
  p->single = sn::detail::fft_single_length(n);
  bool ok = p->pd.acquire(K_D1, n, 0, sign);
  if (ok && p->single)
    ok = p->pf.acquire(K_F1, n, 0, sign) && p->sa.alloc(n) && p->sb.alloc(n);
  else if (ok)
    ok = p->da.alloc(n) && p->db.alloc(n);
  if (ok && !p->single && n >= 34) {
    const uint64_t prime = largest_prime_factor(n);
    if (prime >= 17 && prime <= kSplitMaxPrime && prime < n) {
      p->split = sn::make<split_stage>();
      ok = p->split && p->split->init(n, prime, sign) && p->prs.acquire(K_RS, n / prime, prime, sign);
    }
  }
  if (!ok) {
    delete p;
    return nullptr;
  }
  return p;
}

void fft_plan_destroy(fft_plan* p) noexcept { delete p; }

uint64_t fft_plan_size(const fft_plan* p) noexcept { return p ? p->n : 0; }
int fft_plan_sign(const fft_plan* p) noexcept { return p ? p->sign : 0; }
int fft_plan_is_single(const fft_plan* p) noexcept { return p && p->single ? 1 : 0; }

size_t fft_execute(fft_plan* p, const cf32* in, cf32* out, size_t m) noexcept {
  if (!p || !in || (!out && m)) return 0;
  const size_t n = p->n;
  const size_t k = m < n ? m : n;
  if (k == 0) return 0;
  if (!p->single) {
    // Widening reads all of in before anything is written, so in == out is safe.
    widen(in, p->da.data(), n);
    if (p->split) {
      p->split->columns(p->da.data(), p->sign);
      fftw_execute_dft(p->prs.d(), reinterpret_cast<fftw_complex*>(p->split->y.data()),
                       reinterpret_cast<fftw_complex*>(p->db.data()));
    } else {
      fftw_execute_dft(p->pd.d(), reinterpret_cast<fftw_complex*>(p->da.data()),
                       reinterpret_cast<fftw_complex*>(p->db.data()));
    }
    narrow(p->db.data(), out, k);
    return k;
  }
  if (k == n) {
    run_single(p->pf.f(), n, in, out, p->sa.data(), p->sb.data());
    return k;
  }
  if (!p->trunc.data() && !p->trunc.alloc(n)) return 0;
  run_single(p->pf.f(), n, in, p->trunc.data(), p->sa.data(), p->sb.data());
  std::memmove(out, p->trunc.data(), k * sizeof(cf32));
  return k;
}

bool fft_plan_prepare_many(fft_plan* p) noexcept {
  if (!p || !p->split) return true;
  return p->split->batch_ready() || p->split->batch == 0;
}

size_t fft_execute_many(fft_plan* p, const cf32* in, cf32* out, size_t count) noexcept {
  if (!p || !in || !out) return 0;
  const size_t n = p->n;
  split_stage* st = p->split;
  if (!st || count < 2 || !st->batch_ready()) {
    for (size_t i = 0; i < count; ++i)
      if (fft_execute(p, in + i * n, out + i * n, n) != n) return 0;
    return count;
  }
  const size_t r = st->r, pr = st->p;
  for (size_t i0 = 0; i0 < count; i0 += st->batch) {
    const size_t B = count - i0 < st->batch ? count - i0 : st->batch;
    // Widen every member into the side-by-side layout before anything is written (so in and
    // out may be the same rows).
    cf64* xb = st->xb.data();
    for (size_t b = 0; b < B; ++b) {
      const cf32* x = in + (i0 + b) * n;
      for (size_t t1 = 0; t1 < pr; ++t1) {
        const cf32* src = x + t1 * r;
        cf64* dst = xb + (t1 * B + b) * r;
        for (size_t t2 = 0; t2 < r; ++t2) dst[t2] = {src[t2].re, src[t2].im};
      }
    }
    st->columns_batch(B, p->sign);
    // Each member's rows back together, then the very row-stage plan a single call runs.
    const cf64* yb = st->yb.data();
    cf64* y = st->y.data();
    for (size_t b = 0; b < B; ++b) {
      for (size_t k1 = 0; k1 < pr; ++k1) {
        const cf64* src = yb + (k1 * B + b) * r;
        cf64* dst = y + k1 * r;
        for (size_t t2 = 0; t2 < r; ++t2) dst[t2] = src[t2];
      }
      fftw_execute_dft(p->prs.d(), reinterpret_cast<fftw_complex*>(y), reinterpret_cast<fftw_complex*>(p->db.data()));
      narrow(p->db.data(), out + (i0 + b) * n, n);
    }
  }
  return count;
}

size_t fft_execute_c64(fft_plan* p, const cf64* in, cf64* out, size_t m) noexcept {
  if (!p || !in || (!out && m)) return 0;
  const size_t n = p->n;
  const size_t k = m < n ? m : n;
  if (k == 0) return 0;
  const size_t bytes = n * sizeof(cf64);
  if (k == n && d_aligned(in) && d_aligned(out) && !overlaps(in, bytes, out, bytes)) {
    fftw_execute_dft(p->pd.d(), reinterpret_cast<fftw_complex*>(const_cast<cf64*>(in)),
                     reinterpret_cast<fftw_complex*>(out));
    return k;
  }
  // Single-engine plans get their double buffers on the first call that needs them.
  if (!p->da.data() && !p->da.alloc(n)) return 0;
  if (!p->db.data() && !p->db.alloc(n)) return 0;
  std::memcpy(p->da.data(), in, bytes);
  fftw_execute_dft(p->pd.d(), reinterpret_cast<fftw_complex*>(p->da.data()),
                   reinterpret_cast<fftw_complex*>(p->db.data()));
  std::memmove(out, p->db.data(), k * sizeof(cf64));
  return k;
}

fft2_plan* fft2_plan_create(uint64_t rows, uint64_t cols, int sign) noexcept {
  if (rows < 1 || cols < 1 || (sign != -1 && sign != 1)) return nullptr;
  if (rows > static_cast<uint64_t>(INT_MAX) / cols) return nullptr;
  fft2_plan* p = sn::make<fft2_plan>();
  if (!p) return nullptr;
  p->rows = rows;
  p->cols = cols;
  p->sign = sign;
  p->single = sn::detail::fft_single_length(rows) && sn::detail::fft_single_length(cols);
  const size_t total = rows * cols;
  bool ok;
  if (p->single)
    ok = p->p2.acquire(K_F2, rows, cols, sign) && p->sa.alloc(total) && p->sb.alloc(total);
  else
    ok = p->prow.acquire(K_D1, cols, 0, sign) && p->pcol.acquire(K_D1, rows, 0, sign) &&
         p->ra.alloc(cols) && p->rb.alloc(cols) && p->ca.alloc(rows) && p->cb.alloc(rows);
  if (!ok) {
    delete p;
    return nullptr;
  }
  return p;
}

void fft2_plan_destroy(fft2_plan* p) noexcept { delete p; }

int fft2_plan_is_single(const fft2_plan* p) noexcept { return p && p->single ? 1 : 0; }

size_t fft2_execute(fft2_plan* p, const cf32* in, cf32* out, size_t m) noexcept {
  if (!p || !in || (!out && m)) return 0;
  const size_t rows = p->rows, cols = p->cols, total = rows * cols;
  const size_t k = m < total ? m : total;
  if (k == 0) return 0;
  cf32* dst = out;
  if (k < total) {
    if (!p->trunc.data() && !p->trunc.alloc(total)) return 0;
    dst = p->trunc.data();
  }
  if (p->single) {
    run_single(p->p2.f(), total, in, dst, p->sa.data(), p->sb.data());
  } else {
    // Rows, then columns, each widened to double and narrowed back to cf32 in between.
    if (dst != in) std::memmove(dst, in, total * sizeof(cf32));
    cf64 *ra = p->ra.data(), *rb = p->rb.data(), *ca = p->ca.data(), *cb = p->cb.data();
    for (size_t r = 0; r < rows; ++r) {
      cf32* row = dst + r * cols;
      widen(row, ra, cols);
      fftw_execute_dft(p->prow.d(), reinterpret_cast<fftw_complex*>(ra),
                       reinterpret_cast<fftw_complex*>(rb));
      narrow(rb, row, cols);
    }
    for (size_t c = 0; c < cols; ++c) {
      for (size_t r = 0; r < rows; ++r) ca[r] = {dst[r * cols + c].re, dst[r * cols + c].im};
      fftw_execute_dft(p->pcol.d(), reinterpret_cast<fftw_complex*>(ca),
                       reinterpret_cast<fftw_complex*>(cb));
      for (size_t r = 0; r < rows; ++r)
        dst[r * cols + c] = {static_cast<float>(cb[r].re), static_cast<float>(cb[r].im)};
    }
  }
  if (dst != out) std::memmove(out, dst, k * sizeof(cf32));
  return k;
}

// ---- column transforms -------------------------------------------------------------------

struct fft_cols_plan {
  uint64_t n = 0, k = 0, cols = 0;
  bool single = false;
  void* plan = nullptr;        // fftwf_plan (single) or fftw_plan, owned
  sn::abuf<cf32> fa, fb;       // single: n x cols in (zero rows kept) and out
  sn::abuf<cf64> da, db;       // double: the same, widened
  ~fft_cols_plan() {
    if (!plan) return;
    std::lock_guard<std::mutex> lock(planner_mutex());
    destroy_raw(single ? K_F1 : K_D1, plan);
  }
};

namespace {

void cols_run(fft_cols_plan* p, const cf32* in, cf32* out) {
  const size_t kc = p->k * p->cols, nc = p->n * p->cols;
  if (p->single) {
    std::memcpy(p->fa.data(), in, kc * sizeof(cf32));
    fftwf_execute_dft(static_cast<fftwf_plan>(p->plan), reinterpret_cast<fftwf_complex*>(p->fa.data()),
                      reinterpret_cast<fftwf_complex*>(p->fb.data()));
    std::memcpy(out, p->fb.data(), nc * sizeof(cf32));
  } else {
    widen(in, p->da.data(), kc);
    fftw_execute_dft(static_cast<fftw_plan>(p->plan), reinterpret_cast<fftw_complex*>(p->da.data()),
                     reinterpret_cast<fftw_complex*>(p->db.data()));
    narrow(p->db.data(), out, nc);
  }
}

// The batched plan for one layout: columns strided by cols (vector stride 1). Planned on the
// plan's own arrays (the ones every execute uses) from operation counts, under the planner lock.
void* cols_make(fft_cols_plan* p, int sign) {
  const int n = static_cast<int>(p->n), c = static_cast<int>(p->cols);
  const int dir = sign < 0 ? FFTW_FORWARD : FFTW_BACKWARD;
  std::lock_guard<std::mutex> lock(planner_mutex());
  // The wisdom state is fixed first, so that every process plans against the same wisdom.
  wisdom_loaded_locked();
  wisdom64_loaded_locked();
  if (p->single) {
    fftwf_iodim dim{n, c, c}, howmany{c, 1, 1};
    return fftwf_plan_guru_dft(1, &dim, 1, &howmany, reinterpret_cast<fftwf_complex*>(p->fa.data()),
                               reinterpret_cast<fftwf_complex*>(p->fb.data()), dir, FFTW_ESTIMATE);
  }
  fftw_iodim dim{n, c, c}, howmany{c, 1, 1};
  return fftw_plan_guru_dft(1, &dim, 1, &howmany, reinterpret_cast<fftw_complex*>(p->da.data()),
                            reinterpret_cast<fftw_complex*>(p->db.data()), dir, FFTW_ESTIMATE);
}

}  // namespace

fft_cols_plan* fft_cols_plan_create(uint64_t n, uint64_t k, uint64_t cols, int sign) noexcept {
  if (n < 1 || k < 1 || k > n || cols < 1 || (sign != -1 && sign != 1)) return nullptr;
  if (n > static_cast<uint64_t>(INT_MAX) / cols) return nullptr;
  // The split lengths run their own prime stage, which no FFTW plan reproduces.
  if (!sn::detail::fft_single_length(n) && n >= 34) {
    const uint64_t prime = largest_prime_factor(n);
    if (prime >= 17 && prime <= kSplitMaxPrime && prime < n) return nullptr;
  }
  fft_cols_plan* p = sn::make<fft_cols_plan>();
  if (!p) return nullptr;
  p->n = n;
  p->k = k;
  p->cols = cols;
  p->single = sn::detail::fft_single_length(n);
  const size_t nc = n * cols;
  bool ok = p->single ? p->fa.alloc(nc) && p->fb.alloc(nc) : p->da.alloc(nc) && p->db.alloc(nc);
  fft_plan* ref = ok ? fft_plan_create(n, sign) : nullptr;
  if (ref) p->plan = cols_make(p, sign);
  // The check: pseudo-random columns (fixed seed) through both, compared bit for bit.
  sn::abuf<cf32> x, y, col, tmp;
  ok = ref && p->plan && x.alloc(k * cols) && y.alloc(nc) && col.alloc(n) && tmp.alloc(n);
  if (ok) {
    std::mt19937_64 g(0x5eed);
    for (int trial = 0; trial < 2 && ok; ++trial) {
      for (size_t i = 0; i < k * cols; ++i) {
        // Values over a few binades, so that a different order of operations shows.
        const double u = double(g() >> 11) * 0x1p-53, v = double(g() >> 11) * 0x1p-53;
        const int e1 = int(g() % 8) - 4, e2 = int(g() % 8) - 4;
        x[i] = {float(std::ldexp(u - 0.5, e1)), float(std::ldexp(v - 0.5, e2))};
      }
      cols_run(p, x.data(), y.data());
      for (size_t c = 0; c < cols && ok; ++c) {
        for (size_t j = 0; j < n; ++j) col[j] = j < k ? x[j * cols + c] : cf32{0.f, 0.f};
        fft_execute(ref, col.data(), tmp.data(), n);
        for (size_t j = 0; j < n; ++j)
          if (std::memcmp(&tmp[j], &y[j * cols + c], sizeof(cf32)) != 0) ok = false;
      }
    }
  }
  fft_plan_destroy(ref);
  if (!ok) {
    delete p;
    return nullptr;
  }
  return p;
}

void fft_cols_plan_destroy(fft_cols_plan* p) noexcept { delete p; }

size_t fft_cols_execute(fft_cols_plan* p, const cf32* in, cf32* out) noexcept {
  if (!p || !in || !out) return 0;
  cols_run(p, in, out);
  return p->n * p->cols;
}
