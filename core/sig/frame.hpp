// Frame description: one description read by both ends of a link. An ordered list of
// fields (the bits on the wire, in position order) and an ordered list of stages (transforms
// in application order, each covering a contiguous run of fields). A field is supplied (a
// literal, or PN / Gold / dotting chips) or derived (declared with a length and filled by
// the stage whose cover it ends: a CRC trailer, Reed-Solomon check symbols). The
// transmitter lays the description out and materialises its bits; the receiver slices,
// checks and repairs a capture with the same layout, so the two cannot disagree.
//
// All bits are unpacked, one per byte; only bit 0 of an input byte counts. Appending
// operations return the new index or -1 (always -1 once built); queries return 0 for an
// index beyond the layout.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/sn.hpp"
#include "sig/stages.hpp"

constexpr uint32_t SIG_FRAME_MAX_FIELDS = 16;
constexpr uint32_t SIG_FRAME_MAX_STAGES = 8;
constexpr size_t SIG_FRAME_NAME_MAX = 16;  // with the terminator: names hold 15 characters
// Largest frame (or emitted stream) a description may lay out, in bits. Far beyond any real
// frame; it keeps a hostile description from asking for an absurd buffer.
constexpr uint64_t SIG_FRAME_MAX_BITS = uint64_t(1) << 28;

enum sig_seq_kind_t : uint32_t { SIG_SEQ_LITERAL = 0, SIG_SEQ_PN = 1, SIG_SEQ_GOLD = 2, SIG_SEQ_DOTTED = 3 };

// One supplied sequence. lit is borrowed (len bits) for a literal; generated kinds emit len
// chips from a fresh register: pn (poly or mls_poly(reg_bits), seed or 1, reg_bits, lfsr),
// gold (taps_a, seed_a or 1, taps_b, seed_b or 1, reg_bits), dotted 1, 0, 1, 0 ...
struct sig_seq_t {
  uint32_t kind;
  uint64_t len;
  const uint8_t* lit;
  uint64_t poly, seed;
  uint32_t reg_bits;
  uint32_t lfsr;
  uint64_t taps_a, seed_a, taps_b, seed_b;
};

// The four-field configuration [preamble x preamble_reps | sync | payload | CRC-16].
struct sig_frame_t {
  sig_seq_t preamble, sync, payload;
  uint64_t preamble_reps;  // 0: no preamble
  uint32_t crc;            // 0 none, 1 crc16
};

struct sig_field_t {
  char name[SIG_FRAME_NAME_MAX];  // empty: anonymous, never matches a lookup
  uint32_t kind;
  uint64_t len;
  std::vector<uint8_t> lit;  // owned copy of a literal
  uint64_t poly, seed;
  uint32_t reg_bits, lfsr;
  uint64_t taps_a, seed_a, taps_b, seed_b;
  uint64_t reps;          // 0 counts as 1
  uint64_t derived_bits;  // declared length of a derived field
  uint32_t derived_by;    // 0 caller-supplied, else producing stage + 1
};

struct sig_frame_layout_t {
  uint64_t field_off[SIG_FRAME_MAX_FIELDS];
  uint64_t field_bits[SIG_FRAME_MAX_FIELDS];
  uint64_t stage_first[SIG_FRAME_MAX_STAGES];
  uint64_t stage_bits[SIG_FRAME_MAX_STAGES];
  uint32_t emitter;  // index of the emitting stage, or SIG_FRAME_MAX_STAGES for none
  uint64_t F;        // frame length
  uint64_t E;        // emitted length (F unless an emitting stage runs)
};

// The named view of a four-field frame (zeros for a free-form description).
struct sig_frame_layout4_t {
  uint64_t preamble_off, preamble_bits, sync_off, sync_bits, payload_off, payload_bits, crc_off, crc_bits,
      total_bits;
};

struct frame_check_t {
  uint64_t passed, stages, checked, units, ok, corrected, symbols;
};

struct frame_undo_result_t {
  uint32_t stages;   // stages in the description
  uint32_t checked;  // stages reversed
  sig_stage_result_t st[SIG_FRAME_MAX_STAGES];
};

struct frame_desc {
  sig_field_t fields[SIG_FRAME_MAX_FIELDS];
  sig_stage_t stages[SIG_FRAME_MAX_STAGES];
  uint32_t n_fields = 0, n_stages = 0;
  sig_frame_layout_t layout = {};  // stored at build (zeros before)
  sig_frame_layout4_t layout4 = {};
  bool built = false;
  sn::abuf<uint8_t> bits;
  uint64_t nbits = 0;  // E of the built frame
  // read-backs of the last deframe
  uint64_t rx_checked = 0, rx_units = 0, rx_ok = 0, rx_symbols = 0;
};

