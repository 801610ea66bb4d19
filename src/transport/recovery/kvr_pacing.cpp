#include "src/transport/recovery/kvr_pacing.h"

#include "src/common/kvr_log.h"
#include "src/common/kvr_sat_math.h"
#include "src/common/kvr_time.h"
#include "src/transport/conn/kvr_conn.h"
#include "src/transport/recovery/kvr_send_ctl.h"

namespace {

// Two segments of 1436 bytes per round trip, the floor of a window rate.
constexpr uint64_t KVR_PACING_FLOOR_BYTES = 2 * 1436;
constexpr uint64_t USEC_PER_SEC = 1000000;

kvr_log_t *pacing_log(const kvr_pacing_t *pacing) { return pacing->ctl_ctx->ctl_conn->log; }

kvr_timer_manager_t *pacing_timers(const kvr_pacing_t *pacing) { return &pacing->ctl_ctx->path_timer_manager; }

uint32_t max_burst_size(uint64_t rate) {
    const uint64_t burst = kvr_mul_div_sat(rate, KVR_PACING_BURST_WINDOW, USEC_PER_SEC);
    return burst > KVR_PACING_MIN_BURST ? kvr_clamp_u32(burst) : KVR_PACING_MIN_BURST;
}

// The budget as of now: what was left plus what the rate earned since the
// last refill, never above one burst.
uint32_t calc_budget(const kvr_pacing_t *pacing, kvr_usec_t now) {
    const uint64_t rate = kvr_pacing_rate_calc(pacing);
    const uint32_t burst = max_burst_size(rate);
    if (pacing->last_sent_time == 0) {
        return burst;
    }
    const uint64_t earned = kvr_mul_div_sat(kvr_time_diff(now, pacing->last_sent_time), rate, USEC_PER_SEC);
    const uint64_t budget = kvr_add_sat(pacing->bytes_budget, earned);
    return budget < burst ? static_cast<uint32_t>(budget) : burst;
}

// How long the missing bytes take at the current rate, at least the minimum
// delay. A rate of 0 (possible from a controller) earns nothing, so the
// packet waits the minimum delay and the timer's expiry releases it.
kvr_usec_t time_until_send(const kvr_pacing_t *pacing, uint64_t missing) {
    const uint64_t rate = kvr_pacing_rate_calc(pacing);
    const kvr_usec_t delay = rate != 0 ? kvr_mul_div_sat(missing, USEC_PER_SEC, rate) : 0;
    return delay > KVR_PACING_MIN_DELAY ? delay : KVR_PACING_MIN_DELAY;
}

}  // namespace

void kvr_pacing_init(kvr_pacing_t *pacing, int pacing_on, kvr_send_ctl_t *send_ctl) {
    const kvr_cong_ctrl_callback_t *cb = send_ctl->ctl_cong_callback;
    pacing->ctl_ctx = send_ctl;
    pacing->bytes_budget = KVR_PACING_MIN_BURST;
    pacing->last_sent_time = 0;
    pacing->pending_budget = 0;
    // Rate-sample controllers rely on pacing to probe bandwidth.
    pacing->pacing_on = (cb != nullptr && cb->kvr_cong_ctl_on_ack_multiple_pkts != nullptr) ? 1 : pacing_on;
}

bool kvr_pacing_is_on(const kvr_pacing_t *pacing) { return pacing->pacing_on != 0; }

uint64_t kvr_pacing_rate_calc(const kvr_pacing_t *pacing) {
    const kvr_send_ctl_t *send_ctl = pacing->ctl_ctx;
    const kvr_cong_ctrl_callback_t *cb = send_ctl->ctl_cong_callback;
    if (cb != nullptr && cb->kvr_cong_ctl_get_pacing_rate != nullptr) {
        return cb->kvr_cong_ctl_get_pacing_rate(send_ctl->ctl_cong);
    }

    kvr_usec_t srtt = send_ctl->ctl_srtt;
    if (srtt == 0) {
        srtt = send_ctl->ctl_conn->conn_settings.initial_rtt;
    }
    if (srtt == 0) {
        srtt = KVR_DEFAULT_INITIAL_RTT;
    }
    const uint64_t cwnd = kvr_send_ctl_get_cwnd(send_ctl);
    uint64_t rate = kvr_mul_div_sat(cwnd, USEC_PER_SEC, srtt);
    if (rate == 0) {
        kvr_log(pacing_log(pacing), KVR_LOG_ERROR, "|pacing_rate zero|cwnd:%ui|srtt:%ui|", cwnd, srtt);
        rate = kvr_mul_div_sat(KVR_PACING_FLOOR_BYTES, USEC_PER_SEC, srtt);
    }

    const bool slow_start = cb != nullptr && cb->kvr_cong_ctl_in_slow_start != nullptr &&
                            cb->kvr_cong_ctl_in_slow_start(send_ctl->ctl_cong) != 0;
    return slow_start ? kvr_mul_div_sat(rate, 2, 1) : kvr_mul_div_sat(rate, 12, 10);
}

uint64_t kvr_send_ctl_get_pacing_rate(kvr_send_ctl_t *send_ctl) { return kvr_pacing_rate_calc(&send_ctl->ctl_pacing); }

bool kvr_pacing_can_write(kvr_pacing_t *pacing, uint32_t total_bytes) {
    kvr_timer_manager_t *timers = pacing_timers(pacing);
    if (kvr_timer_is_set(timers, KVR_TIMER_PACING)) {
        kvr_log(pacing_log(pacing), KVR_LOG_DEBUG, "|waiting for pacing timer to expire!|");
        return false;
    }
    if (pacing->bytes_budget >= total_bytes) {
        kvr_log(pacing_log(pacing), KVR_LOG_DEBUG, "|pacing_delay:%ui|", uint64_t{0});
        return true;
    }

    // The budget is refilled when the timer fires, not here.
    const uint32_t missing = total_bytes - pacing->bytes_budget;
    const kvr_usec_t delay = time_until_send(pacing, missing);
    pacing->pending_budget = missing;
    kvr_log(pacing_log(pacing), KVR_LOG_DEBUG, "|pacing_delay:%ui|", delay);
    kvr_timer_set(timers, KVR_TIMER_PACING, kvr_monotonic_timestamp(), delay);
    kvr_log(pacing_log(pacing), KVR_LOG_DEBUG, "|PACING timer update|delay:%ui|", delay);
    return false;
}

void kvr_pacing_on_packet_sent(kvr_pacing_t *pacing, uint32_t bytes) {
    const kvr_usec_t now = kvr_monotonic_timestamp();
    const uint32_t budget = calc_budget(pacing, now);
    pacing->bytes_budget = kvr_sub_sat(budget, bytes);
    pacing->last_sent_time = now;
}

void kvr_pacing_on_timeout(kvr_pacing_t *pacing) {
    const kvr_usec_t now = kvr_monotonic_timestamp();
    const uint32_t refilled = calc_budget(pacing, now);
    // The refused packet gets at least the bytes it lacked.
    const uint32_t owed = kvr_clamp_u32(uint64_t{pacing->pending_budget} + pacing->bytes_budget);
    pacing->bytes_budget = owed > refilled ? owed : refilled;
    pacing->pending_budget = 0;
    pacing->last_sent_time = now;
}

void kvr_pacing_on_app_limit(kvr_pacing_t *pacing) {
    pacing->bytes_budget = KVR_PACING_MIN_BURST;
    pacing->last_sent_time = kvr_monotonic_timestamp();
}
