/*
 * Cross-correlates successive blocks against one stored template spectrum. corr_create transforms
 * the template forward once and conjugates it. Each corr_push transforms a block and has the
 * active PSD kernel's cmac fold that spectrum and the template spectrum into acc. After n_avg
 * pushes one inverse transform fills out and the sum restarts. The saved state is the pending
 * count plus acc, and it is restored only after it passes a check.
 */
#include "acquire/corr.hpp"

#include "acquire/fft.hpp"
#include "acquire/psd_kernels.hpp"
#include "common/blob.hpp"

struct corr {
  uint64_t n = 0, n_avg = 1;
  sn::abuf<cf32> tspec;  // conjugated template spectrum
  fft_plan* fwd = nullptr;
  fft_plan* inv = nullptr;
  sn::abuf<cf32> work, acc, out;
  uint64_t blocks = 0;
  ~corr() {
    fft_plan_destroy(fwd);
    fft_plan_destroy(inv);
  }
};

corr* corr_create(const cf32* tmpl, uint64_t n, uint64_t n_avg) noexcept {
  if (!tmpl || n < 1 || n_avg < 1) return nullptr;
  auto* c = sn::make<corr>();
  if (!c) return nullptr;
  c->n = n;
  c->n_avg = n_avg;
  if (!c->tspec.alloc(n) || !c->work.alloc(n) || !c->acc.alloc(n) || !c->out.alloc(n) ||
      !(c->fwd = fft_plan_create(n, -1)) || !(c->inv = fft_plan_create(n, +1))) {
    delete c;
    return nullptr;
  }
  fft_execute(c->fwd, tmpl, c->tspec.data(), n);
  // Conjugating once here means each push only multiplies by the stored spectrum.
  for (uint64_t k = 0; k < n; ++k) c->tspec[k].im = -c->tspec[k].im;
  return c;
}

void corr_destroy(corr* c) noexcept { delete c; }

void corr_reset(corr* c) noexcept {
  std::memset(c->acc.data(), 0, c->n * sizeof(cf32));
  c->blocks = 0;
}

int corr_push(corr* c, const cf32* x) noexcept {
  const uint64_t n = c->n;
  fft_execute(c->fwd, x, c->work.data(), n);
  cf32* A = c->acc.data();
  sn::detail::psd_kernels_active().cmac(A, c->work.data(), c->tspec.data(), n);
  // With n_avg = 1 the count reaches 1 on the first push and is not below 1, so every block
  // completes an output.
  if (++c->blocks < c->n_avg) return 0;
  fft_execute(c->inv, A, c->out.data(), n);
  // The sum restarts after the inverse transform; out keeps this result until the next completed
  // output.
  corr_reset(c);
  return 1;
}

const cf32* corr_output(const corr* c) noexcept { return c->out.data(); }
uint64_t corr_length(const corr* c) noexcept { return c->n; }
uint64_t corr_pending(const corr* c) noexcept { return c->blocks; }

// For n = 4096 this is 24 + 32768 = 32792 bytes.
size_t corr_state_size(const corr* c) noexcept { return 24 + 8 * c->n; }

void corr_get_state(const corr* c, void* dst) noexcept {
  sn::blob_writer w(dst, "CORR", 1, corr_state_size(c));
  w.put(c->blocks).bytes(c->acc.data(), c->n * sizeof(cf32));
}

bool corr_check_state(const corr* c, const void* src) noexcept {
  sn::blob_reader r(src, "CORR", 1, corr_state_size(c));
  const uint64_t blocks = r.get<uint64_t>();
  // A count at or past n_avg would never again complete an output.
  return r.ok() && blocks < c->n_avg;
}

int corr_set_state(corr* c, const void* src) noexcept {
  // Checking before reading leaves the state unchanged on a bad blob.
  if (!corr_check_state(c, src)) return SN_EINVAL;
  sn::blob_reader r(src, "CORR", 1, corr_state_size(c));
  r.get(c->blocks).bytes(c->acc.data(), c->n * sizeof(cf32));
  return SN_OK;
}
