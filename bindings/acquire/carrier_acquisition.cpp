/*
 * Exposes the carrier_acq core to Python as a type whose objects each own one core. init parses
 * the constructor arguments, turns the window name into an index and the optional template into a
 * float array, then creates the core. steps turns its input into complex64 and feeds it to the
 * core in one call. Results are not returned; they are read afterwards through the getters, each
 * of which calls one core accessor. reset, also bound directly to the core, clears the search
 * state and keeps the configuration.
 */
#include "acquire/carrier_acq.hpp"

#include "types.hpp"

namespace {

using sn::py::array_in;

struct CarrierAcquisitionType {
  using core = carrier_acq;
  static constexpr const char* name = "acquire.CarrierAcquisition";
  // The first line and the "--" after it follow CPython's text-signature convention, so
  // introspection reports the constructor's parameters and their defaults.
  static constexpr const char* doc =
      "CarrierAcquisition(sample_rate_hz, symbol_rate_hz, resolution_hz=0.0, zero_pad=4, window=\"hann\", "
      "beta=0.0, psd_template=None, pfa=0.001, pd=0.9, design_snr=2.0, sequential=True, max_n_blocks=100000)\n"
      "--\n"
      "\n"
      "Coarse residual-carrier search that seeds a carrier tracking loop.\n"
      "\n"
      "Folds complex64 samples into an averaged, windowed and zero-padded power spectrum of\n"
      "blocks of n_fft = round(sample_rate_hz / resolution_hz) samples (resolution_hz <= 0 means\n"
      "symbol_rate_hz / 10), slides a spectral template across it (by default the sinc^2\n"
      "spectrum of rectangular pulses at symbol_rate_hz, or psd_template: nfft float32 values with\n"
      "zero frequency at index nfft // 2) and declares a carrier when the best alignment stands\n"
      "far enough above the median alignment for the false-alarm probability pfa. The offset of\n"
      "that alignment, refined to a fraction of a bin, is residual_hz.\n"
      "\n"
      "With sequential=True the test runs after every block, up to max_n_blocks blocks: on a\n"
      "strong signal it may fire after a few blocks and then gives a coarse estimate, from little\n"
      "data. With sequential=False the object accumulates silently and tests once, at\n"
      "dwell_target blocks, sized from design_snr (per-sample amplitude SNR), pd and pfa; more\n"
      "blocks average the noise down and refine the estimate. Input arriving after ready, or\n"
      "past the block cap, is ignored.\n"
      "\n"
      "Examples\n"
      "--------\n"
      ">>> import numpy as np\n"
      ">>> from sarnic.acquire import CarrierAcquisition\n"
      ">>> fs, rs = 8000.0, 1000.0\n"
      ">>> bits = np.random.default_rng(1).choice([-1.0, 1.0], 4000)\n"
      ">>> t = np.arange(len(bits) * 8) / fs\n"
      ">>> x = (np.repeat(bits, 8) * np.exp(2j * np.pi * 123.0 * t)).astype(np.complex64)\n"
      ">>> ca = CarrierAcquisition(fs, rs)\n"
      ">>> ca.nfft\n"
      "512\n"
      ">>> ca.steps(x)\n"
      ">>> ca.ready, round(ca.residual_hz), ca.n_blocks\n"
      "(True, 123, 1)\n";
  SN_CORE_STATE(carrier_acq)

