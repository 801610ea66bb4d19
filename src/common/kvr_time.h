// Clocks: the process-wide monotonic and real-time hooks, the wall clock
// and a running average.
#ifndef KVR_COMMON_TIME_H
#define KVR_COMMON_TIME_H

#include <kavri/kavri_typedef.h>

// Wall clock: microseconds since 1970.
kvr_usec_t kvr_now();

// Monotonic clock in microseconds; unaffected by wall-clock steps.
kvr_usec_t kvr_monotonic_now();

// Process-wide hooks; engine creation installs the application's clocks
// here when it supplies them, for every engine of the process.
// Every timer, RTT and pacing computation reads this (default kvr_monotonic_now),
// so a wall-clock step neither fires nor freezes timers.
extern kvr_timestamp_pt kvr_monotonic_timestamp;
// Time that must mean the same across restarts and servers (default kvr_now).
extern kvr_timestamp_pt kvr_realtime_timestamp;

// (ori_time * n + new_time) / (n + 1) with n = ori_time_num, truncated.
kvr_usec_t kvr_update_avg_time(kvr_usec_t new_time, kvr_usec_t ori_time, uint64_t ori_time_num);

#endif
