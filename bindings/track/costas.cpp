/*
 * Exposes the costas carrier-tracking core to Python as the track.Costas type. CostasType gathers
 * the constructor, methods and attributes as static members. init builds the core from keyword
 * arguments. steps, configure, configure_lock, reset and the attribute setters then all act on
 * that one core through costas_* calls, so they share and change a single loop state. costas_type
 * at the end hands out the type object built from CostasType.
 */
#include "track/costas.hpp"

#include "types.hpp"

namespace {

using sn::py::array_in;

struct CostasType {
  using core = costas;
  static constexpr const char* name = "track.Costas";
  static constexpr const char* doc =
      "Costas(bn=0.05, zeta=0.707, init_norm_freq=0.0, tsamps=64, bn_fll=0.0)\n--\n\nCostas type.";
  SN_CORE_STATE(costas)
  static int set_telemetry(costas* c, sn_tlm* t, const char* prefix, uint32_t decim) {
    return costas_set_telemetry(c, t, prefix, decim);
  }

  static int init(PyObject* self, PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"bn", "zeta", "init_norm_freq", "tsamps", "bn_fll", nullptr};
    double bn = 0.05, zeta = 0.707, f0 = 0.0, bn_fll = 0.0;
    unsigned long long tsamps = 64;
    // Every argument is optional, and a missing one keeps the default set just above: Costas()
    // gives bn 0.05, zeta 0.707, seed frequency 0, tsamps 64 and FLL assist 0. The K code reads
    // tsamps as an unsigned long long.
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|dddKd", const_cast<char**>(kwlist), &bn, &zeta, &f0, &tsamps,
                                     &bn_fll))
      return -1;
    // A parse failure returns -1 before any core exists. Otherwise the new core and the creator's
    // name go to set_core, whose int result becomes the init result.
    return sn::py::set_core<CostasType>(self, costas_create(bn, zeta, f0, tsamps, bn_fll), "costas_create");
  }

  static PyObject* steps(costas* c, PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"x", "out", nullptr};
    PyObject *x, *out = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O|O", const_cast<char**>(kwlist), &x, &out)) return nullptr;
    array_in<cf32> in;
    if (!in.convert(x)) return nullptr;
    // The output is sized from the input length and from the core's own bound,
    // costas_steps_max_out. The lambda runs the core over the whole converted block into y, with
    // room for cap prompts, and returns how many it wrote. For example, 40 samples at tsamps 16
    // give two prompts and leave 8 samples to carry into the next call.
    return sn::py::out_bounded<cf32>(out, in.size(), costas_steps_max_out(c), true, &in, [&](cf32* y, size_t cap) {
      return costas_steps(c, in.data(), in.size(), y, cap);
    });
  }
  static uint64_t steps_max_out(costas* c) { return costas_steps_max_out(c); }
  static PyObject* configure(costas* c, PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"bn", "zeta", nullptr};
    double bn, zeta;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "dd", const_cast<char**>(kwlist), &bn, &zeta)) return nullptr;
    costas_configure(c, bn, zeta);
    Py_RETURN_NONE;
  }
  static PyObject* configure_lock(costas* c, PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"up_thresh", "down_thresh", "n_up", "n_down", nullptr};
    double up, down;
    unsigned long n_up, n_down;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "ddkk", const_cast<char**>(kwlist), &up, &down, &n_up, &n_down))
      return nullptr;
    // n_up and n_down are read as unsigned long and cast to the core's uint32_t counts.
    costas_configure_lock(c, up, down, uint32_t(n_up), uint32_t(n_down));
    Py_RETURN_NONE;
  }

  // Builds one attribute setter per core setter: the template argument is the costas_set_*
  // function, so the getset table reuses this one body for bn, norm_freq and bn_fll.
  template <void (*Set)(costas*, double)>
  static int set_double(costas* c, PyObject* v) {
    const double d = PyFloat_AsDouble(v);
    // PyFloat_AsDouble signals failure by returning -1.0 with an exception set, so only that pair
    // is treated as an error and a real -1.0 passes through. Returning -1 leaves the core
    // untouched.
    if (d == -1.0 && PyErr_Occurred()) return -1;
    Set(c, d);
    return 0;
  }

  static inline PyMethodDef methods[] = {
      SN_KW(CostasType, "steps", steps,
            "steps($self, x, out=None)\n--\n\nDe-rotate and integrate complex64 samples; returns a complex64 "
            "array with one prompt per completed symbol (the symbol's mean de-rotated sample; a partial symbol "
            "carries over), a view over the front of out when given. Runs without the interpreter lock."),
      SN_CALL(CostasType, "steps_max_out", steps_max_out,
              "steps_max_out($self, /)\n--\n\nThe core's bound on prompts per call (int): 0, the input length is "
              "a safe bound."),
      SN_KW(CostasType, "configure", configure,
            "configure($self, bn, zeta)\n--\n\nNew loop gains (bn normalised to the symbol rate, zeta the "
            "damping); frequency estimate, oscillator and lock are kept. Returns None."),
      SN_KW(CostasType, "configure_lock", configure_lock,
            "configure_lock($self, up_thresh, down_thresh, n_up, n_down)\n--\n\nNew lock thresholds (on the lock "
            "metric, 0..1) and verify counts (symbols); a live lock survives. Returns None."),
      SN_CALL(CostasType, "reset", costas_reset,
              "reset($self, /)\n--\n\nBack to the seed frequency; lock dropped, parameters kept. Returns None."),
      {},
  };
  // bn, norm_freq and bn_fll are writable through set_double; lock_metric, locked and last_error
  // are read-only.
  static inline PyGetSetDef getset[] = {
      SN_GETSET(CostasType, "bn", costas_bn, set_double<costas_set_bn>,
                "Loop bandwidth, normalised to the symbol rate."),
      SN_GETSET(CostasType, "norm_freq", costas_norm_freq, set_double<costas_set_norm_freq>,
                "Tracked frequency, cycles/sample; writing re-seeds and resets the loop."),
      SN_GET(CostasType, "lock_metric", costas_lock_metric, "EMA of |Re P|/|P|; 1 = locked."),
      SN_GET(CostasType, "locked", costas_locked, "Lock decision."),
      SN_GET(CostasType, "last_error", costas_last_error, "Last phase discriminator value."),
      SN_GETSET(CostasType, "bn_fll", costas_bn_fll, set_double<costas_set_bn_fll>,
                "FLL-assist bandwidth (<= 0: off)."),
      {},
  };
};

}  // namespace

PyTypeObject* costas_type() { return sn::py::type_of<CostasType>(); }
