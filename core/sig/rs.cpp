// Reed-Solomon (255,223) over GF(2^8), CCSDS conventions. Arithmetic uses logarithms to
// the base gamma = alpha^11 (primitive, since gcd(11, 255) = 1), which makes the generator
// roots gamma^112 .. gamma^143 consecutive powers and lets the usual Berlekamp-Massey /
// Chien / Forney decoder run with first consecutive root 112 and primitive element gamma.
//
// Both encoding and the clean-codeword test go through one table-driven division by g(x):
// a 32-byte remainder held in four 64-bit words, one table row per feedback byte. A
// received word is clean exactly when its remainder is zero; otherwise the syndromes are
// evaluated on the 32-byte remainder (r(x) and r(x) mod g(x) agree at the roots of g).
#include "sig/rs.hpp"

#include <cstring>
#include <mutex>

namespace {

constexpr int A0 = 255;  // log of zero

struct rs_tables {
  uint8_t gexp[512];       // gamma^k for k in 0..509 (doubled to avoid a modulo)
  uint16_t glog[256];      // log_gamma(x); glog[0] = A0
  uint8_t to_dual[256];    // conventional -> dual basis
  uint8_t to_conv[256];    // dual -> conventional basis
  uint8_t gen[RS_NROOTS + 1];  // g(x) coefficients, gen[k] multiplies x^k; gen[32] = 1
  uint64_t enc[256][4];    // fb * g(x) remainder row, byte i = fb * gen[31 - i]
};

rs_tables g_tab;
std::once_flag g_once;

// The CCSDS conversion matrix from the conventional to the dual basis, as the rows of an
// 8x8 bit matrix (row k is applied when input bit 7 - k is set).
constexpr uint8_t kTal[8] = {0x8d, 0xef, 0xec, 0x86, 0xfa, 0x99, 0xaf, 0x7b};

inline uint8_t gmul_slow(const rs_tables& t, uint8_t a, uint8_t b) {
  if (!a || !b) return 0;
  return t.gexp[t.glog[a] + t.glog[b]];
}

void build_tables() {
  rs_tables& t = g_tab;
  // alpha powers under x^8 + x^7 + x^2 + x + 1.
  uint8_t aexp[255];
  int a = 1;
  for (int i = 0; i < 255; ++i) {
    aexp[i] = uint8_t(a);
    a <<= 1;
    if (a & 0x100) a ^= 0x187;
  }
  // gamma^k = alpha^(11k).
  for (int k = 0; k < 510; ++k) t.gexp[k] = aexp[(11 * k) % 255];
  t.gexp[510] = t.gexp[511] = 0;
  t.glog[0] = A0;
  for (int k = 0; k < 255; ++k) t.glog[t.gexp[k]] = uint16_t(k);

  for (int i = 0; i < 256; ++i) {
    uint8_t d = 0;
    for (int k = 0; k < 8; ++k)
      if (i & (1 << k)) d ^= kTal[7 - k];
    t.to_dual[i] = d;
    t.to_conv[d] = uint8_t(i);
  }

  // g(x) = prod_{j=112}^{143} (x + gamma^j).
  uint8_t g[RS_NROOTS + 1] = {1};
  int deg = 0;
  for (int j = 112; j < 112 + RS_NROOTS; ++j) {
    const uint8_t r = t.gexp[j];
    for (int k = deg + 1; k >= 1; --k) g[k] = uint8_t(g[k - 1] ^ gmul_slow(t, g[k], r));
    g[0] = gmul_slow(t, g[0], r);
    ++deg;
  }
  std::memcpy(t.gen, g, sizeof g);

  for (int fb = 0; fb < 256; ++fb) {
    uint8_t row[32];
    for (int i = 0; i < 32; ++i) row[i] = gmul_slow(t, uint8_t(fb), g[31 - i]);
    std::memcpy(t.enc[fb], row, 32);
  }
}

inline const rs_tables& tables() {
  std::call_once(g_once, build_tables);
  return g_tab;
}

// Remainder of (conventional) c[0..222] * x^32 modulo g(x); byte i of the result is the
// coefficient of x^(31 - i).
inline void divide(const rs_tables& t, const uint8_t* c, uint64_t w[4]) {
  uint64_t w0 = 0, w1 = 0, w2 = 0, w3 = 0;
  for (int n = 0; n < RS_K; ++n) {
    const unsigned fb = unsigned(c[n] ^ uint8_t(w0));
    const uint64_t* row = t.enc[fb];
    w0 = ((w0 >> 8) | (w1 << 56)) ^ row[0];
    w1 = ((w1 >> 8) | (w2 << 56)) ^ row[1];
    w2 = ((w2 >> 8) | (w3 << 56)) ^ row[2];
    w3 = (w3 >> 8) ^ row[3];
  }
  w[0] = w0; w[1] = w1; w[2] = w2; w[3] = w3;
}

}  // namespace

