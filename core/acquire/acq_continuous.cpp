// Continuous engine: the tile path with block-coherent tiles (D >= 2), carrier coupling, tile
// alias resolution, the worker pool plug-in and the continuous-only accessors.
#include <algorithm>
#include <cmath>

#include "acquire/acq_internal.hpp"
#include "acquire/acq_kernels.hpp"
#include "acquire/acq_pool.hpp"
#include "common/cpu.hpp"

using namespace sn::detail;

// pool.reset(), as used in acq_set_threads, ends in acq_pool_destroy.
void acq_state_t::pool_deleter::operator()(acq_pool* p) const noexcept { acq_pool_destroy(p); }

namespace {

constexpr double kTwoPi = 6.283185307179586476925286766559;
// Columns per chunk of the slow-time DFT: D rows of it stay in the first-level cache.
constexpr uint64_t kSlowChunk = 256;

struct block_ctx {
  acq_state_t* e;
};

// e^{i a} in double.
inline void cis(double a, double& re, double& im) {
  re = std::cos(a);
  im = std::sin(a);
}

// The epoch's correlation of tile t, moved along the code axis by the drift its centre
// frequency implies when a carrier frequency couples code rate to Doppler, into the block store
// at (tile t, current epoch).
void block_tile_task(uint64_t t, void* vctx) {
  acq_state_t* e = static_cast<block_ctx*>(vctx)->e;
  acq_bufs& b = *e->b;
  const uint64_t L = e->params.code_bins, W = b.g.W, D = b.g.D;
  const int64_t k = sn_fftfreq_index(t, W);
  // k folded into [0, L): for k = -3 and L = 1023, -3 % 1023 is -3, plus 1023 gives 1020.
  const uint64_t sh = static_cast<uint64_t>(((k % int64_t(L)) + int64_t(L)) % int64_t(L));
  acq_tile& own = acq_tile_scratch(e, t);
  cf32* p = own.product.data();
  const cf32* X = b.spectrum.data();
  const cf32* rc = e->ref_conj.data();
  const uint64_t n1 = L - sh;
  const acq_kernel_set& K = acq_kernels();
  // p[i] = X[(i + sh) mod L] * rc[i], done as two contiguous products so neither crosses the wrap:
  // first L - sh bins from X + sh, then sh bins from the start of X against rc + n1.
  K.cmul(X + sh, rc, p, n1);
  K.cmul(X, rc + n1, p + n1, L - n1);
  // Coupling is skipped without a carrier frequency and for the k = 0 tile, whose drift is zero.
  if (e->carrier_freq_hz > 0 && k != 0) {
    // Epoch offset from the block centre: with D = 4, epochs 0..3 give -1.5, -0.5, 0.5, 1.5.
    const double mid = double(e->epoch) - 0.5 * double(D - 1);
    // Per-bin step of a linear phase ramp; multiplying the spectrum by e^{i theta l} moves the
    // inverse transform circularly along the code axis by k * fs * mid / carrier_freq_hz bins,
    // possibly fractional.
    const double theta = -kTwoPi * double(k) * e->params.fs * mid / (e->carrier_freq_hz * double(L));
    double sr, si, pr = 1.0, pi = 0.0;
    cis(theta, sr, si);
    for (uint64_t i = 0; i < L; ++i) {
      // The phasor advances by one complex multiply per bin and is recomputed exactly every 256
      // bins and at L / 2, where the signed bin index jumps to negative, which keeps rounding
      // drift bounded.
      if (i % 256 == 0 || i == L / 2) {
        const double l = i >= L / 2 ? double(i) - double(L) : double(i);
        cis(theta * l, pr, pi);
      }
      const double xr = p[i].re, xi = p[i].im;
      p[i] = {float(xr * pr - xi * pi), float(xr * pi + xi * pr)};
      const double nr = pr * sr - pi * si;
      pi = pr * si + pi * sr;
      pr = nr;
    }
  }
  // The block store is tile-major, epoch-minor: row t * D + epoch, each of L cells.
  fft_execute(own.inv.get(), p, b.block.data() + (t * D + e->epoch) * L, L);
}

// The block's slow-time transforms of tile t, output bin j scattered to surface row rowmap[j].
void slow_tile_task(uint64_t t, void* vctx) {
  acq_state_t* e = static_cast<block_ctx*>(vctx)->e;
  acq_bufs& b = *e->b;
  const uint64_t L = e->params.code_bins, D = b.g.D;
  acq_tile& own = b.tiles[t];
  acq_slow_dft(b.block.data() + t * D * L, D, b.P, L, own.twiddle.data(), own.rowmap.data(),
               reinterpret_cast<float*>(own.staging.data()), b.surface.data());
}

}  // namespace

