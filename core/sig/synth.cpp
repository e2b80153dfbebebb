#include "sig/synth.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "common/blob.hpp"
#include "common/fir.hpp"
#include "common/nco.hpp"
#include "common/resamp.hpp"
#include "sig/awgn.hpp"
#include "sig/frame.hpp"
#include "sig/pn.hpp"

namespace {

constexpr size_t BLK = SIG_SYNTH_BLOCK;
constexpr size_t PRIME_CHUNK = 64;
constexpr size_t NOISE_STRETCH = 4 * SIG_SYNTH_BLOCK;
constexpr size_t HEAD = 83;  // fixed part of the blob

// The RRC interpolator: the shared polyphase resampler driven output by output. Its block
// accumulator is mirrored here, so the number of symbols the next outputs consume is known
// before they are drawn (the source must be drawn exactly as far as it is used).
struct interp {
  resamp* r = nullptr;
  uint32_t L = 1;
  uint32_t step = 0;  // 2^32 / L, 0 for L = 1
  uint32_t acc = 0;
};

}  // namespace

struct sig_synth {
  uint32_t wtype = 0;
  int32_t nsps = 1;
  int32_t sym_pos = 0;
  float cur_re = 0, cur_im = 0;
  float init_re = 0;
  double freq_norm = 0, f_end_norm = 0;
  double chirp_slope = 0, chirp_phase = 0;
  uint64_t chirp_n = 0, chirp_span = 0;

  std::vector<uint8_t> bits;
  uint64_t bits_pos = 0;
  int32_t bits_mod = 1;
  std::vector<cf32> syms;
  uint64_t syms_pos = 0;

  // continuous DSSS
  double cps = 0;
  std::vector<uint8_t> code;
  int32_t data_mode = 0;
  uint64_t code_only = 0, frame_syms = 0;
  uint64_t chip_n = 0, last_sym = 0;
  uint8_t data_bit = 0;

  fir* shp = nullptr;
  interp ip;
  bool have_ip = false;
  uint8_t interp_primed = 0;

  nco* lo = nullptr;
  awgn* noise = nullptr;
  pn* reg = nullptr;
  float sigma = 0;
  const float* tab = nullptr;

  // Block scratch: carrier, symbols, drawn symbols (+1 spare for the interpolator),
  // impulse train, PN chips (two per QPSK symbol), runs of held symbols.
  sn::abuf<cf32> cbuf, sbuf, dbuf, xbuf;
  sn::abuf<uint8_t> chips;
  sn::abuf<uint32_t> run_len;
  sn::abuf<uint8_t> run_latch;
};

