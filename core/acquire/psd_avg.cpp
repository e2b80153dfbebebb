/*
 * Keeps a per-bin running average in double precision and the number of updates folded into it.
 * Updates go through the active kernel set, which reads the count before it is incremented, so the
 * count both selects the first-update copy and sets the mean's divisor. State is saved and
 * restored as that count followed by the raw values.
 */
#include "acquire/psd_avg.hpp"

#include "acquire/psd_kernels.hpp"
#include "common/blob.hpp"

struct spec_avg {
  uint64_t n = 0;
  uint32_t mode = 0;
  double alpha = 0.0;
  sn::abuf<double> avg;
  uint64_t count = 0;
};

spec_avg* spec_avg_create(uint64_t length, uint32_t mode, double alpha) noexcept {
  if (length < 1 || mode > SPEC_AVG_MIN) return nullptr;
  auto* a = sn::make<spec_avg>();
  if (!a) return nullptr;
  a->n = length;
  a->mode = mode;
  a->alpha = alpha;
  if (!a->avg.alloc(length)) {
    delete a;
    return nullptr;
  }
  return a;
}

void spec_avg_destroy(spec_avg* a) noexcept { delete a; }

void spec_avg_reset(spec_avg* a) noexcept {
  std::memset(a->avg.data(), 0, a->n * sizeof(double));
  a->count = 0;
}

void spec_avg_update(spec_avg* a, const float* v) noexcept {
  // The count is passed before the increment: on the second update (count 1) the mean mode divides
  // by 2, averaging the two vectors.
  sn::detail::psd_kernels_active().avg_update(a->avg.data(), v, a->n, a->mode, a->alpha, a->count);
  a->count += 1;
}

const double* spec_avg_data(const spec_avg* a) noexcept { return a->avg.data(); }
uint64_t spec_avg_count(const spec_avg* a) noexcept { return a->count; }
uint64_t spec_avg_length(const spec_avg* a) noexcept { return a->n; }

size_t spec_avg_state_size(const spec_avg* a) noexcept { return 24 + 8 * a->n; }

void spec_avg_get_state(const spec_avg* a, void* dst) noexcept {
  sn::blob_writer w(dst, "ATRC", 1, spec_avg_state_size(a));
  w.put(a->count).bytes(a->avg.data(), a->n * sizeof(double));
}

bool spec_avg_check_state(const spec_avg* a, const void* src) noexcept {
  sn::blob_reader r(src, "ATRC", 1, spec_avg_state_size(a));
  return r.ok();
}

int spec_avg_set_state(spec_avg* a, const void* src) noexcept {
  sn::blob_reader r(src, "ATRC", 1, spec_avg_state_size(a));
  if (!r.ok()) return SN_EINVAL;
  // Every field is a plain value: the size check above is the whole validation.
  r.get(a->count).bytes(a->avg.data(), a->n * sizeof(double));
  return SN_OK;
}
