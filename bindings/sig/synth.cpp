/*
 * Wraps the core sig_synth streaming synthesizer as a Python type. The constructor maps the type,
 * snr_mode and lfsr strings to numbers and creates the core. After that, the set_* methods attach
 * per-type material (bit pattern, symbol stream, RRC taps, chirp span, DSSS burst or continuous
 * code), and step and steps pull samples from the same running state. The attaching setters turn a
 * non-SN_OK core result into ValueError. The get_ and set_ pairs for wtype, nsps, sym_pos and the
 * held symbol read or overwrite single fields of that state.
 */
#include "sig/pn.hpp"
#include "sig/synth.hpp"
#include "types.hpp"

namespace {

using sn::py::array_in;

// An optional array argument (None = empty) as C-contiguous uint8 0/1 values.
bool opt_bits(PyObject* o, array_in<uint8_t>& a, const uint8_t** p, size_t* n) {
  *p = nullptr;
  *n = 0;
  // A missing argument or None counts as success with a null pointer and zero length, so set_dsss
  // passes an empty span instead of failing.
  if (!o || o == Py_None) return true;
  // *p points into the caller's array_in, so that object must outlive every use of *p. A failed
  // conversion returns false and the caller returns nullptr.
  if (!a.convert(o, true)) return false;
  *p = a.data();
  *n = a.size();
  return true;
}

// Unlike PN and Gold, this type has no chip_generator base and lists every method itself.
struct SynthType {
  using core = sig_synth;
  static constexpr const char* name = "siggen._SynthEngine";
  static constexpr const char* doc =
      "_SynthEngine(type=\"tone\", snr_mode=\"auto\", fs=1000000.0, freq=0.0, snr=100.0, seed=0, sps=8, "
      "pn_length=7, pn_poly=0, lfsr=\"galois\", f_end=0.0)\n--\n\n"
      "Streaming waveform synthesizer: a carrier (oscillator at `freq` Hz, or a linear chirp from\n"
      "`freq` to `f_end`), a symbol source chosen by `type` (\"tone\", \"noise\", \"pn\", \"bpsk\",\n"
      "\"qpsk\", \"chirp\", \"bits\", \"symbols\", \"dsss\"), optional RRC shaping and complex Gaussian\n"
      "noise at `snr` dB (`snr_mode` \"auto\", \"fs\", \"ebno\", \"esno\"; 100 dB and above adds none).\n"
      "Symbols are held for `sps` samples; `seed` seeds the noise and the PN register (0 runs the\n"
      "register from 1). Output is complex64 and independent of how reads are split.\n"
      "\n"
      "Examples\n"
      "--------\n"
      ">>> from sarnic.sig import _SynthEngine\n"
      ">>> _SynthEngine(type=\"tone\", fs=1.0).steps(4)\n"
      "array([1.+0.j, 1.+0.j, 1.+0.j, 1.+0.j], dtype=complex64)\n"
      ">>> g = _SynthEngine(type=\"bits\", sps=2)\n"
      ">>> g.set_bits([1, 0, 1, 1], 2)\n"
      ">>> g.steps(4).round(4)\n"
      "array([ 0.7071-0.7071j,  0.7071-0.7071j, -0.7071-0.7071j, -0.7071-0.7071j],\n"
      "      dtype=complex64)\n"
      ">>> d = _SynthEngine(type=\"dsss\", sps=1)\n"
      ">>> d.set_dsss(acq_code=[1, 0, 1], acq_reps=2, data_code=[0, 1], payload=[1], crc=0)\n"
      ">>> d.steps(8).real\n"
      "array([-1.,  1., -1., -1.,  1., -1., -1.,  1.], dtype=float32)\n";
  SN_CORE_STATE(sig_synth)