uint8_t rs_dual_to_conv(uint8_t dual) noexcept { return tables().to_conv[dual]; }
uint8_t rs_conv_to_dual(uint8_t conv) noexcept { return tables().to_dual[conv]; }

void rs_encode(const uint8_t* data, uint8_t* parity, size_t stride) noexcept {
  const rs_tables& t = tables();
  uint8_t c[RS_K];
  for (int n = 0; n < RS_K; ++n) c[n] = t.to_conv[data[n * stride]];
  uint64_t w[4];
  divide(t, c, w);
  uint8_t p[32];
  std::memcpy(p, w, 32);
  for (int i = 0; i < RS_NROOTS; ++i) parity[i * stride] = t.to_dual[p[i]];
}

namespace {

// Stage 1. Syndromes S_j = r(gamma^(112 + j)), evaluated on the 32-byte remainder of the
// received word (r(x) and r(x) mod g(x) agree at the roots of g), Horner from the top
// degree. Returns false when the remainder is zero: the codeword is clean.
bool syndromes(const rs_tables& t, const uint8_t* c, uint8_t S[RS_NROOTS]) {
  uint64_t w[4];
  divide(t, c, w);
  uint8_t rem[32];
  std::memcpy(rem, w, 32);
  uint8_t any = 0;
  for (int i = 0; i < 32; ++i) {
    rem[i] ^= c[RS_K + i];
    any |= rem[i];
  }
  if (!any) return false;
  for (int j = 0; j < RS_NROOTS; ++j) {
    const int e = 112 + j;
    unsigned s = 0;
    for (int i = 0; i < 32; ++i) s = (s ? t.gexp[t.glog[s] + e] : 0u) ^ rem[i];
    S[j] = uint8_t(s);
  }
  return true;
}

// Stage 2. Berlekamp-Massey: the error locator lambda(x) = prod (1 + Y_k x) from the
// syndromes. Returns its degree (the number of errors), or -1 when the locator is not that
// of at most 16 errors.
int berlekamp_massey(const rs_tables& t, const uint8_t S[RS_NROOTS], uint8_t lam[RS_NROOTS + 2]) {
  uint8_t B[RS_NROOTS + 2] = {1};
  std::memset(lam, 0, RS_NROOTS + 2);
  lam[0] = 1;
  int L = 0, m = 1;
  uint8_t b = 1;
  for (int r = 0; r < RS_NROOTS; ++r) {
    unsigned d = S[r];
    for (int i = 1; i <= L; ++i)
      if (lam[i] && S[r - i]) d ^= t.gexp[t.glog[lam[i]] + t.glog[S[r - i]]];
    if (d == 0) {
      ++m;
      continue;
    }
    // coef = d / b
    const int lc = (int(t.glog[d]) - int(t.glog[b]) + 255) % 255;
    uint8_t T[RS_NROOTS + 2];
    const bool grow = 2 * L <= r;
    if (grow) std::memcpy(T, lam, sizeof T);
    for (int i = 0; i + m <= RS_NROOTS + 1; ++i)
      if (B[i]) lam[i + m] ^= t.gexp[t.glog[B[i]] + lc];
    if (grow) {
      L = r + 1 - L;
      std::memcpy(B, T, sizeof T);
      b = uint8_t(d);
      m = 1;
    } else {
      ++m;
    }
  }
  int deg = 0;
  for (int i = RS_NROOTS + 1; i > 0; --i)
    if (lam[i]) {
      deg = i;
      break;
    }
  if (deg == 0 || deg > RS_T || deg != L) return -1;
  return deg;
}

// Stage 3. Chien search over every degree i (byte 254 - i): lambda(gamma^-i) == 0. Writes
// the degrees of the error positions; false unless lambda has deg distinct roots there.
bool chien_search(const rs_tables& t, const uint8_t* lam, int deg, int roots[RS_T]) {
  int reg[RS_T + 1];
  for (int k = 1; k <= deg; ++k) reg[k] = t.glog[lam[k]];
  int count = 0;
  for (int i = 0; i < RS_N && count < deg; ++i) {
    // reg[k] = log(lam_k) - k*i (mod 255)
    unsigned sum = lam[0];
    for (int k = 1; k <= deg; ++k) {
      if (reg[k] != A0) {
        sum ^= t.gexp[reg[k]];
        reg[k] -= k;
        if (reg[k] < 0) reg[k] += 255;
      }
    }
    if (sum == 0) roots[count++] = i;
  }
  return count == deg;
}

// Stage 4. Forney: the error value at each root, e_k = Y^(1 - 112) * omega(Y^-1) /
// lambda'(Y^-1) with omega = S * lambda mod x^32 (conventional basis). False when a value
// cannot be formed (the word is not within the code's reach).
bool forney(const rs_tables& t, const uint8_t S[RS_NROOTS], const uint8_t* lam, int deg, const int* roots,
            uint8_t err[RS_T]) {
  uint8_t omega[RS_T];
  for (int k = 0; k < deg; ++k) {
    unsigned o = 0;
    for (int i = 0; i <= k; ++i)
      if (S[i] && lam[k - i]) o ^= t.gexp[t.glog[S[i]] + t.glog[lam[k - i]]];
    omega[k] = uint8_t(o);
  }
  for (int r = 0; r < deg; ++r) {
    const int i = roots[r];
    const int xinv = (255 - i) % 255;  // log of Y^-1
    unsigned num = 0, den = 0;
    for (int k = 0; k < deg; ++k)
      if (omega[k]) num ^= t.gexp[(t.glog[omega[k]] + k * xinv) % 255];
    for (int k = 1; k <= deg; k += 2)
      if (lam[k]) den ^= t.gexp[(t.glog[lam[k]] + (k - 1) * xinv) % 255];
    if (num == 0 || den == 0) return false;
    const int le = ((int(t.glog[num]) - int(t.glog[den]) + 111 * xinv) % 255 + 255) % 255;
    err[r] = t.gexp[le];
  }
  return true;
}

}  // namespace

int rs_decode(uint8_t* cw, size_t stride) noexcept {
  const rs_tables& t = tables();
  uint8_t c[RS_N];
  for (int n = 0; n < RS_N; ++n) c[n] = t.to_conv[cw[n * stride]];
  uint8_t S[RS_NROOTS];
  if (!syndromes(t, c, S)) return 0;
  uint8_t lam[RS_NROOTS + 2];
  const int deg = berlekamp_massey(t, S, lam);
  if (deg < 0) return -1;
  int roots[RS_T];
  if (!chien_search(t, lam, deg, roots)) return -1;
  uint8_t err[RS_T];
  if (!forney(t, S, lam, deg, roots, err)) return -1;
  // The conversion to the dual basis is linear over GF(2), so a conventional error pattern
  // maps straight onto the received dual-basis byte. Nothing was written before this point,
  // so an uncorrectable word is left as received.
  for (int r = 0; r < deg; ++r) cw[size_t(RS_N - 1 - roots[r]) * stride] ^= t.to_dual[err[r]];
  return deg;
}
