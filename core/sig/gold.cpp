#include "sig/gold.hpp"

#include "common/blob.hpp"

namespace {

constexpr char GOLD_TAG[4] = {'G', 'O', 'L', 'D'};
constexpr uint16_t GOLD_VERSION = 1;
constexpr size_t GOLD_STATE = sn::BLOB_HEADER + 16;

// One register of the pair on its own: the output is its top stage (the chip is the XOR
// of both registers' outputs, and XOR is linear, so each register is tabulated alone).
struct half {
  uint64_t taps, mask;
  uint32_t sh;
  uint32_t operator()(uint64_t& r) const {
    const uint32_t out = uint32_t((r >> sh) & 1u);
    r = ((r << 1) | uint64_t(__builtin_parityll(r & taps))) & mask;
    return out;
  }
};

}  // namespace

gold* gold_create(uint64_t taps_a, uint64_t seed_a, uint64_t taps_b, uint64_t seed_b, uint32_t length) noexcept {
  if (length == 0 || length > 64 || seed_a == 0 || seed_b == 0) return nullptr;
  gold* g = sn::make<gold>();
  if (!g) return nullptr;
  g->mask = length == 64 ? ~uint64_t(0) : (uint64_t(1) << length) - 1;
  g->length = length;
  g->taps_a = taps_a & g->mask;
  g->taps_b = taps_b & g->mask;
  g->seed_a = seed_a & g->mask;
  g->seed_b = seed_b & g->mask;
  g->reg_a = g->seed_a;
  g->reg_b = g->seed_b;
  if (!g->blk_a.build(length, half{g->taps_a, g->mask, length - 1}) ||
      !g->blk_b.build(length, half{g->taps_b, g->mask, length - 1})) {
    delete g;
    return nullptr;
  }
  return g;
}

void gold_destroy(gold* g) noexcept { delete g; }

void gold_reset(gold* g) noexcept {
  g->reg_a = g->seed_a;
  g->reg_b = g->seed_b;
}

size_t gold_generate(gold* g, size_t n, uint8_t* out, size_t cap) noexcept {
  if (n > cap) n = cap;
  uint64_t a = g->reg_a, b = g->reg_b;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const uint64_t c = g->blk_a.advance(a) ^ g->blk_b.advance(b);
    std::memcpy(out + i, &c, 8);
  }
  g->reg_a = a;
  g->reg_b = b;
  for (; i < n; ++i) out[i] = uint8_t(gold_step(g));
  return n;
}

size_t gold_max_out(const gold*) noexcept { return 0; }

size_t gold_state_size(const gold*) noexcept { return GOLD_STATE; }

void gold_get_state(const gold* g, void* dst) noexcept {
  sn::blob_writer w(dst, GOLD_TAG, GOLD_VERSION, GOLD_STATE);
  w.put(g->reg_a).put(g->reg_b);
}

int gold_set_state(gold* g, const void* src) noexcept {
  sn::blob_reader r(src, GOLD_TAG, GOLD_VERSION, GOLD_STATE);
  if (!r.ok()) return SN_EINVAL;
  const uint64_t a = r.get<uint64_t>();
  const uint64_t b = r.get<uint64_t>();
  if (!r.ok()) return SN_EINVAL;
  // Bits above the width are harmless here: the next chip shifts them out unread.
  g->reg_a = a;
  g->reg_b = b;
  return SN_OK;
}
