/*
 * Exposes the mpsk_receiver core as three Python types: MpskReceiver and BpskReceiver for
 * complex64 samples, and MpskReceiverR for real float32 samples. ReceiverBase supplies the shared
 * core handle, the steps and bits methods and the attribute table. Each derived type adds only its
 * name, doc string and init. MpskReceiver and MpskReceiverR build their core through init_mpsk,
 * which differs between them only in the create function and the default sps. BpskReceiver takes
 * its rates in Hz and calls bpsk_receiver_create. All three pass the same kInvalid message when
 * creation fails.
 */
#include "track/mpsk_receiver.hpp"

#include "types.hpp"

namespace {

using sn::py::array_in;

// One message serves all three types, so it lists every constraint, including the halfband limit
// that applies only to the real-input face.
constexpr const char* kInvalid =
    "MpskReceiver: invalid parameter (need m in {2,4,8}, sps >= m_out -- sps > 2*m_out on the real-input "
    "MpskReceiverR, whose cascade runs behind a 2:1 halfband, m_out even in [2, 8], 0 <= rrc_beta <= 1, "
    "rrc_span >= 1, num_phases a power of two >= 2, bn >= 0, zeta > 0, 0 < bn_agc_ratio < 1)";

// Turns the pulse keyword into the code the create functions take. Callers treat a negative result
// as failure and return -1 without setting an error of their own.
int parse_pulse(const char* pulse) { return sn::py::parse_choice("pulse", pulse, {"iandd", "rrc"}); }

// Everything the three receiver types share: one handle layout, one method set, one
// attribute set. In is the element type of the samples (cf32, or float for the real face).
template <class Self, class In>
struct ReceiverBase {
  using core = mpsk_receiver;
  SN_CORE_STATE(mpsk_receiver)
  static int set_telemetry(mpsk_receiver* r, sn_tlm* t, const char* prefix, uint32_t decim) {
    return mpsk_receiver_set_telemetry(r, t, prefix, decim);
  }

  static PyObject* steps(mpsk_receiver* r, PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"x", "out", nullptr};
    PyObject *x, *out = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O|O", const_cast<char**>(kwlist), &x, &out)) return nullptr;
    // In selects the input conversion: complex64 for the two complex types and float32 for
    // MpskReceiverR. The result is complex64 symbols in every case.
    array_in<In> in;
    if (!in.convert(x)) return nullptr;
    // At most one symbol per input sample: the input length bounds the output.
    return sn::py::out_bounded<cf32>(out, in.size(), 0, true, &in, [&](cf32* y, size_t cap) {
      // The core receives the whole block, writes at most cap symbols and returns how many it
      // wrote.
      return mpsk_receiver_steps(r, in.data(), in.size(), y, cap);
    });
  }
  // Always 0, matching the bound of 0 that steps passes to out_bounded.
  static uint64_t steps_max_out(mpsk_receiver*) { return 0; }

