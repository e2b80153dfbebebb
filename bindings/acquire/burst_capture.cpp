/*
 * Exposes the burst capture core (bcap) to Python as two types, BurstCapture and
 * PersistentBurstCapture. Both share every method, attribute and state hook through CaptureCommon
 * and the SN_CAPTURE_* macros; they differ only in init, where the persistent type hands
 * bcap_create a file path and the plain type hands it null. push feeds samples and returns the
 * completed windows as complex64. detections and events then copy the records of that same push
 * into NumPy structured arrays built by record_descr and records_out, so they describe only the
 * most recent push. Most search-related attributes are read from the inner acquisition engine
 * through bcap_engine, not from bcap itself.
 */
#include <cstring>

#include "acquire/capture.hpp"
#include "types.hpp"

namespace {

using sn::py::array_in;

// Error text for a null core from bcap_create. The persistent type also uses it for a path that is
// empty, contains NUL or cannot be encoded.
constexpr const char* kInvalid =
    "BurstCapture: invalid parameter (need a non-empty preamble with finite, non-zero energy, reps >= 1, fs > 0, "
    "burst_len >= 1, cn0_dbhz finite or NaN, doppler_rate >= 0, 0 < pfa < 1, 0 < pd < 1)";
// Issued only by BurstCaptureType::init; PersistentBurstCaptureType never warns.
constexpr const char* kUnderpowered =
    "BurstCapture: the search cannot meet the requested pd at this cn0_dbhz and geometry (pd_burst < pd). It "
    "still builds a best-effort grid, so the symptom is bursts that are never captured rather than an error. "
    "Lower pd, raise cn0_dbhz, or give the preamble more repetitions.";

// The structured dtypes of the detection and event records (40 and 32 bytes, no padding).
PyArray_Descr* record_descr(bool events) {
  // Built lazily, one cached descriptor per record kind, and never released.
  static PyArray_Descr* det = nullptr;
  static PyArray_Descr* ev = nullptr;
  // A reference to the selected cache slot, so the assignment at 193 fills the right one.
  PyArray_Descr*& d = events ? ev : det;
  if (!d) {
    // Each field is a (name, format) pair of little-endian 8-byte values: 4 × 8 = 32 bytes for
    // events and 5 × 8 = 40 for detections. The fill callbacks write bcap_event and bcap_detection
    // structs straight into the array memory, so the field order and widths here must match those
    // structs.
    PyObject* fields = events ? Py_BuildValue("[(ss)(ss)(ss)(ss)]", "preamble_start", "<u8", "doppler_hz_est", "<f8",
                                            "doppler_res_hz", "<f8", "cn0_dbhz_est", "<f8")
                            : Py_BuildValue("[(ss)(ss)(ss)(ss)(ss)]", "epoch", "<u8", "doppler_hz", "<f8", "cn0_dbhz",
                                            "<f8", "test_stat", "<f8", "peak_mag", "<f8");
    // On failure nothing is cached and the exception stays set, so a later call tries again.
    if (!fields) return nullptr;
    PyArray_Descr* out = nullptr;
    // PyArray_DescrConverter returns nonzero on success and stores a new descriptor reference in
    // out, which becomes the cached reference.
    const int ok = PyArray_DescrConverter(fields, &out);
    Py_DECREF(fields);
    if (!ok) return nullptr;
    d = out;  // kept for the life of the process
  }
  // Every call hands out a new reference, whether or not it just built the descriptor, so callers
  // own what they receive.
  Py_INCREF(d);
  return d;
}

// Copies n records out: into a view of `out` when given (checked for dtype, layout and size),
// else into a new array. fill(dst, n) writes them.
template <class Fill>
PyObject* records_out(PyObject* out, bool events, size_t n, Fill&& fill) {
  // descr is a new reference owned here. Each error return below releases it. The new-array path
  // passes it to PyArray_NewFromDescr, which takes that reference even when it fails, so 222 does
  // not release it.
  PyArray_Descr* descr = record_descr(events);
  if (!descr) return nullptr;
  if (sn::py::out_given(out)) {
    if (!sn::py::check_out_descr(out, descr)) {
      Py_DECREF(descr);
      return nullptr;
    }
    auto* a = reinterpret_cast<PyArrayObject*>(out);
    // out may be larger than needed: with n = 3 and 10 elements, only the first 3 are written and
    // the returned view covers 3. With n = 3 and 2 elements, this raises before anything is
    // written.
    const size_t have = size_t(PyArray_SIZE(a));
    if (have < n) {
      Py_DECREF(descr);
      PyErr_Format(PyExc_ValueError, "out has %zu elements, need >= %zu", have, n);
      return nullptr;
    }
    // The records are written into out's own buffer before the view is made, so the returned view
    // and out show the same data.
    fill(PyArray_DATA(a), n);
    return sn::py::view_over(out, descr, PyArray_DATA(a), n);
  }
  // n may be 0, giving an empty array; fill is still called, with n = 0.
  npy_intp dim = npy_intp(n);
  // A one-dimensional array with default (C-contiguous) strides and memory allocated by NumPy, so
  // fill sees n records laid out back to back.
  PyObject* res = PyArray_NewFromDescr(&PyArray_Type, descr, 1, &dim, nullptr, nullptr, 0, nullptr);
  if (!res) return nullptr;
  fill(PyArray_DATA(reinterpret_cast<PyArrayObject*>(res)), n);
  return res;
}

// Methods and attributes both capture types share; the types differ in construction only.
struct CaptureCommon {
  using core = bcap;

