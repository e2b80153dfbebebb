// Stateless helpers of the signal generator: the BPSK and QPSK symbol maps, the noise
// amplitude and Eb/N0 conversions the synthesizer applies, the raised-cosine and
// root-raised-cosine pulses, the unit-energy RRC tap designer, a direct-sequence spreader
// and the bit-serial CRC-16 (crc16.hpp). None fails: out-of-range parameters give the zero
// or degenerate results documented per function.
#pragma once
#include "common/sn.hpp"
#include "sig/crc16.hpp"

// 1/sqrt(2) in single precision, the QPSK amplitude.
constexpr float SIG_INV_SQRT2 = 0.70710677f;

// +1 for bit 0, -1 for bit 1 (only bit 0 of each byte counts); imaginary part 0.
void bpsk_map(const uint8_t* bits, size_t n, cf32* out) noexcept;
// Real from bit 0, imaginary from bit 1 of each byte: 0 -> +1/sqrt2, 1 -> -1/sqrt2.
void qpsk_map(const uint8_t* syms, size_t n, cf32* out) noexcept;

// Per-component noise standard deviation sqrt(P / (2 * 10^(snr_db/10))), in float32.
float sig_awgn_amplitude(float snr_db, float signal_power) noexcept;
// ebno_db + 10*(log10(bits_per_symbol) - log10(samples_per_symbol)), in float32.
float sig_ebno_to_snr_db(float ebno_db, int bits_per_symbol, float samples_per_symbol) noexcept;

// Root-raised-cosine pulse at t symbol periods (peak 1 - beta + 4 beta / pi); no range
// check on beta (the removable singularity at |t| = 1/(4 beta) is taken only for beta > 0).
double rrc_pulse(double t, double beta) noexcept;
// Raised-cosine pulse, likewise without a range check on beta.
double rc_pulse(double t, double beta) noexcept;
// The pulses over n times; all zeros when beta is outside [0, 1] (NaN included).
void rrc_h(const double* t, size_t n, double beta, double* out) noexcept;
void rc_h(const double* t, size_t n, double beta, double* out) noexcept;

// Number of taps rrc_taps writes: 2*span*sps + 1 (1 when either is 0; may be negative,
// which the caller must refuse; saturates at INT64_MAX).
long long rrc_taps_len(int sps, int span) noexcept;
// Unit-energy RRC taps sampled at sps per symbol over +-span symbols into out (rrc_taps_len
// elements). When sps or span is not positive the taps are zeros.
void rrc_taps(double beta, int sps, int span, float* out, size_t n) noexcept;

// Spreads each symbol over sf chips: out[i*sf + j] = syms[i], negated when code[j] & 1.
// When sf <= 0 or the code is shorter than sf, the output (n * max(sf, 0) elements) is
// zeroed instead.
void dsss_spread(const cf32* syms, size_t n, const uint8_t* code, size_t code_len, int sf, cf32* out) noexcept;
