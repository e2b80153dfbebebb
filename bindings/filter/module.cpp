#define SN_MODULE_MAIN
#include "filter/lowpass.hpp"
#include "types.hpp"

PyObject* design_lowpass(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"fpass", "fstop", "atten_db", nullptr};
  double fpass = 0.4, fstop = 0.6, atten = 60.0;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "|ddd", const_cast<char**>(kwlist), &fpass, &fstop, &atten))
    return nullptr;
  // No range checks: a negative length reaches NumPy, which rejects it itself.
  npy_intp n = npy_intp(int32_t(kaiser_num_taps(1, atten, fpass / 2.0, fstop / 2.0) | 1));
  PyObject* h = PyArray_SimpleNew(1, &n, NPY_FLOAT32);
  if (!h) return nullptr;
  if (!kaiser_lowpass(fpass, fstop, atten, static_cast<float*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(h))))) {
    Py_DECREF(h);
    return PyErr_NoMemory();
  }
  return h;
}

namespace {

PyMethodDef functions[] = {
    {"design_lowpass", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&design_lowpass)),
     METH_VARARGS | METH_KEYWORDS,
     "Kaiser-windowed-sinc lowpass FIR taps, auto-sized by kaiser_num_taps (Nyquist-normalised fpass/fstop "
     "band edges, unit-DC-gain float32 taps)."},
    {},
};

PyModuleDef def = {
    PyModuleDef_HEAD_INIT,
    "filter",
    "FIR filtering: a direct-form complex or real FIR (FIR) and an O(1) boxcar moving average (MovingAverage).\n"
    "\n"
    "Examples\n"
    "--------\n"
    ">>> import numpy as np\n"
    ">>> from sarnic.filter import FIR, MovingAverage, design_lowpass\n"
    ">>> h = design_lowpass(0.2, 0.3, 60.0)\n"
    ">>> f = FIR(h)\n"
    ">>> f.is_real\n"
    "True\n"
    ">>> y = f.execute(np.ones(8, np.complex64))\n"
    ">>> y.dtype, y.shape\n"
    "(dtype('complex64'), (8,))\n"
    ">>> MovingAverage(2).steps(np.ones(3, np.complex64))\n"
    "array([0.5+0.j, 1. +0.j, 1. +0.j], dtype=complex64)\n",
    -1,
    functions,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

SN_PYINIT(filter) {
  SN_IMPORT_NUMPY();
  return sn::py::module_init(&def, {fir_type(), moving_average_type()});
}
