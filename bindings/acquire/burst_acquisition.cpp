/*
 * Exposes the burst acquisition engine (acq_state_t) to Python as acquire.BurstAcquisition. The
 * traits struct BurstAcquisitionType supplies what sn::py::type_of needs to build the type object:
 * a name and docstring, lifecycle and state hooks, an init that parses arguments and creates the
 * core, one local method, and read-only getters that forward to acq_* accessors. push and
 * set_max_peaks come from the shared sn::py::acq helpers, so only construction, grid pinning and
 * the attribute table are specific to this file.
 */
#include "acquire/acq_core.hpp"
#include "engine_methods.hpp"
#include "types.hpp"

namespace {

using sn::py::array_in;

// Error text given to set_core_or_value_error together with the created core. It is used when
// acq_create_burst returns null.
constexpr const char* kInvalid =
    "BurstAcquisition: invalid parameter (need a non-empty preamble with finite, non-zero energy, reps >= 1, "
    "fs > 0, cn0_dbhz finite or NaN, doppler_uncertainty >= 0, doppler_rate >= 0, 0 < pfa < 1, 0 < pd < 1)";
// Warning text, not an error: the object is still built when the core reports itself underpowered.
constexpr const char* kUnderpowered =
    "BurstAcquisition is under-powered: pd_burst < pd at this reps/cn0_dbhz. Raise reps or cn0_dbhz, or narrow "
    "doppler_uncertainty.";
struct BurstAcquisitionType {
  using core = acq_state_t;
  static constexpr const char* name = "acquire.BurstAcquisition";
  static constexpr const char* doc =
      "BurstAcquisition(preamble, reps=1, fs=1.0, cn0_dbhz=math.nan, doppler_uncertainty=0.0, pfa=1e-3, pd=0.9, "
      "noise_mode=\"mean\", doppler_rate=0.0)\n"
      "--\n"
      "\n"
      "Finds a burst of a repeated complex preamble in a stream: a search over delay (every sample\n"
      "of one period) and Doppler, with a coherent depth of up to reps periods, decided against a\n"
      "CFAR gate at the requested false-alarm probability.\n"
      "\n"
      "preamble is one period (complex64, L samples); fs the sample rate in Hz; cn0_dbhz the design\n"
      "C/N0 of the preamble (NaN: no design point, the deepest grid reps allows);\n"
      "doppler_uncertainty the one-sided Doppler half-range in Hz; pfa the false-alarm probability\n"
      "of one dwell; pd the target detection probability; noise_mode the CFAR reference (\"mean\",\n"
      "\"median\", \"min\", \"max\"); doppler_rate in Hz/s bounds the coherent depth (0: no bound).\n"
      "Warns (UserWarning) when the search cannot reach pd at cn0_dbhz.\n"
      "\n"
      "Examples\n"
      "--------\n"
      ">>> import numpy as np\n"
      ">>> from sarnic.acquire import BurstAcquisition\n"
      ">>> n = np.arange(127)\n"
      ">>> zc = np.exp(-1j * np.pi * n * (n + 1) / 127).astype(np.complex64)\n"
      ">>> acq = BurstAcquisition(zc)\n"
      ">>> acq.code_bins\n"
      "127\n"
      ">>> hits = acq.push(np.roll(zc, 40))\n"
      ">>> hits[0][:2]\n"
      "(0, 40)\n";

  // The state hooks size every transfer with acq_state_size(c), so get_state and set_state move
  // the same number of bytes as state_size reports for the same object; set_state returns the
  // core's status code unchanged.
  static void destroy(core* c) { acq_destroy(c); }
  static size_t state_size(const core* c) { return acq_state_size(c); }
  static void get_state(const core* c, void* dst) { acq_get_state(c, dst, acq_state_size(c)); }
  static int set_state(core* c, const void* src) { return acq_set_state(c, src, acq_state_size(c)); }

