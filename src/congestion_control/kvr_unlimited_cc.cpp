/*
 * Plugs a congestion controller with a constant window into the callback table: acks, losses,
 * resets and idle restarts change nothing, and the window reads as UINT64_MAX at every call.
 */
#include "src/congestion_control/kvr_unlimited_cc.h"

namespace {

// Zero bytes of state, so the hooks ignore the controller pointer they are given and none may read
// through it.
size_t kvr_unlimited_cc_size() { return 0; }

void kvr_unlimited_cc_init(void *, kvr_send_ctl_t *, kvr_cc_params_t) {}

void kvr_unlimited_cc_on_lost(void *, kvr_usec_t) {}

void kvr_unlimited_cc_on_ack(void *, kvr_packet_out_t *, kvr_usec_t) {}

// Every product of this window (pacing rate, bandwidth estimate) must
// saturate rather than wrap.
uint64_t kvr_unlimited_cc_get_cwnd(void *) { return KVR_UNLIMITED_CWND; }

void kvr_unlimited_cc_reset_cwnd(void *) {}

int kvr_unlimited_cc_in_slow_start(void *) { return 0; }

int kvr_unlimited_cc_in_recovery(void *) { return 0; }

void kvr_unlimited_cc_restart_from_idle(void *, uint64_t) {}

}  // namespace

// The null entries have no implementation here, so code using this table must test them before
// calling.
const kvr_cong_ctrl_callback_t kvr_unlimited_cc_cb = {
    .kvr_cong_ctl_size = kvr_unlimited_cc_size,
    .kvr_cong_ctl_init = kvr_unlimited_cc_init,
    .kvr_cong_ctl_on_lost = kvr_unlimited_cc_on_lost,
    .kvr_cong_ctl_on_ack = kvr_unlimited_cc_on_ack,
    .kvr_cong_ctl_get_cwnd = kvr_unlimited_cc_get_cwnd,
    .kvr_cong_ctl_reset_cwnd = kvr_unlimited_cc_reset_cwnd,
    .kvr_cong_ctl_in_slow_start = kvr_unlimited_cc_in_slow_start,
    .kvr_cong_ctl_in_recovery = kvr_unlimited_cc_in_recovery,
    .kvr_cong_ctl_restart_from_idle = kvr_unlimited_cc_restart_from_idle,
    .kvr_cong_ctl_on_ack_multiple_pkts = nullptr,
    .kvr_cong_ctl_init_bbr = nullptr,
    .kvr_cong_ctl_get_pacing_rate = nullptr,
    .kvr_cong_ctl_get_bandwidth_estimate = nullptr,
    .kvr_cong_ctl_info_cb = nullptr,
};