  static void destroy(core* c) { bcap_destroy(c); }
  // Both types use these hooks. Blob size and content come from the core, so a persistent
  // capture's blob can differ from a plain one's.
  static size_t state_size(const core* c) { return bcap_state_size(c); }
  static void get_state(const core* c, void* dst) { bcap_get_state(c, dst, bcap_state_size(c)); }
  static int set_state(core* c, const void* src) { return bcap_set_state(c, src, bcap_state_size(c)); }

  // Returns -1 only for errors raised here (a bad noise_mode or an unconvertible preamble). A null
  // core from bcap_create still returns 0 with *out null, and the caller turns that into kInvalid.
  // path is nullptr for the plain type.
  static int make(PyObject* pre, unsigned long long burst_len, unsigned long long reps, double fs, double cn0,
                  double unc, double pfa, double pd, const char* mode, double rate, const char* path, bcap** out) {
    const int m = sn::py::parse_choice("noise_mode", mode, {"mean", "median", "min", "max"});
    if (m < 0) return -1;
    array_in<cf32> p;
    if (!p.convert(pre)) return -1;
    *out = bcap_create(path, p.size() ? p.data() : nullptr, p.size(), burst_len, reps, fs, cn0, unc, pfa, pd,
                       static_cast<uint8_t>(m), rate);
    return 0;
  }

  static PyObject* push(core* c, PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"x", "out", nullptr};
    PyObject *x, *out = Py_None;
    // out defaults to None, so out_bounded supplies the output buffer itself when no array is
    // given.
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O|O", const_cast<char**>(kwlist), &x, &out)) return nullptr;
    array_in<cf32> in;
    if (!in.convert(x)) return nullptr;
    const cf32* d = in.data();
    const size_t n = in.size();
    // bcap_push_max_out(c, n) gives out_bounded the output bound for this input length. The lambda
    // pushes the whole input and writes completed windows into y, whose capacity cap comes from
    // out or from a new array.
    return sn::py::out_bounded<cf32>(out, n, bcap_push_max_out(c, n), true, &in,
                                     [&](cf32* y, size_t cap) { return bcap_push(c, d, n, y, cap); });
  }

