/*
 * Turns a frame description into a laid-out, materialised bit stream and reverses it on receipt.
 * Fields and stages are appended while the description is unbuilt. frame_compute_layout derives
 * every field's offset and length and each stage's span, and refuses anything past
 * SIG_FRAME_MAX_BITS. frame_emit generates the supplied fields, zeroes the derived ones and runs
 * the stage kernels in order. frame_build stores that result once with the standard kernel table
 * and then refuses further appends. The receive functions recompute the same layout and run the
 * kernels' undo functions from the last stage to the first; frame_deframe also records the counts
 * on the description.
 */
#include "sig/frame.hpp"

#include <cstring>

#include "sig/crc16.hpp"
#include "sig/gold.hpp"
#include "sig/pn.hpp"

namespace {

// Stored form of a name: at most 15 characters and the terminator.
void store_name(char dst[SIG_FRAME_NAME_MAX], const char* name) {
  // Zeroing all 16 bytes keeps the result terminated when name is 15 characters or longer, which
  // strncpy alone would not. A null name stores an empty, anonymous name.
  std::memset(dst, 0, SIG_FRAME_NAME_MAX);
  if (name) std::strncpy(dst, name, SIG_FRAME_NAME_MAX - 1);
}

// True when a field other than `except` already carries `name` (as it would be stored).
bool name_taken(const frame_desc* d, const char* name, uint32_t except) {
  // Empty names never conflict, so any number of anonymous fields may coexist.
  if (!name || !name[0]) return false;
  char s[SIG_FRAME_NAME_MAX];
  // Comparing the truncated form makes two names that differ only after the 15th character
  // collide, since both would be stored the same.
  store_name(s, name);
  for (uint32_t i = 0; i < d->n_fields; ++i)
    if (i != except && d->fields[i].name[0] && std::strncmp(d->fields[i].name, s, SIG_FRAME_NAME_MAX) == 0)
      return true;
  return false;
}

// a * b, or false when it would leave the frame size limit.
bool mul_capped(uint64_t a, uint64_t b, uint64_t& r) {
  // The overflow test comes first, because a product that wraps past 2^64 could land under the
  // cap.
  if (__builtin_mul_overflow(a, b, &r)) return false;
  return r <= SIG_FRAME_MAX_BITS;
}
bool add_capped(uint64_t a, uint64_t b, uint64_t& r) {
  if (__builtin_add_overflow(a, b, &r)) return false;
  return r <= SIG_FRAME_MAX_BITS;
}

sig_field_t blank_field() {
  // Value-initialised: empty name, zero counts and parameters, empty literal.
  sig_field_t f{};
  return f;
}

// Appends a supplied field from a sequence; -1 when full or the literal cannot be copied.
int append_seq(frame_desc* d, const sig_seq_t& s, uint64_t reps) {
  // The sequence's len goes in as both the literal length and the generated length;
  // frame_add_field keeps the one that matches the kind.
  return frame_add_field(d, s.lit, s.len, s.kind, s.len, reps, s.poly, s.seed, s.reg_bits, s.lfsr, s.taps_a,
                         s.seed_a, s.taps_b, s.seed_b, 0, 0);
}

// The four-field conversion into an empty description: 0 or -1.
int convert_four(frame_desc* d, const sig_frame_t* cfg) {
  // With no preamble, an empty literal still takes index 0, so sync, payload and CRC stay at
  // fields 1, 2 and 3, where frame_create's layout4 reads them.
  if (cfg->preamble_reps >= 1) {
    if (append_seq(d, cfg->preamble, cfg->preamble_reps) < 0) return -1;
  } else if (frame_add_field(d, nullptr, 0, SIG_SEQ_LITERAL, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0) < 0) {
    return -1;
  }
  if (append_seq(d, cfg->sync, 0) < 0 || append_seq(d, cfg->payload, 0) < 0) return -1;
  // Field 3 is a 16-bit derived trailer produced by stage 0 (derived_by is stage index + 1).
  if (frame_add_field(d, nullptr, 0, SIG_SEQ_LITERAL, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 16) < 0) return -1;
  // The stage covers payload and trailer (fields 2 and 3) only when crc is 1. For any other value
  // it covers no fields, so the layout gives the trailer 0 bits and frame_emit skips the stage.
  if (frame_add_stage(d, STAGE_CRC16, 2, cfg->crc == 1 ? 2 : 0, 0, 0, 0, 0) < 0) return -1;
  return 0;
}

void reset_desc(frame_desc* d) {
  // Blanking each field also clears its owned literal copy, so later appends start from clean
  // fields.
  for (uint32_t i = 0; i < d->n_fields; ++i) d->fields[i] = blank_field();
  d->n_fields = 0;
  d->n_stages = 0;
}

// Writes one supplied field (its len bits, then reps - 1 copies) at dst; false when a
// generator cannot be created or the kind is unknown.
bool generate_field(const sig_field_t& f, uint8_t* dst) {
  // dst must hold len * reps bytes, as the layout sized it.
  const uint64_t len = f.len;
  switch (f.kind) {
    case SIG_SEQ_LITERAL:
      // A literal shorter than the declared length is refused, and only bit 0 of each byte is
      // kept.
      if (f.lit.size() < len) return false;
      for (uint64_t i = 0; i < len; ++i) dst[i] = f.lit[i] & 1u;
      break;
    case SIG_SEQ_PN: {
      // A zero poly or seed falls back to sig_synth_mls_poly(reg_bits) or 1.
      pn* p = pn_create(f.poly ? f.poly : sig_synth_mls_poly(f.reg_bits), f.seed ? f.seed : 1, f.reg_bits, f.lfsr);
      if (!p) return false;
      pn_generate(p, len, dst, len);
      pn_destroy(p);
      break;
    }
    case SIG_SEQ_GOLD: {
      gold* g = gold_create(f.taps_a, f.seed_a ? f.seed_a : 1, f.taps_b, f.seed_b ? f.seed_b : 1, f.reg_bits);
      if (!g) return false;
      gold_generate(g, len, dst, len);
      gold_destroy(g);
      break;
    }
    case SIG_SEQ_DOTTED:
      // Starts with 1: i = 0 gives 1, i = 1 gives 0.
      for (uint64_t i = 0; i < len; ++i) dst[i] = uint8_t((i & 1u) ^ 1u);
      break;
    default:
      return false;
  }
  const uint64_t reps = f.reps ? f.reps : 1;
  // Each copy reads the first len bits and writes past them, so source and target never overlap.
  // For len 8 and reps 3, bits 0..7 are copied to 8..15 and 16..23.
  for (uint64_t r = 1; r < reps; ++r) std::memcpy(dst + r * len, dst, len);
  return true;
}

bool is_crc_stage(const sig_stage_t& s) { return s.kind == STAGE_CRC16; }

void clear_readbacks(frame_desc* d) { d->rx_checked = d->rx_units = d->rx_ok = d->rx_symbols = 0; }

}  // namespace

