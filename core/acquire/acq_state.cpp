// Acquisition engine: reset, the ACQR state blob and the accessors.
#include <cmath>

#include "acquire/acq_internal.hpp"
#include "common/blob.hpp"

using namespace sn::detail;

namespace {

// Tag that blob_writer stamps and blob_reader checks, so a blob from another kind of object is
// refused.
constexpr char kTag[4] = {'A', 'C', 'Q', 'R'};
constexpr uint16_t kVersion = 4;
// Bytes before the ring samples: the 48 bytes of scalar fields written first in acq_get_state plus
// the blob header; any added field must change this and kVersion.
constexpr size_t kFixed = 64;

// Block store present means both block and raw are serialized, each at its full size.
bool has_block_store(const acq_bufs& b) { return b.block.size() != 0; }

}  // namespace

namespace sn::detail {

// Zeroes the running detection state but keeps the configuration and buffer allocations; the kept
// surface and surface_at are not touched. acq_reset and acq_set_state both go through here, so a
// restore starts from the same cleared state as a reset.
void acq_clear_running(acq_state_t* e) noexcept {
  acq_bufs& b = *e->b;
  mring_clear(e->ring.get());
  // Each buffer is cleared only when allocated; acc is cleared over S floats, its serialized
  // length.
  if (b.acc.size()) std::memset(b.acc.data(), 0, b.S * sizeof(float));
  if (b.block.size()) std::memset(b.block.data(), 0, b.block.size() * sizeof(cf32));
  if (b.raw.size()) std::memset(b.raw.data(), 0, b.raw.size() * sizeof(cf32));
  e->looks = 0;
  e->epoch = 0;
  e->samples_consumed = 0;
  e->dwells = 0;
  e->have_dump = false;
  e->n_peaks = 0;
  e->n_held = 0;
  e->n_prev = 0;
  e->prev = {};
  e->peak_conc = 0.f;
  e->last_row = e->last_col = 0;
  e->last_peak = e->last_noise = e->last_stat = 0.f;
}

}  // namespace sn::detail

// Reset is exactly a running-state clear: geometry, parameters and the reference stay as
// configured.
void acq_reset(acq_state_t* e) noexcept { acq_clear_running(e); }

// Blob size depends only on the configuration, never on how much is buffered, so acq_set_state can
// demand an exact length. Example: ring capacity 1024, N = 1, max_peaks 4, no block store gives 64
// + 8*1024 + 8*4 = 8288 bytes.
size_t acq_state_size(const acq_state_t* e) noexcept {
  const acq_bufs& b = *e->b;
  // The whole ring capacity is reserved at 8 bytes per cf32 sample, whatever is buffered now.
  size_t n = kFixed + 8 * mring_capacity(e->ring.get());
  // The accumulator is stored only for non-coherent searches (N > 1), 4 bytes per surface cell.
  if (b.g.N > 1) n += 4 * b.S;
  // Each peak slot holds two int32 values: Doppler bin and code phase.
  n += 8 * size_t(e->max_peaks);
  if (has_block_store(b)) n += 8 * (b.block.size() + b.raw.size());
  return n;
}

// Layout: scalar header, ring section of rcap samples, accumulator when N > 1, max_peaks prev
// slots, then block and raw when present; acq_set_state reads the same order.
int acq_get_state(const acq_state_t* e, void* dst, size_t cap) noexcept {
  const size_t total = acq_state_size(e);
  if (!dst || cap < total) return SN_EINVAL;
  if (total > UINT32_MAX) {
    // The header's length field cannot say it: an all-zero blob, which every restore refuses.
    std::memset(dst, 0, total);
    return SN_EINVAL;
  }
  const acq_bufs& b = *e->b;
  const uint64_t rcap = mring_capacity(e->ring.get());
  const uint64_t buffered = mring_size(e->ring.get());
  sn::blob_writer w(dst, kTag, kVersion, total);
  // The flag says the accumulator follows; the zero u16 is padding.
  w.put<uint16_t>(b.g.N > 1 ? 1 : 0).put<uint16_t>(0).put<uint32_t>(b.g.N);
  // native is compared on restore, so a blob only loads into an engine built the same way.
  w.put<uint64_t>(b.native).put<uint64_t>(e->samples_consumed);
  w.put<uint32_t>(e->looks).put<uint32_t>(static_cast<uint32_t>(buffered)).put<uint32_t>(e->max_peaks);
  w.put<uint32_t>(e->n_prev).put<uint32_t>(e->epoch).put<uint32_t>(0);
  // Buffered samples are copied from the read pointer as one run, then the unused capacity is
  // zero-filled so the section is always rcap samples long.
  w.bytes(mring_read_ptr(e->ring.get()), buffered * sizeof(cf32));
  std::memset(w.reserve((rcap - buffered) * sizeof(cf32)), 0, (rcap - buffered) * sizeof(cf32));
  if (b.g.N > 1) w.bytes(b.acc.data(), b.S * sizeof(float));
  // Slots past n_prev are written as zeros so the prev section always has max_peaks entries.
  for (uint32_t j = 0; j < e->max_peaks; ++j) {
    const acq_prev p = j < e->n_prev ? e->prev[j] : acq_prev{0, 0};
    w.put<int32_t>(p.doppler_bin).put<int32_t>(p.code_phase);
  }
  if (has_block_store(b)) {
    w.bytes(b.block.data(), b.block.size() * sizeof(cf32));
    w.bytes(b.raw.data(), b.raw.size() * sizeof(cf32));
  }
  return SN_OK;
}

