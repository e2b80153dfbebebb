// M-PSK receiver core (M = 2, 4, 8): oversampled samples in, symbols or hard bits out, with
// no data aid and no prior timing. Each input sample goes through the down-converter (LO
// mix, decimating cascade, matched terminal stage whose arm is the fractional timing delay);
// every terminal output feeds the rate synchronizer's timing loop, which steers the
// cascade, and every on-time symbol feeds an M-th-power carrier loop, which steers the LO.
// One core serves complex input (front end `Ddc`) and real IF input (front end `Ddcr`).
#pragma once
#include "common/telemetry.hpp"
#include "track/ddc.hpp"
#include "track/lockdet_core.hpp"
#include "track/loop_filter.hpp"
#include "track/ratesync.hpp"

enum { MPSK_RX_PULSE_IANDD = 0, MPSK_RX_PULSE_RRC = 1 };
enum {
  MRX_TLM_LOCK,
  MRX_TLM_CAR_E,
  MRX_TLM_CAR_FREQ,
  MRX_TLM_CAR_NCO,
  MRX_TLM_CAR_LOCKED,
  MRX_TLM_SYM_I,
  MRX_TLM_SYM_Q,
  MRX_TLM_N
};
constexpr size_t MPSK_RX_LOOPS_STATE_SIZE = 360;

struct mpsk_rx_loops {
  ratesync_loop timing;  // Gardner detector; its ctrl is the cascade's rate control
  loop_filter carrier;   // bn_carrier, zeta, t = 1 (per symbol)
  double car_ctrl;       // frequency control passed to the LO, cycles/sample at the LO's rate
  double freq_scale;     // 1 / (2 pi sps_loop)
  double car_e;          // last carrier discriminator value
  double lock;           // carrier lock statistic (exponential average of Re((y/|y|)^M))
  lockdet ld;            // up = lock_thresh, down = 0.8 lock_thresh, 8 up, 32 down
  int32_t m;
  double sps;            // nominal samples per symbol at the input
  double sps_loop;       // sps (complex) or sps / 2 (real: the LO runs at half the rate)
  uint64_t m_out;
  double bn_carrier, bn_agc_ratio, zeta;
  uint64_t nsym;         // symbols since reset
  int64_t lock_time;     // nsym at the first carrier-lock declaration, -1 before
  int32_t differential;
  int32_t have_prev, prev_idx;
  float rot_c, rot_s;    // output rotation, pi/4 for M = 4
  uint32_t car_word;     // nco_freq_word(car_ctrl), kept beside it (derived, not state)
  sn_tlm_attachment<MRX_TLM_N> tlm;
};

struct mpsk_receiver;

// m: 2, 4 or 8. sps: input samples per symbol, any real value >= m_out (real face: > 2 m_out).
// m_out: terminal outputs per symbol, even in 2 .. 8 (0 derives the largest the rate allows).
// pulse: MPSK_RX_PULSE_*; rrc_beta in [0, 1]; rrc_span >= 1 symbols each side.
// bn_carrier, bn_timing >= 0: loop bandwidths per symbol; zeta > 0 (0 derives 1/sqrt(2)).
// lock_thresh: carrier declare threshold (0 derives 0.4999; the drop threshold is 0.8 times it).
// init_norm_freq: carrier (real face: IF centre) in cycles per input sample. differential: 1
// demaps bits differentially. num_phases: matched-bank arms, a power of two >= 2 (0 derives 64).
// agc: non-zero adds gain control with bandwidth bn_agc_ratio * min(bn_carrier, bn_timing),
// 0 < bn_agc_ratio < 1 (0 derives 0.05). Null, with nothing allocated, when a rule fails or
// the front end cannot be built.
mpsk_receiver* mpsk_receiver_create(int m, double sps, uint64_t m_out, int pulse, double rrc_beta, int64_t rrc_span,
                                    double bn_carrier, double zeta, double bn_timing, double lock_thresh,
                                    double init_norm_freq, int differential, uint64_t num_phases, int agc,
                                    double bn_agc_ratio) noexcept;
mpsk_receiver* mpsk_receiver_create_real(int m, double sps, uint64_t m_out, int pulse, double rrc_beta,
                                         int64_t rrc_span, double bn_carrier, double zeta, double bn_timing,
                                         double lock_thresh, double init_norm_freq, int differential,
                                         uint64_t num_phases, int agc, double bn_agc_ratio) noexcept;
