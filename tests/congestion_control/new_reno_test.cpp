/*
 * Drives the New Reno table through cc_harness and checks window, threshold and recovery state
 * after each event. Every reno_harness owns a send controller, and the tests write its
 * bytes-in-flight peak and cwnd-limited flag before an ACK because they decide whether that ACK
 * may grow the window. The clock is set with at() before an event is delivered, since the time of
 * a loss becomes the start of recovery. One test replays a script on a single controller; others
 * write the window directly to reach extreme values.
 */
#include "src/congestion_control/kvr_new_reno.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "src/transport/recovery/kvr_send_ctl.h"
#include "tests/congestion_control/cc_harness.h"

namespace {

constexpr kvr_usec_t MS = 1000;

// New Reno reads the path's cwnd-limited state from its send controller.
struct reno_harness {
    // Must stay declared before h: members are initialised in declaration order, and h's
    // initialiser takes the pointer from ctl. It is also destroyed after h, so the pointer held by
    // the controller outlives its use.
    std::unique_ptr<kvr_send_ctl_t> ctl = std::make_unique<kvr_send_ctl_t>();
    cc_harness h;
    const kvr_usec_t base = h.now();

    explicit reno_harness(kvr_cc_params_t params = {}) : h(&kvr_reno_cb, params, ctl.get()) {}
    kvr_new_reno_t *st() { return h.as<kvr_new_reno_t>(); }
};

TEST(NewReno, InitialWindowFromParams) {
    struct Case {
        uint32_t customize_on, init_segments;
        uint32_t window;
    };
    // Counts are in segments of 1436 bytes, so 20 gives 28720. 4 and 100 are accepted, while 0, 3
    // and 200 fall back to ten segments, 14360.
    const Case cases[] = {
        {0, 20, 14360}, {1, 20, 28720}, {1, 4, 5744}, {1, 100, 143600}, {1, 200, 14360}, {1, 3, 14360},
        {1, 0, 14360},
        // Wraps to 9620 in 32 bits.
        {1, 2990931, 14360},
    };
    for (const Case &c : cases) {
        kvr_cc_params_t p{};
        p.customize_on = c.customize_on;
        p.init_cwnd = c.init_segments;
        reno_harness r(p);
        SCOPED_TRACE(c.init_segments);
        EXPECT_EQ(r.h.cwnd(), c.window);
        EXPECT_EQ(r.st()->reno_ssthresh, 0xFFFFFFFFu);
        // The controller keeps the pointer itself, so later writes through r.ctl are what it
        // reads.
        EXPECT_EQ(r.st()->ctl_ctx, r.ctl.get());
        EXPECT_TRUE(r.h.in_slow_start());
        EXPECT_FALSE(r.h.in_recovery());
    }
}

// RFC 9002 section 7 step by step; times are milliseconds after the start.
TEST(NewReno, TraceSlowStartRecoveryAvoidanceAndReset) {
    enum Op { ACK, LOST, RESET, IDLE };
    struct Step {
        const char *what;
        Op op;
        kvr_usec_t now_ms, sent_ms;
        uint32_t size;
        uint32_t max_inflight;  // most bytes ever in flight on the path
        uint8_t cwnd_limited;   // the path's flag outside slow start
        uint32_t window, ssthresh;
        bool slow_start, recovery;
    };
    // The rows share one controller, so each expected window follows from the row before. In slow
    // start the window grows only while it is below twice the peak in flight: 15796 is exactly 2 *
    // 7898, so the second ACK adds nothing. Slow start ends once the window reaches the threshold,
    // and from then on cwnd_limited decides. Halving rounds down, 8159 to 4079, and the reset
    // drops to two segments, 2872, but leaves the threshold alone.
    const Step steps[] = {
        {"slow start, window in use", ACK, 100, 0, 1436, 14360, 0, 15796, 0xFFFFFFFF, true, false},
        {"slow start, window twice what was used", ACK, 100, 0, 1436, 7898, 0, 15796, 0xFFFFFFFF, true, false},
        {"idle restart changes nothing", IDLE, 110, 0, 0, 7898, 0, 15796, 0xFFFFFFFF, true, false},
        {"loss halves the window", LOST, 150, 50, 0, 20000, 0, 7898, 7898, false, true},
        {"loss sent before recovery", LOST, 160, 100, 0, 20000, 0, 7898, 7898, false, true},
        {"loss sent at recovery start", LOST, 170, 150, 0, 20000, 0, 7898, 7898, false, true},
        {"ack sent before recovery", ACK, 200, 120, 1436, 20000, 1, 7898, 7898, false, true},
        // 1436 * 1436 / 7898 = 261.
        {"ack sent in recovery ends it", ACK, 300, 200, 1436, 20000, 1, 8159, 7898, false, false},
        {"avoidance without the window in use", ACK, 310, 210, 1436, 20000, 0, 8159, 7898, false, false},
        {"new loss", LOST, 400, 250, 0, 20000, 0, 4079, 4079, false, true},
        {"persistent congestion", RESET, 450, 0, 0, 20000, 0, 2872, 4079, true, false},
        // The recovery start is gone, so an old packet grows the window.
        {"old packet after the reset", ACK, 500, 100, 1436, 20000, 0, 4308, 4079, false, false},
    };
    reno_harness r;
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        r.h.at(r.base + s.now_ms * MS);
        // Both fields go in before the event, because the ACK handler reads them while it runs.
        r.ctl->ctl_max_bytes_in_flight = s.max_inflight;
        r.ctl->ctl_is_cwnd_limited = s.cwnd_limited;
        switch (s.op) {
        case ACK:
            r.h.ack(r.base + s.sent_ms * MS, s.size);
            break;
        case LOST:
            r.h.lost(r.base + s.sent_ms * MS);
            break;
        case RESET:
            r.h.reset();
            break;
        case IDLE:
            r.h.restart_from_idle(r.base);
            break;
        }
        EXPECT_EQ(r.h.cwnd(), s.window);
        EXPECT_EQ(r.st()->reno_ssthresh, s.ssthresh);
        EXPECT_EQ(r.h.in_slow_start(), s.slow_start);
        EXPECT_EQ(r.h.in_recovery(), s.recovery);
    }
    // Zero means no recovery start is recorded; the reset cleared it and the last ACK did not set
    // it again.
    EXPECT_EQ(r.st()->reno_recovery_start_time, 0u);
}

