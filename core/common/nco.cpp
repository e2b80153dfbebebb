#include "common/nco.hpp"

#include <cmath>

#include "common/blob.hpp"

namespace {

float g_table[NCO_TABLE_SIZE];
// One-byte fill flag. The first fill happens during an object's create, which always runs
// under the Python interpreter lock (and before any thread of a C++ test reads the table).
volatile uint8_t g_filled = 0;

}  // namespace

const float* nco_table() noexcept {
  if (!g_filled) {
    float q;
    const uint32_t bits = 0x38C90FDBu;
    std::memcpy(&q, &bits, 4);
    for (uint32_t k = 0; k < NCO_TABLE_SIZE; ++k) g_table[k] = sinf(float(k) * q);
    g_filled = 1;
  }
  return g_table;
}

uint32_t nco_freq_word(double f) noexcept {
  const double w = (f - std::floor(f)) * 4294967296.0;
  if (!(w > 0.0)) return 0;
  if (w >= 4294967296.0) return 0xFFFFFFFFu;
  return uint32_t(w);
}

void nco_init(nco* o, double freq) noexcept {
  nco_table();
  o->phase = 0;
  nco_set_freq(o, freq);
}

void nco_set_freq(nco* o, double freq) noexcept {
  o->inc = nco_freq_word(freq);
  o->freq = freq;
}

void nco_reset(nco* o) noexcept { o->phase = 0; }

nco* nco_create(double freq) noexcept {
  nco* o = static_cast<nco*>(std::malloc(sizeof(nco)));
  if (o) nco_init(o, freq);
  return o;
}

void nco_destroy(nco* o) noexcept { std::free(o); }

size_t nco_state_size(const nco*) noexcept { return 20; }

void nco_get_state(const nco* o, void* dst) noexcept { sn::blob_writer(dst, "LO__", 1, 20).put(o->phase); }

int nco_set_state(nco* o, const void* src) noexcept {
  sn::blob_reader r(src, "LO__", 1, 20);
  if (!r.ok()) return SN_EINVAL;
  o->phase = r.get<uint32_t>();
  return SN_OK;
}
