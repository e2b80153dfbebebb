// Waveform synthesizer: the sig module's streaming test-signal source. One object combines
// a carrier (the shared oscillator, or a linear chirp), a symbol source (a constant, the PN
// register, a bit pattern, a symbol stream, or a DSSS burst / continuous chip stream), an
// optional root-raised-cosine shaping filter and optional complex Gaussian noise scaled to a
// target SNR, and emits one cf32 sample per step. Output depends only on the construction
// parameters, the configuration calls and the seed: never on how reads are split into blocks.
#pragma once
#include "common/sn.hpp"

constexpr uint32_t SIG_SYNTH_TONE = 0;
constexpr uint32_t SIG_SYNTH_NOISE = 1;
constexpr uint32_t SIG_SYNTH_PN = 2;
constexpr uint32_t SIG_SYNTH_BPSK = 3;
constexpr uint32_t SIG_SYNTH_QPSK = 4;
constexpr uint32_t SIG_SYNTH_CHIRP = 5;
constexpr uint32_t SIG_SYNTH_BITS = 6;
constexpr uint32_t SIG_SYNTH_SYMBOLS = 7;
constexpr uint32_t SIG_SYNTH_DSSS = 8;

constexpr int SIG_SYNTH_SNR_AUTO = 0;  // "esno" for bpsk and qpsk, "fs" otherwise
constexpr int SIG_SYNTH_SNR_FS = 1;    // SNR over the whole sample-rate band
constexpr int SIG_SYNTH_SNR_EBNO = 2;
constexpr int SIG_SYNTH_SNR_ESNO = 3;
// At or above this SNR (dB) no noise source exists (NaN counts as clean).
constexpr double SIG_SYNTH_SNR_CLEAN = 100.0;

// Samples per block of sig_synth_steps: carrier, noise and symbols of a block are made first.
constexpr size_t SIG_SYNTH_BLOCK = 2048;

struct sig_synth;

// wtype: SIG_SYNTH_*; fs: sample rate in Hz (0 leaves freq and f_end unnormalised at 0);
// freq: carrier offset in Hz (the start frequency of a chirp); snr: dB, interpreted by
// snr_mode (SIG_SYNTH_SNR_*); seed: noise seed, and PN seed (0 runs the register from 1);
// sps: samples per symbol (below 2 means 1); pn_length / pn_poly (0 = mls_poly(pn_length)) /
// lfsr (PN_GALOIS, PN_FIBONACCI): the PN register of pn, bpsk, qpsk and dsss; f_end: chirp end
// frequency in Hz. Null when memory is short, or for pn/bpsk/qpsk without a usable register.
sig_synth* sig_synth_create(uint32_t wtype, double fs, double freq, double snr, int snr_mode, uint32_t seed, int sps,
                            int pn_length, uint64_t pn_poly, uint32_t lfsr, double f_end) noexcept;
void sig_synth_destroy(sig_synth* s) noexcept;
// Back to sample 0: positions, counters, phases, filters, noise and register restart;
// configuration (pattern, stream, taps, span, codes) is kept.
void sig_synth_reset(sig_synth* s) noexcept;

cf32 sig_synth_step(sig_synth* s) noexcept;
// Writes the next n samples; identical to n calls of sig_synth_step. Returns n.
size_t sig_synth_steps(sig_synth* s, cf32* out, size_t n) noexcept;

// Unit-energy taps are scaled by sqrt(nsps); a power-of-two nsps builds a polyphase
// interpolator, any other a real-tap FIR fed with the symbol impulse train. Only for the
// modulated types (pn, bpsk, qpsk, bits, symbols, dsss): else no effect and 0. -1 for empty
// taps or no memory (the previous shaping stays).
int sig_synth_set_rrc(sig_synth* s, const float* taps, size_t ntaps) noexcept;
// bits type only (else 0, no effect): pattern elements as 0/1, modulation 0 (levels 0/1),
// 1 BPSK, 2 QPSK, 3 8-PSK, Gray-coded. -1 for an empty pattern, modulation >= 4 or no memory.
int sig_synth_set_bits(sig_synth* s, const uint8_t* pattern, size_t len, int modulation) noexcept;
// symbols type only (else 0): the stream, cycled. -1 when empty or no memory.
int sig_synth_set_symbols(sig_synth* s, const cf32* syms, size_t n) noexcept;
// chirp type only: pins the sweep length once (span 0 or a second call: no effect).
void sig_synth_set_chirp_span(sig_synth* s, uint64_t span) noexcept;

// DSSS (dsss type only; else 0 and no effect). A burst: acq code acq_reps times, then the
// frame [sync | payload | CRC-16 of the payload] with each bit spreading the data code.
// -1 when the burst is empty or overflows, when frame bits have no data code, or no memory.
int sig_synth_set_dsss(sig_synth* s, const uint8_t* acq, size_t acq_len, uint64_t acq_reps, const uint8_t* dcode,
                       size_t dcode_len, const uint8_t* sync, size_t sync_len, const uint8_t* payload,
                       size_t payload_len, int crc) noexcept;
// Continuous stream: the code repeats, data symbols (mode 0 none, 1 bits from payload, 2 the
// PN register) last chips_per_symbol chips. -1 (nothing changed) on a bad geometry.
int sig_synth_set_dsss_cont(sig_synth* s, const uint8_t* code, size_t code_len, double chips_per_symbol,
                            int data_mode, const uint8_t* payload, size_t payload_len) noexcept;
// Window: the first code_only_symbols of every frame_symbols data symbols carry no data.
// -1 when frame_symbols != 0 and frame_symbols < code_only_symbols.
int sig_synth_set_dsss_window(sig_synth* s, uint64_t code_only_symbols, uint64_t frame_symbols) noexcept;

// State: "SIGS" v2, 83 bytes plus the nested blobs of the sub-objects present (FIR_, RSMP,
// LO__, AWGN, PN__ in that order). Rejection returns -4; fields 16..77 are written before the
// presence flags and nested blobs are examined.
size_t sig_synth_state_size(const sig_synth* s) noexcept;
void sig_synth_get_state(const sig_synth* s, void* dst) noexcept;
int sig_synth_set_state(sig_synth* s, const void* src) noexcept;

// Unchecked accessors: each changes its field only.
uint32_t sig_synth_get_wtype(const sig_synth* s) noexcept;
void sig_synth_set_wtype(sig_synth* s, uint32_t v) noexcept;
int32_t sig_synth_get_nsps(const sig_synth* s) noexcept;
void sig_synth_set_nsps(sig_synth* s, int32_t v) noexcept;
int32_t sig_synth_get_sym_pos(const sig_synth* s) noexcept;
void sig_synth_set_sym_pos(sig_synth* s, int32_t v) noexcept;
float sig_synth_get_cur_re(const sig_synth* s) noexcept;
void sig_synth_set_cur_re(sig_synth* s, float v) noexcept;
float sig_synth_get_cur_im(const sig_synth* s) noexcept;
void sig_synth_set_cur_im(sig_synth* s, float v) noexcept;

// Read-backs for tests and tools.
double sig_synth_noise_sigma(const sig_synth* s) noexcept;  // 0 without a noise source
int sig_synth_shaping(const sig_synth* s) noexcept;         // 0 none, 1 FIR, 2 interpolator
uint64_t sig_synth_pattern_len(const sig_synth* s) noexcept;
