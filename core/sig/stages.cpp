#include "sig/stages.hpp"

#include <cstring>

#include "common/sn.hpp"
#include "sig/crc16.hpp"
#include "sig/rs.hpp"

namespace {

// ---- CRC-16 trailer

uint16_t trailer_of(const uint8_t* bits) {
  uint16_t v = 0;
  for (int i = 0; i < 16; ++i) v = uint16_t((v << 1) | (bits[i] & 1u));
  return v;
}

// ---- Reed-Solomon

bool rs_depth_ok(uint32_t d) { return d == 1 || d == 2 || d == 3 || d == 4 || d == 5 || d == 8; }
constexpr size_t RS_MAX_DEPTH = 8;

void pack(const uint8_t* bits, size_t nbytes, uint8_t* bytes) {
  for (size_t i = 0; i < nbytes; ++i) {
    const uint8_t* b = bits + 8 * i;
    bytes[i] = uint8_t(((b[0] & 1u) << 7) | ((b[1] & 1u) << 6) | ((b[2] & 1u) << 5) | ((b[3] & 1u) << 4) |
                       ((b[4] & 1u) << 3) | ((b[5] & 1u) << 2) | ((b[6] & 1u) << 1) | (b[7] & 1u));
  }
}

void unpack(const uint8_t* bytes, size_t nbytes, uint8_t* bits) {
  for (size_t i = 0; i < nbytes; ++i)
    for (int k = 0; k < 8; ++k) bits[8 * i + k] = uint8_t((bytes[i] >> (7 - k)) & 1u);
}

// ---- Randomiser

// One period of a randomiser sequence, built once per process on first use (the register is
// restarted at every frame, so the sequence XORed over a span is always the same).
template <uint32_t W>
struct rand_sequence {
  static constexpr size_t period = (size_t(1) << W) - 1;
  uint8_t bit[period];
  rand_sequence(uint32_t taps, uint32_t init) {
    const uint32_t mask = (1u << W) - 1;
    uint32_t reg = init;
    for (size_t i = 0; i < period; ++i) {
      bit[i] = uint8_t((reg >> (W - 1)) & 1u);
      const uint32_t fb = uint32_t(__builtin_parity(reg & taps));
      reg = ((reg << 1) | fb) & mask;
    }
  }
};

template <uint32_t W>
void xor_periodic(const rand_sequence<W>& seq, uint8_t* bits, size_t n) {
  for (size_t start = 0; start < n; start += seq.period) {
    const size_t m = n - start < seq.period ? n - start : seq.period;
    uint8_t* __restrict b = bits + start;
    const uint8_t* __restrict q = seq.bit;
    for (size_t i = 0; i < m; ++i) b[i] = uint8_t((b[i] ^ q[i]) & 1u);
  }
}

// Each bit is XORed with the register's top bit, then fb = parity(reg & taps) and
// reg = ((reg << 1) | fb) masked: depth 2 the 8-bit CCSDS register (taps 0x95, start 0xFF),
// any other depth the 17-bit one.
void randomise(uint32_t depth, uint8_t* bits, size_t n) {
  if (depth == 2) {
    static const rand_sequence<8> s8(0x95, 0xFF);
    xor_periodic(s8, bits, n);
  } else {
    static const rand_sequence<17> s17(SIG_RAND17_TAPS, SIG_RAND17_INIT);
    xor_periodic(s17, bits, n);
  }
}

// ---- Block interleaver

// Rows, unit bits and columns for a span, or false when the span is not a whole number of
// rows of units.
bool interleave_geometry(const sig_stage_t* st, size_t n, uint64_t& R, uint64_t& U, uint64_t& K) {
  R = st->depth ? st->depth : 1;
  U = st->unit_bits ? st->unit_bits : 1;
  const uint64_t ru = R * U;  // both below 2^32: no overflow
  if (n == 0 || n % ru != 0) return false;
  K = n / ru;
  return true;
}

// inverse == false: unit (q, k) at q*K + k moves to k*R + q; inverse == true: back.
int interleave(const sig_stage_t* st, uint8_t* bits, size_t n, bool inverse) {
  uint64_t R, U, K;
  if (!interleave_geometry(st, n, R, U, K)) return -1;
  if (R == 1 || K == 1) return 0;  // the permutation is the identity
  sn::abuf<uint8_t> tmp;
  if (!tmp.alloc(n)) return -1;
  std::memcpy(tmp.data(), bits, n);
  const uint8_t* src = tmp.data();
  for (uint64_t q = 0; q < R; ++q)
    for (uint64_t k = 0; k < K; ++k) {
      const uint64_t row_pos = q * K + k, col_pos = k * R + q;
      const uint64_t from = inverse ? col_pos : row_pos, to = inverse ? row_pos : col_pos;
      std::memcpy(bits + to * U, src + from * U, U);
    }
  return 0;
}

void ok_result(sig_stage_result_t* r) { *r = {1, 1, 0, 0, 1}; }

const sig_stage_ops_t kCcsdsTm[] = {
    {STAGE_RS, &sig_rs_apply, nullptr, &sig_rs_undo},
    {STAGE_RANDOMISE, &sig_randomise_apply, nullptr, &sig_randomise_undo},
    {STAGE_CONV, nullptr, &sig_conv_emit, nullptr},
};
const sig_kernel_table_t kCcsdsTable = {kCcsdsTm, sizeof kCcsdsTm / sizeof kCcsdsTm[0], nullptr};

const sig_stage_ops_t kBuiltIn[] = {
    {STAGE_CRC16, &sig_crc16_apply, nullptr, &sig_crc16_undo},
    {STAGE_INTERLEAVE, &sig_interleave_apply, nullptr, &sig_interleave_undo},
};

}  // namespace

