// Frame and FrameDesc (one description read by both ends of a link) and the two record
// types they return, FrameLayout and FrameCheck.
#include "sig/frame.hpp"

#include "types.hpp"

namespace {

using sn::py::array_in;

// ---------------------------------------------------------------------------------------
// Record types, made once and kept here; the module registers them.

PyTypeObject* g_layout_type = nullptr;
// Both record types start null and are created on first need by ensure_records. Once created they
// are kept for the life of the process and shared by Frame and FrameDesc objects alike.
PyTypeObject* g_check_type = nullptr;

// The order of these entries must match the order of the array that layout() builds, because
// make_record fills slots by position. The null pair ends the list.
PyStructSequence_Field layout_fields[] = {
    {"preamble_off", "offset of the preamble in bits"},
    {"preamble_bits", "preamble length in bits (all repetitions)"},
    {"sync_off", "offset of the sync word"},
    {"sync_bits", "sync word length"},
    {"payload_off", "offset of the payload"},
    {"payload_bits", "payload length"},
    {"crc_off", "offset of the CRC trailer"},
    {"crc_bits", "16, or 0 without a CRC or with an empty payload"},
    {"total_bits", "frame length"},
    {nullptr, nullptr},
};
// The final 9 is the number of visible fields. It must equal the count that layout() passes to
// make_record, or slots are left unset or written past the end.
PyStructSequence_Desc layout_desc = {
    "sarnic.sig.FrameLayout",
    "Where each field lands, in bits from the start of the frame. The offsets a receiver needs to slice a "
    "capture -- computed once, by the same code the generator laid the frame out with.",
    layout_fields, 9};

// These entries are positional too. Their order must match the seven-value array that check()
// builds from frame_check_t.
PyStructSequence_Field check_fields[] = {
    {"passed", "1 when every reversed stage came out good; 0 otherwise or when nothing was reversed"},
    {"stages", "stages in the description (0 when nothing was reversed)"},
    {"checked", "stages reversed"},
    {"units", "checks performed: one per CRC, per Reed-Solomon codeword, per randomiser or interleaver"},
    {"ok", "checks that came out good, clean or repaired"},
    {"corrected", "checks that needed and received repair"},
    {"symbols", "symbol errors repaired across the frame"},
    {nullptr, nullptr},
};
PyStructSequence_Desc check_desc = {
    "sarnic.sig.FrameCheck",
    "What checking one received frame found. `ok == units` is the verdict; `symbols` is what it cost, which is "
    "margin being spent and is visible before it is lost.",
    check_fields, 7};

// The two types are created lazily and independently. If the layout type succeeds and the check
// type fails, the layout type is kept and the next call retries only the check type. A false
// return leaves the Python error from PyStructSequence_NewType in place, so callers just return
// null.
bool ensure_records() {
  if (!g_layout_type) {
    g_layout_type = PyStructSequence_NewType(&layout_desc);
    if (!g_layout_type) return false;
  }
  if (!g_check_type) {
    g_check_type = PyStructSequence_NewType(&check_desc);
    if (!g_check_type) return false;
  }
  return true;
}

// This copies the first n values into the record as Python ints, by position. If any int cannot be
// made, the half-filled record is released and null is returned with the error set. n must be the
// field count of tp.
PyObject* make_record(PyTypeObject* tp, const uint64_t* v, int n) {
  PyObject* r = PyStructSequence_New(tp);
  if (!r) return nullptr;
  for (int i = 0; i < n; ++i) {
    PyObject* x = PyLong_FromUnsignedLongLong(v[i]);
    if (!x) {
      Py_DECREF(r);
      return nullptr;
    }
    PyStructSequence_SET_ITEM(r, i, x);
  }
  return r;
}

// ---------------------------------------------------------------------------------------
// Construction

const char* const kGeometryError =
    "frame geometry is empty or a field is unbuildable (a literal with no array, or a generated field with no "
    "register width)";

// The result is the position of s in this list, so literal is 0 and dotted is 3. to_seq passes
// that number straight to the core as the sequence kind. A negative result means the name was
// refused, and the caller returns null.
int parse_kind(const char* param, const char* s) {
  return sn::py::parse_choice(param, s, {"literal", "pn", "gold", "dotted"});
}
// Here galois is 0 and fibonacci is 1. The order is the number the core receives as the register
// style.
int parse_lfsr(const char* param, const char* s) { return sn::py::parse_choice(param, s, {"galois", "fibonacci"}); }

// This holds the options of one of the three fields as they come out of argument parsing. The
// defaults match the signature text in SN_FRAME_SIGNATURE. kind and lfsr are the raw strings;
// kind_v and lfsr_v hold their parsed positions and are only meaningful after construct has set
// them.
struct seq_args {
  const char* kind = "literal";
  unsigned long long nbits = 0, poly = 0, seed = 0;
  unsigned long reg_bits = 0;
  const char* lfsr = "galois";
  unsigned long long taps_a = 0, seed_a = 0, taps_b = 0, seed_b = 0;
  int kind_v = 0, lfsr_v = 0;

