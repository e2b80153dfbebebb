// The FFT facility against SciPy golden spectra (tests/core/data/make_golden.py), and the
// buffer rules: truncation, misaligned and in-place buffers, twins, concurrent planning; and
// plans that are the same in every process of the build (build-time wisdom).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "acquire/fft.hpp"
#include "acquire/fft_wisdom.hpp"

extern char** environ;

namespace {

template <class T>
std::vector<T> read_raw(const std::string& name) {
  std::ifstream f(std::string(SARNIC_TEST_DATA) + "/" + name, std::ios::binary | std::ios::ate);
  std::vector<T> v;
  if (!f) return v;
  const auto bytes = static_cast<size_t>(f.tellg());
  v.resize(bytes / sizeof(T));
  f.seekg(0);
  f.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(T)));
  return v;
}

double l2(const std::vector<cf32>& x) {
  double s = 0;
  for (auto v : x) s += double(v.re) * v.re + double(v.im) * v.im;
  return std::sqrt(s);
}

// Every bin within tol of the double-precision reference; prints the first mismatches.
template <class C>
void expect_spectrum(const C* got, const std::vector<cf64>& ref, double tol, const std::string& what) {
  int bad = 0;
  for (size_t i = 0; i < ref.size(); ++i) {
    const double dr = got[i].re - ref[i].re, di = got[i].im - ref[i].im;
    if (!(std::hypot(dr, di) <= tol) && bad++ < 5)
      ADD_FAILURE() << what << " bin " << i << ": expected (" << ref[i].re << "," << ref[i].im << ") got ("
                    << got[i].re << "," << got[i].im << ") tol " << tol;
  }
  EXPECT_EQ(bad, 0) << what;
}

bool same_bits(const cf32* a, const cf32* b, size_t n) { return std::memcmp(a, b, n * sizeof(cf32)) == 0; }

std::vector<cf32> noise(size_t n, unsigned seed) {
  std::mt19937 g(seed);
  std::normal_distribution<float> d;
  std::vector<cf32> x(n);
  for (auto& v : x) v = {d(g), d(g)};
  return x;
}

struct PlanDeleter {
  void operator()(fft_plan* p) const { fft_plan_destroy(p); }
  void operator()(fft2_plan* p) const { fft2_plan_destroy(p); }
};
using plan_ptr = std::unique_ptr<fft_plan, PlanDeleter>;
using plan2_ptr = std::unique_ptr<fft2_plan, PlanDeleter>;

class FftGolden : public ::testing::TestWithParam<std::tuple<size_t, bool>> {};

TEST_P(FftGolden, MatchesScipyBothDirections) {
  const auto [n, single] = GetParam();
  const auto x = read_raw<cf32>("fft_" + std::to_string(n) + "_in.c64");
  ASSERT_EQ(x.size(), n);
  const double tol_single = 2e-7 * std::log2(double(n)) * l2(x) + 1e-6;
  for (int sign : {-1, 1}) {
    const auto ref = read_raw<cf64>("fft_" + std::to_string(n) + (sign < 0 ? "_fwd" : "_inv") + ".c128");
    ASSERT_EQ(ref.size(), n);
    plan_ptr p(fft_plan_create(n, sign));
    ASSERT_TRUE(p);
    EXPECT_EQ(fft_plan_is_single(p.get()), single ? 1 : 0);
    sn::abuf<cf32> out(n);
    ASSERT_EQ(fft_execute(p.get(), x.data(), out.data(), n), n);
    if (single) {
      expect_spectrum(out.data(), ref, tol_single, "cf32 single n=" + std::to_string(n));
    } else {
      // Double precision throughout: only the final narrowing to cf32 rounds.
      double peak = 0;
      for (auto v : ref) peak = std::max(peak, std::hypot(v.re, v.im));
      expect_spectrum(out.data(), ref, 1.2e-7 * peak, "cf32 double n=" + std::to_string(n));
    }
    // Complex doubles always go through the double engine.
    std::vector<cf64> xd(n), yd(n);
    for (size_t i = 0; i < n; ++i) xd[i] = {x[i].re, x[i].im};
    ASSERT_EQ(fft_execute_c64(p.get(), xd.data(), yd.data(), n), n);
    expect_spectrum(yd.data(), ref, 1e-12 * l2(x), "c64 n=" + std::to_string(n));
  }
}

