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

// The consumer half of the telemetry ring, for sarnic.telemetry (which is pure Python and
// cannot order its memory accesses itself): the write index is read with acquire ordering,
// so the records it counts are complete when the reader copies them; the read index is
// stored with release ordering, so the copies are finished before the producer may reuse
// the slots.
sn_tlm_ring* tlm_ring(PyObject* capsule) {
  auto* ctx = static_cast<sn_tlm*>(PyCapsule_GetPointer(capsule, "sarnic.telemetry.sn_tlm"));
  if (!ctx) return nullptr;
  if (!ctx->ring) PyErr_SetString(PyExc_ValueError, "telemetry context has no ring");
  return ctx->ring;
}

PyObject* tlm_write_index(PyObject*, PyObject* capsule) {
  sn_tlm_ring* ring = tlm_ring(capsule);
  if (!ring) return nullptr;
  return PyLong_FromUnsignedLongLong(std::atomic_ref<uint64_t>(ring->write_index).load(std::memory_order_acquire));
}

PyObject* tlm_set_read_index(PyObject*, PyObject* args) {
  PyObject* capsule;
  unsigned long long r;
  if (!PyArg_ParseTuple(args, "OK", &capsule, &r)) return nullptr;
  sn_tlm_ring* ring = tlm_ring(capsule);
  if (!ring) return nullptr;
  std::atomic_ref<uint64_t>(ring->read_index).store(r, std::memory_order_release);
  Py_RETURN_NONE;
}

PyMethodDef functions[] = {
    {"design_lowpass", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&design_lowpass)),
     METH_VARARGS | METH_KEYWORDS,
     "design_lowpass(fpass=0.4, fstop=0.6, atten_db=60.0)\n--\n\n"
     "Kaiser-windowed-sinc lowpass FIR taps, auto-sized by kaiser_num_taps (Nyquist-normalised fpass/fstop "
     "band edges, unit-DC-gain float32 taps)."},
    {"_tlm_write_index", &tlm_write_index, METH_O,
     "_tlm_write_index(capsule, /)\n--\n\nThe ring's write index (records ever written), read with acquire "
     "ordering."},
    {"_tlm_set_read_index", &tlm_set_read_index, METH_VARARGS,
     "_tlm_set_read_index(capsule, index, /)\n--\n\nStores the ring's read index with release ordering; returns "
     "None."},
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
