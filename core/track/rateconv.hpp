// Rate-converter cascade: takes a cf32 stream down to m_out outputs per symbol and ends in a
// matched filter whose fractional timing is steered through a control port. A planner splits
// the overall ratio into cheap integer decimation (one CIC, or one or two halfbands) and one
// polyphase resampler stage carrying an integrate-and-dump or root-raised-cosine bank (with
// the CIC droop folded in); an optional gain control sits before that terminal stage. Pushed
// one input at a time. The core of the rate synchronizer and the receivers' down-converters.
#pragma once
#include "common/resamp.hpp"
#include "common/telemetry.hpp"
#include "track/agc.hpp"
#include "track/cic.hpp"
#include "track/hbdc.hpp"

enum { RC_STAGE_HALFBAND = 0, RC_STAGE_CIC = 1, RC_STAGE_RESAMP = 2 };
constexpr int RC_MAX_STAGES = 3;
constexpr uint32_t RC_CIC_MAX_R = 2048;

// One planned stage: kind, CIC decimation R, resampler ratio, compensation flag.
struct rc_plan_stage {
  int kind;
  uint32_t R;
  double ratio;
  int comp;
};

// The cascade's shape, fixed at creation, so that a push runs its stages without a loop.
enum { RC_SHAPE_NONE = 0, RC_SHAPE_ONE, RC_SHAPE_CIC, RC_SHAPE_HB1, RC_SHAPE_HB2 };

// Visible here only so that the per-sample push can be inlined into its callers' loops.
struct alignas(64) RateConverter {  // on cache lines of its own (no false sharing)
  double ratio = 0;
  int compensate = 0;
  int nstages = 0;
  int kind[RC_MAX_STAGES] = {};
  void* stage[RC_MAX_STAGES] = {};
  int pulse = 0;
  double rrc_beta = 0;
  uint64_t rrc_span = 0;
  double m_out = 0;
  uint64_t num_phases = 0;
  agc* gc = nullptr;
  double sps_in = 0, u = 0, ref_db = 0;
  double agc_bn = 0, agc_alpha = 0;
  sn_tlm* tlm = nullptr;
  char prefix[32] = "agc";
  uint32_t decim = 1;
  // The stages again, typed (views of stage[], not owned)
  int shape = RC_SHAPE_NONE;
  cic* cic0 = nullptr;
  hbdc* hb0 = nullptr;
  hbdc* hb1 = nullptr;
  resamp* term = nullptr;

  ~RateConverter();
};

// ratio: overall outputs per input (> 0); compensate: fold CIC droop compensation into the
// terminal bank; pulse: RESAMP_PULSE_IANDD or RESAMP_PULSE_RRC; rrc_beta in [0, 1]; rrc_span
// != 0 (symbols each side); m_out > 0 outputs per symbol; num_phases a power of two >= 2.
// Null on invalid parameters, on a bank too large to build, or when memory is short.
RateConverter* RateConverter_create_matched(double ratio, int compensate, int pulse, double rrc_beta,
                                            uint64_t rrc_span, double m_out, uint64_t num_phases) noexcept;
void RateConverter_destroy(RateConverter* c) noexcept;
// Resets every stage and the gain control; plan, banks and gain-control configuration kept.
void RateConverter_reset(RateConverter* c) noexcept;
// One input, ctrl added to the terminal ratio; returns terminal outputs written (<= cap).
__attribute__((always_inline)) inline size_t RateConverter_push(RateConverter* c, cf32 x, double ctrl, cf32* y,
                                                             size_t cap) noexcept {
  if (cap == 0 || !y) return 0;
  cf32 o;
  switch (c->shape) {
    case RC_SHAPE_ONE: break;
    case RC_SHAPE_CIC:
      if (!cic_step(c->cic0, x, &o)) return 0;
      x = o;
      break;
    case RC_SHAPE_HB1:
      if (!hbdc_step(c->hb0, x, &o)) return 0;
      x = o;
      break;
    case RC_SHAPE_HB2:
      if (!hbdc_step(c->hb0, x, &o)) return 0;
      if (!hbdc_step(c->hb1, o, &x)) return 0;
      break;
    default: return 0;  // no stages
  }
  if (c->gc) x = agc_apply(c->gc, x);
  return resamp_push(c->term, x, ctrl, y, cap);
}
int RateConverter_clipped(const RateConverter* c) noexcept;  // 1 if a CIC stage clipped
// Gain control before the terminal stage with bandwidth bn_sym per symbol; replaces any
// earlier one. 0, or -4 (bad parameters: nothing changed; no positive sps_in: the old gain
// control is gone).
int RateConverter_enable_agc(RateConverter* c, double bn_sym, double alpha) noexcept;
// Remembers the context (null detaches), prefix (null: "agc") and decim for the gain control,
// now and for one enabled later; 0, or the gain control's -4.
int RateConverter_set_telemetry(RateConverter* c, sn_tlm* tlm, const char* prefix, uint32_t decim) noexcept;

// State: "RCVT" v2: the stage blobs in stage order, then the gain control's if any. A stage
// that rejects its part leaves the stages before it restored (the caller resets).
size_t RateConverter_state_size(const RateConverter* c) noexcept;
void RateConverter_get_state(const RateConverter* c, void* dst) noexcept;
int RateConverter_set_state(RateConverter* c, const void* src) noexcept;

// Accessors.
int RateConverter_num_stages(const RateConverter* c) noexcept;
int RateConverter_stage_kind(const RateConverter* c, int i) noexcept;  // -1 when out of range
uint32_t RateConverter_stage_R(const RateConverter* c, int i) noexcept;   // CIC decimation, else 0
resamp* RateConverter_terminal(const RateConverter* c) noexcept;  // last stage if a resampler
int RateConverter_pulse(const RateConverter* c) noexcept;
double RateConverter_rrc_beta(const RateConverter* c) noexcept;
uint64_t RateConverter_rrc_span(const RateConverter* c) noexcept;
double RateConverter_sps_in(const RateConverter* c) noexcept;
double RateConverter_pulse_energy(const RateConverter* c) noexcept;
double RateConverter_ref_db(const RateConverter* c) noexcept;
agc* RateConverter_agc(const RateConverter* c) noexcept;  // null without gain control

// The planner alone: fills up to RC_MAX_STAGES stages for ratio (> 0) and returns the count.
int RateConverter_plan(double ratio, rc_plan_stage* out) noexcept;