// Converts, lays out and materialises the four-field configuration; null when the frame
// length is 0 or a field cannot be generated.
frame_desc* frame_create(const sig_frame_t* cfg) noexcept;
// An unbuilt description: the four-field conversion when its frame length is non-zero,
// otherwise empty (no fields, no stages).
frame_desc* frame_desc_create(const sig_frame_t* cfg) noexcept;
void frame_destroy(frame_desc* d) noexcept;

int frame_add_field(frame_desc* d, const uint8_t* lit, uint64_t len, uint32_t kind, uint64_t gen_len, uint64_t reps,
                    uint64_t poly, uint64_t seed, uint32_t reg_bits, uint32_t lfsr, uint64_t taps_a, uint64_t seed_a,
                    uint64_t taps_b, uint64_t seed_b, uint32_t derived_by, uint64_t derived_bits) noexcept;
int frame_add_stage(frame_desc* d, uint32_t kind, uint32_t first_field, uint32_t n_fields, uint32_t depth,
                    uint32_t emit_num, uint32_t emit_den, uint32_t unit_bits) noexcept;
int frame_name_field(frame_desc* d, uint32_t index, const char* name) noexcept;
int frame_field_index(const frame_desc* d, const char* name) noexcept;
int frame_add_value(frame_desc* d, const char* name, uint64_t value, uint32_t bits, uint64_t reps) noexcept;
int frame_add_hex(frame_desc* d, const char* name, const char* hex, uint64_t reps) noexcept;
int frame_add_derived(frame_desc* d, const char* name, uint64_t bits) noexcept;
int frame_add_stage_over(frame_desc* d, uint32_t kind, const char* first, const char* last, uint32_t depth,
                         uint32_t unit_bits) noexcept;

// Layout of the current description: 0, or -1 at the first violation.
int frame_compute_layout(const frame_desc* d, sig_frame_layout_t* lay) noexcept;
// Materialises into out (cap bits) with the kernel table ops; returns E, or 0 when refused.
size_t frame_emit(const frame_desc* d, const sig_kernel_table_t* ops, uint8_t* out, size_t cap) noexcept;
// Lays out and materialises with the standard table; 0, or -1 (then still unbuilt).
int frame_build(frame_desc* d) noexcept;
// Copies the built frame min(n, cap / nbits) times; returns the bits written.
size_t frame_bits(const frame_desc* d, uint64_t n, uint8_t* out, size_t cap) noexcept;

uint64_t frame_field_off(const frame_desc* d, uint64_t i) noexcept;
uint64_t frame_field_bits(const frame_desc* d, uint64_t i) noexcept;
uint64_t frame_stage_first(const frame_desc* d, uint64_t i) noexcept;
uint64_t frame_stage_bits(const frame_desc* d, uint64_t i) noexcept;
uint32_t frame_n_fields(const frame_desc* d) noexcept;
uint32_t frame_n_stages(const frame_desc* d) noexcept;
// Bits of one built frame as emitted (0 before build).
uint64_t frame_nbits(const frame_desc* d) noexcept;
// The named view of a four-field frame (zeros for a free-form description).
sig_frame_layout4_t frame_layout4(const frame_desc* d) noexcept;

// What the last deframe found: stages reversed, checks performed, checks good, symbols repaired.
struct frame_rx_counts_t {
  uint64_t checked, units, ok, symbols;
};
frame_rx_counts_t frame_rx_counts(const frame_desc* d) noexcept;

// Receive side. frame_undo reverses a frame of F bits in place (stages from last to first;
// a stage with no kernel or no undo is skipped): -1 when nothing was reversed or a kernel
// refused, else 1 (every reversed stage came out with ok == units) or 0.
int frame_undo(const frame_desc* d, const sig_kernel_table_t* ops, uint8_t* bits, frame_undo_result_t* res) noexcept;
// Copies the first F received bits to out (which may overlap rx) and reverses them there;
// sets the read-backs.
// Returns F, or 0 (read-backs cleared) for an empty/unbuilt description or short buffers.
size_t frame_deframe(frame_desc* d, const uint8_t* rx, size_t rx_len, uint8_t* out, size_t out_cap) noexcept;
size_t frame_deframe_max_out(const frame_desc* d) noexcept;
// Reverses a private copy; the input is never modified. All zeros when nothing was checked.
frame_check_t frame_check(const frame_desc* d, const uint8_t* rx, size_t rx_len) noexcept;
// The first running CRC-16 stage's verdict: 1 match, 0 mismatch, -1 short input or none.
int frame_crc_ok(const frame_desc* d, const uint8_t* rx, size_t rx_len) noexcept;

// Conversion helpers. value_to_bits writes the low `bits` bits of v, most significant first.
void value_to_bits(uint64_t v, uint32_t bits, uint8_t* out) noexcept;
// Four bits per hex digit, most significant first; returns the bit count, or -1 for an empty
// string, any non-hex character, or more than cap bits.
long hex_to_bin(const char* hex, uint8_t* out, size_t cap) noexcept;
