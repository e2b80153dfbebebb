// Shared basics of the core: return codes, the cf32 sample type and an aligned buffer.
// The core never sees Python and never throws; every object is a plain record with
// create/destroy/reset/block/state functions.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#define SN_OK 0
#define SN_EINVAL (-4)  // rejected argument, blob or registration
#define SN_ERANGE (-1)  // out-of-range configuration or refused request

// Layout of NumPy complex64. Plain struct: no std::complex on hot paths (its multiply
// carries NaN-recovery branches).
struct cf32 {
  float re, im;
};
static_assert(sizeof(cf32) == 8, "cf32 must match complex64");

inline cf32 operator+(cf32 a, cf32 b) { return {a.re + b.re, a.im + b.im}; }
inline cf32 operator-(cf32 a, cf32 b) { return {a.re - b.re, a.im - b.im}; }
inline cf32 operator*(cf32 a, cf32 b) { return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re}; }
inline cf32 operator*(float s, cf32 a) { return {s * a.re, s * a.im}; }
inline cf32 operator*(cf32 a, float s) { return {s * a.re, s * a.im}; }
inline cf32& operator+=(cf32& a, cf32 b) { a.re += b.re; a.im += b.im; return a; }
inline cf32& operator-=(cf32& a, cf32 b) { a.re -= b.re; a.im -= b.im; return a; }
inline cf32 conj(cf32 a) { return {a.re, -a.im}; }
inline float norm2(cf32 a) { return a.re * a.re + a.im * a.im; }

namespace sn {

// Heap array aligned to 64 bytes, zero-initialised, never copied. Allocation failure is
// reported by `ok()` being false, never by an exception.
template <class T>
class abuf {
 public:
  abuf() = default;
  explicit abuf(size_t n) { alloc(n); }
  abuf(const abuf&) = delete;
  abuf& operator=(const abuf&) = delete;
  abuf(abuf&& o) noexcept : p_(std::exchange(o.p_, nullptr)), n_(std::exchange(o.n_, 0)) {}
  abuf& operator=(abuf&& o) noexcept {
    if (this != &o) { release(); p_ = std::exchange(o.p_, nullptr); n_ = std::exchange(o.n_, 0); }
    return *this;
  }
  ~abuf() { release(); }

  // Replaces the contents with n zeroed elements; false (and empty) on failure.
  bool alloc(size_t n) {
    release();
    if (n == 0) return true;
    if (n > (SIZE_MAX - 63) / sizeof(T)) return false;
    size_t bytes = (n * sizeof(T) + 63) & ~size_t(63);
    void* p = std::aligned_alloc(64, bytes);
    if (!p) return false;
    std::memset(p, 0, bytes);
    p_ = static_cast<T*>(p);
    n_ = n;
    return true;
  }
  void release() { std::free(p_); p_ = nullptr; n_ = 0; }
  T* data() const { return p_; }
  size_t size() const { return n_; }
  T& operator[](size_t i) const { return p_[i]; }

 private:
  T* p_ = nullptr;
  size_t n_ = 0;
};

// new that reports failure as nullptr instead of throwing (for x_create).
template <class T, class... A>
T* make(A&&... a) noexcept {
  try {
    return new T(std::forward<A>(a)...);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace sn