  static PyObject* push_max_out(core* c, PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"x_len", nullptr};
    Py_ssize_t n;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "n", const_cast<char**>(kwlist), &n)) return nullptr;
    // Checked here because the cast to size_t at 267 would turn a negative length into an enormous
    // one: -1 would become SIZE_MAX.
    if (n < 0) {
      PyErr_SetString(PyExc_ValueError, "x_len must be >= 0");
      return nullptr;
    }
    return PyLong_FromSize_t(bcap_push_max_out(c, size_t(n)));
  }

  static PyObject* detections(core* c, PyObject* args, PyObject* kw) {
    Py_ssize_t count;
    PyObject* out;
    // count is parsed for signature compatibility and then unused, as the docstring says.
    if (!sn::py::parse_count_out(args, kw, &count, &out)) return nullptr;
    // The record count is read when this call is made, so the array describes the most recent
    // push; the lambda copies exactly that many records into the destination.
    return records_out(out, false, bcap_n_detections(c), [c](void* dst, size_t n) {
      bcap_detections(c, static_cast<bcap_detection*>(dst), n);
    });
  }

  static PyObject* events(core* c, PyObject* args, PyObject* kw) {
    Py_ssize_t count;
    PyObject* out;
    if (!sn::py::parse_count_out(args, kw, &count, &out)) return nullptr;
    // Same pattern as detections, one record per window returned by the last push.
    return records_out(out, true, bcap_n_events(c), [c](void* dst, size_t n) {
      bcap_events(c, static_cast<bcap_event*>(dst), n);
    });
  }

  // Accepts an optional n and ignores it. The result is the count the caller computed from the
  // last push.
  static PyObject* max_out_arg(PyObject* args, PyObject* kw, size_t value) {
    static const char* kwlist[] = {"n", nullptr};
    PyObject* ignored = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|O", const_cast<char**>(kwlist), &ignored)) return nullptr;
    return PyLong_FromSize_t(value);
  }
  static PyObject* detections_max_out(core* c, PyObject* args, PyObject* kw) {
    return max_out_arg(args, kw, bcap_n_detections(c));
  }
  static PyObject* events_max_out(core* c, PyObject* args, PyObject* kw) {
    return max_out_arg(args, kw, bcap_n_events(c));
  }

  static PyObject* configure_search_raw(core* c, PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"doppler_bins", "n_noncoh", nullptr};
    unsigned long long D, N;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "KK", const_cast<char**>(kwlist), &D, &N)) return nullptr;
    const int rc = bcap_configure_search_raw(c, D, N);
    // A nonzero status from the core becomes the ValueError "configure_search_raw failed
    // (rc=...)".
    if (rc != 0) return sn::py::raise_rc("configure_search_raw failed", rc);
    Py_RETURN_NONE;
  }

  static PyObject* release(core* c, PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"i", nullptr};
    unsigned long long i;
    // i is a required unsigned value; whether it names a window of the last push is checked by
    // bcap_release, whose nonzero status is raised below.
    if (!PyArg_ParseTupleAndKeywords(args, kw, "K", const_cast<char**>(kwlist), &i)) return nullptr;
    const int rc = bcap_release(c, i);
    if (rc != 0) return sn::py::raise_rc("release failed", rc);
    Py_RETURN_NONE;
  }

  // The engine is reached through a const pointer, so the getters that use it only read it.
  static const acq_state_t* e(core* c) { return bcap_engine(c); }
  static uint64_t preamble_start(core* c) { return bcap_preamble_start(c); }
  static double doppler_hz_est(core* c) { return bcap_doppler_hz_est(c); }
  static double doppler_res_hz(core* c) { return acq_doppler_res_hz(e(c)); }
  static double cn0_dbhz_est(core* c) { return bcap_cn0_dbhz_est(c); }
  static uint64_t burst_len(core* c) { return bcap_burst_len(c); }
  static uint64_t refine_span(core* c) { return bcap_refine_span(c); }
  static uint64_t min_gap(core* c) { return bcap_min_gap(c); }
  static uint64_t retain_span(core* c) { return bcap_retain_span(c); }
  // Converts the core's integer flag to a Python bool through the return type.
  static bool underpowered(core* c) { return bcap_underpowered(c) != 0; }
  static double doppler_rate(core* c) { return acq_doppler_rate(e(c)); }
  static double pd_predicted(core* c) { return acq_pd_predicted(e(c)); }
  static double pd_burst(core* c) { return acq_pd_burst(e(c)); }
  static double eta(core* c) { return acq_eta(e(c)); }
  static double eta_nc(core* c) { return acq_eta_nc(e(c)); }
  static double straddle_loss(core* c) { return acq_straddle_loss(e(c)); }
  // Tiles times coherent depth: 1 tile of depth 4 gives 4, and 3 tiles of depth 4 give 12. This
  // differs from BurstAcquisition, which reports one or the other.
  static uint64_t doppler_bins(core* c) { return acq_tiles(e(c)) * acq_coherent_bins(e(c)); }
  static uint64_t n_noncoh(core* c) { return acq_n_noncoh(e(c)); }
  static uint64_t code_bins(core* c) { return acq_code_bins(e(c)); }
  static double doppler_span_hz(core* c) { return acq_doppler_span_hz(e(c)); }
  static uint64_t pending(core* c) { return bcap_pending(c); }
  static uint64_t dropped(core* c) { return bcap_dropped(c); }
  static uint64_t n_bursts(core* c) { return bcap_n_bursts(c); }
  static double psl_db(core* c) { return acq_psl_db(e(c)); }
};