  static PyObject* bits(mpsk_receiver* r, PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"x", "out", nullptr};
    PyObject *x, *out = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O|O", const_cast<char**>(kwlist), &x, &out)) return nullptr;
    array_in<In> in;
    if (!in.convert(x)) return nullptr;
    // The input length is not always a bound on the bits of a call (a short block that
    // completes a symbol, or fewer than two samples per bit): size from the true one.
    const size_t n = in.size();
    // The capacity comes from the core for this exact n, so it can exceed n. For example, with m 8
    // and one symbol per sample, 100 samples can need 300 bytes.
    const size_t cap = mpsk_receiver_bits_capacity(r, n);
    return sn::py::out_capacity<uint8_t>(out, cap, true, &in, [&](uint8_t* y, size_t c) {
      // n is captured so the core runs on the same length the capacity was computed for.
      return mpsk_receiver_bits(r, in.data(), n, y, c);
    });
  }
  // Unlike steps_max_out, this bound is read from the core rather than fixed at 0.
  static uint64_t bits_max_out(mpsk_receiver* r) { return mpsk_receiver_bits_per_input(r); }

  static double agc_gain_db(mpsk_receiver* r) { return mpsk_receiver_agc_gain_db(r); }
  static double norm_freq(mpsk_receiver* r) { return mpsk_receiver_norm_freq(r); }
  static double lock(mpsk_receiver* r) { return mpsk_receiver_lock(r); }
  // locked, lock_time, m and clipped are returned as long long, not bool, which lets lock_time
  // carry -1.
  static long long locked(mpsk_receiver* r) { return mpsk_receiver_locked(r); }
  static long long lock_time(mpsk_receiver* r) { return mpsk_receiver_lock_time(r); }
  static double zeta(mpsk_receiver* r) { return mpsk_receiver_zeta(r); }
  static uint64_t num_phases(mpsk_receiver* r) { return mpsk_receiver_num_phases(r); }
  static double lock_thresh(mpsk_receiver* r) { return mpsk_receiver_lock_thresh(r); }
  static double lock_drop_thresh(mpsk_receiver* r) { return mpsk_receiver_lock_drop_thresh(r); }
  static double sync_lock_thresh(mpsk_receiver* r) { return mpsk_receiver_sync_lock_thresh(r); }
  static double sync_lock_drop_thresh(mpsk_receiver* r) { return mpsk_receiver_sync_lock_drop_thresh(r); }
  static double bn_agc_ratio(mpsk_receiver* r) { return mpsk_receiver_bn_agc_ratio(r); }
  static double timing_rate(mpsk_receiver* r) { return mpsk_receiver_timing_rate(r); }
  static long long m(mpsk_receiver* r) { return mpsk_receiver_m(r); }
  static double sps(mpsk_receiver* r) { return mpsk_receiver_sps(r); }
  static uint64_t m_out(mpsk_receiver* r) { return mpsk_receiver_m_out(r); }
  static long long clipped(mpsk_receiver* r) { return mpsk_receiver_clipped(r); }

  // Each instantiation of ReceiverBase has its own static table, and the entries name Self, so
  // every derived type gets the shared wrappers bound to its own type.
  static inline PyMethodDef methods[] = {
      SN_KW(Self, "steps", steps,
            "steps($self, x, out=None)\n--\n\nRun a block of samples through the receiver; returns the recovered "
            "symbols (complex64, carrier- and timing-corrected matched-filter outputs at unit amplitude, about "
            "len(x)/sps of them, at most one per input sample). Runs without the interpreter lock."),
      SN_CALL(Self, "steps_max_out", steps_max_out,
              "steps_max_out($self)\n--\n\nReturns 0: the input length is a safe bound on the symbols of one "
              "call."),
      SN_KW(Self, "bits", bits,
            "bits($self, x, out=None)\n--\n\nRun a block of samples through the receiver; returns the hard "
            "decisions as uint8 bytes (0 or 1), log2(m) per symbol, least significant bit first (Gray labels, or "
            "differential ones when built with differential=1). Runs without the interpreter lock."),
      SN_CALL(Self, "bits_max_out", bits_max_out,
              "bits_max_out($self)\n--\n\nReturns 0 when a long input's length is a safe bound on the bytes of "
              "one call; otherwise the bytes per input sample that bits() needs (log2(m): below two samples per "
              "bit one symbol per input sample is possible), and out must hold len(x) times that. A block too "
              "short to bound its own bits needs room for log2(m) bytes per symbol it can complete."),
      SN_CALL(Self, "reset", mpsk_receiver_reset,
              "reset($self)\n--\n\nBack to the created state (front end, timing and carrier loops, lock "
              "detectors, differential reference); returns None. Configuration and LO tuning are kept."),
      {},
  };
  static inline PyGetSetDef getset[] = {
      SN_GET(Self, "agc_gain_db", agc_gain_db, "Gain the front-end gain control applies, in dB; 0.0 without it."),
      SN_GETSET(Self, "norm_freq", norm_freq, sn::py::set_double<mpsk_receiver_set_norm_freq>,
                "Tracked carrier, cycles/sample at the input rate; setting it retunes the LO and clears the "
                "carrier integrator."),
      SN_GET(Self, "lock", lock, "Carrier lock statistic: exponential average of Re((y/abs(y))^m)."),
      SN_GET(Self, "locked", locked, "Carrier lock detector's flag, 0 or 1."),
      SN_GET(Self, "lock_time", lock_time, "Symbols from reset to the first carrier-lock declaration, -1 before."),
      SN_GET(Self, "zeta", zeta, "Damping of both loops in use."),
      SN_GET(Self, "num_phases", num_phases, "Arms of the matched-filter bank in use."),
      SN_GET(Self, "lock_thresh", lock_thresh, "Carrier lock declare threshold in use."),
      SN_GET(Self, "lock_drop_thresh", lock_drop_thresh, "Carrier lock drop threshold, 0.8 * lock_thresh."),
      SN_GET(Self, "sync_lock_thresh", sync_lock_thresh, "Timing loop's lock declare threshold."),
      SN_GET(Self, "sync_lock_drop_thresh", sync_lock_drop_thresh, "Timing loop's lock drop threshold."),
      SN_GET(Self, "bn_agc_ratio", bn_agc_ratio,
             "Gain-control bandwidth in use, as a fraction of min(bn_carrier, bn_timing)."),
      SN_GET(Self, "timing_rate", timing_rate, "Timing loop's tracked samples per symbol."),
      SN_GET(Self, "m", m, "Constellation order M."),
      SN_GET(Self, "sps", sps, "Nominal samples per symbol, as constructed."),
      SN_GET(Self, "m_out", m_out, "Terminal outputs per symbol in use."),
      SN_GET(Self, "clipped", clipped, "1 if the cascade's CIC stage clipped since the last reset, else 0."),
      {},
  };
};

