// New Reno (RFC 9002, section 7) in bytes.
#ifndef KVR_CONGESTION_CONTROL_NEW_RENO_H
#define KVR_CONGESTION_CONTROL_NEW_RENO_H

#include <kavri/kavri.h>

#include <cstdint>

struct kvr_new_reno_t {
    uint32_t reno_congestion_window;
    uint32_t reno_ssthresh;
    kvr_usec_t reno_recovery_start_time;
    kvr_bool_t reno_in_recovery;
    kvr_send_ctl_t *ctl_ctx;  // read for the path's cwnd-limited state
};

#endif
