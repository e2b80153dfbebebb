// Search sizing against golden tables re-derived with NumPy/SciPy
// (tests/core/data/make_sizing_golden.py), plus the closed-form cases and the guards that
// must refuse absurd grids instead of converting them to integers.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "acquire/acq_sizing.hpp"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Whitespace-separated numbers, nan and inf included (strtod reads both).
std::vector<std::vector<double>> read_table(const std::string& name) {
  std::ifstream f(std::string(SARNIC_TEST_DATA) + "/" + name);
  std::vector<std::vector<double>> rows;
  std::string line, tok;
  while (std::getline(f, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream in(line);
    std::vector<double> r;
    while (in >> tok) r.push_back(std::strtod(tok.c_str(), nullptr));
    rows.push_back(r);
  }
  return rows;
}

struct Refs {
  std::map<int, std::vector<cf32>> preambles;
  std::map<int, std::vector<uint8_t>> codes;
  std::map<int, std::vector<double>> desc;  // id -> null rho1..4 rho_bar s1 s2 psl psl_db
};

const Refs& refs() {
  static const Refs r = [] {
    Refs out;
    for (const auto& row : read_table("sizing_refs.txt")) {
      const int id = static_cast<int>(row[0]);
      const size_t L = static_cast<size_t>(row[2]);
      if (row[1] == 0.0) {
        std::vector<cf32> x(L);
        for (size_t i = 0; i < L; ++i)
          x[i] = cf32{static_cast<float>(row[3 + 2 * i]), static_cast<float>(row[4 + 2 * i])};
        out.preambles[id - 0] = x;
      } else {
        std::vector<uint8_t> b(L);
        for (size_t i = 0; i < L; ++i) b[i] = static_cast<uint8_t>(row[3 + i]);
        out.codes[id - 100] = b;
      }
    }
    for (const auto& row : read_table("sizing_desc.txt"))
      out.desc[static_cast<int>(row[0])] = std::vector<double>(row.begin() + 1, row.end());
    return out;
  }();
  return r;
}

acq_ref_desc burst_desc(int pid) {
  const auto& x = refs().preambles.at(pid);
  acq_ref_desc d{};
  EXPECT_EQ(acq_ref_desc_burst(x.data(), x.size(), &d, nullptr), 0);
  return d;
}

acq_ref_desc code_desc(int cid, uint32_t spc) {
  const auto& b = refs().codes.at(cid);
  acq_ref_desc d{};
  EXPECT_EQ(acq_ref_desc_continuous(b.data(), b.size(), spc, &d), 0);
  return d;
}

::testing::AssertionResult rel_near(double got, double want, double rel, const char* what) {
  if (std::isnan(want) && std::isnan(got)) return ::testing::AssertionSuccess();
  if (std::isinf(want) && got == want) return ::testing::AssertionSuccess();
  if (std::fabs(got - want) <= rel * std::fabs(want)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << what << " = " << got << ", expected " << want
                                       << " (relative tolerance " << rel << ")";
}

::testing::AssertionResult abs_near(double got, double want, double tol, const char* what) {
  if (std::isnan(want) && std::isnan(got)) return ::testing::AssertionSuccess();
  if (std::fabs(got - want) <= tol) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << what << " = " << got << ", expected " << want
                                       << " (absolute tolerance " << tol << ")";
}

void expect_desc(const acq_ref_desc& d, const std::vector<double>& g, const std::string& tag) {
  SCOPED_TRACE(tag);
  EXPECT_EQ(d.null, static_cast<uint64_t>(g[0]));
  for (int k = 0; k < 4; ++k) EXPECT_TRUE(rel_near(d.rho[k], g[1 + k], 1e-9, "rho"));
  EXPECT_TRUE(rel_near(d.rho_bar, g[5], 1e-9, "rho_bar"));
  // Lags of a near-perfect sequence sit at rounding level; they are compared absolutely.
  EXPECT_TRUE(abs_near(d.s1, g[6], 1e-7 * std::max(1.0, g[6]), "s1"));
  EXPECT_TRUE(abs_near(d.s2, g[7], 1e-7 * std::max(1.0, g[7]), "s2"));
  EXPECT_TRUE(abs_near(d.psl, g[8], 1e-9, "psl"));
  if (g[8] > 1e-6) {
    EXPECT_TRUE(rel_near(d.psl_db, g[9], 1e-7, "psl_db"));
  }
}

// The ladder's outputs in golden-table column order, from column `at`.
void expect_ladder(const acq_grid& g, const acq_ladder& r, const std::vector<double>& row,
                   size_t at, bool burst) {
  EXPECT_EQ(g.D, static_cast<uint64_t>(row[at + 0])) << "D";
  EXPECT_EQ(g.W, static_cast<uint64_t>(row[at + 1])) << "W";
  EXPECT_EQ(g.N, static_cast<uint32_t>(row[at + 2])) << "N";
  EXPECT_EQ(g.interp, static_cast<uint32_t>(row[at + 3])) << "interp";
  EXPECT_EQ(r.rows, static_cast<uint64_t>(row[at + 4])) << "rows";
  EXPECT_TRUE(rel_near(r.pfa_cell, row[at + 5], 1e-9, "pfa_cell"));
  EXPECT_TRUE(rel_near(r.eta, row[at + 6], 1e-6, "eta"));
  EXPECT_TRUE(rel_near(r.threshold, row[at + 7], 1e-6, "threshold"));
  EXPECT_TRUE(rel_near(r.eta_nc, row[at + 8], 1e-6, "eta_nc"));
  EXPECT_TRUE(rel_near(r.straddle_loss, row[at + 9], 1e-9, "straddle_loss"));
  EXPECT_TRUE(abs_near(r.pd_predicted, row[at + 10], 2e-4, "pd_predicted"));
  if (burst) {
    EXPECT_TRUE(abs_near(r.pd_burst, row[at + 11], 2e-4, "pd_burst"));
  } else {
    EXPECT_TRUE(std::isnan(r.pd_burst));
  }
  EXPECT_EQ(r.underpowered, row[at + 12] != 0.0) << "underpowered";
}

TEST(AcqSizingDescriptor, BurstPreamblesMatchNumpy) {
  ASSERT_GE(refs().preambles.size(), 8u);
  for (const auto& [pid, x] : refs().preambles) {
    const acq_ref_desc d = burst_desc(pid);
    expect_desc(d, refs().desc.at(pid), "preamble " + std::to_string(pid));
  }
}

TEST(AcqSizingDescriptor, ContinuousCodesMatchNumpyAndAnalyticForm) {
  int seen = 0;
  for (const auto& [id, g] : refs().desc) {
    if (id < 1000) continue;
    const int cid = id / 1000 - 100;
    const uint32_t spc = static_cast<uint32_t>(id % 1000);
    const acq_ref_desc d = code_desc(cid, spc);
    expect_desc(d, g, "code " + std::to_string(cid) + " spc " + std::to_string(spc));
    EXPECT_EQ(d.rho_bar, 1.0 - 0.25 / spc);
    EXPECT_EQ(d.null, spc);
    ++seen;
  }
  EXPECT_GE(seen, 4);
}

TEST(AcqSizingDescriptor, ClosedForms) {
  // 31-chip m-sequence at one sample per chip: two-valued autocorrelation, sidelobe 1/31.
  const acq_ref_desc m = burst_desc(0);
  EXPECT_NEAR(m.psl_db, 20.0 * std::log10(1.0 / 31.0), 1e-9);
  EXPECT_NEAR(m.psl_db, -29.8, 0.05);
  EXPECT_EQ(m.null, 1u);
  EXPECT_NEAR(m.s1, 30.0 / 31.0, 1e-9);
  // A constant preamble: every lag equals the peak, 0 dB.
  const acq_ref_desc c = burst_desc(7);
  EXPECT_NEAR(c.psl_db, 0.0, 1e-9);
  EXPECT_EQ(c.null, 1u);
  // A perfect (Zadoff-Chu) sequence has no sidelobe above rounding.
  EXPECT_LT(burst_desc(2).psl, 1e-5);
  // One sample: no sidelobe at all, -infinity dB; the normalised reference has unit power.
  const cf32 one{3.0f, 4.0f};
  cf32 ref{};
  acq_ref_desc d{};
  ASSERT_EQ(acq_ref_desc_burst(&one, 1, &d, &ref), 0);
  EXPECT_EQ(d.null, 1u);
  EXPECT_EQ(d.psl, 0.0);
  EXPECT_EQ(d.psl_db, -kInf);
  EXPECT_NEAR(ref.re * ref.re + ref.im * ref.im, 1.0, 1e-6);
}

TEST(AcqSizingDescriptor, RefusesBadReferences) {
  acq_ref_desc d{};
  d.null = 77;
  std::vector<cf32> zero(16, cf32{0.0f, 0.0f});
  std::vector<cf32> nan(16, cf32{1.0f, 0.0f});
  nan[3].re = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(acq_ref_desc_burst(zero.data(), 16, &d, nullptr), -1);
  EXPECT_EQ(acq_ref_desc_burst(nan.data(), 16, &d, nullptr), -1);
  EXPECT_EQ(acq_ref_desc_burst(nullptr, 16, &d, nullptr), -1);
  EXPECT_EQ(acq_ref_desc_burst(zero.data(), 0, &d, nullptr), -1);
  const uint8_t code[3] = {1, 0, 1};
  EXPECT_EQ(acq_ref_desc_continuous(code, 3, 0, &d), -1);
  EXPECT_EQ(acq_ref_desc_continuous(code, 0, 2, &d), -1);
  EXPECT_EQ(acq_ref_desc_continuous(nullptr, 3, 2, &d), -1);
  EXPECT_EQ(acq_ref_desc_continuous(code, uint64_t(1) << 40, 1u << 30, &d), -1);
  EXPECT_EQ(d.null, 77u);  // untouched by every refusal
}

// Burst sizing and ladder over the golden table: design point or none, first D, best-score
// fallback, narrowed rows, the doppler_rate cap, wideband tiles, noise modes.
TEST(AcqSizingBurst, GridAndLadderMatchNumpy) {
  const auto rows = read_table("sizing_burst.txt");
  ASSERT_GE(rows.size(), 15u);
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& c = rows[i];
    SCOPED_TRACE("burst case " + std::to_string(i));
    const int pid = static_cast<int>(c[0]);
    const acq_ref_desc d = burst_desc(pid);
    const uint64_t L = refs().preambles.at(pid).size();
    const acq_search_params p = acq_params_burst(L, static_cast<uint64_t>(c[1]), c[2], c[3], c[4],
                                                 c[5], c[6], static_cast<int>(c[7]), c[8]);
    acq_grid g{};
    ASSERT_EQ(acq_size_burst(&p, &d, nullptr, nullptr, &g), 0);
    acq_ladder r{};
    ASSERT_EQ(acq_ladder_run(&p, &d, &g, 1, &r), 0);
    EXPECT_DOUBLE_EQ(r.doppler_res_hz, c[2] / static_cast<double>(L) / static_cast<double>(g.D));
    expect_ladder(g, r, c, 9, true);
  }
}

TEST(AcqSizingContinuous, GridAndLadderMatchNumpy) {
  const auto rows = read_table("sizing_cont.txt");
  ASSERT_GE(rows.size(), 8u);
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& c = rows[i];
    SCOPED_TRACE("continuous case " + std::to_string(i));
    const int cid = static_cast<int>(c[0]);
    const uint32_t spc = static_cast<uint32_t>(c[1]);
    const acq_ref_desc d = code_desc(cid, spc);
    const uint64_t sf = refs().codes.at(cid).size();
    const acq_search_params p =
        acq_params_continuous(sf, spc, c[2], c[3], c[4], c[5], c[6], static_cast<int>(c[7]),
                              static_cast<uint32_t>(c[8]), c[9]);
    acq_grid g{};
    ASSERT_EQ(acq_size_continuous(&p, &d, nullptr, nullptr, &g), 0);
    acq_ladder r{};
    ASSERT_EQ(acq_ladder_run(&p, &d, &g, 0, &r), 0);
    EXPECT_DOUBLE_EQ(r.doppler_res_hz, c[2] / static_cast<double>(sf) / static_cast<double>(g.D));
    expect_ladder(g, r, c, 10, false);
  }
}