namespace {

bool modulated(uint32_t t) {
  return t == SIG_SYNTH_PN || t == SIG_SYNTH_BPSK || t == SIG_SYNTH_QPSK || t == SIG_SYNTH_BITS ||
         t == SIG_SYNTH_SYMBOLS || t == SIG_SYNTH_DSSS;
}

void interp_free(interp& ip) {
  if (ip.r) resamp_destroy(ip.r);
  ip.r = nullptr;
}

// Bit-pattern symbol of modulation m from the value g of m bits (Gray-coded phase).
cf32 pattern_symbol(uint32_t g, int m) {
  uint32_t k = g;
  for (uint32_t sh = g >> 1; sh; sh >>= 1) k ^= sh;
  double th = 2.0 * M_PI * double(k) / double(1u << m);
  if (m == 2) th += M_PI / 4.0;
  return {float(std::cos(th)), float(std::sin(th))};
}

// One draw of the bit pattern.
cf32 draw_pattern(sig_synth* s) {
  const uint64_t len = s->bits.size();
  const uint8_t* b = s->bits.data();
  const int m = s->bits_mod;
  if (m <= 0) {
    const uint8_t v = b[s->bits_pos];
    if (++s->bits_pos >= len) s->bits_pos = 0;
    return v ? cf32{1.0f, 0.0f} : cf32{0.0f, 0.0f};
  }
  uint32_t g = 0;
  for (int i = 0; i < m; ++i) {
    g = (g << 1) | (b[s->bits_pos] & 1u);
    if (++s->bits_pos >= len) s->bits_pos = 0;
  }
  return pattern_symbol(g, m);
}

// Data-symbol index of chip n: n / chips_per_symbol in double, truncated.
uint64_t cont_symbol(uint64_t n, double cps) {
  const double q = double(n) / cps;
  // Only a restored counter near 2^64 can reach the top; saturate instead of overflowing.
  return q >= 18446744073709551616.0 ? UINT64_MAX : uint64_t(q);
}

// The first chip after n whose symbol index exceeds k (the index never decreases as n
// grows), so the chips in between need no division, and that chip's index in *k_next; n + 1
// (and *k_next unset) when it cannot be pinned down in a few steps (only absurd counters
// from a hostile blob get there).
uint64_t cont_next_boundary(uint64_t n, uint64_t k, double cps, uint64_t* k_next, bool* have_k) {
  *have_k = false;
  const double est = std::ceil((double(k) + 1.0) * cps);
  if (k == UINT64_MAX || !(est < 1.8e19)) return n + 1;
  uint64_t m = uint64_t(est);
  if (m <= n) m = n + 1;
  {
    // The estimate is almost always right: check both sides of it with two independent
    // divisions (they overlap), and walk only when it is off.
    const uint64_t below = cont_symbol(m - 1, cps), at = cont_symbol(m, cps);
    if (below <= k && at > k) {
      *k_next = at;
      *have_k = true;
      return m;
    }
  }
  for (int it = 0; it < 8; ++it) {
    const uint64_t km = cont_symbol(m, cps);
    if (km <= k) {
      ++m;
    } else if (m - 1 > n && cont_symbol(m - 1, cps) > k) {
      --m;
    } else {
      *k_next = km;
      *have_k = true;
      return m;
    }
  }
  return n + 1;
}

// cnt continuous DSSS chips into dst.
void draw_cont_chips(sig_synth* s, cf32* dst, size_t cnt) {
  uint64_t n = s->chip_n;
  const uint8_t* code = s->code.data();
  const size_t clen = s->code.size();
  size_t ci = size_t(n % clen);  // code index, kept running instead of a division per chip
  const double cps = s->cps;
  const uint64_t F = s->frame_syms, W = s->code_only;
  // Chips before `next` share the symbol index of the chip that set it; it is only valid
  // within this call.
  uint64_t next = 0, k_next = 0, kf = 0, kf_of = 0;
  bool have_next = false, have_k = false, have_kf = false;
  for (size_t i = 0; i < cnt; ++i) {
    if (!have_next || n >= next) {
      const uint64_t k = have_k && n == next ? k_next : cont_symbol(n, cps);
      if (n == 0 || k != s->last_sym) {
        s->last_sym = k;
        uint8_t d;
        // k mod F, carried from the previous symbol when k moved on by one (the usual case)
        // instead of a 64-bit division per symbol.
        if (F != 0) {
          if (have_kf && k == kf_of + 1) {
            kf = kf + 1 == F ? 0 : kf + 1;
          } else {
            kf = k % F;
          }
          kf_of = k;
          have_kf = true;
        }
        if (F != 0 && kf < W) {
          d = 0;  // code-only symbol: no data consumed
        } else if (s->data_mode == 1) {
          const uint64_t j = F != 0 ? kf - W + (F - W) * (k / F) : k;
          d = s->bits.empty() ? 0 : uint8_t(s->bits[j % s->bits.size()] & 1u);
        } else if (s->data_mode == 2) {
          d = s->reg ? uint8_t(pn_step(s->reg)) : 0;
        } else {
          d = 0;
        }
        s->data_bit = d;
      }
      next = cont_next_boundary(n, k, cps, &k_next, &have_k);
      have_next = true;
    }
    dst[i] = s->data_bit == code[ci] ? cf32{1.0f, 0.0f} : cf32{-1.0f, 0.0f};
    if (++ci == clen) ci = 0;
    ++n;
  }
  s->chip_n = n;
}

// Draws k symbols of the type's source into dst, in order. False (nothing drawn) when the
// source has nothing attached.
bool draw(sig_synth* s, cf32* dst, size_t k) {
  switch (s->wtype) {
    case SIG_SYNTH_PN:
    case SIG_SYNTH_BPSK: {
      if (!s->reg) return false;
      pn_generate(s->reg, k, s->chips.data(), k);
      const uint8_t* c = s->chips.data();
      for (size_t i = 0; i < k; ++i) dst[i] = {c[i] ? -1.0f : 1.0f, 0.0f};
      return true;
    }
    case SIG_SYNTH_QPSK: {
      if (!s->reg) return false;
      pn_generate(s->reg, 2 * k, s->chips.data(), 2 * k);
      const uint8_t* c = s->chips.data();
      const float a = 0.70710677f;
      for (size_t i = 0; i < k; ++i) dst[i] = {c[2 * i] ? -a : a, c[2 * i + 1] ? -a : a};
      return true;
    }
    case SIG_SYNTH_BITS:
      if (s->bits.empty()) return false;
      for (size_t i = 0; i < k; ++i) dst[i] = draw_pattern(s);
      return true;
    case SIG_SYNTH_SYMBOLS: {
      const uint64_t len = s->syms.size();
      if (!len) return false;
      for (size_t i = 0; i < k; ++i) {
        dst[i] = s->syms[s->syms_pos];
        if (++s->syms_pos >= len) s->syms_pos = 0;
      }
      return true;
    }
    case SIG_SYNTH_DSSS:
      if (s->cps > 0) {
        draw_cont_chips(s, dst, k);
        return true;
      }
      if (s->bits.empty()) return false;
      for (size_t i = 0; i < k; ++i) dst[i] = draw_pattern(s);
      return true;
    default:  // tone, noise, chirp: the held symbol
      for (size_t i = 0; i < k; ++i) dst[i] = {s->cur_re, s->cur_im};
      return true;
  }
}

// Inputs the next n outputs of the interpolator consume.
size_t interp_inputs_needed(const interp& ip, size_t n) {
  if (ip.step == 0) return n;
  return size_t((uint64_t(n) * ip.step + ip.acc) >> 32);
}

// n outputs; x holds exactly interp_inputs_needed(n) inputs plus one spare element that is
// never consumed (the resampler stops a call when its input runs out, so the spare keeps it
// going to the n-th output).
void interp_pull(interp& ip, cf32* x, size_t nx, cf32* y, size_t n) {
  x[nx] = {0.0f, 0.0f};
  const size_t got = resamp_steps(ip.r, x, nx + 1, y, n);
  for (size_t i = got; i < n; ++i) y[i] = {0.0f, 0.0f};
  ip.acc = uint32_t(ip.acc + uint64_t(n) * ip.step);
}

// Draws what the next n interpolator outputs need and runs them into y.
void interp_run(sig_synth* s, cf32* y, size_t n) {
  const size_t need = interp_inputs_needed(s->ip, n);
  cf32* d = s->dbuf.data();
  if (need && !draw(s, d, need))
    for (size_t i = 0; i < need; ++i) d[i] = {0.0f, 0.0f};
  interp_pull(s->ip, d, need, y, n);
}

// Symbols of a block on the held-symbol path (rectangular pulses, or an impulse train into
// the FIR). sym_pos runs exactly as one step at a time would move it.
// The common case of rect_symbols: 0 <= sym_pos < nsps, so the latches fall every nsps
// samples after the rest of the current symbol.
void rect_symbols_regular(sig_synth* s, cf32* out, size_t m) {
  const int32_t sp = s->sym_pos, ns = s->nsps;
  const size_t nsz = size_t(ns);
  const size_t head = sp == 0 ? 0 : std::min(size_t(ns - sp), m);
  const size_t nlatch = (m - head + nsz - 1) / nsz;
  s->sym_pos = int32_t((int64_t(sp) + int64_t(m)) % int64_t(ns));
  cf32* d = s->dbuf.data();
  const bool got = nlatch ? draw(s, d, nlatch) : false;
  cf32 cur = {s->cur_re, s->cur_im};
  if (s->shp) {
    cf32* x = s->xbuf.data();
    std::memset(static_cast<void*>(x), 0, m * sizeof(cf32));
    for (size_t j = 0, i = head; j < nlatch; ++j, i += nsz) {
      if (got) cur = d[j];
      x[i] = cur;
    }
    if (fir_execute(s->shp, x, m, out) != m)
      for (size_t q = 0; q < m; ++q) out[q] = {0.0f, 0.0f};
  } else {
    for (size_t q = 0; q < head; ++q) out[q] = cur;
    if (got) {
      size_t i = head;
      for (size_t j = 0; j < nlatch; ++j) {
        const cf32 v = d[j];
        const size_t len = std::min(nsz, m - i);
        for (size_t q = 0; q < len; ++q) out[i + q] = v;
        i += len;
      }
      if (nlatch) cur = d[nlatch - 1];
    } else {
      for (size_t q = head; q < m; ++q) out[q] = cur;
    }
  }
  s->cur_re = cur.re;
  s->cur_im = cur.im;
}

void rect_symbols(sig_synth* s, cf32* out, size_t m) {
  if (s->nsps >= 1 && s->sym_pos >= 0 && s->sym_pos < s->nsps) {
    rect_symbols_regular(s, out, m);
    return;
  }
  // Anything the accessors may have left (a position outside the symbol, nsps below 1):
  // sample by sample runs of the general rule.
  uint32_t* rl = s->run_len.data();
  uint8_t* lt = s->run_latch.data();
  size_t nruns = 0, nlatch = 0;
  int32_t sp = s->sym_pos;
  const int32_t ns = s->nsps;
  for (size_t i = 0; i < m;) {
    size_t run;
    const bool latch = sp == 0;
    if (ns >= 1 && sp >= 0 && sp < ns) {
      run = size_t(ns - sp);
      if (run > m - i) run = m - i;
      const int64_t nsp = int64_t(sp) + int64_t(run);
      sp = nsp >= ns ? 0 : int32_t(nsp);
    } else {
      run = 1;
      sp = int64_t(sp) + 1 < int64_t(ns) ? sp + 1 : 0;
    }
    rl[nruns] = uint32_t(run);
    lt[nruns] = latch;
    ++nruns;
    nlatch += latch;
    i += run;
  }
  s->sym_pos = sp;
  cf32* d = s->dbuf.data();
  const bool got = nlatch ? draw(s, d, nlatch) : false;
  cf32 cur = {s->cur_re, s->cur_im};
  size_t j = 0, i = 0;
  if (s->shp) {
    cf32* x = s->xbuf.data();
    for (size_t r = 0; r < nruns; ++r) {
      const size_t len = rl[r];
      if (lt[r]) {
        if (got) cur = d[j++];
        x[i] = cur;
      } else {
        x[i] = {0.0f, 0.0f};
      }
      for (size_t q = 1; q < len; ++q) x[i + q] = {0.0f, 0.0f};
      i += len;
    }
    if (fir_execute(s->shp, x, m, out) != m)
      for (size_t q = 0; q < m; ++q) out[q] = {0.0f, 0.0f};
  } else {
    for (size_t r = 0; r < nruns; ++r) {
      const size_t len = rl[r];
      if (lt[r] && got) cur = d[j++];
      for (size_t q = 0; q < len; ++q) out[i + q] = cur;
      i += len;
    }
  }
  s->cur_re = cur.re;
  s->cur_im = cur.im;
}

// Symbols of a block into out; false when the block's symbol is the constant held symbol
// (nothing written).
bool symbols_block(sig_synth* s, cf32* out, size_t m) {
  const uint32_t t = s->wtype;
  if (s->have_ip && t <= SIG_SYNTH_DSSS) {
    if (!s->interp_primed) {
      // Pre-roll: nsps outputs (the filter delay up to the first symbol's peak), discarded.
      uint64_t left = s->nsps > 0 ? uint64_t(s->nsps) : 0;
      while (left) {
        const size_t c = left < PRIME_CHUNK ? size_t(left) : PRIME_CHUNK;
        interp_run(s, s->xbuf.data(), c);
        left -= c;
      }
      s->interp_primed = 1;
    }
    interp_run(s, out, m);
    return true;
  }
  if (t <= SIG_SYNTH_DSSS && modulated(t)) {
    rect_symbols(s, out, m);
    return true;
  }
  return false;
}

// Carrier of a block into c; false when there is none (the carrier is 1, nothing written).
bool carrier_block(sig_synth* s, cf32* c, size_t m) {
  if (s->lo) {
    const float* tab = s->tab;
    uint32_t ph = s->lo->phase;
    const uint32_t inc = s->lo->inc;
    for (size_t i = 0; i < m; ++i) {
      const uint32_t k = ph >> 16;
      c[i] = {tab[(k + 0x4000u) & 0xFFFFu], tab[k]};
      ph += inc;
    }
    s->lo->phase = ph;
    return true;
  } else if (s->wtype == SIG_SYNTH_CHIRP) {
    double ph = s->chirp_phase;
    uint64_t n = s->chirp_n;
    const uint64_t span = s->chirp_span;
    for (size_t i = 0; i < m; ++i) {
      const uint64_t k = span && n > span ? span : n;
      const double f = s->freq_norm + double(k) * s->chirp_slope;
      const float a = float(2.0 * M_PI * ph);
      c[i] = {std::cos(a), std::sin(a)};
      const double x = ph + f;
      ph = x - std::floor(x);
      ++n;
    }
    s->chirp_phase = ph;
    s->chirp_n = n;
    return true;
  }
  return false;
}

// out = w + c * s in this order of single-precision operations:
//   re = (w_re + c_re * s_re) - c_im * s_im,  im = w_im + (c_re * s_im + c_im * s_re).
// W: out holds the noise (else w = +0); C: c is an array (else c = 1 + 0j); S: sy is an
// array (else every symbol is h). The constants enter the same operations as array values
// would, so every variant gives the bits of the full formula; the loops vectorise.
template <bool W, bool C, bool S>
void mix(cf32* __restrict out, const cf32* __restrict c, const cf32* __restrict sy, cf32 h, size_t m) {
  for (size_t i = 0; i < m; ++i) {
    const cf32 w = W ? out[i] : cf32{0.0f, 0.0f};
    const cf32 cc = C ? c[i] : cf32{1.0f, 0.0f};
    const cf32 v = S ? sy[i] : h;
    const float re = (w.re + cc.re * v.re) - cc.im * v.im;
    const float im = w.im + (cc.re * v.im + cc.im * v.re);
    out[i] = {re, im};
  }
}

using mix_fn = void (*)(cf32*, const cf32*, const cf32*, cf32, size_t);
constexpr mix_fn MIX[8] = {mix<false, false, false>, mix<false, false, true>, mix<false, true, false>,
                           mix<false, true, true>,   mix<true, false, false>,  mix<true, false, true>,
                           mix<true, true, false>,   mix<true, true, true>};

bool alloc_scratch(sig_synth* s) {
  return s->cbuf.alloc(BLK) && s->sbuf.alloc(BLK) && s->dbuf.alloc(BLK + 1) &&
         s->xbuf.alloc(BLK) && s->chips.alloc(2 * BLK) && s->run_len.alloc(BLK) && s->run_latch.alloc(BLK);
}

}  // namespace

