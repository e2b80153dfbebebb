// Telemetry probes: engines publish internal quantities (loop errors, frequencies, lock
// metrics) into a context owned by the Python-level telemetry module. The context holds a
// table of named probes and a single-producer, single-consumer ring of 16-byte records; the
// native side registers names at attach time and appends records on its signal path without
// locks or allocation. The byte layout below is shared with the Python module.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/sn.hpp"

constexpr uint32_t SN_TLM_MAX_PROBES = 64;
constexpr size_t SN_TLM_NAME = 32;  // bytes, NUL included: at most 31 characters

struct sn_tlm_record {
  uint64_t stamp;     // the context's stamp at publication
  float value;
  uint16_t probe;     // probe index
  uint16_t reserved;  // written as 0
};

// Owned by the telemetry module. Each index sits on its own 64-byte line so producer and
// consumer do not share a cache line.
struct sn_tlm_ring {
  sn_tlm_record* records;
  uint64_t mask;      // capacity - 1 (capacity is a power of two)
  uint64_t capacity;  // records; 0 makes every publication a drop
  uint8_t pad0_[40];
  uint64_t write_index;  // records ever written; producer only
  uint8_t pad1_[56];
  uint64_t read_index;   // records ever consumed; consumer only
  uint8_t pad2_[56];
  uint64_t dropped;      // records lost to a full ring; atomic increments
  uint8_t pad3_[56];
};

struct sn_tlm_probe {
  char name[SN_TLM_NAME];
  uint32_t decim;    // publish every decim-th update, >= 1
  uint32_t phase;    // updates since the last record
  uint64_t emitted;  // records this probe has queued
};

struct sn_tlm {
  sn_tlm_ring* ring;
  uint64_t stamp;       // copied verbatim into every record
  uint32_t count;       // registered probes, 0..64
  uint32_t unused_;
  sn_tlm_probe probes[SN_TLM_MAX_PROBES];
};

static_assert(sizeof(sn_tlm_record) == 16);
static_assert(offsetof(sn_tlm_record, value) == 8 && offsetof(sn_tlm_record, probe) == 12 &&
              offsetof(sn_tlm_record, reserved) == 14);
static_assert(sizeof(sn_tlm_probe) == 48);
static_assert(offsetof(sn_tlm_probe, decim) == 32 && offsetof(sn_tlm_probe, phase) == 36 &&
              offsetof(sn_tlm_probe, emitted) == 40);
static_assert(offsetof(sn_tlm, ring) == 0 && offsetof(sn_tlm, stamp) == 8 && offsetof(sn_tlm, count) == 16 &&
              offsetof(sn_tlm, probes) == 24);
static_assert(sizeof(sn_tlm) == 24 + 64 * 48);
static_assert(offsetof(sn_tlm_ring, records) == 0 && offsetof(sn_tlm_ring, mask) == 8 &&
              offsetof(sn_tlm_ring, capacity) == 16 && offsetof(sn_tlm_ring, write_index) == 64 &&
              offsetof(sn_tlm_ring, read_index) == 128 && offsetof(sn_tlm_ring, dropped) == 192);
static_assert(std::atomic_ref<uint64_t>::required_alignment <= alignof(uint64_t));

// Registers (or re-registers) a probe name with decimation decim. Returns its index, or -4
// when ctx or name is null, decim is 0, the name has 32 or more characters, or the table
// already holds 64 other names. Re-registering keeps the index and emitted count and
// restarts the decimation so that the next update records.
int sn_tlm_register(sn_tlm* ctx, const char* name, uint32_t decim) noexcept;

// Per-object attachment: the context (null when detached) and one index per leaf.
template <int N>
struct sn_tlm_attachment {
  sn_tlm* ctx;
  uint32_t probe[N];
};

// Attach step shared by every engine: formats "<prefix>.<leaf>" into 32 bytes (cut to 31
// characters) for each leaf in order and registers it. On any refusal returns -4 and writes
// nothing to `idx` (names registered before the refusal stay in the table). ctx must be
// non-null.
int sn_tlm_register_leaves(sn_tlm* ctx, const char* prefix, const char* const* leaves, int n, uint32_t decim,
                           uint32_t* idx) noexcept;