INSTANTIATE_TEST_SUITE_P(Lengths, FftGolden,
                         ::testing::Values(std::make_tuple(size_t(8), false), std::make_tuple(size_t(16), true),
                                           std::make_tuple(size_t(48), false), std::make_tuple(size_t(51), false),
                                           std::make_tuple(size_t(194), false), std::make_tuple(size_t(1021), false),
                                           std::make_tuple(size_t(1024), true), std::make_tuple(size_t(2038), false),
                                           std::make_tuple(size_t(2046), false)));

TEST(Fft, ForwardThenInverseIsNTimesInput) {
  for (size_t n : {8, 16, 48, 1024, 2046, 3000}) {
    plan_ptr f(fft_plan_create(n, -1)), b(fft_plan_create(n, 1));
    const auto x = noise(n, unsigned(n));
    std::vector<cf32> X(n), y(n);
    fft_execute(f.get(), x.data(), X.data(), n);
    fft_execute(b.get(), X.data(), y.data(), n);
    // Two cf32 transforms: rounding grows like log2(n) * eps * (the l2 norm of X = sqrt(n) |x|).
    const double tol = 2e-7 * std::log2(double(n)) * std::sqrt(double(n)) * l2(x);
    for (size_t i = 0; i < n; ++i) {
      ASSERT_NEAR(y[i].re, n * double(x[i].re), tol) << "n=" << n << " i=" << i;
      ASSERT_NEAR(y[i].im, n * double(x[i].im), tol) << "n=" << n << " i=" << i;
    }
  }
}

// Every call pattern runs the same FFTW plan, so results agree bit for bit.
class FftBuffers : public ::testing::TestWithParam<size_t> {};

TEST_P(FftBuffers, TruncatedMisalignedAndInPlaceGiveTheSameBits) {
  const size_t n = GetParam();
  plan_ptr p(fft_plan_create(n, -1));
  ASSERT_TRUE(p);
  const auto x = noise(n, 7);
  sn::abuf<cf32> in(n + 1), full(n), out(n + 1);
  std::memcpy(in.data(), x.data(), n * sizeof(cf32));
  ASSERT_EQ(fft_execute(p.get(), in.data(), full.data(), n), n);
  EXPECT_TRUE(same_bits(in.data(), x.data(), n)) << "input modified";

  // Capacity below n: exactly the first m bins, count m, nothing past them written.
  for (size_t m : {size_t(1), n / 3, n - 1}) {
    std::vector<cf32> t(n, cf32{-7.f, -7.f});
    ASSERT_EQ(fft_execute(p.get(), in.data(), t.data(), m), m);
    EXPECT_TRUE(same_bits(t.data(), full.data(), m)) << "m=" << m;
    EXPECT_EQ(t[m].re, -7.f);
  }
  EXPECT_EQ(fft_execute(p.get(), in.data(), out.data(), 0), 0u);
  EXPECT_EQ(fft_execute(p.get(), in.data(), out.data(), n + 5), n);

  // Input and output offset by one cf32 from the aligned allocation.
  sn::abuf<cf32> in1(n + 1);
  std::memcpy(in1.data() + 1, x.data(), n * sizeof(cf32));
  ASSERT_EQ(fft_execute(p.get(), in1.data() + 1, out.data() + 1, n), n);
  EXPECT_TRUE(same_bits(out.data() + 1, full.data(), n)) << "misaligned in and out";
  ASSERT_EQ(fft_execute(p.get(), in.data(), out.data() + 1, n), n);
  EXPECT_TRUE(same_bits(out.data() + 1, full.data(), n)) << "misaligned out";
  ASSERT_EQ(fft_execute(p.get(), in1.data() + 1, out.data(), n), n);
  EXPECT_TRUE(same_bits(out.data(), full.data(), n)) << "misaligned in";

  // In place, aligned and misaligned; and a truncated in-place call.
  ASSERT_EQ(fft_execute(p.get(), in.data(), in.data(), n), n);
  EXPECT_TRUE(same_bits(in.data(), full.data(), n)) << "in place";
  ASSERT_EQ(fft_execute(p.get(), in1.data() + 1, in1.data() + 1, n), n);
  EXPECT_TRUE(same_bits(in1.data() + 1, full.data(), n)) << "in place misaligned";
  std::memcpy(in.data(), x.data(), n * sizeof(cf32));
  ASSERT_EQ(fft_execute(p.get(), in.data(), in.data(), n / 2), n / 2);
  EXPECT_TRUE(same_bits(in.data(), full.data(), n / 2)) << "in place truncated";
  EXPECT_TRUE(same_bits(in.data() + n / 2, x.data() + n / 2, n - n / 2)) << "tail past m changed";

  // Complex doubles: in place, misaligned and truncated match the aligned call bit for bit.
  sn::abuf<cf64> d(n + 1), dfull(n), dout(n + 1);
  for (size_t i = 0; i < n; ++i) d[i] = {x[i].re, x[i].im};
  ASSERT_EQ(fft_execute_c64(p.get(), d.data(), dfull.data(), n), n);
  ASSERT_EQ(fft_execute_c64(p.get(), d.data(), dout.data() + 1, n), n);
  EXPECT_EQ(std::memcmp(dout.data() + 1, dfull.data(), n * sizeof(cf64)), 0);
  ASSERT_EQ(fft_execute_c64(p.get(), d.data(), dout.data(), n / 3), n / 3);
  EXPECT_EQ(std::memcmp(dout.data(), dfull.data(), (n / 3) * sizeof(cf64)), 0);
  ASSERT_EQ(fft_execute_c64(p.get(), d.data(), d.data(), n), n);
  EXPECT_EQ(std::memcmp(d.data(), dfull.data(), n * sizeof(cf64)), 0);
}

