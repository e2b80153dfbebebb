// Search sizing and performance prediction (see acq_sizing.hpp). Placeholder bodies: every
// function refuses until the implementation lands.
#include "acquire/acq_sizing.hpp"

#include <cmath>
#include <limits>

acq_search_params acq_params_burst(uint64_t, uint64_t, double, double, double, double, double,
                                   int, double) noexcept {
  return acq_search_params{};
}
acq_search_params acq_params_continuous(uint64_t, uint32_t, double, double, double, double,
                                        double, int, uint32_t, double) noexcept {
  return acq_search_params{};
}
bool acq_grid_within_limits(const acq_grid*, uint64_t) noexcept { return false; }
double acq_amplitude_snr(double, double) noexcept { return 0.0; }
int acq_ref_desc_burst(const cf32*, uint64_t, acq_ref_desc*, cf32*) noexcept { return -1; }
int acq_ref_desc_continuous(const uint8_t*, uint64_t, uint32_t, acq_ref_desc*) noexcept {
  return -1;
}
int acq_size_burst(const acq_search_params*, const acq_ref_desc*, acq_grid_fits_fn, void*,
                   acq_grid*) noexcept {
  return -1;
}
int acq_size_continuous(const acq_search_params*, const acq_ref_desc*, acq_grid_fits_fn, void*,
                        acq_grid*) noexcept {
  return -1;
}
int acq_ladder_run(const acq_search_params*, const acq_ref_desc*, const acq_grid*, int,
                   acq_ladder*) noexcept {
  return -1;
}
bool acq_row_masked(const acq_grid*, uint64_t, uint64_t) noexcept { return false; }
void acq_row_mask_fill(const acq_grid*, uint64_t, uint8_t*) noexcept {}
double acq_straddle_loss(uint64_t, uint64_t, double, double, uint32_t, double) noexcept {
  return std::numeric_limits<double>::quiet_NaN();
}
double acq_pd_corrected(double, double, double, double, double, const acq_ref_desc*) noexcept {
  return std::numeric_limits<double>::quiet_NaN();
}
double acq_pd_average(const acq_pd_args*, const acq_ref_desc*) noexcept {
  return std::numeric_limits<double>::quiet_NaN();
}
