/*
 * Defines the track Python extension module and registers its LoopFilter, Costas and Dll types.
 * SN_MODULE_MAIN is defined before types.hpp is included so that the header sees it in this file.
 */
#define SN_MODULE_MAIN
#include "types.hpp"

namespace {

PyModuleDef def = {
    PyModuleDef_HEAD_INIT,
    "track",
    "Carrier and timing tracking: loop filters, Costas / non-data-aided / MPSK carrier recovery, DLL code "
    "tracking, symbol-timing and rate sync, and full MPSK receivers.\n"
    "\n"
    "Examples\n"
    "--------\n"
    ">>> import numpy as np\n"
    ">>> from sarnic.track import Costas, LoopFilter\n"
    ">>> lf = LoopFilter(bn=0.02)\n"
    ">>> round(lf.kp, 7), round(lf.ki, 7)\n"
    "(0.051925, 0.0013849)\n"
    ">>> c = Costas(bn=0.05, tsamps=16)\n"
    ">>> c.steps(np.ones(40, np.complex64))\n"
    "array([1.+0.j, 1.+0.j], dtype=complex64)\n"
    ">>> c.lock_metric > 0.1, c.locked\n"
    "(True, False)\n",
    -1,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

SN_PYINIT(track) {
  // NumPy's C API is imported before any type object is built, because the type methods take and
  // return NumPy arrays.
  SN_IMPORT_NUMPY();
  return sn::py::module_init(&def, {loop_filter_type(), costas_type(), dll_type()});
}
