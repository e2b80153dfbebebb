/*
 * Assembles the input into blocks of n_fft samples, keeping a split block in `partial` across
 * calls, and folds each block into the power-spectrum estimator. When a test is due, the averaged
 * spectrum is copied into `work` as complex values and pushed through the template detector, with
 * a gate that depends on the current block count. A peak refined to a fraction of a bin becomes
 * the residual frequency. The state blob nests the estimator and detector blobs after the
 * counters, so the three parts are restored together or not at all. Call order is create, then
 * steps until ready, reset to start over.
 */
#include "acquire/carrier_acq.hpp"

#include <algorithm>
#include <cmath>

#include "acquire/psd.hpp"
#include "acquire/tdet.hpp"
#include "common/blob.hpp"
#include "common/detstat.hpp"

namespace {
constexpr uint64_t CAQ_MAX_LEN = uint64_t(1) << 30;  // the transform facility's longest plan
// Upper bound handed to det_n_noncoh, and also the dwell used when that call returns a
// non-positive count.
constexpr int CAQ_DWELL_MAX = 100000;
constexpr double PI = 3.14159265358979323846;
}  // namespace

// n_fft is the samples per block; nfft is the estimator's transform length, which comes from zero
// padding and is known only once the estimator exists. sum_t and sum_t2 are sums over the template
// and feed the ratio gate.
struct carrier_acq {
  psd_core* psd = nullptr;
  tdet* det = nullptr;
  uint64_t n_fft = 0, nfft = 0;
  sn::abuf<float> tmpl;
  double sum_t = 0.0, sum_t2 = 0.0;
  sn::abuf<cf32> partial;
  uint64_t fill = 0;
  double fs = 0.0, pfa = 0.0;
  int sequential = 1;
  sn::abuf<float> power;  // one read of the spectrum
  sn::abuf<cf32> work;    // the spectrum as complex input for the detector
  uint8_t ready = 0;
  double residual_hz = 0.0;
  uint64_t n_blocks = 0, dwell_target = 0, max_n_blocks = 1;
  ~carrier_acq() {
    psd_destroy(psd);
    tdet_destroy(det);
  }
};

// The excess over 1 shrinks as 1/sqrt(n_blocks), so the gate tightens as averaging proceeds. For
// example, four blocks give half the excess that one block gives.
float carrier_acq_ratio_threshold(double pfa, double sum_t, double sum_t2, uint64_t n_blocks) noexcept {
  return float(1.0 + 7.9 * det_threshold_rayleigh(pfa) * std::sqrt(sum_t2 / double(n_blocks)) / sum_t);
}

carrier_acq* carrier_acq_create(double fs, double rs, double resolution_hz, uint32_t zero_pad, uint32_t window,
                                float beta, const float* tmpl, uint64_t tmpl_len, double pfa, double pd,
                                double design_snr, int sequential, uint64_t max_n_blocks) noexcept {
  if (design_snr < 0.0 || !(pd > 0.0 && pd < 1.0) || !(pfa > 0.0 && pfa < 1.0) || !(fs > 0.0) ||
      !std::isfinite(fs) || !(rs > 0.0) || zero_pad == 0)
    return nullptr;
  if (tmpl_len != 0 && !tmpl) return nullptr;
  // Example: fs = 1e6 and rs = 1e4 with no resolution given give a resolution of 1000 Hz, so q =
  // 1000 and n_fft = 1000.
  const double resolution = resolution_hz <= 0.0 ? rs / 10.0 : resolution_hz;
  // The ratio can be huge (a tiny resolution) or NaN (a NaN one): refuse what no block
  // length could honour instead of converting it blindly.
  const double q = fs / resolution;
  if (!(q < double(CAQ_MAX_LEN))) return nullptr;
  long long r = std::llround(q);
  // Rounded ratios of 0, 1 or 2 all become 2, so a block always holds at least two samples.
  const uint64_t n_fft = r < 3 ? 2 : uint64_t(r);

  auto* c = sn::make<carrier_acq>();
  if (!c) return nullptr;
  c->psd = psd_create(n_fft, fs, window, beta, zero_pad, SPEC_AVG_MEAN, 0.0);
  if (!c->psd) {
    delete c;
    return nullptr;
  }
  const uint64_t nfft = psd_nfft(c->psd);
  c->n_fft = n_fft;
  c->nfft = nfft;
  // The template length can only be checked here, after psd_nfft has fixed nfft.
  if ((tmpl_len != 0 && tmpl_len != nfft) || !c->tmpl.alloc(nfft) || !c->partial.alloc(n_fft) ||
      !c->power.alloc(nfft) || !c->work.alloc(nfft)) {
    delete c;
    return nullptr;
  }
  float* t = c->tmpl.data();
  if (tmpl_len == nfft) {
    std::memcpy(t, tmpl, nfft * sizeof(float));
  } else {
    // b turns a bin offset from the centre bin nfft/2 into multiples of the symbol rate, so the
    // sinc^2 nulls fall at multiples of rs. Example: fs/rs = 4 and nfft = 16 give b = 0.25, so
    // nulls sit at j = 4 and 12.
    const double b = fs / (rs * double(nfft));
    for (uint64_t j = 0; j < nfft; ++j) {
      const double x = b * (double(j) - double(nfft / 2));
      const double s = x == 0.0 ? 1.0 : std::sin(PI * x) / (PI * x);
      t[j] = float(s * s);
    }
  }
  // The sums come from whichever template is in use, either the caller's or the default.
  for (uint64_t j = 0; j < nfft; ++j) {
    c->sum_t += double(t[j]);
    c->sum_t2 += double(t[j]) * double(t[j]);
  }
  for (uint64_t j = 0; j < nfft; ++j) c->work[j] = cf32{t[j], 0.0f};
  // `work` carries the template into the detector here, then serves as scratch for each spectrum
  // read.
  c->det = tdet_create(c->work.data(), nfft, 1, 0, nfft - 1, TDET_REF_MEDIAN, 0.0f);
  if (!c->det) {
    delete c;
    return nullptr;
  }
  const int dw = det_n_noncoh(design_snr, int(n_fft), pd, pfa, CAQ_DWELL_MAX);
  c->dwell_target = dw > 0 ? uint64_t(dw) : uint64_t(CAQ_DWELL_MAX);
  c->max_n_blocks = max_n_blocks > 0 ? max_n_blocks : 1;
  c->fs = fs;
  c->pfa = pfa;
  c->sequential = sequential != 0;
  return c;
}