  static int init(PyObject* self, PyObject* args, PyObject* kw) {
    // Order matters: these names must match the format string and the output pointers one for one.
    static const char* kwlist[] = {"sample_rate_hz", "symbol_rate_hz", "resolution_hz", "zero_pad", "window",
                                   "beta", "psd_template", "pfa", "pd", "design_snr", "sequential",
                                   "max_n_blocks", nullptr};
    // These defaults repeat the ones in the docstring signature, and the two must be kept in step.
    double fs, rs, res = 0.0, pfa = 1e-3, pd = 0.9, snr = 2.0;
    unsigned int zero_pad = 4;
    const char* window = "hann";
    float beta = 0.0f;
    PyObject* tmpl_obj = Py_None;
    int sequential = 1;
    unsigned long long max_n_blocks = 100000;
    // fs and rs are required, and the rest are optional after "|". "I" and "K" convert without an
    // overflow check, "p" accepts any object by its truth value, and "s" rejects strings with
    // embedded NUL characters. On failure CPython has already set the error.
    if (!PyArg_ParseTupleAndKeywords(args, kw, "dd|dIsfOdddpK", const_cast<char**>(kwlist), &fs, &rs, &res,
                                     &zero_pad, &window, &beta, &tmpl_obj, &pfa, &pd, &snr, &sequential,
                                     &max_n_blocks))
      return -1;
    // Index follows list order: "hann" gives 0, "kaiser" 1 and "blackman-harris" 2. A name outside
    // the list gives a negative value, and init then fails with -1.
    const int win = sn::py::parse_choice("window", window, {"hann", "kaiser", "blackman-harris"});
    if (win < 0) return -1;
    // Declared outside the branch so that its buffer still exists when carrier_acq_create reads
    // tp.
    array_in<float> tmpl;
    const float* tp = nullptr;
    size_t tn = 0;
    // None leaves tp null and tn 0, so the core receives no template.
    if (tmpl_obj != Py_None) {
      if (!tmpl.convert(tmpl_obj, true)) return -1;
      tp = tmpl.data();
      tn = tmpl.size();
    }
    // The window travels as its list index and sequential as 0 or 1.
    carrier_acq* c = carrier_acq_create(fs, rs, res, zero_pad, uint32_t(win), beta, tp, tn, pfa, pd, snr,
                                        sequential, max_n_blocks);
    // The pointer, which may be null, goes to set_core together with the creating function's name.
    return sn::py::set_core<CarrierAcquisitionType>(self, c, "carrier_acq_create");
  }

  // Holds the interpreter lock: the search is cheap per block and not among the block calls
  // that release it.
  static PyObject* steps(carrier_acq* c, PyObject* args, PyObject* kw) {
    // x is the only argument and may be given by position or keyword.
    static const char* kwlist[] = {"x", nullptr};
    PyObject* x;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O", const_cast<char**>(kwlist), &x)) return nullptr;
    array_in<cf32> in;
    // A failed conversion returns with the error already set, before the core is touched.
    if (!in.convert(x)) return nullptr;
    carrier_acq_steps(c, in.data(), in.size());
    Py_RETURN_NONE;
  }

  // Turns the core's int flag into a bool so the attribute reads as True or False.
  static bool ready(carrier_acq* c) { return carrier_acq_ready(c) != 0; }

  // Both tables end with an empty entry, which CPython uses as the terminator.
  static inline PyMethodDef methods[] = {
      SN_KW(CarrierAcquisitionType, "steps", steps,
            "steps($self, x)\n--\n\nFeed complex64 samples (any block size; a partial block carries over). "
            "Returns None; read ready and residual_hz afterwards."),
      SN_CALL(CarrierAcquisitionType, "reset", carrier_acq_reset,
              "reset($self)\n--\n\nBack to the created state: spectrum, partial block, n_blocks and the decision "
              "cleared; configuration kept. Returns None."),
      {},
  };
  // All attributes are read-only. residual_hz can be read at any time but means nothing until
  // ready is True.
  static inline PyGetSetDef getset[] = {
      SN_GET(CarrierAcquisitionType, "ready", ready, "True once a carrier has been declared."),
      SN_GET(CarrierAcquisitionType, "residual_hz", carrier_acq_residual_hz,
             "Residual carrier frequency in Hz (negative below zero); valid only when ready."),
      SN_GET(CarrierAcquisitionType, "n_blocks", carrier_acq_n_blocks, "Blocks of n_fft samples folded so far."),
      SN_GET(CarrierAcquisitionType, "dwell_target", carrier_acq_dwell_target,
             "Blocks after which the fixed-dwell mode tests (sized from design_snr, pd and pfa)."),
      SN_GET(CarrierAcquisitionType, "max_n_blocks", carrier_acq_max_n_blocks,
             "Sequential mode's give-up cap in blocks (at least 1)."),
      SN_GET(CarrierAcquisitionType, "nfft", carrier_acq_nfft, "Transform length of the power spectrum, bins."),
      {},
  };
};

}  // namespace

// Gives the module init the type object built from this descriptor.
PyTypeObject* carrier_acquisition_type() { return sn::py::type_of<CarrierAcquisitionType>(); }
