// Template detector: buffers a sample stream in a mirrored ring, correlates every n samples
// against a template (block correlator), and compares the strongest correlation magnitude
// with a reference statistic of the magnitudes (mean, median, min or max over a bin range).
// A result is reported when the ratio clears the threshold (or always, with threshold 0).
// The carrier search slides its spectral template across the power spectrum with one.
#pragma once
#include "acquire/corr.hpp"
#include "common/sn.hpp"

enum { TDET_REF_MEAN = 0, TDET_REF_MEDIAN = 1, TDET_REF_MIN = 2, TDET_REF_MAX = 3 };

struct tdet_result {
  uint64_t peak_index;  // correlation shift of the first largest magnitude
  float peak;           // its magnitude
  float reference;      // the reference statistic
  float statistic;      // peak / reference (0 when the reference is <= 0)
  uint32_t reserved;    // 0
};
static_assert(sizeof(tdet_result) == 24, "detector record is 24 bytes");

struct tdet;

// tmpl: n cf32 (n >= 1, copied); n_avg >= 1 blocks per correlation output; the reference is
// taken over magnitudes lo .. hi (lo <= hi < n) with ref_mode one of TDET_REF_*; threshold
// on the ratio (0 reports every output). The ring (a mirrored ring for frames of n) holds the
// smallest power of two >= max(512, n) samples, more when its double mapping could only be
// placed at a larger size. Null for a bad argument or when memory, address space or a plan
// cannot be had.
tdet* tdet_create(const cf32* tmpl, uint64_t n, uint64_t n_avg, uint64_t lo, uint64_t hi, uint32_t ref_mode,
                  float threshold) noexcept;
void tdet_destroy(tdet* d) noexcept;
// Empties the ring, clears the correlator's accumulation and the last result.
void tdet_reset(tdet* d) noexcept;
void tdet_set_threshold(tdet* d, float threshold) noexcept;
// Copies x into the ring as it fits and correlates every complete block of n, writing at
// most max_results records to out; returns the count. On reaching max_results it stops:
// samples already in the ring wait for the next call, input not yet copied is not taken.
size_t tdet_push(tdet* d, const cf32* x, uint64_t count, tdet_result* out, size_t max_results) noexcept;
// The last correlation output (n values) and its magnitudes; valid once has_output is set.
const cf32* tdet_output(const tdet* d) noexcept;
const float* tdet_magnitudes(const tdet* d) noexcept;
// The last output's statistics (whether or not it was reported); 0 before any output.
int tdet_last(const tdet* d, tdet_result* out) noexcept;
uint64_t tdet_length(const tdet* d) noexcept;
uint64_t tdet_ring_capacity(const tdet* d) noexcept;
uint64_t tdet_buffered(const tdet* d) noexcept;
uint64_t tdet_dropped(const tdet* d) noexcept;

// State: "DET1" v1 = header, the "CORR" blob, uint64 buffered samples B, ring-capacity cf32
// slots (the B samples in stream order, then zeros), uint64 last peak index, float32 peak,
// reference and statistic, uint32 has-output (72 + 8 * n + 8 * ring capacity bytes).
size_t tdet_state_size(const tdet* d) noexcept;
void tdet_get_state(const tdet* d, void* dst) noexcept;
// 0, or -4 with nothing changed: bad header or size, B above the ring capacity, or a
// rejected correlator blob.
int tdet_set_state(tdet* d, const void* src) noexcept;
bool tdet_check_state(const tdet* d, const void* src) noexcept;

namespace sn::detail {
// Element r (< cnt) of m[0 .. cnt) in sorted order, the median's selection; buf holds cnt.
// hint (a value expected near the answer, 0 for none) and *spread (its relative bracket,
// adapted in place; null for none) only steer the search, never the result.
float tdet_select_rank(const float* m, uint64_t cnt, uint64_t r, float* buf, float hint, float* spread) noexcept;
}  // namespace sn::detail