const sig_kernel_table_t* sig_ccsds_tm_kernels() noexcept { return &kCcsdsTable; }

const sig_stage_ops_t* sig_stage_find(const sig_kernel_table_t* table, uint32_t kind) noexcept {
  if (table && table->ops)
    for (size_t i = 0; i < table->count; ++i)
      if (table->ops[i].kind == kind) return &table->ops[i];
  for (const auto& row : kBuiltIn)
    if (row.kind == kind) return &row;
  return nullptr;
}

int sig_crc16_apply(const sig_stage_t*, uint8_t* bits, size_t n, void*) noexcept {
  if (n < 17) return -1;
  const uint16_t crc = crc16_bits(bits, n - 16);
  for (int i = 0; i < 16; ++i) bits[n - 16 + i] = uint8_t((crc >> (15 - i)) & 1u);
  return 0;
}

int sig_crc16_undo(const sig_stage_t*, uint8_t* bits, size_t n, sig_stage_result_t* r, void*) noexcept {
  if (n < 17) return -1;
  const bool match = crc16_bits(bits, n - 16) == trailer_of(bits + n - 16);
  *r = {1, match ? 1u : 0u, 0, 0, 1};
  return 0;
}

int sig_rs_apply(const sig_stage_t* st, uint8_t* bits, size_t n, void*) noexcept {
  const uint32_t I = st->depth;
  if (!rs_depth_ok(I) || n != size_t(I) * 8 * RS_N) return -1;
  uint8_t bytes[RS_MAX_DEPTH * RS_N];
  const size_t nb = size_t(I) * RS_N;
  pack(bits, nb, bytes);
  for (uint32_t j = 0; j < I; ++j) rs_encode(bytes + j, bytes + size_t(I) * RS_K + j, I);
  unpack(bytes, nb, bits);
  return 0;
}

int sig_rs_undo(const sig_stage_t* st, uint8_t* bits, size_t n, sig_stage_result_t* r, void*) noexcept {
  const uint32_t I = st->depth;
  if (!rs_depth_ok(I) || n != size_t(I) * 8 * RS_N) return -1;
  uint8_t bytes[RS_MAX_DEPTH * RS_N];
  const size_t nb = size_t(I) * RS_N;
  pack(bits, nb, bytes);
  sig_stage_result_t res = {I, I, 0, 0, 1};
  for (uint32_t j = 0; j < I; ++j) {
    const int e = rs_decode(bytes + j, I);
    if (e < 0) {
      --res.ok;
    } else if (e > 0) {
      ++res.corrected;
      res.symbols += uint32_t(e);
    }
  }
  unpack(bytes, nb, bits);
  *r = res;
  return 0;
}

int sig_randomise_apply(const sig_stage_t* st, uint8_t* bits, size_t n, void*) noexcept {
  randomise(st->depth, bits, n);
  return 0;
}

int sig_randomise_undo(const sig_stage_t* st, uint8_t* bits, size_t n, sig_stage_result_t* r, void*) noexcept {
  randomise(st->depth, bits, n);
  ok_result(r);
  return 0;
}

size_t sig_conv_emit(const sig_stage_t*, const uint8_t* frame, size_t n, uint8_t* out, size_t cap, void*) noexcept {
  if (n > cap / 2) return 0;
  uint32_t reg = 0;
  for (size_t i = 0; i < n; ++i) {
    // Read the frame bit before writing: the frame may sit at the tail of out.
    const uint32_t b = frame[i] & 1u;
    reg = (b << 6) | (reg & 0x3F);
    out[2 * i] = uint8_t(__builtin_parity(reg & 0x79));
    out[2 * i + 1] = uint8_t(__builtin_parity(reg & 0x5B) ^ 1);
    reg >>= 1;
  }
  return 2 * n;
}

int sig_interleave_apply(const sig_stage_t* st, uint8_t* bits, size_t n, void*) noexcept {
  return interleave(st, bits, n, false);
}

int sig_interleave_undo(const sig_stage_t* st, uint8_t* bits, size_t n, sig_stage_result_t* r, void*) noexcept {
  if (interleave(st, bits, n, true) != 0) return -1;
  ok_result(r);
  return 0;
}