// "|idKsdidddddiKid": the keyword list of MpskReceiver and MpskReceiverR.
template <class T, bool Real>
int init_mpsk(PyObject* self, PyObject* args, PyObject* kw, double sps) {
  // kwlist must stay in step with the format string: fifteen keywords for fifteen codes. A
  // positional call therefore fills m, sps, m_out and the rest in this order.
  static const char* kwlist[] = {"m",          "sps",           "m_out",          "pulse",        "rrc_beta",
                                 "rrc_span",   "bn_carrier",    "zeta",           "bn_timing",    "lock_thresh",
                                 "init_norm_freq", "differential", "num_phases",  "agc",          "bn_agc_ratio",
                                 nullptr};
  int m = 4, rrc_span = 8, differential = 0, agc = 1;
  unsigned long long m_out = 0, num_phases = 0;
  const char* pulse = "iandd";
  // sps is not reset here. It keeps the per-type default the caller of init_mpsk passed, 8.0 or
  // 32.0, unless the Python caller supplies one.
  double rrc_beta = 0.35, bn_carrier = 0.01, zeta = 0.0, bn_timing = 0.01, lock_thresh = 0.0, f0 = 0.0,
         bn_agc_ratio = 0.0;
  // pulse is read with the s code, so it must be a str, and the pointer borrows that string's
  // buffer for the duration of the call.
  if (!PyArg_ParseTupleAndKeywords(args, kw, "|idKsdidddddiKid", const_cast<char**>(kwlist), &m, &sps, &m_out,
                                   &pulse, &rrc_beta, &rrc_span, &bn_carrier, &zeta, &bn_timing, &lock_thresh, &f0,
                                   &differential, &num_phases, &agc, &bn_agc_ratio))
    return -1;
  const int p = parse_pulse(pulse);
  if (p < 0) return -1;
  // Real is fixed at compile time, so each instantiation picks one creator. Both creators must
  // have the same parameter list for the conditional to yield a single pointer type.
  auto* create = Real ? &mpsk_receiver_create_real : &mpsk_receiver_create;
  // The created core, or its absence, goes to set_core_or_value_error along with kInvalid.
  return sn::py::set_core_or_value_error<T>(
      self,
      create(m, sps, m_out, p, rrc_beta, rrc_span, bn_carrier, zeta, bn_timing, lock_thresh, f0, differential,
             num_phases, agc, bn_agc_ratio),
      kInvalid);
}