TEST(AcqSizingBurst, NoDesignPointTakesCapAndPredictsNothing) {
  const acq_ref_desc d = burst_desc(1);
  const acq_search_params p = acq_params_burst(124, 8, 4e6, kNaN, 0.0, 1e-3, 0.9, 0, 0.0);
  acq_grid g{};
  ASSERT_EQ(acq_size_burst(&p, &d, nullptr, nullptr, &g), 0);
  EXPECT_EQ(g.D, 8u);
  EXPECT_EQ(g.W, 1u);
  EXPECT_EQ(g.N, 1u);
  acq_ladder r{};
  ASSERT_EQ(acq_ladder_run(&p, &d, &g, 1, &r), 0);
  EXPECT_TRUE(std::isnan(r.pd_predicted));
  EXPECT_TRUE(std::isnan(r.pd_burst));
  EXPECT_FALSE(r.underpowered);
}

TEST(AcqSizingBurst, TilesFromUncertainty) {
  const acq_ref_desc d = burst_desc(0);
  const double fs = 1e6, span = fs / 31.0 / 2.0;
  struct Case { double unc; uint64_t W; } cases[] = {
      {span, 1}, {1.5 * span, 3}, {3.0 * span, 3}, {3.0 * span * 1.0001, 5}, {41.0 * span, 41}};
  for (const auto& c : cases) {
    const acq_search_params p = acq_params_burst(31, 8, fs, kNaN, c.unc, 1e-3, 0.9, 0, 0.0);
    acq_grid g{};
    ASSERT_EQ(acq_size_burst(&p, &d, nullptr, nullptr, &g), 0);
    EXPECT_EQ(g.W, c.W) << "unc/span " << c.unc / span;
    if (g.W >= 2) {
      EXPECT_EQ(g.D, 1u);
    }
  }
}

