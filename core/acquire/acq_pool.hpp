// Worker pool of the continuous acquisition engine: persistent threads that, with the calling
// thread, share the tasks of one job and are all done before the job returns. One mutex, a work
// and a done condition variable guard the generation, pending count and stop flag; tasks are
// handed out by an atomic fetch-and-add on the next index, so any thread may run any task.
#pragma once
#include <cstdint>

#include "acquire/acq_core.hpp"

struct acq_pool;

// Starts up to `workers` threads (the caller is not counted). A thread that cannot be started
// is not retried: the pool keeps the ones that did start (possibly none). Null when memory is
// short.
acq_pool* acq_pool_create(uint32_t workers) noexcept;
// Stops and joins every worker, then frees the pool. Null is a no-op.
void acq_pool_destroy(acq_pool* p) noexcept;
// Worker threads running (the caller not counted).
uint32_t acq_pool_workers(const acq_pool* p) noexcept;
// Runs f(0 .. count - 1, ctx) over the workers and the calling thread; returns when every task
// is done. Serial on the caller when the pool is null, has no workers or count is 1. The
// signature matches acq_job_runner_fn (runner = the pool). One caller at a time.
void acq_pool_run(void* pool, uint64_t count, acq_task_fn f, void* ctx) noexcept;
// Inside a task of a pool job with workers: 0 on the calling thread, 1 .. n on the workers,
// always below the job's task count (workers numbered at or above it sit the job out). -1 on
// any other thread or outside such a job (a serial run included).
int64_t acq_pool_worker_index() noexcept;
// Active processors over all processor groups, at least 1.
uint32_t acq_processor_count() noexcept;
