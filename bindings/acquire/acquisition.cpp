// Acquisition: the continuous engine's Python type.

#include "acquire/acq_core.hpp"
#include "engine_methods.hpp"
#include "types.hpp"

namespace {

using sn::py::array_in;

// Text of the UserWarning that init issues when acq_underpowered reports the engine cannot reach
// the requested pd.
constexpr const char* kUnderpowered =
    "Acquisition is under-powered: pd_predicted < pd at this cn0_dbhz. Raise cn0_dbhz or narrow "
    "doppler_uncertainty.";
// out(E) given by the caller: checked, then filled by fill(data, size) which returns the count
// written; the count is returned as an int.
template <class E, class F>
PyObject* fill_out(PyObject* out, F&& fill) {
  // When the output array fails check_out<E>, nothing is written and nullptr goes back to the
  // caller.
  if (!sn::py::check_out<E>(out)) return nullptr;
  auto* a = reinterpret_cast<PyArrayObject*>(out);
  // n is the array's element count, not its byte size. fill gets it as the capacity it may write.
  const size_t n = size_t(PyArray_SIZE(a));
  const size_t w = fill(static_cast<E*>(PyArray_DATA(a)), n);
  // The count goes back to Python as an int. The methods that use this document 0 as the answer
  // for nothing kept, a too-small out or an unmet condition.
  return PyLong_FromSize_t(w);
}

// Parses a single required argument, out, by position or keyword. The returned object is the
// borrowed reference that "O" parsing gives, so it is only valid for the duration of the calling
// method. It returns nullptr when parsing fails.
PyObject* parse_out(PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"out", nullptr};
  PyObject* out;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "O", const_cast<char**>(kwlist), &out)) return nullptr;
  return out;
}

// Trait type over acq_state_t for the sn::py helpers. They read its name, doc, methods and getset
// tables and call its static hooks, handing each one the engine held by the Python object.
struct AcquisitionType {
  using core = acq_state_t;
  static constexpr const char* name = "acquire.Acquisition";
  static constexpr const char* doc =
      "Acquisition(code, spc=4, chip_rate=1000000.0, symbol_rate=1000.0, cn0_dbhz=50.0, "
      "doppler_uncertainty=0.0, pfa=1e-3, pd=0.9, noise_mode=\"mean\", code_only_epochs=1, doppler_rate=0.0)\n"
      "--\n"
      "\n"
      "Finds a continuous spreading code in a stream: a search over code phase (every sample of one\n"
      "code period) and Doppler, in frequency tiles one epoch rate wide, coherent over D epochs\n"
      "inside code-only windows, decided against a CFAR gate at the requested false-alarm\n"
      "probability. The tiles are shared out over a pool of worker threads; results are the same\n"
      "for every thread count.\n"
      "\n"
      "code holds the chips (uint8, bit 0 used: 0 is +1, 1 is -1); spc samples per chip; chip_rate\n"
      "in chip/s; symbol_rate in Hz (reported only; <= 0: no known clock); cn0_dbhz the design\n"
      "C/N0; doppler_uncertainty the one-sided Doppler half-range in Hz (0: one tile of\n"
      "+-chip_rate/(2 sf)); pfa the false-alarm probability of one dwell; pd the target detection\n"
      "probability; noise_mode the CFAR reference (\"mean\", \"median\", \"min\", \"max\");\n"
      "code_only_epochs the whole code-only epochs a window holds (D = (code_only_epochs + 1)//2);\n"
      "doppler_rate in Hz/s bounds D (0: no bound). Warns (UserWarning) when the search cannot\n"
      "reach pd at cn0_dbhz.\n"
      "\n"
      "Examples\n"
      "--------\n"
      ">>> import numpy as np\n"
      ">>> from sarnic.acquire import Acquisition\n"
      ">>> code = np.random.default_rng(1).integers(0, 2, 31).astype(np.uint8)\n"
      ">>> acq = Acquisition(code, spc=4)\n"
      ">>> chips = np.where(code & 1, -1.0, 1.0).repeat(4).astype(np.complex64)\n"
      ">>> hits = acq.push(np.tile(np.roll(chips, 17), 23))\n"
      ">>> hits[0][:2]\n"
      "(0, 17)\n"
      ">>> acq.coherent_bins\n"
      "1\n";

