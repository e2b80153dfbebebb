// Mirrored ring: one shared-memory file (anonymous, or a named file for captures that keep
// their history on disk) mapped twice into one reserved address range.
#include "common/mring.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

struct mring {
  alignas(64) std::atomic<uint64_t> write{0};  // producer's counter
  alignas(64) std::atomic<uint64_t> read{0};   // consumer's counter
  alignas(64) std::atomic<uint64_t> dropped{0};
  cf32* base = nullptr;   // first view; the second follows at base + mapped
  uint64_t cap = 0;       // samples held at most
  uint64_t mapped = 0;    // samples per view, a power of two >= cap
  uint64_t mask = 0;      // mapped - 1
  size_t bytes = 0;       // bytes per view
  int fd = -1;
  bool file_backed = false;
};

namespace {

constexpr int kPlacementAttempts = 1024;

}  // namespace

namespace sn {

uint64_t map_granularity() noexcept {
  long g = sysconf(_SC_PAGESIZE);
  return g > 0 ? static_cast<uint64_t>(g) : 4096;
}

// Maps `fd` (already sized to `bytes`) twice, back to back. Reserving the double range first
// and mapping each view over its half with MAP_FIXED keeps another thread from slipping a
// mapping between the two views; a failed attempt releases everything and tries again.
cf32* map_twice(int fd, size_t bytes) noexcept {
  for (int attempt = 0; attempt < kPlacementAttempts; ++attempt) {
    void* resv = mmap(nullptr, 2 * bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (resv == MAP_FAILED) continue;
    auto* lo = static_cast<uint8_t*>(resv);
    void* a = mmap(lo, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0);
    if (a != lo) { munmap(resv, 2 * bytes); continue; }
    void* b = mmap(lo + bytes, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0);
    if (b != lo + bytes) { munmap(resv, 2 * bytes); continue; }
    return reinterpret_cast<cf32*>(lo);
  }
  return nullptr;
}

}  // namespace sn

namespace {

uint64_t pow2_at_least(uint64_t n) noexcept {
  uint64_t c = 1;
  while (c < n) c <<= 1;
  return c;
}

// Sizes the storage and maps it, doubling the capacity while placement fails. `open_fd` gives
// a file descriptor for a storage of `bytes` (or -1).
template <class Open>
mring* build(uint64_t frame, bool file_backed, Open open_fd) noexcept {
  if (frame == 0 || frame > MRING_MAX_CAP) return nullptr;
  const uint64_t gran = sn::map_granularity();
  mring* r = sn::make<mring>();
  if (!r) return nullptr;
  r->file_backed = file_backed;
  for (uint64_t cap = pow2_at_least(frame < 512 ? 512 : frame); cap <= MRING_MAX_CAP; cap <<= 1) {
    uint64_t mapped = cap;
    while (mapped * sizeof(cf32) < gran || (mapped * sizeof(cf32)) % gran != 0) mapped <<= 1;
    const size_t bytes = static_cast<size_t>(mapped * sizeof(cf32));
    int fd = open_fd(bytes);
    if (fd < 0) break;
    cf32* base = sn::map_twice(fd, bytes);
    if (base) {
      r->base = base;
      r->cap = cap;
      r->mapped = mapped;
      r->mask = mapped - 1;
      r->bytes = bytes;
      r->fd = fd;
      return r;
    }
    close(fd);
  }
  delete r;
  return nullptr;
}

}  // namespace

mring* mring_create(uint64_t frame) noexcept {
  return build(frame, false, [](size_t bytes) {
    int fd = memfd_create("sarnic-ring", MFD_CLOEXEC);
    if (fd < 0) return -1;
    if (ftruncate(fd, static_cast<off_t>(bytes)) != 0) { close(fd); return -1; }
    return fd;
  });
}

mring* mring_create_path(const char* path, uint64_t frame) noexcept {
  if (!path || !*path) return nullptr;
  return build(frame, true, [path](size_t bytes) {
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    if (ftruncate(fd, static_cast<off_t>(bytes)) != 0) { close(fd); return -1; }
    return fd;
  });
}

void mring_destroy(mring* r) noexcept {
  if (!r) return;
  if (r->base) munmap(r->base, 2 * r->bytes);
  if (r->fd >= 0) close(r->fd);
  delete r;
}

uint64_t mring_capacity(const mring* r) noexcept { return r->cap; }
uint64_t mring_mapped(const mring* r) noexcept { return r->mapped; }
uint64_t mring_write_pos(const mring* r) noexcept { return r->write.load(std::memory_order_acquire); }
uint64_t mring_read_pos(const mring* r) noexcept { return r->read.load(std::memory_order_acquire); }
uint64_t mring_size(const mring* r) noexcept {
  return r->write.load(std::memory_order_acquire) - r->read.load(std::memory_order_acquire);
}
uint64_t mring_free(const mring* r) noexcept { return r->cap - mring_size(r); }
uint64_t mring_dropped(const mring* r) noexcept { return r->dropped.load(std::memory_order_relaxed); }

uint64_t mring_write(mring* r, const cf32* x, uint64_t n) noexcept {
  if (n == 0) return 0;
  if (n > mring_free(r)) {
    r->dropped.fetch_add(n, std::memory_order_relaxed);
    return 0;
  }
  const uint64_t w = r->write.load(std::memory_order_relaxed);
  std::memcpy(r->base + (w & r->mask), x, static_cast<size_t>(n) * sizeof(cf32));
  r->write.store(w + n, std::memory_order_release);
  return n;
}

cf32* mring_write_ptr(mring* r) noexcept {
  return r->base + (r->write.load(std::memory_order_relaxed) & r->mask);
}

void mring_commit(mring* r, uint64_t n) noexcept {
  const uint64_t f = mring_free(r);
  if (n > f) n = f;
  r->write.store(r->write.load(std::memory_order_relaxed) + n, std::memory_order_release);
}

const cf32* mring_read_ptr(const mring* r) noexcept {
  return r->base + (r->read.load(std::memory_order_relaxed) & r->mask);
}

const cf32* mring_at(const mring* r, uint64_t pos) noexcept { return r->base + (pos & r->mask); }

void mring_advance(mring* r, uint64_t n) noexcept {
  const uint64_t s = mring_size(r);
  if (n > s) n = s;
  r->read.store(r->read.load(std::memory_order_relaxed) + n, std::memory_order_release);
}

void mring_clear(mring* r) noexcept {
  r->read.store(0, std::memory_order_release);
  r->write.store(0, std::memory_order_release);
}

int mring_set_positions(mring* r, uint64_t read, uint64_t write) noexcept {
  if (write < read || write - read > r->cap) return SN_EINVAL;
  r->read.store(read, std::memory_order_release);
  r->write.store(write, std::memory_order_release);
  return SN_OK;
}

int mring_flush(mring* r) noexcept {
  if (!r->file_backed) return SN_OK;
  return msync(r->base, r->bytes, MS_SYNC) == 0 ? SN_OK : SN_ERANGE;
}