// ---------------------------------------------------------------------------------------
// Conversion helpers

void value_to_bits(uint64_t v, uint32_t bits, uint8_t* out) noexcept {
  // For v = 5 and bits = 4 the output is 0, 1, 0, 1.
  for (uint32_t i = 0; i < bits; ++i) out[i] = uint8_t((v >> (bits - 1 - i)) & 1u);
}

long hex_to_bin(const char* hex, uint8_t* out, size_t cap) noexcept {
  if (!hex || !hex[0]) return -1;
  size_t n = 0;
  for (const char* p = hex; *p; ++p) {
    const char c = *p;
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else return -1;
    // Checked before the digit is written. For "ABC" with cap 8, the third digit finds 8 + 4 > 8
    // and returns -1, with the first 8 bits already written.
    if (n + 4 > cap) return -1;
    for (int k = 3; k >= 0; --k) out[n++] = uint8_t((v >> k) & 1);
  }
  return long(n);
}

// ---------------------------------------------------------------------------------------
// Description building

frame_desc* frame_desc_create(const sig_frame_t* cfg) noexcept {
  frame_desc* d = sn::make<frame_desc>();
  // A null cfg yields an empty description, or null when allocation fails.
  if (!d || !cfg) return d;
  if (convert_four(d, cfg) != 0) {
    frame_destroy(d);
    return nullptr;
  }
  sig_frame_layout_t lay;
  // An all-empty configuration begins from nothing. The four-field conversion can only fail
  // to lay out by exceeding the frame size limit, and such a frame is not empty: it keeps its
  // fields, and build() refuses it.
  if (frame_compute_layout(d, &lay) == 0 && lay.F == 0) reset_desc(d);
  return d;
}

