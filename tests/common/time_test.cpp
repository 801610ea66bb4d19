/*
 * Checks the clock hooks, which are process-wide function pointers, and a running average. The
 * default hooks are compared with direct clock_gettime reads taken just before and after the call.
 * One test puts a fake clock in both hooks and has to restore the saved pointers, because later
 * tests in the process call through the same ones.
 */
#include "src/common/kvr_time.h"

#include <gtest/gtest.h>
#include <sys/time.h>
#include <time.h>

#include <cstdint>

namespace {

// Drops the part below a microsecond, so 1999 ns counts as 1.
kvr_usec_t clock_usec(clockid_t id) {
    struct timespec ts;
    clock_gettime(id, &ts);
    return static_cast<kvr_usec_t>(ts.tv_sec) * 1000000 + static_cast<kvr_usec_t>(ts.tv_nsec) / 1000;
}

// The default timer clock is CLOCK_MONOTONIC, not the wall clock, so a
// wall-clock step cannot fire or freeze timers.
TEST(Clock, DefaultMonotonicHookReadsTheMonotonicClock) {
    ASSERT_EQ(kvr_monotonic_timestamp, &kvr_monotonic_now);
    const kvr_usec_t before = clock_usec(CLOCK_MONOTONIC);
    const kvr_usec_t t = kvr_monotonic_timestamp();
    const kvr_usec_t after = clock_usec(CLOCK_MONOTONIC);
    EXPECT_LE(before, t);
    EXPECT_LE(t, after);

    kvr_usec_t prev = kvr_monotonic_timestamp();
    for (int i = 0; i < 10000; i++) {
        const kvr_usec_t now = kvr_monotonic_timestamp();
        ASSERT_GE(now, prev);
        prev = now;
    }
}

TEST(Clock, WallClockAndDefaultRealtimeHook) {
    ASSERT_EQ(kvr_realtime_timestamp, &kvr_now);
    const kvr_usec_t before = clock_usec(CLOCK_REALTIME);
    const kvr_usec_t t = kvr_realtime_timestamp();
    const kvr_usec_t after = clock_usec(CLOCK_REALTIME);
    // Compared in whole milliseconds, with one to spare at the top, so small rounding differences
    // do not fail the test. A wall-clock step between the reads still could.
    EXPECT_LE(before / 1000, t / 1000);
    EXPECT_LE(t / 1000, after / 1000 + 1);
}

kvr_usec_t g_fake_now = 0;
kvr_usec_t fake_clock() { return g_fake_now; }

// What an engine installs replaces the clock for every reader in the process.
TEST(Clock, HooksAreReplaceable) {
    const kvr_timestamp_pt saved_mono = kvr_monotonic_timestamp;
    const kvr_timestamp_pt saved_real = kvr_realtime_timestamp;
    kvr_monotonic_timestamp = fake_clock;
    kvr_realtime_timestamp = fake_clock;
    g_fake_now = 123456789;
    EXPECT_EQ(kvr_monotonic_timestamp(), 123456789u);
    EXPECT_EQ(kvr_realtime_timestamp(), 123456789u);
    kvr_monotonic_timestamp = saved_mono;
    kvr_realtime_timestamp = saved_real;
    EXPECT_NE(kvr_monotonic_timestamp(), 123456789u);
}

TEST(Clock, RunningAverage) {
    // The expected value is (ori_time * n + new_time) / (n + 1), truncated: (100 * 9 + 1000) / 10
    // = 190. With n at UINT64_MAX, n + 1 would wrap to 0 in 64-bit integers, so those rows rule
    // out dividing by such a sum.
    const struct {
        kvr_usec_t new_time;
        kvr_usec_t ori_time;
        uint64_t n;
        kvr_usec_t expected;
    } cases[] = {
        {500, 0, 0, 500},          // the first sample is the average
        {200, 100, 1, 150},
        {101, 100, 1, 100},        // truncated
        {0, 100, 3, 75},
        {1000, 100, 9, 190},
        {UINT64_MAX, UINT64_MAX, 1, UINT64_MAX},  // rounds to 2^64 in double: saturates
        {0, 1000, UINT64_MAX, 1000},
        {7, 7, UINT64_MAX, 7},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(kvr_update_avg_time(c.new_time, c.ori_time, c.n), c.expected)
            << c.new_time << " " << c.ori_time << " " << c.n;
    }
}

}  // namespace
