#include "track/cic.hpp"

#include <cmath>

#include "common/blob.hpp"

cic* cic_create(uint32_t R) noexcept {
  if (R < 2 || R > 2048 || (R & (R - 1)) != 0) return nullptr;
  cic* c = sn::make<cic>();
  if (!c) return nullptr;
  c->R = R;
  c->shift = 4 * uint32_t(__builtin_ctz(R));
  cic_reset(c);
  return c;
}

void cic_destroy(cic* c) noexcept { delete c; }

void cic_reset(cic* c) noexcept {
  for (int k = 0; k < 8; ++k) c->integ[k] = c->comb[k] = 0;
  c->count = 0;
  c->clipped = 0;
}

int cic_clipped(const cic* c) noexcept { return c->clipped ? 1 : 0; }

size_t cic_state_size(const cic*) noexcept { return CIC_STATE_SIZE; }

void cic_get_state(const cic* c, void* dst) noexcept {
  sn::blob_writer w(dst, "CIC_", 2, CIC_STATE_SIZE);
  for (int k = 0; k < 8; ++k) w.put(c->integ[k]);
  for (int k = 0; k < 8; ++k) w.put(c->comb[k]);
  w.put(c->count).put(c->clipped);
}

int cic_set_state(cic* c, const void* src) noexcept {
  sn::blob_reader r(src, "CIC_", 2, CIC_STATE_SIZE);
  if (!r.ok()) return SN_EINVAL;
  cic v = *c;
  for (int k = 0; k < 8; ++k) r.get(v.integ[k]);
  for (int k = 0; k < 8; ++k) r.get(v.comb[k]);
  r.get(v.count).get(v.clipped);
  if (!r.ok()) return SN_EINVAL;
  *c = v;
  return SN_OK;
}

namespace {

// Taylor coefficients of 1/H(w) = [R sin(w/(2R)) / sin(w/2)]^N in powers of w^2, up to
// w^(2n): coef[0..n]. Series arithmetic in double.
void inverse_response_series(int N, double R, int n, double* coef) {
  // s(x) = sin(x)/x = sum (-1)^k x^(2k) / (2k+1)!, as a series in w^2 for x = a w.
  auto sinc_series = [n](double a, double* out) {
    double term = 1;  // (-1)^k a^(2k) / (2k+1)!
    for (int k = 0; k <= n; ++k) {
      out[k] = term;
      term *= -a * a / double((2 * k + 2) * (2 * k + 3));
    }
  };
  double num[20], den[20], ratio[20];
  sinc_series(1.0 / (2.0 * R), num);  // sin(w/(2R)) / (w/(2R))
  sinc_series(0.5, den);               // sin(w/2) / (w/2)
  // ratio = num / den (both start at 1); R sin(w/2R)/sin(w/2) = num/den exactly.
  for (int k = 0; k <= n; ++k) {
    double v = num[k];
    for (int j = 1; j <= k; ++j) v -= den[j] * ratio[k - j];
    ratio[k] = v;
  }
  // coef = ratio^N
  double acc[20] = {1};
  for (int k = 1; k <= n; ++k) acc[k] = 0;
  for (int p = 0; p < N; ++p) {
    double next[20];
    for (int k = 0; k <= n; ++k) {
      double v = 0;
      for (int j = 0; j <= k; ++j) v += acc[j] * ratio[k - j];
      next[k] = v;
    }
    for (int k = 0; k <= n; ++k) acc[k] = next[k];
  }
  for (int k = 0; k <= n; ++k) coef[k] = acc[k];
}

// Solves A x = b (n x n, row-major) by Gaussian elimination with partial pivoting. False
// when singular.
bool solve(double* A, double* b, int n) {
  for (int c = 0; c < n; ++c) {
    int p = c;
    for (int r = c + 1; r < n; ++r)
      if (std::fabs(A[r * n + c]) > std::fabs(A[p * n + c])) p = r;
    if (A[p * n + c] == 0) return false;
    if (p != c) {
      for (int k = 0; k < n; ++k) std::swap(A[p * n + k], A[c * n + k]);
      std::swap(b[p], b[c]);
    }
    for (int r = c + 1; r < n; ++r) {
      const double f = A[r * n + c] / A[c * n + c];
      for (int k = c; k < n; ++k) A[r * n + k] -= f * A[c * n + k];
      b[r] -= f * b[c];
    }
  }
  for (int c = n - 1; c >= 0; --c) {
    double v = b[c];
    for (int k = c + 1; k < n; ++k) v -= A[c * n + k] * b[k];
    b[c] = v / A[c * n + c];
  }
  return true;
}

}  // namespace