INSTANTIATE_TEST_SUITE_P(Lengths, FftBuffers, ::testing::Values(8, 16, 48, 51, 1021, 1024, 2046));

TEST(Fft, TwinsAndRecreatedPlansReproduceBits) {
  for (size_t n : {1024, 2046, 3000}) {
    const auto x = noise(n, 3);
    std::vector<cf32> a(n), b(n), c(n);
    plan_ptr p1(fft_plan_create(n, -1)), p2(fft_plan_create(n, -1));
    fft_execute(p1.get(), x.data(), a.data(), n);
    fft_execute(p2.get(), x.data(), b.data(), n);
    EXPECT_TRUE(same_bits(a.data(), b.data(), n)) << n;
    p1.reset();
    p2.reset();  // the last user gone: the FFTW plan itself is destroyed and made again
    plan_ptr p3(fft_plan_create(n, -1));
    fft_execute(p3.get(), x.data(), c.data(), n);
    EXPECT_TRUE(same_bits(a.data(), c.data(), n)) << n;
  }
}

TEST(Fft, RejectsBadArguments) {
  EXPECT_EQ(fft_plan_create(0, -1), nullptr);
  EXPECT_EQ(fft_plan_create(16, 0), nullptr);
  EXPECT_EQ(fft_plan_create(16, 2), nullptr);
  EXPECT_EQ(fft_plan_create(uint64_t(1) << 40, -1), nullptr);
  EXPECT_EQ(fft2_plan_create(0, 16, -1), nullptr);
  EXPECT_EQ(fft2_plan_create(uint64_t(1) << 20, uint64_t(1) << 20, -1), nullptr);
  fft_plan_destroy(nullptr);
  fft2_plan_destroy(nullptr);
  plan_ptr p(fft_plan_create(1, -1));  // length one: the identity
  ASSERT_TRUE(p);
  cf32 v{3.f, -2.f}, w{};
  EXPECT_EQ(fft_execute(p.get(), &v, &w, 1), 1u);
  EXPECT_EQ(w.re, 3.f);
  EXPECT_EQ(w.im, -2.f);
  EXPECT_EQ(fft_execute(p.get(), nullptr, &w, 1), 0u);
  EXPECT_EQ(fft_execute(p.get(), &v, nullptr, 1), 0u);
}

class Fft2Golden : public ::testing::TestWithParam<std::tuple<size_t, size_t, bool>> {};