  static int init(PyObject* self, PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"type", "snr_mode", "fs", "freq", "snr", "seed", "sps", "pn_length", "pn_poly",
                                   "lfsr", "f_end", nullptr};
    const char* type = "tone";
    const char* mode = "auto";
    const char* lfsr = "galois";
    double fs = 1000000.0, freq = 0.0, snr = 100.0, f_end = 0.0;
    unsigned int seed = 0;
    int sps = 8, pn_length = 7;
    unsigned long long pn_poly = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|ssdddIiiKsd", const_cast<char**>(kwlist), &type, &mode, &fs, &freq,
                                     &snr, &seed, &sps, &pn_length, &pn_poly, &lfsr, &f_end))
      return -1;
    // The list index is the waveform type number given to the core, the same numbering get_wtype
    // reports: tone 0 up to dsss 8. snr_mode likewise maps to auto 0, fs 1, ebno 2 and esno 3.
    const int wt = sn::py::parse_choice("type", type,
                                        {"tone", "noise", "pn", "bpsk", "qpsk", "chirp", "bits", "symbols", "dsss"});
    if (wt < 0) return -1;
    const int sm = sn::py::parse_choice("snr_mode", mode, {"auto", "fs", "ebno", "esno"});
    if (sm < 0) return -1;
    int lk;
    // lfsr is matched by hand. Anything other than the two names raises, so only lk 0 (Galois) or
    // 1 (Fibonacci) reaches the create call.
    if (std::strcmp(lfsr, "galois") == 0) {
      lk = 0;
    } else if (std::strcmp(lfsr, "fibonacci") == 0) {
      lk = 1;
    } else {
      PyErr_Format(PyExc_ValueError, "lfsr must be \"galois\" or \"fibonacci\", got '%s'", lfsr);
      return -1;
    }
    // Every string is validated above, so a core is created only after all choices have been
    // accepted.
    return sn::py::set_core<SynthType>(
        self,
        sig_synth_create(uint32_t(wt), fs, freq, snr, sm, seed, sps, pn_length, pn_poly,
                         lk ? PN_FIBONACCI : PN_GALOIS, f_end),
        "sig_synth_create");
  }

  // step and steps advance the same core state, so interleaving them continues one sample stream.
  static cf32 step(sig_synth* s) { return sig_synth_step(s); }

  static PyObject* steps(sig_synth* s, PyObject* args, PyObject* kw) {
    // The empty keyword name makes n positional-only, matching the / in the docstring signature.
    static const char* kwlist[] = {"", nullptr};
    Py_ssize_t n = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|n", const_cast<char**>(kwlist), &n)) return nullptr;
    // The n format accepts negative Py_ssize_t values, so the sign must be checked before n
    // becomes an array length.
    if (n < 0) {
      PyErr_SetString(PyExc_ValueError, "n must be >= 0");
      return nullptr;
    }
    npy_intp dim = npy_intp(n);
    // A fresh 1-D complex64 array is C-contiguous, which lets its buffer be cast to n consecutive
    // cf32 values. n = 0 yields a valid empty array.
    PyObject* res = PyArray_SimpleNew(1, &dim, NPY_COMPLEX64);
    if (!res) return nullptr;
    // The core writes into the new array in place. No result of the call is read, so the full
    // n-length array is returned.
    sig_synth_steps(s, static_cast<cf32*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(res))), size_t(n));
    return res;
  }

  static PyObject* set_rrc(sig_synth* s, PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"", nullptr};
    PyObject* o;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O", const_cast<char**>(kwlist), &o)) return nullptr;
    array_in<float> t;
    // Taps are converted to float32. Any non-SN_OK result from the core becomes the ValueError
    // below.
    if (!t.convert(o, true)) return nullptr;
    if (sig_synth_set_rrc(s, t.data(), t.size()) != SN_OK) {
      PyErr_SetString(PyExc_ValueError, "set_rrc: empty taps or alloc failed");
      return nullptr;
    }
    Py_RETURN_NONE;
  }

  static PyObject* set_bits(sig_synth* s, PyObject* args, PyObject* kw) {
    // Both names are empty, so pattern and modulation are positional-only. Modulation defaults to
    // 1.
    static const char* kwlist[] = {"", "", nullptr};
    PyObject* o;
    int mod = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O|i", const_cast<char**>(kwlist), &o, &mod)) return nullptr;
    array_in<uint8_t> p;
    if (!p.convert(o, true)) return nullptr;
    // The core maps a modulation below 0 like 0; from Python only 0..3 are modulations.
    if (mod < 0 || sig_synth_set_bits(s, p.data(), p.size(), mod) != SN_OK) {
      PyErr_SetString(PyExc_ValueError, "set_bits: empty pattern, modulation not in 0..2, or not a bits synth");
      return nullptr;
    }
    Py_RETURN_NONE;
  }

  static PyObject* set_symbols(sig_synth* s, PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"", nullptr};
    PyObject* o;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O", const_cast<char**>(kwlist), &o)) return nullptr;
    array_in<cf32> y;
    if (!y.convert(o, true)) return nullptr;
    if (sig_synth_set_symbols(s, y.data(), y.size()) != SN_OK) {
      PyErr_SetString(PyExc_ValueError, "set_symbols: empty stream or not a symbols synth");
      return nullptr;
    }
    Py_RETURN_NONE;
  }

  static PyObject* set_chirp_span(sig_synth* s, PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"span", nullptr};
    unsigned long long span;
    // K reads span without overflow checking. The core's result is not inspected, so this setter
    // raises only while parsing.
    if (!PyArg_ParseTupleAndKeywords(args, kw, "K", const_cast<char**>(kwlist), &span)) return nullptr;
    sig_synth_set_chirp_span(s, span);
    Py_RETURN_NONE;
  }

  static PyObject* set_dsss(sig_synth* s, PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"acq_code", "acq_reps", "data_code", "payload", "sync", "crc", nullptr};
    // The four arrays default to Py_None, which opt_bits turns into a null pointer and zero
    // length, so any of them may be omitted.
    PyObject *o_acq = Py_None, *o_dc = Py_None, *o_pay = Py_None, *o_sync = Py_None;
    long long reps = 1;
    int crc = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|OLOOOi", const_cast<char**>(kwlist), &o_acq, &reps, &o_dc, &o_pay,
                                     &o_sync, &crc))
      return nullptr;
    array_in<uint8_t> a, d, p, y;
    const uint8_t *pa, *pd, *pp, *py;
    size_t na, nd, np_, ny;
    // The conversions run in the order acq_code, data_code, payload, sync, and the first failure
    // stops the rest.
    if (!opt_bits(o_acq, a, &pa, &na) || !opt_bits(o_dc, d, &pd, &nd) || !opt_bits(o_pay, p, &pp, &np_) ||
        !opt_bits(o_sync, y, &py, &ny))
      return nullptr;
    // Any acq_reps below 1 is sent as 0 repetitions. acq_reps=-3 and acq_reps=0 both give r = 0,
    // while acq_reps=2 gives 2.
    const uint64_t r = reps < 1 ? 0 : uint64_t(reps);
    // The core takes sync (py, ny) before payload (pp, np_), the reverse of the keyword order,
    // matching the [sync | payload | CRC] burst layout.
    if (sig_synth_set_dsss(s, pa, na, r, pd, nd, py, ny, pp, np_, crc) != SN_OK) {
      PyErr_SetString(PyExc_ValueError,
                      "set_dsss: invalid burst geometry (frame bits need a data code; burst must be non-empty), or "
                      "not a dsss synth");
      return nullptr;
    }
    Py_RETURN_NONE;
  }

  static PyObject* set_dsss_cont(sig_synth* s, PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"code", "chips_per_symbol", "data", "payload", nullptr};
    PyObject *o_code, *o_pay = Py_None;
    double cps;
    const char* data = "prbs";
    if (!PyArg_ParseTupleAndKeywords(args, kw, "Od|sO", const_cast<char**>(kwlist), &o_code, &cps, &data, &o_pay))
      return nullptr;
    array_in<uint8_t> c, p;
    // code is required and always converted. An empty code is passed on to the core like any
    // other.
    if (!c.convert(o_code, true)) return nullptr;
    int mode;
    const uint8_t* pp = nullptr;
    size_t np_ = 0;
    // Mode numbers for the core are 0 none, 1 bits and 2 prbs. A payload other than None forces
    // mode 1 whatever data says, so data='none' with payload=[1, 0] still gives mode 1.
    // data='bits' without a payload gives mode 1 with a null, zero-length payload.
    if (o_pay != Py_None) {
      if (!opt_bits(o_pay, p, &pp, &np_)) return nullptr;
      mode = 1;
    } else if (std::strcmp(data, "none") == 0) {
      mode = 0;
    } else if (std::strcmp(data, "bits") == 0) {
      mode = 1;
    } else if (std::strcmp(data, "prbs") == 0) {
      mode = 2;
    } else {
      PyErr_SetString(PyExc_ValueError, "set_dsss_cont: data must be 'none', 'prbs', or 'bits'");
      return nullptr;
    }
    // cps stays a double, so a fractional chips_per_symbol reaches the core unchanged.
    if (sig_synth_set_dsss_cont(s, c.data(), c.size(), cps, mode, pp, np_) != SN_OK) {
      PyErr_SetString(PyExc_ValueError,
                      "set_dsss_cont: invalid geometry (need a code, chips_per_symbol >= 1, a payload for "
                      "data='bits', a valid pn_length for data='prbs'), or not a dsss synth");
      return nullptr;
    }
    Py_RETURN_NONE;
  }

  static PyObject* set_dsss_window(sig_synth* s, PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"code_only_symbols", "frame_symbols", nullptr};
    long long w, f;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "LL", const_cast<char**>(kwlist), &w, &f)) return nullptr;
    // The counts are parsed as signed so negatives can be reported here. Past this check, the
    // casts to uint64_t keep their values.
    if (w < 0 || f < 0) {
      PyErr_SetString(PyExc_ValueError, "set_dsss_window: symbol counts must be >= 0");
      return nullptr;
    }
    if (sig_synth_set_dsss_window(s, uint64_t(w), uint64_t(f)) != SN_OK) {
      PyErr_SetString(PyExc_ValueError, "set_dsss_window: code_only_symbols must not exceed a non-zero frame_symbols");
      return nullptr;
    }
    Py_RETURN_NONE;
  }

  // These getters report the same fields that the set_ methods below overwrite.
  static uint32_t get_wtype(sig_synth* s) { return sig_synth_get_wtype(s); }
  static int32_t get_nsps(sig_synth* s) { return sig_synth_get_nsps(s); }
  static int32_t get_sym_pos(sig_synth* s) { return sig_synth_get_sym_pos(s); }
  static float get_cur_re(sig_synth* s) { return sig_synth_get_cur_re(s); }
  static float get_cur_im(sig_synth* s) { return sig_synth_get_cur_im(s); }

  // The in-place setters: one positional value each.
  static PyObject* set_wtype(sig_synth* s, PyObject* args, PyObject* kw) {
    // Each in-place setter takes one positional-only value and passes it to the core without any
    // range check in these bindings.
    static const char* kwlist[] = {"", nullptr};
    unsigned int v;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "I", const_cast<char**>(kwlist), &v)) return nullptr;
    sig_synth_set_wtype(s, v);
    Py_RETURN_NONE;
  }
  static PyObject* set_nsps(sig_synth* s, PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"", nullptr};
    int v;
    // i raises OverflowError during parsing for values outside the C int range.
    if (!PyArg_ParseTupleAndKeywords(args, kw, "i", const_cast<char**>(kwlist), &v)) return nullptr;
    sig_synth_set_nsps(s, v);
    Py_RETURN_NONE;
  }
  static PyObject* set_sym_pos(sig_synth* s, PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"", nullptr};
    int v;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "i", const_cast<char**>(kwlist), &v)) return nullptr;
    sig_synth_set_sym_pos(s, v);
    Py_RETURN_NONE;
  }
  static PyObject* set_cur_re(sig_synth* s, PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"", nullptr};
    float v;
    // f converts to C float, so the value is rounded to float32 precision before the core stores
    // it.
    if (!PyArg_ParseTupleAndKeywords(args, kw, "f", const_cast<char**>(kwlist), &v)) return nullptr;
    sig_synth_set_cur_re(s, v);
    Py_RETURN_NONE;
  }
  static PyObject* set_cur_im(sig_synth* s, PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"", nullptr};
    float v;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "f", const_cast<char**>(kwlist), &v)) return nullptr;
    sig_synth_set_cur_im(s, v);
    Py_RETURN_NONE;
  }

  // reset is bound directly to sig_synth_reset with no wrapper of its own. The trailing {} ends
  // the table.
  static inline PyMethodDef methods[] = {
      SN_CALL(SynthType, "step", step, "step($self)\n--\n\nThe next sample as a Python complex."),
      SN_KW(SynthType, "steps", steps,
            "steps($self, n=1, /)\n--\n\nThe next n samples as a new complex64 array (identical to n calls of step())."),
      SN_KW(SynthType, "set_rrc", set_rrc,
            "set_rrc($self, taps, /)\n--\n\nPulse-shape the symbols with unit-energy taps (float32, scaled by "
            "sqrt(sps)):\na polyphase interpolator for a power-of-two sps, an FIR otherwise. Returns None; no effect "
            "on\ntone, noise and chirp."),
      SN_KW(SynthType, "set_bits", set_bits,
            "set_bits($self, pattern, modulation=1, /)\n--\n\nAttach a 0/1 bit pattern (bits type), cycled: "
            "modulation 0 levels 0/1, 1 BPSK, 2 QPSK,\n3 Gray-coded 8-PSK, first bit most significant. Returns None."),
      SN_KW(SynthType, "set_symbols", set_symbols,
            "set_symbols($self, symbols, /)\n--\n\nAttach a complex64 symbol stream (symbols type), cycled. Returns "
            "None."),
      SN_KW(SynthType, "set_chirp_span", set_chirp_span,
            "set_chirp_span($self, span)\n--\n\nPin the chirp's sweep to span samples (once; later calls and span 0 "
            "do nothing). Returns None."),
      SN_KW(SynthType, "set_dsss", set_dsss,
            "set_dsss($self, acq_code=None, acq_reps=1, data_code=None, payload=None, sync=None, crc=1)\n--\n\n"
            "Attach a DSSS burst (dsss type): acq_code acq_reps times, then each bit of [sync | payload |\n"
            "CRC-16 of the payload] spreading data_code, one chip per symbol, repeating. Returns None."),
      SN_KW(SynthType, "set_dsss_cont", set_dsss_cont,
            "set_dsss_cont($self, code, chips_per_symbol, data='prbs', payload=None)\n--\n\n"
            "Continuous DSSS (dsss type): code repeats, data symbols ('none', 'prbs' from the PN register,\n"
            "'bits' from payload; a payload forces 'bits') last chips_per_symbol chips. Returns None."),
      SN_KW(SynthType, "set_dsss_window", set_dsss_window,
            "set_dsss_window($self, code_only_symbols, frame_symbols)\n--\n\n"
            "The first code_only_symbols of every frame_symbols data symbols carry no data (0 frame_symbols:\n"
            "no window). Returns None."),
      SN_CALL(SynthType, "get_wtype", get_wtype, "get_wtype($self)\n--\n\nWaveform type number (0 tone .. 8 dsss)."),
      SN_CALL(SynthType, "get_nsps", get_nsps, "get_nsps($self)\n--\n\nSamples per symbol."),
      SN_CALL(SynthType, "get_sym_pos", get_sym_pos,
              "get_sym_pos($self)\n--\n\nPosition within the current symbol, in samples."),
      SN_CALL(SynthType, "get_cur_re", get_cur_re, "get_cur_re($self)\n--\n\nReal part of the held symbol."),
      SN_CALL(SynthType, "get_cur_im", get_cur_im, "get_cur_im($self)\n--\n\nImaginary part of the held symbol."),
      SN_KW(SynthType, "set_wtype", set_wtype,
            "set_wtype($self, v, /)\n--\n\nOverwrite the waveform type number only. Returns None."),
      SN_KW(SynthType, "set_nsps", set_nsps,
            "set_nsps($self, v, /)\n--\n\nOverwrite samples per symbol only. Returns None."),
      SN_KW(SynthType, "set_sym_pos", set_sym_pos,
            "set_sym_pos($self, v, /)\n--\n\nOverwrite the position within the symbol only. Returns None."),
      SN_KW(SynthType, "set_cur_re", set_cur_re,
            "set_cur_re($self, v, /)\n--\n\nOverwrite the held symbol's real part (float32). Returns None."),
      SN_KW(SynthType, "set_cur_im", set_cur_im,
            "set_cur_im($self, v, /)\n--\n\nOverwrite the held symbol's imaginary part (float32). Returns None."),
      SN_CALL(SynthType, "reset", sig_synth_reset,
              "reset($self)\n--\n\nRestart from sample 0, keeping pattern, stream, taps, span and codes. Returns None."),
      {},
  };
};

}  // namespace

PyTypeObject* synth_type() { return sn::py::type_of<SynthType>(); }
