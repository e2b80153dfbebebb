/*
 * Exposes the core gold generator as a Python type. The chip_generator base supplies generate,
 * generate_max_out and reset over the gold_* functions, so this type adds only its name,
 * docstrings and a constructor. The constructor parses five optional integers and hands the result
 * of gold_create to set_core.
 */
#include "sig/gold.hpp"

#include "generator.hpp"
#include "types.hpp"

namespace {

struct GoldType : chip_generator<GoldType, gold, gold_generate, gold_max_out, gold_reset> {
  using core = gold;
  static constexpr const char* name = "sig.Gold";
  static constexpr const char* doc =
      "Gold(taps_a=934, seed_a=350, taps_b=567, seed_b=73, length=10)\n--\n\n"
      "Gold code generator: two Fibonacci registers in lock-step, each chip the XOR of their\n"
      "top stages, emitted as uint8 0/1. The defaults are the CCSDS command-link pair with\n"
      "the Register A seed of code 365; `seed_a` selects the family member.";
  static constexpr const char* reset_doc =
      "reset($self, /)\n--\n\nReload both seeds: the code restarts at chip 0. Returns None.";
  SN_CORE_STATE(gold)

  static int init(PyObject* self, PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"taps_a", "seed_a", "taps_b", "seed_b", "length", nullptr};
    unsigned long long taps_a = GOLD_DEFAULT_TAPS_A, seed_a = GOLD_DEFAULT_SEED_A;
    unsigned long long taps_b = GOLD_DEFAULT_TAPS_B, seed_b = GOLD_DEFAULT_SEED_B;
    unsigned long length = GOLD_DEFAULT_LENGTH;
    // All five arguments are optional (the leading |), so omitted ones keep the GOLD_DEFAULT_*
    // values set above. K and k take their integers without overflow checking.
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|KKKKk", const_cast<char**>(kwlist), &taps_a, &seed_a, &taps_b,
                                     &seed_b, &length))
      return -1;
    return sn::py::set_core<GoldType>(self, gold_create(taps_a, seed_a, taps_b, seed_b, uint32_t(length)),
                                      "gold_create");
  }
};

}  // namespace

PyTypeObject* gold_type() { return sn::py::type_of<GoldType>(); }