TEST(NewReno, LossReductionAndFloor) {
    struct Case {
        uint32_t window, ssthresh, after;
    };
    // The threshold is the plain half, and only the window is held at 2872: 5000 gives 2500 and
    // 2872. The last row expects 2147483648, where integer halving would give 2147483647; that
    // matches a halving in single precision, which first rounds 4294967295 up to 2^32.
    const Case cases[] = {
        {14360, 7180, 7180}, {5000, 2500, 2872}, {5745, 2872, 2872}, {5746, 2873, 2873},
        {7, 3, 2872},        {UINT32_MAX, 2147483648u, 2147483648u},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.window);
        reno_harness r;
        r.st()->reno_congestion_window = c.window;
        r.h.at(r.base + 10 * MS);
        r.h.lost(r.base + 5 * MS);
        EXPECT_EQ(r.st()->reno_ssthresh, c.ssthresh);
        EXPECT_EQ(r.h.cwnd(), c.after);
        // Recovery starts when the loss is detected, at 10 ms, not when the lost packet was sent,
        // at 5 ms.
        EXPECT_EQ(r.st()->reno_recovery_start_time, r.base + 10 * MS);
    }
}

// The 32-bit window stops at its top instead of wrapping to a tiny one.
TEST(NewReno, WindowGrowthSaturates) {
    reno_harness r;
    r.st()->reno_congestion_window = UINT32_MAX - 100;
    // A peak this high makes the window count as in use, so the ACK is allowed to grow it. Only
    // 100 bytes of room are left, and adding 1436 in 32 bits would wrap to 1335.
    r.ctl->ctl_max_bytes_in_flight = UINT32_MAX;
    r.h.at(r.base + 100 * MS);
    r.h.ack(r.base, 1436);
    EXPECT_EQ(r.h.cwnd(), UINT32_MAX);
    r.h.ack(r.base, UINT32_MAX);
    EXPECT_EQ(r.h.cwnd(), UINT32_MAX);
}

}  // namespace
