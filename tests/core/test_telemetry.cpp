// Telemetry registration, attachment and publication against a context laid out in memory
// here (as the Python telemetry module lays it out), including a concurrent consumer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/telemetry.hpp"

namespace {

// "<p><i>" (built with snprintf: GCC 12 warns falsely on short std::string concatenations).
std::string nm(const char* p, int i) {
  char b[32];
  std::snprintf(b, sizeof b, "%s%d", p, i);
  return b;
}

struct Context {
  explicit Context(uint64_t cap) : records(cap ? cap : 1) {
    std::memset(&ctx, 0, sizeof ctx);
    std::memset(&ring, 0, sizeof ring);
    ring.records = records.data();
    ring.capacity = cap;
    ring.mask = cap ? cap - 1 : 0;
    ctx.ring = &ring;
  }
  // Drains everything, advancing the read index after the copy.
  std::vector<sn_tlm_record> drain() {
    const uint64_t w = std::atomic_ref<uint64_t>(ring.write_index).load(std::memory_order_acquire);
    std::vector<sn_tlm_record> out;
    for (uint64_t r = ring.read_index; r < w; ++r) out.push_back(records[r & ring.mask]);
    std::atomic_ref<uint64_t>(ring.read_index).store(w, std::memory_order_release);
    return out;
  }
  sn_tlm ctx;
  alignas(64) sn_tlm_ring ring;
  std::vector<sn_tlm_record> records;
};

TEST(TelemetryRegister, Rejections) {
  Context c(8);
  EXPECT_EQ(sn_tlm_register(nullptr, "a", 1), SN_EINVAL);
  EXPECT_EQ(sn_tlm_register(&c.ctx, nullptr, 1), SN_EINVAL);
  EXPECT_EQ(sn_tlm_register(&c.ctx, "a", 0), SN_EINVAL);
  EXPECT_EQ(sn_tlm_register(&c.ctx, std::string(32, 'x').c_str(), 1), SN_EINVAL);
  EXPECT_EQ(c.ctx.count, 0u);
  EXPECT_EQ(sn_tlm_register(&c.ctx, std::string(31, 'x').c_str(), 1), 0);
  EXPECT_EQ(c.ctx.count, 1u);
}

TEST(TelemetryRegister, ReRegisterKeepsIndexAndEmitted) {
  Context c(8);
  EXPECT_EQ(sn_tlm_register(&c.ctx, "a.x", 1), 0);
  EXPECT_EQ(sn_tlm_register(&c.ctx, "a.y", 3), 1);
  EXPECT_EQ(c.ctx.probes[1].phase, 2u);  // first update records
  c.ctx.probes[1].emitted = 9;
  c.ctx.probes[1].phase = 0;
  EXPECT_EQ(sn_tlm_register(&c.ctx, "a.y", 5), 1);
  EXPECT_EQ(c.ctx.count, 2u);
  EXPECT_EQ(c.ctx.probes[1].decim, 5u);
  EXPECT_EQ(c.ctx.probes[1].phase, 4u);
  EXPECT_EQ(c.ctx.probes[1].emitted, 9u);
}

TEST(TelemetryRegister, TableFullAndHostileCount) {
  Context c(8);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(sn_tlm_register(&c.ctx, nm("p", i).c_str(), 1), i);
  EXPECT_EQ(sn_tlm_register(&c.ctx, "p64", 1), SN_EINVAL);
  EXPECT_EQ(sn_tlm_register(&c.ctx, "p17", 2), 17);  // existing names still re-register
  // A count beyond the table (memory we do not own) must never index past it.
  c.ctx.count = 1000;
  EXPECT_EQ(sn_tlm_register(&c.ctx, "new", 1), SN_EINVAL);
  EXPECT_EQ(sn_tlm_register(&c.ctx, "p63", 1), 63);
  EXPECT_EQ(c.ctx.count, 1000u);
}

TEST(TelemetryAttach, FailureKeepsPreviousAttachmentAndNamesAreCut) {
  Context c(8), d(8);
  const char* const leaves[2] = {"e", "lock"};
  sn_tlm_attachment<2> a{};
  ASSERT_EQ(sn_tlm_attach(&a, &c.ctx, nullptr, "car", leaves, 1), SN_OK);
  EXPECT_EQ(a.ctx, &c.ctx);
  EXPECT_STREQ(c.ctx.probes[0].name, "car.e");
  EXPECT_STREQ(c.ctx.probes[1].name, "car.lock");
  // Fill d so that only one of the two leaves fits: the attach fails and nothing changes,
  // but the leaf registered before the refusal stays in d's table.
  for (int i = 0; i < 63; ++i) sn_tlm_register(&d.ctx, nm("q", i).c_str(), 1);
  EXPECT_EQ(sn_tlm_attach(&a, &d.ctx, "x", "car", leaves, 1), SN_EINVAL);
  EXPECT_EQ(a.ctx, &c.ctx);
  EXPECT_EQ(a.probe[0], 0u);
  EXPECT_EQ(a.probe[1], 1u);
  EXPECT_EQ(d.ctx.count, 64u);
  EXPECT_STREQ(d.ctx.probes[63].name, "x.e");
  // decim 0 fails too.
  EXPECT_EQ(sn_tlm_attach(&a, &c.ctx, "y", "car", leaves, 0), SN_EINVAL);
  EXPECT_EQ(a.ctx, &c.ctx);
  // Long prefixes are cut to 31 characters: two prefixes agreeing that far share probes.
  const std::string p30(30, 'z');
  ASSERT_EQ(sn_tlm_attach(&a, &c.ctx, p30.c_str(), "car", leaves, 1), SN_OK);
  EXPECT_EQ(std::string(c.ctx.probes[2].name), p30 + ".");  // "<p30>.e" and "<p30>.lock" cut
  EXPECT_EQ(a.probe[0], 2u);
  EXPECT_EQ(a.probe[1], 2u);
  sn_tlm_attachment<2> b{};
  const std::string p31(31, 'y');
  ASSERT_EQ(sn_tlm_attach(&b, &c.ctx, (p31 + "A").c_str(), "car", leaves, 1), SN_OK);
  ASSERT_EQ(sn_tlm_attach(&a, &c.ctx, (p31 + "B").c_str(), "car", leaves, 1), SN_OK);
  EXPECT_EQ(a.probe[0], 3u);  // agree in the first 31 characters: one probe for all four
  EXPECT_EQ(a.probe[1], 3u);
  EXPECT_EQ(b.probe[0], 3u);
  EXPECT_EQ(b.probe[1], 3u);
  EXPECT_EQ(c.ctx.count, 4u);
  // Detach keeps the indices.
  const uint32_t kept = a.probe[0];
  EXPECT_EQ(sn_tlm_attach(&a, nullptr, nullptr, "car", leaves, 1), SN_OK);
  EXPECT_EQ(a.ctx, nullptr);
  EXPECT_EQ(a.probe[0], kept);
}

TEST(TelemetryPublish, DecimationCounts) {
  Context c(1024);
  const int k = sn_tlm_register(&c.ctx, "p", 8);
  c.ctx.stamp = 0xABCDEF0123456789ull;
  std::vector<sn_tlm_record> got;
  for (int i = 0; i < 4096; ++i) {
    sn_tlm_publish(&c.ctx, uint32_t(k), double(i));
    for (auto& r : c.drain()) got.push_back(r);
  }
  ASSERT_EQ(got.size(), 512u);
  EXPECT_EQ(c.ctx.probes[k].emitted, 512u);
  for (size_t j = 0; j < got.size(); ++j) {
    EXPECT_EQ(got[j].value, float(8 * j)) << j;  // the first update records
    EXPECT_EQ(got[j].probe, k);
    EXPECT_EQ(got[j].reserved, 0);
    EXPECT_EQ(got[j].stamp, 0xABCDEF0123456789ull);
  }
}

TEST(TelemetryPublish, FullRingDropsAndIgnoredCases) {
  Context c(4);
  const int k = sn_tlm_register(&c.ctx, "p", 1);
  for (int i = 0; i < 5; ++i) sn_tlm_publish(&c.ctx, uint32_t(k), 1.0 + i);
  EXPECT_EQ(c.ring.write_index, 4u);
  EXPECT_EQ(c.ring.dropped, 1u);
  EXPECT_EQ(c.ctx.probes[k].emitted, 4u);
  auto r = c.drain();
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[3].value, 4.0f);
  sn_tlm_publish(&c.ctx, uint32_t(k), 6.0);
  EXPECT_EQ(c.drain().at(0).value, 6.0f);
  // Out-of-table index and no context: nothing at all.
  sn_tlm_publish(&c.ctx, 64, 1.0);
  sn_tlm_publish(nullptr, 0, 1.0);
  EXPECT_EQ(c.ring.write_index, 5u);
  EXPECT_EQ(c.ring.dropped, 1u);
  // A ring of capacity 0 drops everything.
  Context z(0);
  const int kz = sn_tlm_register(&z.ctx, "p", 1);
  sn_tlm_publish(&z.ctx, uint32_t(kz), 1.0);
  EXPECT_EQ(z.ring.dropped, 1u);
  EXPECT_EQ(z.ring.write_index, 0u);
}