void carrier_acq_destroy(carrier_acq* c) noexcept { delete c; }

void carrier_acq_reset(carrier_acq* c) noexcept {
  psd_reset(c->psd);
  tdet_reset(c->det);
  std::memset(c->partial.data(), 0, c->n_fft * sizeof(cf32));
  c->fill = 0;
  c->n_blocks = 0;
  c->ready = 0;
  c->residual_hz = 0.0;
}

namespace {

// Every block is folded, but in fixed-dwell mode the test runs only at exactly dwell_target
// blocks. The gate is recomputed on each test from the block count at that moment.
void process_block(carrier_acq* c, const cf32* x) {
  psd_fold(c->psd, x, c->n_fft);
  c->n_blocks += 1;
  if (!c->sequential && c->n_blocks != c->dwell_target) return;
  const uint64_t nfft = c->nfft;
  psd_read(c->psd, c->power.data(), nfft);
  const float* __restrict p = c->power.data();
  cf32* __restrict w = c->work.data();
  for (uint64_t k = 0; k < nfft; ++k) w[k] = cf32{p[k], 0.0f};
  tdet_set_threshold(c->det, carrier_acq_ratio_threshold(c->pfa, c->sum_t, c->sum_t2, c->n_blocks));
  tdet_result res;
  if (tdet_push(c->det, w, nfft, &res, 1) == 0) return;
  // Three-point parabola through the real correlation around the peak (circular).
  const cf32* corr_out = tdet_output(c->det);
  const uint64_t d = res.peak_index;
  // Example: cm = 1, c0 = 3, cp = 2 give den = -3 and delta = 0.5 * (1 - 2) / -3 ≈ 0.167, so the
  // peak moves toward the larger neighbour.
  const double cm = corr_out[(d + nfft - 1) % nfft].re, c0 = corr_out[d].re, cp = corr_out[(d + 1) % nfft].re;
  const double den = cm - 2.0 * c0 + cp;
  const double delta = den != 0.0 ? 0.5 * (cm - cp) / den : 0.0;
  double pos = double(d) + delta;
  // Indices above nfft/2 wrap to negative offsets; pos = nfft - 1 becomes -1, which is -fs/nfft
  // Hz.
  if (pos > double(nfft / 2)) pos -= double(nfft);
  c->residual_hz = pos * c->fs / double(nfft);
  c->ready = 1;
}

}  // namespace

