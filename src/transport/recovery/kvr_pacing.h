// Token-bucket pacer of one send controller: spreads a path's packets over
// time and wakes the path through its PACING timer when the budget is short.
#ifndef KVR_TRANSPORT_RECOVERY_PACING_H
#define KVR_TRANSPORT_RECOVERY_PACING_H

#include <kavri/kavri_typedef.h>

#include <cstdint>

struct kvr_send_ctl_t;

// Ten segments of 1436 bytes: the first burst, and the least any burst is.
inline constexpr uint32_t KVR_PACING_MIN_BURST = 14360;
inline constexpr kvr_usec_t KVR_PACING_BURST_WINDOW = 2000;
inline constexpr kvr_usec_t KVR_PACING_MIN_DELAY = 1000;

struct kvr_pacing_t {
    int pacing_on;
    uint32_t bytes_budget;
    kvr_usec_t last_sent_time;  // last refill, 0 before the first
    kvr_send_ctl_t *ctl_ctx;
    uint32_t pending_budget;  // bytes the last refused packet lacked
};

void kvr_pacing_init(kvr_pacing_t *pacing, int pacing_on, kvr_send_ctl_t *send_ctl);
bool kvr_pacing_is_on(const kvr_pacing_t *pacing);
// Bytes per second.
uint64_t kvr_pacing_rate_calc(const kvr_pacing_t *pacing);
// total_bytes: the packet plus what is already scheduled on the path in this pass.
bool kvr_pacing_can_write(kvr_pacing_t *pacing, uint32_t total_bytes);
void kvr_pacing_on_packet_sent(kvr_pacing_t *pacing, uint32_t bytes);
void kvr_pacing_on_timeout(kvr_pacing_t *pacing);
void kvr_pacing_on_app_limit(kvr_pacing_t *pacing);

#endif
