// Burst capture core: the fixed quantities and their overflow guards, the history ring (double
// mapping, file reuse, truncation and zero-fill, permissions, refused paths), exact starts on a
// noise-free stream, and mutated state blobs (10^5 with SARNIC_LONG=1) that never crash and, when rejected, change
// nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "acquire/capture.hpp"
#include "acquire/capture_ring.hpp"

namespace {

// These deleters let unique_ptr destroy the capture or ring on every exit, including an ASSERT
// that returns early.
struct CapDeleter {
  void operator()(bcap* c) const { bcap_destroy(c); }
};
using Cap = std::unique_ptr<bcap, CapDeleter>;
struct RingDeleter {
  void operator()(cap_ring* r) const { cap_ring_destroy(r); }
};
using Ring = std::unique_ptr<cap_ring, RingDeleter>;

// Each component is ±sqrt(0.5), so every symbol has unit power. Two bits of each seeded twister
// output pick the signs, so the same seed repeats the same sequence.
std::vector<cf32> qpsk(size_t n, uint32_t seed) {
  std::mt19937 g(seed);
  std::vector<cf32> v(n);
  const float a = static_cast<float>(std::sqrt(0.5));
  for (auto& s : v) {
    const uint32_t k = g() & 3;
    s = {(k & 1) ? -a : a, (k & 2) ? -a : a};
  }
  return v;
}

// Each of the 7 chips is repeated twice, giving a 14-sample preamble.
std::vector<cf32> seven_chips() {
  const int chips[7] = {1, 1, 1, -1, -1, 1, -1};
  std::vector<cf32> v;
  for (int c : chips) v.insert(v.end(), 2, cf32{float(c), 0.f});
  return v;
}

// Only the path, preamble, burst length and repetitions vary. The fixed arguments are values that
// creation accepts. SizesThatOverflowFailCreation shows it fails when the 1.0 or 1e-3 is zeroed,
// or when 0.9 becomes 1.0.
Cap make(const std::vector<cf32>& pre, uint64_t bl, uint64_t reps, const char* path = nullptr) {
  return Cap(bcap_create(path, pre.data(), pre.size(), bl, reps, 1.0, NAN, 0.0, 1e-3, 0.9, 0, 0.0));
}

std::string temp_path(const char* name) {
  // The process id keeps concurrent test runs from sharing files.
  return std::string(::testing::TempDir()) + "sarnic-capture-" + std::to_string(getpid()) + "-" + name;
}

TEST(Capture, FixedQuantitiesOfTheDocumentedExample) {
  Cap c = make(seven_chips(), 512, 4);
  ASSERT_TRUE(c);
  EXPECT_EQ(bcap_refine_span(c.get()), 308u);
  EXPECT_EQ(bcap_retain_span(c.get()), 820u);
  EXPECT_EQ(bcap_min_gap(c.get()), 0u);
  EXPECT_EQ(bcap_history_capacity(c.get()), 2048u);
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  // The mapping is the capacity or one page of 8-byte samples, whichever is larger. A 4096-byte
  // page gives 512, so here it stays 2048.
  EXPECT_EQ(bcap_history_mapping(c.get()), std::max<uint64_t>(2048, page / 8));
  // Headroom is capacity minus retain span minus preamble length: 2048 - 820 - 14 = 1214.
  EXPECT_EQ(bcap_write_headroom(c.get()), 2048u - 820u - 14u);
  EXPECT_EQ(bcap_queue_capacity(c.get()), 10u);
  // 4096 input samples allow at most 19 windows of 512 samples.
  EXPECT_EQ(bcap_push_max_out(c.get(), 4096), 512u * 19u);
  EXPECT_EQ(bcap_file_backed(c.get()), 0);
}

TEST(Capture, SizesThatOverflowFailCreation) {
  const auto pre = qpsk(31, 1);
  const struct { uint64_t bl, reps; } cases[] = {
      {UINT64_MAX, 4}, {4, UINT32_MAX}, {4, UINT64_MAX}, {UINT64_MAX / 2, 1}, {uint64_t(1) << 40, 1}, {1, 1u << 30}};
  for (auto k : cases) EXPECT_FALSE(make(pre, k.bl, k.reps)) << k.bl << " " << k.reps;
  // Null preamble, zero burst length and boundary values of the other arguments must each make
  // creation return null.
  EXPECT_FALSE(Cap(bcap_create(nullptr, nullptr, 31, 100, 2, 1.0, NAN, 0, 1e-3, 0.9, 0, 0)));
  EXPECT_FALSE(Cap(bcap_create(nullptr, pre.data(), 31, 0, 2, 1.0, NAN, 0, 1e-3, 0.9, 0, 0)));
  EXPECT_FALSE(Cap(bcap_create(nullptr, pre.data(), 31, 100, 2, 1.0, NAN, 0, 1e-3, 1.0, 0, 0)));
  EXPECT_FALSE(Cap(bcap_create(nullptr, pre.data(), 31, 100, 2, 1.0, NAN, 0, 0.0, 0.9, 0, 0)));
  EXPECT_FALSE(Cap(bcap_create(nullptr, pre.data(), 31, 100, 2, 0.0, NAN, 0, 1e-3, 0.9, 0, 0)));
}

TEST(CaptureRing, ViewsAliasAcrossTheWrap) {
  const uint64_t m = cap_ring_mapping_for(1024);
  Ring r(cap_ring_create(m));
  ASSERT_TRUE(r);
  cf32* last = cap_ring_at(r.get(), m - 1);
  last[0] = {1.f, 2.f};
  // Because the storage is mapped twice back to back, the element after slot m-1 is slot 0, and an
  // element at m-1 can be read as two contiguous samples.
  last[1] = {3.f, 4.f};  // lands in slot 0 through the second view
  EXPECT_EQ(cap_ring_at(r.get(), 0)[0].re, 3.f);
  // Indices m and 5m - 1 reach slots 0 and m - 1, so any index is taken modulo the mapping.
  EXPECT_EQ(cap_ring_at(r.get(), m)[0].im, 4.f);
  EXPECT_EQ(cap_ring_at(r.get(), 5 * m - 1)[0].re, 1.f);
  EXPECT_EQ(cap_ring_mapping_for(0), 0u);
  EXPECT_FALSE(Ring(cap_ring_create(3 * 1024)));  // not a power of two
}

TEST(CaptureRing, FileIsCreatedPrivateReusedOrZeroFilled) {
  const std::string p = temp_path("ring");
  std::remove(p.c_str());
  const uint64_t m = cap_ring_mapping_for(4096);
  int reused = -1;
  {
    Ring r(cap_ring_create_path(p.c_str(), m, &reused));
    ASSERT_TRUE(r);
    EXPECT_EQ(reused, 0);
    cap_ring_at(r.get(), 7)[0] = {5.f, 6.f};
    EXPECT_EQ(cap_ring_flush(r.get()), 0);
  }
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  // Each cf32 takes 8 bytes, and the file is created readable and writable by its owner only.
  EXPECT_EQ(uint64_t(st.st_size), m * 8);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  {
    Ring r(cap_ring_create_path(p.c_str(), m, &reused));
    ASSERT_TRUE(r);
    // A file of the same size is reused with its contents, so a history survives reopening.
    EXPECT_EQ(reused, 1);
    EXPECT_EQ(cap_ring_at(r.get(), 7)[0].re, 5.f);
  }
  {
    // A file of a different size is not reused, and every slot of the new mapping reads zero.
    Ring r(cap_ring_create_path(p.c_str(), 2 * m, &reused));
    ASSERT_TRUE(r);
    EXPECT_EQ(reused, 0);
    for (uint64_t i = 0; i < 2 * m; ++i) ASSERT_EQ(cap_ring_at(r.get(), i)[0].re, 0.f) << i;
  }
  std::remove(p.c_str());
}

TEST(CaptureRing, PathsThatCannotHoldAHistoryAreRefused) {
  const uint64_t m = cap_ring_mapping_for(1024);
  // reused starts at 7 so the test can see that a refusal overwrites it with 0.
  int reused = 7;
  // An empty path, a null path, a directory, a FIFO and a path under a missing directory must all
  // be refused.
  EXPECT_FALSE(Ring(cap_ring_create_path("", m, &reused)));
  EXPECT_EQ(reused, 0);
  EXPECT_FALSE(Ring(cap_ring_create_path(nullptr, m, &reused)));
  EXPECT_FALSE(Ring(cap_ring_create_path(::testing::TempDir().c_str(), m, &reused)));  // a directory
  const std::string fifo = temp_path("fifo");
  std::remove(fifo.c_str());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(Ring(cap_ring_create_path(fifo.c_str(), m, &reused)));
  std::remove(fifo.c_str());
  EXPECT_FALSE(Ring(cap_ring_create_path("/nonexistent-dir-sarnic/x", m, &reused)));
}

// A noise-free stream of bursts at assorted offsets; the windows begin at the true starts.
std::vector<cf32> bursts(const std::vector<cf32>& pre, uint64_t reps, const std::vector<uint64_t>& starts,
                         uint64_t n, uint64_t payload) {
  // The stream starts as zeros. Each burst writes reps preamble copies and then the same seed-99
  // payload. Nothing checks bounds, so every start plus burst length must fit in n: for example
  // 11070 + 124 + 276 = 11470 < 14000.
  std::vector<cf32> x(n, cf32{0.f, 0.f});
  const auto pay = qpsk(payload, 99);
  for (uint64_t s : starts) {
    for (uint64_t k = 0; k < reps; ++k)
      for (size_t i = 0; i < pre.size(); ++i) x[s + k * pre.size() + i] = pre[i];
    for (uint64_t i = 0; i < payload; ++i) x[s + reps * pre.size() + i] = pay[i];
  }
  return x;
}

TEST(Capture, WindowsStartExactlyAtThePreamble) {
  const auto pre = qpsk(31, 5);
  const uint64_t bl = 400, reps = 4;
  const std::vector<uint64_t> starts = {1000, 3507, 6013, 8544, 11070};
  // 4 × 31 + 276 = 400, so each burst is exactly one window long.
  const auto x = bursts(pre, reps, starts, 14000, bl - reps * 31);
  Cap c = make(pre, bl, reps);
  std::vector<cf32> out(bcap_push_max_out(c.get(), x.size()));
  const size_t n = bcap_push(c.get(), x.data(), x.size(), out.data(), out.size());
  ASSERT_EQ(n, starts.size() * bl);
  std::vector<bcap_event> ev(bcap_n_events(c.get()));
  ASSERT_EQ(bcap_events(c.get(), ev.data(), ev.size()), starts.size());
  for (size_t i = 0; i < starts.size(); ++i) {
    EXPECT_EQ(ev[i].preamble_start, starts[i]);
    // Windows are written back to back, so window i must equal the input starting at the i-th true
    // start.
    EXPECT_EQ(std::memcmp(out.data() + i * bl, x.data() + starts[i], bl * sizeof(cf32)), 0) << i;
  }
  // An output smaller than the windows takes whole windows only.
  bcap_reset(c.get());
  // With room for 2 * bl + 5 samples, only two whole windows are written and the 5 spare samples
  // stay unused.
  EXPECT_EQ(bcap_push(c.get(), x.data(), x.size(), out.data(), 2 * bl + 5), 2 * bl);
  EXPECT_EQ(bcap_n_events(c.get()), starts.size());
  EXPECT_EQ(bcap_n_bursts(c.get()), 2 * starts.size());
}

// Blob mutation: random words into the fields (queue entries most of all), random bytes
// anywhere. A rejected blob leaves the state byte-identical; an accepted one keeps running.
void fuzz(bcap* c, const std::vector<cf32>& x, int rounds, uint32_t seed) {
  // total is read from offset 16 of the blob, and the edit words sit on both sides of it and on
  // 32- and 64-bit boundaries. Edit modes rotate with k % 4: queue entries (72 bytes each from
  // offset 88, 8-byte fields in their first 16 bytes), fixed header fields, the words right after
  // the queue, or 1 to 8 random bytes anywhere from offset 16.
  const size_t n = bcap_state_size(c);
  std::vector<uint8_t> good(n), before(n), after(n), b(n);
  ASSERT_EQ(bcap_get_state(c, good.data(), n), 0);
  const uint64_t q = bcap_queue_capacity(c);
  uint64_t total;
  std::memcpy(&total, good.data() + 16, 8);
  const uint64_t words[] = {0, 1, 3, 4, 5, 30, 31, 32, total - 1, total, total + 1, 1ull << 31, 0xffffffffull,
                            1ull << 63, ~0ull};
  std::mt19937_64 g(seed);
  std::vector<cf32> out(bcap_push_max_out(c, 700));
  int accepted = 0;
  for (int k = 0; k < rounds; ++k) {
    b = good;
    const int edits = 1 + int(g() % 3);
    for (int e = 0; e < edits; ++e) {
      size_t off;
      size_t size = 4;
      switch (k % 4) {
        case 0: {
          static const size_t fo[] = {0, 8, 40, 44, 48, 52, 56, 60, 64};
          off = 88 + 72 * (g() % q) + fo[g() % 9];
          size = (off - 88) % 72 < 16 ? 8 : 4;
          break;
        }
        case 1: {
          static const size_t fo[] = {16, 24, 32, 40, 72, 80, 84};
          off = fo[g() % 7];
          size = off < 80 ? 8 : 4;
          break;
        }
        case 2:
          off = 88 + 72 * q + 4 * (g() % 4);  // H, the first samples or the engine length
          break;
        default:
          off = 16 + g() % (n - 24);
          size = 1 + g() % 8;
      }
      // Four fifths of the edits write a boundary word, and the rest write a random one.
      const uint64_t w = (g() % 5) ? words[g() % (sizeof(words) / 8)] : g();
      // Writing min(size, n - off) bytes keeps every edit inside the blob.
      std::memcpy(b.data() + off, &w, std::min(size, n - off));
    }
    ASSERT_EQ(bcap_get_state(c, before.data(), n), 0);
    // A refused blob must leave the state byte-identical to the snapshot taken just before.
    if (bcap_set_state(c, b.data(), n) != 0) {
      ASSERT_EQ(bcap_get_state(c, after.data(), n), 0);
      ASSERT_EQ(before, after) << "round " << k;
      continue;
    }
    ++accepted;
    // An accepted blob must survive a push of 700 samples and a release. Good is then restored, so
    // every round starts from the same state.
    bcap_push(c, x.data(), 700, out.data(), out.size());
    bcap_release(c, 0);
    ASSERT_EQ(bcap_set_state(c, good.data(), n), 0);
  }
  // At least one edit must be accepted and at least one refused, so both paths are actually
  // exercised.
  EXPECT_GT(accepted, 0);
  EXPECT_LT(accepted, rounds);
}

TEST(Capture, MutatedBlobsNeverCrashAndRejectedOnesChangeNothing) {
  const auto pre = qpsk(31, 5);
  const auto x = bursts(pre, 4, {400, 1700, 2330, 4100, 4400}, 6000, 600 - 124);
  Cap c = make(pre, 600, 4);
  std::vector<cf32> out(bcap_push_max_out(c.get(), 4450));
  // Pushing 4450 of the 6000 samples leaves work pending, so the queue fields in the blob are
  // populated.
  bcap_push(c.get(), x.data(), 4450, out.data(), out.size());
  ASSERT_GT(bcap_pending(c.get()), 0u);
  // 10^5 blobs with SARNIC_LONG=1; a fifth of that in the default run.
  const char* long_run = std::getenv("SARNIC_LONG");
  fuzz(c.get(), x, long_run && std::string(long_run) == "1" ? 100000 : 20000, 1);
}

}  // namespace
