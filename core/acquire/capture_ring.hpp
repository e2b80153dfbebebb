// History ring of a burst capture: cf32 samples mapped twice back to back (so any span of up
// to one mapping starting anywhere is contiguous), kept either in anonymous shared memory or
// in a caller's file so that the look-back history costs no resident memory and outlives the
// process. Unlike the engine's input ring the mapping size is exact (it is the file's size and
// a restored blob depends on it), the file is reused when its size already matches, and the
// capture owns the read/write bookkeeping, so positions can be set freely on restore.
#pragma once
#include <cstdint>

#include "common/sn.hpp"

struct cap_ring;

// Samples per view for a history of `z` samples: z doubled until its byte size is a multiple
// of the system's allocation granularity. 0 when that overflows.
uint64_t cap_ring_mapping_for(uint64_t z) noexcept;

// Anonymous storage of `mapped` samples (a value from cap_ring_mapping_for). Null on failure,
// including when the two views cannot be placed in 1024 attempts.
cap_ring* cap_ring_create(uint64_t mapped) noexcept;
// File storage: `path` is opened read-write (created with mode 0600 when absent). A regular
// file of exactly mapped*8 bytes is kept as it is (*reused = 1); anything else of the regular
// kind is truncated to zero and extended to mapped*8 zero bytes. The descriptor is closed once
// both views exist. Null on any failure (empty path, not a regular file, open, size or map).
cap_ring* cap_ring_create_path(const char* path, uint64_t mapped, int* reused) noexcept;
// Unmaps; the file, if any, stays on disk. Null is a no-op.
void cap_ring_destroy(cap_ring* r) noexcept;

uint64_t cap_ring_mapped(const cap_ring* r) noexcept;
int cap_ring_file_backed(const cap_ring* r) noexcept;
// Slot of stream position `pos`; the following `mapped` samples are contiguous.
cf32* cap_ring_at(const cap_ring* r, uint64_t pos) noexcept;
// Writes the views back to the file (0; -1 on failure; 0 for anonymous storage).
int cap_ring_flush(cap_ring* r) noexcept;
