// The sig module's stateless functions: thin wrappers over the core helpers of the same
// names. None raises beyond argument parsing and array conversion.
#include "sig/maps.hpp"
#include "sig/pn.hpp"
#include "types.hpp"

using sn::py::array_in;

namespace {

// This makes a one-dimensional array of n elements of E's NumPy type. *data is written only when
// allocation succeeds, so callers must check the returned object before using it.
template <class E>
PyObject* new_array(size_t n, E** data) {
  npy_intp dim = npy_intp(n);
  PyObject* a = PyArray_SimpleNew(1, &dim, sn::py::npy_of<E>());
  if (a) *data = static_cast<E*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(a)));
  return a;
}

}  // namespace

namespace {

// A symbol map over one uint8 array argument named `arg`: one complex64 output per input.
template <void (*Map)(const uint8_t*, size_t, cf32*) noexcept>
PyObject* map_symbols(PyObject* args, PyObject* kw, const char* arg) {
  // The single keyword comes from arg, so one template serves both "bits" and "syms"; the kwlist
  // is local for that reason.
  const char* kwlist[] = {arg, nullptr};
  PyObject* x;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "O", const_cast<char**>(kwlist), &x)) return nullptr;
  array_in<uint8_t> in;
  if (!in.convert(x)) return nullptr;
  cf32* y;
  // The output has exactly one element per input element. If allocation fails, Map is never run
  // and null goes back with NumPy's error.
  PyObject* r = new_array(in.size(), &y);
  if (r) Map(in.data(), in.size(), y);
  return r;
}

}  // namespace

PyObject* py_bpsk_map(PyObject*, PyObject* args, PyObject* kw) { return map_symbols<bpsk_map>(args, kw, "bits"); }
PyObject* py_qpsk_map(PyObject*, PyObject* args, PyObject* kw) { return map_symbols<qpsk_map>(args, kw, "syms"); }

// Both arguments are parsed into C float, so doubles from Python lose precision before the core
// sees them.
PyObject* py_sig_awgn_amplitude(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"snr_db", "signal_power", nullptr};
  float snr, p;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "ff", const_cast<char**>(kwlist), &snr, &p)) return nullptr;
  return PyFloat_FromDouble(sig_awgn_amplitude(snr, p));
}

PyObject* py_sig_ebno_to_snr_db(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"ebno_db", "bits_per_symbol", "samples_per_symbol", nullptr};
  float ebno, sps;
  int bps;
  // The argument order is Eb/N0 in dB, bits per symbol as an int, then samples per symbol as a
  // float.
  if (!PyArg_ParseTupleAndKeywords(args, kw, "fif", const_cast<char**>(kwlist), &ebno, &bps, &sps)) return nullptr;
  return PyFloat_FromDouble(sig_ebno_to_snr_db(ebno, bps, sps));
}

PyObject* py_mls_poly(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"n", nullptr};
  unsigned long n;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "k", const_cast<char**>(kwlist), &n)) return nullptr;
  return PyLong_FromUnsignedLongLong(sig_synth_mls_poly(uint32_t(n)));
}

PyObject* py_crc16(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"bits", nullptr};
  PyObject* x;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "O", const_cast<char**>(kwlist), &x)) return nullptr;
  array_in<uint8_t> in;
  if (!in.convert(x)) return nullptr;
  // The checksum is computed over the bit array as given and returned as a Python int.
  return PyLong_FromLong(crc16_bits(in.data(), in.size()));
}

namespace {

// This is shared by rrc_h and rc_h: fn evaluates the pulse at every time in t. The output is a
// float64 array of the same length.
PyObject* pulse(PyObject* args, PyObject* kw, void (*fn)(const double*, size_t, double, double*) noexcept) {
  static const char* kwlist[] = {"t", "beta", nullptr};
  PyObject* x;
  double beta;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "Od", const_cast<char**>(kwlist), &x, &beta)) return nullptr;
  array_in<double> in;
  if (!in.convert(x)) return nullptr;
  double* y;
  PyObject* r = new_array(in.size(), &y);
  if (r) fn(in.data(), in.size(), beta, y);
  return r;
}

}  // namespace

PyObject* py_rrc_h(PyObject*, PyObject* args, PyObject* kw) { return pulse(args, kw, &rrc_h); }
PyObject* py_rc_h(PyObject*, PyObject* args, PyObject* kw) { return pulse(args, kw, &rc_h); }

PyObject* py_rrc_taps(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"beta", "sps", "span", nullptr};
  double beta;
  int sps, span;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "dii", const_cast<char**>(kwlist), &beta, &sps, &span)) return nullptr;
  // A negative length goes to NumPy, which refuses it with its own error.
  npy_intp dim = npy_intp(rrc_taps_len(sps, span));
  PyObject* r = PyArray_SimpleNew(1, &dim, NPY_FLOAT32);
  if (!r) return nullptr;
  // The array's own length is passed as the capacity, so rrc_taps writes no more than it
  // allocated.
  rrc_taps(beta, sps, span, static_cast<float*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(r))), size_t(dim));
  return r;
}

PyObject* py_dsss_spread(PyObject*, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"syms", "code", "sf", nullptr};
  PyObject *s, *c;
  int sf;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OOi", const_cast<char**>(kwlist), &s, &c, &sf)) return nullptr;
  array_in<cf32> syms;
  if (!syms.convert(s)) return nullptr;
  array_in<uint8_t> code;
  if (!code.convert(c)) return nullptr;
  // A spreading factor of zero or below sizes the output at zero elements; sf itself still goes to
  // the core unchanged. Otherwise, for example, 100 symbols at sf 8 give 800 output chips.
  const size_t f = sf > 0 ? size_t(sf) : 0;
  size_t total;
  // An overflowing product, or one beyond NumPy's index range, raises MemoryError before any
  // allocation.
  if (__builtin_mul_overflow(syms.size(), f, &total) || total > size_t(NPY_MAX_INTP)) return PyErr_NoMemory();
  npy_intp dim = npy_intp(total);
  PyObject* r = PyArray_SimpleNew(1, &dim, NPY_COMPLEX64);
  if (!r) return nullptr;
  dsss_spread(syms.data(), syms.size(), code.data(), code.size(), sf,
              static_cast<cf32*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(r))));
  return r;
}