TEST(AcqSizingBurst, RateSmallEnoughGivesDepthOne) {
  const acq_ref_desc d = burst_desc(1);
  // f_epoch = 32258 Hz; sqrt(2 rate) above it floors to 0.
  const acq_search_params p = acq_params_burst(124, 8, 4e6, kNaN, 0.0, 1e-3, 0.9, 0, 1e9);
  acq_grid g{};
  ASSERT_EQ(acq_size_burst(&p, &d, nullptr, nullptr, &g), 0);
  EXPECT_EQ(g.D, 1u);
  EXPECT_EQ(g.interp, 1u);
}

// Refusals that must come back at once instead of converting an absurd size to an integer or
// scanning billions of depths.
TEST(AcqSizingGuards, AbsurdInputsAreRefusedQuickly) {
  const acq_ref_desc d = burst_desc(1);
  const auto t0 = std::chrono::steady_clock::now();
  struct Case { uint64_t reps; double fs, cn0, unc, rate; const char* what; } bad[] = {
      {4294967295u, 4e6, kNaN, 0.0, 0.0, "reps 2^32-1 without a design point"},
      {8, 4e6, 50.0, 1e300, 0.0, "uncertainty 1e300"},
      {8, 4e6, kNaN, kInf, 0.0, "infinite uncertainty"},
      {8, 4e6, kNaN, kNaN, 0.0, "NaN uncertainty"},
      {8, kInf, 50.0, 0.0, 0.0, "infinite fs"},
      {8, kNaN, 50.0, 0.0, 0.0, "NaN fs"},
      {8, 4e6, kInf, 0.0, 0.0, "infinite cn0"},
      {8, 4e6, 50.0, 0.0, kInf, "infinite rate"},
      {8, 4e6, 50.0, -1.0, 0.0, "negative uncertainty"},
  };
  for (const auto& c : bad) {
    const acq_search_params p = acq_params_burst(124, c.reps, c.fs, c.cn0, c.unc, 1e-3, 0.9, 0, c.rate);
    acq_grid g{7, 7, 7, 7};
    EXPECT_EQ(acq_size_burst(&p, &d, nullptr, nullptr, &g), -1) << c.what;
    EXPECT_EQ(g.D, 7u) << c.what;  // untouched
  }
  // Continuous: tile count overflow, non-finite chip rate or uncertainty.
  const acq_ref_desc cd = code_desc(0, 4);
  for (double unc : {1e300, kInf}) {
    const acq_search_params p = acq_params_continuous(31, 4, 1e6, 50.0, unc, 1e-3, 0.9, 0, 1, 0.0);
    acq_grid g{};
    EXPECT_EQ(acq_size_continuous(&p, &cd, nullptr, nullptr, &g), -1) << unc;
  }
  for (double chip_rate : {kInf, kNaN}) {
    const acq_search_params p = acq_params_continuous(31, 4, chip_rate, 50.0, 0.0, 1e-3, 0.9, 0, 1, 0.0);
    acq_grid g{};
    EXPECT_EQ(acq_size_continuous(&p, &cd, nullptr, nullptr, &g), -1) << chip_rate;
  }
  {  // A design point is required by the continuous sizing.
    const acq_search_params p = acq_params_continuous(31, 4, 1e6, kNaN, 0.0, 1e-3, 0.9, 0, 1, 0.0);
    acq_grid g{};
    EXPECT_EQ(acq_size_continuous(&p, &cd, nullptr, nullptr, &g), -1);
  }
  {  // code_only_epochs near 2^32: the block store W*D*L cannot exist.
    const acq_search_params p =
        acq_params_continuous(31, 4, 1e6, 50.0, 0.0, 1e-3, 0.9, 0, 4294967295u, 0.0);
    acq_grid g{};
    EXPECT_EQ(acq_size_continuous(&p, &cd, nullptr, nullptr, &g), -1);
  }
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  RecordProperty("elapsed_ms", std::to_string(ms));
}

