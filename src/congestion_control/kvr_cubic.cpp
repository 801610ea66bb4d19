#include "src/congestion_control/kvr_cubic.h"

#include <algorithm>
#include <cmath>

#include "src/common/kvr_sat_math.h"
#include "src/common/kvr_time.h"
#include "src/congestion_control/kvr_cong_ctl.h"
#include "src/transport/wire/kvr_packet_out.h"

namespace {

// Multiplicative decrease 718/1024 (about 0.7); fast convergence remembers
// 1742/2048 (about 0.85) of the window when it shrank since the last loss.
constexpr uint64_t CUBIC_BETA = 718;
constexpr unsigned CUBIC_BETA_SHIFT = 10;
constexpr uint64_t CUBIC_FAST_CONV = 1742;
constexpr unsigned CUBIC_FAST_CONV_SHIFT = 11;
// C = 0.4 segments/s^3 is 410 / 2^40 segments per (1/1024 s)^3.
constexpr uint64_t CUBIC_C_SCALED = 410;
constexpr unsigned CUBIC_C_SHIFT = 40;
// 2^40 / (410 * 1436): bytes below the origin to K^3 in (1/1024 s)^3.
constexpr double CUBIC_K_FACTOR = 1867503.0;
constexpr uint64_t CUBIC_SSTHRESH_INIT = 0xFFFFFFFF;
// Distances from K beyond about 4.5 hours give a target no window reaches;
// capping there keeps 410 * offs^3 inside 128 bits.
constexpr uint64_t CUBIC_MAX_OFFS = uint64_t{1} << 24;
constexpr uint64_t USEC_PER_SEC = 1000000;

kvr_cubic_t *cubic_of(void *cong) { return static_cast<kvr_cubic_t *>(cong); }

// Segments the cubic curve lies away from its origin point at offs.
uint64_t cubic_delta_segments(uint64_t offs) {
    __extension__ typedef unsigned __int128 kvr_u128;
    const kvr_u128 o = std::min(offs, CUBIC_MAX_OFFS);
    return static_cast<uint64_t>((CUBIC_C_SCALED * o * o * o) >> CUBIC_C_SHIFT);
}

// The cubic window for an ACK at now, one minimum RTT ahead as the RFC asks.
uint64_t cubic_target(const kvr_cubic_t *cubic, kvr_usec_t now) {
    const kvr_usec_t elapsed = kvr_time_diff(kvr_add_sat(now, cubic->min_rtt), cubic->epoch_start);
    const uint64_t t = kvr_mul_div_sat(elapsed, 1024, USEC_PER_SEC);
    const uint64_t offs = t >= cubic->bic_K ? t - cubic->bic_K : cubic->bic_K - t;
    const uint64_t delta = cubic_delta_segments(offs) * KVR_CC_MSS;
    if (t >= cubic->bic_K) {
        return kvr_add_sat(cubic->bic_origin_point, delta);
    }
    return kvr_sub_sat(cubic->bic_origin_point, delta);
}

size_t kvr_cubic_size() { return sizeof(kvr_cubic_t); }

void kvr_cubic_init(void *cong, kvr_send_ctl_t *, kvr_cc_params_t cc_params) {
    kvr_cubic_t *cubic = cubic_of(cong);
    cubic->init_cwnd = KVR_CC_INIT_CWND;
    cubic->min_cwnd = static_cast<uint32_t>(KVR_CC_MIN_CWND);
    if (cc_params.customize_on != 0) {
        cubic->init_cwnd = kvr_cc_window_from_segments(cc_params.init_cwnd, KVR_CC_MIN_CWND, KVR_CC_MAX_INIT_CWND,
                                                       KVR_CC_INIT_CWND);
        cubic->min_cwnd = static_cast<uint32_t>(
            kvr_cc_window_from_segments(cc_params.min_cwnd, KVR_CC_MIN_CWND, KVR_CC_MAX_MIN_CWND,
                                        KVR_CC_MIN_CWND));
    }
    cubic->cwnd = cubic->tcp_cwnd = cubic->last_max_cwnd = cubic->init_cwnd;
    cubic->tcp_cwnd_cnt = 0;
    cubic->ssthresh = CUBIC_SSTHRESH_INIT;
    cubic->bic_origin_point = 0;
    cubic->bic_K = 0;
    cubic->epoch_start = 0;
    cubic->min_rtt = 0;
    cubic->congestion_recovery_start_time = 0;
}

void kvr_cubic_on_lost(void *cong, kvr_usec_t lost_sent_time) {
    kvr_cubic_t *cubic = cubic_of(cong);
    cubic->tcp_cwnd_cnt = 0;
    // One reduction per recovery period: later losses of packets sent before
    // it belong to the same congestion event.
    if (cubic->congestion_recovery_start_time >= lost_sent_time) {
        return;
    }
    cubic->congestion_recovery_start_time = kvr_monotonic_timestamp();
    cubic->epoch_start = 0;
    if (cubic->cwnd < cubic->last_max_cwnd) {
        cubic->last_max_cwnd = (cubic->cwnd * CUBIC_FAST_CONV) >> CUBIC_FAST_CONV_SHIFT;
    } else {
        cubic->last_max_cwnd = cubic->cwnd;
    }
    cubic->ssthresh = (cubic->cwnd * CUBIC_BETA) >> CUBIC_BETA_SHIFT;
    cubic->cwnd = cubic->tcp_cwnd = std::max<uint64_t>(cubic->ssthresh, cubic->min_cwnd);
}

void kvr_cubic_on_ack(void *cong, kvr_packet_out_t *packet_out, kvr_usec_t now) {
    kvr_cubic_t *cubic = cubic_of(cong);
    const kvr_usec_t sent_time = packet_out->po_sent_time;
    // A clock that stepped back gives no sample rather than a huge one.
    if (now >= sent_time) {
        const kvr_usec_t sample = now - sent_time;
        if (cubic->min_rtt == 0 || sample < cubic->min_rtt) {
            cubic->min_rtt = sample;
        }
    }

    if (sent_time <= cubic->congestion_recovery_start_time) {
        return;
    }

    const uint64_t acked = packet_out->po_used_size;
    if (cubic->cwnd < cubic->ssthresh) {
        cubic->cwnd = kvr_add_sat(cubic->cwnd, acked);
        cubic->tcp_cwnd = kvr_add_sat(cubic->tcp_cwnd, acked);
        return;
    }

    // Reno grows one segment per window acknowledged.
    cubic->tcp_cwnd_cnt += acked;
    if (cubic->tcp_cwnd_cnt >= cubic->tcp_cwnd) {
        cubic->tcp_cwnd = kvr_add_sat(cubic->tcp_cwnd, KVR_CC_MSS);
        cubic->tcp_cwnd_cnt = 0;
    }

    if (cubic->epoch_start == 0) {
        cubic->epoch_start = now;
        if (cubic->cwnd < cubic->last_max_cwnd) {
            const double k3 = static_cast<double>(cubic->last_max_cwnd - cubic->cwnd) * CUBIC_K_FACTOR;
            cubic->bic_K = static_cast<uint64_t>(std::cbrt(k3));
            cubic->bic_origin_point = cubic->last_max_cwnd;
        } else {
            cubic->bic_K = 0;
            cubic->bic_origin_point = cubic->cwnd;
        }
    }

    // At most half a segment of growth per acknowledged segment, never below
    // the Reno estimate.
    const uint64_t target = cubic_target(cubic, now);
    const uint64_t capped = std::min(target, kvr_add_sat(cubic->cwnd, acked / 2));
    cubic->cwnd = std::max(capped, cubic->tcp_cwnd);
    if (cubic->cwnd == 0) {
        cubic->cwnd = cubic->init_cwnd;
    }
}

uint64_t kvr_cubic_get_cwnd(void *cong) { return cubic_of(cong)->cwnd; }

// Persistent congestion: back to the minimum window, slow start up to the
// threshold of the last loss.
void kvr_cubic_reset_cwnd(void *cong) {
    kvr_cubic_t *cubic = cubic_of(cong);
    cubic->epoch_start = 0;
    cubic->cwnd = cubic->tcp_cwnd = cubic->last_max_cwnd = cubic->min_cwnd;
    cubic->congestion_recovery_start_time = 0;
}

int kvr_cubic_in_slow_start(void *cong) { return cubic_of(cong)->cwnd < cubic_of(cong)->ssthresh ? 1 : 0; }

int kvr_cubic_in_recovery(void *) { return 0; }

void kvr_cubic_restart_from_idle(void *, uint64_t) {}

}  // namespace

const kvr_cong_ctrl_callback_t kvr_cubic_cb = {
    .kvr_cong_ctl_size = kvr_cubic_size,
    .kvr_cong_ctl_init = kvr_cubic_init,
    .kvr_cong_ctl_on_lost = kvr_cubic_on_lost,
    .kvr_cong_ctl_on_ack = kvr_cubic_on_ack,
    .kvr_cong_ctl_get_cwnd = kvr_cubic_get_cwnd,
    .kvr_cong_ctl_reset_cwnd = kvr_cubic_reset_cwnd,
    .kvr_cong_ctl_in_slow_start = kvr_cubic_in_slow_start,
    .kvr_cong_ctl_in_recovery = kvr_cubic_in_recovery,
    .kvr_cong_ctl_restart_from_idle = kvr_cubic_restart_from_idle,
    .kvr_cong_ctl_on_ack_multiple_pkts = nullptr,
    .kvr_cong_ctl_init_bbr = nullptr,
    .kvr_cong_ctl_get_pacing_rate = nullptr,
    .kvr_cong_ctl_get_bandwidth_estimate = nullptr,
    .kvr_cong_ctl_info_cb = nullptr,
};
