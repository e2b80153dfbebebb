// Spectrum averager: folds a stream of equal-length power vectors into one running average
// (double precision), by running mean, exponential smoothing, max-hold or min-hold. The
// power-spectrum estimator keeps one; its state nests inside the estimator's blob.
#pragma once
#include "common/sn.hpp"

enum { SPEC_AVG_MEAN = 0, SPEC_AVG_EXP = 1, SPEC_AVG_MAX = 2, SPEC_AVG_MIN = 3 };

struct spec_avg;

// length >= 1 values per update; mode one of SPEC_AVG_*; alpha is the exponential weight
// (alpha >= 1 makes every update replace the average). Null for a bad length or mode, or
// when memory is short.
spec_avg* spec_avg_create(uint64_t length, uint32_t mode, double alpha) noexcept;
void spec_avg_destroy(spec_avg* a) noexcept;
// Clears the average and the update count.
void spec_avg_reset(spec_avg* a) noexcept;
// Folds length values; the first update after create or reset copies them.
void spec_avg_update(spec_avg* a, const float* v) noexcept;
const double* spec_avg_data(const spec_avg* a) noexcept;  // length values
uint64_t spec_avg_count(const spec_avg* a) noexcept;
uint64_t spec_avg_length(const spec_avg* a) noexcept;

// State: "ATRC" v1 = header, uint64 update count, length float64 values (24 + 8 * length).
size_t spec_avg_state_size(const spec_avg* a) noexcept;
void spec_avg_get_state(const spec_avg* a, void* dst) noexcept;
// 0, or -4 (nothing changed) when the header or size does not match.
int spec_avg_set_state(spec_avg* a, const void* src) noexcept;
// True when spec_avg_set_state would accept src (for composites that validate every part
// before changing any).
bool spec_avg_check_state(const spec_avg* a, const void* src) noexcept;