// Expands to a whole method table ending in the sentinel entry, so it is used as the entire
// initializer at 456 and 528. The bare names such as push and detections resolve to
// CaptureCommon's statics because the tables are defined inside structs derived from it.
#define SN_CAPTURE_METHODS(T)                                                                                      \
  SN_KW(T, "push", push,                                                                                           \
        "push($self, x, out=None)\n--\n\nFeed complex64 samples; returns the windows completed by this push, "     \
        "burst_len samples each, back to back, as a complex64 array (a view of out when given; out must hold "    \
        "at least push_max_out(len(x)) elements). Row i of events() describes window i. Runs without the "       \
        "interpreter lock."),                                                                                      \
      SN_KW(T, "push_max_out", push_max_out,                                                                       \
            "push_max_out($self, x_len)\n--\n\nThe most samples push can return for an input of x_len samples: "   \
            "burst_len * (x_len // burst_len + Q + 1), Q the pending-queue capacity."),                              \
      SN_KW(T, "detections", detections,                                                                           \
            "detections($self, count=1, out=None)\n--\n\nThe engine hits of the last push as a structured array " \
            "(epoch: stream position of the detected period's start; doppler_hz: coarse Doppler in Hz; "          \
            "cn0_dbhz in dB-Hz; test_stat; peak_mag). count is ignored."),                                         \
      SN_KW(T, "detections_max_out", detections_max_out,                                                           \
            "detections_max_out($self, n=None)\n--\n\nThe number of detection records of the last push."),         \
      SN_KW(T, "events", events,                                                                                   \
            "events($self, count=1, out=None)\n--\n\nOne record per window of the last push (preamble_start: "     \
            "exact stream position of the preamble, samples; doppler_hz_est and doppler_res_hz in Hz; "            \
            "cn0_dbhz_est in dB-Hz). count is ignored."),                                                          \
      SN_KW(T, "events_max_out", events_max_out,                                                                   \
            "events_max_out($self, n=None)\n--\n\nThe number of windows of the last push."),                       \
      SN_KW(T, "configure_search_raw", configure_search_raw,                                                       \
            "configure_search_raw($self, doppler_bins, n_noncoh)\n--\n\nPin the engine's grid to doppler_bins "    \
            "coherent periods and n_noncoh looks; the stream then restarts as after reset() (dropped and "       \
            "n_bursts kept). Returns None; ValueError \"configure_search_raw failed (rc=-4)\" when "             \
            "doppler_bins * n_noncoh > 3 * reps + 2 or the engine refuses."),                                      \
      SN_KW(T, "release", release,                                                                                 \
            "release($self, i)\n--\n\nHand window i of the last push back (it was not a burst): detections "      \
            "inside it are searched again by the next push. Returns None; ValueError \"release failed "            \
            "(rc=-4)\" when i is not a window of the last push."),                                                 \
      SN_CALL(T, "reset", bcap_reset,                                                                              \
              "reset($self)\n--\n\nBack to the created state (engine, history, queue, last event); dropped and "   \
              "n_bursts are kept. Returns None."),                                                                 \
      {}

