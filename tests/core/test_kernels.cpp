// Every compiled kernel variant against its generic twin, from one table: kernel, variant,
// the reference it is held to, the call lengths, and starts at an aligned address and one
// element past it. The variants must give identical bits (not merely close values): the
// same stream has to come out of every machine and out of SARNIC_GENERIC=1. A mismatch
// reports the first few indices with their input, the expected and the actual bits.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/cpu.hpp"
#include "common/fir.hpp"
#include "sig/awgn.hpp"
#include "track/costas.hpp"

namespace {

// A buffer of T whose element 0 sits on a 64-byte boundary plus `off` elements.
template <class T>
struct placed {
  std::vector<unsigned char> raw;
  T* p;
  placed(size_t n, size_t off) : raw((n + off) * sizeof(T) + 64) {
    auto a = reinterpret_cast<uintptr_t>(raw.data());
    p = reinterpret_cast<T*>((a + 63) / 64 * 64) + off;
  }
};

// One call of one kernel on prepared input: `run` computes the output words with the named
// variant ("generic" or the row's variant), `input` describes the input behind output word i.
struct Call {
  std::function<std::vector<uint32_t>(bool generic)> run;
  std::function<std::string(size_t word)> input;
};

struct Row {
  std::string kernel, variant, reference;
  std::function<bool()> available;
  std::vector<size_t> lengths;
  std::function<Call(size_t n, size_t off, unsigned seed)> make;
};

std::string cf(cf32 v) {
  char b[64];
  std::snprintf(b, sizeof b, "(%.9g, %.9g)", v.re, v.im);
  return b;
}

template <class T>
std::vector<uint32_t> words(const T* p, size_t n) {
  std::vector<uint32_t> w(n * sizeof(T) / 4);
  if (n) std::memcpy(w.data(), p, n * sizeof(T));
  return w;
}

// FIR kernels: L taps, n outputs from n + L - 1 samples.
Row fir_row(bool real, size_t L) {
  Row r;
  r.kernel = std::string(real ? "fir_kernel_real" : "fir_kernel_cplx") + " L=" + std::to_string(L);
  r.variant = "avx2";
  r.reference = "generic";
  r.available = [] { return sn::cpu_has_avx2_fma(); };
  r.lengths = {0, 1, 3, 4, 5, 19, 20, 21, 31, 32, 33, 63, 100, 257, 1000};
  r.make = [real, L](size_t n, size_t off, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> g;
    auto s = std::make_shared<placed<cf32>>(n + L - 1, off);
    for (size_t i = 0; i < n + L - 1; ++i) s->p[i] = {g(rng), g(rng)};
    auto hr = std::make_shared<std::vector<float>>(L);
    auto hc = std::make_shared<std::vector<cf32>>(L);
    for (size_t t = 0; t < L; ++t) {
      (*hr)[t] = g(rng);
      (*hc)[t] = {g(rng), g(rng)};
    }
    Call c;
    c.run = [=](bool generic) {
      placed<cf32> y(n, off);
      if (real) (generic ? sn::detail::fir_kernel_real_generic : sn::detail::fir_kernel_real_avx2)(
          hr->data(), L, s->p, n, y.p);
      else (generic ? sn::detail::fir_kernel_cplx_generic : sn::detail::fir_kernel_cplx_avx2)(
          hc->data(), L, s->p, n, y.p);
      return words(y.p, n);
    };
    c.input = [=](size_t w) {
      const size_t i = w / 2;
      std::string d = "samples " + std::to_string(i) + ".." + std::to_string(i + L - 1) + " from " + cf(s->p[i]);
      d += real ? ", taps from " + std::to_string((*hr)[0]) : ", taps from " + cf((*hc)[0]);
      return d;
    };
    return c;
  };
  return r;
}

// The Costas integrate-and-dump kernel: n samples from a random phase and frequency word;
// the output is the accumulator and the returned phase.
Row costas_row() {
  Row r;
  r.kernel = "costas_integrate";
  r.variant = "sse2";
  r.reference = "generic";
  r.available = [] { return sn::detail::costas_integrate_sse2_available(); };
  for (size_t n = 0; n < 70; ++n) r.lengths.push_back(n);
  r.lengths.push_back(1000);
  r.make = [](size_t n, size_t off, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> g;
    std::uniform_int_distribution<uint32_t> w;
    auto x = std::make_shared<placed<cf32>>(n, off);
    for (size_t i = 0; i < n; ++i) x->p[i] = {g(rng), g(rng)};
    const uint32_t phase = w(rng), inc = seed % 4 == 0 ? 0 : w(rng) >> (seed % 20);
    const cf32 acc0 = {g(rng), g(rng)};
    Call c;
    c.run = [=](bool generic) {
      const cf32* pairs = sn::detail::costas_cos_sin_table();
      cf32 acc = acc0;
      const uint32_t p = (generic ? sn::detail::costas_integrate_generic : sn::detail::costas_integrate_sse2)(
          pairs, x->p, n, phase, inc, &acc);
      std::vector<uint32_t> out = words(&acc, 1);
      out.push_back(p);
      return out;
    };
    c.input = [=](size_t word) {
      return std::string(word < 2 ? "accumulator" : "phase") + " after " + std::to_string(n) + " samples, phase " +
             std::to_string(phase) + " inc " + std::to_string(inc) + " acc0 " + cf(acc0);
    };
    return c;
  };
  return r;
}

// The noise source: n samples from a seeded generator; the output is the samples followed by
// the state blob the call leaves behind.
Row awgn_row(float sigma) {
  Row r;
  r.kernel = "awgn_generate sigma=" + std::to_string(sigma);
  r.variant = "avx2";
  r.reference = "plain";
  r.available = [] { return sn::detail::awgn_path_available(sn::detail::awgn_path::avx2); };
  r.lengths = {0, 1, 7, 8, 9, 511, 512, 513, 1023, 1024, 1025, 8191, 8192, 8193, 3 * 8192 + 517};
  r.make = [sigma](size_t n, size_t off, unsigned seed) {
    const uint64_t s = uint64_t(seed) * 0x9E3779B97F4A7C15ull;
    Call c;
    c.run = [=](bool generic) {
      using sn::detail::awgn_path;
      awgn* a = awgn_create(s, sigma);
      placed<cf32> y(n, off);
      EXPECT_EQ(sn::detail::awgn_generate_on(generic ? awgn_path::plain : awgn_path::avx2, a, n, y.p, n), n);
      std::vector<uint32_t> out = words(y.p, n);
      std::vector<unsigned char> b(awgn_state_size(a));
      awgn_get_state(a, b.data());
      for (size_t k = 0; k + 4 <= b.size(); k += 4) {
        uint32_t v;
        std::memcpy(&v, b.data() + k, 4);
        out.push_back(v);
      }
      awgn_destroy(a);
      return out;
    };
    c.input = [=](size_t w) {
      return w < 2 * n ? "seed " + std::to_string(s) + ", sample " + std::to_string(w / 2)
                       : "state blob word " + std::to_string(w - 2 * n);
    };
    return c;
  };
  return r;
}

// ln(u) of the Box-Muller radius: n 24-bit words in, n floats out.
Row awgn_log_row() {
  Row r;
  r.kernel = "awgn_log_u24";
  r.variant = "avx2";
  r.reference = "plain";
  r.available = [] { return sn::detail::awgn_path_available(sn::detail::awgn_path::avx2); };
  r.lengths = {0, 1, 7, 8, 9, 4096};
  r.make = [](size_t n, size_t off, unsigned seed) {
    std::mt19937 rng(seed);
    auto top = std::make_shared<placed<uint32_t>>(n, off);
    for (size_t i = 0; i < n; ++i) top->p[i] = rng() & 0xFFFFFFu;
    if (n > 1) top->p[0] = 0, top->p[n - 1] = 0xFFFFFFu;  // both ends of the domain
    Call c;
    c.run = [=](bool generic) {
      using sn::detail::awgn_path;
      placed<float> y(n, off);
      sn::detail::awgn_log_u24(generic ? awgn_path::plain : awgn_path::avx2, top->p, n, y.p);
      return words(y.p, n);
    };
    c.input = [=](size_t w) { return "top " + std::to_string(top->p[w]); };
    return c;
  };
  return r;
}

std::vector<Row> table() {
  std::vector<Row> t;
  for (size_t L : {1, 2, 3, 4, 5, 7, 8, 9, 16, 17, 33, 64}) {
    t.push_back(fir_row(true, L));
    t.push_back(fir_row(false, L));
  }
  t.push_back(costas_row());
  for (float sigma : {0.70710678f, 1.0f, 3.7e-3f, 0.0f, -0.5f, INFINITY}) t.push_back(awgn_row(sigma));
  t.push_back(awgn_log_row());
  return t;
}

std::string bits(uint32_t w) {
  float f;
  std::memcpy(&f, &w, 4);
  char b[48];
  std::snprintf(b, sizeof b, "0x%08x (%.9g)", w, f);
  return b;
}

class Kernel : public ::testing::TestWithParam<size_t> {};

TEST_P(Kernel, EveryVariantGivesTheGenericBits) {
  const Row row = table()[GetParam()];
  if (!row.available()) GTEST_SKIP() << row.kernel << ": no " << row.variant << " variant on this machine";
  int reported = 0;
  for (size_t n : row.lengths) {
    for (size_t off : {0, 1}) {
      const unsigned seed = unsigned(n * 7 + off + 1);
      const Call c = row.make(n, off, seed);
      const std::vector<uint32_t> want = c.run(true), got = c.run(false);
      ASSERT_EQ(want.size(), got.size()) << row.kernel << " n=" << n;
      for (size_t i = 0; i < want.size(); ++i) {
        if (want[i] == got[i]) continue;
        if (++reported <= 8)
          ADD_FAILURE() << row.kernel << " " << row.variant << " vs " << row.reference << ", length " << n
                        << (off ? ", start +1 element" : ", aligned start") << ": word " << i << ", input "
                        << c.input(i) << ": expected " << bits(want[i]) << ", actual " << bits(got[i]);
      }
    }
  }
  EXPECT_EQ(reported, 0) << row.kernel << ": mismatching words (first 8 shown)";
}

INSTANTIATE_TEST_SUITE_P(Table, Kernel, ::testing::Range<size_t>(0, table().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           std::string name = table()[info.param].kernel + "_" + table()[info.param].variant;
                           for (char& ch : name)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name + "_" + std::to_string(info.param);
                         });

// The dispatching entry points use one of the variants above, so they give the same bits too.
TEST(Kernel, DispatchedFirEqualsGeneric) {
  std::mt19937 rng(5);
  std::normal_distribution<float> g;
  const size_t L = 13, n = 77;
  std::vector<cf32> s(n + L - 1), a(n), b(n);
  std::vector<float> h(L);
  for (auto& v : s) v = {g(rng), g(rng)};
  for (auto& v : h) v = g(rng);
  sn::detail::fir_kernel_real(h.data(), L, s.data(), n, a.data());
  sn::detail::fir_kernel_real_generic(h.data(), L, s.data(), n, b.data());
  EXPECT_EQ(0, std::memcmp(a.data(), b.data(), n * sizeof(cf32)));
}

// SARNIC_GENERIC=1 turns the vector paths off; the hardware answer is unaffected by it.
TEST(Kernel, GenericSwitchDecidesDispatch) {
  const char* v = std::getenv("SARNIC_GENERIC");
  const bool forced = v && std::strcmp(v, "1") == 0;
  EXPECT_EQ(sn::cpu_generic_forced(), forced);
  EXPECT_EQ(sn::cpu_use_avx2(), sn::cpu_has_avx2_fma() && !forced);
}

}  // namespace