// Rates in Hz: m = 2, sps = sample_rate_hz / symbol_rate_hz, init_norm_freq = carrier_freq_hz /
// sample_rate_hz, everything derivable derived. Null unless both rates are positive and
// abs(carrier_freq_hz) < sample_rate_hz / 2.
mpsk_receiver* bpsk_receiver_create(double sample_rate_hz, double symbol_rate_hz, double carrier_freq_hz, int pulse,
                                    double rrc_beta, int64_t rrc_span, double bn_carrier, double bn_timing,
                                    int differential, int agc) noexcept;
void mpsk_receiver_destroy(mpsk_receiver* r) noexcept;

// x is cf32 for a complex receiver and float for a real one (the caller knows which).
size_t mpsk_receiver_steps(mpsk_receiver* r, const void* x, size_t n, cf32* out, size_t cap) noexcept;
size_t mpsk_receiver_bits(mpsk_receiver* r, const void* x, size_t n, uint8_t* out, size_t cap) noexcept;
// Bytes of bits per input sample that one call may need beyond one per sample: 0 when the
// input length is a safe bound (the nominal rate leaves at least a factor two of margin),
// else log2(M) (at most one symbol per input sample).
size_t mpsk_receiver_bits_per_input(const mpsk_receiver* r) noexcept;
// Output room for the bits of an n-sample call: n when that is enough, otherwise the bits of
// every symbol the call can make (at most one per input sample, and while the timing loop
// stays within a factor two of the nominal rate, at most 2n/sps + 2), so that a short block
// that completes a symbol does not cut its bits.
size_t mpsk_receiver_bits_capacity(const mpsk_receiver* r, size_t n) noexcept;
void mpsk_receiver_reset(mpsk_receiver* r) noexcept;
double mpsk_receiver_norm_freq(const mpsk_receiver* r) noexcept;
void mpsk_receiver_set_norm_freq(mpsk_receiver* r, double f) noexcept;
int mpsk_receiver_set_telemetry(mpsk_receiver* r, sn_tlm* tlm, const char* prefix, uint32_t decim) noexcept;
double mpsk_receiver_agc_gain_db(const mpsk_receiver* r) noexcept;
int mpsk_receiver_clipped(const mpsk_receiver* r) noexcept;
double mpsk_rx_agc_bn(double bn_agc_ratio, double bn_carrier, double bn_timing) noexcept;

// Accessors.
int mpsk_receiver_is_real(const mpsk_receiver* r) noexcept;
int mpsk_receiver_m(const mpsk_receiver* r) noexcept;
double mpsk_receiver_sps(const mpsk_receiver* r) noexcept;
uint64_t mpsk_receiver_m_out(const mpsk_receiver* r) noexcept;
double mpsk_receiver_zeta(const mpsk_receiver* r) noexcept;
double mpsk_receiver_bn_agc_ratio(const mpsk_receiver* r) noexcept;
double mpsk_receiver_lock(const mpsk_receiver* r) noexcept;
int mpsk_receiver_locked(const mpsk_receiver* r) noexcept;
int64_t mpsk_receiver_lock_time(const mpsk_receiver* r) noexcept;
double mpsk_receiver_lock_thresh(const mpsk_receiver* r) noexcept;
double mpsk_receiver_lock_drop_thresh(const mpsk_receiver* r) noexcept;
double mpsk_receiver_sync_lock_thresh(const mpsk_receiver* r) noexcept;
double mpsk_receiver_sync_lock_drop_thresh(const mpsk_receiver* r) noexcept;
double mpsk_receiver_timing_rate(const mpsk_receiver* r) noexcept;
uint64_t mpsk_receiver_num_phases(const mpsk_receiver* r) noexcept;
const mpsk_rx_loops* mpsk_receiver_loops(const mpsk_receiver* r) noexcept;

// State: "MPSK" v6 (complex) or "MPSR" v2 (real): the front end's "DDC_" or "DDCR" blob, then
// the loops' "MRXL" v7 blob (360 bytes). The front end is restored first; if the loops' part
// is then refused the front end stays restored (the caller resets).
size_t mpsk_receiver_state_size(const mpsk_receiver* r) noexcept;
void mpsk_receiver_get_state(const mpsk_receiver* r, void* dst) noexcept;
int mpsk_receiver_set_state(mpsk_receiver* r, const void* src) noexcept;
size_t mpsk_rx_loops_state_size(const mpsk_rx_loops* l) noexcept;
void mpsk_rx_loops_get_state(const mpsk_rx_loops* l, void* dst) noexcept;
int mpsk_rx_loops_set_state(mpsk_rx_loops* l, const void* src) noexcept;