// Attribute table shared by both types, getters only and ending in the sentinel entry; the bare
// accessor names resolve through the CaptureCommon base.
#define SN_CAPTURE_GETSET(T)                                                                                        \
  SN_GET(T, "preamble_start", preamble_start, "Stream position of the last window's preamble, samples."),          \
      SN_GET(T, "doppler_hz_est", doppler_hz_est, "Coarse Doppler of the last window, Hz."),                       \
      SN_GET(T, "doppler_res_hz", doppler_res_hz, "The engine's Doppler bin width fs/(P D), Hz."),                  \
      SN_GET(T, "cn0_dbhz_est", cn0_dbhz_est, "C/N0 estimate of the last window, dB-Hz."),                         \
      SN_GET(T, "burst_len", burst_len, "Samples per window."),                                                    \
      SN_GET(T, "refine_span", refine_span, "Coalescing reach P (5 reps + 2), samples."),                          \
      SN_GET(T, "min_gap", min_gap, "Dead air needed between bursts, edge to edge, samples."),                     \
      SN_GET(T, "retain_span", retain_span, "Minimum trailing history, burst_len + refine_span samples."),          \
      SN_GET(T, "underpowered", underpowered, "True when the search could not meet pd at creation."),              \
      SN_GET(T, "doppler_rate", doppler_rate, "Doppler rate bound, Hz/s."),                                        \
      SN_GET(T, "pd_predicted", pd_predicted, "Predicted detection probability of one dwell (NaN: no design point)."), \
      SN_GET(T, "pd_burst", pd_burst, "Predicted detection probability of one burst (NaN: no design point)."),     \
      SN_GET(T, "eta", eta, "Single-look amplitude threshold."),                                                   \
      SN_GET(T, "eta_nc", eta_nc, "Non-coherent gate (0 when n_noncoh = 1)."),                                     \
      SN_GET(T, "straddle_loss", straddle_loss, "Mean amplitude derating from grid straddle."),                    \
      SN_GET(T, "doppler_bins", doppler_bins, "Doppler bins of the engine's grid (tiles times coherent depth)."),  \
      SN_GET(T, "n_noncoh", n_noncoh, "Non-coherent looks per decision."),                                         \
      SN_GET(T, "code_bins", code_bins, "P: one preamble period, samples."),                                       \
      SN_GET(T, "doppler_span_hz", doppler_span_hz, "Native Doppler half-span fs/(2 P), Hz."),                     \
      SN_GET(T, "pending", pending, "Queued detections not held."),                                                \
      SN_GET(T, "dropped", dropped, "Samples the history refused (lifetime)."),                                    \
      SN_GET(T, "n_bursts", n_bursts, "Windows emitted (lifetime)."),                                              \
      SN_GET(T, "psl_db", psl_db, "Peak sidelobe of the preamble's periodic autocorrelation, dB."), {}

// Spliced into both class docstrings by string-literal concatenation after a "\n".
#define SN_CAPTURE_ARGS_DOC                                                                                        \
  "preamble is one period (complex64, P samples) repeated reps times at the start of every burst;\n"             \
  "burst_len the samples returned per burst, from the preamble's first sample; fs the sample rate\n"              \
  "in Hz; cn0_dbhz the design C/N0 (NaN: no design point); doppler_uncertainty the one-sided\n"                  \
  "Doppler half-range in Hz; pfa, pd the false-alarm and detection targets; noise_mode the CFAR\n"               \
  "reference (\"mean\", \"median\", \"min\", \"max\"); doppler_rate in Hz/s bounds the coherent depth.\n"

// Adds to CaptureCommon only a name, a docstring, an init that issues the underpowered warning,
// and the tables from the shared macros.
struct BurstCaptureType : CaptureCommon {
  static constexpr const char* name = "acquire.BurstCapture";
  static constexpr const char* doc =
      "BurstCapture(preamble, burst_len=8192, reps=5, fs=1.0, cn0_dbhz=math.nan, doppler_uncertainty=0.0, pfa=1e-3, "
      "pd=0.9, noise_mode=\"mean\", doppler_rate=0.0)\n"
      "--\n"
      "\n"
      "Cuts whole bursts out of a stream: a burst acquisition search finds each repeated preamble,\n"
      "refinement finds the exact sample where it starts (early or exact, never late), and push()\n"
      "returns burst_len samples from that start as soon as they have all arrived.\n"
      "\n" SN_CAPTURE_ARGS_DOC
      "Warns (UserWarning) when the search cannot reach pd at cn0_dbhz.\n"
      "\n"
      "Examples\n"
      "--------\n"
      ">>> import numpy as np\n"
      ">>> from sarnic.acquire import BurstCapture\n"
      ">>> code = np.repeat(np.array([1, 1, 1, -1, -1, 1, -1], np.complex64), 2)\n"
      ">>> cap = BurstCapture(code, burst_len=512, reps=4, fs=2e6)\n"
      ">>> cap.refine_span, cap.retain_span\n"
      "(308, 820)\n"
      ">>> y = cap.push(np.zeros(4096, np.complex64))\n"
      ">>> y.dtype, y.size, cap.pending\n"
      "(dtype('complex64'), 0, 0)\n";

