#include "common/cpu.hpp"

#include <cstdlib>
#include <cstring>

namespace sn {

bool cpu_has_avx2_fma() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  }();
  return yes;
#else
  return false;
#endif
}

bool cpu_generic_forced() noexcept {
  // Read once: a kernel choice must not change under a running stream.
  static const bool yes = [] {
    const char* v = std::getenv("SARNIC_GENERIC");
    return v && std::strcmp(v, "1") == 0;
  }();
  return yes;
}

}  // namespace sn
