/*
 * Creates, resets and saves the state of the halfband decimator whose per-sample step is inline in
 * the header. Create fills the halved taps and fixed length fields, then resets so both rings and
 * positions start at zero and no pair is pending. Save writes the positions, the pending flag and
 * sample, then both rings. Restore checks the header and both positions before it writes anything
 * into the object.
 */
#include "track/hbdc.hpp"

#include "common/blob.hpp"

const float HBDC_TABLE[HBDC_TABLE_LEN] = {
    0.001579053234f, -0.004675773438f, 0.01044317894f, -0.0201746244f, 0.03579892591f,
    -0.0608663708f,  0.1041134074f,    -0.1975378096f, 0.6316009164f,  0.6316009164f,
    -0.1975378096f,  0.1041134074f,    -0.0608663708f, 0.03579892591f, -0.0201746244f,
    0.01044317894f,  -0.004675773438f, 0.001579053234f, 0.0f};

hbdc* hbdc_create() noexcept {
  hbdc* h = sn::make<hbdc>();
  if (!h) return nullptr;
  // The step multiplies each folded pair sum by these halved values directly, so the output's
  // factor of one half lives in the taps.
  for (size_t k = 0; k < HBDC_TABLE_LEN; ++k) h->taps[k] = HBDC_TABLE[k] * 0.5f;
  h->n = HBDC_TABLE_LEN;
  h->centre = HBDC_TABLE_LEN >> 1;
  h->even = 0;
  hbdc_reset(h);
  return h;
}

void hbdc_destroy(hbdc* h) noexcept { delete h; }

void hbdc_reset(hbdc* h) noexcept {
  h->wa = h->wb = 0;
  h->pending = 0;
  h->first = {0, 0};
  for (auto& v : h->ra) v = {0, 0};
  for (auto& v : h->rb) v = {0, 0};
}

size_t hbdc_state_size(const hbdc*) noexcept { return HBDC_STATE_SIZE; }

void hbdc_get_state(const hbdc* h, void* dst) noexcept {
  sn::blob_writer w(dst, "HBDC", 1, HBDC_STATE_SIZE);
  w.put(h->wa).put(h->wb).put(h->pending).put(h->first);
  w.bytes(h->ra, sizeof h->ra).bytes(h->rb, sizeof h->rb);
}

int hbdc_set_state(hbdc* h, const void* src) noexcept {
  sn::blob_reader r(src, "HBDC", 1, HBDC_STATE_SIZE);
  if (!r.ok()) return SN_EINVAL;
  const uint64_t wa = r.get<uint64_t>(), wb = r.get<uint64_t>();
  const uint32_t pending = r.get<uint32_t>();
  const cf32 first = r.get<cf32>();
  // The positions index the rings: one from elsewhere could send every output outside them.
  if (!r.ok() || wa >= HBDC_RING || wb >= HBDC_RING) return SN_EINVAL;
  // The rings are copied in only after the header and both positions have passed, so a refused
  // state leaves h as it was.
  r.bytes(h->ra, sizeof h->ra).bytes(h->rb, sizeof h->rb);
  h->wa = wa;
  h->wb = wb;
  h->pending = pending;
  h->first = first;
  return SN_OK;
}