// With a design point the depth search stops at the deepest grid that could be built, whether
// the built-in limits or the engine's predicate say so; reps near 2^32 stays cheap.
bool fits_up_to_12(const acq_grid* g, uint64_t, void* calls) {
  ++*static_cast<int*>(calls);
  return g->D <= 12;
}

TEST(AcqSizingGuards, DepthSearchStopsAtDeepestBuildableGrid) {
  const acq_ref_desc d = burst_desc(1);
  {  // Strong signal: the first depth already reaches pd.
    const acq_search_params p = acq_params_burst(124, 4294967295u, 4e6, 50.0, 0.0, 1e-3, 0.9, 0, 0.0);
    acq_grid g{};
    ASSERT_EQ(acq_size_burst(&p, &d, nullptr, nullptr, &g), 0);
    EXPECT_GE(g.D, 1u);
    EXPECT_TRUE(acq_grid_within_limits(&g, 124));
  }
  {  // Hopeless signal: the scan ends at the predicate's last buildable depth.
    int calls = 0;
    const acq_search_params p = acq_params_burst(124, 4294967295u, 4e6, -40.0, 0.0, 1e-3, 0.9, 0, 0.0);
    acq_grid g{};
    ASSERT_EQ(acq_size_burst(&p, &d, fits_up_to_12, &calls, &g), 0);
    EXPECT_LE(g.D, 12u);
    EXPECT_GT(calls, 0);
    EXPECT_LT(calls, 80);  // bisection, not a scan
  }
  {  // A hopeless design at a tiny pfa: the depths that cannot matter are skipped in ranges
     // (the plain scan would walk millions of depths).
    const acq_search_params p = acq_params_burst(124, 4294967295u, 4e6, -60.0, 0.0, 1e-9, 0.9, 0, 0.0);
    acq_grid g{};
    ASSERT_EQ(acq_size_burst(&p, &d, nullptr, nullptr, &g), 0);
    EXPECT_TRUE(acq_grid_within_limits(&g, 124));
  }
  {  // Without a design point a cap the predicate refuses fails sizing outright.
    int calls = 0;
    const acq_search_params p = acq_params_burst(124, 13, 4e6, kNaN, 0.0, 1e-3, 0.9, 0, 0.0);
    acq_grid g{};
    EXPECT_EQ(acq_size_burst(&p, &d, fits_up_to_12, &calls, &g), -1);
  }
  {  // Nothing buildable at all.
    int calls = 0;
    const acq_search_params p = acq_params_burst(124, 8, 4e6, 50.0, 3.5e5, 1e-3, 0.9, 0, 0.0);
    auto never = [](const acq_grid*, uint64_t, void* n) { ++*static_cast<int*>(n); return false; };
    acq_grid g{};
    EXPECT_EQ(acq_size_burst(&p, &d, never, &calls, &g), -1);
    EXPECT_EQ(calls, 1);
  }
}