namespace slow_generic {
#include "acquire/acq_slow.inc"
}  // namespace slow_generic
#if defined(__x86_64__) || defined(__i386__)
#pragma GCC push_options
#pragma GCC target("avx2")
namespace slow_avx2 {
#include "acquire/acq_slow.inc"
}  // namespace slow_avx2
#pragma GCC pop_options
#endif

namespace sn::detail {

bool acq_slow_dft_avx2_usable() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  return sn::cpu_use_avx2();
#else
  return false;
#endif
}

void acq_slow_dft_variant(int avx2, const cf32* blk, uint64_t D, uint64_t P, uint64_t L, const float* twiddle,
                          const uint64_t* rowmap, float* scratch, cf32* surf) noexcept {
#if defined(__x86_64__) || defined(__i386__)
  // A true avx2 argument still takes the generic build unless the CPU also reports FMA; both
  // variants come from the same acq_slow.inc compiled in two namespaces.
  if (avx2 && sn::cpu_has_avx2_fma()) {
    slow_avx2::slow_dft(blk, D, P, L, twiddle, rowmap, scratch, surf);
    return;
  }
#endif
  (void)avx2;
  slow_generic::slow_dft(blk, D, P, L, twiddle, rowmap, scratch, surf);
}


// Returns false on the first failed allocation, including bad_alloc from resize; anything
// allocated before that stays in place.
bool acq_build_block_stores(acq_bufs& b, uint64_t L) noexcept {
  const uint64_t W = b.g.W, D = b.g.D, P = b.P;
  if (!b.block.alloc(W * D * L) || !b.raw.alloc(D * L)) return false;
  for (uint64_t t = 0; t < W; ++t) {
    acq_tile& tl = b.tiles[t];
    // Scratch of the slow-time DFT: D input rows and one output row of 256 columns, split
    // into real and imaginary parts (cf32 pairs, so (D + 1) * 256 of them).
    if (!tl.staging.alloc(std::max<uint64_t>(64 * P, (D + 1) * kSlowChunk))) return false;
    try {
      tl.rowmap.resize(P);
      tl.twiddle.resize(2 * P * D);
    } catch (...) {
      return false;
    }
    for (uint64_t j = 0; j < P; ++j)
      for (uint64_t q = 0; q < D; ++q) {
        // j * q is reduced mod P before conversion so the angle stays within one turn; the cosine
        // plane fills the first P * D floats, the sine plane the next.
        const double a = -kTwoPi * double((j * q) % P) / double(P);
        tl.twiddle[j * D + q] = float(std::cos(a));
        tl.twiddle[P * D + j * D + q] = float(std::sin(a));
      }
    const int64_t k = sn_fftfreq_index(t, W);
    const int64_t R = int64_t(P * W);
    for (uint64_t j = 0; j < P; ++j) {
      // Bin j of tile t goes to row k * P plus its signed index, folded into [0, P * W): with W =
      // 4, P = 8, k = -1 and a signed index of -1, r = -9 becomes 23.
      const int64_t r = (k * int64_t(P) + sn_fftfreq_index(j, P)) % R;
      tl.rowmap[j] = uint64_t(r < 0 ? r + R : r);
    }
  }
  return true;
}

void acq_slow_dft(const cf32* blk, uint64_t D, uint64_t P, uint64_t L, const float* twiddle,
                  const uint64_t* rowmap, float* scratch, cf32* surf) noexcept {
  static const bool vec = acq_slow_dft_avx2_usable();
  if (vec) acq_slow_dft_variant(1, blk, D, P, L, twiddle, rowmap, scratch, surf);
  else acq_slow_dft_variant(0, blk, D, P, L, twiddle, rowmap, scratch, surf);
}

void acq_tile_block_frame(acq_state_t* e, const cf32* x, acq_result_t* out, size_t capacity,
                          size_t* written) noexcept {
  acq_bufs& b = *e->b;
  const uint64_t L = e->params.code_bins, W = b.g.W, D = b.g.D;
  fft_execute(b.fwd.get(), x, b.spectrum.data(), L);
  std::memcpy(b.raw.data() + uint64_t(e->epoch) * L, x, L * sizeof(cf32));
  block_ctx ctx{e};
  acq_run(e, W, block_tile_task, &ctx);
  // Results appear only on the frame that completes a block of D epochs; earlier frames return
  // with written untouched.
  if (++e->epoch < D) return;
  e->epoch = 0;
  acq_run(e, W, slow_tile_task, &ctx);
  e->have_dump = true;
  acq_after_dump(e, out, capacity, written);
}

acq_tile& acq_tile_scratch(acq_state_t* e, uint64_t t) noexcept {
  acq_bufs& b = *e->b;
  const int64_t w = acq_pool_worker_index();
  // Under acq_pool_run each worker uses the scratch of its own index; a thread with a negative
  // index, or any other runner, uses tile t's, and with no runner every task uses tile 0.
  if (w >= 0 && e->runner == acq_pool_run) return b.tiles[uint64_t(w)];
  return e->runner ? b.tiles[t] : b.tiles[0];
}

