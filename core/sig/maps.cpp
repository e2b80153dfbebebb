/*
 * Implements the stateless signal helpers: per-symbol BPSK/QPSK maps to complex samples, the noise
 * and Eb/N0 conversions, raised-cosine and root-raised-cosine pulses with their removable
 * singularities taken separately, unit-energy RRC tap design and DSSS spreading. rrc_h, rc_h and
 * rrc_taps all evaluate through rrc_pulse or rc_pulse, and rrc_taps writes n taps centred on index
 * span*sps.
 */
#include "sig/maps.hpp"

#include <cmath>

void bpsk_map(const uint8_t* bits, size_t n, cf32* out) noexcept {
  for (size_t i = 0; i < n; ++i) out[i] = {(bits[i] & 1u) ? -1.0f : 1.0f, 0.0f};
}

void qpsk_map(const uint8_t* syms, size_t n, cf32* out) noexcept {
  for (size_t i = 0; i < n; ++i) {
    const uint8_t s = syms[i];
    // Bit 0 picks the real sign and bit 1 the imaginary one, so s = 2 gives (+0.707, -0.707) and
    // every symbol has unit power.
    out[i] = {(s & 1u) ? -SIG_INV_SQRT2 : SIG_INV_SQRT2, (s & 2u) ? -SIG_INV_SQRT2 : SIG_INV_SQRT2};
  }
}

float sig_awgn_amplitude(float snr_db, float signal_power) noexcept {
  const float lin = powf(10.0f, snr_db / 10.0f);
  // Example: snr_db 0 and power 1 give lin 1 and amplitude sqrt(0.5) = 0.707 per component, a
  // total noise power of 1.
  return sqrtf(signal_power / (2.0f * lin));
}

float sig_ebno_to_snr_db(float ebno_db, int bits_per_symbol, float samples_per_symbol) noexcept {
  // Example: ebno 10 dB, 2 bits per symbol, 4 samples per symbol gives 10 + 10*(0.301 - 0.602) =
  // 6.99 dB.
  return ebno_db + 10.0f * (log10f(float(bits_per_symbol)) - log10f(samples_per_symbol));
}

double rrc_pulse(double t, double beta) noexcept {
  constexpr double pi = 3.14159265358979323846;
  const double at = std::fabs(t);
  // The general formula is 0/0 at t = 0, so its limit is returned; beta 0.35 gives about 1.096.
  if (at < 1e-9) return 1.0 + beta * (4.0 / pi - 1.0);
  // At |t| = 1/(4 beta) the factor 1 - q*q vanishes, so the limit is used; the beta > 0 test keeps
  // 1/(4 beta) finite.
  if (beta > 0.0 && std::fabs(at - 1.0 / (4.0 * beta)) < 1e-9) {
    const double a = pi / (4.0 * beta);
    return (beta / std::sqrt(2.0)) * ((1.0 + 2.0 / pi) * std::sin(a) + (1.0 - 2.0 / pi) * std::cos(a));
  }
  const double q = 4.0 * beta * t;
  return (std::sin(pi * t * (1.0 - beta)) + q * std::cos(pi * t * (1.0 + beta))) / (pi * t * (1.0 - q * q));
}

double rc_pulse(double t, double beta) noexcept {
  constexpr double pi = 3.14159265358979323846;
  const double at = std::fabs(t);
  if (at < 1e-9) return 1.0;
  // Same limit handling for the raised cosine, whose zero of 1 - q*q lies at |t| = 1/(2 beta).
  if (beta > 0.0 && std::fabs(at - 1.0 / (2.0 * beta)) < 1e-9) return (beta / 2.0) * std::sin(pi / (2.0 * beta));
  const double q = 2.0 * beta * t;
  return std::sin(pi * t) * std::cos(pi * beta * t) / (pi * t * (1.0 - q * q));
}

namespace {
inline bool beta_ok(double beta) { return beta >= 0.0 && beta <= 1.0; }  // false for NaN
}  // namespace

void rrc_h(const double* t, size_t n, double beta, double* out) noexcept {
  const bool ok = beta_ok(beta);
  for (size_t i = 0; i < n; ++i) out[i] = ok ? rrc_pulse(t[i], beta) : 0.0;
}

void rc_h(const double* t, size_t n, double beta, double* out) noexcept {
  const bool ok = beta_ok(beta);
  for (size_t i = 0; i < n; ++i) out[i] = ok ? rc_pulse(t[i], beta) : 0.0;
}

long long rrc_taps_len(int sps, int span) noexcept {
  // Two int32 factors of -2^31 would overflow 64 bits; such a size is refused anyway.
  const __int128 n = __int128(2) * span * sps + 1;
  return n > __int128(INT64_MAX) ? INT64_MAX : (long long)n;
}

void rrc_taps(double beta, int sps, int span, float* out, size_t n) noexcept {
  if (sps <= 0 || span <= 0) {
    for (size_t j = 0; j < n; ++j) out[j] = 0.0f;
    return;
  }
  // Tap j sits at t = (j - centre)/sps; with sps 4 and span 2 there are 17 taps, tap 8 at t = 0
  // and tap 0 at t = -2.
  const long long centre = (long long)span * sps;
  double energy = 0.0;
  for (size_t j = 0; j < n; ++j) {
    const double h = rrc_pulse(double((long long)j - centre) / double(sps), beta);
    out[j] = float(h);
    energy += h * h;
  }
  // Zero energy leaves the taps as computed rather than dividing by zero.
  if (energy == 0.0) return;
  // Scaling by 1/sqrt(energy) makes the squares of the taps sum to 1.
  const double g = 1.0 / std::sqrt(energy);
  for (size_t j = 0; j < n; ++j) out[j] = float(double(out[j]) * g);
}

void dsss_spread(const cf32* syms, size_t n, const uint8_t* code, size_t code_len, int sf, cf32* out) noexcept {
  if (sf <= 0) return;  // nothing to write: the output has no elements
  const size_t f = size_t(sf);
  if (code_len < f) {
    std::memset(static_cast<void*>(out), 0, n * f * sizeof(cf32));
    return;
  }
  for (size_t i = 0; i < n; ++i) {
    const cf32 s = syms[i];
    const cf32 m = {-s.re, -s.im};
    cf32* o = out + i * f;
    // Only code[0, sf) is used, and each symbol starts again at code[0].
    for (size_t j = 0; j < f; ++j) o[j] = (code[j] & 1u) ? m : s;
  }
}
