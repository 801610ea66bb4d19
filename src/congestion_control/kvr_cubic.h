// Cubic (RFC 9438) in bytes with integer arithmetic; the default controller.
// Time inside the cubic function counts in 1/1024 seconds.
#ifndef KVR_CONGESTION_CONTROL_CUBIC_H
#define KVR_CONGESTION_CONTROL_CUBIC_H

#include <kavri/kavri.h>

#include <cstdint>

struct kvr_cubic_t {
    uint32_t min_cwnd;
    uint64_t init_cwnd;
    uint64_t cwnd;
    uint64_t tcp_cwnd;  // the Reno-friendly estimate
    uint64_t tcp_cwnd_cnt;
    uint64_t last_max_cwnd;
    uint64_t ssthresh;
    uint64_t bic_origin_point;
    uint64_t bic_K;  // 1/1024 s from the epoch start to the origin point
    kvr_usec_t epoch_start;
    kvr_usec_t min_rtt;  // 0: no sample yet
    kvr_usec_t congestion_recovery_start_time;
};

#endif