sig_synth* sig_synth_create(uint32_t wtype, double fs, double freq, double snr, int snr_mode, uint32_t seed, int sps,
                            int pn_length, uint64_t pn_poly, uint32_t lfsr, double f_end) noexcept {
  sig_synth* s = sn::make<sig_synth>();
  if (!s) return nullptr;
  s->wtype = wtype;
  s->nsps = sps >= 2 ? sps : 1;
  s->init_re = (wtype == SIG_SYNTH_TONE || wtype == SIG_SYNTH_CHIRP) ? 1.0f : 0.0f;
  s->cur_re = s->init_re;
  s->bits_mod = 1;
  if (fs != 0) {
    s->freq_norm = freq / fs;
    s->f_end_norm = f_end / fs;
  }
  if (!alloc_scratch(s)) {
    sig_synth_destroy(s);
    return nullptr;
  }
  s->tab = nco_table();
  if (!s->tab) {
    sig_synth_destroy(s);
    return nullptr;
  }
  if (wtype != SIG_SYNTH_NOISE && wtype != SIG_SYNTH_CHIRP && !(freq == 0)) {
    s->lo = nco_create(s->freq_norm);
    if (!s->lo) {
      sig_synth_destroy(s);
      return nullptr;
    }
  }
  const uint64_t pseed = seed ? seed : 1;
  const uint32_t kind = lfsr == PN_FIBONACCI ? PN_FIBONACCI : PN_GALOIS;
  const bool len_ok = pn_length >= 2 && pn_length <= 64;
  if (wtype == SIG_SYNTH_PN || wtype == SIG_SYNTH_BPSK || wtype == SIG_SYNTH_QPSK) {
    uint64_t poly = pn_poly;
    if (poly == 0) {
      if (!len_ok) {
        sig_synth_destroy(s);
        return nullptr;
      }
      poly = sig_synth_mls_poly(uint32_t(pn_length));
    }
    s->reg = pn_length >= 1 && pn_length <= 64 ? pn_create(poly, pseed, uint32_t(pn_length), kind) : nullptr;
    if (!s->reg) {
      sig_synth_destroy(s);
      return nullptr;
    }
  } else if (wtype == SIG_SYNTH_DSSS && (pn_poly != 0 || len_ok)) {
    const uint64_t poly = pn_poly ? pn_poly : sig_synth_mls_poly(uint32_t(pn_length));
    if (pn_length >= 1 && pn_length <= 64) s->reg = pn_create(poly, pseed, uint32_t(pn_length), kind);
  }
  bool want_noise = false;
  float sigma = 0.70710677f;
  if (wtype == SIG_SYNTH_NOISE) {
    want_noise = true;
  } else if (snr < SIG_SYNTH_SNR_CLEAN) {
    want_noise = true;
    const bool psk = wtype == SIG_SYNTH_BPSK || wtype == SIG_SYNTH_QPSK;
    int mode = snr_mode;
    if (mode == SIG_SYNTH_SNR_AUTO) mode = psk ? SIG_SYNTH_SNR_ESNO : SIG_SYNTH_SNR_FS;
    double snr_fs = snr;
    if (mode == SIG_SYNTH_SNR_ESNO) {
      snr_fs = snr - 10.0 * std::log10(double(s->nsps));
    } else if (mode == SIG_SYNTH_SNR_EBNO) {
      const double b = wtype == SIG_SYNTH_QPSK ? 2.0 : 1.0;
      snr_fs = snr + 10.0 * (std::log10(b) - std::log10(double(s->nsps)));
    }
    sigma = std::sqrt(std::pow(10.0f, float(-snr_fs / 10.0)) * 0.5f);
  }
  if (want_noise) {
    s->sigma = sigma;
    s->noise = awgn_create(seed, sigma);
    if (!s->noise) {
      sig_synth_destroy(s);
      return nullptr;
    }
  }
  return s;
}

