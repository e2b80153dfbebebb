/*
 * Wraps the dll code-tracking core as the Python type track.Dll. init converts the spreading code
 * to bytes and creates the core. steps then correlates sample blocks and returns prompts, while
 * the configure, lock, rate-aid, code-phase and symbol-period methods retune the same core between
 * calls. Each attribute is a thin static wrapper that reads one dll_* value, and only bn is
 * writable. The steps output capacity is recomputed on every call from the segments count the core
 * reports.
 */
#include "track/dll.hpp"

#include <cmath>

#include "types.hpp"

namespace {

using sn::py::array_in;

// Saturates a 64-bit count to the core's uint32_t range instead of wrapping: 5000000000 becomes
// 4294967295, while 7 stays 7.
inline uint32_t clamp_u32(unsigned long long v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(v); }

struct DllType {
  using core = dll;
  static constexpr const char* name = "track.Dll";
  static constexpr const char* doc =
      "Dll(code, sps=2, init_chip=0.0, bn=0.01, zeta=0.707, spacing=0.5, segments=1)\n--\n\n"
      "Delay-locked loop: tracks the code phase of a direct-sequence spread-spectrum signal and "
      "despreads it.\n\n"
      "code holds one code period, one chip per element (bit 0 set = chip -1); sps is samples per "
      "chip; init_chip the starting code phase in chips; bn the loop noise bandwidth normalised "
      "to the epoch (code-period) rate; spacing the early/late tap offset in chips; segments the "
      "partial correlations per epoch. With segments 1, steps() returns one prompt per code "
      "period (normalised by 1/(sps*L)); with segments >= 2 it returns segments partials per "
      "epoch, normalised by the amplitude of the best one-epoch window, and the code is tracked "
      "non-coherently across partials so asynchronous data cannot collapse the discriminator. "
      "The loop is carrier-blind; a lock detector tests R = sqrt(2*sum|P|^2/E|O|^2) against the "
      "non-coherent threshold (pfa 1e-3, 20 looks, verify 2/2 by default).\n\n"
      "Loop gains: with segments 1 the integral path moves the code by L*ki chips per epoch and "
      "each new increment acts one epoch late, so long codes get a far wider loop than bn "
      "suggests and beyond a length the loop is unstable: the linearised loop needs L*bn below "
      "about 1.35 (L 135 at bn 0.01). Measured at sps 2: L 63 converges up to bn 0.02, L 127 "
      "up to 0.01, L 255 up to 0.005, L 1023 only near 0.0015; at bn 0.01, L 255 and 1023 lose "
      "lock within a few hundred epochs. Near the limit the loop rings and a code Doppler can "
      "throw it out of lock: keep L*bn below about 0.7. With segments >= 2 the gains act in "
      "samples (the code moves kp*d/sps and integ/sps chips per epoch) and long codes are "
      "stable.\n\n"
      "Example\n"
      "-------\n"
      ">>> import numpy as np\n"
      ">>> from sarnic.track import Dll\n"
      ">>> code = np.array([0, 0, 0, 0, 1, 0, 1, 0, 1, 1, 1, 0, 1, 1, 0, 0, 0, 1, 1, 1, 1, 1, 0, 0, 1, 1, 0, 1, 0, 0, 1], "
      "np.uint8)\n"
      ">>> x = np.tile(np.repeat(1.0 - 2.0 * code, 2), 61).astype(np.complex64)\n"
      ">>> d = Dll(code, sps=2)\n"
      ">>> y = d.steps(x)\n"
      ">>> len(y), round(float(np.mean(y[5:].real)), 2), round(d.code_rate, 3)\n"
      "(60, 1.0, 1.0)\n";
  SN_CORE_STATE(dll)
  static int set_telemetry(dll* c, sn_tlm* t, const char* prefix, uint32_t decim) {
    return dll_set_telemetry(c, t, prefix, decim);
  }

