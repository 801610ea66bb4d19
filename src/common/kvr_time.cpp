#include "src/common/kvr_time.h"

#include <sys/time.h>
#include <time.h>

#include <cstdint>

kvr_timestamp_pt kvr_monotonic_timestamp = kvr_monotonic_now;
kvr_timestamp_pt kvr_realtime_timestamp = kvr_now;

kvr_usec_t kvr_now() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<kvr_usec_t>(tv.tv_sec) * 1000000 + static_cast<kvr_usec_t>(tv.tv_usec);
}

kvr_usec_t kvr_monotonic_now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<kvr_usec_t>(ts.tv_sec) * 1000000 + static_cast<kvr_usec_t>(ts.tv_nsec) / 1000;
}

kvr_usec_t kvr_update_avg_time(kvr_usec_t new_time, kvr_usec_t ori_time, uint64_t ori_time_num) {
    // n + 1 in double: the integer sum would wrap to 0 at the top of the range.
    const double n = static_cast<double>(ori_time_num);
    const double avg = static_cast<double>(ori_time) / (n + 1) * n + static_cast<double>(new_time) / (n + 1);
    // Near the top of the range the double rounds up to 2^64, which the cast cannot take.
    if (avg >= 18446744073709551616.0) {
        return UINT64_MAX;
    }
    return static_cast<kvr_usec_t>(avg);
}