void sig_synth_destroy(sig_synth* s) noexcept {
  if (!s) return;
  fir_destroy(s->shp);
  interp_free(s->ip);
  nco_destroy(s->lo);
  awgn_destroy(s->noise);
  pn_destroy(s->reg);
  delete s;
}

void sig_synth_reset(sig_synth* s) noexcept {
  s->sym_pos = 0;
  s->cur_re = s->init_re;
  s->cur_im = 0;
  s->bits_pos = 0;
  s->syms_pos = 0;
  s->chirp_phase = 0;
  s->chirp_n = 0;
  s->chip_n = 0;
  s->last_sym = 0;
  s->data_bit = 0;
  if (s->shp) fir_reset(s->shp);
  if (s->ip.r) resamp_reset(s->ip.r);
  s->ip.acc = 0;
  s->interp_primed = 0;
  if (s->lo) nco_reset(s->lo);
  if (s->noise) awgn_reset(s->noise);
  if (s->reg) pn_reset(s->reg);
}

size_t sig_synth_steps(sig_synth* s, cf32* out, size_t n) noexcept {
  size_t done = 0;
  while (done < n) {
    // Noise goes straight into the output, in stretches as long as the noise source's
    // widest kernel block (its stream does not depend on the split); carrier, symbols and
    // the mix then run over blocks of SIG_SYNTH_BLOCK samples, adding onto it in place.
    const size_t stretch = n - done < NOISE_STRETCH ? n - done : NOISE_STRETCH;
    cf32* w = out + done;
    const bool noisy = s->noise != nullptr;
    if (noisy) awgn_generate(s->noise, stretch, w, stretch);
    for (size_t b = 0; b < stretch;) {
      const size_t m = stretch - b < BLK ? stretch - b : BLK;
      cf32* c = s->cbuf.data();
      cf32* sy = s->sbuf.data();
      const bool car = carrier_block(s, c, m);
      const bool sym = symbols_block(s, sy, m);
      MIX[(noisy ? 4 : 0) + (car ? 2 : 0) + (sym ? 1 : 0)](w + b, c, sy, cf32{s->cur_re, s->cur_im}, m);
      b += m;
    }
    done += stretch;
  }
  return n;
}

