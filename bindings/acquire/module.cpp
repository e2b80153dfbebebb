/*
 * Builds the acquire extension module: the bin_to_signed function, the method table and module
 * definition that publish it, and the init entry point. That entry point loads NumPy's C API and
 * then registers the type objects it passes to module_init.
 */
#define SN_MODULE_MAIN
#include "acquire/fft.hpp"
#include "types.hpp"

// Returns the core's fold as a Python int. For example, with n_bins 8, (8-1)//2 is 3, so bin 5
// becomes 5-8 = -3. With n_bins 7 the limit is also 3, so bin 4 gives -3, which matches the module
// docstring.
PyObject* bin_to_signed(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"bin", "n_bins", nullptr};
  unsigned long long bin = 0, n_bins = 0;
  // "KK" takes two unsigned values without an overflow check. A negative Python int fails here.
  if (!PyArg_ParseTupleAndKeywords(args, kw, "KK", const_cast<char**>(kwlist), &bin, &n_bins)) return nullptr;
  // Deliberately no bin < n_bins check: the fold is a pure index rule.
  return PyLong_FromLong(static_cast<int32_t>(sn_fftfreq_index(bin, n_bins)));
}

namespace {

// Casting through void(*)(void) stores a function that takes keywords in the PyCFunction slot
// without a cast warning; METH_KEYWORDS makes CPython call it with the keyword dict.
PyMethodDef functions[] = {
    {"bin_to_signed", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&bin_to_signed)),
     METH_VARARGS | METH_KEYWORDS,
     "bin_to_signed(bin, n_bins)\n"
     "--\n"
     "\n"
     "Signed frequency index (int) of a bin in natural FFT order: bin - n_bins when\n"
     "bin > (n_bins - 1) // 2, else bin; the same as numpy.fft.fftfreq(n_bins) * n_bins.\n"
     "Multiply by the bin width to get Hz. bin is not checked against n_bins."},
    {},
};

// m_size -1 declares that the module keeps no per-module state.
PyModuleDef def = {
    PyModuleDef_HEAD_INIT,
    "acquire",
    "Acquisition: the searches that find a signal before anything tracks it.\n"
    "\n"
    "Acquisition is the code-phase x Doppler engine; BurstAcquisition and BurstCapture find a burst\n"
    "of any repeated complex preamble; PersistentBurstCapture keeps the capture's history in a\n"
    "file; CarrierAcquisition is a coarse frequency search that seeds a carrier tracking loop;\n"
    "bin_to_signed is the fold convention by which every search numbers its Doppler bins.\n"
    "\n"
    "Examples\n"
    "--------\n"
    ">>> from sarnic.acquire import bin_to_signed\n"
    ">>> [bin_to_signed(b, 8) for b in range(8)]\n"
    "[0, 1, 2, 3, -4, -3, -2, -1]\n"
    ">>> bin_to_signed(4, 7)\n"
    "-3\n",
    -1,
    functions,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

// NumPy's C API must be imported before any type or function here uses it.
SN_PYINIT(acquire) {
  SN_IMPORT_NUMPY();
  // Types join this list as they are built, in their registration order: CarrierAcquisition,
  // Acquisition, BurstAcquisition, BurstCapture, PersistentBurstCapture.
  return sn::py::module_init(&def, {burst_acquisition_type(),
                                    burst_capture_type(),
                                    persistent_burst_capture_type()});
}
