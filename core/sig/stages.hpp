// Frame stages: the transforms a frame description applies to the bits its stages cover
// (when building) and reverses over a received frame (when deframing and checking). Each
// stage kind is served by a kernel looked up by kind in a table, so a caller can add kinds
// of its own from SIG_STAGE_USER up. The CCSDS telemetry set (Reed-Solomon outer code,
// randomiser, convolutional inner code) is the standard table; the CRC-16 trailer and the
// block interleaver are built into the frame code. Bits are unpacked, one per byte; only
// bit 0 of an input byte counts. Kernels keep no state and are re-entrant.
#pragma once
#include <cstddef>
#include <cstdint>

enum sig_stage_kind_t : uint32_t {
  STAGE_CRC16 = 0,
  STAGE_RS = 1,
  STAGE_RANDOMISE = 2,
  STAGE_CONV = 3,
  STAGE_INTERLEAVE = 4,
};
constexpr uint32_t SIG_STAGE_USER = 0x1000;

// A stage as the description declares it: its kind, the fields it covers (n_fields 0 = it
// does not run), its kernel parameters and, for a stage that emits a longer stream, its
// expansion emit_num / emit_den (0 when it stays inside the frame).
struct sig_stage_t {
  uint32_t kind;
  uint32_t first_field;
  uint32_t n_fields;
  uint32_t depth;
  uint32_t unit_bits;
  uint32_t emit_num;
  uint32_t emit_den;
};

// What reversing one stage found: checks performed, checks that came out good (clean or
// repaired), units that needed and received repair, symbols repaired, and 1 when reversed.
struct sig_stage_result_t {
  uint32_t units;
  uint32_t ok;
  uint32_t corrected;
  uint32_t symbols;
  uint32_t checked;
};

// In-place transform of a span: 0, or non-zero to refuse.
using sig_stage_apply_fn = int (*)(const sig_stage_t* st, uint8_t* bits, size_t n, void* ctx);
// Emitting transform: reads the n frame bits and writes the emitted stream into out (at most
// cap bits); returns the count written. The frame may lie inside out, at its tail: an
// emitter reads each frame bit before writing over it.
using sig_stage_emit_fn = size_t (*)(const sig_stage_t* st, const uint8_t* frame, size_t n, uint8_t* out,
                                     size_t cap, void* ctx);
// Receive transform of a span, in place, filling r: 0, or non-zero to refuse.
using sig_stage_undo_fn = int (*)(const sig_stage_t* st, uint8_t* bits, size_t n, sig_stage_result_t* r,
                                  void* ctx);

struct sig_stage_ops_t {
  uint32_t kind;
  sig_stage_apply_fn apply;
  sig_stage_emit_fn emit;
  sig_stage_undo_fn undo;
};

struct sig_kernel_table_t {
  const sig_stage_ops_t* ops;
  size_t count;
  void* ctx;  // handed to every call
};

// The standard table: the three ccsds_tm rows (kinds 1, 2, 3), null context.
const sig_kernel_table_t* sig_ccsds_tm_kernels() noexcept;

// Kernel lookup: the caller's table (may be null) by kind first, then the built-in CRC-16
// and interleaver rows. Null when no row serves the kind.
const sig_stage_ops_t* sig_stage_find(const sig_kernel_table_t* table, uint32_t kind) noexcept;

// The kernels themselves, callable directly.
// CRC-16: span of n >= 17 bits, the last 16 the trailer.
int sig_crc16_apply(const sig_stage_t* st, uint8_t* bits, size_t n, void* ctx) noexcept;
int sig_crc16_undo(const sig_stage_t* st, uint8_t* bits, size_t n, sig_stage_result_t* r, void* ctx) noexcept;
// Reed-Solomon (255,223) at depth 1, 2, 3, 4, 5 or 8 over exactly depth * 2040 bits.
int sig_rs_apply(const sig_stage_t* st, uint8_t* bits, size_t n, void* ctx) noexcept;
int sig_rs_undo(const sig_stage_t* st, uint8_t* bits, size_t n, sig_stage_result_t* r, void* ctx) noexcept;
// Randomiser: depth 2 the 8-bit CCSDS sequence (FF 48 0E C0 9A ...), otherwise a 17-bit
// maximal-length sequence; XOR, so apply and undo are the same.
int sig_randomise_apply(const sig_stage_t* st, uint8_t* bits, size_t n, void* ctx) noexcept;
int sig_randomise_undo(const sig_stage_t* st, uint8_t* bits, size_t n, sig_stage_result_t* r, void* ctx) noexcept;
// Rate-1/2, K = 7 convolutional code (171, 133 octal, second output inverted); 2n bits,
// 0 when cap < 2n.
size_t sig_conv_emit(const sig_stage_t* st, const uint8_t* frame, size_t n, uint8_t* out, size_t cap,
                     void* ctx) noexcept;
// Block interleaver: max(depth, 1) rows of units of max(unit_bits, 1) bits; the span must
// be a non-zero multiple of rows * unit.
int sig_interleave_apply(const sig_stage_t* st, uint8_t* bits, size_t n, void* ctx) noexcept;
int sig_interleave_undo(const sig_stage_t* st, uint8_t* bits, size_t n, sig_stage_result_t* r, void* ctx) noexcept;

// The 17-bit randomiser register (exposed for tests): taps, start state.
constexpr uint32_t SIG_RAND17_TAPS = 0x10004;  // x^17 + x^14 + 1 in the shift-left form below
constexpr uint32_t SIG_RAND17_INIT = 0x1FFFF;