TEST(AcqSizingGuards, GridLimits) {
  const uint64_t big = uint64_t(1) << 40;
  const acq_grid ok{8, 1, 1, 2};
  EXPECT_TRUE(acq_grid_within_limits(&ok, 2048));
  const acq_grid zero_d{0, 1, 1, 1};
  EXPECT_FALSE(acq_grid_within_limits(&zero_d, 2048));
  EXPECT_FALSE(acq_grid_within_limits(&ok, 0));
  const acq_grid deep{big, 1, 1, 2};
  EXPECT_FALSE(acq_grid_within_limits(&deep, 1));  // ring frame and transform length
  const acq_grid wide{1, big, 1, 1};
  EXPECT_FALSE(acq_grid_within_limits(&wide, big));  // cells overflow 64 bits
  const acq_grid ring{1, 1, 1, 1};
  EXPECT_TRUE(acq_grid_within_limits(&ring, uint64_t(1) << 28));
  EXPECT_FALSE(acq_grid_within_limits(&ring, (uint64_t(1) << 28) + 1));
  const acq_grid frame{2, 1, 1, 2};
  EXPECT_FALSE(acq_grid_within_limits(&frame, uint64_t(1) << 28));  // D*L past the ring
  const acq_grid tiles{2, 3, 1, 2};
  EXPECT_TRUE(acq_grid_within_limits(&tiles, uint64_t(1) << 28));  // tile path frames one epoch
}