  // A literal takes its length from the array and ignores nbits. The generated kinds take nbits
  // instead. For example, a literal array of 8 bits gives len 8 even when nbits is 64. lit points
  // into a, so a must still be alive when the core reads the result.
  sig_seq_t to_seq(const array_in<uint8_t>& a) const {
    sig_seq_t s{};
    s.kind = uint32_t(kind_v);
    s.lit = a.data();
    s.len = kind_v == SIG_SEQ_LITERAL ? a.size() : nbits;
    s.poly = poly;
    s.seed = seed;
    s.reg_bits = uint32_t(reg_bits);
    s.lfsr = uint32_t(lfsr_v);
    s.taps_a = taps_a;
    s.seed_a = seed_a;
    s.taps_b = taps_b;
    s.seed_b = seed_b;
    return s;
  }
};

// Parses the constructor and builds the core object with `create`; null with an exception.
frame_desc* construct(PyObject* args, PyObject* kw, frame_desc* (*create)(const sig_frame_t*)) {
  // The format string and the address list follow this exact order, 35 keywords in all.
  // preamble_reps parses into the local reps rather than into p, because only the preamble
  // repeats. Adding a keyword means changing all three lists together.
  static const char* kwlist[] = {
      "preamble", "sync", "payload",
      "preamble_kind", "preamble_nbits", "preamble_reps", "preamble_poly", "preamble_seed", "preamble_reg_bits",
      "preamble_lfsr", "preamble_taps_a", "preamble_seed_a", "preamble_taps_b", "preamble_seed_b",
      "sync_kind", "sync_nbits", "sync_poly", "sync_seed", "sync_reg_bits", "sync_lfsr", "sync_taps_a",
      "sync_seed_a", "sync_taps_b", "sync_seed_b",
      "payload_kind", "payload_nbits", "payload_poly", "payload_seed", "payload_reg_bits", "payload_lfsr",
      "payload_taps_a", "payload_seed_a", "payload_taps_b", "payload_seed_b",
      "crc", nullptr};
  PyObject *o_pre, *o_sync, *o_pay;
  seq_args p, s, y;
  unsigned long long reps = 0;
  const char* crc = "none";
  if (!PyArg_ParseTupleAndKeywords(
          args, kw, "OOO|sKKKKksKKKKsKKKksKKKKsKKKksKKKKs", const_cast<char**>(kwlist), &o_pre, &o_sync, &o_pay,
          &p.kind, &p.nbits, &reps, &p.poly, &p.seed, &p.reg_bits, &p.lfsr, &p.taps_a, &p.seed_a, &p.taps_b,
          &p.seed_b, &s.kind, &s.nbits, &s.poly, &s.seed, &s.reg_bits, &s.lfsr, &s.taps_a, &s.seed_a, &s.taps_b,
          &s.seed_b, &y.kind, &y.nbits, &y.poly, &y.seed, &y.reg_bits, &y.lfsr, &y.taps_a, &y.seed_a, &y.taps_b,
          &y.seed_b, &crc))
    return nullptr;
  // Every name is validated before any array is converted. A misspelt kind therefore fails without
  // the cost of converting three arrays.
  if ((p.kind_v = parse_kind("preamble_kind", p.kind)) < 0) return nullptr;
  if ((p.lfsr_v = parse_lfsr("preamble_lfsr", p.lfsr)) < 0) return nullptr;
  if ((s.kind_v = parse_kind("sync_kind", s.kind)) < 0) return nullptr;
  if ((s.lfsr_v = parse_lfsr("sync_lfsr", s.lfsr)) < 0) return nullptr;
  if ((y.kind_v = parse_kind("payload_kind", y.kind)) < 0) return nullptr;
  if ((y.lfsr_v = parse_lfsr("payload_lfsr", y.lfsr)) < 0) return nullptr;
  const int crc_v = sn::py::parse_choice("crc", crc, {"none", "crc16"});
  if (crc_v < 0) return nullptr;
  array_in<uint8_t> a_pre, a_sync, a_pay;
  // a_pre, a_sync and a_pay must outlive the call to create below, because each sig_seq_t keeps a
  // borrowed pointer into its array.
  if (!a_pre.convert(o_pre) || !a_sync.convert(o_sync) || !a_pay.convert(o_pay)) return nullptr;
  // Zero-initialising the struct leaves every member that is not set below at zero.
  sig_frame_t cfg{};
  cfg.preamble = p.to_seq(a_pre);
  cfg.sync = s.to_seq(a_sync);
  cfg.payload = y.to_seq(a_pay);
  cfg.preamble_reps = reps;
  cfg.crc = uint32_t(crc_v);
  // The core reports a refused geometry only by returning null. The ValueError is raised here with
  // the shared message, so Python always sees an exception on failure.
  frame_desc* d = create(&cfg);
  if (!d) PyErr_SetString(PyExc_ValueError, kGeometryError);
  return d;
}

// ---------------------------------------------------------------------------------------
// Methods shared by both types (they act on the same core record)

PyObject* refuse(const char* what, int rc) { return sn::py::raise_rc(what, rc); }

// The field's kind and register style are matched by hand here, not through parse_choice. They use
// the same lists and orders as parse_kind and parse_lfsr, so the same name yields the same number.
// A non-negative rc from the core is the new field's index and is returned as an int.
PyObject* add_field(frame_desc* d, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"lit", "kind", "gen_len", "reps", "poly", "seed", "reg_bits", "lfsr", "taps_a",
                                 "seed_a", "taps_b", "seed_b", "derived_by", "derived_bits", nullptr};
  PyObject* o_lit;
  const char *kind = "literal", *lfsr = "galois";
  unsigned long long gen_len = 0, reps = 0, poly = 0, seed = 0, taps_a = 0, seed_a = 0, taps_b = 0, seed_b = 0,
                     derived_bits = 0;
  unsigned long reg_bits = 0, derived_by = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "O|sKKKKksKKKKkK", const_cast<char**>(kwlist), &o_lit, &kind, &gen_len,
                                   &reps, &poly, &seed, &reg_bits, &lfsr, &taps_a, &seed_a, &taps_b, &seed_b,
                                   &derived_by, &derived_bits))
    return nullptr;
  // -1 marks "no match yet"; either value still at -1 after matching means the name was not
  // recognised.
  int kind_v = -1, lfsr_v = -1;
  {
    const char* kinds[] = {"literal", "pn", "gold", "dotted"};
    for (int i = 0; i < 4; ++i)
      if (std::strcmp(kind, kinds[i]) == 0) kind_v = i;
  }
  if (kind_v < 0) {
    PyErr_Format(PyExc_ValueError, "invalid kind '%s' (choices: literal, pn, gold, dotted)", kind);
    return nullptr;
  }
  if (std::strcmp(lfsr, "galois") == 0) lfsr_v = 0;
  else if (std::strcmp(lfsr, "fibonacci") == 0) lfsr_v = 1;
  else {
    PyErr_Format(PyExc_ValueError, "invalid lfsr '%s' (choices: galois, fibonacci)", lfsr);
    return nullptr;
  }
  array_in<uint8_t> lit;
  if (!lit.convert(o_lit)) return nullptr;
  // reg_bits and derived_by are narrowed to 32 bits on the way in. All other numbers pass through
  // at 64 bits.
  const int rc = frame_add_field(d, lit.data(), lit.size(), uint32_t(kind_v), gen_len, reps, poly, seed,
                                 uint32_t(reg_bits), uint32_t(lfsr_v), taps_a, seed_a, taps_b, seed_b,
                                 uint32_t(derived_by), derived_bits);
  if (rc < 0)
    return refuse("cannot append a field: the description is full, already built, or the literal could not be copied",
                  rc);
  return PyLong_FromLong(rc);
}