cf32 sig_synth_step(sig_synth* s) noexcept {
  cf32 y;
  sig_synth_steps(s, &y, 1);
  return y;
}

int sig_synth_set_rrc(sig_synth* s, const float* taps, size_t ntaps) noexcept {
  if (!modulated(s->wtype)) return SN_OK;
  if (!taps || ntaps == 0) return SN_ERANGE;
  const int32_t ns = s->nsps;
  try {
    const double k = std::sqrt(double(ns));
    std::vector<float> sc(ntaps);
    for (size_t i = 0; i < ntaps; ++i) sc[i] = float(double(taps[i]) * k);
    const bool pow2 = ns >= 1 && (ns & (ns - 1)) == 0;
    if (pow2) {
      const size_t L = size_t(ns);
      const size_t g = (ntaps + L - 1) / L;
      std::vector<float> bank(L * g, 0.0f);
      for (size_t p = 0; p < L; ++p)
        for (size_t q = 0; q < g; ++q)
          if (p + q * L < ntaps) bank[p * g + q] = sc[p + q * L];
      resamp* r = resamp_create_bank(L, g, bank.data(), double(L));
      if (!r) return SN_ERANGE;
      fir_destroy(s->shp);
      s->shp = nullptr;
      interp_free(s->ip);
      s->ip.r = r;
      s->ip.L = uint32_t(L);
      s->ip.step = L == 1 ? 0 : uint32_t((uint64_t(1) << 32) / L);
      s->ip.acc = 0;
      s->have_ip = true;
      s->interp_primed = 0;
      return SN_OK;
    }
    fir* f = fir_create_real(sc.data(), ntaps);
    if (!f) return SN_ERANGE;
    // Grow the filter's scratch to a full block now, so a step never allocates.
    std::vector<cf32> zin(BLK, cf32{0.0f, 0.0f}), zout(BLK);
    fir_execute(f, zin.data(), BLK, zout.data());
    fir_reset(f);
    fir_destroy(s->shp);
    s->shp = f;
    interp_free(s->ip);
    s->have_ip = false;
    return SN_OK;
  } catch (...) {
    return SN_ERANGE;
  }
}