  static int init(PyObject* self, PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"code", "sps", "init_chip", "bn", "zeta", "spacing", "segments", nullptr};
    PyObject* code;
    unsigned long long sps = 2, segments = 1;
    double init_chip = 0.0, bn = 0.01, zeta = 0.707, spacing = 0.5;
    // code is the only required argument. sps and segments are read with K as unsigned long long,
    // and init_chip, bn, zeta and spacing as doubles.
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O|KddddK", const_cast<char**>(kwlist), &code, &sps, &init_chip, &bn,
                                     &zeta, &spacing, &segments))
      return -1;
    array_in<uint8_t> c;
    // If conversion fails, convert has already left its exception, and init aborts with -1.
    if (!c.convert(code, true)) return -1;
    // An empty code array reaches dll_create as a null pointer with length 0, not as a pointer
    // into an empty buffer.
    return sn::py::set_core<DllType>(
        self, dll_create(c.size() ? c.data() : nullptr, c.size(), sps, init_chip, bn, zeta, spacing, segments),
        "dll_create");
  }

  static PyObject* steps(dll* c, PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"x", "out", nullptr};
    PyObject *x, *out = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O|O", const_cast<char**>(kwlist), &x, &out)) return nullptr;
    array_in<cf32> in;
    if (!in.convert(x)) return nullptr;
    // With partials an epoch closing on the last sample of a short block emits `segments`
    // values at once: room for two epochs' worth beyond the input length keeps any block split
    // from losing them (while an epoch spans at least `segments` samples).
    const size_t n = in.size();
    // S is fetched from the core on each call, so the capacity always follows the core's current
    // segment count.
    const uint64_t S = dll_segments(c);
    // extra is 2*S only when S >= 2. The guard clips it to SIZE_MAX - n whenever 2*S would push n
    // + extra past SIZE_MAX. Example: n 100 and S 4 give extra 8; S 1 gives 0.
    const size_t extra = S >= 2 ? (S > (SIZE_MAX - n) / 2 ? SIZE_MAX - n : size_t(2 * S)) : 0;
    // cap is the larger of n + extra and the core's own bound. With n 100, S 4 and a bound of 0,
    // cap is 108.
    size_t cap = n + extra > dll_steps_max_out(c) ? n + extra : dll_steps_max_out(c);
    // A caller's out with more room than that receives what fits in it.
    if (sn::py::out_given(out) && PyArray_Check(out)) {
      // PyArray_SIZE counts elements across all dimensions, so a larger out of any shape raises
      // the capacity. A non-array out leaves cap unchanged.
      const size_t have = size_t(PyArray_SIZE(reinterpret_cast<PyArrayObject*>(out)));
      if (have > cap) cap = have;
    }
    // The lambda runs the whole input into y with room elements and returns dll_steps' count of
    // prompts written.
    return sn::py::out_capacity<cf32>(out, cap, true, &in, [&](cf32* y, size_t room) {
      return dll_steps(c, in.data(), in.size(), y, room);
    });
  }
  static uint64_t steps_max_out(dll* c) { return dll_steps_max_out(c); }
  static PyObject* configure(dll* c, PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"bn", "zeta", nullptr};
    double bn, zeta;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "dd", const_cast<char**>(kwlist), &bn, &zeta)) return nullptr;
    dll_configure(c, bn, zeta);
    Py_RETURN_NONE;
  }
  static PyObject* set_rate_aid(dll* c, PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"rate_aid", nullptr};
    double v;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "d", const_cast<char**>(kwlist), &v)) return nullptr;
    dll_set_rate_aid(c, v);
    Py_RETURN_NONE;
  }
  static PyObject* set_code_phase(dll* c, PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"chips", nullptr};
    double v;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "d", const_cast<char**>(kwlist), &v)) return nullptr;
    dll_set_code_phase(c, v);
    Py_RETURN_NONE;
  }
  static PyObject* configure_lock(dll* c, PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"pfa", "n_looks", "ref_snr_db", nullptr};
    double pfa, ref = 0.0;
    unsigned long long n;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "dK|d", const_cast<char**>(kwlist), &pfa, &n, &ref)) return nullptr;
    const int rc = dll_configure_lock(c, pfa, n, ref);
    // A nonzero core status becomes a ValueError carrying the code. PyErr_Format returns NULL,
    // which is the method's error return.
    if (rc != 0) return PyErr_Format(PyExc_ValueError, "configure_lock failed (rc=%d)", rc);
    Py_RETURN_NONE;
  }
  static PyObject* configure_lock_raw(dll* c, PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"up_thresh", "down_thresh", "n_looks", "alpha", "n_up", "n_down", nullptr};
    double up, down, alpha;
    unsigned long long n, n_up, n_down;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "ddKdKK", const_cast<char**>(kwlist), &up, &down, &n, &alpha, &n_up,
                                     &n_down))
      return nullptr;
    // Both verify counts are saturated by clamp_u32 before they reach the core, so 2**40 becomes
    // 4294967295 instead of wrapping.
    dll_configure_lock_raw(c, up, down, n, alpha, clamp_u32(n_up), clamp_u32(n_down));
    Py_RETURN_NONE;
  }
  static PyObject* set_lock_verify(dll* c, PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"n_up", "n_down", nullptr};
    unsigned long long n_up, n_down;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "KK", const_cast<char**>(kwlist), &n_up, &n_down)) return nullptr;
    // Counts above 4294967295 are saturated first. A nonzero status goes to raise_rc together with
    // the message.
    const int rc = dll_set_lock_verify(c, clamp_u32(n_up), clamp_u32(n_down));
    if (rc != 0) return sn::py::raise_rc("set_lock_verify failed", rc);
    Py_RETURN_NONE;
  }
  static PyObject* set_symbol_period(dll* c, PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"partials_per_symbol", nullptr};
    double x;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "d", const_cast<char**>(kwlist), &x)) return nullptr;
    // partials_per_symbol is taken as a float and judged by the core. A nonzero status goes to
    // raise_rc.
    const int rc = dll_set_symbol_period(c, x);
    if (rc != 0) return sn::py::raise_rc("set_symbol_period failed", rc);
    Py_RETURN_NONE;
  }
  // Exposed as take_error_mean but backed by dll_take_error. Each call consumes the core's
  // accumulated error, so what it returns depends on how many steps calls ran since the previous
  // take.
  static double take_error_mean(dll* c) { return dll_take_error(c); }

  static double bn(dll* c) { return dll_bn(c); }
  static int set_bn(dll* c, PyObject* v) {
    const double d = PyFloat_AsDouble(v);
    // Same failure test as the other setters: only -1.0 with an exception set is an error, and
    // then bn is left unchanged.
    if (d == -1.0 && PyErr_Occurred()) return -1;
    dll_set_bn(c, d);
    return 0;
  }
  static double code_phase(dll* c) { return dll_code_phase(c); }
  static double code_rate(dll* c) { return dll_code_rate(c); }
  static double last_error(dll* c) { return dll_last_error(c); }
  static uint64_t segments(dll* c) { return dll_segments(c); }
  static bool locked(dll* c) { return dll_locked(c); }
  static double lock_stat(dll* c) { return dll_lock_stat(c); }
  static double noise_est(dll* c) { return dll_noise_est(c); }
  static uint64_t symbol_window(dll* c) { return dll_symbol_window(c); }

  static inline PyMethodDef methods[] = {
      SN_KW(DllType, "steps", steps,
            "steps($self, x, out=None)\n--\n\nCorrelate complex64 samples against the code replicas and steer the "
            "code loop; returns complex64 prompts: one per completed code period (normalised by 1/(sps*L)), or "
            "segments partials per epoch (normalised by the best window's amplitude). Output capacity: len(x), "
            "plus 2*segments with segments >= 2 (out must be that long). Runs without the interpreter lock."),
      SN_CALL(DllType, "steps_max_out", steps_max_out,
              "steps_max_out($self)\n--\n\nReturns 0: the input length is a safe bound on outputs."),
      SN_KW(DllType, "configure", configure,
            "configure($self, bn, zeta)\n--\n\nNew loop bandwidth and damping; the gains are re-derived at the "
            "current update period, integrator and lock kept. Returns None."),
      SN_KW(DllType, "set_rate_aid", set_rate_aid,
            "set_rate_aid($self, rate_aid)\n--\n\nFractional code-rate aid (0 = off; for coupled Doppler, carrier "
            "offset / carrier frequency), applied from the next loop update. Returns None."),
      SN_KW(DllType, "configure_lock", configure_lock,
            "configure_lock($self, pfa, n_looks, ref_snr_db=0.0)\n--\n\nLock threshold for a false-alarm "
            "probability per test of n_looks looks; noise EMA from ref_snr_db (<= 0: 1/max(32*n_looks, 1024)). "
            "Drops the lock. Returns None."),
      SN_KW(DllType, "configure_lock_raw", configure_lock_raw,
            "configure_lock_raw($self, up_thresh, down_thresh, n_looks, alpha, n_up, n_down)\n--\n\nLock "
            "thresholds on R, looks per test, noise EMA coefficient and verify counts as given. Drops the lock. "
            "Returns None."),
      SN_KW(DllType, "set_lock_verify", set_lock_verify,
            "set_lock_verify($self, n_up, n_down)\n--\n\nNew verify counts (consecutive tests to declare, to "
            "drop), both >= 1; the lock restarts undeclared. Returns None."),
      SN_KW(DllType, "set_symbol_period", set_symbol_period,
            "set_symbol_period($self, partials_per_symbol)\n--\n\nData-symbol period in partials (segments * chip "
            "rate / (spreading factor * symbol rate)), >= 2 and needs segments >= 2; <= 0 turns the mode off. "
            "Lock looks and the loop then use symbol-aligned windows. Returns None."),
      SN_KW(DllType, "set_code_phase", set_code_phase,
            "set_code_phase($self, chips)\n--\n\nMove the prompt to `chips` (mod the code length); the epoch "
            "framing follows the shorter way round. Returns None."),
      SN_CALL(DllType, "take_error_mean", take_error_mean,
              "take_error_mean($self)\n--\n\nReturns the mean discriminator output (float, in [-1, 1]) since the "
              "last call, NaN when there was none, and clears it."),
      SN_CALL(DllType, "reset", dll_reset,
              "reset($self)\n--\n\nBack to the seed code phase; parameters, gains, lock geometry, rate aid and "
              "symbol period kept. Returns None."),
      {},
  };
  // Only bn has a setter; every other entry here is read-only.
  static inline PyGetSetDef getset[] = {
      SN_GETSET(DllType, "bn", bn, set_bn, "Loop bandwidth, normalised to the epoch rate (writable)."),
      SN_GET(DllType, "code_phase", code_phase, "Prompt code phase, chips."),
      SN_GET(DllType, "code_rate", code_rate, "Chips advanced per nominal chip (~1.0)."),
      SN_GET(DllType, "last_error", last_error, "Last discriminator output (loop stress), in [-1, 1]."),
      SN_GET(DllType, "segments", segments, "Partial correlations per epoch."),
      SN_GET(DllType, "locked", locked, "Lock decision."),
      SN_GET(DllType, "lock_stat", lock_stat, "Last lock statistic R."),
      SN_GET(DllType, "noise_est", noise_est, "Noise-power estimate E|O|^2 of the off-peak tap."),
      SN_GET(DllType, "symbol_window", symbol_window, "Partials per symbol-period look, 0 when no period is set."),
      {},
  };
};

}  // namespace

PyTypeObject* dll_type() { return sn::py::type_of<DllType>(); }