// Every argument is optional and defaults to zero. kind is a plain integer handed to the core, not
// a name. The core's non-negative return is the stage index.
PyObject* add_stage(frame_desc* d, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"kind", "first_field", "n_fields", "depth", "emit_num", "emit_den", "unit_bits",
                                 nullptr};
  int kind = 0;
  unsigned long first = 0, n = 0, depth = 0, num = 0, den = 0, unit = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "|ikkkkkk", const_cast<char**>(kwlist), &kind, &first, &n, &depth, &num,
                                   &den, &unit))
    return nullptr;
  const int rc = frame_add_stage(d, uint32_t(kind), uint32_t(first), uint32_t(n), uint32_t(depth), uint32_t(num),
                                 uint32_t(den), uint32_t(unit));
  if (rc < 0) return refuse("cannot append a stage: the description is full or already built", rc);
  return PyLong_FromLong(rc);
}

// The core's result is returned unchanged. The docstring gives -1 as "no field carries that name",
// so that case raises nothing.
PyObject* field_index(frame_desc* d, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"name", nullptr};
  const char* name;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "s", const_cast<char**>(kwlist), &name)) return nullptr;
  return PyLong_FromLong(frame_field_index(d, name));
}

// Per the docstring, only the first 15 characters of the name are kept. Two names that share those
// characters may therefore be reported as duplicates.
PyObject* name_field(frame_desc* d, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"index", "name", nullptr};
  unsigned long index;
  const char* name;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "ks", const_cast<char**>(kwlist), &index, &name)) return nullptr;
  const int rc = frame_name_field(d, uint32_t(index), name);
  if (rc < 0)
    return refuse("cannot name a field: the index is out of range, another field already carries the name, or the "
                  "frame is already built",
                  rc);
  Py_RETURN_NONE;
}