  // Follows the tp_init convention: 0 on success, -1 with a Python exception set.
  static int init(PyObject* self, PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"preamble", "reps", "fs", "cn0_dbhz", "doppler_uncertainty",
                                   "pfa", "pd", "noise_mode", "doppler_rate", nullptr};
    PyObject* pre = nullptr;
    unsigned long long reps = 1;
    // The cn0 default is ACQ_CN0_NONE, the "no design point" value the docstring writes as
    // math.nan.
    double fs = 1.0, cn0 = ACQ_CN0_NONE, unc = 0.0, pfa = 1e-3, pd = 0.9, rate = 0.0;
    const char* mode = "mean";
    // "O|Kdddddsd" maps positionally onto kwlist: a required preamble object, then reps as an
    // unsigned long long, five doubles (fs, cn0, unc, pfa, pd), the mode string and rate. Adding
    // or moving a keyword means changing kwlist, this format and the pointer list together.
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O|Kdddddsd", const_cast<char**>(kwlist), &pre, &reps, &fs, &cn0,
                                     &unc, &pfa, &pd, &mode, &rate))
      return -1;
    // The result is the index of mode in the listed choices (mean 0 … max 3), cast to uint8_t for
    // the core. A negative result means the error has already been raised.
    const int m = sn::py::parse_choice("noise_mode", mode, {"mean", "median", "min", "max"});
    if (m < 0) return -1;
    array_in<cf32> p;
    if (!p.convert(pre)) return -1;
    // An empty preamble goes in as nullptr with length 0, never as a pointer into an empty buffer.
    // Rejecting it is left to the core, whose null result becomes the kInvalid error at 73.
    acq_state_t* c = acq_create_burst(p.size() ? p.data() : nullptr, p.size(), reps, fs, cn0, unc, pfa, pd,
                                      static_cast<uint8_t>(m), rate);
    // The warning is issued only for a created core. PyErr_WarnEx returns < 0 when a warnings
    // filter turns it into an exception. The core has not been attached to self at that point, so
    // it is destroyed here to avoid a leak.
    if (c && acq_underpowered(c) && PyErr_WarnEx(PyExc_UserWarning, kUnderpowered, 1) < 0) {
      acq_destroy(c);
      return -1;
    }
    return sn::py::set_core_or_value_error<BurstAcquisitionType>(self, c, kInvalid);
  }

  static PyObject* configure_search_raw(core* c, PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"doppler_bins", "n_noncoh", nullptr};
    unsigned long long D, N;
    // Both arguments are required unsigned values; there is no default grid to fall back on.
    if (!PyArg_ParseTupleAndKeywords(args, kw, "KK", const_cast<char**>(kwlist), &D, &N)) return nullptr;
    const int rc = acq_configure_search_raw(c, D, N);
    // Any nonzero status from the core becomes the ValueError "configure_search_raw failed
    // (rc=...)" described in the method docstring.
    if (rc != 0) return sn::py::raise_rc("configure_search_raw failed", rc);
    Py_RETURN_NONE;
  }

  static uint64_t max_peaks(core* c) { return acq_max_peaks(c); }
  static uint64_t code_bins(core* c) { return acq_code_bins(c); }
  // Reports the tile count when there are at least two tiles, otherwise the coherent depth. For
  // example, 4 tiles of depth 8 report 4, and 1 tile of depth 8 reports 8. BurstCapture's
  // doppler_bins instead multiplies the two.
  static uint64_t doppler_bins(core* c) { return acq_tiles(c) >= 2 ? acq_tiles(c) : acq_coherent_bins(c); }
  static uint64_t reps(core* c) { return acq_reps(c); }
  static uint64_t n_noncoh(core* c) { return acq_n_noncoh(c); }
  static uint64_t ring_cap(core* c) { return acq_ring_cap(c); }
  static uint64_t noise_lo(core* c) { return acq_noise_lo(c); }
  static uint64_t noise_hi(core* c) { return acq_noise_hi(c); }
  static double threshold(core* c) { return acq_threshold(c); }
  static double eta(core* c) { return acq_eta(c); }
  static double eta_nc(core* c) { return acq_eta_nc(c); }
  static double pfa_cell(core* c) { return acq_pfa_cell(c); }
  static double straddle_loss(core* c) { return acq_straddle_loss(c); }
  static double pd_predicted(core* c) { return acq_pd_predicted(c); }
  static double pd_burst(core* c) { return acq_pd_burst(c); }
  static double fs(core* c) { return acq_fs(c); }
  static double doppler_rate(core* c) { return acq_doppler_rate(c); }
  static double cn0_dbhz(core* c) { return acq_cn0_dbhz(c); }
  static double pd(core* c) { return acq_pd(c); }
  static double doppler_span_hz(core* c) { return acq_doppler_span_hz(c); }
  static double doppler_res_hz(core* c) { return acq_doppler_res_hz(c); }
  // Converts the core's integer flag to a Python bool through the getter's return type.
  static bool underpowered(core* c) { return acq_underpowered(c) != 0; }
  static double psl_db(core* c) { return acq_psl_db(c); }

  // The Python method table: push and set_max_peaks reuse the shared sn::py::acq implementations,
  // and reset binds acq_reset directly. The empty entry is the sentinel CPython needs to find the
  // end.
  static inline PyMethodDef methods[] = {
      SN_KW(BurstAcquisitionType, "push", sn::py::acq::push,
            "push($self, x)\n--\n\nFeed complex64 samples; returns a list of hits, one tuple (doppler_bin, "
            "code_phase, peak_mag, noise_est, test_stat, cn0_dbhz, samples_consumed) per listed peak of every "
            "dwell decided: native Doppler bin in FFT order (bins of doppler_res_hz), delay in samples, the "
            "peak's raw amplitude, the CFAR reference (amplitude), the normalised statistic, C/N0 in dB-Hz, and "
            "the stream samples consumed at the end of the dwell. The whole input is consumed; a partial "
            "frame carries over. Runs without the interpreter lock."),
      SN_CALL(BurstAcquisitionType, "reset", acq_reset,
              "reset($self)\n--\n\nBack to the created state: buffered samples, accumulation and held "
              "candidates dropped; grid and gates kept. Returns None."),
      SN_KW(BurstAcquisitionType, "configure_search_raw", configure_search_raw,
            "configure_search_raw($self, doppler_bins, n_noncoh)\n--\n\nPin the grid to doppler_bins coherent "
            "periods (1 .. reps) and n_noncoh non-coherent looks (1 .. 256) with one tile, rerun the gates and "
            "clear in-flight state. Returns None; ValueError \"configure_search_raw failed (rc=...)\" otherwise."),
      SN_KW(BurstAcquisitionType, "set_max_peaks", sn::py::acq::set_max_peaks,
            "set_max_peaks($self, n)\n--\n\nPeaks a dwell may list (1 .. 64); held twin candidates are "
            "forgotten. Returns None; ValueError \"set_max_peaks failed (rc=...)\" otherwise."),
      {},
  };
  // Attributes are getters only, so all of them are read-only from Python. The trailing empty
  // entry ends the table.
  static inline PyGetSetDef getset[] = {
      SN_GET(BurstAcquisitionType, "max_peaks", max_peaks, "Peak-list capacity."),
      SN_GET(BurstAcquisitionType, "code_bins", code_bins, "Delay hypotheses: one period in samples."),
      SN_GET(BurstAcquisitionType, "doppler_bins", doppler_bins, "Window tiles W when W >= 2, else the coherent depth D."),
      SN_GET(BurstAcquisitionType, "reps", reps, "Coherence ceiling given at construction, periods."),
      SN_GET(BurstAcquisitionType, "n_noncoh", n_noncoh, "Non-coherent looks per decision."),
      SN_GET(BurstAcquisitionType, "ring_cap", ring_cap, "Input ring capacity, samples."),
      SN_GET(BurstAcquisitionType, "noise_lo", noise_lo, "First surface cell of the CFAR reference."),
      SN_GET(BurstAcquisitionType, "noise_hi", noise_hi, "Last surface cell of the CFAR reference (inclusive)."),
      SN_GET(BurstAcquisitionType, "threshold", threshold, "Coherent gate on the normalised statistic (0 when N > 1)."),
      SN_GET(BurstAcquisitionType, "eta", eta, "Single-look Rayleigh amplitude threshold at pfa_cell."),
      SN_GET(BurstAcquisitionType, "eta_nc", eta_nc, "Non-coherent gate (0 when N = 1)."),
      SN_GET(BurstAcquisitionType, "pfa_cell", pfa_cell, "Per-cell false-alarm probability."),
      SN_GET(BurstAcquisitionType, "straddle_loss", straddle_loss, "Mean amplitude derating from grid straddle."),
      SN_GET(BurstAcquisitionType, "pd_predicted", pd_predicted, "Predicted detection probability of one dwell wholly inside the preamble (NaN without a design point)."),
      SN_GET(BurstAcquisitionType, "pd_burst", pd_burst, "Predicted detection probability of a burst of reps periods at an alignment it does not choose (NaN without a design point)."),
      SN_GET(BurstAcquisitionType, "fs", fs, "Sample rate, Hz."),
      SN_GET(BurstAcquisitionType, "doppler_rate", doppler_rate, "Doppler rate bound, Hz/s."),
      SN_GET(BurstAcquisitionType, "cn0_dbhz", cn0_dbhz, "Design C/N0, dB-Hz (NaN: none)."),
      SN_GET(BurstAcquisitionType, "pd", pd, "Target detection probability."),
      SN_GET(BurstAcquisitionType, "doppler_span_hz", doppler_span_hz, "Native Doppler half-span fs/(2 L), Hz."),
      SN_GET(BurstAcquisitionType, "doppler_res_hz", doppler_res_hz, "Doppler bin width fs/(L D), Hz."),
      SN_GET(BurstAcquisitionType, "underpowered", underpowered, "True when the prediction falls short of pd."),
      SN_GET(BurstAcquisitionType, "psl_db", psl_db, "Peak sidelobe of the preamble's periodic autocorrelation, dB (-inf for a perfect sequence)."),
      {},
  };
};

}  // namespace

// Exported accessor that builds the Python type from the BurstAcquisitionType traits.
PyTypeObject* burst_acquisition_type() { return sn::py::type_of<BurstAcquisitionType>(); }