// Every field and section is checked before anything is modified; a refused blob leaves the engine
// unchanged.
int acq_set_state(acq_state_t* e, const void* src, size_t n) noexcept {
  if (!src || n != acq_state_size(e)) return SN_EINVAL;
  acq_bufs& b = *e->b;
  const uint64_t rcap = mring_capacity(e->ring.get());
  sn::blob_reader r(src, kTag, kVersion, n);
  if (!r.ok()) return SN_EINVAL;
  const uint16_t flag = r.get<uint16_t>();
  r.get<uint16_t>();
  const uint32_t N = r.get<uint32_t>();
  const uint64_t native = r.get<uint64_t>();
  const uint64_t consumed = r.get<uint64_t>();
  const uint32_t looks = r.get<uint32_t>();
  const uint32_t buffered = r.get<uint32_t>();
  const uint32_t maxp = r.get<uint32_t>();
  const uint32_t n_prev = r.get<uint32_t>();
  const uint32_t epoch = r.get<uint32_t>();
  r.get<uint32_t>();
  // Configuration fields must equal the live engine's; buffered must fit the ring, n_prev the peak
  // slots, and epoch must lie below D.
  if (!r.ok() || N != b.g.N || native != b.native || maxp != e->max_peaks || buffered > rcap ||
      n_prev > e->max_peaks || epoch >= b.g.D)
    return SN_EINVAL;
  // Sections are located in the blob's writer order; r.ok() afterwards confirms they all lie
  // inside it.
  const uint8_t* samples = r.sub(rcap * sizeof(cf32));
  const uint8_t* acc = b.g.N > 1 ? r.sub(b.S * sizeof(float)) : nullptr;
  const uint8_t* prev = r.sub(8 * size_t(maxp));
  const uint8_t* block = has_block_store(b) ? r.sub(b.block.size() * sizeof(cf32)) : nullptr;
  const uint8_t* raw = has_block_store(b) ? r.sub(b.raw.size() * sizeof(cf32)) : nullptr;
  if (!r.ok()) return SN_EINVAL;

  // Accepted: nothing below can fail.
  acq_clear_running(e);
  // Only the buffered prefix of the ring section is loaded; the zero fill is ignored.
  mring_write(e->ring.get(), reinterpret_cast<const cf32*>(samples), buffered);
  if (acc) {
    // With the flag clear, the accumulator restarts from zero instead of from blob contents.
    if (flag) std::memcpy(b.acc.data(), acc, b.S * sizeof(float));
    else std::memset(b.acc.data(), 0, b.S * sizeof(float));
  }
  // Fields are copied with memcpy because blob offsets need not be aligned for int32.
  for (uint32_t j = 0; j < n_prev; ++j) {
    std::memcpy(&e->prev[j].doppler_bin, prev + 8 * j, 4);
    std::memcpy(&e->prev[j].code_phase, prev + 8 * j + 4, 4);
  }
  // Slots beyond n_prev stay zero from the clear above.
  e->n_prev = n_prev;
  if (block) std::memcpy(b.block.data(), block, b.block.size() * sizeof(cf32));
  if (raw) std::memcpy(b.raw.data(), raw, b.raw.size() * sizeof(cf32));
  // Only consumed, looks and epoch are restored; dwells, peak counts, have_dump and the last_*
  // values stay zero.
  e->samples_consumed = consumed;
  e->looks = looks;
  e->epoch = epoch;
  return SN_OK;
}