// Per the docstring, each hex digit becomes 4 bits, so "A5" makes an 8-bit literal. reps defaults
// to 0, as in the other add_* methods.
PyObject* add_hex(frame_desc* d, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"name", "hex", "reps", nullptr};
  const char *name, *hex;
  unsigned long long reps = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "ss|K", const_cast<char**>(kwlist), &name, &hex, &reps)) return nullptr;
  const int rc = frame_add_hex(d, name, hex, reps);
  if (rc < 0)
    return refuse("cannot append a hex field: the description is full, already built, or the digits could not be "
                  "expanded",
                  rc);
  return PyLong_FromLong(rc);
}

// value and bits are both required. The core refuses a value wider than bits, per the message
// below.
PyObject* add_value(frame_desc* d, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"name", "value", "bits", "reps", nullptr};
  const char* name;
  unsigned long long value, reps = 0;
  unsigned long bits;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "sKk|K", const_cast<char**>(kwlist), &name, &value, &bits, &reps))
    return nullptr;
  const int rc = frame_add_value(d, name, value, uint32_t(bits), reps);
  if (rc < 0)
    return refuse("cannot append a value field: the description is full, already built, or the value does not fit "
                  "the declared width",
                  rc);
  return PyLong_FromLong(rc);
}

// Only the field's name and length are given here. The stage that produces the field is wired
// later, through add_stage_over.
PyObject* add_derived(frame_desc* d, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"name", "bits", nullptr};
  const char* name;
  unsigned long long bits;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "sK", const_cast<char**>(kwlist), &name, &bits)) return nullptr;
  const int rc = frame_add_derived(d, name, bits);
  if (rc < 0) return refuse("cannot append a derived field: the description is full or already built", rc);
  return PyLong_FromLong(rc);
}

