// Worker pool: see acq_pool.hpp.
#include "acquire/acq_pool.hpp"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

struct acq_pool {
  std::mutex mu;
  std::condition_variable work, done;
  std::vector<std::thread> threads;
  int32_t stop = 0;
  int32_t generation = 0;
  int32_t pending = 0;
  // The current job; written under the lock before the generation moves, read by workers
  // after they see the new generation (the lock orders both).
  uint64_t count = 0;
  acq_task_fn fn = nullptr;
  void* ctx = nullptr;
  std::atomic<int64_t> next{0};
};

namespace {

// Which participant of a pool job this thread is: 0 the caller, 1 .. n the workers; -1 outside
// a pool job.
thread_local int64_t t_worker = -1;

// Takes tasks until the job's tasks are all handed out.
void take_tasks(acq_pool* p, uint64_t count, acq_task_fn fn, void* ctx) {
  for (;;) {
    const int64_t i = p->next.fetch_add(1, std::memory_order_relaxed);
    if (i < 0 || uint64_t(i) >= count) return;
    fn(uint64_t(i), ctx);
  }
}

void worker_loop(acq_pool* p, int64_t index) {
  // Workers start before any job is posted: generation 0 is the one already served.
  int32_t served = 0;
  for (;;) {
    uint64_t count;
    acq_task_fn fn;
    void* ctx;
    {
      std::unique_lock<std::mutex> lk(p->mu);
      if (p->stop) return;
      p->work.wait(lk, [&] { return p->stop || p->generation != served; });
      if (p->stop) return;
      served = p->generation;
      count = p->count;
      fn = p->fn;
      ctx = p->ctx;
    }
    // A job of fewer tasks than participants leaves the higher-numbered workers out, so a
    // task may index per-participant scratch by acq_pool_worker_index() < count.
    if (uint64_t(index) < count) {
      t_worker = index;
      take_tasks(p, count, fn, ctx);
      t_worker = -1;
    }
    {
      std::lock_guard<std::mutex> lk(p->mu);
      if (--p->pending == 0) p->done.notify_one();
    }
  }
}

}  // namespace

acq_pool* acq_pool_create(uint32_t workers) noexcept {
  acq_pool* p = new (std::nothrow) acq_pool();
  if (!p) return nullptr;
  try {
    p->threads.reserve(workers);
  } catch (...) {
    delete p;
    return nullptr;
  }
  for (uint32_t i = 0; i < workers; ++i) {
    try {
      p->threads.emplace_back(worker_loop, p, int64_t(i) + 1);
    } catch (...) {
      break;  // keep the threads that did start
    }
  }
  return p;
}

void acq_pool_destroy(acq_pool* p) noexcept {
  if (!p) return;
  {
    std::lock_guard<std::mutex> lk(p->mu);
    p->stop = 1;
  }
  p->work.notify_all();
  for (auto& t : p->threads)
    if (t.joinable()) t.join();
  delete p;
}

uint32_t acq_pool_workers(const acq_pool* p) noexcept { return p ? uint32_t(p->threads.size()) : 0; }

void acq_pool_run(void* pool, uint64_t count, acq_task_fn f, void* ctx) noexcept {
  auto* p = static_cast<acq_pool*>(pool);
  if (!p || p->threads.empty() || count <= 1) {
    for (uint64_t i = 0; i < count; ++i) f(i, ctx);
    return;
  }
  {
    std::lock_guard<std::mutex> lk(p->mu);
    p->count = count;
    p->fn = f;
    p->ctx = ctx;
    p->next.exchange(0, std::memory_order_relaxed);
    p->pending = int32_t(p->threads.size());
    ++p->generation;
  }
  p->work.notify_all();
  t_worker = 0;
  take_tasks(p, count, f, ctx);
  t_worker = -1;
  std::unique_lock<std::mutex> lk(p->mu);
  p->done.wait(lk, [&] { return p->pending == 0; });
}

int64_t acq_pool_worker_index() noexcept { return t_worker; }

uint32_t acq_processor_count() noexcept {
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n >= 1 ? uint32_t(n) : 1u;
}