TEST(AcqSizingLadder, PinnedGridAndRefusals) {
  const acq_ref_desc d = burst_desc(1);
  const acq_search_params p = acq_params_burst(124, 8, 4e6, 50.0, 0.0, 1e-3, 0.9, 0, 0.0);
  // configure_search_raw(4, 2): non-coherent gate, coherent threshold 0, no burst figure.
  const acq_grid g{4, 1, 2, 2};
  acq_ladder r{};
  ASSERT_EQ(acq_ladder_run(&p, &d, &g, 1, &r), 0);
  EXPECT_EQ(r.threshold, 0.0f);
  EXPECT_GT(r.eta_nc, r.eta);
  EXPECT_TRUE(std::isnan(r.pd_burst));
  EXPECT_GT(r.pd_predicted, 0.0);
  EXPECT_LT(r.pd_predicted, 1.0);
  EXPECT_EQ(r.underpowered, p.pd > r.pd_predicted);
  // Coherent gate in single precision.
  const acq_grid g1{4, 1, 1, 2};
  ASSERT_EQ(acq_ladder_run(&p, &d, &g1, 1, &r), 0);
  EXPECT_EQ(r.threshold, r.eta * 0.7978846f);
  EXPECT_EQ(r.eta_nc, 0.0f);
  acq_ladder untouched{};
  untouched.rows = 99;
  for (const acq_grid& bad : {acq_grid{4, 1, 0, 2}, acq_grid{4, 1, 257, 2}, acq_grid{0, 1, 1, 1}})
    EXPECT_EQ(acq_ladder_run(&p, &d, &bad, 1, &untouched), -1);
  EXPECT_EQ(untouched.rows, 99u);
}

TEST(AcqSizingRowMask, MasksRowsBeyondTheSearchedHalfBand) {
  const acq_grid g{8, 1, 1, 2};
  // rows 3: interp * floor(2/2) = 2 < min(r, 16 - r) masks r = 3 .. 13.
  std::vector<uint8_t> m(16, 9);
  acq_row_mask_fill(&g, 3, m.data());
  for (uint64_t r = 0; r < 16; ++r) EXPECT_EQ(m[r], (r >= 3 && r <= 13) ? 1 : 0) << r;
  // All rows searched, or tiles: nothing masked.
  for (uint64_t r = 0; r < 16; ++r) EXPECT_FALSE(acq_row_masked(&g, 8, r));
  const acq_grid tiles{1, 5, 1, 1};
  for (uint64_t r = 0; r < 5; ++r) EXPECT_FALSE(acq_row_masked(&tiles, 1, r));
}

TEST(AcqSizingPrediction, StraddleLossClosedForms) {
  // D = 1 over the whole span: the rotation mean over [0, 1/2] times rho_bar.
  const double f = acq_straddle_loss(1, 1, 0.0, 100.0, 1, 1.0);
  EXPECT_NEAR(f, 0.87265430, 1e-8);  // Si(pi/2)/(pi/2), the mean of sinc over [0, 1/2]
  EXPECT_NEAR(acq_straddle_loss(1, 1, 0.0, 100.0, 1, 0.5), 0.5 * f, 1e-15);
  // No uncertainty width left: no rotation loss, only scalloping at D >= 2.
  EXPECT_EQ(acq_straddle_loss(1, 0, 0.0, 100.0, 1, 1.0), 1.0);
  EXPECT_LT(acq_straddle_loss(4, 4, 0.0, 100.0, 2, 1.0), f);
}

