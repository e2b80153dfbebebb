#include "acquire/tdet.hpp"

#include <algorithm>
#include <cmath>

#include "acquire/psd_kernels.hpp"
#include "common/blob.hpp"
#include "common/mring.hpp"

struct tdet {
  uint64_t n = 0;
  corr* cor = nullptr;
  mring* ring = nullptr;
  sn::abuf<float> mag;
  uint64_t lo = 0, hi = 0;
  uint32_t ref_mode = TDET_REF_MEDIAN;
  sn::abuf<float> scratch;  // hi - lo + 1 magnitudes for the median, and 8 slots of slack
  float threshold = 0.0f;
  tdet_result last{};
  uint32_t has_output = 0;
  float spread = 1.0f / 16;  // the median's search bracket around the last one (speed only)
  ~tdet() {
    corr_destroy(cor);
    mring_destroy(ring);
  }
};

tdet* tdet_create(const cf32* tmpl, uint64_t n, uint64_t n_avg, uint64_t lo, uint64_t hi, uint32_t ref_mode,
                  float threshold) noexcept {
  if (!tmpl || n < 1 || n_avg < 1 || lo > hi || hi >= n || ref_mode > TDET_REF_MAX) return nullptr;
  auto* d = sn::make<tdet>();
  if (!d) return nullptr;
  d->n = n;
  d->lo = lo;
  d->hi = hi;
  d->ref_mode = ref_mode;
  d->threshold = threshold;
  if (!(d->cor = corr_create(tmpl, n, n_avg)) || !(d->ring = mring_create(n)) || !d->mag.alloc(n) ||
      !d->scratch.alloc(hi - lo + 1 + 8)) {
    delete d;
    return nullptr;
  }
  return d;
}

void tdet_destroy(tdet* d) noexcept { delete d; }

void tdet_reset(tdet* d) noexcept {
  mring_clear(d->ring);
  corr_reset(d->cor);
  // The last result goes too, not only its flag: a reset object is one freshly made.
  d->last = tdet_result{};
  d->has_output = 0;
}

void tdet_set_threshold(tdet* d, float threshold) noexcept { d->threshold = threshold; }

namespace {

// Element r of the sorted m[0 .. cnt), exactly as a full sort would place it (for data
// without NaN). Two pivots bracket rank r: one pass counts what lies below the lower pivot and
// gathers what lies between them, and only that slice is partially sorted (buf holds cnt + 8). The pivots come
// from `hint` (the previous median: the running average moves little from block to block)
// with a relative half-width *spread that adapts to hits and misses, else from a sample of
// the data. The pivots decide the speed only: a missed bracket falls back to the next way,
// and finally to selecting over everything.
float select_rank(const float* m, uint64_t cnt, uint64_t r, float* buf, float hint, float* spread) {
  uint64_t gathered = 0;
  auto bracket = [&](float lo, float hi, float* out) {
    uint64_t below = 0;
    const uint64_t mid = sn::detail::psd_kernels_active().bracket_gather(m, cnt, lo, hi, buf, &below);
    if (below > r || r >= below + mid) return false;
    gathered = mid;
    std::nth_element(buf, buf + (r - below), buf + mid);
    *out = buf[r - below];
    return true;
  };
  float v;
  if (spread && hint > 0.0f && hint < 3.0e38f) {
    if (bracket(hint * (1.0f - *spread), hint * (1.0f + *spread), &v)) {
      // Aim the next bracket at a few dozen values: magnitudes can crowd very close to
      // their median (the correlation of a flat spectrum is nearly flat).
      const float shrink = std::clamp(32.0f / float(gathered), 0.25f, 1.0f);
      *spread = std::max(*spread * shrink, 1.0f / (1 << 24));
      return v;
    }
    *spread = std::min(*spread * 4.0f, 0.5f);
  }
  constexpr uint64_t kSample = 31, kSpread = 5;
  if (cnt >= 4 * kSample) {
    float smp[kSample];
    for (uint64_t i = 0; i < kSample; ++i) smp[i] = m[(2 * i + 1) * cnt / (2 * kSample)];
    std::sort(smp, smp + kSample);
    const uint64_t at = r * kSample / cnt;
    if (bracket(smp[at > kSpread ? at - kSpread : 0], smp[at + kSpread < kSample ? at + kSpread : kSample - 1], &v))
      return v;
  }
  std::memcpy(buf, m, cnt * sizeof(float));
  std::nth_element(buf, buf + r, buf + cnt);
  return buf[r];
}

float reference_of(tdet* d) {
  const float* m = d->mag.data() + d->lo;
  const uint64_t cnt = d->hi - d->lo + 1;
  switch (d->ref_mode) {
    case TDET_REF_MEAN: {
      double s = 0.0;
      for (uint64_t k = 0; k < cnt; ++k) s += m[k];
      return float(s / double(cnt));
    }
    case TDET_REF_MIN: return *std::min_element(m, m + cnt);
    case TDET_REF_MAX: return *std::max_element(m, m + cnt);
    default: return select_rank(m, cnt, cnt / 2, d->scratch.data(), d->last.reference, &d->spread);
  }
}

}  // namespace