frame_desc* frame_create(const sig_frame_t* cfg) noexcept {
  if (!cfg) return nullptr;
  frame_desc* d = sn::make<frame_desc>();
  if (!d) return nullptr;
  // frame_build refuses a zero-length frame, so an all-empty configuration gives null here, unlike
  // frame_desc_create.
  if (convert_four(d, cfg) != 0 || frame_build(d) != 0) {
    frame_destroy(d);
    return nullptr;
  }
  const sig_frame_layout_t& L = d->layout;
  // Fields 0 to 3 are taken by position, which is why convert_four always appends exactly four
  // fields.
  d->layout4 = {L.field_off[0], L.field_bits[0], L.field_off[1], L.field_bits[1], L.field_off[2],
                L.field_bits[2], L.field_off[3], L.field_bits[3], L.F};
  return d;
}

void frame_destroy(frame_desc* d) noexcept { delete d; }

int frame_add_field(frame_desc* d, const uint8_t* lit, uint64_t len, uint32_t kind, uint64_t gen_len, uint64_t reps,
                    uint64_t poly, uint64_t seed, uint32_t reg_bits, uint32_t lfsr, uint64_t taps_a, uint64_t seed_a,
                    uint64_t taps_b, uint64_t seed_b, uint32_t derived_by, uint64_t derived_bits) noexcept {
  // Once built, appends are refused, since the stored bits would no longer match the description.
  if (!d || d->built || d->n_fields >= SIG_FRAME_MAX_FIELDS) return -1;
  sig_field_t f = blank_field();
  f.reps = reps;
  // A derived field keeps len 0 and an empty literal; the layout sizes it from derived_bits
  // through its producing stage.
  if (derived_by != 0) {
    f.kind = SIG_SEQ_LITERAL;
    f.derived_by = derived_by;
    f.derived_bits = derived_bits;
  } else {
    f.kind = kind;
    f.poly = poly;
    f.seed = seed;
    f.reg_bits = reg_bits;
    f.lfsr = lfsr;
    f.taps_a = taps_a;
    f.seed_a = seed_a;
    f.taps_b = taps_b;
    f.seed_b = seed_b;
    // A supplied field with len 0 and non-zero derived_bits is a declared but unclaimed derived
    // field; frame_add_stage_over may claim it later.
    f.derived_bits = derived_bits;
    if (kind == SIG_SEQ_LITERAL) {
      // A null literal is allowed only with len 0. A failed allocation inside assign is caught so
      // that nothing escapes this noexcept function.
      if (len && !lit) return -1;
      try {
        f.lit.assign(lit, lit + len);
      } catch (...) {
        return -1;
      }
      f.len = len;
    } else {
      f.len = gen_len;
    }
  }
  // n_fields is bumped only after every check has passed, so a refused append leaves the
  // description unchanged.
  const uint32_t i = d->n_fields++;
  d->fields[i] = std::move(f);
  return int(i);
}