// The stage is given by field names, not indices. The core resolves first and last and refuses a
// name it lacks or a last that comes before first.
PyObject* add_stage_over(frame_desc* d, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"kind", "first", "last", "depth", "unit_bits", nullptr};
  int kind;
  const char *first, *last;
  unsigned long depth = 0, unit = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "iss|kk", const_cast<char**>(kwlist), &kind, &first, &last, &depth,
                                   &unit))
    return nullptr;
  const int rc = frame_add_stage_over(d, uint32_t(kind), first, last, uint32_t(depth), uint32_t(unit));
  if (rc < 0)
    return refuse("cannot append a stage: the description is full, already built, or names a field the description "
                  "does not carry (and `last` must not precede `first`)",
                  rc);
  return PyLong_FromLong(rc);
}

// Build takes no arguments. Per the refusal text, a second call fails rather than rebuilding.
PyObject* build(frame_desc* d) {
  const int rc = frame_build(d);
  if (rc < 0)
    return refuse("cannot build: the description is empty, unbuildable, names a stage no kernel here covers, or was "
                  "already built",
                  rc);
  Py_RETURN_NONE;
}

// count * nbits, saturated so an absurd count asks NumPy for an impossible array instead
// of wrapping round to a small one.
uint64_t bits_bound(const frame_desc* d, uint64_t count) {
  uint64_t r;
  // For example, an nbits of 1000 and a count of 2^60 overflow 64 bits. The bound becomes
  // UINT64_MAX rather than a small wrapped product.
  if (__builtin_mul_overflow(count, frame_nbits(d), &r)) return UINT64_MAX;
  return r;
}

// The output capacity is count times one frame's length, and the core fills it through the
// callback. A count so large that the bound exceeds Py_ssize_t raises MemoryError before any
// allocation or out view is attempted.
PyObject* bits(frame_desc* d, PyObject* args, PyObject* kw) {
  Py_ssize_t count;
  PyObject* out;
  if (!sn::py::parse_count_out(args, kw, &count, &out)) return nullptr;
  const uint64_t cap = bits_bound(d, uint64_t(count));
  if (cap > uint64_t(PY_SSIZE_T_MAX)) return PyErr_NoMemory();
  return sn::py::out_bounded<uint8_t, uint8_t>(out, 0, size_t(cap), true, nullptr, [&](uint8_t* y, size_t c) {
    return frame_bits(d, uint64_t(count), y, c);
  });
}

// The mask conversion wraps negative or oversized ints modulo 2^64 instead of raising, so passing
// -1 asks about 2^64-1 copies. The -1 plus PyErr_Occurred test separates a real error, such as a
// non-int argument, from that wrapped value.
PyObject* bits_max_out(frame_desc* d, PyObject* arg) {
  const unsigned long long n = PyLong_AsUnsignedLongLongMask(arg);
  if (n == (unsigned long long)-1 && PyErr_Occurred()) return nullptr;
  return PyLong_FromUnsignedLongLong(bits_bound(d, n));
}

// ensure_records runs first, so a failure to create the type returns null before the core is
// queried. The nine values are listed in the order of layout_fields.
PyObject* layout(frame_desc* d) {
  if (!ensure_records()) return nullptr;
  const sig_frame_layout4_t L = frame_layout4(d);
  const uint64_t v[9] = {L.preamble_off, L.preamble_bits, L.sync_off,  L.sync_bits, L.payload_off,
                         L.payload_bits, L.crc_off,       L.crc_bits,  L.total_bits};
  return make_record(g_layout_type, v, 9);
}

// One template serves four index queries. F is chosen in the method table, and each query returns
// the core's 64-bit answer for index i unchanged.
template <uint64_t (*F)(const frame_desc*, uint64_t)>
PyObject* layout_query(frame_desc* d, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"i", nullptr};
  unsigned long long i;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "K", const_cast<char**>(kwlist), &i)) return nullptr;
  return PyLong_FromUnsignedLongLong(F(d, i));
}

// These are plain counts, exposed as zero-argument methods through SN_CALL rather than as
// properties.
uint32_t n_fields(frame_desc* d) { return frame_n_fields(d); }
uint32_t n_stages(frame_desc* d) { return frame_n_stages(d); }