  static int init(PyObject* self, PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"preamble", "burst_len", "reps", "fs", "cn0_dbhz", "doppler_uncertainty",
                                   "pfa", "pd", "noise_mode", "doppler_rate", nullptr};
    PyObject* pre = nullptr;
    // Defaults match the signature line of the docstring: burst_len 8192 and reps 5.
    unsigned long long bl = 8192, reps = 5;
    double fs = 1.0, cn0 = ACQ_CN0_NONE, unc = 0.0, pfa = 1e-3, pd = 0.9, rate = 0.0;
    const char* mode = "mean";
    // "O|KKdddddsd" follows kwlist: burst_len and then reps as unsigned long long, five doubles,
    // the mode string and rate. The format, kwlist and pointer list must change together.
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O|KKdddddsd", const_cast<char**>(kwlist), &pre, &bl, &reps, &fs,
                                     &cn0, &unc, &pfa, &pd, &mode, &rate))
      return -1;
    bcap* c = nullptr;
    // A nonzero return already carries an exception. A null c with a zero return is turned into
    // kInvalid at 453.
    if (make(pre, bl, reps, fs, cn0, unc, pfa, pd, mode, rate, nullptr, &c) < 0) return -1;
    // Same warn-then-destroy step as BurstAcquisition: if a warnings filter makes the warning an
    // error, the unattached core is destroyed before init fails.
    if (c && bcap_underpowered(c) && PyErr_WarnEx(PyExc_UserWarning, kUnderpowered, 1) < 0) {
      bcap_destroy(c);
      return -1;
    }
    return sn::py::set_core_or_value_error<BurstCaptureType>(self, c, kInvalid);
  }

  static inline PyMethodDef methods[] = {SN_CAPTURE_METHODS(BurstCaptureType)};
  static inline PyGetSetDef getset[] = {SN_CAPTURE_GETSET(BurstCaptureType)};
};

// Differs from BurstCaptureType only in its name, its docstring and an init that takes a path
// first and never warns.
struct PersistentBurstCaptureType : CaptureCommon {
  static constexpr const char* name = "acquire.PersistentBurstCapture";
  static constexpr const char* doc =
      "PersistentBurstCapture(path, preamble, burst_len=8192, reps=5, fs=1.0, cn0_dbhz=math.nan, "
      "doppler_uncertainty=0.0, pfa=1e-3, pd=0.9, noise_mode=\"mean\", doppler_rate=0.0)\n"
      "--\n"
      "\n"
      "A BurstCapture whose look-back history lives in the file at path (str or os.PathLike):\n"
      "exactly M * 8 bytes of raw complex64 samples, M the history mapping size. The file is created\n"
      "(mode 0600) when absent, reused unchanged when it already has that size, otherwise truncated\n"
      "and zero-filled; it stays on disk when the object goes. The state blob then omits the\n"
      "history samples, and get_state() first flushes the file.\n"
      "\n"
      "Crash contract: a blob restored over the same file by a new process continues the stream\n"
      "exactly when at most M - retain_span samples were pushed after the blob was taken; later\n"
      "writes overwrite history the blob needs, which a new process cannot detect. A blob that\n"
      "needs history is refused over a file that was re-created rather than reused.\n"
      "\n" SN_CAPTURE_ARGS_DOC
      "Never warns; the underpowered attribute still reports the search's shortfall.\n"
      "\n"
      "Examples\n"
      "--------\n"
      ">>> import os, tempfile\n"
      ">>> import numpy as np\n"
      ">>> from sarnic.acquire import PersistentBurstCapture\n"
      ">>> code = np.repeat(np.array([1, 1, 1, -1, -1, 1, -1], np.complex64), 2)\n"
      ">>> path = os.path.join(tempfile.mkdtemp(), 'history.cf32')\n"
      ">>> cap = PersistentBurstCapture(path, code, burst_len=512, reps=4, fs=2e6)\n"
      ">>> cap.push(np.zeros(4096, np.complex64)).size\n"
      "0\n"
      ">>> os.path.getsize(path) > 0\n"
      "True\n"
      ">>> cap.destroy(); os.remove(path)\n";