bool acq_alias_applies(const acq_state_t* e) noexcept {
  const acq_bufs& b = *e->b;
  return b.g.D >= 2 && b.g.W >= 2 && b.raw.size() != 0;
}

uint64_t acq_resolve_tile_alias(const acq_state_t* e, uint64_t native_row, uint64_t code_phase) noexcept {
  const acq_bufs& b = *e->b;
  const uint64_t L = e->params.code_bins, D = b.g.D, DW = D * b.g.W;
  const double fs = e->params.fs, fc = e->carrier_freq_hz;
  const double f0 = double(sn_fftfreq_index(native_row, DW)) * b.lad.doppler_res_hz;
  const cf32* ref = e->ref.data();
  double best = -1.0;
  int best_k = 0;
  // Tries the frequencies f0 + K * fs / L for K = -1, 0, 1, scores each by the summed per-epoch
  // correlation energy against the raw samples, and keeps the strongest; a tie keeps the smaller K
  // since only a strictly larger score replaces it.
  for (int K = -1; K <= 1; ++K) {
    const double f = f0 + double(K) * fs / double(L);
    double score = 0.0;
    for (uint64_t j = 0; j < D; ++j) {
      int64_t shift = 0;
      // Code drift of epoch j about the block centre at frequency f, rounded to whole bins; zero
      // without a carrier frequency.
      if (fc > 0) shift = std::llround((double(j) - 0.5 * double(D - 1)) * f * double(L) / fc);
      const int64_t Li = int64_t(L);
      const uint64_t S = uint64_t((((int64_t(code_phase) - shift) % Li) + Li) % Li);
      const cf32* raw = b.raw.data() + j * L;
      const double w = -kTwoPi * f / fs;
      double accr = 0.0, acci = 0.0, pr = 1.0, pi = 0.0, sr, si;
      cis(w, sr, si);
      for (uint64_t n = 0; n < L; ++n) {
        // Re-seeded exactly every 256 samples at absolute sample j * L + n to bound rounding
        // drift.
        if (n % 256 == 0) cis(w * double(j * L + n), pr, pi);
        // raw * ref[(n - S) mod L] * phasor (the reference is real: +-1 chips)
        const double rf = ref[(n + L - S) % L].re;
        const double xr = double(raw[n].re) * rf, xi = double(raw[n].im) * rf;
        accr += xr * pr - xi * pi;
        acci += xr * pi + xi * pr;
        const double nr = pr * sr - pi * si;
        pi = pr * si + pi * sr;
        pr = nr;
      }
      score += accr * accr + acci * acci;
    }
    if (score > best) {
      best = score;
      best_k = K;
    }
  }
  // K tiles move the row by K * D native rows, folded into [0, D * W).
  const int64_t r = (int64_t(native_row) + int64_t(best_k) * int64_t(D)) % int64_t(DW);
  return uint64_t(r < 0 ? r + int64_t(DW) : r);
}

}  // namespace sn::detail

// Always returns SN_OK: the old pool and runner are dropped first, n == 1 or a single tile stays
// serial, n <= 0 asks for the processor count, and a failed pool create also leaves the engine
// serial.
int acq_set_threads(acq_state_t* e, int64_t n) noexcept {
  e->pool.reset();
  acq_set_job_runner(e, nullptr, nullptr);
  if (n == 1 || e->b->g.W <= 1) return SN_OK;
  uint64_t want = n <= 0 ? acq_processor_count() : uint64_t(n);
  if (want <= 1) return SN_OK;
  want = std::min<uint64_t>(want, 4096);
  // want - 1 workers, matching acq_threads reporting workers + 1; want is capped at 4096 first.
  acq_pool* p = acq_pool_create(uint32_t(want - 1));
  if (!p) return SN_OK;
  e->pool.reset(p);
  if (acq_pool_workers(p) > 0) acq_set_job_runner(e, acq_pool_run, p);
  return SN_OK;
}

uint32_t acq_threads(const acq_state_t* e) noexcept { return acq_pool_workers(e->pool.get()) + 1; }
uint64_t acq_sf(const acq_state_t* e) noexcept { return e->sf; }
uint32_t acq_spc(const acq_state_t* e) noexcept { return e->spc; }
double acq_chip_rate(const acq_state_t* e) noexcept { return e->chip_rate; }
double acq_symbol_rate(const acq_state_t* e) noexcept { return e->symbol_rate; }
double acq_epochs_per_symbol(const acq_state_t* e) noexcept {
  // Epochs per second over symbols per second, 0 when symbol_rate is not positive: chip_rate
  // 1.023e6 and sf 1023 give 1000 epochs per second, so symbol_rate 50 gives 20.
  return e->symbol_rate > 0 ? (e->chip_rate / double(e->sf)) / e->symbol_rate : 0.0;
}
uint32_t acq_epoch_index(const acq_state_t* e) noexcept { return e->epoch; }
