// The one place that decides which kernel variant runs. A kernel with a vector path keeps a
// generic twin doing the same operations in the same order, so both give the same bits;
// this helper only says which of them this process may use. Setting the environment
// variable SARNIC_GENERIC=1 forces the generic twins everywhere (to check on a vector
// machine what a machine without the extensions computes).
#pragma once

namespace sn {

// True when the processor has AVX2 and FMA, whatever SARNIC_GENERIC says. Tests use it to
// run every variant that can run here.
bool cpu_has_avx2_fma() noexcept;
// True when SARNIC_GENERIC=1 was set when the process first asked.
bool cpu_generic_forced() noexcept;
// The dispatch decision: AVX2/FMA kernels are used.
inline bool cpu_use_avx2() noexcept { return cpu_has_avx2_fma() && !cpu_generic_forced(); }

}  // namespace sn