// out defaults to None. The output capacity is always one frame, from frame_deframe_max_out,
// however long rx_bits is. The core also updates the counts that the rx_* getters read.
PyObject* deframe(frame_desc* d, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"rx_bits", "out", nullptr};
  PyObject *o_rx, *out = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "O|O", const_cast<char**>(kwlist), &o_rx, &out)) return nullptr;
  array_in<uint8_t> rx;
  if (!rx.convert(o_rx)) return nullptr;
  // One frame at most, whatever the received length.
  return sn::py::out_capacity<uint8_t>(out, frame_deframe_max_out(d), false, &rx, [&](uint8_t* y, size_t cap) {
    return frame_deframe(d, rx.data(), rx.size(), y, cap);
  });
}

// Only the argument's type is checked; its value plays no part in the result.
PyObject* deframe_max_out(frame_desc* d, PyObject* arg) {
  // The received length does not change the bound: one frame.
  if (!PyLong_Check(arg)) {
    PyErr_SetString(PyExc_TypeError, "deframe_max_out expects an int");
    return nullptr;
  }
  return PyLong_FromSize_t(frame_deframe_max_out(d));
}

// The record types are ensured before the input is converted, so a type-creation failure costs no
// conversion. The method table registers check as shared, which the docstring describes as several
// threads checking one object at once.
PyObject* check(frame_desc* d, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"rx_bits", nullptr};
  PyObject* o_rx;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "O", const_cast<char**>(kwlist), &o_rx)) return nullptr;
  if (!ensure_records()) return nullptr;
  array_in<uint8_t> rx;
  if (!rx.convert(o_rx)) return nullptr;
  const frame_check_t c = sn::py::call_core(true, [&] { return frame_check(d, rx.data(), rx.size()); });
  // The converted input is dropped as soon as the core is done with it, before the result record
  // is built.
  rx.drop();
  // These values are in the order of check_fields, which make_record relies on.
  const uint64_t v[7] = {c.passed, c.stages, c.checked, c.units, c.ok, c.corrected, c.symbols};
  return make_record(g_check_type, v, 7);
}

// The core's int is returned as is: 1 for a match, 0 for a mismatch, and, per the docstring, -1
// when there is no CRC or the input is too short.
PyObject* crc_ok(frame_desc* d, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"rx_bits", nullptr};
  PyObject* o_rx;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "O", const_cast<char**>(kwlist), &o_rx)) return nullptr;
  array_in<uint8_t> rx;
  if (!rx.convert(o_rx)) return nullptr;
  return PyLong_FromLong(frame_crc_ok(d, rx.data(), rx.size()));
}

uint64_t nbits(frame_desc* d) { return frame_nbits(d); }
// Each rx_* getter queries frame_rx_counts afresh. All four reflect whatever the last deframe left
// in the core record.
uint64_t rx_ok(frame_desc* d) { return frame_rx_counts(d).ok; }
uint64_t rx_units(frame_desc* d) { return frame_rx_counts(d).units; }
uint64_t rx_checked(frame_desc* d) { return frame_rx_counts(d).checked; }
uint64_t rx_symbols(frame_desc* d) { return frame_rx_counts(d).symbols; }

// Frame and FrameDesc are one handle type over the same core record, built from the same
// constructor arguments by a different create function: one template, two tags.
#define SN_FRAME_SIGNATURE                                                                                    \
  "(preamble, sync, payload, preamble_kind=\"literal\", preamble_nbits=0, preamble_reps=0, preamble_poly=0, " \
  "preamble_seed=0, preamble_reg_bits=0, preamble_lfsr=\"galois\", preamble_taps_a=0, preamble_seed_a=0, "    \
  "preamble_taps_b=0, preamble_seed_b=0, sync_kind=\"literal\", sync_nbits=0, sync_poly=0, sync_seed=0, "     \
  "sync_reg_bits=0, sync_lfsr=\"galois\", sync_taps_a=0, sync_seed_a=0, sync_taps_b=0, sync_seed_b=0, "       \
  "payload_kind=\"literal\", payload_nbits=0, payload_poly=0, payload_seed=0, payload_reg_bits=0, "            \
  "payload_lfsr=\"galois\", payload_taps_a=0, payload_seed_a=0, payload_taps_b=0, payload_seed_b=0, "          \
  "crc=\"none\")\n--\n\n"