void carrier_acq_steps(carrier_acq* c, const cf32* x, uint64_t count) noexcept {
  // Sequential mode stops at max_n_blocks. Fixed-dwell mode stops at dwell_target, where its
  // single test takes place.
  const uint64_t cap = c->sequential ? c->max_n_blocks : c->dwell_target;
  if (c->ready || c->n_blocks >= cap || count == 0) return;
  const uint64_t n = c->n_fft;
  uint64_t i = 0;
  // A pending partial block is completed first, so samples keep their stream order across calls.
  if (c->fill > 0) {
    const uint64_t take = std::min(n - c->fill, count);
    std::memcpy(c->partial.data() + c->fill, x, take * sizeof(cf32));
    c->fill += take;
    i = take;
    if (c->fill < n) return;
    process_block(c, c->partial.data());
    c->fill = 0;
    if (c->ready) return;
  }
  // When the cap is reached with input left over, the loop exits and the rest of x is dropped.
  while (c->n_blocks < cap) {
    if (count - i >= n) {
      process_block(c, x + i);
      i += n;
      if (c->ready) return;
    } else {
      std::memcpy(c->partial.data(), x + i, (count - i) * sizeof(cf32));
      c->fill = count - i;
      return;
    }
  }
}

int carrier_acq_ready(const carrier_acq* c) noexcept { return c->ready != 0; }
double carrier_acq_residual_hz(const carrier_acq* c) noexcept { return c->residual_hz; }
uint64_t carrier_acq_n_blocks(const carrier_acq* c) noexcept { return c->n_blocks; }
uint64_t carrier_acq_dwell_target(const carrier_acq* c) noexcept { return c->dwell_target; }
uint64_t carrier_acq_max_n_blocks(const carrier_acq* c) noexcept { return c->max_n_blocks; }
uint64_t carrier_acq_nfft(const carrier_acq* c) noexcept { return c->nfft; }
uint64_t carrier_acq_n_fft(const carrier_acq* c) noexcept { return c->n_fft; }
uint64_t carrier_acq_ring_capacity(const carrier_acq* c) noexcept { return tdet_ring_capacity(c->det); }
const float* carrier_acq_template(const carrier_acq* c) noexcept { return c->tmpl.data(); }

namespace {
// The seven words are nfft, dwell_target, max_n_blocks, n_blocks, the ready flag word, residual_hz
// and fill.
constexpr size_t CAQR_FIXED = sn::BLOB_HEADER + 7 * 8;  // header; six words and the flag word
}

size_t carrier_acq_state_size(const carrier_acq* c) noexcept {
  return CAQR_FIXED + psd_state_size(c->psd) + tdet_state_size(c->det) + c->n_fft * sizeof(cf32);
}

void carrier_acq_get_state(const carrier_acq* c, void* dst) noexcept {
  sn::blob_writer w(dst, "CAQR", 1, carrier_acq_state_size(c));
  w.put(c->nfft).put(c->dwell_target).put(c->max_n_blocks).put(c->n_blocks);
  const uint8_t flag[8] = {c->ready, 0, 0, 0, 0, 0, 0, 0};
  w.bytes(flag, 8);
  w.put(c->residual_hz).put(c->fill);
  psd_get_state(c->psd, w.reserve(psd_state_size(c->psd)));
  tdet_get_state(c->det, w.reserve(tdet_state_size(c->det)));
  // Only the pending samples are state: what lies past them is left over from earlier
  // blocks and is written as zeros, so equal streams give equal blobs however they were cut.
  w.bytes(c->partial.data(), c->fill * sizeof(cf32));
  std::memset(w.reserve((c->n_fft - c->fill) * sizeof(cf32)), 0, (c->n_fft - c->fill) * sizeof(cf32));
}

int carrier_acq_set_state(carrier_acq* c, const void* src) noexcept {
  sn::blob_reader r(src, "CAQR", 1, carrier_acq_state_size(c));
  const uint64_t nfft = r.get<uint64_t>(), dwell = r.get<uint64_t>(), maxb = r.get<uint64_t>();
  const uint64_t n_blocks = r.get<uint64_t>();
  uint8_t flag[8];
  r.bytes(flag, 8);
  const double residual = r.get<double>();
  const uint64_t fill = r.get<uint64_t>();
  const uint8_t* psd_blob = r.sub(psd_state_size(c->psd));
  const uint8_t* det_blob = r.sub(tdet_state_size(c->det));
  const uint8_t* part = r.sub(c->n_fft * sizeof(cf32));
  // Every field is read and every nested blob is checked before any write, so a rejected blob
  // leaves the object unchanged.
  if (!r.ok() || nfft != c->nfft || dwell != c->dwell_target || maxb != c->max_n_blocks || fill > c->n_fft ||
      !psd_check_state(c->psd, psd_blob) || !tdet_check_state(c->det, det_blob))
    return SN_EINVAL;
  // Everything is checked: the writes below cannot fail.
  psd_set_state(c->psd, psd_blob);
  tdet_set_state(c->det, det_blob);
  // The whole block is copied, including the zeros past fill; only the first fill samples are used
  // before the block completes.
  std::memcpy(c->partial.data(), part, c->n_fft * sizeof(cf32));
  c->n_blocks = n_blocks;
  c->ready = flag[0];
  c->residual_hz = residual;
  c->fill = fill;
  return SN_OK;
}