int sig_synth_set_bits(sig_synth* s, const uint8_t* pattern, size_t len, int modulation) noexcept {
  if (s->wtype != SIG_SYNTH_BITS) return SN_OK;
  if (!pattern || len == 0 || modulation >= 4) return SN_ERANGE;
  try {
    std::vector<uint8_t> b(len);
    for (size_t i = 0; i < len; ++i) b[i] = pattern[i] ? 1 : 0;
    s->bits.swap(b);
  } catch (...) {
    return SN_ERANGE;
  }
  s->bits_pos = 0;
  s->bits_mod = modulation;
  return SN_OK;
}

int sig_synth_set_symbols(sig_synth* s, const cf32* syms, size_t n) noexcept {
  if (s->wtype != SIG_SYNTH_SYMBOLS) return SN_OK;
  if (!syms || n == 0) return SN_ERANGE;
  try {
    std::vector<cf32> v(syms, syms + n);
    s->syms.swap(v);
  } catch (...) {
    return SN_ERANGE;
  }
  s->syms_pos = 0;
  return SN_OK;
}

void sig_synth_set_chirp_span(sig_synth* s, uint64_t span) noexcept {
  if (s->wtype != SIG_SYNTH_CHIRP || span == 0 || s->chirp_span != 0) return;
  s->chirp_span = span;
  s->chirp_slope = (s->f_end_norm - s->freq_norm) / double(span);
}

int sig_synth_set_dsss(sig_synth* s, const uint8_t* acq, size_t acq_len, uint64_t acq_reps, const uint8_t* dcode,
                       size_t dcode_len, const uint8_t* sync, size_t sync_len, const uint8_t* payload,
                       size_t payload_len, int crc) noexcept {
  if (s->wtype != SIG_SYNTH_DSSS) return SN_OK;
  if (!acq) acq_len = 0;
  if (!dcode) dcode_len = 0;
  if (!sync) sync_len = 0;
  if (!payload) payload_len = 0;
  const bool with_crc = crc != 0 && payload_len > 0;
  uint64_t F = 0;
  if (__builtin_add_overflow(uint64_t(sync_len), uint64_t(payload_len), &F) ||
      __builtin_add_overflow(F, with_crc ? uint64_t(16) : uint64_t(0), &F))
    return SN_ERANGE;
  if (F > 0 && dcode_len == 0) return SN_ERANGE;
  uint64_t a = 0, d = 0, total = 0;
  if (__builtin_mul_overflow(uint64_t(acq_len), acq_reps, &a) ||
      __builtin_mul_overflow(uint64_t(dcode_len), F, &d) || __builtin_add_overflow(a, d, &total))
    return SN_ERANGE;
  if (total == 0 || total > uint64_t(PTRDIFF_MAX)) return SN_ERANGE;
  frame_desc* fd = nullptr;
  std::vector<uint8_t> fb;
  const uint8_t* fbits = nullptr;
  if (F > 0) {
    // The frame code lays out [sync | payload | CRC-16 of the payload].
    sig_frame_t cfg{};
    cfg.preamble.kind = SIG_SEQ_LITERAL;
    cfg.sync.kind = SIG_SEQ_LITERAL;
    cfg.sync.len = sync_len;
    cfg.sync.lit = sync;
    cfg.payload.kind = SIG_SEQ_LITERAL;
    cfg.payload.len = payload_len;
    cfg.payload.lit = payload;
    cfg.preamble_reps = 0;
    cfg.crc = with_crc ? 1 : 0;
    fd = frame_create(&cfg);
    if (!fd) return SN_ERANGE;
    try {
      fb.resize(size_t(F));
    } catch (...) {
      frame_destroy(fd);
      return SN_ERANGE;
    }
    const size_t got = frame_bits(fd, 1, fb.data(), fb.size());
    frame_destroy(fd);
    if (got != F) return SN_ERANGE;
    fbits = fb.data();
  }
  int rc = SN_OK;
  try {
    std::vector<uint8_t> b(static_cast<size_t>(total));
    size_t o = 0;
    for (uint64_t r = 0; r < acq_reps && acq_len; ++r)
      for (size_t i = 0; i < acq_len; ++i) b[o++] = acq[i] & 1u;
    for (uint64_t f = 0; f < F; ++f) {
      const uint8_t bit = fbits[f] & 1u;
      for (size_t i = 0; i < dcode_len; ++i) b[o++] = (dcode[i] & 1u) ^ bit;
    }
    s->bits.swap(b);
    s->bits_pos = 0;
    s->bits_mod = 1;
  } catch (...) {
    rc = SN_ERANGE;
  }
  return rc;
}

