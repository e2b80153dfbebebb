#include "sig/gold.hpp"
#include "types.hpp"

namespace {

struct GoldType {
  using core = gold;
  static constexpr const char* name = "sig.Gold";
  static constexpr const char* doc =
      "Gold(taps_a=934, seed_a=350, taps_b=567, seed_b=73, length=10)\n\n"
      "Gold code generator: two Fibonacci registers in lock-step, each chip the XOR of their\n"
      "top stages, emitted as uint8 0/1. The defaults are the CCSDS command-link pair with\n"
      "the Register A seed of code 365; `seed_a` selects the family member.";
  SN_CORE_STATE(gold)

  static int init(PyObject* self, PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"taps_a", "seed_a", "taps_b", "seed_b", "length", nullptr};
    unsigned long long taps_a = GOLD_DEFAULT_TAPS_A, seed_a = GOLD_DEFAULT_SEED_A;
    unsigned long long taps_b = GOLD_DEFAULT_TAPS_B, seed_b = GOLD_DEFAULT_SEED_B;
    unsigned long length = GOLD_DEFAULT_LENGTH;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|KKKKk", const_cast<char**>(kwlist), &taps_a, &seed_a, &taps_b,
                                     &seed_b, &length))
      return -1;
    return sn::py::set_core<GoldType>(self, gold_create(taps_a, seed_a, taps_b, seed_b, uint32_t(length)),
                                      "gold_create");
  }

  static PyObject* generate(gold* g, PyObject* args, PyObject* kw) {
    Py_ssize_t count;
    PyObject* out;
    if (!sn::py::parse_count_out(args, kw, &count, &out)) return nullptr;
    return sn::py::out_bounded<uint8_t, uint8_t>(
        out, size_t(count), gold_max_out(g), false, nullptr,
        [&](uint8_t* y, size_t cap) { return gold_generate(g, size_t(count), y, cap); });
  }
  static size_t max_out(gold* g) { return gold_max_out(g); }

  static inline PyMethodDef methods[] = {
      SN_KW(GoldType, "generate", generate,
            "generate(count=1, out=None)\n\nThe next `count` chips as uint8 0/1 (into the front of `out` when given)."),
      SN_CALL(GoldType, "generate_max_out", max_out, "Core bound on chips per call: 0, no bound."),
      SN_CALL(GoldType, "reset", gold_reset, "Reload both seeds: the code restarts at chip 0."),
      {},
  };
};

}  // namespace

PyTypeObject* gold_type() { return sn::py::type_of<GoldType>(); }
