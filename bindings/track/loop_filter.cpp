/*
 * Binds the loop_filter core, a second-order proportional-plus-integral filter, to Python as
 * track.LoopFilter. init creates the core from checked parameters. step and steps feed error
 * values through it in order, while configure, reset and the integ setter change gains or
 * integrator memory between updates. Every method acts on the one core the object holds, so the
 * integrator carries over from one call to the next.
 */
#include "track/loop_filter.hpp"

#include "types.hpp"

namespace {

using sn::py::array_in;

struct LoopFilterType {
  using core = loop_filter;
  static constexpr const char* name = "track.LoopFilter";
  static constexpr const char* doc =
      "LoopFilter(bn=0.01, zeta=0.707, t=1.0)\n--\n\n"
      "Second-order proportional-plus-integral loop filter: integ += ki*x, control = kp*x + integ.\n"
      "bn is the loop noise bandwidth in cycles per sample, zeta the damping, t the update period.";
  SN_CORE_STATE(loop_filter)

  static int init(PyObject* self, PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"bn", "zeta", "t", nullptr};
    double bn = 0.01, zeta = 0.707, t = 1.0;
    // All three parameters are optional, so LoopFilter() means bn 0.01, zeta 0.707 and t 1.0.
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|ddd", const_cast<char**>(kwlist), &bn, &zeta, &t)) return -1;
    // The message names the ranges loop_filter_create accepts and is the text handed over for a
    // failed creation.
    return sn::py::set_core_or_value_error<LoopFilterType>(
        self, loop_filter_create(bn, zeta, t), "bn must be >= 0, zeta > 0 and t > 0, and all three finite");
  }

  static PyObject* step(loop_filter* lf, PyObject* x) {
    const double v = PyFloat_AsDouble(x);
    // Any object PyFloat_AsDouble can convert is accepted. The -1.0 plus PyErr_Occurred test
    // separates a failed conversion from a genuine error value of -1.0.
    if (v == -1.0 && PyErr_Occurred()) return nullptr;
    return PyFloat_FromDouble(loop_filter_step(lf, v));
  }
  static PyObject* steps(loop_filter* lf, PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"x", "out", nullptr};
    PyObject *x, *out = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O|O", const_cast<char**>(kwlist), &x, &out)) return nullptr;
    array_in<double> in;
    if (!in.convert(x)) return nullptr;
    // out_each sizes the result as one double per input. The lambda calls loop_filter_steps once
    // over the whole block; note its argument order is input, output, count.
    return sn::py::out_each<double>(out, in.size(), false, &in,
                                    [&](double* y) { loop_filter_steps(lf, in.data(), y, in.size()); });
  }
  static PyObject* configure(loop_filter* lf, PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"bn", "zeta", "t", nullptr};
    double bn, zeta, t;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "ddd", const_cast<char**>(kwlist), &bn, &zeta, &t)) return nullptr;
    // Unlike init, this path passes the values straight to the core with no check in the binding,
    // so a zero t or a negative bn is not caught here.
    loop_filter_configure(lf, bn, zeta, t);
    Py_RETURN_NONE;
  }
  static int set_integ(loop_filter* lf, PyObject* v) {
    const double d = PyFloat_AsDouble(v);
    if (d == -1.0 && PyErr_Occurred()) return -1;
    // Same conversion test as step. Only the integrator memory changes.
    loop_filter_set_integ(lf, d);
    return 0;
  }

  static inline PyMethodDef methods[] = {
      SN_O(LoopFilterType, "step", step,
           "step($self, x, /)\n--\n\nOne update with error x; returns the control value (float, in the units of "
           "the error)."),
      SN_KW(LoopFilterType, "steps", steps,
            "steps($self, x, out=None)\n--\n\nOne update per float64 error, in order; returns the float64 control "
            "values (out itself, filled, when given)."),
      SN_KW(LoopFilterType, "configure", configure,
            "configure($self, bn, zeta, t)\n--\n\nNew parameters and gains, no range check; the integrator is "
            "kept. Returns None."),
      SN_CALL(LoopFilterType, "reset", loop_filter_reset,
              "reset($self, /)\n--\n\nZero the integrator; gains and parameters are kept. Returns None."),
      {},
  };
  static inline PyGetSetDef getset[] = {
      SN_GET(LoopFilterType, "kp", loop_filter_kp, "Proportional gain."),
      SN_GET(LoopFilterType, "ki", loop_filter_ki, "Integral gain."),
      SN_GETSET(LoopFilterType, "integ", loop_filter_integ, set_integ, "Integrator memory; writable, gains untouched."),
      SN_GET(LoopFilterType, "bn", loop_filter_bn, "Loop noise bandwidth, cycles per sample."),
      SN_GET(LoopFilterType, "zeta", loop_filter_zeta, "Damping factor."),
      SN_GET(LoopFilterType, "t", loop_filter_t, "Update period, samples."),
      {},
  };
};

}  // namespace

PyTypeObject* loop_filter_type() { return sn::py::type_of<LoopFilterType>(); }