void cic_design_comp(int N, uint32_t R, size_t K, double* taps) noexcept {
  if (!taps || K == 0) return;
  for (size_t k = 0; k < K; ++k) taps[k] = 0;
  if (K == 1) {
    taps[0] = 1;
    return;
  }
  const bool odd = K & 1;
  if ((odd && K > 19) || (!odd && K > 18)) return;
  // Odd K = 2Q+1: C(w) = c0 + 2 sum_{k=1..Q} c_k cos(k w), c0 = 1 - 2 sum c_k; the
  // coefficients of w^2 .. w^(2Q) match 1/H. Even K = 2Q: C(w) = 2 sum_{k=0..Q-1} c_k
  // cos((k + 1/2) w) with 2 sum c_k = 1; the coefficients of w^2 .. w^(2(Q-1)) match.
  const int Q = int(K / 2);
  const int nfree = odd ? Q : Q - 1;  // unknowns after the DC condition
  double coef[20];
  inverse_response_series(N, double(R), nfree, coef);
  // cos(a w) = sum_j (-1)^j a^(2j) w^(2j) / (2j)!
  auto cos_coef = [](double a, int j) {
    double v = 1;
    for (int i = 1; i <= j; ++i) v *= -a * a / double((2 * i - 1) * (2 * i));
    return v;
  };
  double A[18 * 18], b[18];
  if (odd) {
    // unknowns c_1..c_Q; coefficient of w^(2j): 2 sum_k c_k (cos_coef(k, j)) (c0 term has no
    // w^(2j) part for j >= 1).
    for (int j = 1; j <= Q; ++j) {
      for (int k = 1; k <= Q; ++k) A[(j - 1) * Q + (k - 1)] = 2.0 * cos_coef(double(k), j);
      b[j - 1] = coef[j];
    }
    if (!solve(A, b, Q)) return;
    double s = 0;
    for (int k = 1; k <= Q; ++k) s += b[k - 1];
    taps[Q] = 1.0 - 2.0 * s;
    for (int k = 1; k <= Q; ++k) taps[Q + k] = taps[Q - k] = b[k - 1];
  } else {
    // unknowns c_1..c_{Q-1}; c_0 = 1/2 - sum_{k>=1} c_k. Coefficient of w^(2j):
    // 2 sum_k c_k cc(k + 1/2, j) = 2 sum_{k>=1} c_k (cc(k+1/2, j) - cc(1/2, j)) + cc(1/2, j).
    const int n = Q - 1;
    for (int j = 1; j <= n; ++j) {
      for (int k = 1; k <= n; ++k)
        A[(j - 1) * n + (k - 1)] = 2.0 * (cos_coef(double(k) + 0.5, j) - cos_coef(0.5, j));
      b[j - 1] = coef[j] - cos_coef(0.5, j);
    }
    if (n > 0 && !solve(A, b, n)) return;
    double s = 0;
    for (int k = 1; k <= n; ++k) s += b[k - 1];
    const double c0 = 0.5 - s;
    // taps: positions Q-1-k and Q+k hold c_k
    taps[Q - 1] = taps[Q] = c0;
    for (int k = 1; k <= n; ++k) taps[Q - 1 - k] = taps[Q + k] = b[k - 1];
  }
}
