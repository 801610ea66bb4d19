#include "src/congestion_control/kvr_new_reno.h"

#include <algorithm>

#include "src/common/kvr_sat_math.h"
#include "src/common/kvr_time.h"
#include "src/congestion_control/kvr_cong_ctl.h"
#include "src/transport/wire/kvr_packet_out.h"
#include "src/transport/recovery/kvr_send_ctl.h"

namespace {

// Two segments: the floor after a loss and after persistent congestion.
constexpr uint32_t RENO_MIN_WINDOW = 2 * KVR_CC_MSS;
constexpr uint32_t RENO_SSTHRESH_INIT = 0xFFFFFFFF;
constexpr float RENO_LOSS_REDUCTION = 0.5f;

kvr_new_reno_t *reno_of(void *cong) { return static_cast<kvr_new_reno_t *>(cong); }

bool reno_in_slow_start(const kvr_new_reno_t *reno) { return reno->reno_congestion_window < reno->reno_ssthresh; }

// The send controller's cwnd-limited test, made from this controller's own
// window: in slow start the window must not already be twice the most ever
// in flight; afterwards the path must have been held back by the window.
// Growing an unused window would let it burst far past what the path took.
bool reno_path_cwnd_limited(const kvr_new_reno_t *reno) {
    const kvr_send_ctl_t *ctl = reno->ctl_ctx;
    if (reno_in_slow_start(reno)) {
        return reno->reno_congestion_window < 2 * uint64_t{ctl->ctl_max_bytes_in_flight};
    }
    return ctl->ctl_is_cwnd_limited != 0;
}

size_t kvr_reno_size() { return sizeof(kvr_new_reno_t); }

void kvr_reno_init(void *cong, kvr_send_ctl_t *send_ctl, kvr_cc_params_t cc_params) {
    kvr_new_reno_t *reno = reno_of(cong);
    uint64_t window = KVR_CC_INIT_CWND;
    if (cc_params.customize_on != 0) {
        window = kvr_cc_window_from_segments(cc_params.init_cwnd, KVR_CC_MIN_CWND, KVR_CC_MAX_INIT_CWND, window);
    }
    reno->reno_congestion_window = static_cast<uint32_t>(window);
    reno->reno_ssthresh = RENO_SSTHRESH_INIT;
    reno->reno_recovery_start_time = 0;
    reno->reno_in_recovery = 0;
    reno->ctl_ctx = send_ctl;
}

void kvr_reno_on_lost(void *cong, kvr_usec_t lost_sent_time) {
    kvr_new_reno_t *reno = reno_of(cong);
    // Packets sent before the current recovery began are part of its event.
    if (reno->reno_recovery_start_time >= lost_sent_time) {
        return;
    }
    reno->reno_recovery_start_time = kvr_monotonic_timestamp();
    reno->reno_in_recovery = 1;
    reno->reno_ssthresh =
        static_cast<uint32_t>(static_cast<float>(reno->reno_congestion_window) * RENO_LOSS_REDUCTION);
    reno->reno_congestion_window = std::max(reno->reno_ssthresh, RENO_MIN_WINDOW);
}

void kvr_reno_on_ack(void *cong, kvr_packet_out_t *packet_out, kvr_usec_t) {
    kvr_new_reno_t *reno = reno_of(cong);
    if (packet_out->po_sent_time <= reno->reno_recovery_start_time) {
        return;
    }
    // A packet sent after recovery began is acknowledged: recovery is over.
    reno->reno_in_recovery = 0;
    if (!reno_path_cwnd_limited(reno)) {
        return;
    }
    const uint64_t acked = packet_out->po_used_size;
    const uint64_t window = reno->reno_congestion_window;
    const uint64_t growth = reno_in_slow_start(reno) ? acked : kvr_mul_div_sat(acked, KVR_CC_MSS, window);
    // The window is 32-bit; it stops at the top instead of wrapping.
    reno->reno_congestion_window = kvr_clamp_u32(kvr_add_sat(window, growth));
}

uint64_t kvr_reno_get_cwnd(void *cong) { return reno_of(cong)->reno_congestion_window; }

void kvr_reno_reset_cwnd(void *cong) {
    kvr_new_reno_t *reno = reno_of(cong);
    reno->reno_congestion_window = RENO_MIN_WINDOW;
    reno->reno_recovery_start_time = 0;
    reno->reno_in_recovery = 0;
}

int kvr_reno_in_slow_start(void *cong) { return reno_in_slow_start(reno_of(cong)) ? 1 : 0; }

int kvr_reno_in_recovery(void *cong) { return reno_of(cong)->reno_in_recovery != 0 ? 1 : 0; }

void kvr_reno_restart_from_idle(void *, uint64_t) {}

}  // namespace

const kvr_cong_ctrl_callback_t kvr_reno_cb = {
    .kvr_cong_ctl_size = kvr_reno_size,
    .kvr_cong_ctl_init = kvr_reno_init,
    .kvr_cong_ctl_on_lost = kvr_reno_on_lost,
    .kvr_cong_ctl_on_ack = kvr_reno_on_ack,
    .kvr_cong_ctl_get_cwnd = kvr_reno_get_cwnd,
    .kvr_cong_ctl_reset_cwnd = kvr_reno_reset_cwnd,
    .kvr_cong_ctl_in_slow_start = kvr_reno_in_slow_start,
    .kvr_cong_ctl_in_recovery = kvr_reno_in_recovery,
    .kvr_cong_ctl_restart_from_idle = kvr_reno_restart_from_idle,
    .kvr_cong_ctl_on_ack_multiple_pkts = nullptr,
    .kvr_cong_ctl_init_bbr = nullptr,
    .kvr_cong_ctl_get_pacing_rate = nullptr,
    .kvr_cong_ctl_get_bandwidth_estimate = nullptr,
    .kvr_cong_ctl_info_cb = nullptr,
};
