// The oscillator: frequency words, the shared sine table, per-sample mixing and the heap
// form's state blob.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "common/nco.hpp"

namespace {

TEST(Nco, FrequencyWords) {
  EXPECT_EQ(nco_freq_word(0.25), 0x40000000u);
  EXPECT_EQ(nco_freq_word(-0.25), 0xC0000000u);
  EXPECT_EQ(nco_freq_word(0.0), 0u);
  EXPECT_EQ(nco_freq_word(1.0), 0u);
  EXPECT_EQ(nco_freq_word(-3.0), 0u);
  EXPECT_EQ(nco_freq_word(std::nan("")), 0u);
  EXPECT_EQ(nco_freq_word(INFINITY), 0u);
  EXPECT_EQ(nco_freq_word(-1e-20), 0xFFFFFFFFu);  // wrapped fraction rounds to exactly 1.0
  EXPECT_EQ(nco_freq_word(2.5), 0x80000000u);
  EXPECT_EQ(nco_freq_word(0x1p-32), 1u);
  EXPECT_EQ(nco_freq_word(0.3), uint32_t(0.3 * 4294967296.0));  // truncated toward zero
  nco o;
  nco_init(&o, -0.25);
  EXPECT_EQ(o.inc, 0xC0000000u);
  EXPECT_EQ(o.freq, -0.25);  // as passed in, not wrapped
  EXPECT_EQ(o.phase, 0u);
}

TEST(Nco, SineTable) {
  const float* t = nco_table();
  float q;
  const uint32_t bits = 0x38C90FDBu;
  std::memcpy(&q, &bits, 4);
  EXPECT_FLOAT_EQ(q, 9.58738019e-5f);
  for (uint32_t k = 0; k < NCO_TABLE_SIZE; k += 97) ASSERT_EQ(t[k], sinf(float(k) * q)) << k;
  EXPECT_EQ(t[0], 0.0f);
  EXPECT_NEAR(t[0x4000], 1.0f, 1e-7f);
  EXPECT_EQ(nco_table(), t);  // one shared table
}

TEST(Nco, MixingAndExactPhase) {
  const float* tab = nco_table();
  nco o;
  nco_init(&o, 0.0123);
  // Derotation against a double-precision carrier at the truncated table phase.
  const cf32 x{0.75f, -0.5f};
  for (int n = 0; n < 1000; ++n) {
    const uint32_t ph = o.phase;
    const cf32 y = nco_derotate(&o, tab, x);
    const double a = -2 * M_PI * double(ph >> 16) / 65536.0;
    const double re = x.re * std::cos(a) - x.im * std::sin(a), im = x.re * std::sin(a) + x.im * std::cos(a);
    ASSERT_NEAR(y.re, re, 1e-6) << n;
    ASSERT_NEAR(y.im, im, 1e-6) << n;
  }
  EXPECT_EQ(o.phase, uint32_t(1000u * o.inc));  // integer phase: no accumulated error
  // Rotation undoes derotation at the same phase, to rounding.
  nco a = o, b = o;
  const cf32 z = nco_rotate(&b, tab, nco_derotate(&a, tab, x));
  EXPECT_NEAR(z.re, x.re, 1e-6);
  EXPECT_NEAR(z.im, x.im, 1e-6);
  nco_reset(&o);
  EXPECT_EQ(o.phase, 0u);
  const cf32 y = nco_derotate(&o, tab, x);
  EXPECT_EQ(y.re, x.re);  // x * (1 - j0) = x
  EXPECT_EQ(y.im, x.im);
  EXPECT_EQ(o.inc, nco_freq_word(0.0123));
}

TEST(Nco, HeapStateBlob) {
  nco* a = nco_create(0.01);
  nco* b = nco_create(0.2);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(nco_state_size(a), 20u);
  const float* tab = nco_table();
  for (int i = 0; i < 77; ++i) nco_derotate(a, tab, {1, 0});
  std::vector<uint8_t> blob(20);
  nco_get_state(a, blob.data());
  EXPECT_EQ(std::memcmp(blob.data(), "LO__", 4), 0);
  uint32_t phase;
  std::memcpy(&phase, blob.data() + 16, 4);
  EXPECT_EQ(phase, a->phase);
  // Rejected blobs change nothing.
  for (size_t at : {0, 4, 6, 8}) {
    std::vector<uint8_t> bad = blob;
    bad[at] ^= 1;
    const nco before = *b;
    EXPECT_EQ(nco_set_state(b, bad.data()), SN_EINVAL) << at;
    EXPECT_EQ(std::memcmp(&before, b, sizeof before), 0);
  }
  // Restored into an oscillator of another frequency: the saved phase, its own frequency.
  ASSERT_EQ(nco_set_state(b, blob.data()), SN_OK);
  EXPECT_EQ(b->phase, a->phase);
  EXPECT_EQ(b->freq, 0.2);
  EXPECT_EQ(b->inc, nco_freq_word(0.2));
  nco_destroy(a);
  nco_destroy(b);
  nco_destroy(nullptr);
}

}  // namespace