// Accessors only read configuration, geometry, detector or running fields; none compute anything
// except the Doppler span.
uint64_t acq_code_bins(const acq_state_t* e) noexcept { return e->params.code_bins; }
uint64_t acq_coherent_bins(const acq_state_t* e) noexcept { return e->b->g.D; }
uint64_t acq_tiles(const acq_state_t* e) noexcept { return e->b->g.W; }
uint32_t acq_n_noncoh(const acq_state_t* e) noexcept { return e->b->g.N; }
uint32_t acq_interp(const acq_state_t* e) noexcept { return e->b->g.interp; }
uint64_t acq_reps(const acq_state_t* e) noexcept { return e->params.reps; }
uint64_t acq_surface_cells(const acq_state_t* e) noexcept { return e->b->S; }
uint64_t acq_ring_cap(const acq_state_t* e) noexcept { return mring_capacity(e->ring.get()); }
uint64_t acq_ring_buffered(const acq_state_t* e) noexcept { return mring_size(e->ring.get()); }
uint64_t acq_noise_lo(const acq_state_t* e) noexcept { return e->noise_lo; }
uint64_t acq_noise_hi(const acq_state_t* e) noexcept { return e->noise_hi; }
uint32_t acq_max_peaks(const acq_state_t* e) noexcept { return e->max_peaks; }
uint8_t acq_noise_mode(const acq_state_t* e) noexcept { return e->noise_mode; }
uint64_t acq_ref_null(const acq_state_t* e) noexcept { return e->desc.null; }
uint64_t acq_rows_searched(const acq_state_t* e) noexcept { return e->b->lad.rows; }
float acq_threshold(const acq_state_t* e) noexcept { return e->b->lad.threshold; }
float acq_eta(const acq_state_t* e) noexcept { return e->b->lad.eta; }
float acq_eta_nc(const acq_state_t* e) noexcept { return e->b->lad.eta_nc; }
double acq_pfa_cell(const acq_state_t* e) noexcept { return e->b->lad.pfa_cell; }
double acq_straddle_loss(const acq_state_t* e) noexcept { return e->b->lad.straddle_loss; }
double acq_pd_predicted(const acq_state_t* e) noexcept { return e->b->lad.pd_predicted; }
double acq_pd_burst(const acq_state_t* e) noexcept { return e->b->lad.pd_burst; }
int acq_underpowered(const acq_state_t* e) noexcept { return e->b->lad.underpowered ? 1 : 0; }
double acq_fs(const acq_state_t* e) noexcept { return e->params.fs; }
double acq_cn0_dbhz(const acq_state_t* e) noexcept { return e->params.cn0_dbhz; }
double acq_pd(const acq_state_t* e) noexcept { return e->params.pd; }
double acq_pfa(const acq_state_t* e) noexcept { return e->params.pfa; }
double acq_doppler_uncertainty(const acq_state_t* e) noexcept { return e->params.doppler_uncertainty; }
double acq_doppler_rate(const acq_state_t* e) noexcept { return e->params.doppler_rate; }
// Half the epoch rate f_epoch.
double acq_doppler_span_hz(const acq_state_t* e) noexcept { return e->params.f_epoch / 2.0; }
double acq_doppler_res_hz(const acq_state_t* e) noexcept { return e->b->lad.doppler_res_hz; }
double acq_psl_db(const acq_state_t* e) noexcept { return e->desc.psl_db; }
double acq_carrier_freq_hz(const acq_state_t* e) noexcept { return e->carrier_freq_hz; }
uint64_t acq_samples_consumed(const acq_state_t* e) noexcept { return e->samples_consumed; }
uint64_t acq_dwells(const acq_state_t* e) noexcept { return e->dwells; }
uint64_t acq_n_peaks(const acq_state_t* e) noexcept { return e->n_peaks; }
uint64_t acq_n_held(const acq_state_t* e) noexcept { return e->n_held; }
float acq_peak_conc(const acq_state_t* e) noexcept { return e->peak_conc; }
uint64_t acq_last_row(const acq_state_t* e) noexcept { return e->last_row; }
uint64_t acq_last_col(const acq_state_t* e) noexcept { return e->last_col; }
float acq_last_peak(const acq_state_t* e) noexcept { return e->last_peak; }
float acq_last_noise(const acq_state_t* e) noexcept { return e->last_noise; }
float acq_last_stat(const acq_state_t* e) noexcept { return e->last_stat; }

// Copies min(m, code_bins) samples and returns that count even when out is null, so m = 0 yields
// 0.
size_t acq_reference(const acq_state_t* e, cf32* out, size_t m) noexcept {
  const size_t n = std::min<size_t>(m, e->params.code_bins);
  if (out && n) std::memcpy(out, e->ref.data(), n * sizeof(cf32));
  return n;
}

// Returns 0 unless a complex surface was dumped and out holds all S cells; a partial copy is never
// made.
size_t acq_surface_complex(const acq_state_t* e, cf32* out, size_t m) noexcept {
  const acq_bufs& b = *e->b;
  if (!out || !e->have_dump || m < b.S) return 0;
  std::memcpy(out, b.surface.data(), b.S * sizeof(cf32));
  return b.S;
}
