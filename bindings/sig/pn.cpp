/*
 * Exposes the core pn register as a Python type whose generate, generate_max_out and reset come
 * from chip_generator over the pn_* functions. The constructor parses four optional arguments,
 * turns the lfsr string into a register kind, fills in a default polynomial, and hands pn_create's
 * result to set_core.
 */
#include "sig/pn.hpp"

#include "generator.hpp"
#include "types.hpp"

namespace {

struct PnType : chip_generator<PnType, pn, pn_generate, pn_max_out, pn_reset> {
  using core = pn;
  static constexpr const char* name = "sig.PN";
  static constexpr const char* doc =
      "PN(poly=0, seed=0, length=0, lfsr=\"galois\")\n--\n\n"
      "Linear-feedback shift register emitting chips as uint8 0/1. `poly` is the Galois\n"
      "polynomial (0 with length >= 2 takes mls_poly(length)); `seed` must be non-zero;\n"
      "`length` is 1..64; `lfsr` is \"galois\" or \"fibonacci\" (taps derived from the same\n"
      "polynomial).";
  static constexpr const char* reset_doc =
      "reset($self, /)\n--\n\nReload the seed: the sequence restarts at chip 0. Returns None.";
  SN_CORE_STATE(pn)

  static int init(PyObject* self, PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"poly", "seed", "length", "lfsr", nullptr};
    unsigned long long poly = 0, seed = 0;
    unsigned long length = 0;
    const char* lfsr = "galois";
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|KKks", const_cast<char**>(kwlist), &poly, &seed, &length, &lfsr))
      return -1;
    // parse_choice gives the list index, so 0 is Galois and 1 is Fibonacci. A negative result ends
    // init with -1.
    const int kind = sn::py::parse_choice("lfsr", lfsr, {"galois", "fibonacci"});
    if (kind < 0) return -1;
    // Only a zero poly with length 2 or more is replaced. PN(length=7) thus asks for
    // sig_synth_mls_poly(7), while PN() passes poly 0 and length 0 straight to pn_create.
    if (poly == 0 && length >= 2) poly = sig_synth_mls_poly(uint32_t(length));
    return sn::py::set_core<PnType>(
        self, pn_create(poly, seed, uint32_t(length), kind == 1 ? PN_FIBONACCI : PN_GALOIS), "pn_create");
  }
};

}  // namespace

PyTypeObject* pn_type() { return sn::py::type_of<PnType>(); }
