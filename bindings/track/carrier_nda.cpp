/*
 * Wraps the carrier_nda core as a Python type. The constructor forwards six optional parameters to
 * carrier_nda_create, steps de-rotates a complex64 block with one output per input, and
 * configure_lock sets the lock detector's thresholds and verify counts. The getset table reads
 * loop state. It also defines set_telemetry, which forwards a telemetry sink, name prefix and
 * decimation to the core.
 */
#include "track/carrier_nda.hpp"

#include "types.hpp"

namespace {

using sn::py::array_in;

struct CarrierNdaType {
  using core = carrier_nda;
  static constexpr const char* name = "track.CarrierNda";
  static constexpr const char* doc =
      "CarrierNda(bn=0.01, zeta=0.707, init_norm_freq=0.0, sps=8, n=4, m=4)\n--\n\n"
      "Non-data-aided carrier loop: per-sample de-rotation, a moving-average arm sps/n samples long and an "
      "M-th-power phase discriminator. It locks where cos(M phi) = 1, so QPSK comes out on the axes (a "
      "pi/4 turn from CarrierMpsk's diagonal points).";
  SN_CORE_STATE(carrier_nda)
  static int set_telemetry(carrier_nda* c, sn_tlm* t, const char* prefix, uint32_t decim) {
    // The core's status code is returned unchanged. This function does not appear in the methods
    // table below.
    return carrier_nda_set_telemetry(c, t, prefix, decim);
  }

  static int init(PyObject* self, PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"bn", "zeta", "init_norm_freq", "sps", "n", "m", nullptr};
    double bn = 0.01, zeta = 0.707, f0 = 0.0;
    unsigned long long sps = 8;
    int n = 4, m = 4;
    // Format |dddKii reads bn, zeta and init_norm_freq as doubles, sps as unsigned long long, and
    // n and m as ints. The arm is sps/n samples long, so the defaults sps=8 and n=4 give a
    // 2-sample arm.
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|dddKii", const_cast<char**>(kwlist), &bn, &zeta, &f0, &sps, &n, &m))
      return -1;
    return sn::py::set_core<CarrierNdaType>(self, carrier_nda_create(bn, zeta, f0, sps, n, m), "carrier_nda_create");
  }

  static PyObject* steps(carrier_nda* c, PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"x", "out", nullptr};
    PyObject *x, *out = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O|O", const_cast<char**>(kwlist), &x, &out)) return nullptr;
    array_in<cf32> in;
    if (!in.convert(x)) return nullptr;
    // Each input yields one de-rotated sample, so len(x) is the count requested of out_bounded: a
    // 10-sample block gives 10 outputs.
    return sn::py::out_bounded<cf32>(out, in.size(), carrier_nda_steps_max_out(c), true, &in,
                                     [&](cf32* y, size_t cap) { return carrier_nda_steps(c, in.data(), in.size(), y, cap); });
  }
  static uint64_t steps_max_out(carrier_nda* c) { return carrier_nda_steps_max_out(c); }
  static PyObject* configure_lock(carrier_nda* c, PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"up_thresh", "down_thresh", "n_up", "n_down", nullptr};
    double up, down;
    unsigned long n_up, n_down;
    // All four arguments are required and may be given by keyword. k reads the counts without
    // overflow checking, and they are then cast to uint32_t for the core.
    if (!PyArg_ParseTupleAndKeywords(args, kw, "ddkk", const_cast<char**>(kwlist), &up, &down, &n_up, &n_down))
      return nullptr;
    // The core's result is not read, so any call that parses successfully returns None.
    carrier_nda_configure_lock(c, up, down, uint32_t(n_up), uint32_t(n_down));
    Py_RETURN_NONE;
  }

  static double norm_freq(carrier_nda* c) { return carrier_nda_norm_freq(c); }
  static double lock(carrier_nda* c) { return carrier_nda_lock(c); }
  // locked is the detector's decision. lock is the cos(M phi) EMA that the configure_lock
  // thresholds are compared against.
  static bool locked(carrier_nda* c) { return carrier_nda_locked(c); }
  static double last_error(carrier_nda* c) { return carrier_nda_last_error(c); }
  static double bn(carrier_nda* c) { return carrier_nda_bn(c); }
  static long m(carrier_nda* c) { return carrier_nda_m(c); }
  static long n(carrier_nda* c) { return carrier_nda_n(c); }
  static uint64_t sps(carrier_nda* c) { return carrier_nda_sps(c); }

  static inline PyMethodDef methods[] = {
      SN_KW(CarrierNdaType, "steps", steps,
            "steps($self, x, out=None)\n--\n\nDe-rotate complex64 samples with the tracked carrier; returns the "
            "complex64 de-rotated stream, one sample per input. Runs without the interpreter lock."),
      SN_CALL(CarrierNdaType, "steps_max_out", steps_max_out,
              "steps_max_out($self)\n--\n\nReturns 0: the input length is a safe bound on outputs per call."),
      SN_KW(CarrierNdaType, "configure_lock", configure_lock,
            "configure_lock($self, up_thresh, down_thresh, n_up, n_down)\n--\n\nNew lock thresholds on the "
            "cos(M phi) EMA and verify counts in samples; a live lock survives. Returns None."),
      SN_CALL(CarrierNdaType, "reset", carrier_nda_reset,
              "reset($self)\n--\n\nBack to the seed frequency with an empty arm; lock dropped. Returns None."),
      {},
  };
  // Only norm_freq and bn have setters, both through set_double. lock, locked, last_error, m, n
  // and sps have no setter here.
  static inline PyGetSetDef getset[] = {
      SN_GETSET(CarrierNdaType, "norm_freq", norm_freq, sn::py::set_double<carrier_nda_set_norm_freq>,
                "Tracked carrier, cycles/sample; writing re-seeds and resets the loop."),
      SN_GET(CarrierNdaType, "lock", lock, "EMA of cos(M phi); near 1 when locked."),
      SN_GET(CarrierNdaType, "locked", locked, "Lock decision."),
      SN_GET(CarrierNdaType, "last_error", last_error, "Last discriminator value, (2/M) sin(M phi)."),
      SN_GETSET(CarrierNdaType, "bn", bn, sn::py::set_double<carrier_nda_set_bn>, "Loop bandwidth, cycles per sample."),
      SN_GET(CarrierNdaType, "m", m, "Constellation order."),
      SN_GET(CarrierNdaType, "n", n, "Arm window divisor: the arm is sps/n samples long."),
      SN_GET(CarrierNdaType, "sps", sps, "Samples per symbol."),
      {},
  };
};

}  // namespace

PyTypeObject* carrier_nda_type() { return sn::py::type_of<CarrierNdaType>(); }
