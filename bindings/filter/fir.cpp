/*
 * Exposes the fir core to Python as a streaming FIR type. init chooses between the real-tap and
 * complex-tap core by looking at the dtype of the taps. execute converts each input to complex64
 * and passes it to the core. Output goes either to a new array or into a caller-supplied out
 * buffer, and the delay line persists across calls until reset. The getters report the tap count
 * and which path was chosen.
 */
#include "common/fir.hpp"
#include "types.hpp"

namespace {

using sn::py::array_in;

struct FirType {
  using core = fir;
  static constexpr const char* name = "filter.FIR";
  static constexpr const char* doc =
      "FIR(taps)\n--\n\nDirect-form streaming FIR filter over complex64 samples. A one-dimensional\n"
      "float32 `taps` array selects the real-tap path; anything else is converted to complex64.";
  SN_CORE_STATE(fir)

  static int init(PyObject* self, PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"taps", nullptr};
    PyObject* taps;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O", const_cast<char**>(kwlist), &taps)) return -1;
    fir* f = nullptr;
    // Real taps only for a one-dimensional float32 array-like; the probe leaves no error.
    PyObject* probe = PyArray_FromAny(taps, nullptr, 1, 1, 0, nullptr);
    // Only exact float32 picks the real path. A float64 array such as np.ones(5) goes through
    // complex64, so is_real is False for it.
    const bool real = probe && PyArray_TYPE(reinterpret_cast<PyArrayObject*>(probe)) == NPY_FLOAT32;
    Py_XDECREF(probe);
    // Clears the probe's failure so that no pending exception leaks into the complex conversion
    // that follows.
    if (!probe) PyErr_Clear();
    if (real) {
      array_in<float> h;
      if (!h.convert(taps)) return -1;
      // h's buffer is read during fir_create_real, while h is still in scope.
      f = fir_create_real(h.data(), h.size());
    } else {
      array_in<cf32> h;
      if (!h.convert(taps, true)) return -1;
      f = fir_create(h.data(), h.size());
    }
    // The pointer from either branch, which may be null, goes to set_core together with the
    // creating function's name.
    return sn::py::set_core<FirType>(self, f, "fir_create");
  }

  static PyObject* execute(fir* f, PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"x", "out", nullptr};
    PyObject *x, *out = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O|O", const_cast<char**>(kwlist), &x, &out)) return nullptr;
    array_in<cf32> in;
    if (!in.convert(x)) return nullptr;
    // out_bounded is given the optional out buffer, the input length and the core's per-call
    // bound. The lambda writes the filtered samples into the buffer it is handed and returns how
    // many the core produced.
    return sn::py::out_bounded<cf32>(out, in.size(), fir_execute_max_out(f), false, &in,
                                     [&](cf32* y, size_t) { return fir_execute(f, in.data(), in.size(), y); });
  }
  // These wrappers turn the core's integer results into the size_t and bool types the getters
  // return.
  static size_t max_out(fir* f) { return fir_execute_max_out(f); }
  static size_t num_taps(fir* f) { return fir_num_taps(f); }
  static bool is_real(fir* f) { return fir_is_real(f) != 0; }

  static inline PyMethodDef methods[] = {
      SN_KW(FirType, "execute", execute,
            "execute($self, x, out=None)\n--\n\nFilter x (converted to complex64): returns one complex64 output "
            "per input sample, a view over the front of out when out is given. The delay line carries over, so "
            "any split of a signal into calls gives the output of one long call."),
      SN_CALL(FirType, "execute_max_out", max_out,
              "execute_max_out($self, /)\n--\n\nThe core's bound on outputs per call, in samples (int); 0 means "
              "the input length is the bound."),
      SN_CALL(FirType, "reset", fir_reset, "reset($self, /)\n--\n\nZero the delay line; returns None."),
      {},
  };
  static inline PyGetSetDef getset[] = {
      SN_GET(FirType, "num_taps", num_taps, "Number of taps."),
      SN_GET(FirType, "is_real", is_real, "True when the real-tap path is used."),
      {},
  };
};

}  // namespace

PyTypeObject* fir_type() { return sn::py::type_of<FirType>(); }