int sig_synth_set_dsss_cont(sig_synth* s, const uint8_t* code, size_t code_len, double chips_per_symbol,
                            int data_mode, const uint8_t* payload, size_t payload_len) noexcept {
  if (s->wtype != SIG_SYNTH_DSSS) return SN_OK;
  if (data_mode < 0 || data_mode >= 3 || !code || code_len == 0 || !(chips_per_symbol >= 1)) return SN_ERANGE;
  if (data_mode == 1 && (!payload || payload_len == 0)) return SN_ERANGE;
  if (data_mode == 2 && !s->reg) return SN_ERANGE;
  try {
    std::vector<uint8_t> c(code_len);
    for (size_t i = 0; i < code_len; ++i) c[i] = code[i] & 1u;
    std::vector<uint8_t> p;
    if (data_mode == 1) {
      p.resize(payload_len);
      for (size_t i = 0; i < payload_len; ++i) p[i] = payload[i] & 1u;
    }
    s->code.swap(c);
    s->bits.swap(p);
  } catch (...) {
    return SN_ERANGE;
  }
  s->bits_pos = 0;
  s->cps = chips_per_symbol;
  s->data_mode = data_mode;
  s->bits_mod = 1;
  s->chip_n = 0;
  s->data_bit = 0;
  return SN_OK;
}

int sig_synth_set_dsss_window(sig_synth* s, uint64_t code_only_symbols, uint64_t frame_symbols) noexcept {
  if (s->wtype != SIG_SYNTH_DSSS) return SN_OK;
  if (frame_symbols != 0 && frame_symbols < code_only_symbols) return SN_ERANGE;
  s->code_only = code_only_symbols;
  s->frame_syms = frame_symbols;
  return SN_OK;
}

// ---------------------------------------------------------------------------------------
// State

namespace {

size_t ip_state_size(const sig_synth* s) {
  return s->ip.r ? resamp_state_size(s->ip.r) : 0;
}

}  // namespace

size_t sig_synth_state_size(const sig_synth* s) noexcept {
  size_t n = HEAD;
  if (s->shp) n += fir_state_size(s->shp);
  n += ip_state_size(s);
  if (s->lo) n += nco_state_size(s->lo);
  if (s->noise) n += awgn_state_size(s->noise);
  if (s->reg) n += pn_state_size(s->reg);
  return n;
}

void sig_synth_get_state(const sig_synth* s, void* dst) noexcept {
  sn::blob_writer w(dst, "SIGS", 2, sig_synth_state_size(s));
  w.put(s->sym_pos).put(s->cur_re).put(s->cur_im).put(s->bits_pos).put(s->syms_pos).put(s->chirp_phase);
  w.put(s->chirp_n).put(s->chip_n).put(s->last_sym).put(s->data_bit).put(s->interp_primed);
  const uint8_t flags[5] = {uint8_t(s->shp != nullptr), uint8_t(ip_state_size(s) != 0), uint8_t(s->lo != nullptr),
                            uint8_t(s->noise != nullptr), uint8_t(s->reg != nullptr)};
  w.bytes(flags, 5);
  if (s->shp) fir_get_state(s->shp, w.reserve(fir_state_size(s->shp)));
  if (s->ip.r) resamp_get_state(s->ip.r, w.reserve(resamp_state_size(s->ip.r)));
  if (s->lo) nco_get_state(s->lo, w.reserve(nco_state_size(s->lo)));
  if (s->noise) awgn_get_state(s->noise, w.reserve(awgn_state_size(s->noise)));
  if (s->reg) pn_get_state(s->reg, w.reserve(pn_state_size(s->reg)));
}