struct MpskReceiverType : ReceiverBase<MpskReceiverType, cf32> {
  static constexpr const char* name = "track.MpskReceiver";
  static constexpr const char* doc =
      "MpskReceiver(m=4, sps=8.0, m_out=0, pulse='iandd', rrc_beta=0.35, rrc_span=8, bn_carrier=0.01, zeta=0.0, "
      "bn_timing=0.01, lock_thresh=0.0, init_norm_freq=0.0, differential=0, num_phases=0, agc=1, "
      "bn_agc_ratio=0.0)\n--\n\n"
      "Complete M-PSK receiver (m = 2, 4 or 8) for complex64 samples at any real samples per symbol: LO mix, "
      "decimating matched cascade with gain control, Gardner timing loop and M-th-power carrier loop; returns "
      "symbols or bits. Parameters are normalised (bandwidths per symbol, frequencies in cycles/sample); 0 "
      "derives m_out, zeta, lock_thresh, num_phases and bn_agc_ratio.";
  static int init(PyObject* self, PyObject* args, PyObject* kw) {
    // Passes 8.0 as the default samples per symbol; the sps keyword overrides it.
    return init_mpsk<MpskReceiverType, false>(self, args, kw, 8.0);
  }
};

struct BpskReceiverType : ReceiverBase<BpskReceiverType, cf32> {
  static constexpr const char* name = "track.BpskReceiver";
  static constexpr const char* doc =
      "BpskReceiver(sample_rate_hz, symbol_rate_hz, carrier_freq_hz=0.0, pulse='iandd', rrc_beta=0.35, "
      "rrc_span=8, bn_carrier=0.01, bn_timing=0.01, differential=0, agc=1)\n--\n\n"
      "BPSK receiver for complex64 samples with its rates in Hz: the M-PSK receiver with m = 2, sps = "
      "sample_rate_hz / symbol_rate_hz and every derivable parameter derived.";
  static int init(PyObject* self, PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"sample_rate_hz", "symbol_rate_hz", "carrier_freq_hz", "pulse",
                                   "rrc_beta",       "rrc_span",       "bn_carrier",      "bn_timing",
                                   "differential",   "agc",            nullptr};
    double fs, rs, fc = 0.0, rrc_beta = 0.35, bn_carrier = 0.01, bn_timing = 0.01;
    const char* pulse = "iandd";
    int rrc_span = 8, differential = 0, agc = 1;
    // sample_rate_hz and symbol_rate_hz are required. This face has no m, m_out, zeta,
    // lock_thresh, num_phases or bn_agc_ratio keyword.
    if (!PyArg_ParseTupleAndKeywords(args, kw, "dd|dsdiddii", const_cast<char**>(kwlist), &fs, &rs, &fc, &pulse,
                                     &rrc_beta, &rrc_span, &bn_carrier, &bn_timing, &differential, &agc))
      return -1;
    const int p = parse_pulse(pulse);
    if (p < 0) return -1;
    return sn::py::set_core_or_value_error<BpskReceiverType>(
        self, bpsk_receiver_create(fs, rs, fc, p, rrc_beta, rrc_span, bn_carrier, bn_timing, differential, agc),
        kInvalid);
  }
};

// Real float32 input. The default sps of 32.0 stays above the 2*m_out floor that kInvalid states
// for the real face, even at m_out 8.
struct MpskReceiverRType : ReceiverBase<MpskReceiverRType, float> {
  static constexpr const char* name = "track.MpskReceiverR";
  static constexpr const char* doc =
      "MpskReceiverR(m=4, sps=32.0, m_out=0, pulse='iandd', rrc_beta=0.35, rrc_span=8, bn_carrier=0.01, "
      "zeta=0.0, bn_timing=0.01, lock_thresh=0.0, init_norm_freq=0.0, differential=0, num_phases=0, agc=1, "
      "bn_agc_ratio=0.0)\n--\n\n"
      "M-PSK receiver for a real IF (float32 samples): a real-to-complex halfband shifts the band around fs/4 "
      "to zero and halves the rate, then the LO mix, matched cascade and loops of MpskReceiver follow. "
      "init_norm_freq is the IF centre in cycles/sample at the input rate.";
  static int init(PyObject* self, PyObject* args, PyObject* kw) {
    // Passes 32.0 as the default samples per symbol; the sps keyword overrides it.
    return init_mpsk<MpskReceiverRType, true>(self, args, kw, 32.0);
  }
};

}  // namespace

// Each accessor returns the type object that type_of builds from the matching struct.
PyTypeObject* mpsk_receiver_type() { return sn::py::type_of<MpskReceiverType>(); }
PyTypeObject* bpsk_receiver_type() { return sn::py::type_of<BpskReceiverType>(); }
PyTypeObject* mpsk_receiver_r_type() { return sn::py::type_of<MpskReceiverRType>(); }
