#include "src/congestion_control/kvr_cubic.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "tests/congestion_control/cc_harness.h"

namespace {

constexpr kvr_usec_t MS = 1000;
constexpr kvr_usec_t SEC = 1000000;
constexpr uint64_t MSS = 1436;

struct cubic_harness : cc_harness {
    const kvr_usec_t base = now();
    explicit cubic_harness(kvr_cc_params_t params = {}) : cc_harness(&kvr_cubic_cb, params) {}
    kvr_cubic_t *st() { return as<kvr_cubic_t>(); }

    // Slow start up to a window of exactly 100000 bytes with a 100 ms RTT,
    // then one loss at base + 150 ms: cwnd 70117, origin 100000.
    void grow_to_100000_and_lose() {
        at(base + 100 * MS);
        ack(base, static_cast<uint32_t>(100000 - st()->cwnd));
        at(base + 150 * MS);
        lost(base + 50 * MS);
    }
};

TEST(Cubic, InitialWindowsFromParams) {
    struct Case {
        uint32_t customize_on, init_segments, min_segments;
        uint64_t init_cwnd;
        uint32_t min_cwnd;
    };
    const Case cases[] = {
        {0, 20, 8, 14360, 5744},          // parameters ignored unless customised
        {1, 20, 8, 28720, 11488},
        {1, 4, 16, 5744, 22976},          // both ranges are inclusive
        {1, 100, 17, 143600, 5744},
        {1, 200, 2, 14360, 5744},         // out of range falls back
        {1, 3, 3, 14360, 5744},
        {1, 0, 0, 14360, 5744},
        // 2990931 * 1436 wraps in 32 bits to 9620, which would be accepted.
        {1, 2990931, 2990931, 14360, 5744},
    };
    for (const Case &c : cases) {
        kvr_cc_params_t p{};
        p.customize_on = c.customize_on;
        p.init_cwnd = c.init_segments;
        p.min_cwnd = c.min_segments;
        cubic_harness h(p);
        SCOPED_TRACE(::testing::Message() << c.init_segments << "/" << c.min_segments);
        EXPECT_EQ(h.st()->init_cwnd, c.init_cwnd);
        EXPECT_EQ(h.st()->min_cwnd, c.min_cwnd);
        EXPECT_EQ(h.cwnd(), c.init_cwnd);
        EXPECT_EQ(h.st()->tcp_cwnd, c.init_cwnd);
        EXPECT_EQ(h.st()->last_max_cwnd, c.init_cwnd);
        EXPECT_EQ(h.st()->ssthresh, 0xFFFFFFFFu);
        EXPECT_TRUE(h.in_slow_start());
        EXPECT_FALSE(h.in_recovery());
    }
}

// One scripted life of a Cubic window; times are milliseconds after the start.
TEST(Cubic, TraceSlowStartLossRecoveryAndReset) {
    enum Op { ACK, LOST, RESET, IDLE };
    struct Step {
        const char *what;
        Op op;
        kvr_usec_t now_ms, sent_ms;
        uint32_t size;
        uint64_t cwnd, ssthresh, last_max;
        bool slow_start;
    };
    const Step steps[] = {
        {"slow start adds the acked bytes", ACK, 100, 0, 1436, 15796, 0xFFFFFFFF, 14360, true},
        {"a large ack in slow start", ACK, 100, 0, 84204, 100000, 0xFFFFFFFF, 14360, true},
        {"idle restart keeps the window", IDLE, 110, 0, 0, 100000, 0xFFFFFFFF, 14360, true},
        {"first loss: 0.7 of the window", LOST, 150, 50, 0, 70117, 70117, 100000, false},
        {"loss sent before the reduction", LOST, 160, 120, 0, 70117, 70117, 100000, false},
        {"loss sent at the reduction", LOST, 170, 150, 0, 70117, 70117, 100000, false},
        {"ack of a packet sent before it", ACK, 200, 100, 1436, 70117, 70117, 100000, false},
        // Target lies above; growth is capped at half the acked bytes.
        {"first avoidance ack", ACK, 300, 200, 1436, 70835, 70117, 100000, false},
        {"a new loss, smaller than the last maximum", LOST, 400, 160, 0, 49667, 49667, 60251, false},
        {"persistent congestion", RESET, 450, 0, 0, 5744, 49667, 5744, true},
        // The recovery start is gone, so an old packet counts again.
        {"old packet after the reset", ACK, 500, 200, 1436, 7180, 49667, 5744, true},
    };
    cubic_harness h;
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        h.at(h.base + s.now_ms * MS);
        switch (s.op) {
        case ACK:
            h.ack(h.base + s.sent_ms * MS, s.size);
            break;
        case LOST:
            h.lost(h.base + s.sent_ms * MS);
            break;
        case RESET:
            h.reset();
            break;
        case IDLE:
            h.restart_from_idle(h.base);
            break;
        }
        EXPECT_EQ(h.cwnd(), s.cwnd);
        EXPECT_EQ(h.st()->ssthresh, s.ssthresh);
        EXPECT_EQ(h.st()->last_max_cwnd, s.last_max);
        EXPECT_EQ(h.in_slow_start(), s.slow_start);
        EXPECT_FALSE(h.in_recovery());
    }
}