TEST_P(Fft2Golden, MatchesScipyAndRowsThenColumns) {
  const auto [rows, cols, single] = GetParam();
  const std::string tag = std::to_string(rows) + "x" + std::to_string(cols);
  const auto x = read_raw<cf32>("fft2_" + tag + "_in.c64");
  const auto ref = read_raw<cf64>("fft2_" + tag + "_fwd.c128");
  const size_t total = rows * cols;
  ASSERT_EQ(x.size(), total);
  ASSERT_EQ(ref.size(), total);
  plan2_ptr p(fft2_plan_create(rows, cols, -1));
  ASSERT_TRUE(p);
  EXPECT_EQ(fft2_plan_is_single(p.get()), single ? 1 : 0);
  std::vector<cf32> y(total);
  ASSERT_EQ(fft2_execute(p.get(), x.data(), y.data(), total), total);
  const double tol = 4e-7 * std::log2(double(total)) * l2(x);
  expect_spectrum(y.data(), ref, tol, "fft2 " + tag);

  // Row transforms followed by column transforms with the 1-D plans.
  plan_ptr pr(fft_plan_create(cols, -1)), pc(fft_plan_create(rows, -1));
  std::vector<cf32> z(total), col(rows), colf(rows);
  for (size_t r = 0; r < rows; ++r) fft_execute(pr.get(), x.data() + r * cols, z.data() + r * cols, cols);
  for (size_t c = 0; c < cols; ++c) {
    for (size_t r = 0; r < rows; ++r) col[r] = z[r * cols + c];
    fft_execute(pc.get(), col.data(), colf.data(), rows);
    for (size_t r = 0; r < rows; ++r) z[r * cols + c] = colf[r];
  }
  for (size_t i = 0; i < total; ++i) {
    ASSERT_NEAR(y[i].re, z[i].re, tol) << i;
    ASSERT_NEAR(y[i].im, z[i].im, tol) << i;
  }

  // Truncated, misaligned and in-place calls agree bit for bit with the full call.
  std::vector<cf32> t(total, cf32{5.f, 5.f});
  ASSERT_EQ(fft2_execute(p.get(), x.data(), t.data(), 37), 37u);
  EXPECT_TRUE(same_bits(t.data(), y.data(), 37));
  EXPECT_EQ(t[37].re, 5.f);
  sn::abuf<cf32> buf(total + 1);
  std::memcpy(buf.data() + 1, x.data(), total * sizeof(cf32));
  ASSERT_EQ(fft2_execute(p.get(), buf.data() + 1, buf.data() + 1, total), total);
  EXPECT_TRUE(same_bits(buf.data() + 1, y.data(), total));
}

INSTANTIATE_TEST_SUITE_P(Shapes, Fft2Golden,
                         ::testing::Values(std::make_tuple(size_t(16), size_t(32), true),
                                           std::make_tuple(size_t(12), size_t(10), false)));

TEST(Fft, PlansMadeAndUsedOnSeveralThreadsAtOnce) {
  const size_t sizes[] = {64, 1000, 2046, 4096};
  std::vector<std::vector<cf32>> expect;
  for (size_t n : sizes) {
    plan_ptr p(fft_plan_create(n, -1));
    std::vector<cf32> y(n);
    fft_execute(p.get(), noise(n, 11).data(), y.data(), n);
    expect.push_back(y);
  }
  std::vector<int> ok(6, 0);
  std::vector<std::thread> th;
  for (int t = 0; t < 6; ++t)
    th.emplace_back([&, t] {
      int good = 0;
      for (int round = 0; round < 20; ++round) {
        const size_t k = size_t(t + round) % 4, n = sizes[k];
        plan_ptr p(fft_plan_create(n, -1));
        plan2_ptr p2(fft2_plan_create(16, 16 + 16 * (round % 2), 1));
        if (!p || !p2) continue;
        std::vector<cf32> y(n);
        fft_execute(p.get(), noise(n, 11).data(), y.data(), n);
        good += same_bits(y.data(), expect[k].data(), n);
      }
      ok[t] = good;
    });
  for (auto& t : th) t.join();
  for (int t = 0; t < 6; ++t) EXPECT_EQ(ok[t], 20) << "thread " << t;
}

