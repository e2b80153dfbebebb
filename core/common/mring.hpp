// Mirrored ring: a single-producer, single-consumer ring of cf32 whose storage is mapped twice
// back to back, so any `capacity` consecutive samples starting at any position are contiguous in
// memory: a reader takes a whole frame in place and neither side ever handles the wrap. Used by
// the acquisition engine, the carrier detector and the burst captures (file-backed for a
// capture whose look-back history lives on disk).
//
// Positions are 64-bit counters that only grow; the storage index is position mod mapped size.
// The write counter is stored by the producer and the read counter by the consumer, each on its
// own cache line (release stores, acquire loads), so the two sides may run on two threads.
#pragma once
#include <atomic>
#include <cstdint>

#include "common/sn.hpp"

struct mring;

// Largest capacity the ring will grow to while looking for address space: 2^28 samples.
constexpr uint64_t MRING_MAX_CAP = uint64_t(1) << 28;

namespace sn {
// The mapping granularity in bytes (the page size).
uint64_t map_granularity() noexcept;
// Maps `fd` (already `bytes` long) twice at adjacent addresses, up to 1024 placement
// attempts; null when every attempt failed. The caller unmaps 2 * bytes.
cf32* map_twice(int fd, size_t bytes) noexcept;
}  // namespace sn

// A ring for frames of `frame` samples: capacity = the smallest power of two >= max(512, frame).
// The storage is an anonymous shared-memory file of the mapped size (the capacity, doubled until
// its byte size reaches the system's allocation granularity) mapped twice at adjacent addresses.
// Placement is tried up to 1024 times; if every attempt fails the capacity doubles and placement
// starts again while the capacity stays <= 2^28. Null on failure (frame 0 or above 2^28, no
// memory, no address space).
mring* mring_create(uint64_t frame) noexcept;
// The same, but the storage is the file at `path` (created if missing, resized to the mapped
// size; existing contents beyond that are cut). The file holds the raw cf32 samples of the
// mapped window, no header. Null on failure, including a null or unopenable path.
mring* mring_create_path(const char* path, uint64_t frame) noexcept;
// Unmaps and closes; null is a no-op.
void mring_destroy(mring* r) noexcept;

uint64_t mring_capacity(const mring* r) noexcept;  // samples the ring may hold at once
uint64_t mring_mapped(const mring* r) noexcept;    // samples in one view (>= capacity)
uint64_t mring_write_pos(const mring* r) noexcept;
uint64_t mring_read_pos(const mring* r) noexcept;
uint64_t mring_size(const mring* r) noexcept;     // samples buffered: write - read
uint64_t mring_free(const mring* r) noexcept;     // capacity - size
uint64_t mring_dropped(const mring* r) noexcept;  // samples refused because they did not fit

// Producer. Stores n samples and returns n when they fit (n <= free space); otherwise stores
// nothing, adds n to the dropped count and returns 0.
uint64_t mring_write(mring* r, const cf32* x, uint64_t n) noexcept;
// Producer, in place: where the next free samples go (contiguous for the whole free space);
// `mring_commit` then publishes n of them (n <= free space; larger n is clamped).
cf32* mring_write_ptr(mring* r) noexcept;
void mring_commit(mring* r, uint64_t n) noexcept;

// Consumer: the buffered samples start here and are contiguous for up to `capacity` samples.
const cf32* mring_read_ptr(const mring* r) noexcept;
// The sample at stream position `pos` (contiguous onward for up to `capacity` samples); valid
// only for positions still in the storage (write - mapped <= pos < write + free).
const cf32* mring_at(const mring* r, uint64_t pos) noexcept;
// Consumer: releases n buffered samples (n <= size; larger n is clamped).
void mring_advance(mring* r, uint64_t n) noexcept;

// Both positions back to 0 (the ring is empty; dropped is kept). Not while the other side runs.
void mring_clear(mring* r) noexcept;
// Positions set directly (read <= write <= read + capacity), for restoring a stream; -4 and no
// change otherwise. Not while the other side runs.
int mring_set_positions(mring* r, uint64_t read, uint64_t write) noexcept;
// File-backed rings: writes the mapped view back to its file (0, or -1 on failure; 0 for an
// anonymous ring).
int mring_flush(mring* r) noexcept;