int frame_add_stage(frame_desc* d, uint32_t kind, uint32_t first_field, uint32_t n_fields, uint32_t depth,
                    uint32_t emit_num, uint32_t emit_den, uint32_t unit_bits) noexcept {
  if (!d || d->built || d->n_stages >= SIG_FRAME_MAX_STAGES) return -1;
  const uint32_t i = d->n_stages++;
  // Kind and field range are not checked here; the layout and frame_emit check them later.
  d->stages[i] = {kind, first_field, n_fields, depth, unit_bits, emit_num, emit_den};
  return int(i);
}

int frame_name_field(frame_desc* d, uint32_t index, const char* name) noexcept {
  // The field itself is excluded from the clash test, so re-applying its own name succeeds.
  if (!d || d->built || index >= d->n_fields || name_taken(d, name, index)) return -1;
  store_name(d->fields[index].name, name);
  return 0;
}

int frame_field_index(const frame_desc* d, const char* name) noexcept {
  if (!d || !name || !name[0]) return -1;
  for (uint32_t i = 0; i < d->n_fields; ++i)
    if (d->fields[i].name[0] && std::strncmp(d->fields[i].name, name, SIG_FRAME_NAME_MAX) == 0) return int(i);
  return -1;
}

namespace {
int append_named_literal(frame_desc* d, const char* name, const uint8_t* bits, uint64_t n, uint64_t reps) {
  const int i = frame_add_field(d, bits, n, SIG_SEQ_LITERAL, 0, reps, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  // The name is stored after the append; callers have already ruled out a clash.
  if (i >= 0) store_name(d->fields[i].name, name);
  return i;
}
}  // namespace

int frame_add_value(frame_desc* d, const char* name, uint64_t value, uint32_t bits, uint64_t reps) noexcept {
  // The bounds are checked here as well as in frame_add_field, so a refused field does no
  // conversion work. Passing SIG_FRAME_MAX_FIELDS as the exception compares the name against every
  // field.
  if (!d || d->built || bits < 1 || bits > 64 || d->n_fields >= SIG_FRAME_MAX_FIELDS ||
      name_taken(d, name, SIG_FRAME_MAX_FIELDS))
    return -1;
  // 64 bytes suffice because bits is at most 64.
  uint8_t b[64];
  value_to_bits(value, bits, b);
  return append_named_literal(d, name, b, bits, reps);
}

int frame_add_hex(frame_desc* d, const char* name, const char* hex, uint64_t reps) noexcept {
  if (!d || d->built || !hex || d->n_fields >= SIG_FRAME_MAX_FIELDS || name_taken(d, name, SIG_FRAME_MAX_FIELDS))
    return -1;
  const size_t nd = std::strlen(hex);
  // The length cap is checked before 4 * nd bytes are allocated.
  if (nd == 0 || nd > SIG_FRAME_MAX_BITS / 4) return -1;
  std::vector<uint8_t> b;
  try {
    b.resize(4 * nd);
  } catch (...) {
    return -1;
  }
  const long n = hex_to_bin(hex, b.data(), b.size());
  // A non-hex character anywhere makes hex_to_bin return -1.
  if (n <= 0) return -1;
  return append_named_literal(d, name, b.data(), uint64_t(n), reps);
}

int frame_add_derived(frame_desc* d, const char* name, uint64_t bits) noexcept {
  if (!d || d->built || bits == 0 || d->n_fields >= SIG_FRAME_MAX_FIELDS || name_taken(d, name, SIG_FRAME_MAX_FIELDS))
    return -1;
  // Declared with derived_bits and derived_by 0. The layout refuses it until frame_add_stage_over
  // makes it the last field of some stage's cover.
  const int i = frame_add_field(d, nullptr, 0, SIG_SEQ_LITERAL, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, bits);
  if (i >= 0) store_name(d->fields[i].name, name);
  return i;
}

int frame_add_stage_over(frame_desc* d, uint32_t kind, const char* first, const char* last, uint32_t depth,
                         uint32_t unit_bits) noexcept {
  if (!d || d->built || d->n_stages >= SIG_FRAME_MAX_STAGES) return -1;
  const int a = frame_field_index(d, first);
  const int b = frame_field_index(d, last);
  // first must not come after last; giving the same name for both makes a one-field cover.
  if (a < 0 || b < 0 || b < a) return -1;
  const int s = frame_add_stage(d, kind, uint32_t(a), uint32_t(b - a + 1), depth, 0, 0, unit_bits);
  if (s < 0) return -1;
  sig_field_t& f = d->fields[b];
  // Only an unclaimed declared derived field is linked, to stage s as s + 1. A supplied last field
  // is simply covered as it is.
  if (f.len == 0 && f.derived_bits != 0 && f.derived_by == 0) f.derived_by = uint32_t(s) + 1;
  return s;
}

// ---------------------------------------------------------------------------------------
// Layout and materialising

int frame_compute_layout(const frame_desc* d, sig_frame_layout_t* lay) noexcept {
  if (!d || !lay) return -1;
  *lay = {};
  // SIG_FRAME_MAX_STAGES means no emitting stage so far.
  lay->emitter = SIG_FRAME_MAX_STAGES;
  const uint32_t nf = d->n_fields, ns = d->n_stages;
  if (nf > SIG_FRAME_MAX_FIELDS || ns > SIG_FRAME_MAX_STAGES) return -1;
  for (uint32_t s = 0; s < ns; ++s) {
    const sig_stage_t& st = d->stages[s];
    // A stage with no fields has no cover and is skipped throughout.
    if (st.n_fields != 0 && uint64_t(st.first_field) + st.n_fields > nf) return -1;
  }
  // Supplied fields.
  bool supplied_nonempty[SIG_FRAME_MAX_FIELDS] = {};
  for (uint32_t j = 0; j < nf; ++j) {
    const sig_field_t& f = d->fields[j];
    if (f.derived_by != 0) continue;
    if (f.len == 0) {
      if (f.derived_bits != 0) return -1;  // a derived field nobody produces
      lay->field_bits[j] = 0;
      continue;
    }
    // reps 0 counts as one copy.
    if (!mul_capped(f.len, f.reps ? f.reps : 1, lay->field_bits[j])) return -1;
    supplied_nonempty[j] = true;
  }
  // Derived fields.
  for (uint32_t j = 0; j < nf; ++j) {
    const sig_field_t& f = d->fields[j];
    if (f.derived_by == 0) continue;
    const uint32_t s = f.derived_by - 1;
    if (s >= ns) return -1;
    const sig_stage_t& st = d->stages[s];
    if (st.n_fields == 0) {
      lay->field_bits[j] = 0;
      continue;
    }
    // A derived field must end the cover of the stage that produces it.
    if (j != st.first_field + st.n_fields - 1) return -1;
    bool any = false;
    // A cover with no supplied bits gives its derived field 0 bits, so a CRC over an empty run
    // drops out of the frame.
    for (uint32_t k = st.first_field; k <= j; ++k) any = any || supplied_nonempty[k];
    if (any && f.derived_bits > SIG_FRAME_MAX_BITS) return -1;
    lay->field_bits[j] = any ? f.derived_bits : 0;
  }
  // Offsets.
  uint64_t off = 0;
  for (uint32_t j = 0; j < nf; ++j) {
    lay->field_off[j] = off;
    // Running sum of lengths, capped. The total F therefore stays within SIG_FRAME_MAX_BITS.
    if (!add_capped(off, lay->field_bits[j], off)) return -1;
  }
  lay->F = off;
  // Spans and the emitting stage.
  lay->E = lay->F;
  for (uint32_t s = 0; s < ns; ++s) {
    const sig_stage_t& st = d->stages[s];
    if (st.n_fields == 0) continue;
    uint64_t bits = 0;
    // Each field length is at most F, which is at most 2^28, and there are at most 16 fields, so
    // the sum cannot overflow.
    for (uint32_t k = st.first_field; k < st.first_field + st.n_fields; ++k) bits += lay->field_bits[k];
    // A cover with no bits gets no span; frame_emit and frame_undo skip it.
    if (bits == 0) continue;
    lay->stage_first[s] = lay->field_off[st.first_field];
    lay->stage_bits[s] = bits;
    if (st.emit_num != 0 && st.emit_den != 0) {
      // An emitting stage must cover the whole frame, and only one may emit.
      if (bits != lay->F || lay->emitter != SIG_FRAME_MAX_STAGES) return -1;
      lay->emitter = s;
      // For example F = 1000 with emit_num 2 and emit_den 1 gives E = 2000.
      lay->E = lay->F * st.emit_num / st.emit_den;  // F <= 2^28, emit_num < 2^32: no overflow
      if (lay->E > SIG_FRAME_MAX_BITS) return -1;
    }
  }
  return 0;
}

size_t frame_emit(const frame_desc* d, const sig_kernel_table_t* ops, uint8_t* out, size_t cap) noexcept {
  sig_frame_layout_t lay;
  // The layout is recomputed rather than read from d->layout, because frame_build calls this
  // before storing it.
  if (frame_compute_layout(d, &lay) != 0 || lay.E == 0 || lay.E > cap || !out) return 0;
  const sig_stage_ops_t* kern[SIG_FRAME_MAX_STAGES] = {};
  for (uint32_t s = 0; s < d->n_stages; ++s) {
    const sig_stage_t& st = d->stages[s];
    if (st.n_fields == 0) continue;
    const sig_stage_ops_t* k = sig_stage_find(ops, st.kind);
    // A kernel must have exactly one of apply and emit.
    if (!k || (k->apply == nullptr) == (k->emit == nullptr)) return 0;
    if (lay.stage_bits[s] == 0) continue;
    // An emitting stage needs an emitting kernel and an in-place stage an in-place one;
    // nothing may run after the emitter, whose output no longer holds the frame's layout.
    if ((k->emit != nullptr) != (s == lay.emitter)) return 0;
    if (lay.emitter < s) return 0;
    kern[s] = k;
  }
  const uint64_t F = lay.F, E = lay.E;
  // An emitter that shrinks the stream (E < F) has no room to hold the frame at the tail.
  if (E < F) return 0;
  // The frame sits at the tail of out, and the emitter writes the whole of out. With E = 2000 and
  // F = 1000 the frame starts at 1000. When E equals F the frame fills out and every stage works
  // in place.
  uint8_t* frame = out + (E - F);
  for (uint32_t j = 0; j < d->n_fields; ++j) {
    const sig_field_t& f = d->fields[j];
    if (f.derived_by != 0) {
      // Derived bits are zeroed so their producing stage starts from known contents.
      std::memset(frame + lay.field_off[j], 0, lay.field_bits[j]);
      continue;
    }
    if (lay.field_bits[j] == 0) continue;
    if (!generate_field(f, frame + lay.field_off[j])) return 0;
  }
  for (uint32_t s = 0; s < d->n_stages; ++s) {
    const sig_stage_ops_t* k = kern[s];
    if (!k) continue;
    if (k->emit) {
      // The emitter must produce exactly E bits.
      if (k->emit(&d->stages[s], frame, F, out, E, ops ? ops->ctx : nullptr) != E) return 0;
    } else if (k->apply(&d->stages[s], frame + lay.stage_first[s], lay.stage_bits[s], ops ? ops->ctx : nullptr) != 0) {
      return 0;
    }
  }
  return E;
}

int frame_build(frame_desc* d) noexcept {
  if (!d || d->built) return -1;
  sig_frame_layout_t lay;
  // An empty frame cannot be built.
  if (frame_compute_layout(d, &lay) != 0 || lay.E == 0) return -1;
  sn::abuf<uint8_t> buf;
  if (!buf.alloc(lay.E)) return -1;
  if (frame_emit(d, sig_ccsds_tm_kernels(), buf.data(), lay.E) != lay.E) return -1;
  // The description is committed only after a full emit, so a failure leaves it unbuilt and still
  // open to appends.
  d->layout = lay;
  d->bits = std::move(buf);
  d->nbits = lay.E;
  d->built = true;
  return 0;
}

size_t frame_bits(const frame_desc* d, uint64_t n, uint8_t* out, size_t cap) noexcept {
  if (!d || !d->built || d->nbits == 0 || !out) return 0;
  // With nbits 100, cap 250 and n 5: fit is 2, k is 2, and 200 bits are written.
  const uint64_t fit = cap / d->nbits;
  const uint64_t k = n < fit ? n : fit;
  for (uint64_t i = 0; i < k; ++i) std::memcpy(out + i * d->nbits, d->bits.data(), d->nbits);
  return size_t(k * d->nbits);
}

uint64_t frame_field_off(const frame_desc* d, uint64_t i) noexcept {
  // Before build the stored layout is all zeros, so every query returns 0.
  return i < SIG_FRAME_MAX_FIELDS ? d->layout.field_off[i] : 0;
}
uint64_t frame_field_bits(const frame_desc* d, uint64_t i) noexcept {
  return i < SIG_FRAME_MAX_FIELDS ? d->layout.field_bits[i] : 0;
}
uint64_t frame_stage_first(const frame_desc* d, uint64_t i) noexcept {
  return i < SIG_FRAME_MAX_STAGES ? d->layout.stage_first[i] : 0;
}
uint64_t frame_stage_bits(const frame_desc* d, uint64_t i) noexcept {
  return i < SIG_FRAME_MAX_STAGES ? d->layout.stage_bits[i] : 0;
}
uint32_t frame_n_fields(const frame_desc* d) noexcept { return d->n_fields; }
uint32_t frame_n_stages(const frame_desc* d) noexcept { return d->n_stages; }
uint64_t frame_nbits(const frame_desc* d) noexcept { return d->nbits; }
sig_frame_layout4_t frame_layout4(const frame_desc* d) noexcept { return d->layout4; }
frame_rx_counts_t frame_rx_counts(const frame_desc* d) noexcept {
  return {d->rx_checked, d->rx_units, d->rx_ok, d->rx_symbols};
}

// ---------------------------------------------------------------------------------------
// Receive side

int frame_undo(const frame_desc* d, const sig_kernel_table_t* ops, uint8_t* bits, frame_undo_result_t* res) noexcept {
  frame_undo_result_t r = {};
  sig_frame_layout_t lay;
  if (!d || frame_compute_layout(d, &lay) != 0) {
    if (res) *res = r;
    return -1;
  }
  r.stages = d->n_stages;
  bool passed = true;
  // s-- > 0 visits n_stages - 1 down to 0 without unsigned wrap-around.
  for (uint32_t s = d->n_stages; s-- > 0;) {
    if (lay.stage_bits[s] == 0) continue;
    const sig_stage_t& st = d->stages[s];
    const sig_stage_ops_t* k = sig_stage_find(ops, st.kind);
    // A stage without an undo is skipped and does not count as checked.
    if (!k || !k->undo) continue;
    sig_stage_result_t sr = {};
    if (k->undo(&st, bits + lay.stage_first[s], lay.stage_bits[s], &sr, ops ? ops->ctx : nullptr) != 0) {
      if (res) *res = r;
      return -1;
    }
    // The checked flag is what aggregate uses to pick stages to sum.
    sr.checked = 1;
    r.st[s] = sr;
    ++r.checked;
    if (sr.ok != sr.units) passed = false;
  }
  if (res) *res = r;
  // Nothing reversed counts as failure, even though no kernel refused.
  if (r.checked == 0) return -1;
  return passed ? 1 : 0;
}

namespace {
frame_check_t aggregate(const frame_undo_result_t& r, int rc) {
  frame_check_t c = {};
  // A failed undo gives all zeros, passed included.
  if (rc < 0) return c;
  c.passed = rc == 1;
  c.stages = r.stages;
  c.checked = r.checked;
  for (uint32_t s = 0; s < SIG_FRAME_MAX_STAGES; ++s) {
    if (!r.st[s].checked) continue;
    c.units += r.st[s].units;
    c.ok += r.st[s].ok;
    c.corrected += r.st[s].corrected;
    c.symbols += r.st[s].symbols;
  }
  return c;
}
}  // namespace

size_t frame_deframe(frame_desc* d, const uint8_t* rx, size_t rx_len, uint8_t* out, size_t out_cap) noexcept {
  const uint64_t F = d->layout.F;
  clear_readbacks(d);
  // The stored layout is read, so an unbuilt description has F = 0 and returns 0. The read-backs
  // were already cleared, so any early return leaves them zero.
  if (F < 1 || rx_len < F || out_cap < F || !rx || !out) return 0;
  // out may be the received buffer itself (repair in place) or overlap it.
  std::memmove(out, rx, F);
  frame_undo_result_t r;
  const int rc = frame_undo(d, sig_ccsds_tm_kernels(), out, &r);
  // When the undo fails, the read-backs stay at the zeros set above.
  if (rc >= 0) {
    const frame_check_t c = aggregate(r, rc);
    d->rx_checked = c.checked;
    d->rx_units = c.units;
    d->rx_ok = c.ok;
    d->rx_symbols = c.symbols;
  }
  return size_t(F);
}

// The output needs F bits, not nbits, since an emitting stage can make nbits larger than F.
size_t frame_deframe_max_out(const frame_desc* d) noexcept { return size_t(d->layout.F); }

frame_check_t frame_check(const frame_desc* d, const uint8_t* rx, size_t rx_len) noexcept {
  const uint64_t F = d->layout.F;
  if (F == 0 || rx_len < F || !rx) return {};
  sn::abuf<uint8_t> copy;
  // The undo runs on a private copy so that rx is left untouched.
  if (!copy.alloc(F)) return {};
  std::memcpy(copy.data(), rx, F);
  frame_undo_result_t r;
  const int rc = frame_undo(d, sig_ccsds_tm_kernels(), copy.data(), &r);
  return aggregate(r, rc);
}

int frame_crc_ok(const frame_desc* d, const uint8_t* rx, size_t rx_len) noexcept {
  sig_frame_layout_t lay;
  if (!d || frame_compute_layout(d, &lay) != 0) return -1;
  // A built description must be given its full emitted length; an unbuilt one only F.
  const uint64_t need = d->built ? d->nbits : lay.F;
  if (rx_len < need || !rx) return -1;
  for (uint32_t s = 0; s < d->n_stages; ++s) {
    const sig_stage_t& st = d->stages[s];
    if (!is_crc_stage(st) || lay.stage_bits[s] == 0) continue;
    const uint64_t span = lay.stage_bits[s], first = lay.stage_first[s];
    // The trailer is the last field of the stage's cover.
    const uint64_t t = lay.field_bits[st.first_field + st.n_fields - 1];
    if (t == 0 || t > span) return -1;
    // The span must lie inside what was received (an unbuilt description's F can exceed
    // the stored nbits it was checked against).
    if (first + span > rx_len) return -1;
    // For a 1016-bit span with a 16-bit trailer, the CRC runs over the first 1000 bits and is
    // compared with the last 16 bits read most significant first.
    const uint16_t crc = crc16_bits(rx + first, size_t(span - t));
    uint64_t v = 0;
    for (uint64_t i = 0; i < t; ++i) v = (v << 1) | (rx[first + span - t + i] & 1u);
    // Only the first CRC stage with a non-empty span is judged; later ones are ignored.
    return v == crc ? 1 : 0;
  }
  return -1;
}
