// Burst capture: cuts whole bursts out of a stream at the exact sample where their preamble
// starts. The stream feeds an embedded burst acquisition engine and a look-back history ring;
// the engine's hits are folded into one pending detection per preamble, each refined to an
// early-or-exact start (never late: a window that begins after the preamble has lost it), and
// `burst_len` samples from that start come out once they have all arrived. The history lives
// in anonymous memory, or in a caller's file so that it survives the process (the state blob
// then omits the samples and a restore over the same file continues the stream).
#pragma once
#include <cstddef>
#include <cstdint>

#include "acquire/acq_core.hpp"
#include "common/sn.hpp"

struct bcap;

// One hit of the engine, as reported by `bcap_detections`. 40 bytes.
struct bcap_detection {
  uint64_t epoch;      // stream position of the detected period's start (the anchor)
  double doppler_hz;   // coarse Doppler, signed (folded), Hz
  double cn0_dbhz;
  double test_stat;
  double peak_mag;
};
static_assert(sizeof(bcap_detection) == 40, "detection record is 40 bytes");

// One emitted window, as reported by `bcap_events`. 32 bytes.
struct bcap_event {
  uint64_t preamble_start;  // exact stream position of the preamble (the window's first sample)
  double doppler_hz_est;
  double doppler_res_hz;
  double cn0_dbhz_est;
};
static_assert(sizeof(bcap_event) == 32, "event record is 32 bytes");

// Creation. `path` null: anonymous history; otherwise the history file (see capture_ring.hpp).
// preamble: P >= 1 cf32 samples (one period); burst_len >= 1 samples per window; reps >= 1;
// fs > 0 Hz; the remaining parameters as acq_create_burst. Null on any invalid parameter, on
// sizes that overflow or cannot be allocated, or when the history cannot be opened or mapped.
bcap* bcap_create(const char* path, const cf32* preamble, uint64_t P, uint64_t burst_len, uint64_t reps,
                  double fs, double cn0_dbhz, double doppler_uncertainty, double pfa, double pd,
                  uint8_t noise_mode, double doppler_rate) noexcept;
// Unmaps the history (a file stays on disk) and frees the engine. Null is a no-op.
void bcap_destroy(bcap* c) noexcept;
// Engine reset, history emptied, total, windows, detections, suppression and queue cleared;
// `dropped` and `n_bursts` are kept (a lost burst stays lost).
void bcap_reset(bcap* c) noexcept;

// Feeds n samples; writes the windows completed by this push (burst_len samples each, back to
// back) into out (at most cap samples, rounded down to whole windows). Returns the samples
// written. Events and detections of this push are then readable.
size_t bcap_push(bcap* c, const cf32* x, size_t n, cf32* out, size_t cap) noexcept;
// burst_len * (floor(n / burst_len) + Q + 1): an output of this size never truncates a push.
size_t bcap_push_max_out(const bcap* c, size_t n) noexcept;
size_t bcap_n_detections(const bcap* c) noexcept;  // detections of the last push
size_t bcap_n_events(const bcap* c) noexcept;      // windows of the last push
size_t bcap_detections(const bcap* c, bcap_detection* out, size_t cap) noexcept;
size_t bcap_events(const bcap* c, bcap_event* out, size_t cap) noexcept;

// Pins the engine's grid (D coherent periods, N looks). -4 when D*N > 3*reps + 2 (an anchor
// then lands beyond the look-back reach) or when the engine refuses; nothing changes then.
// On success the engine restarts its stream, and the capture with it, as bcap_reset does.
int bcap_configure_search_raw(bcap* c, uint64_t D, uint64_t N) noexcept;
// Hands window i of the last push back (it was not a burst): detections inside it are no
// longer held and the next push searches them. -4 when i is not a window of the last push.
int bcap_release(bcap* c, uint64_t i) noexcept;

// BCAP v4 blob: 96 + 72*Q + 8*retain_span (0 when file-backed) + the engine's ACQR blob.
size_t bcap_state_size(const bcap* c) noexcept;
// Writes the blob (a file-backed history is flushed first); 0, or -4 when cap is too small
// (or, zero-filled, when a later grid has made the blob too long for its 32-bit length field).
int bcap_get_state(const bcap* c, void* dst, size_t cap) noexcept;
// Restores; -4 and nothing changed when the blob is not one of this configuration, holds an
// inconsistent queue or history count, or (file-backed) needs history the file no longer has.
int bcap_set_state(bcap* c, const void* src, size_t n) noexcept;

// ---- accessors ------------------------------------------------------------------------
const acq_state_t* bcap_engine(const bcap* c) noexcept;
uint64_t bcap_burst_len(const bcap* c) noexcept;
uint64_t bcap_refine_span(const bcap* c) noexcept;
uint64_t bcap_retain_span(const bcap* c) noexcept;
uint64_t bcap_min_gap(const bcap* c) noexcept;
uint64_t bcap_history_capacity(const bcap* c) noexcept;  // Z
uint64_t bcap_history_mapping(const bcap* c) noexcept;   // M
uint64_t bcap_queue_capacity(const bcap* c) noexcept;    // Q
uint64_t bcap_write_headroom(const bcap* c) noexcept;
int bcap_underpowered(const bcap* c) noexcept;           // creation-time flag
int bcap_file_backed(const bcap* c) noexcept;
int bcap_reused(const bcap* c) noexcept;
uint64_t bcap_pending(const bcap* c) noexcept;           // queued detections not held
uint64_t bcap_dropped(const bcap* c) noexcept;
uint64_t bcap_n_bursts(const bcap* c) noexcept;
uint64_t bcap_total(const bcap* c) noexcept;
uint64_t bcap_preamble_start(const bcap* c) noexcept;
double bcap_doppler_hz_est(const bcap* c) noexcept;
double bcap_doppler_res_hz_est(const bcap* c) noexcept;  // of the last event
double bcap_cn0_dbhz_est(const bcap* c) noexcept;
uint64_t bcap_read_pos(const bcap* c) noexcept;
uint64_t bcap_write_pos(const bcap* c) noexcept;
