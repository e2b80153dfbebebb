// State blobs: a 16-byte header (magic, payload version, header version 1, total length)
// followed by little-endian payload fields; composites embed their components' blobs.
// A writer and a reader walk the payload in order; the reader is bounded by the blob
// length so a hostile payload can never make a restore read past it.
#pragma once
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/sn.hpp"

namespace sn {

constexpr size_t BLOB_HEADER = 16;

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "blob helpers assume a little-endian host");

inline void blob_write_header(uint8_t* dst, const char tag[4], uint16_t version, uint32_t total) {
  std::memcpy(dst, tag, 4);
  std::memcpy(dst + 4, &version, 2);
  dst[6] = 1;
  dst[7] = 0;
  std::memcpy(dst + 8, &total, 4);
  std::memset(dst + 12, 0, 4);
}

// True when the header names this kind, version and total length (bytes 7 and 12..15
// are reserved and ignored).
inline bool blob_check_header(const uint8_t* src, const char tag[4], uint16_t version, uint64_t total) {
  uint16_t v;
  uint32_t t;
  std::memcpy(&v, src + 4, 2);
  std::memcpy(&t, src + 8, 4);
  return std::memcmp(src, tag, 4) == 0 && v == version && src[6] == 1 && t == total;
}

class blob_writer {
 public:
  // Writes the header for `total` bytes and positions at the payload.
  blob_writer(void* dst, const char tag[4], uint16_t version, uint64_t total)
      : p_(static_cast<uint8_t*>(dst)) {
    blob_write_header(p_, tag, version, static_cast<uint32_t>(total));
    p_ += BLOB_HEADER;
  }
  template <class T>
  blob_writer& put(const T& v) {
    std::memcpy(p_, &v, sizeof(T));
    p_ += sizeof(T);
    return *this;
  }
  blob_writer& bytes(const void* src, size_t n) {
    if (n) std::memcpy(p_, src, n);
    p_ += n;
    return *this;
  }
  // Space for an embedded component blob: returns where it starts and skips it.
  uint8_t* reserve(size_t n) {
    uint8_t* at = p_;
    p_ += n;
    return at;
  }
  uint8_t* pos() const { return p_; }

 private:
  uint8_t* p_;
};

class blob_reader {
 public:
  // Checks the header; `ok()` tells whether it matched. Reads never pass src + total.
  blob_reader(const void* src, const char tag[4], uint16_t version, uint64_t total)
      : p_(static_cast<const uint8_t*>(src)), end_(p_ + total) {
    ok_ = total >= BLOB_HEADER && blob_check_header(p_, tag, version, total);
    p_ += BLOB_HEADER;
  }
  bool ok() const { return ok_; }
  template <class T>
  T get() {
    T v{};
    if (ok_ && size_t(end_ - p_) >= sizeof(T)) std::memcpy(&v, p_, sizeof(T)); else ok_ = false;
    p_ += sizeof(T);
    return v;
  }
  template <class T>
  blob_reader& get(T& v) { v = get<T>(); return *this; }
  blob_reader& bytes(void* dst, size_t n) {
    if (ok_ && size_t(end_ - p_) >= n) { if (n) std::memcpy(dst, p_, n); } else ok_ = false;
    p_ += n;
    return *this;
  }
  // An embedded component blob of n bytes: returns where it starts and skips it.
  const uint8_t* sub(size_t n) {
    const uint8_t* at = p_;
    if (!(ok_ && size_t(end_ - p_) >= n)) ok_ = false;
    p_ += n;
    return at;
  }
  const uint8_t* pos() const { return p_; }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
  bool ok_;
};

// A composite restore, all or nothing: a nested component may take its part before a later
// one refuses, so the object's running state is kept and put back when `apply` refuses.
// `apply` must accept the object's own blob.
template <class Obj, class Apply>
int restore_all_or_nothing(Obj* o, const void* src, size_t size, void (*get)(const Obj*, void*),
                           Apply apply) noexcept {
  std::vector<uint8_t> saved;
  try {
    saved.resize(size);
  } catch (...) {
    return SN_EINVAL;
  }
  get(o, saved.data());
  const int rc = apply(o, src);
  if (rc != SN_OK) apply(o, saved.data());
  return rc;
}

}  // namespace sn