TEST(Cubic, FastConvergenceNumbers) {
    cubic_harness h;
    h.st()->cwnd = 100000;
    h.st()->last_max_cwnd = 120000;
    h.at(h.base + 10 * MS);
    h.lost(h.base + 5 * MS);
    EXPECT_EQ(h.st()->last_max_cwnd, 85058u);
    EXPECT_EQ(h.st()->ssthresh, 70117u);
    EXPECT_EQ(h.cwnd(), 70117u);
    EXPECT_EQ(h.st()->tcp_cwnd, 70117u);
    EXPECT_EQ(h.st()->congestion_recovery_start_time, h.base + 10 * MS);

    // The next epoch climbs back to the remembered maximum in K seconds.
    h.at(h.base + 1 * SEC);
    h.ack(h.now() - 100 * MS, 1436);
    EXPECT_EQ(h.st()->epoch_start, h.base + 1 * SEC);
    EXPECT_EQ(h.st()->bic_origin_point, 85058u);
    // Integer C is 410 / 2^40 rather than 409.6 / 2^40: K comes out ~0.03% short.
    const double k = std::cbrt((85058.0 - 70117.0) / (0.4 * MSS));
    EXPECT_NEAR(static_cast<double>(h.st()->bic_K), k * 1024, 2);
}

TEST(Cubic, ReductionNeverGoesBelowMinimumWindow) {
    cubic_harness h;
    h.st()->cwnd = 6000;
    h.at(h.base + 10 * MS);
    h.lost(h.base + 5 * MS);
    EXPECT_EQ(h.st()->ssthresh, 4207u);
    EXPECT_EQ(h.cwnd(), 5744u);
}

// The window against RFC 9438's W_cubic(t + RTT) = C (t + RTT - K)^3 + W_max
// in floating point, one large ACK per point so the per-ACK cap stays out
// of the way.
TEST(Cubic, WindowFollowsTheCubicCurveAfterALoss) {
    cubic_harness h;
    h.grow_to_100000_and_lose();
    const double w_max = 100000, w_epoch = 70117, c = 0.4 * MSS, rtt = 0.1;
    const double k = std::cbrt((w_max - w_epoch) / c);
    const kvr_usec_t epoch = h.base + 1 * SEC;

    const double points[] = {0, 0.5, 1, 2, 3, k - 0.1, 4, 5, 6, 8};
    uint64_t tcp_cwnd = 70117;
    for (double x : points) {
        const kvr_usec_t now = epoch + static_cast<kvr_usec_t>(x * SEC);
        h.at(now);
        h.ack(now - 100 * MS, 1000000);
        tcp_cwnd += MSS;
        const double t = x + rtt;
        const double expect = w_max + c * (t - k) * (t - k) * (t - k);
        SCOPED_TRACE(::testing::Message() << "t=" << x << " expect=" << expect);
        ASSERT_GT(expect, static_cast<double>(tcp_cwnd));
        // Integer time is 1/1024 s and the delta is whole segments.
        EXPECT_NEAR(static_cast<double>(h.cwnd()), expect, MSS + 0.005 * std::fabs(expect - w_max));
        EXPECT_EQ(h.st()->tcp_cwnd, tcp_cwnd);
    }
    EXPECT_EQ(h.st()->epoch_start, epoch);
    EXPECT_EQ(h.st()->bic_origin_point, 100000u);
    EXPECT_NEAR(static_cast<double>(h.st()->bic_K), k * 1024, 2);
}

