// Worker pool: every task of a job runs exactly once whatever the worker count, one-task and
// empty jobs run on the caller, many jobs back to back neither lose nor repeat work, a pool
// resized between jobs keeps working, and a pool whose workers sit idle stops and joins.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "acquire/acq_pool.hpp"

namespace {

struct count_job {
  std::vector<std::atomic<int>>* hits;
  std::atomic<int>* off_caller;
  std::thread::id caller;
};

void count_task(uint64_t i, void* v) {
  auto* j = static_cast<count_job*>(v);
  (*j->hits)[i].fetch_add(1);
  if (std::this_thread::get_id() != j->caller) j->off_caller->fetch_add(1);
}

// Runs one job of n tasks and checks each ran once; returns how many ran off the caller.
int run_once(acq_pool* p, uint64_t n) {
  std::vector<std::atomic<int>> hits(n);
  std::atomic<int> off{0};
  count_job j{&hits, &off, std::this_thread::get_id()};
  acq_pool_run(p, n, count_task, &j);
  for (uint64_t i = 0; i < n; ++i) EXPECT_EQ(hits[i].load(), 1) << "task " << i << " of " << n;
  return off.load();
}

}  // namespace

TEST(AcqPool, EveryTaskRunsOnceForEveryWorkerCount) {
  for (uint32_t w : {0u, 1u, 2u, 7u}) {
    acq_pool* p = acq_pool_create(w);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(acq_pool_workers(p), w);
    for (uint64_t n : {2u, 3u, 11u, 41u, 1000u}) run_once(p, n);
    acq_pool_destroy(p);
  }
}

TEST(AcqPool, ManyJobsBackToBack) {
  acq_pool* p = acq_pool_create(3);
  ASSERT_NE(p, nullptr);
  std::atomic<uint64_t> sum{0};
  struct ctx_t {
    std::atomic<uint64_t>* sum;
  } ctx{&sum};
  auto task = [](uint64_t i, void* v) { static_cast<ctx_t*>(v)->sum->fetch_add(i + 1); };
  for (int k = 0; k < 5000; ++k) acq_pool_run(p, 5, task, &ctx);
  EXPECT_EQ(sum.load(), 5000u * 15u);
  acq_pool_destroy(p);
}

TEST(AcqPool, OneTaskAndEmptyJobsRunOnTheCaller) {
  acq_pool* p = acq_pool_create(4);
  ASSERT_NE(p, nullptr);
  for (int k = 0; k < 100; ++k) EXPECT_EQ(run_once(p, 1), 0);
  run_once(p, 0);
  EXPECT_EQ(run_once(nullptr, 9), 0);  // no pool: serial on the caller
  acq_pool_destroy(p);
}

TEST(AcqPool, StopsWithIdleWorkersAndNullIsANoOp) {
  for (int k = 0; k < 20; ++k) {
    acq_pool* p = acq_pool_create(6);
    ASSERT_NE(p, nullptr);
    if (k % 2) run_once(p, 13);
    acq_pool_destroy(p);  // must join workers waiting for work
  }
  acq_pool_destroy(nullptr);
  EXPECT_GE(acq_processor_count(), 1u);
}

TEST(AcqPool, EngineResizeBetweenJobs) {
  std::vector<uint8_t> code(31);
  for (size_t i = 0; i < code.size(); ++i) code[i] = uint8_t((i * 7 + 3) % 5 < 2);
  acq_state_t* e = acq_create_continuous(code.data(), code.size(), 2, 1e6, 0.0, 60.0, 60000.0, 1e-3, 0.9, 0, 1, 0.0);
  ASSERT_NE(e, nullptr);
  ASSERT_GE(acq_tiles(e), 3u);
  EXPECT_EQ(acq_threads(e), std::min<uint32_t>(acq_processor_count(), 4096));
  std::vector<cf32> x(62 * 40);
  for (size_t i = 0; i < x.size(); ++i) x[i] = {code[(i / 2) % 31] ? -1.f : 1.f, 0.f};
  acq_result_t r[64];
  std::vector<size_t> counts;
  for (int64_t n : {1, 3, 0, 8, 2, -5, 1}) {
    EXPECT_EQ(acq_set_threads(e, n), 0);
    const uint32_t want = n == 1 ? 1 : n <= 0 ? acq_processor_count() : uint32_t(n);
    EXPECT_EQ(acq_threads(e), want) << n;
    acq_reset(e);
    counts.push_back(acq_push(e, x.data(), x.size(), r, 64));
  }
  for (size_t c : counts) EXPECT_EQ(c, counts[0]);
  EXPECT_GT(counts[0], 0u);
  acq_destroy(e);  // joins the pool first
}

namespace {
struct index_job {
  std::vector<std::atomic<int>>* busy;  // per participant: tasks running now
  std::atomic<int>* clash;
  std::atomic<int>* bad;
};
void index_task(uint64_t, void* v) {
  auto* j = static_cast<index_job*>(v);
  const int64_t w = acq_pool_worker_index();
  if (w < 0 || uint64_t(w) >= j->busy->size()) {
    j->bad->fetch_add(1);
    return;
  }
  if ((*j->busy)[w].fetch_add(1) != 0) j->clash->fetch_add(1);
  volatile int spin = 0;
  while (spin < 2000) spin = spin + 1;
  (*j->busy)[w].fetch_sub(1);
}
}  // namespace

TEST(AcqPool, WorkerIndexIsBelowTheTaskCountAndOwnedByOneThread) {
  acq_pool* p = acq_pool_create(7);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(acq_pool_worker_index(), -1);
  for (uint64_t n : {2u, 3u, 5u, 8u, 41u}) {
    std::vector<std::atomic<int>> busy(n);
    std::atomic<int> clash{0}, bad{0};
    index_job j{&busy, &clash, &bad};
    for (int r = 0; r < 50; ++r) acq_pool_run(p, n, index_task, &j);
    EXPECT_EQ(bad.load(), 0) << n;
    EXPECT_EQ(clash.load(), 0) << n;
  }
  EXPECT_EQ(acq_pool_worker_index(), -1);
  acq_pool_destroy(p);
}
