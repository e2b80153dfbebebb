/*
 * Exposes the boxcar core as the Python type filter.MovingAverage through the shared handle frame.
 * init parses len and gain and stores a new core with set_core. step and steps run samples through
 * it while holding the exclusive busy mark, and len, gain and reset read or change it.
 * SN_CORE_STATE supplies destroy and the state functions, so the type also gets the state_bytes,
 * get_state and set_state methods.
 */
#include "filter/boxcar.hpp"
#include "types.hpp"

namespace {

using sn::py::array_in;

struct MovingAverageType {
  using core = boxcar;
  static constexpr const char* name = "filter.MovingAverage";
  static constexpr const char* doc =
      "MovingAverage(len=4, gain=1.0)\n--\n\nO(1) sliding-window mean of complex64 samples times gain; len in 1..64.";
  SN_CORE_STATE(boxcar)

  static int init(PyObject* self, PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"len", "gain", nullptr};
    unsigned long long len = 4;
    double gain = 1.0;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|Kd", const_cast<char**>(kwlist), &len, &gain)) return -1;
    // A null core from boxcar_create raises MemoryError naming "boxcar_create". Calling __init__
    // again frees the old core.
    return sn::py::set_core<MovingAverageType>(self, boxcar_create(len, gain), "boxcar_create");
  }

  static PyObject* step(boxcar* b, PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"x", nullptr};
    Py_complex x;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "D", const_cast<char**>(kwlist), &x)) return nullptr;
    // Each double part of the Python complex is narrowed to float before the core sees it.
    return sn::py::to_py(boxcar_step(b, cf32{float(x.real), float(x.imag)}));
  }
  static PyObject* steps(boxcar* b, PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"x", "out", nullptr};
    PyObject *x, *out = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O|O", const_cast<char**>(kwlist), &x, &out)) return nullptr;
    array_in<cf32> in;
    if (!in.convert(x)) return nullptr;
    // release is false, so boxcar_steps runs with the interpreter lock held. With x of 5 samples,
    // out must hold exactly 5 complex64 elements.
    return sn::py::out_each<cf32>(out, in.size(), false, &in,
                                  [&](cf32* y) { boxcar_steps(b, in.data(), y, in.size()); });
  }
  static uint64_t len(boxcar* b) { return boxcar_len(b); }
  static double gain(boxcar* b) { return boxcar_gain(b); }
  static int set_gain(boxcar* b, PyObject* v) {
    const double g = PyFloat_AsDouble(v);
    // A gain of -1.0 is valid, so only a pending exception marks a failed conversion.
    if (g == -1.0 && PyErr_Occurred()) return -1;
    boxcar_set_gain(b, g);
    return 0;
  }

  static inline PyMethodDef methods[] = {
      SN_KW(MovingAverageType, "step", step,
            "step($self, x)\n--\n\nStep one complex sample; returns the output (complex): gain times the mean of "
            "the last len samples."),
      SN_KW(MovingAverageType, "steps", steps,
            "steps($self, x, out=None)\n--\n\nStep each complex64 sample of x in order; returns one complex64 "
            "output per input (out itself, filled, when given)."),
      SN_CALL(MovingAverageType, "reset", boxcar_reset,
              "reset($self, /)\n--\n\nEmpty the window; len and gain are kept. Returns None."),
      {},
  };
  static inline PyGetSetDef getset[] = {
      SN_GET(MovingAverageType, "len", len, "Window length."),
      SN_GETSET(MovingAverageType, "gain", gain, set_gain, "Output gain; setting it keeps the window."),
      {},
  };
};

}  // namespace

PyTypeObject* moving_average_type() { return sn::py::type_of<MovingAverageType>(); }