  static int init(PyObject* self, PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"path", "preamble", "burst_len", "reps", "fs", "cn0_dbhz", "doppler_uncertainty",
                                   "pfa", "pd", "noise_mode", "doppler_rate", nullptr};
    PyObject *path_obj = nullptr, *pre = nullptr;
    unsigned long long bl = 8192, reps = 5;
    double fs = 1.0, cn0 = ACQ_CN0_NONE, unc = 0.0, pfa = 1e-3, pd = 0.9, rate = 0.0;
    const char* mode = "mean";
    // "OO|" makes both path and preamble required; the remaining keywords follow
    // BurstCaptureType's order.
    if (!PyArg_ParseTupleAndKeywords(args, kw, "OO|KKdddddsd", const_cast<char**>(kwlist), &path_obj, &pre, &bl,
                                     &reps, &fs, &cn0, &unc, &pfa, &pd, &mode, &rate))
      return -1;
    // str or os.PathLike, through the file-system encoding. A path the encoding cannot carry
    // (an embedded NUL) is a path that cannot be opened: the invalid-parameter error.
    PyObject* fs_path = nullptr;
    // On success fs_path is a new bytes reference that must be released. Errors other than
    // ValueError and UnicodeError, such as a TypeError for an object that is not a path, keep
    // their own exception.
    if (!PyUnicode_FSConverter(path_obj, &fs_path)) {
      if (PyErr_ExceptionMatches(PyExc_ValueError) || PyErr_ExceptionMatches(PyExc_UnicodeError)) {
        PyErr_Clear();
        PyErr_SetString(PyExc_ValueError, kInvalid);
      }
      return -1;
    }
    bcap* c = nullptr;
    // path borrows fs_path's buffer, so every use of it has to come before the release at 523.
    const char* path = PyBytes_AS_STRING(fs_path);
    int rc = 0;
    // make is skipped, so the preamble is not converted here and c stays null, which ends in
    // kInvalid at 525.
    if (*path == '\0') c = nullptr;  // an empty path names no file
    else rc = make(pre, bl, reps, fs, cn0, unc, pfa, pd, mode, rate, path, &c);
    // With path "" and mode "avg", the noise_mode error is raised. With path "" and mode "mean",
    // rc stays 0 and kInvalid follows.
    if (rc == 0 && *path == '\0') {
      // Still report a bad noise_mode with its own message.
      rc = sn::py::parse_choice("noise_mode", mode, {"mean", "median", "min", "max"}) < 0 ? -1 : 0;
    }
    // Released on every path after the last use of path and before any return.
    Py_DECREF(fs_path);
    // There is no underpowered warning step here; the attribute still reports the shortfall.
    if (rc < 0) return -1;
    return sn::py::set_core_or_value_error<PersistentBurstCaptureType>(self, c, kInvalid);
  }

  static inline PyMethodDef methods[] = {SN_CAPTURE_METHODS(PersistentBurstCaptureType)};
  static inline PyGetSetDef getset[] = {SN_CAPTURE_GETSET(PersistentBurstCaptureType)};
};

}  // namespace

// Exported accessors, one Python type per traits struct; both share CaptureCommon's behaviour.
PyTypeObject* burst_capture_type() { return sn::py::type_of<BurstCaptureType>(); }
PyTypeObject* persistent_burst_capture_type() { return sn::py::type_of<PersistentBurstCaptureType>(); }
