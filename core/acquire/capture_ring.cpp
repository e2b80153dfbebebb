// History ring of a burst capture: one anonymous or named file mapped twice, back to back.
#include "acquire/capture_ring.hpp"
#include "common/mring.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

struct cap_ring {
  cf32* base = nullptr;  // first view; the second follows at base + mapped
  uint64_t mapped = 0;
  uint64_t mask = 0;
  size_t bytes = 0;
  bool file_backed = false;
};

namespace {

cap_ring* finish(int fd, uint64_t mapped, bool file_backed) noexcept {
  const size_t bytes = static_cast<size_t>(mapped * sizeof(cf32));
  cf32* base = sn::map_twice(fd, bytes);
  close(fd);  // the mapping keeps the file open
  if (!base) return nullptr;
  cap_ring* r = sn::make<cap_ring>();
  if (!r) {
    munmap(base, 2 * bytes);
    return nullptr;
  }
  r->base = base;
  r->mapped = mapped;
  r->mask = mapped - 1;
  r->bytes = bytes;
  r->file_backed = file_backed;
  return r;
}

bool valid_mapping(uint64_t mapped) noexcept {
  return mapped != 0 && (mapped & (mapped - 1)) == 0 && mapped <= (uint64_t(1) << 40);
}

}  // namespace

uint64_t cap_ring_mapping_for(uint64_t z) noexcept {
  if (z == 0 || z > (uint64_t(1) << 40)) return 0;
  const uint64_t gran = sn::map_granularity();
  uint64_t m = z;
  while ((m * sizeof(cf32)) % gran != 0) {
    if (m > (uint64_t(1) << 40)) return 0;
    m <<= 1;
  }
  return m;
}

cap_ring* cap_ring_create(uint64_t mapped) noexcept {
  if (!valid_mapping(mapped)) return nullptr;
  int fd = memfd_create("sarnic-capture", MFD_CLOEXEC);
  if (fd < 0) return nullptr;
  if (ftruncate(fd, static_cast<off_t>(mapped * sizeof(cf32))) != 0) {
    close(fd);
    return nullptr;
  }
  return finish(fd, mapped, false);
}

cap_ring* cap_ring_create_path(const char* path, uint64_t mapped, int* reused) noexcept {
  if (reused) *reused = 0;
  if (!path || !*path || !valid_mapping(mapped)) return nullptr;
  // The path is opened as given: no shell, no expansion. O_NONBLOCK keeps a FIFO or device
  // from stalling the open; anything but a regular file is then refused.
  int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return nullptr;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return nullptr;
  }
  const off_t want = static_cast<off_t>(mapped * sizeof(cf32));
  const bool same = st.st_size == want;
  if (!same && (ftruncate(fd, 0) != 0 || ftruncate(fd, want) != 0)) {
    close(fd);
    return nullptr;
  }
  cap_ring* r = finish(fd, mapped, true);
  if (r && reused) *reused = same ? 1 : 0;
  return r;
}

void cap_ring_destroy(cap_ring* r) noexcept {
  if (!r) return;
  if (r->base) munmap(r->base, 2 * r->bytes);
  delete r;
}

uint64_t cap_ring_mapped(const cap_ring* r) noexcept { return r->mapped; }
int cap_ring_file_backed(const cap_ring* r) noexcept { return r->file_backed ? 1 : 0; }
cf32* cap_ring_at(const cap_ring* r, uint64_t pos) noexcept { return r->base + (pos & r->mask); }

int cap_ring_flush(cap_ring* r) noexcept {
  if (!r->file_backed) return SN_OK;
  return msync(r->base, r->bytes, MS_SYNC) == 0 ? SN_OK : SN_ERANGE;
}
