// Detection statistics: false-alarm probability to threshold, threshold and SNR to detection
// probability, and the look count that reaches a target detection probability. Pure functions
// in double precision; no state, no allocation, safe from any thread. Used on setup paths by
// the acquisition sizing, the carrier search and the lock detectors.
//
// Threshold unit, shared by every function: R = sqrt(2 * S / P_noise), S the summed power of
// the N looks tested and P_noise the mean noise power of one look. Under noise alone R^2/2 is
// Gamma(N, 1), so P(R > t) = Q(N, t^2/2). With a per-sample amplitude SNR A summed coherently
// over n samples per look, P(R > t) = Q_N(sqrt(2 N n) A, t), the generalised Marcum Q.
#pragma once

// Regularised upper incomplete gamma Q(s, x) = Gamma(s, x) / Gamma(s), s > 0; 1 when x <= 0.
double det_gamma_q(int s, double x) noexcept;

// Generalised Marcum Q of order m >= 1, non-centrality a >= 0, threshold b; 1 when b <= 0.
// Otherwise NaN for a NaN a or b, and for a non-centrality so large (a^2/2 past ~2.1e9,
// a > ~65000) that its Poisson terms leave the 32-bit count range, unless b lies far below a
// (then 1).
double marcum_q(int m, double a, double b) noexcept;

// Single-look threshold sqrt(-2 ln pfa); NaN unless 0 < pfa < 1.
double det_threshold_rayleigh(double pfa) noexcept;

// t with Q(n, t^2/2) = pfa (n looks summed non-coherently); NaN unless 0 < pfa < 1.
// n <= 1 gives det_threshold_rayleigh(pfa) exactly.
double det_threshold_noncoherent(double pfa, int n) noexcept;

// Q_1(sqrt(2 n) A, eta): one coherent look of n samples at amplitude SNR A.
double det_pd_coherent(double A, int n, double eta) noexcept;

// Q_N(sqrt(2 N n) A, eta): N looks of n coherent samples each, summed non-coherently.
double det_pd_noncoherent(double A, int n, int N, double eta) noexcept;

// Smallest look count in [1, n_max] whose detection probability at the pfa threshold for that
// count reaches pd; -1 when none does or pd / pfa lie outside (0, 1).
int det_n_noncoh(double A, int n, double pd, double pfa, int n_max) noexcept;
