/*
 * Wraps the carrier_mpsk core as a Python type. The constructor passes six optional loop
 * parameters to carrier_mpsk_create. steps feeds complex64 samples through the loop and collects
 * one prompt per completed symbol, and the getset table exposes parameters and lock state through
 * the carrier_mpsk_* accessors. configure, reset and the writable attributes change the same core
 * state that steps uses, so they take effect on the next steps call.
 */
#include "track/carrier_mpsk.hpp"

#include "types.hpp"

namespace {

using sn::py::array_in;

struct CarrierMpskType {
  using core = carrier_mpsk;
  static constexpr const char* name = "track.CarrierMpsk";
  static constexpr const char* doc =
      "CarrierMpsk(bn=0.05, zeta=0.707, init_norm_freq=0.0, tsamps=64, bn_fll=0.0, m=4)\n--\n\n"
      "M-PSK carrier loop (M = 2, 4 or 8): integrate-and-dump over tsamps samples, decision-directed "
      "phase error, optional FLL assist. Its constellation has a point at angle 0 for M = 2 and 8 and "
      "sits on the diagonals (pi/4) for M = 4.";
  SN_CORE_STATE(carrier_mpsk)

  static int init(PyObject* self, PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"bn", "zeta", "init_norm_freq", "tsamps", "bn_fll", "m", nullptr};
    double bn = 0.05, zeta = 0.707, f0 = 0.0, bn_fll = 0.0;
    unsigned long long tsamps = 64;
    int m = 4;
    // Format |dddKdi reads bn, zeta and init_norm_freq as doubles, tsamps as unsigned long long,
    // bn_fll as double and m as int. m is passed on without a check here.
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|dddKdi", const_cast<char**>(kwlist), &bn, &zeta, &f0, &tsamps,
                                     &bn_fll, &m))
      return -1;
    return sn::py::set_core<CarrierMpskType>(self, carrier_mpsk_create(bn, zeta, f0, tsamps, bn_fll, m),
                                             "carrier_mpsk_create");
  }

  static PyObject* steps(carrier_mpsk* c, PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"x", "out", nullptr};
    PyObject *x, *out = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O|O", const_cast<char**>(kwlist), &x, &out)) return nullptr;
    array_in<cf32> in;
    // in owns the converted samples and must outlive out_bounded, because the lambda captures it
    // by reference.
    if (!in.convert(x)) return nullptr;
    // The input length is the requested output count and steps_max_out the core's cap. The lambda
    // gets the output buffer and its capacity and returns how many prompts the core wrote. For
    // example, 256 samples with tsamps=64 and no carried partial symbol yield 4 prompts.
    return sn::py::out_bounded<cf32>(out, in.size(), carrier_mpsk_steps_max_out(c), true, &in,
                                     [&](cf32* y, size_t cap) { return carrier_mpsk_steps(c, in.data(), in.size(), y, cap); });
  }
  static uint64_t steps_max_out(carrier_mpsk* c) { return carrier_mpsk_steps_max_out(c); }

  static double bn(carrier_mpsk* c) { return carrier_mpsk_bn(c); }
  static double norm_freq(carrier_mpsk* c) { return carrier_mpsk_norm_freq(c); }
  static double lock_metric(carrier_mpsk* c) { return carrier_mpsk_lock_metric(c); }
  static double last_error(carrier_mpsk* c) { return carrier_mpsk_last_error(c); }
  static double bn_fll(carrier_mpsk* c) { return carrier_mpsk_bn_fll(c); }
  static long m(carrier_mpsk* c) { return carrier_mpsk_m(c); }

  static inline PyMethodDef methods[] = {
      SN_KW(CarrierMpskType, "steps", steps,
            "steps($self, x, out=None)\n--\n\nDe-rotate and integrate complex64 samples; returns the complex64 "
            "prompts (mean over each symbol), one per completed symbol (a partial symbol carries over). Runs "
            "without the interpreter lock."),
      SN_CALL(CarrierMpskType, "steps_max_out", steps_max_out,
              "steps_max_out($self)\n--\n\nReturns 0: the input length is a safe bound on prompts per call."),
      SN_KW(CarrierMpskType, "configure", sn::py::configure_loop<carrier_mpsk_configure>,
            "configure($self, bn, zeta)\n--\n\nNew loop gains; frequency estimate and oscillator are kept. "
            "Returns None."),
      SN_CALL(CarrierMpskType, "reset", carrier_mpsk_reset,
              "reset($self)\n--\n\nBack to the seed frequency; tuning kept. Returns None."),
      {},
  };
  // SN_GETSET entries take a setter, here set_double over a core function. The SN_GET entries
  // (lock_metric, last_error, m) have none and are read-only.
  static inline PyGetSetDef getset[] = {
      SN_GETSET(CarrierMpskType, "bn", bn, sn::py::set_double<carrier_mpsk_set_bn>,
                "Loop bandwidth, normalised to the symbol rate."),
      SN_GETSET(CarrierMpskType, "norm_freq", norm_freq, sn::py::set_double<carrier_mpsk_set_norm_freq>,
                "Tracked frequency, cycles/sample; writing re-seeds and resets the loop."),
      SN_GET(CarrierMpskType, "lock_metric", lock_metric, "EMA of Re(P conj(a))/|P|; 1 = locked."),
      SN_GET(CarrierMpskType, "last_error", last_error, "Last phase discriminator value, radians."),
      SN_GETSET(CarrierMpskType, "bn_fll", bn_fll, sn::py::set_double<carrier_mpsk_set_bn_fll>,
                "FLL-assist bandwidth (<= 0: off)."),
      SN_GET(CarrierMpskType, "m", m, "Constellation order."),
      {},
  };
};

}  // namespace

PyTypeObject* carrier_mpsk_type() { return sn::py::type_of<CarrierMpskType>(); }