TEST(Fft, EveryOffsetOfTheCallersBuffersGivesTheSameBits) {
  // Offsets of 1..7 cf32 cover every alignment class FFTW distinguishes.
  const size_t n = 64;
  plan_ptr p(fft_plan_create(n, 1));
  const auto x = noise(n, 5);
  std::vector<cf32> ref(n);
  fft_execute(p.get(), x.data(), ref.data(), n);
  sn::abuf<cf32> in(n + 8), out(n + 8);
  for (size_t a = 0; a < 8; ++a)
    for (size_t b = 0; b < 8; ++b) {
      std::memcpy(in.data() + a, x.data(), n * sizeof(cf32));
      ASSERT_EQ(fft_execute(p.get(), in.data() + a, out.data() + b, n), n);
      EXPECT_TRUE(same_bits(out.data() + b, ref.data(), n)) << "offsets " << a << ", " << b;
    }
}

TEST(FftWisdom, CoveredProblemsArePlannedFromTheBuildWisdom) {
  // A drift between the problems the facility plans and those the build timed would leave
  // the hot sizes on estimated plans; this is where it shows.
  namespace fw = sn::fftw_single;
  ASSERT_TRUE(sn::detail::fft_wisdom_loaded());
  for (int sign : {-1, 1}) {
    for (int k = fw::kMinLog2; k <= fw::kMaxLog2; ++k) {
      plan_ptr p(fft_plan_create(uint64_t(1) << k, sign));
      ASSERT_TRUE(p);
      EXPECT_EQ(sn::detail::fft_plan_from_wisdom(p.get()), 1) << "n=" << (1 << k) << " sign=" << sign;
    }
    for (auto [rows, cols] : {std::pair<uint64_t, uint64_t>{16, 16}, {16, 1024}, {1024, 16}, {64, 256}, {128, 128}}) {
      plan2_ptr p(fft2_plan_create(rows, cols, sign));
      ASSERT_TRUE(p);
      EXPECT_EQ(sn::detail::fft2_plan_from_wisdom(p.get()), 1) << rows << "x" << cols << " sign=" << sign;
    }
    plan2_ptr wide(fft2_plan_create(16, uint64_t(1) << fw::k2dMaxLog2, sign));
    ASSERT_TRUE(wide);
    EXPECT_EQ(fft2_plan_is_single(wide.get()), 1);
    EXPECT_EQ(sn::detail::fft2_plan_from_wisdom(wide.get()), 0);
    plan_ptr odd(fft_plan_create(2046, sign));
    EXPECT_EQ(sn::detail::fft_plan_from_wisdom(odd.get()), 0);

    // Beyond the wisdom: an estimated single-precision plan, still a correct transform
    // (checked against the plan's own double-precision engine).
    const size_t n = size_t(1) << (fw::kMaxLog2 + 1);
    plan_ptr big(fft_plan_create(n, sign));
    ASSERT_TRUE(big);
    EXPECT_EQ(fft_plan_is_single(big.get()), 1);
    EXPECT_EQ(sn::detail::fft_plan_from_wisdom(big.get()), 0);
    const auto x = noise(n, 9);
    std::vector<cf32> y(n);
    std::vector<cf64> xd(n), yd(n);
    for (size_t i = 0; i < n; ++i) xd[i] = {x[i].re, x[i].im};
    ASSERT_EQ(fft_execute(big.get(), x.data(), y.data(), n), n);
    ASSERT_EQ(fft_execute_c64(big.get(), xd.data(), yd.data(), n), n);
    expect_spectrum(y.data(), yd, 2e-7 * std::log2(double(n)) * l2(x), "estimated n=" + std::to_string(n));
  }
}

// Cross-process determinism. The test binary re-runs itself with SN_FFT_DETERMINISM_DUMP set;
// the child computes the same transforms, planning them in the reverse order, writes them to
// that file and exits before any test runs.
struct det_problem {
  uint64_t rows, cols;  // rows 0: 1-D of length cols
  int sign;
};

std::vector<det_problem> determinism_problems() {
  std::vector<det_problem> v;
  for (int sign : {-1, 1}) {
    for (int k = 4; k <= 17; ++k) v.push_back({0, uint64_t(1) << k, sign});  // 2^17: estimated
    for (uint64_t n : {48, 1021, 2046, 3000}) v.push_back({0, n, sign});       // double engine
    for (auto [r, c] : {std::pair<uint64_t, uint64_t>{16, 32}, {64, 128}, {128, 64}, {32, 1024}})
      v.push_back({r, c, sign});
  }
  return v;
}

std::string describe(const det_problem& q) {
  return (q.rows ? std::to_string(q.rows) + "x" : "n=") + std::to_string(q.cols) + " sign=" + std::to_string(q.sign);
}