TEST(TelemetryPublish, BatchEqualsOneByOne) {
  // Mixed decimations, a probe shared by two leaves, an index outside the table, a small
  // ring that fills, and a consumer draining now and then.
  for (uint64_t cap : {0, 2, 4, 64}) {
    Context one(cap), all(cap);
    sn_tlm_attachment<5> a{}, b{};
    for (Context* c : {&one, &all}) {
      sn_tlm_attachment<5>& t = c == &one ? a : b;
      t.ctx = &c->ctx;
      t.probe[0] = uint32_t(sn_tlm_register(&c->ctx, "x.a", 1));
      t.probe[1] = uint32_t(sn_tlm_register(&c->ctx, "x.b", 3));
      t.probe[2] = t.probe[0];
      t.probe[3] = 64;
      t.probe[4] = uint32_t(sn_tlm_register(&c->ctx, "x.c", 2));
      c->ctx.stamp = 5;
    }
    std::vector<sn_tlm_record> ra, rb;
    for (int u = 0; u < 50; ++u) {
      const double v[5] = {u + 0.5, -u * 1.0, u * 2.0, 9.0, u / 3.0};
      for (int i = 0; i < 5; ++i) sn_tlm_publish(a, i, v[i]);
      sn_tlm_publish_all(b, v);
      if (u % 7 == 6) {
        for (auto& r : one.drain()) ra.push_back(r);
        for (auto& r : all.drain()) rb.push_back(r);
      }
    }
    ASSERT_EQ(ra.size(), rb.size()) << cap;
    if (!ra.empty()) {
      EXPECT_EQ(std::memcmp(ra.data(), rb.data(), ra.size() * sizeof(sn_tlm_record)), 0) << cap;
    }
    EXPECT_EQ(one.ring.write_index, all.ring.write_index) << cap;
    EXPECT_EQ(one.ring.dropped, all.ring.dropped) << cap;
    EXPECT_EQ(std::memcmp(one.ctx.probes, all.ctx.probes, sizeof one.ctx.probes), 0) << cap;
    if (cap == 64) {
      EXPECT_EQ(one.ring.dropped, 0u);
    }
    if (cap == 2) {
      EXPECT_GT(one.ring.dropped, 0u);
    }
  }
}

TEST(TelemetryPublish, ConcurrentConsumerSeesEveryRecordInOrder) {
  Context c(64);
  const int k = sn_tlm_register(&c.ctx, "p", 1);
  constexpr int N = 200000;
  std::atomic<bool> done{false};
  std::vector<float> seen;
  std::thread consumer([&] {
    for (;;) {
      const bool last = done.load(std::memory_order_acquire);
      for (auto& r : c.drain()) seen.push_back(r.value);
      if (last) break;
    }
  });
  for (int i = 0; i < N; ++i) sn_tlm_publish(&c.ctx, uint32_t(k), double(i));
  done.store(true, std::memory_order_release);
  consumer.join();
  const uint64_t dropped = std::atomic_ref<uint64_t>(c.ring.dropped).load();
  EXPECT_EQ(seen.size() + dropped, size_t(N));
  EXPECT_EQ(c.ctx.probes[k].emitted, seen.size());
  for (size_t j = 1; j < seen.size(); ++j) ASSERT_LT(seen[j - 1], seen[j]) << j;  // no torn or stale slot
}

}  // namespace
