/*
 * Defines the Python module sig: a table of keyword-taking module functions declared in types.hpp,
 * the module definition with its docstring, and the init entry point. SN_MODULE_MAIN is defined
 * ahead of the include so the headers see it in this translation unit. Init first imports the
 * NumPy C API, then builds the frame record types, and only then registers the type objects. Any
 * failing step returns nullptr.
 */
#define SN_MODULE_MAIN
#include "types.hpp"

namespace {

// Each function takes (self, args, kw), so the entry is flagged METH_VARARGS | METH_KEYWORDS. The
// pointer goes through void(*)(void) because PyMethodDef stores a PyCFunction, whose signature has
// only two parameters.
#define SN_FN(name, fn, doc) \
  {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&fn)), METH_VARARGS | METH_KEYWORDS, doc}

// The trailing {} terminates the table. The text before each "--" line becomes the function's
// introspectable signature.
PyMethodDef functions[] = {
    SN_FN("bpsk_map", py_bpsk_map,
          "bpsk_map(bits)\n--\n\nBPSK symbols: a complex64 array with +1 for bit 0 and -1 for bit 1, one per input; only "
          "bit 0 of each byte counts."),
    SN_FN("qpsk_map", py_qpsk_map,
          "qpsk_map(syms)\n--\n\nQPSK symbols (complex64) of amplitude 1/sqrt(2): real from bit 0, imaginary from bit 1\n"
          "(0 -> +, 1 -> -); higher bits are ignored."),
    SN_FN("sig_awgn_amplitude", py_sig_awgn_amplitude,
          "sig_awgn_amplitude(snr_db, signal_power)\n--\n\nPer-component noise standard deviation "
          "sqrt(P / (2 * 10^(snr_db/10))), in float32."),
    SN_FN("sig_ebno_to_snr_db", py_sig_ebno_to_snr_db,
          "sig_ebno_to_snr_db(ebno_db, bits_per_symbol, samples_per_symbol)\n--\n\n"
          "Per-sample SNR in dB: ebno_db + 10*log10(bits_per_symbol / samples_per_symbol), in float32."),
    SN_FN("mls_poly", py_mls_poly,
          "mls_poly(n)\n--\n\nA maximal-length Galois polynomial (int) for an n-bit register (n in 2..64), else 0."),
    SN_FN("crc16", py_crc16,
          "crc16(bits)\n--\n\nCRC-16-CCITT as an int (poly 0x1021, init 0xFFFF, no reflection, no final XOR) over unpacked\n"
          "bits, first element first; only bit 0 of each byte counts. Empty input gives 0xFFFF."),
    SN_FN("rrc_h", py_rrc_h,
          "rrc_h(t, beta)\n--\n\nRoot-raised-cosine pulse (float64) at times t in symbol periods; all zeros when\n"
          "beta is outside [0, 1]."),
    SN_FN("rc_h", py_rc_h,
          "rc_h(t, beta)\n--\n\nRaised-cosine pulse (float64) at times t in symbol periods; all zeros when beta is\n"
          "outside [0, 1]."),
    SN_FN("rrc_taps", py_rrc_taps,
          "rrc_taps(beta, sps, span)\n--\n\n2*span*sps + 1 unit-energy root-raised-cosine taps (float32), symmetric\n"
          "about the centre; zeros when sps or span is not positive."),
    SN_FN("dsss_spread", py_dsss_spread,
          "dsss_spread(syms, code, sf)\n--\n\nSpreads each complex64 symbol over the first sf chips of code (chip 1\n"
          "negates); returns len(syms) * sf complex64 samples, zeros when sf <= 0 or the code is shorter than sf."),
    {},
};

// An m_size of -1 marks module state as global. The four trailing nullptr fill m_slots,
// m_traverse, m_clear and m_free, none of which is used.
PyModuleDef def = {
    PyModuleDef_HEAD_INIT,
    "sig",
    "Waveform generation: PN and CCSDS Gold code generators (PN, Gold) and a configurable modulated-symbol "
    "synthesizer, with BLUE/SigMF writers and readers re-exported.\n"
    "\n"
    "Examples\n"
    "--------\n"
    ">>> import numpy as np\n"
    ">>> from sarnic.sig import PN, Gold, mls_poly, crc16, bpsk_map\n"
    ">>> hex(mls_poly(7))\n"
    "'0x41'\n"
    ">>> PN(poly=0x60, seed=1, length=7).generate(8)\n"
    "array([1, 0, 0, 0, 0, 0, 1, 1], dtype=uint8)\n"
    ">>> int(Gold().generate(1023).sum())\n"
    "512\n"
    ">>> hex(crc16(np.unpackbits(np.frombuffer(b\"123456789\", np.uint8))))\n"
    "'0x29b1'\n"
    ">>> bpsk_map([0, 1])\n"
    "array([ 1.+0.j, -1.+0.j], dtype=complex64)\n",
    -1,
    functions,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

// Types are readied and registered in this order: PN, _SynthEngine, Gold, Frame,
// FrameLayout and FrameCheck (struct sequences, made once before FrameDesc), FrameDesc.
SN_PYINIT(sig) {
  SN_IMPORT_NUMPY();
  // A false return ends the import here, before module_init is ever called.
  if (!frame_records_ready()) return nullptr;
  // A braced list evaluates its elements left to right, so each type object is built in the listed
  // order.
  return sn::py::module_init(&def, {pn_type(), synth_type(), gold_type(), frame_type(), frame_layout_type(), frame_check_type(),
                                    frame_desc_type()});
}