// Every problem's transform of fixed noise, concatenated in list order; *ok false when a plan
// or a transform failed.
std::vector<cf32> determinism_transforms(bool reverse, bool* ok) {
  *ok = true;
  const auto probs = determinism_problems();
  std::vector<std::vector<cf32>> res(probs.size());
  for (size_t j = 0; j < probs.size(); ++j) {
    const size_t i = reverse ? probs.size() - 1 - j : j;
    const auto& q = probs[i];
    const size_t total = q.cols * (q.rows ? q.rows : 1);
    const auto x = noise(total, unsigned(i + 1));
    sn::abuf<cf32> in(total), out(total);
    std::memcpy(in.data(), x.data(), total * sizeof(cf32));
    res[i].assign(total, cf32{});
    if (q.rows) {
      plan2_ptr p(fft2_plan_create(q.rows, q.cols, q.sign));
      if (p && fft2_execute(p.get(), in.data(), out.data(), total) == total)
        std::memcpy(res[i].data(), out.data(), total * sizeof(cf32));
      else
        *ok = false;
    } else {
      plan_ptr p(fft_plan_create(q.cols, q.sign));
      if (p && fft_execute(p.get(), in.data(), out.data(), total) == total)
        std::memcpy(res[i].data(), out.data(), total * sizeof(cf32));
      else
        *ok = false;
    }
  }
  std::vector<cf32> all;
  for (auto& r : res) all.insert(all.end(), r.begin(), r.end());
  return all;
}

int dump_transforms_if_child() {
  const char* path = std::getenv("SN_FFT_DETERMINISM_DUMP");
  if (!path) return 0;
  bool ok = false;
  const auto all = determinism_transforms(true, &ok);
  std::FILE* f = ok ? std::fopen(path, "wb") : nullptr;
  ok = f && std::fwrite(all.data(), sizeof(cf32), all.size(), f) == all.size();
  if (f && std::fclose(f) != 0) std::_Exit(3);
  std::_Exit(ok ? 0 : 3);
}
const int g_child_dump = dump_transforms_if_child();

TEST(FftDeterminism, SeparateProcessesComputeTheSameBits) {
  const auto probs = determinism_problems();
  bool ok = false;
  const auto mine = determinism_transforms(false, &ok);
  ASSERT_TRUE(ok);
  char exe[4096];
  const ssize_t len = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(len, 0);
  exe[len] = 0;
  for (int run = 0; run < 2; ++run) {
    const std::string path = ::testing::TempDir() + "sn_fft_det_" + std::to_string(getpid()) + "_" +
                             std::to_string(run) + ".bin";
    std::remove(path.c_str());
    std::vector<std::string> env_s;
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "SN_FFT_DETERMINISM_DUMP=", 24) != 0) env_s.emplace_back(*e);
    env_s.push_back("SN_FFT_DETERMINISM_DUMP=" + path);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {exe, nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, exe, &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ASSERT_EQ(rc, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;

    std::ifstream f(path, std::ios::binary | std::ios::ate);
    ASSERT_TRUE(f) << path;
    std::vector<cf32> other(static_cast<size_t>(f.tellg()) / sizeof(cf32));
    f.seekg(0);
    f.read(reinterpret_cast<char*>(other.data()), std::streamsize(other.size() * sizeof(cf32)));
    f.close();
    std::remove(path.c_str());
    ASSERT_EQ(other.size(), mine.size());
    size_t at = 0;
    for (const auto& q : probs) {
      const size_t total = q.cols * (q.rows ? q.rows : 1);
      EXPECT_TRUE(same_bits(mine.data() + at, other.data() + at, total)) << describe(q) << ", child run " << run;
      at += total;
    }
  }
}

TEST(FftFold, MatchesFftfreqOrder) {
  const int64_t even[] = {0, 1, 2, 3, -4, -3, -2, -1};
  for (uint64_t b = 0; b < 8; ++b) EXPECT_EQ(sn_fftfreq_index(b, 8), even[b]);
  EXPECT_EQ(sn_fftfreq_index(4, 7), -3);
  EXPECT_EQ(sn_fftfreq_index(3, 7), 3);
  EXPECT_EQ(sn_fftfreq_index(0, 1), 0);
}

}  // namespace
