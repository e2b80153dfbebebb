// Kaiser-windowed-sinc lowpass design: the ideal lowpass cut off mid-transition, shaped by
// a Kaiser window whose beta and length follow from the stop-band attenuation and the
// transition width. Band edges of kaiser_lowpass are Nyquist-normalised (1.0 = fs/2).
#pragma once
#include <cstdint>

// Length estimate for divisor L (the lowpass passes 1), attenuation A dB and band edges in
// cycles per sample; 0 when L <= 0. Callers make the result odd with | 1.
int32_t kaiser_num_taps(int32_t L, double A, double f_lo, double f_hi) noexcept;
// Window shape parameter for attenuation A dB (0 below 21 dB and for NaN).
double kaiser_beta(double A) noexcept;
// Fills w[0 .. N-1] with the Kaiser window of shape beta.
void kaiser_window(float* w, int32_t N, float beta) noexcept;
// Fills h with kaiser_num_taps(1, A, fpass/2, fstop/2) | 1 taps (nothing when negative).
// Returns false only if the temporary window cannot be allocated.
bool kaiser_lowpass(double fpass, double fstop, double A, float* h) noexcept;
