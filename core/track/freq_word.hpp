// The oscillator's frequency word on the per-sample paths of the carrier loops, where the
// loop's phase steps and frequencies lie in (-1, 1) cycles: the same word as nco_freq_word,
// with a shorter dependency chain.
#pragma once
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/nco.hpp"

namespace sn::detail {

// There floor(f) is 0 or -1, and scaling by 2^32 commutes with rounding, so
// (f - floor(f)) 2^32 is exactly f 2^32 + (f < 0 ? 2^32 : 0): the scaling runs beside the sign
// test instead of after the wrap, and the select is a compare mask, so no branch guesses the
// sign. The one saturating case is f + 1 rounding up to 1. Anything else goes to
// nco_freq_word.
inline uint32_t nco_freq_word_short(double f) noexcept {
  if (__builtin_expect(f > -1.0 && f < 1.0, 1)) {
#if defined(__SSE2__)
    const __m128d fv = _mm_set_sd(f), turn = _mm_set_sd(4294967296.0);
    const __m128d wv = _mm_add_sd(_mm_mul_sd(fv, turn), _mm_and_pd(_mm_cmplt_sd(fv, _mm_setzero_pd()), turn));
    const double w = _mm_cvtsd_f64(wv);
#else
    const double w = f * 4294967296.0 + (f < 0.0 ? 4294967296.0 : 0.0);
#endif
    const uint64_t t = uint64_t(int64_t(w));  // w in [0, 2^32]
    if (__builtin_expect(t > 0xFFFFFFFFu, 0)) return 0xFFFFFFFFu;
    return uint32_t(t);
  }
  return nco_freq_word(f);
}

}  // namespace sn::detail
