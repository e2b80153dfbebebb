/*
 * Keeps a bounded table of named probes: sn_tlm_register returns the slot of an existing name or
 * appends a new one, and sn_tlm_register_leaves registers "prefix.leaf" names one after another
 * and hands back their slots.
 */
#include "common/telemetry.hpp"

#include <cstdio>
#include <cstring>

int sn_tlm_register(sn_tlm* ctx, const char* name, uint32_t decim) noexcept {
  if (!ctx || !name || decim == 0) return SN_EINVAL;
  const size_t len = strnlen(name, SN_TLM_NAME);
  if (len >= SN_TLM_NAME) return SN_EINVAL;
  // The count comes from memory the native side does not own; never index past the table.
  const uint32_t count = ctx->count < SN_TLM_MAX_PROBES ? ctx->count : SN_TLM_MAX_PROBES;
  for (uint32_t i = 0; i < count; ++i) {
    sn_tlm_probe& p = ctx->probes[i];
    if (strncmp(p.name, name, SN_TLM_NAME) == 0) {
      p.decim = decim;
      // Re-registering a name keeps its slot and its emitted count; only the decimation and phase
      // are reset.
      p.phase = decim - 1;
      return int(i);
    }
  }
  if (count >= SN_TLM_MAX_PROBES) return SN_EINVAL;
  sn_tlm_probe& p = ctx->probes[count];
  std::memset(p.name, 0, SN_TLM_NAME);
  std::memcpy(p.name, name, len);
  p.emitted = 0;
  p.decim = decim;
  p.phase = decim - 1;
  ctx->count = count + 1;
  return int(count);
}

int sn_tlm_register_leaves(sn_tlm* ctx, const char* prefix, const char* const* leaves, int n, uint32_t decim,
                           uint32_t* idx) noexcept {
  if (!ctx || !prefix) return SN_EINVAL;
  // Slots are staged here so idx is written only when every leaf registered; leaves registered
  // before a failure stay in the table.
  uint32_t tmp[SN_TLM_MAX_PROBES];
  if (n < 0 || n > int(SN_TLM_MAX_PROBES)) return SN_EINVAL;
  for (int i = 0; i < n; ++i) {
    char name[SN_TLM_NAME];
    std::snprintf(name, sizeof name, "%s.%s", prefix, leaves[i]);
    const int k = sn_tlm_register(ctx, name, decim);
    if (k < 0) return SN_EINVAL;
    tmp[i] = uint32_t(k);
  }
  for (int i = 0; i < n; ++i) idx[i] = tmp[i];
  return SN_OK;
}