// Above the last maximum the epoch starts at the origin with K = 0.
TEST(Cubic, EpochAboveLastMaximumProbesFromTheWindow) {
    cubic_harness h;
    h.st()->cwnd = 80000;
    h.st()->tcp_cwnd = 80000;
    h.st()->ssthresh = 50000;
    h.st()->last_max_cwnd = 70000;
    h.st()->min_rtt = 100 * MS;
    h.at(h.base + 1 * SEC);
    h.ack(h.now() - 100 * MS, 1000000);
    EXPECT_EQ(h.st()->bic_K, 0u);
    EXPECT_EQ(h.st()->bic_origin_point, 80000u);
    // 0.1 s in: 0.4 * 0.1^3 segments, below one, so only the Reno step shows.
    EXPECT_EQ(h.cwnd(), 80000u + MSS);
    h.at(h.base + 3 * SEC);
    h.ack(h.now() - 100 * MS, 1000000);
    const double t = 2.1;
    EXPECT_NEAR(static_cast<double>(h.cwnd()), 80000 + 0.4 * MSS * t * t * t, MSS);
}

// Reno-friendly region: when whole windows are acknowledged faster than
// the cubic curve rises, the Reno estimate sets the window.
TEST(Cubic, RenoEstimateWinsWhenAboveTheTarget) {
    cubic_harness h;
    h.grow_to_100000_and_lose();
    h.at(h.base + 1 * SEC);
    for (int i = 1; i <= 5; ++i) {
        h.ack(h.now() - 100 * MS, 80000);
        EXPECT_EQ(h.cwnd(), std::max<uint64_t>(70117 + MSS * i, h.st()->cwnd));
    }
    EXPECT_EQ(h.cwnd(), 70117 + 5 * MSS);
    EXPECT_EQ(h.st()->tcp_cwnd, 70117 + 5 * MSS);
}

// Far from K the cube of the distance overflows 64 bits (from about 350 s
// on); the target must saturate high. An ACK as large as a packet size can
// be lets the window rise by half of it, which only a target that did not
// wrap allows (a wrapped one lands at a few million bytes).
TEST(Cubic, LongLossFreeEpochDoesNotWrap) {
    const kvr_usec_t elapsed[] = {351 * SEC, 400 * SEC, 3600 * SEC, 100000 * SEC, 1000000000ull * SEC};
    for (kvr_usec_t e : elapsed) {
        SCOPED_TRACE(e);
        cubic_harness h;
        h.grow_to_100000_and_lose();
        const kvr_usec_t epoch = h.base + 1 * SEC;
        h.at(epoch);
        h.ack(epoch - 100 * MS, 1436);
        ASSERT_EQ(h.cwnd(), 70835u);
        h.at(epoch + e);
        h.ack(epoch + e - 100 * MS, UINT32_MAX);
        EXPECT_EQ(h.cwnd(), 70835u + UINT32_MAX / 2);
    }
}

TEST(Cubic, ClockAtTheTopSaturates) {
    cubic_harness h;
    h.grow_to_100000_and_lose();
    h.at(h.base + 1 * SEC);
    h.ack(h.now() - 100 * MS, 1436);
    const uint64_t before = h.cwnd();
    h.at(UINT64_MAX - 1);
    h.ack(UINT64_MAX - 2, 1436);
    EXPECT_EQ(h.cwnd(), before + 718);
}

// Time differences stop at 0: a packet stamped after "now" gives no RTT
// sample, and an ACK before the epoch start reads as the epoch start.
TEST(Cubic, BackwardTimeSaturatesAtZero) {
    cubic_harness h;
    h.at(h.base + 100 * MS);
    h.ack(h.base + 150 * MS, 1436);
    EXPECT_EQ(h.st()->min_rtt, 0u);
    EXPECT_EQ(h.cwnd(), 15796u);

    cubic_harness g;
    g.grow_to_100000_and_lose();
    const kvr_usec_t epoch = g.base + 10 * SEC;
    g.at(epoch);
    g.ack(epoch - 100 * MS, 1436);
    ASSERT_EQ(g.cwnd(), 70835u);
    // One second before the epoch started, RTT included: t is 0, so the
    // target is the origin less K's worth: 100000 - 20 segments.
    g.ack_at(epoch - 1 * SEC, epoch - 1 * SEC - 100 * MS, 1436);
    EXPECT_EQ(g.cwnd(), 71280u);
}

}  // namespace
