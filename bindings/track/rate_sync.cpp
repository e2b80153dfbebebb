/*
 * Binds the ratesync timing-recovery core to Python as the type track.RateSync, whose type object
 * is built from the static members of RateSyncType. init parses keywords, turns the pulse and
 * detector strings into list indices and hands everything to ratesync_create, with kInvalid as the
 * error message when the create fails. steps converts the input to complex64, sizes the output
 * from the input length and ratesync_steps_max_out, and lets ratesync_steps fill it. The other
 * methods and getters forward to ratesync_* calls on the same core, so loop and lock state carry
 * over between steps calls until reset.
 */
#include "track/ratesync.hpp"

#include "types.hpp"

namespace {

using sn::py::array_in;

// One message for every rejected combination; it does not say which parameter failed.
constexpr const char* kInvalid =
    "RateSync: invalid parameter (need sps >= m, 0 <= beta <= 1, span >= 1, m even in [2, 8], num_phases a power "
    "of two >= 2, bn >= 0, zeta > 0)";

struct RateSyncType {
  using core = ratesync;
  static constexpr const char* name = "track.RateSync";
  static constexpr const char* doc =
      "RateSync(sps=4.0, pulse='rrc', beta=0.35, span=8, m=2, num_phases=1024, bn=0.01, zeta=0.707, "
      "ted='gardner')\n--\n\n"
      "Symbol-timing recovery at any real samples per symbol: a matched rate-converter cascade (integrate-and-dump "
      "or root-raised-cosine, m outputs per symbol) steered by a Gardner or DTTL timing loop; returns one symbol "
      "per recovered symbol period.";
  SN_CORE_STATE(ratesync)
  static int set_telemetry(ratesync* s, sn_tlm* t, const char* prefix, uint32_t decim) {
    return ratesync_set_telemetry(s, t, prefix, decim);
  }

  static int init(PyObject* self, PyObject* args, PyObject* kw) {
    // The keyword order must match both the format string and the pointer order below: sps d,
    // pulse s, beta d, span K, m K, num_phases K, bn d, zeta d, ted s; the leading | makes every
    // argument optional.
    static const char* kwlist[] = {"sps", "pulse", "beta", "span", "m", "num_phases", "bn", "zeta", "ted", nullptr};
    double sps = 4.0, beta = 0.35, bn = 0.01, zeta = 0.707;
    const char* pulse = "rrc";
    const char* ted = "gardner";
    // The K format takes the value modulo 2^64 without an overflow check, so any range check on
    // these three is left to ratesync_create.
    unsigned long long span = 8, m = 2, num_phases = 1024;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|dsdKKKdds", const_cast<char**>(kwlist), &sps, &pulse, &beta, &span,
                                     &m, &num_phases, &bn, &zeta, &ted))
      return -1;
    // parse_choice returns the index in its list (iandd 0, rrc 1); a negative result is treated as
    // already raised and passed up as -1.
    const int p = sn::py::parse_choice("pulse", pulse, {"iandd", "rrc"});
    if (p < 0) return -1;
    const int t = sn::py::parse_choice("ted", ted, {"gardner", "dttl"});
    if (t < 0) return -1;
    // p and t reach the core as list positions, so reordering either choice list changes what
    // ratesync_create receives.
    return sn::py::set_core_or_value_error<RateSyncType>(
        self, ratesync_create(sps, p, beta, span, m, num_phases, bn, zeta, t), kInvalid);
  }

  static PyObject* steps(ratesync* s, PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"x", "out", nullptr};
    PyObject *x, *out = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O|O", const_cast<char**>(kwlist), &x, &out)) return nullptr;
    array_in<cf32> in;
    if (!in.convert(x)) return nullptr;
    // The output is bounded by the input length and steps_max_out; with steps_max_out at 0, 1000
    // input samples give room for at most 1000 symbols. The lambda borrows in by reference and
    // returns the count ratesync_steps wrote.
    return sn::py::out_bounded<cf32>(out, in.size(), ratesync_steps_max_out(s), true, &in, [&](cf32* y, size_t cap) {
      return ratesync_steps(s, in.data(), in.size(), y, cap);
    });
  }
  static uint64_t steps_max_out(ratesync* s) { return ratesync_steps_max_out(s); }
  static double bn(ratesync* s) { return ratesync_bn(s); }
  static double timing_error(ratesync* s) { return ratesync_timing_error(s); }
  static double rate(ratesync* s) { return ratesync_rate(s); }
  static double ctrl(ratesync* s) { return ratesync_ctrl(s); }
  static double lock_stat(ratesync* s) { return ratesync_lock_stat(s); }
  // The core reports an int; != 0 turns any nonzero value into Python True.
  static bool locked(ratesync* s) { return ratesync_locked(s) != 0; }
  static bool clipped(ratesync* s) { return ratesync_clipped(s) != 0; }

  static inline PyMethodDef methods[] = {
      SN_KW(RateSyncType, "steps", steps,
            "steps($self, x, out=None)\n--\n\nRecover symbols from complex64 samples; returns the recovered "
            "symbols (complex64, on-time matched-filter outputs, unit amplitude for unit symbols), at most one per "
            "input sample. Runs without the interpreter lock."),
      SN_CALL(RateSyncType, "steps_max_out", steps_max_out,
              "steps_max_out($self)\n--\n\nReturns 0: the input length is a safe bound on the symbols of one call."),
      SN_KW(RateSyncType, "configure", sn::py::configure_loop<ratesync_configure>,
            "configure($self, bn, zeta)\n--\n\nNew loop bandwidth (per symbol) and damping; returns None. Ignored "
            "unless bn >= 0 and zeta > 0; the rate estimate and lock are kept."),
      SN_KW(RateSyncType, "configure_lock_raw", sn::py::configure_lock_blocks<ratesync_configure_lock_raw>,
            "configure_lock_raw($self, avgs, up_thresh, down_thresh, n_up, n_down)\n--\n\nNew lock block length "
            "(symbols per decision) and thresholds on the eye statistic; returns None. The lock is dropped and the "
            "statistic cleared."),
      SN_CALL(RateSyncType, "reset", ratesync_reset,
              "reset($self)\n--\n\nBack to the created state (filter memories, timing loop, lock, clip flag); "
              "returns None. Configuration is kept."),
      {},
  };
  // Only bn can be set; the other attributes are read-only views of core state.
  static inline PyGetSetDef getset[] = {
      SN_GETSET(RateSyncType, "bn", bn, sn::py::set_double<ratesync_set_bn>, "Loop bandwidth, normalised to the symbol rate (negative ignored)."),
      SN_GET(RateSyncType, "timing_error", timing_error, "Last normalised timing-detector output."),
      SN_GET(RateSyncType, "rate", rate, "Tracked samples per symbol."),
      SN_GET(RateSyncType, "ctrl", ctrl, "Current rate deviation fed to the terminal stage, outputs per input."),
      SN_GET(RateSyncType, "lock_stat", lock_stat, "Last eye-opening statistic (block mean)."),
      SN_GET(RateSyncType, "locked", locked, "Lock decision."),
      SN_GET(RateSyncType, "clipped", clipped, "True if the CIC stage clipped an input since the last reset."),
      {},
  };
};

}  // namespace

PyTypeObject* rate_sync_type() { return sn::py::type_of<RateSyncType>(); }
