// The method table shared by the chip generators (PN, Gold): generate(count, out),
// generate_max_out() and reset(), over the core's <x>_generate / <x>_max_out / <x>_reset.
// A type derives from it and names its reset text (`reset_doc`).
#pragma once
#include "handle.hpp"

template <class T, class Core, size_t (*Generate)(Core*, size_t, uint8_t*, size_t) noexcept,
          size_t (*MaxOut)(const Core*) noexcept, void (*Reset)(Core*) noexcept>
struct chip_generator {
  static PyObject* generate(Core* c, PyObject* args, PyObject* kw) {
    Py_ssize_t count;
    PyObject* out;
    if (!sn::py::parse_count_out(args, kw, &count, &out)) return nullptr;
    return sn::py::out_bounded<uint8_t, uint8_t>(
        out, size_t(count), MaxOut(c), false, nullptr,
        [&](uint8_t* y, size_t cap) { return Generate(c, size_t(count), y, cap); });
  }
  static size_t max_out(Core* c) { return MaxOut(c); }

  static inline PyMethodDef methods[] = {
      SN_KW(T, "generate", generate,
            "generate($self, count=1, out=None)\n--\n\nThe next `count` chips as a uint8 array of 0/1 values (a "
            "view over the front of `out` when given)."),
      SN_CALL(T, "generate_max_out", max_out,
              "generate_max_out($self, /)\n--\n\nThe core's bound on chips per call (int): 0, no bound."),
      SN_CALL(T, "reset", Reset, T::reset_doc),
      {},
  };
};
