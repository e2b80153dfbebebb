#include "sig/gold.hpp"

#include <algorithm>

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
  // The register holds the next `length` chips, the next one in the top stage; the bit
  // shifted in is the XOR over taps k of stage k + 1, i.e. of the chip k + 1 places back.
  g->rec_a.width = g->rec_b.width = length;
  for (uint32_t k = 0; k < length; ++k) {
    if ((g->taps_a >> k) & 1u) g->rec_a.add(k + 1);
    if ((g->taps_b >> k) & 1u) g->rec_b.add(k + 1);
  }
  return g;
}

void gold_destroy(gold* g) noexcept { delete g; }

void gold_reset(gold* g) noexcept {
  g->reg_a = g->seed_a;
  g->reg_b = g->seed_b;
}

namespace {

using sn::detail::LFSR_HEAD;

// Below this many chips the eight-chip tables are used alone.
constexpr size_t BULK_MIN = 1024;
// Both streams are made in windows on the stack and XORed into the output, so the
// recurrence reads stay in cache and the output is written once. After each window the
// last KEEP chips of each stream stay as the history for the next one.
constexpr size_t WIN = 32768;
constexpr size_t KEEP = 8192;
static_assert(KEEP >= LFSR_HEAD && KEEP < WIN && BULK_MIN > LFSR_HEAD);

// The register whose next `len` chips are next[0, len): chip j sits in stage len - j.
inline uint64_t reg_from_chips(const uint8_t* next, uint32_t len) {
  uint64_t r = 0;
  for (uint32_t j = 0; j < len; ++j) r |= uint64_t(next[j] & 1u) << (len - 1 - j);
  return r;
}

void bulk(gold* g, size_t n, uint8_t* __restrict out) {
  alignas(64) uint8_t wa[WIN];
  alignas(64) uint8_t wb[WIN];
  uint64_t a = g->reg_a, b = g->reg_b;
  for (size_t i = 0; i < LFSR_HEAD; i += 8) {
    const uint64_t ca = g->blk_a.advance(a), cb = g->blk_b.advance(b);
    std::memcpy(wa + i, &ca, 8);
    std::memcpy(wb + i, &cb, 8);
  }
  // wa[i], wb[i] are chip base + i of each stream; [0, have) is known; out[0, done) is final.
  size_t base = 0, have = LFSR_HEAD, done = 0;
  for (;;) {
    const size_t to = std::min(WIN, n - base);
    sn::detail::lfsr_fill(g->rec_a, wa, base, have, to);
    sn::detail::lfsr_fill(g->rec_b, wb, base, have, to);
    for (size_t i = done - base; i < to; ++i) out[base + i] = wa[i] ^ wb[i];
    done = base + to;
    if (done == n) {
      uint8_t na[64], nb[64];
      sn::detail::lfsr_next(g->rec_a, wa + to, na, g->length);
      sn::detail::lfsr_next(g->rec_b, wb + to, nb, g->length);
      g->reg_a = reg_from_chips(na, g->length);
      g->reg_b = reg_from_chips(nb, g->length);
      return;
    }
    std::memmove(wa, wa + to - KEEP, KEEP);
    std::memmove(wb, wb + to - KEEP, KEEP);
    base += to - KEEP;
    have = KEEP;
  }
}

}  // namespace

size_t gold_generate(gold* g, size_t n, uint8_t* out, size_t cap) noexcept {
  if (n > cap) n = cap;
  if (n >= BULK_MIN) {
    bulk(g, n, out);
    return n;
  }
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