// <x>_set_telemetry in one place: null ctx detaches (indices kept), otherwise registers the
// leaves under prefix (or default_prefix when prefix is null) and, only if all succeed,
// stores the indices and then the context.
template <int N>
int sn_tlm_attach(sn_tlm_attachment<N>* a, sn_tlm* ctx, const char* prefix, const char* default_prefix,
                  const char* const (&leaves)[N], uint32_t decim) noexcept {
  if (!ctx) {
    a->ctx = nullptr;
    return SN_OK;
  }
  uint32_t idx[N];
  if (sn_tlm_register_leaves(ctx, prefix ? prefix : default_prefix, leaves, N, decim, idx) != SN_OK)
    return SN_EINVAL;
  for (int i = 0; i < N; ++i) a->probe[i] = idx[i];
  a->ctx = ctx;
  return SN_OK;
}

// Publication of v on probe k: decimation, then one record unless the ring is full (a drop
// is counted and the slot is lost). Single producer: the thread that steps the engine.
inline void sn_tlm_publish(sn_tlm* ctx, uint32_t k, double v) noexcept {
  if (!ctx || k >= SN_TLM_MAX_PROBES) return;
  sn_tlm_probe& p = ctx->probes[k];
  if (++p.phase < p.decim) return;
  p.phase = 0;
  sn_tlm_ring* ring = ctx->ring;
  if (!ring) return;
  const uint64_t w = ring->write_index;  // ours alone
  const uint64_t r = std::atomic_ref<uint64_t>(ring->read_index).load(std::memory_order_acquire);
  const uint64_t cap = ring->capacity;
  if (cap == 0 || r + cap == w) {
    std::atomic_ref<uint64_t>(ring->dropped).fetch_add(1, std::memory_order_relaxed);
    return;
  }
  sn_tlm_record* rec = ring->records + (w & ring->mask);
  rec->stamp = std::atomic_ref<uint64_t>(ctx->stamp).load(std::memory_order_relaxed);
  rec->value = float(v);
  rec->probe = uint16_t(k);
  rec->reserved = 0;
  // The record must be complete before the consumer can see the new index.
  std::atomic_ref<uint64_t>(ring->write_index).store(w + 1, std::memory_order_release);
  ++p.emitted;
}

template <int N>
inline void sn_tlm_publish(const sn_tlm_attachment<N>& a, int leaf, double v) noexcept {
  sn_tlm_publish(a.ctx, a.probe[leaf], v);
}

// The same as publishing v[0..N-1] on the attachment's leaves one after another, with the
// ring's indices read once and the new write index stored once, after all the records
// written are complete. An engine uses it for the probes it publishes at one update point.
template <int N>
inline void sn_tlm_publish_all(const sn_tlm_attachment<N>& a, const double (&v)[N]) noexcept {
  sn_tlm* ctx = a.ctx;
  if (!ctx) return;
  sn_tlm_ring* ring = ctx->ring;
  const uint64_t w0 = ring ? ring->write_index : 0;  // ours alone
  uint64_t w = w0, r = 0, cap = 0, mask = 0, stamp = 0;
  if (ring) {
    r = std::atomic_ref<uint64_t>(ring->read_index).load(std::memory_order_acquire);
    cap = ring->capacity;
    mask = ring->mask;
    stamp = std::atomic_ref<uint64_t>(ctx->stamp).load(std::memory_order_relaxed);
  }
  for (int i = 0; i < N; ++i) {
    const uint32_t k = a.probe[i];
    if (k >= SN_TLM_MAX_PROBES) continue;
    sn_tlm_probe& p = ctx->probes[k];
    if (++p.phase < p.decim) continue;
    p.phase = 0;
    if (!ring) continue;
    if (cap == 0 || r + cap == w) {
      // Full as far as we last looked: the consumer may have moved on since.
      r = std::atomic_ref<uint64_t>(ring->read_index).load(std::memory_order_acquire);
      if (cap == 0 || r + cap == w) {
        std::atomic_ref<uint64_t>(ring->dropped).fetch_add(1, std::memory_order_relaxed);
        continue;
      }
    }
    // Composed in registers and stored whole (one 16-byte write instead of four).
    const sn_tlm_record rec{stamp, float(v[i]), uint16_t(k), 0};
    std::memcpy(ring->records + (w & mask), &rec, sizeof rec);
    ++w;
    ++p.emitted;
  }
  if (w != w0) std::atomic_ref<uint64_t>(ring->write_index).store(w, std::memory_order_release);
}
