#include "sig/pn.hpp"

#include <algorithm>

#include "common/blob.hpp"

namespace {

constexpr char PN_TAG[4] = {'P', 'N', '_', '_'};
constexpr uint16_t PN_VERSION = 1;
constexpr size_t PN_STATE = sn::BLOB_HEADER + 8;

// Maximal-length Galois polynomials (right-shift convention), index n - 2 for n = 2..64.
constexpr uint64_t MLS[63] = {
    0x3ull,                0x5ull,                0x9ull,                0x12ull,
    0x21ull,               0x41ull,               0x8Eull,               0x108ull,
    0x204ull,              0x402ull,              0x829ull,              0x100Dull,
    0x2015ull,             0x4001ull,             0x8016ull,             0x10004ull,
    0x20013ull,            0x40013ull,            0x80004ull,            0x100002ull,
    0x200001ull,           0x400010ull,           0x80000Dull,           0x1000004ull,
    0x2000023ull,          0x4000013ull,          0x8000004ull,          0x10000002ull,
    0x20000029ull,         0x40000004ull,         0x80000057ull,         0x100000029ull,
    0x200000073ull,        0x400000002ull,        0x80000003Bull,        0x100000001Full,
    0x2000000031ull,       0x4000000008ull,       0x800000001Cull,       0x10000000004ull,
    0x2000000001Full,      0x4000000002Cull,      0x80000000032ull,      0x10000000000Dull,
    0x200000000097ull,     0x400000000010ull,     0x80000000005Bull,     0x1000000000038ull,
    0x200000000000Eull,    0x4000000000025ull,    0x8000000000004ull,    0x10000000000023ull,
    0x2000000000003Eull,   0x40000000000023ull,   0x8000000000004Aull,   0x100000000000016ull,
    0x200000000000031ull,  0x40000000000003Dull,  0x800000000000001ull,  0x1000000000000013ull,
    0x2000000000000034ull, 0x4000000000000001ull, 0x800000000000000Dull,
};

}  // namespace

uint64_t sig_synth_mls_poly(uint32_t n) noexcept { return (n >= 2 && n <= 64) ? MLS[n - 2] : 0; }

pn* pn_create(uint64_t poly, uint64_t seed, uint32_t length, uint32_t lfsr) noexcept {
  if (length == 0 || length > 64 || seed == 0) return nullptr;
  pn* p = sn::make<pn>();
  if (!p) return nullptr;
  p->mask = length == 64 ? ~uint64_t(0) : (uint64_t(1) << length) - 1;
  p->poly = poly & p->mask;
  p->seed = seed & p->mask;
  p->reg = p->seed;
  p->lfsr = lfsr == PN_FIBONACCI ? PN_FIBONACCI : PN_GALOIS;
  p->fib_taps = ((p->poly << 1) | 1) & p->mask;
  p->top = length - 1;
  // The tables are built by stepping a scratch copy of the same register.
  pn scratch_cfg;
  scratch_cfg.poly = p->poly;
  scratch_cfg.mask = p->mask;
  scratch_cfg.lfsr = p->lfsr;
  scratch_cfg.fib_taps = p->fib_taps;
  scratch_cfg.top = p->top;
  const bool ok = p->blk.build(length, [&](uint64_t& r) {
    scratch_cfg.reg = r;
    const uint32_t o = pn_step(&scratch_cfg);
    r = scratch_cfg.reg;
    return o;
  });
  if (!ok) {
    delete p;
    return nullptr;
  }
  // Fibonacci: x[t + n] = XOR of x[t + k] over the taps k, i.e. lags n - k. Galois: the
  // register's characteristic polynomial gives x[t] = XOR of x[t - 1 - i] over poly bits i.
  p->rec.width = length;
  for (uint32_t k = 0; k < length; ++k) {
    if (p->lfsr == PN_FIBONACCI) {
      if ((p->fib_taps >> k) & 1u) p->rec.add(length - k);
    } else if ((p->poly >> k) & 1u) {
      p->rec.add(k + 1);
    }
  }
  return p;
}

void pn_destroy(pn* p) noexcept { delete p; }

void pn_reset(pn* p) noexcept { p->reg = p->seed; }

namespace {

// Below this many chips the eight-chip tables are used alone.
constexpr size_t BULK_MIN = 1024;
constexpr size_t HEAD = sn::detail::LFSR_HEAD;

// Fills out[HEAD, n) from out[0, HEAD) by the recurrence (which holds only from chip
// `length` on: lfsr_fill waits for enough chips before each doubling of its stride), then
// sets the register to its state after chip n - 1, from the chips that would follow.
void bulk(pn* p, size_t n, uint8_t* out) {
  sn::detail::lfsr_fill(p->rec, out, 0, HEAD, n);
  const uint32_t len = p->top + 1;
  uint8_t next[64];
  sn::detail::lfsr_next(p->rec, out + n, next, len);
  uint64_t reg = 0;
  if (p->lfsr == PN_FIBONACCI) {
    // The Fibonacci register holds exactly the chips to come, the next one in bit 0.
    for (uint32_t k = 0; k < len; ++k) reg |= uint64_t(next[k] & 1u) << k;
  } else {
    // Galois: bit j = chip j XOR (chip i AND poly bit j - 1 - i) over i < j.
    for (uint32_t i = 0; i < len; ++i)
      if (next[i]) reg ^= (uint64_t(1) << i) ^ (i + 1 < 64 ? p->poly << (i + 1) : 0);
  }
  p->reg = reg & p->mask;
}

}  // namespace

size_t pn_generate(pn* p, size_t n, uint8_t* out, size_t cap) noexcept {
  if (n > cap) n = cap;
  if (n >= BULK_MIN) {
    uint64_t r = p->reg;
    for (size_t i = 0; i < HEAD; i += 8) {
      const uint64_t c = p->blk.advance(r);
      std::memcpy(out + i, &c, 8);
    }
    bulk(p, n, out);
    return n;
  }
  uint64_t r = p->reg;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const uint64_t c = p->blk.advance(r);
    std::memcpy(out + i, &c, 8);
  }
  p->reg = r;
  for (; i < n; ++i) out[i] = uint8_t(pn_step(p));
  return n;
}

size_t pn_max_out(const pn*) noexcept { return 0; }

size_t pn_state_size(const pn*) noexcept { return PN_STATE; }

void pn_get_state(const pn* p, void* dst) noexcept {
  sn::blob_writer w(dst, PN_TAG, PN_VERSION, PN_STATE);
  w.put(p->reg);
}

int pn_set_state(pn* p, const void* src) noexcept {
  sn::blob_reader r(src, PN_TAG, PN_VERSION, PN_STATE);
  if (!r.ok()) return SN_EINVAL;
  const uint64_t reg = r.get<uint64_t>();
  if (!r.ok()) return SN_EINVAL;
  // A register from this build never has bits above the width; masking keeps a foreign
  // payload from leaking high bits into the sequence (and the block and chip-by-chip
  // paths in agreement).
  p->reg = reg & p->mask;
  return SN_OK;
}
