/*
 * Binds the symsync timing-recovery core to Python as the type track.SymbolSync, built the same
 * way as RateSync but with an integer sps and an interpolator order choice. init maps the order
 * and detector strings to list indices and passes them, cast to uint32_t, to symsync_create;
 * set_core receives the create function's name as context rather than a parameter message. steps
 * converts the input, bounds the output by the input length and symsync_steps_max_out, and runs
 * symsync_steps into it. configure_lock is the one method with its own argument parsing; the rest
 * forward to symsync_* calls on the shared core.
 */
#include "track/symsync.hpp"

#include "types.hpp"

namespace {

using sn::py::array_in;

struct SymbolSyncType {
  using core = symsync;
  static constexpr const char* name = "track.SymbolSync";
  static constexpr const char* doc =
      "SymbolSync(sps=4, bn=0.01, zeta=0.707, order='cubic', ted='gardner')\n--\n\nSymbolSync type.";
  SN_CORE_STATE(symsync)
  static int set_telemetry(symsync* s, sn_tlm* t, const char* prefix, uint32_t decim) {
    return symsync_set_telemetry(s, t, prefix, decim);
  }

  static int init(PyObject* self, PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"sps", "bn", "zeta", "order", "ted", nullptr};
    // sps is an integer here, parsed with K (modulo 2^64, no overflow check).
    unsigned long long sps = 4;
    double bn = 0.01, zeta = 0.707;
    const char* order = "cubic";
    const char* ted = "gardner";
    // Format |Kddss matches the keyword order: sps, bn, zeta, order, ted, all optional.
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|Kddss", const_cast<char**>(kwlist), &sps, &bn, &zeta, &order, &ted))
      return -1;
    // Indices are linear 0, parabolic 1, cubic 2; the negative check has to come before the
    // uint32_t cast below, which would turn -1 into a large order.
    const int o = sn::py::parse_choice("order", order, {"linear", "parabolic", "cubic"});
    if (o < 0) return -1;
    const int t = sn::py::parse_choice("ted", ted, {"gardner", "dttl"});
    if (t < 0) return -1;
    return sn::py::set_core<SymbolSyncType>(self, symsync_create(sps, bn, zeta, uint32_t(o), uint32_t(t)),
                                            "symsync_create");
  }

  static PyObject* steps(symsync* s, PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"x", "out", nullptr};
    PyObject *x, *out = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O|O", const_cast<char**>(kwlist), &x, &out)) return nullptr;
    array_in<cf32> in;
    if (!in.convert(x)) return nullptr;
    // Same bound as RateSync: the input length caps the symbols of one call, and the lambda
    // returns the count symsync_steps wrote.
    return sn::py::out_bounded<cf32>(out, in.size(), symsync_steps_max_out(s), true, &in, [&](cf32* y, size_t cap) {
      return symsync_steps(s, in.data(), in.size(), y, cap);
    });
  }
  static uint64_t steps_max_out(symsync* s) { return symsync_steps_max_out(s); }
  // No | in the format, so all four arguments are required; the keyword esno_min_db lands in the
  // variable esno.
  static PyObject* configure_lock(symsync* s, PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"rolloff", "esno_min_db", "pfa", "pd", nullptr};
    double rolloff, esno, pfa, pd;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "dddd", const_cast<char**>(kwlist), &rolloff, &esno, &pfa, &pd))
      return nullptr;
    const int rc = symsync_configure_lock(s, rolloff, esno, pfa, pd);
    // Any nonzero code from the core becomes a Python exception carrying rc; zero returns None.
    if (rc != 0) return sn::py::raise_rc("configure_lock failed", rc);
    Py_RETURN_NONE;
  }
  static double bn(symsync* s) { return symsync_bn(s); }
  static double timing_error(symsync* s) { return symsync_timing_error(s); }
  static double rate(symsync* s) { return symsync_rate(s); }
  static double lock_stat(symsync* s) { return symsync_lock_stat(s); }
  // symsync_locked's result converts implicitly to bool here, unlike RateSync's explicit != 0.
  static bool locked(symsync* s) { return symsync_locked(s); }

  static inline PyMethodDef methods[] = {
      SN_KW(SymbolSyncType, "steps", steps,
            "steps($self, x, out=None)\n--\n\nRecover symbol timing over complex64 samples; returns the "
            "complex64 on-time interpolants, one per recovered symbol (at most one per input sample). "
            "Runs without the interpreter lock."),
      SN_CALL(SymbolSyncType, "steps_max_out", steps_max_out,
              "steps_max_out($self)\n--\n\nReturns 0: the input length is a safe bound on symbols per call."),
      SN_KW(SymbolSyncType, "configure", sn::py::configure_loop<symsync_configure>,
            "configure($self, bn, zeta)\n--\n\nNew loop bandwidth (normalised to the symbol rate) and damping; "
            "returns None. Integrator, oscillator and lock are kept."),
      SN_KW(SymbolSyncType, "configure_lock", configure_lock,
            "configure_lock($self, rolloff, esno_min_db, pfa, pd)\n--\n\nSize the lock block and threshold for "
            "false-alarm probability pfa and detection probability pd at the given roll-off and Es/N0 (dB); "
            "returns None. The current lock flag is kept."),
      SN_KW(SymbolSyncType, "configure_lock_raw", sn::py::configure_lock_blocks<symsync_configure_lock_raw>,
            "configure_lock_raw($self, avgs, up_thresh, down_thresh, n_up, n_down)\n--\n\nSet the lock block "
            "length (looks per decision) and the decision thresholds and verify counts directly; returns "
            "None. The current lock flag is kept."),
      SN_CALL(SymbolSyncType, "reset", symsync_reset,
              "reset($self)\n--\n\nBack to the created state (nominal rate, lock dropped); configuration kept. "
              "Returns None."),
      {},
  };
  // Only bn has a setter; this type has no ctrl or clipped attribute.
  static inline PyGetSetDef getset[] = {
      SN_GETSET(SymbolSyncType, "bn", bn, sn::py::set_double<symsync_set_bn>, "Loop bandwidth, normalised to the symbol rate."),
      SN_GET(SymbolSyncType, "timing_error", timing_error, "Last normalised timing-detector output."),
      SN_GET(SymbolSyncType, "rate", rate, "Smoothed tracked samples per symbol."),
      SN_GET(SymbolSyncType, "lock_stat", lock_stat, "Last lock-block mean of the eye-opening ratio."),
      SN_GET(SymbolSyncType, "locked", locked, "Lock decision."),
      {},
  };
};

}  // namespace

PyTypeObject* symbol_sync_type() { return sn::py::type_of<SymbolSyncType>(); }
