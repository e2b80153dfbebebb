// Mirrored ring: capacity rules, frames read contiguously across the wrap (the second view
// aliases the first), refused writes counted as dropped, positions, and the file-backed form.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/mring.hpp"

namespace {

// Each stream index gets its own value, so a sample that is misplaced, repeated or skipped shows
// up as a mismatch at that index.
cf32 sample(uint64_t i) { return {static_cast<float>(i), -static_cast<float>(i) * 0.5f}; }

// Lets std::unique_ptr release the ring through mring_destroy on every exit, including the early
// returns of failed ASSERTs.
struct RingDeleter {
  void operator()(mring* r) const { mring_destroy(r); }
};
using Ring = std::unique_ptr<mring, RingDeleter>;

TEST(MirroredRing, CapacityIsSmallestPowerOfTwoAtLeast512AndTheFrame) {
  // A frame of 62 * 5 = 310 still gets 512, the floor; 513 rounds up to the next power of two,
  // 1024.
  const struct { uint64_t frame, cap; } cases[] = {
      {1, 512}, {511, 512}, {512, 512}, {513, 1024}, {2048, 2048}, {2049, 4096}, {62 * 5, 512}, {8192, 8192}};
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  for (auto c : cases) {
    Ring r(mring_create(c.frame));
    ASSERT_TRUE(r) << c.frame;
    EXPECT_EQ(mring_capacity(r.get()), c.cap) << c.frame;
    // The mapped length can exceed the capacity: it stays a power of two whose byte size is a
    // whole number of pages.
    const uint64_t m = mring_mapped(r.get());
    EXPECT_GE(m, c.cap);
    EXPECT_EQ(m & (m - 1), 0u);
    EXPECT_EQ((m * sizeof(cf32)) % page, 0u);
    // Doubled only as far as the granularity needs.
    if (m > c.cap) {
      // If the mapping was enlarged past the capacity, half of it must be under a page, or the
      // smaller size would already have been page-sized.
      EXPECT_LT(m / 2 * sizeof(cf32), page);
    }
    EXPECT_EQ(mring_size(r.get()), 0u);
    EXPECT_EQ(mring_free(r.get()), c.cap);
  }
}

TEST(MirroredRing, RefusesFrameZeroAndBeyondTheLargestCapacity) {
  EXPECT_EQ(mring_create(0), nullptr);
  EXPECT_EQ(mring_create(MRING_MAX_CAP + 1), nullptr);
}

TEST(MirroredRing, SecondViewAliasesTheFirst) {
  Ring r(mring_create(512));
  ASSERT_TRUE(r);
  cf32* p = mring_write_ptr(r.get());
  const uint64_t m = mring_mapped(r.get());
  p[3] = {7.f, 8.f};
  // The element at mapped + i is element i seen through the second view, so writes through either
  // view appear in the other.
  EXPECT_EQ(p[m + 3].re, 7.f);
  p[m + 5] = {1.f, 2.f};
  EXPECT_EQ(p[5].im, 2.f);
}

// Frames of an awkward length pushed in awkward pieces: every frame read in place equals the
// stream, including the frames that straddle the end of the storage.
TEST(MirroredRing, FramesReadContiguouslyAcrossTheWrap) {
  const uint64_t frame = 300;
  Ring r(mring_create(frame));
  ASSERT_TRUE(r);
  // Forty full passes over the storage make the read position wrap many times; the extra 77 leaves
  // a tail that is not a whole frame.
  const uint64_t total = 40 * mring_mapped(r.get()) + 77;
  std::vector<cf32> stream(total);
  for (uint64_t i = 0; i < total; ++i) stream[i] = sample(i);
  uint64_t fed = 0, checked = 0, wraps = 0;
  const uint64_t pieces[] = {1, 299, 513, 7, 450, 61};
  size_t k = 0;
  while (fed < total) {
    // Each piece is capped at the free space, so no write is refused and the dropped count must
    // end at zero.
    uint64_t n = std::min<uint64_t>({pieces[k++ % 6], total - fed, mring_free(r.get())});
    ASSERT_EQ(mring_write(r.get(), stream.data() + fed, n), n);
    fed += n;
    while (mring_size(r.get()) >= frame) {
      // The read offset inside the storage; a frame that runs past its end is a wrap, yet read_ptr
      // must still give it contiguously through the mirror.
      const uint64_t at = mring_read_pos(r.get()) % mring_mapped(r.get());
      if (at + frame > mring_mapped(r.get())) ++wraps;
      const cf32* f = mring_read_ptr(r.get());
      for (uint64_t j = 0; j < frame; ++j) {
        ASSERT_EQ(f[j].re, stream[checked + j].re) << "frame at " << checked << " sample " << j;
        ASSERT_EQ(f[j].im, stream[checked + j].im);
      }
      checked += frame;
      mring_advance(r.get(), frame);
    }
  }
  EXPECT_GT(wraps, 0u);
  // The final partial frame, total mod 300 samples, stays buffered and is never checked.
  EXPECT_EQ(checked, total / frame * frame);
  EXPECT_EQ(mring_dropped(r.get()), 0u);
  EXPECT_EQ(mring_write_pos(r.get()), total);
}

TEST(MirroredRing, WriteThatDoesNotFitIsDroppedWhole) {
  Ring r(mring_create(512));
  ASSERT_TRUE(r);
  std::vector<cf32> x(700);
  for (size_t i = 0; i < x.size(); ++i) x[i] = sample(i);
  EXPECT_EQ(mring_write(r.get(), x.data(), 700), 0u);  // more than the capacity
  // Dropped counts samples, not calls: 700 here, then 700 + 13 = 713.
  EXPECT_EQ(mring_dropped(r.get()), 700u);
  EXPECT_EQ(mring_size(r.get()), 0u);
  EXPECT_EQ(mring_write(r.get(), x.data(), 500), 500u);
  // 512 - 500 leaves 12 free, so a 13-sample write is refused whole.
  EXPECT_EQ(mring_write(r.get(), x.data(), 13), 0u);  // 12 free
  EXPECT_EQ(mring_dropped(r.get()), 713u);
  EXPECT_EQ(mring_write(r.get(), x.data() + 500, 12), 12u);
  EXPECT_EQ(mring_free(r.get()), 0u);
  // The 12-sample write came from x + 500, so buffered element 511 is x[511].
  EXPECT_EQ(mring_read_ptr(r.get())[511].re, x[511].re);
  mring_advance(r.get(), 1000);  // clamped to what is buffered
  EXPECT_EQ(mring_size(r.get()), 0u);
  EXPECT_EQ(mring_read_pos(r.get()), 512u);
}

TEST(MirroredRing, InPlaceWritesClearAndPositions) {
  Ring r(mring_create(512));
  ASSERT_TRUE(r);
  cf32* w = mring_write_ptr(r.get());
  for (int i = 0; i < 600; ++i) w[i] = sample(i);
  // 600 samples written in place, but only the capacity, 512, becomes buffered.
  mring_commit(r.get(), 600);  // clamped to the capacity
  EXPECT_EQ(mring_size(r.get()), 512u);
  mring_clear(r.get());
  EXPECT_EQ(mring_size(r.get()), 0u);
  EXPECT_EQ(mring_write_pos(r.get()), 0u);
  // Refused when the write position is behind the read position, or when the span, 513 here,
  // exceeds the capacity; refused calls leave the positions as they were.
  EXPECT_EQ(mring_set_positions(r.get(), 10, 5), SN_EINVAL);
  EXPECT_EQ(mring_set_positions(r.get(), 10, 10 + 513), SN_EINVAL);
  EXPECT_EQ(mring_write_pos(r.get()), 0u);
  EXPECT_EQ(mring_set_positions(r.get(), 1000, 1512), SN_OK);
  EXPECT_EQ(mring_size(r.get()), 512u);
  // Positions are absolute stream indices: mring_at(1000) is where the read pointer now points.
  EXPECT_EQ(mring_at(r.get(), 1000), mring_read_ptr(r.get()));
}

TEST(MirroredRing, ProducerAndConsumerOnTwoThreads) {
  Ring r(mring_create(256));
  ASSERT_TRUE(r);
  const uint64_t total = 200000;
  std::thread producer([&] {
    std::vector<cf32> chunk(97);
    uint64_t sent = 0;
    while (sent < total) {
      uint64_t n = std::min<uint64_t>(97, total - sent);
      for (uint64_t j = 0; j < n; ++j) chunk[j] = sample(sent + j);
      // A refused write stores nothing, so the producer yields and retries the same chunk until it
      // fits in the 256-sample ring.
      if (mring_write(r.get(), chunk.data(), n) == 0) { std::this_thread::yield(); continue; }
      sent += n;
    }
  });
  uint64_t got = 0;
  bool ok = true;
  while (got < total) {
    uint64_t s = mring_size(r.get());
    if (!s) { std::this_thread::yield(); continue; }
    const cf32* p = mring_read_ptr(r.get());
    // The && keeps ok false once any sample mismatches, so the thread does not stop on the first
    // failure.
    for (uint64_t j = 0; j < s; ++j) ok = ok && p[j].re == sample(got + j).re;
    got += s;
    mring_advance(r.get(), s);
  }
  producer.join();
  EXPECT_TRUE(ok);
  // Every refused write was retried, so the count covers refusals only.
  EXPECT_EQ(mring_write_pos(r.get()), total);
}

TEST(MirroredRing, FileBackedRingKeepsSamplesInItsFile) {
  char path[] = "/tmp/sarnic_mring_XXXXXX";
  // mkstemp replaces the XXXXXX and creates the file; it is closed so the ring opens it again by
  // path.
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  {
    Ring r(mring_create_path(path, 512));
    ASSERT_TRUE(r);
    std::vector<cf32> x(512);
    for (size_t i = 0; i < x.size(); ++i) x[i] = sample(i + 1);
    ASSERT_EQ(mring_write(r.get(), x.data(), 512), 512u);
    // The samples are flushed before the file is read through a separate stream.
    ASSERT_EQ(mring_flush(r.get()), SN_OK);
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    ASSERT_TRUE(f);
    // The file holds the whole mapped storage, not just the samples written.
    EXPECT_EQ(static_cast<uint64_t>(f.tellg()), mring_mapped(r.get()) * sizeof(cf32));
    f.seekg(0);
    std::vector<cf32> back(512);
    f.read(reinterpret_cast<char*>(back.data()), 512 * sizeof(cf32));
    EXPECT_EQ(back[0].re, 1.f);
    EXPECT_EQ(back[511].im, x[511].im);
  }
  // The file is removed only after the ring's scope has ended and it has been destroyed.
  std::remove(path);
  // A null path and a path in a missing directory both make creation fail.
  EXPECT_EQ(mring_create_path(nullptr, 512), nullptr);
  EXPECT_EQ(mring_create_path("/nonexistent-dir/x/ring", 512), nullptr);
}

}  // namespace