// Frame uses frame_create, which lays the frame out and builds it at construction. create_name is
// the name handed to set_core alongside the created handle.
struct FrameTag {
  static constexpr const char* name = "sig.Frame";
  static constexpr const char* doc =
      "Frame" SN_FRAME_SIGNATURE
      "A four-field frame [preamble x preamble_reps | sync | payload | CRC-16], laid out and built at "
      "construction. Literal fields take their bits from the arrays; generated fields (pn, gold, dotted) take "
      "*_nbits chips.";
  static constexpr frame_desc* (*create)(const sig_frame_t*) noexcept = &frame_create;
  static constexpr const char* create_name = "frame_create";
};

// FrameDesc shares the constructor arguments but uses frame_desc_create. Its fields and stages can
// be appended until build() is called.
struct FrameDescTag {
  static constexpr const char* name = "sig.FrameDesc";
  static constexpr const char* doc =
      "FrameDesc" SN_FRAME_SIGNATURE
      "An extendable frame description: the four-field configuration (when it has any bits) plus fields and "
      "stages appended with add_*; build() lays it out and materialises it.";
  static constexpr frame_desc* (*create)(const sig_frame_t*) noexcept = &frame_desc_create;
  static constexpr const char* create_name = "frame_desc_create";
};

// One wrapper template serves both types; the tag supplies the name, doc and create function. Both
// instantiations share every method, and destroy releases the core record through frame_destroy.
template <class Tag>
struct FrameLike {
  using T = FrameLike;
  using core = frame_desc;
  static constexpr const char* name = Tag::name;
  static constexpr const char* doc = Tag::doc;
  static void destroy(frame_desc* d) { frame_destroy(d); }
  // construct raises on any failure, so returning -1 here is enough to report it. On success the
  // new record is attached to self through set_core.
  static int init(PyObject* self, PyObject* args, PyObject* kw) {
    frame_desc* d = construct(args, kw, Tag::create);
    if (!d) return -1;
    return sn::py::set_core<FrameLike>(self, d, Tag::create_name);
  }