namespace sn::detail {
float tdet_select_rank(const float* m, uint64_t cnt, uint64_t r, float* buf, float hint, float* spread) noexcept {
  return select_rank(m, cnt, r, buf, hint, spread);
}
}  // namespace sn::detail

namespace {

// One block of n samples from the ring; true when it produced a reportable result.
bool process_block(tdet* d, const cf32* x) {
  if (!corr_push(d->cor, x)) return false;
  const auto& kern = sn::detail::psd_kernels_active();
  float* m = d->mag.data();
  kern.magnitudes(corr_output(d->cor), m, d->n);
  const uint64_t ip = kern.first_max(m, d->n);
  const float ref = reference_of(d);
  d->last.peak_index = ip;
  d->last.peak = m[ip];
  d->last.reference = ref;
  d->last.statistic = ref > 0.0f ? m[ip] / ref : 0.0f;
  d->last.reserved = 0;
  d->has_output = 1;
  return d->threshold == 0.0f || d->last.statistic > d->threshold;
}

}  // namespace

size_t tdet_push(tdet* d, const cf32* x, uint64_t count, tdet_result* out, size_t max_results) noexcept {
  size_t found = 0;
  uint64_t done = 0;
  while (found < max_results) {
    const uint64_t room = mring_free(d->ring);
    const uint64_t take = std::min(count - done, room);
    if (take) mring_write(d->ring, x + done, take);
    done += take;
    while (found < max_results && mring_size(d->ring) >= d->n) {
      const bool hit = process_block(d, mring_read_ptr(d->ring));
      mring_advance(d->ring, d->n);
      if (hit) out[found++] = d->last;
    }
    if (done == count) break;
  }
  return found;
}

const cf32* tdet_output(const tdet* d) noexcept { return corr_output(d->cor); }
const float* tdet_magnitudes(const tdet* d) noexcept { return d->mag.data(); }
int tdet_last(const tdet* d, tdet_result* out) noexcept {
  if (out) *out = d->last;
  return int(d->has_output != 0);
}
uint64_t tdet_length(const tdet* d) noexcept { return d->n; }
uint64_t tdet_ring_capacity(const tdet* d) noexcept { return mring_capacity(d->ring); }
uint64_t tdet_buffered(const tdet* d) noexcept { return mring_size(d->ring); }
uint64_t tdet_dropped(const tdet* d) noexcept { return mring_dropped(d->ring); }

size_t tdet_state_size(const tdet* d) noexcept {
  return sn::BLOB_HEADER + corr_state_size(d->cor) + 8 + 8 * mring_capacity(d->ring) + 8 + 4 * 4;
}

void tdet_get_state(const tdet* d, void* dst) noexcept {
  const uint64_t cap = mring_capacity(d->ring), b = mring_size(d->ring);
  sn::blob_writer w(dst, "DET1", 1, tdet_state_size(d));
  corr_get_state(d->cor, w.reserve(corr_state_size(d->cor)));
  w.put(b);
  w.bytes(mring_read_ptr(d->ring), b * sizeof(cf32));  // contiguous thanks to the mirror
  std::memset(w.reserve((cap - b) * sizeof(cf32)), 0, (cap - b) * sizeof(cf32));
  w.put(d->last.peak_index).put(d->last.peak).put(d->last.reference).put(d->last.statistic).put(d->has_output);
}

bool tdet_check_state(const tdet* d, const void* src) noexcept {
  const uint64_t cap = mring_capacity(d->ring);
  sn::blob_reader r(src, "DET1", 1, tdet_state_size(d));
  const uint8_t* inner = r.sub(corr_state_size(d->cor));
  const uint64_t b = r.get<uint64_t>();
  return r.ok() && b <= cap && corr_check_state(d->cor, inner);
}

int tdet_set_state(tdet* d, const void* src) noexcept {
  if (!tdet_check_state(d, src)) return SN_EINVAL;
  const uint64_t cap = mring_capacity(d->ring);
  sn::blob_reader r(src, "DET1", 1, tdet_state_size(d));
  corr_set_state(d->cor, r.sub(corr_state_size(d->cor)));
  const uint64_t b = r.get<uint64_t>();
  const uint8_t* slots = r.sub(cap * sizeof(cf32));
  mring_clear(d->ring);
  // The payload may sit at any address: copy bytes into the ring's free space, then publish.
  if (b) {
    std::memcpy(mring_write_ptr(d->ring), slots, b * sizeof(cf32));
    mring_commit(d->ring, b);
  }
  r.get(d->last.peak_index).get(d->last.peak).get(d->last.reference).get(d->last.statistic).get(d->has_output);
  d->last.reserved = 0;
  return SN_OK;
}
