#include "sig/pn.hpp"
#include "types.hpp"

namespace {

struct PnType {
  using core = pn;
  static constexpr const char* name = "sig.PN";
  static constexpr const char* doc =
      "PN(poly=0, seed=0, length=0, lfsr=\"galois\")\n\n"
      "Linear-feedback shift register emitting chips as uint8 0/1. `poly` is the Galois\n"
      "polynomial (0 with length >= 2 takes mls_poly(length)); `seed` must be non-zero;\n"
      "`length` is 1..64; `lfsr` is \"galois\" or \"fibonacci\" (taps derived from the same\n"
      "polynomial).";
  SN_CORE_STATE(pn)

  static int init(PyObject* self, PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"poly", "seed", "length", "lfsr", nullptr};
    unsigned long long poly = 0, seed = 0;
    unsigned long length = 0;
    const char* lfsr = "galois";
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|KKks", const_cast<char**>(kwlist), &poly, &seed, &length, &lfsr))
      return -1;
    const int kind = sn::py::parse_choice("lfsr", lfsr, {"galois", "fibonacci"});
    if (kind < 0) return -1;
    if (poly == 0 && length >= 2) poly = sig_synth_mls_poly(uint32_t(length));
    return sn::py::set_core<PnType>(
        self, pn_create(poly, seed, uint32_t(length), kind == 1 ? PN_FIBONACCI : PN_GALOIS), "pn_create");
  }

  static PyObject* generate(pn* p, PyObject* args, PyObject* kw) {
    Py_ssize_t count;
    PyObject* out;
    if (!sn::py::parse_count_out(args, kw, &count, &out)) return nullptr;
    return sn::py::out_bounded<uint8_t, uint8_t>(out, size_t(count), pn_max_out(p), false, nullptr,
                                                 [&](uint8_t* y, size_t cap) { return pn_generate(p, size_t(count), y, cap); });
  }
  static size_t max_out(pn* p) { return pn_max_out(p); }

  static inline PyMethodDef methods[] = {
      SN_KW(PnType, "generate", generate,
            "generate(count=1, out=None)\n\nThe next `count` chips as uint8 0/1 (into the front of `out` when given)."),
      SN_CALL(PnType, "generate_max_out", max_out, "Core bound on chips per call: 0, no bound."),
      SN_CALL(PnType, "reset", pn_reset, "Reload the seed: the sequence restarts at chip 0."),
      {},
  };
};

}  // namespace

PyTypeObject* pn_type() { return sn::py::type_of<PnType>(); }