  // Both types expose the same table. On a Frame, which is already built, the add_* methods and
  // build reach the core's already-built refusal. The empty entry ends the table.
  static inline PyMethodDef methods[] = {
      SN_KW(T, "add_field", add_field,
            "add_field($self, lit, kind=\"literal\", gen_len=0, reps=0, poly=0, seed=0, reg_bits=0, "
            "lfsr=\"galois\", taps_a=0, seed_a=0, taps_b=0, seed_b=0, derived_by=0, derived_bits=0)\n--\n\n"
            "Append a field; returns its index (int). derived_by = producing stage + 1 makes a derived field of "
            "derived_bits bits."),
      SN_KW(T, "add_stage", add_stage,
            "add_stage($self, kind=0, first_field=0, n_fields=0, depth=0, emit_num=0, emit_den=0, unit_bits=0)\n"
            "--\n\nAppend a stage covering n_fields fields from first_field; returns its index (int)."),
      SN_KW(T, "field_index", field_index,
            "field_index($self, name)\n--\n\nIndex (int) of the first field named name, or -1."),
      SN_KW(T, "name_field", name_field,
            "name_field($self, index, name)\n--\n\nName a field (15 characters kept); returns None."),
      SN_KW(T, "add_hex", add_hex,
            "add_hex($self, name, hex, reps=0)\n--\n\nAppend a literal of 4 bits per hex digit; returns its index "
            "(int)."),
      SN_KW(T, "add_value", add_value,
            "add_value($self, name, value, bits, reps=0)\n--\n\nAppend the low `bits` bits of value, most "
            "significant first; returns the field's index (int)."),
      SN_KW(T, "add_derived", add_derived,
            "add_derived($self, name, bits)\n--\n\nAppend a named derived field of `bits` bits (add_stage_over wires "
            "its producer); returns its index (int)."),
      SN_KW(T, "add_stage_over", add_stage_over,
            "add_stage_over($self, kind, first, last, depth=0, unit_bits=0)\n--\n\nAppend a stage covering the "
            "named fields first..last; returns its index (int)."),
      SN_NOARGS(T, "build", build,
                "build($self, /)\n--\n\nLay the description out and materialise its bits; returns None."),
      SN_KW(T, "bits", bits,
            "bits($self, count=1, out=None)\n--\n\n`count` copies of the built frame as a uint8 array of bits "
            "(a view over the front of out when given)."),
      SN_O(T, "bits_max_out", bits_max_out,
           "bits_max_out($self, n, /)\n--\n\nThe bound on bits(n)'s output, in bits (int): n * nbits."),
      SN_NOARGS(T, "layout", layout,
                "layout($self, /)\n--\n\nThe FrameLayout (offsets and lengths in bits) of the four named fields; "
                "zeros for a free-form description."),
      SN_CALL(T, "n_fields", n_fields, "n_fields($self, /)\n--\n\nNumber of fields (int)."),
      SN_CALL(T, "n_stages", n_stages, "n_stages($self, /)\n--\n\nNumber of stages (int)."),
      SN_KW(T, "field_off", layout_query<frame_field_off>,
            "field_off($self, i)\n--\n\nOffset of field i from the frame start, in bits (int; 0 beyond the last)."),
      SN_KW(T, "field_bits", layout_query<frame_field_bits>,
            "field_bits($self, i)\n--\n\nLength of field i, in bits (int; 0 beyond the last)."),
      SN_KW(T, "stage_first", layout_query<frame_stage_first>,
            "stage_first($self, i)\n--\n\nFirst frame bit covered by stage i (int; 0 beyond the last)."),
      SN_KW(T, "stage_bits", layout_query<frame_stage_bits>,
            "stage_bits($self, i)\n--\n\nBits covered by stage i (int; 0 beyond the last)."),
      SN_KW(T, "deframe", deframe,
            "deframe($self, rx_bits, out=None)\n--\n\nReverse every reversible stage over the first frame of "
            "rx_bits; returns the corrected frame as a uint8 array of bits (a view over the front of out when "
            "given) and sets rx_ok, rx_units, rx_checked, rx_symbols."),
      SN_O(T, "deframe_max_out", deframe_max_out,
           "deframe_max_out($self, rx_bits_len, /)\n--\n\nThe bound on deframe's output, in bits (int): one frame "
           "length, whatever rx_bits_len."),
      SN_KW_SHARED(T, "check", check,
                   "check($self, rx_bits)\n--\n\nThe FrameCheck of the first frame of rx_bits (the input is not "
                   "changed). Several threads may check with one object at once."),
      SN_KW(T, "crc_ok", crc_ok,
            "crc_ok($self, rx_bits)\n--\n\n1 when the CRC trailer matches, 0 when not, -1 if there is none or the "
            "input is short (int)."),
      {},
  };
  // These are read-only properties. nbits is 0 until the frame is built, and the rx_* entries are
  // read from the counts left by the last deframe.
  static inline PyGetSetDef getset[] = {
      SN_GET(T, "nbits", nbits, "Bits of one built frame (emitted length); 0 unbuilt."),
      SN_GET(T, "rx_ok", rx_ok, "Checks that came out good in the last deframe."),
      SN_GET(T, "rx_units", rx_units, "Checks performed in the last deframe."),
      SN_GET(T, "rx_checked", rx_checked, "Stages reversed in the last deframe."),
      SN_GET(T, "rx_symbols", rx_symbols, "Symbol errors repaired in the last deframe."),
      {},
  };
};

#undef SN_FRAME_SIGNATURE

}  // namespace

// These entry points are exported for module setup. The record accessors return null with the
// creation error set when ensure_records fails.
bool frame_records_ready() { return ensure_records(); }
PyTypeObject* frame_type() { return sn::py::type_of<FrameLike<FrameTag>>(); }
PyTypeObject* frame_desc_type() { return sn::py::type_of<FrameLike<FrameDescTag>>(); }
PyTypeObject* frame_layout_type() { return ensure_records() ? g_layout_type : nullptr; }
PyTypeObject* frame_check_type() { return ensure_records() ? g_check_type : nullptr; }