TEST(AcqSizingPrediction, CorrectedProbabilityLimits) {
  const acq_ref_desc d = burst_desc(0);
  const double eta = 4.5;
  // No correction for a reference of one cell: the plain Rayleigh tail.
  EXPECT_NEAR(acq_pd_corrected(0.0, 0.0, 100.0, eta, 0.0, &d), std::exp(-eta * eta / 2), 1e-15);
  // A large reference: the per-cell false-alarm rate of the gate as applied, close to the tail.
  const double p0 = acq_pd_corrected(0.0, 0.0, 100.0, eta, 1e6, &d);
  EXPECT_NEAR(p0 / std::exp(-eta * eta / 2), 1.0, 0.05);
  // Grows with the signal.
  EXPECT_LT(acq_pd_corrected(0.1, 0.1, 100.0, eta, 3100.0, &d),
            acq_pd_corrected(0.3, 0.3, 100.0, eta, 3100.0, &d));
}

}  // namespace

namespace {

// The engine picks cells above a gate and fires a dwell when the strongest cell's statistic
// clears the threshold; in single precision the literal gate (E * threshold) and the statistic
// (v / E) can disagree for a value within an ulp of the boundary. The matched gate may not.
TEST(AcqSizingDwellTest, MatchedGateAgreesWithTheStatisticEverywhere) {
  const float kInfF = std::numeric_limits<float>::infinity();
  const acq_ref_desc d = burst_desc(1);
  const acq_search_params p = acq_params_burst(124, 8, 4e6, 50.0, 0.0, 1e-3, 0.9, 0, 0.0);
  uint64_t literal_disagree = 0, probes = 0;
  for (uint32_t N : {1u, 2u, 4u, 16u, 256u}) {
    const acq_grid g{N == 1 ? 8u : 4u, 1, N, 2};
    acq_ladder lad{};
    ASSERT_EQ(acq_ladder_run(&p, &d, &g, 1, &lad), 0);
    const float thr = acq_dwell_threshold(&lad, N);
    EXPECT_EQ(thr, N < 2 ? lad.threshold : lad.eta_nc);
    uint32_t seed = 12345u + N;
    for (int i = 0; i < 2000; ++i) {
      seed = seed * 1664525u + 1013904223u;
      const float E = std::ldexp(1.0f + (seed >> 8) / 16777216.0f, static_cast<int>(seed % 120) - 60);
      const float lit = acq_dwell_gate(&lad, N, E);
      const float m = acq_dwell_gate_matched(&lad, N, E);
      ASSERT_TRUE(std::isfinite(m));
      // The gate itself does not clear; the next float up does.
      ASSERT_FALSE(acq_dwell_stat(N, m, E) > thr) << "N=" << N << " E=" << E;
      ASSERT_TRUE(acq_dwell_stat(N, std::nextafter(m, kInfF), E) > thr) << "N=" << N << " E=" << E;
      EXPECT_NEAR(m, lit, 4e-7f * lit);
      float v = lit;
      for (int k = 0; k < 3; ++k) v = std::nextafter(v, 0.0f);
      for (int k = 0; k < 7; ++k, v = std::nextafter(v, kInfF)) {
        ++probes;
        const bool fires = acq_dwell_stat(N, v, E) > thr;
        EXPECT_EQ(v > m, fires);
        literal_disagree += (v > lit) != fires;
      }
    }
  }
  RecordProperty("literal_gate_disagreements", std::to_string(literal_disagree) + "/" + std::to_string(probes));
}

TEST(AcqSizingDwellTest, StatisticFormsAndEmptyReference) {
  acq_ladder lad{};
  lad.threshold = 3.0f;
  lad.eta_nc = 5.0f;
  EXPECT_EQ(acq_dwell_stat(1, 6.0f, 2.0f), 3.0f);
  EXPECT_EQ(acq_dwell_stat(2, 25.0f, 4.0f), 5.0f);  // sqrt(25 * 4 / 4)
  EXPECT_EQ(acq_dwell_gate(&lad, 1, 2.0f), 6.0f);
  EXPECT_EQ(acq_dwell_gate(&lad, 2, 4.0f), 25.0f);  // 5 * 5 * 4 / 4
  for (float E : {0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN()}) {
    EXPECT_EQ(acq_dwell_stat(1, 6.0f, E), 0.0f);
    EXPECT_EQ(acq_dwell_gate(&lad, 1, E), std::numeric_limits<float>::infinity());
    EXPECT_EQ(acq_dwell_gate_matched(&lad, 3, E), std::numeric_limits<float>::infinity());
  }
  lad.threshold = -1.0f;  // every value clears: the gate lies below zero
  EXPECT_LT(acq_dwell_gate_matched(&lad, 1, 1.0f), 0.0f);
}

}  // namespace