  static void destroy(core* c) { acq_destroy(c); }
  static size_t state_size(const core* c) { return acq_state_size(c); }
  // The state buffer is exactly acq_state_size(c) bytes for both directions, so dst and src must
  // hold at least that many bytes.
  static void get_state(const core* c, void* dst) { acq_get_state(c, dst, acq_state_size(c)); }
  static int set_state(core* c, const void* src) { return acq_set_state(c, src, acq_state_size(c)); }
  static int set_telemetry(core* c, sn_tlm* t, const char* prefix, uint32_t decim) {
    return acq_set_telemetry(c, t, prefix, decim);
  }

  // Builds the engine. It parses the arguments, maps noise_mode to its index, turns code into a
  // C-contiguous uint8 array and creates the continuous engine. It then warns when the design
  // cannot reach pd, and stores the engine on self. Returns 0 or -1 as tp_init expects.
  static int init(PyObject* self, PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"code", "spc", "chip_rate", "symbol_rate", "cn0_dbhz", "doppler_uncertainty",
                                   "pfa", "pd", "noise_mode", "code_only_epochs", "doppler_rate", nullptr};
    PyObject* code_obj = nullptr;
    // Defaults match the signature in doc: spc 4, code_only_epochs 1, chip_rate 1e6, symbol_rate
    // 1000, cn0_dbhz 50, doppler_uncertainty 0, pfa 1e-3, pd 0.9, doppler_rate 0.
    unsigned int spc = 4, coe = 1;
    double chip_rate = 1e6, symbol_rate = 1000.0, cn0 = 50.0, unc = 0.0, pfa = 1e-3, pd = 0.9, rate = 0.0;
    const char* mode = "mean";
    // Only code is required. After "|" the optional arguments follow kwlist order: two unsigned
    // ints and doubles, a string for noise_mode, then code_only_epochs and doppler_rate.
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O|IddddddsId", const_cast<char**>(kwlist), &code_obj, &spc,
                                     &chip_rate, &symbol_rate, &cn0, &unc, &pfa, &pd, &mode, &coe, &rate))
      return -1;
    // The index follows the order of the list: mean 0, median 1, min 2, max 3. A negative result
    // ends init with -1.
    const int m = sn::py::parse_choice("noise_mode", mode, {"mean", "median", "min", "max"});
    if (m < 0) return -1;
    // FORCECAST lets arrays of another dtype, or a plain sequence, be cast to uint8. Any number of
    // dimensions is accepted, and PyArray_SIZE below counts every element, so a 2-D code is read
    // flattened in C order.
    PyObject* arr = PyArray_FromAny(code_obj, PyArray_DescrFromType(NPY_UINT8), 0, 0,
                                    NPY_ARRAY_CARRAY_RO | NPY_ARRAY_FORCECAST, nullptr);
    if (!arr) return -1;
    auto* a = reinterpret_cast<PyArrayObject*>(arr);
    const size_t sf = size_t(PyArray_SIZE(a));
    // An empty code passes a null pointer with sf = 0, leaving the engine to refuse it or not.
    const uint8_t* code = sf ? static_cast<const uint8_t*>(PyArray_DATA(a)) : nullptr;
    acq_state_t* c = acq_create_continuous(code, sf, spc, chip_rate, symbol_rate, cn0, unc, pfa, pd,
                                           static_cast<uint8_t>(m), coe, rate);
    // The converted array is released straight after creation, so the engine must have taken what
    // it needs from code by then.
    Py_DECREF(arr);
    // PyErr_WarnEx fails when warning filters turn the warning into an error. The engine built so
    // far is then destroyed before init fails, so it is not leaked.
    if (c && acq_underpowered(c) && PyErr_WarnEx(PyExc_UserWarning, kUnderpowered, 1) < 0) {
      acq_destroy(c);
      return -1;
    }
    // set_core receives c even when creation returned null, together with the name of the create
    // call.
    return sn::py::set_core<AcquisitionType>(self, c, "acq_create_continuous");
  }

  // Pins the grid to D coherent epochs and N non-coherent looks. Both are parsed as unsigned long
  // long ("K"). A nonzero return code becomes an exception through raise_rc.
  static PyObject* configure_search_raw(core* c, PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"doppler_bins", "n_noncoh", nullptr};
    unsigned long long D, N;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "KK", const_cast<char**>(kwlist), &D, &N)) return nullptr;
    const int rc = acq_configure_search_raw(c, D, N);
    if (rc != 0) return sn::py::raise_rc("configure_search_raw failed", rc);
    // This also overrides any thread count set earlier with set_threads.
    acq_set_threads(c, 1);  // one tile: the pool would have nothing to share
    Py_RETURN_NONE;
  }
  // n is parsed as a signed long long, so zero and negative values reach acq_set_threads. The
  // docstring gives them the meaning of every active processor.
  static PyObject* set_threads(core* c, PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"n", nullptr};
    long long n;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "L", const_cast<char**>(kwlist), &n)) return nullptr;
    const int rc = acq_set_threads(c, n);
    if (rc != 0) return sn::py::raise_rc("set_threads failed", rc);
    Py_RETURN_NONE;
  }
  static PyObject* set_carrier_freq_hz(core* c, PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"carrier_freq_hz", nullptr};
    double f;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "d", const_cast<char**>(kwlist), &f)) return nullptr;
    const int rc = acq_set_carrier_freq_hz(c, f);
    if (rc != 0) return sn::py::raise_rc("set_carrier_freq_hz failed", rc);
    Py_RETURN_NONE;
  }

  // This and the following surface and block methods share one pattern. parse_out takes out, then
  // fill_out checks it and writes through the matching engine call.
  static PyObject* surface(core* c, PyObject* args, PyObject* kw) {
    PyObject* out = parse_out(args, kw);
    if (!out) return nullptr;
    return fill_out<float>(out, [&](float* d, size_t n) { return acq_surface(c, d, n); });
  }
  static PyObject* surface_doppler_hz(core* c, PyObject* args, PyObject* kw) {
    PyObject* out = parse_out(args, kw);
    if (!out) return nullptr;
    return fill_out<double>(out, [&](double* d, size_t n) { return acq_surface_doppler_hz(c, d, n); });
  }
  static PyObject* surface_chip_phase(core* c, PyObject* args, PyObject* kw) {
    PyObject* out = parse_out(args, kw);
    if (!out) return nullptr;
    return fill_out<double>(out, [&](double* d, size_t n) { return acq_surface_chip_phase(c, d, n); });
  }
  static PyObject* surface_complex(core* c, PyObject* args, PyObject* kw) {
    PyObject* out = parse_out(args, kw);
    if (!out) return nullptr;
    // The complex surface is refused here with a count of 0, without calling the engine, when
    // there are several non-coherent looks or no dwell has been decided yet. The explicit size_t
    // return type makes both branches agree.
    return fill_out<cf32>(out, [&](cf32* d, size_t n) -> size_t {
      if (acq_n_noncoh(c) > 1 || acq_dwells(c) == 0) return 0;
      return acq_surface_complex(c, d, n);
    });
  }
  // Parses tile and col as unsigned long long along with out, since this method takes more than
  // the single out argument.
  static PyObject* block_prompt(core* c, PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"tile", "col", "out", nullptr};
    unsigned long long tile, col;
    PyObject* out;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "KKO", const_cast<char**>(kwlist), &tile, &col, &out))
      return nullptr;
    return fill_out<cf32>(out, [&](cf32* d, size_t n) { return acq_block_prompt(c, tile, col, d, n); });
  }
  static PyObject* block_raw(core* c, PyObject* args, PyObject* kw) {
    PyObject* out = parse_out(args, kw);
    if (!out) return nullptr;
    return fill_out<cf32>(out, [&](cf32* d, size_t n) { return acq_block_raw(c, d, n); });
  }

  // Setter for keep_surface. A value that is not an int makes PyLong_AsLong return -1 with an
  // error set, which is passed on as -1. Any other nonzero value turns keeping on.
  static int set_keep_surface(core* c, PyObject* v) {
    const long k = PyLong_AsLong(v);
    if (k == -1 && PyErr_Occurred()) return -1;
    acq_set_keep_surface(c, k != 0);
    return 0;
  }

  static uint64_t max_peaks(core* c) { return acq_max_peaks(c); }
  static uint64_t code_bins(core* c) { return acq_code_bins(c); }
  // Native Doppler bins are coherent bins times tiles. Example: D = 1 over W = 3 tiles gives 3.
  static uint64_t doppler_bins(core* c) { return acq_coherent_bins(c) * acq_tiles(c); }
  static uint64_t coherent_bins(core* c) { return acq_coherent_bins(c); }
  static uint64_t sf(core* c) { return acq_sf(c); }
  static uint64_t spc(core* c) { return acq_spc(c); }
  static uint64_t n_noncoh(core* c) { return acq_n_noncoh(c); }
  static uint64_t ring_cap(core* c) { return acq_ring_cap(c); }
  static uint64_t noise_lo(core* c) { return acq_noise_lo(c); }
  static uint64_t noise_hi(core* c) { return acq_noise_hi(c); }
  static double threshold(core* c) { return acq_threshold(c); }
  static double eta(core* c) { return acq_eta(c); }
  static double eta_nc(core* c) { return acq_eta_nc(c); }
  static double pfa_cell(core* c) { return acq_pfa_cell(c); }
  static double pd_predicted(core* c) { return acq_pd_predicted(c); }
  static double straddle_loss(core* c) { return acq_straddle_loss(c); }
  static double fs(core* c) { return acq_fs(c); }
  static double chip_rate(core* c) { return acq_chip_rate(c); }
  static double cn0_dbhz(core* c) { return acq_cn0_dbhz(c); }
  static double pd(core* c) { return acq_pd(c); }
  static double symbol_rate(core* c) { return acq_symbol_rate(c); }
  static double doppler_span_hz(core* c) { return acq_doppler_span_hz(c); }
  static double doppler_res_hz(core* c) { return acq_doppler_res_hz(c); }
  static bool underpowered(core* c) { return acq_underpowered(c) != 0; }
  static double epochs_per_symbol(core* c) { return acq_epochs_per_symbol(c); }
  static uint64_t keep_surface(core* c) { return uint64_t(acq_keep_surface(c)); }
  // Rows are derived from the cell count. Example: 6144 kept cells at 2048 code bins give 3 rows.
  static uint64_t surface_rows(core* c) { return acq_surface_cells(c) / acq_code_bins(c); }
  static uint64_t surface_at(core* c) { return acq_surface_at(c); }
  static uint64_t n_peaks(core* c) { return acq_n_peaks(c); }
  static uint64_t n_held(core* c) { return acq_n_held(c); }
  static double peak_conc(core* c) { return acq_peak_conc(c); }
  static uint64_t threads(core* c) { return acq_threads(c); }
  static double carrier_freq_hz(core* c) { return acq_carrier_freq_hz(c); }

  // Method table, closed by the empty sentinel entry. push and set_max_peaks are shared helpers
  // from sn::py::acq, reset maps straight onto acq_reset, and the rest are the static methods
  // above.
  static inline PyMethodDef methods[] = {
      SN_KW(AcquisitionType, "push", sn::py::acq::push,
            "push($self, x)\n--\n\nFeed complex64 samples; returns a list of hits, one tuple (doppler_bin, "
            "code_phase, peak_mag, noise_est, test_stat, cn0_dbhz, samples_consumed) per listed peak of every "
            "dwell decided: native Doppler bin in FFT order (bins of doppler_res_hz over doppler_bins), delay in "
            "samples, the peak's raw amplitude, the CFAR reference (amplitude), the normalised statistic, C/N0 "
            "in dB-Hz, and the stream samples consumed at the end of the dwell. The whole input is consumed; a "
            "partial frame carries over. Runs without the interpreter lock."),
      SN_CALL(AcquisitionType, "reset", acq_reset,
              "reset($self)\n--\n\nBack to the created state: buffered samples, accumulation, block and held "
              "candidates dropped; grid, gates and configuration kept. Returns None."),
      SN_KW(AcquisitionType, "configure_search_raw", configure_search_raw,
            "configure_search_raw($self, doppler_bins, n_noncoh)\n--\n\nPin the grid to doppler_bins coherent "
            "epochs (1 for this type) and n_noncoh non-coherent looks (1 .. 256) with one tile, rerun the gates "
            "and clear in-flight state. Returns None; ValueError \"configure_search_raw failed (rc=...)\" "
            "otherwise."),
      SN_KW(AcquisitionType, "set_max_peaks", sn::py::acq::set_max_peaks,
            "set_max_peaks($self, n)\n--\n\nPeaks a dwell may list (1 .. 64); held twin candidates are "
            "forgotten. Returns None; ValueError \"set_max_peaks failed (rc=...)\" otherwise."),
      SN_KW(AcquisitionType, "set_threads", set_threads,
            "set_threads($self, n)\n--\n\nResize the worker pool: n threads including the caller; n <= 0 uses "
            "every active processor; n = 1, or a single tile, runs serially. Results do not depend on it. "
            "Returns None."),
      SN_KW(AcquisitionType, "set_carrier_freq_hz", set_carrier_freq_hz,
            "set_carrier_freq_hz($self, carrier_freq_hz)\n--\n\nCarrier frequency in Hz that couples code-rate "
            "drift to Doppler in block-coherent tiles (0: uncoupled). Not part of the state. Returns None; "
            "ValueError \"set_carrier_freq_hz failed (rc=-4)\" for a negative or non-finite value."),
      SN_KW(AcquisitionType, "surface", surface,
            "surface($self, out)\n--\n\nWrite the kept surface of the last decided dwell (float32, "
            "surface_rows x code_bins, row-major) in the gate's units: the cell statistic, compared against "
            "threshold (n_noncoh = 1) or eta_nc. Returns the count written: 0 when no surface is kept or out is "
            "smaller."),
      SN_KW(AcquisitionType, "surface_doppler_hz", surface_doppler_hz,
            "surface_doppler_hz($self, out)\n--\n\nWrite the frequency of each surface row in Hz (float64, "
            "FFT order, row 0 is 0 Hz). Returns the count written: surface_rows, or 0 when out is smaller."),
      SN_KW(AcquisitionType, "surface_chip_phase", surface_chip_phase,
            "surface_chip_phase($self, out)\n--\n\nWrite the chip phase of each surface column in chips "
            "(float64, in [0, sf)). Returns the count written: code_bins, or 0 when out is smaller."),
      SN_KW(AcquisitionType, "surface_complex", surface_complex,
            "surface_complex($self, out)\n--\n\nWrite the complex surface of the last coherent dump (complex64, "
            "surface_rows x code_bins). Returns the count written: 0 before a dwell is decided, when n_noncoh > "
            "1, or when out is smaller."),
      SN_KW(AcquisitionType, "block_prompt", block_prompt,
            "block_prompt($self, tile, col, out)\n--\n\nWrite the coherent_bins correlation values of tile "
            "`tile` at column `col` of the last whole block, epoch by epoch (complex64). Returns the count "
            "written: 0 without a block store (coherent_bins >= 2 with several tiles), before a block, "
            "mid-block, for an index out of range or a short out."),
      SN_KW(AcquisitionType, "block_raw", block_raw,
            "block_raw($self, out)\n--\n\nWrite the coherent_bins x code_bins raw samples of the last whole "
            "block in stream order (complex64). Returns the count written: 0 under the conditions of "
            "block_prompt or a short out."),
      {},
  };
  // Read-only attributes, except keep_surface, which also has a setter. The table is closed by the
  // empty sentinel entry.
  static inline PyGetSetDef getset[] = {
      SN_GET(AcquisitionType, "max_peaks", max_peaks, "Peak-list capacity."),
      SN_GET(AcquisitionType, "code_bins", code_bins, "Code-phase hypotheses L = sf*spc, samples."),
      SN_GET(AcquisitionType, "doppler_bins", doppler_bins, "Native Doppler bins D*W a doppler_bin indexes."),
      SN_GET(AcquisitionType, "coherent_bins", coherent_bins, "Coherent epochs per block D."),
      SN_GET(AcquisitionType, "sf", sf, "Chips per code period."),
      SN_GET(AcquisitionType, "spc", spc, "Samples per chip."),
      SN_GET(AcquisitionType, "n_noncoh", n_noncoh, "Non-coherent looks per decision."),
      SN_GET(AcquisitionType, "ring_cap", ring_cap, "Input ring capacity, samples."),
      SN_GET(AcquisitionType, "noise_lo", noise_lo, "First surface cell of the CFAR reference."),
      SN_GET(AcquisitionType, "noise_hi", noise_hi, "Last surface cell of the CFAR reference (inclusive)."),
      SN_GET(AcquisitionType, "threshold", threshold, "Coherent gate on the normalised statistic (0 when N > 1)."),
      SN_GET(AcquisitionType, "eta", eta, "Single-look Rayleigh amplitude threshold at pfa_cell."),
      SN_GET(AcquisitionType, "eta_nc", eta_nc, "Non-coherent gate (0 when N = 1)."),
      SN_GET(AcquisitionType, "pfa_cell", pfa_cell, "Per-cell false-alarm probability."),
      SN_GET(AcquisitionType, "pd_predicted", pd_predicted, "Predicted detection probability of one dwell."),
      SN_GET(AcquisitionType, "straddle_loss", straddle_loss, "Mean amplitude derating from grid straddle."),
      SN_GET(AcquisitionType, "fs", fs, "Sample rate chip_rate*spc, Hz."),
      SN_GET(AcquisitionType, "chip_rate", chip_rate, "Chip rate, chip/s."),
      SN_GET(AcquisitionType, "cn0_dbhz", cn0_dbhz, "Design C/N0, dB-Hz."),
      SN_GET(AcquisitionType, "pd", pd, "Target detection probability."),
      SN_GET(AcquisitionType, "symbol_rate", symbol_rate, "Data-symbol rate, Hz (<= 0: none)."),
      SN_GET(AcquisitionType, "doppler_span_hz", doppler_span_hz, "Native Doppler half-span chip_rate/(2 sf), Hz."),
      SN_GET(AcquisitionType, "doppler_res_hz", doppler_res_hz, "Doppler bin width chip_rate/(sf D), Hz."),
      SN_GET(AcquisitionType, "underpowered", underpowered, "True when pd_predicted < pd."),
      SN_GET(AcquisitionType, "epochs_per_symbol", epochs_per_symbol, "Code epochs per data symbol (0 when symbol_rate <= 0)."),
      SN_GETSET(AcquisitionType, "keep_surface", keep_surface, set_keep_surface, "1 keeps each decided dwell's surface in gate units; 0 (default) does not."),
      SN_GET(AcquisitionType, "surface_rows", surface_rows, "Surface rows: surface cells / code_bins."),
      SN_GET(AcquisitionType, "surface_at", surface_at, "samples_consumed of the dwell the kept surface belongs to (0: none)."),
      SN_GET(AcquisitionType, "n_peaks", n_peaks, "Picks in the last decided dwell, held twins included."),
      SN_GET(AcquisitionType, "n_held", n_held, "Picks of the last decided dwell held as twins."),
      SN_GET(AcquisitionType, "peak_conc", peak_conc, "Concentration of the last dwell's strongest pick."),
      SN_GET(AcquisitionType, "threads", threads, "Threads sharing a push, the caller included."),
      SN_GET(AcquisitionType, "carrier_freq_hz", carrier_freq_hz, "Carrier frequency coupling code drift, Hz (0: uncoupled)."),
      {},
  };
};

}  // namespace

// Returns the Python type object that sn::py::type_of builds from AcquisitionType.
PyTypeObject* acquisition_type() { return sn::py::type_of<AcquisitionType>(); }