namespace {

int set_state_apply(sig_synth* s, const void* src) noexcept {
  const size_t total = sig_synth_state_size(s);
  sn::blob_reader r(src, "SIGS", 2, total);
  if (!r.ok()) return SN_EINVAL;
  int32_t sym_pos = r.get<int32_t>();
  float cre = r.get<float>(), cim = r.get<float>();
  uint64_t bpos = r.get<uint64_t>(), spos = r.get<uint64_t>();
  double cph = r.get<double>();
  uint64_t cn = r.get<uint64_t>(), chip_n = r.get<uint64_t>(), last = r.get<uint64_t>();
  uint8_t dbit = r.get<uint8_t>(), primed = r.get<uint8_t>();
  if (!r.ok()) return SN_EINVAL;
  // Positions index the attached arrays: reduce them so no draw reads past their ends.
  if (!s->bits.empty()) bpos %= s->bits.size();
  if (!s->syms.empty()) spos %= s->syms.size();
  uint8_t flags[5];
  r.bytes(flags, 5);
  const size_t sizes[5] = {s->shp ? fir_state_size(s->shp) : 0, ip_state_size(s), s->lo ? nco_state_size(s->lo) : 0,
                           s->noise ? awgn_state_size(s->noise) : 0, s->reg ? pn_state_size(s->reg) : 0};
  static const char* tags[5] = {"FIR_", "RSMP", "LO__", "AWGN", "PN__"};
  static const uint16_t vers[5] = {1, 2, 1, 1, 1};
  const uint8_t* sub[5] = {};
  for (int i = 0; i < 5; ++i) {
    if (flags[i] != (sizes[i] ? 1 : 0)) return SN_EINVAL;
    if (!sizes[i]) continue;
    sub[i] = r.sub(sizes[i]);
    if (!r.ok()) return SN_EINVAL;
    if (!sn::blob_check_header(sub[i], tags[i], vers[i], sizes[i])) return SN_EINVAL;
  }
  if (!r.ok()) return SN_EINVAL;
  if (sub[1]) {
    if (resamp_set_state(s->ip.r, sub[1]) != SN_OK) return SN_EINVAL;
    uint32_t acc;
    std::memcpy(&acc, sub[1] + sn::BLOB_HEADER, 4);
    s->ip.acc = acc;
  }
  if (sub[0] && fir_set_state(s->shp, sub[0]) != SN_OK) return SN_EINVAL;
  if (sub[2] && nco_set_state(s->lo, sub[2]) != SN_OK) return SN_EINVAL;
  if (sub[3] && awgn_set_state(s->noise, sub[3]) != SN_OK) return SN_EINVAL;
  if (sub[4] && pn_set_state(s->reg, sub[4]) != SN_OK) return SN_EINVAL;
  s->sym_pos = sym_pos;
  s->cur_re = cre;
  s->cur_im = cim;
  s->bits_pos = bpos;
  s->syms_pos = spos;
  s->chirp_phase = cph;
  s->chirp_n = cn;
  s->chip_n = chip_n;
  s->last_sym = last;
  s->data_bit = dbit;
  s->interp_primed = primed;
  return SN_OK;
}

}  // namespace

int sig_synth_set_state(sig_synth* s, const void* src) noexcept {
  // A nested component can refuse its payload after an earlier one took its own, so keep
  // the running state and put it back: a refused blob leaves the synthesizer as it was.
  std::vector<uint8_t> saved;
  try {
    saved.resize(sig_synth_state_size(s));
  } catch (...) {
    return SN_EINVAL;
  }
  sig_synth_get_state(s, saved.data());
  const int rc = set_state_apply(s, src);
  if (rc != SN_OK) set_state_apply(s, saved.data());
  return rc;
}

uint32_t sig_synth_get_wtype(const sig_synth* s) noexcept { return s->wtype; }
void sig_synth_set_wtype(sig_synth* s, uint32_t v) noexcept { s->wtype = v; }
int32_t sig_synth_get_nsps(const sig_synth* s) noexcept { return s->nsps; }
void sig_synth_set_nsps(sig_synth* s, int32_t v) noexcept { s->nsps = v; }
int32_t sig_synth_get_sym_pos(const sig_synth* s) noexcept { return s->sym_pos; }
void sig_synth_set_sym_pos(sig_synth* s, int32_t v) noexcept { s->sym_pos = v; }
float sig_synth_get_cur_re(const sig_synth* s) noexcept { return s->cur_re; }
void sig_synth_set_cur_re(sig_synth* s, float v) noexcept { s->cur_re = v; }
float sig_synth_get_cur_im(const sig_synth* s) noexcept { return s->cur_im; }
void sig_synth_set_cur_im(sig_synth* s, float v) noexcept { s->cur_im = v; }

double sig_synth_noise_sigma(const sig_synth* s) noexcept { return s->noise ? double(s->sigma) : 0.0; }
int sig_synth_shaping(const sig_synth* s) noexcept { return s->shp ? 1 : (s->have_ip ? 2 : 0); }
uint64_t sig_synth_pattern_len(const sig_synth* s) noexcept { return s->bits.size(); }
