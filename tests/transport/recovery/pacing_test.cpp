/*
 * Drives the pacer through its budget cycle on a virtual clock and checks exact byte counts and
 * delays. A send refills the budget from the time elapsed and takes the packet off; an admission
 * check either passes or records the missing bytes and arms the PACING timer; the timeout then
 * grants those bytes. Rates are in bytes per second and times in microseconds, and they come from
 * a fake controller, either as a rate of its own or as a window. Most tests write the budget and
 * its timestamp directly, then advance the clock to create elapsed time.
 */
#include "src/transport/recovery/kvr_pacing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tests/support/kvr_test_clock.h"
#include "tests/transport/recovery/send_ctl_fixture.h"

namespace {

// A send controller with a pacer on, on a virtual clock.
struct pacing_fixture : send_ctl_fixture {
    kvr_test_clock clock;
    // Built from clock, so it has to be declared after it; members are destroyed in reverse order,
    // which also ends the scope before the clock goes.
    kvr_test_clock_scope scope{clock};
    kvr_pacing_t *pacing = &ctl->ctl_pacing;

    // The default controller reports its own rate, so a test sets f.cong.pacing_rate; tests of the
    // window-derived rate pass fake_window_cc and set cwnd instead.
    explicit pacing_fixture(const kvr_cong_ctrl_callback_t *cb = &fake_rate_cc) : send_ctl_fixture(cb) {
        kvr_pacing_init(pacing, 1, ctl.get());
    }

    // A budget refilled at `last`, then the clock moved to `now`.
    void set_budget(uint32_t budget, kvr_usec_t last) {
        // Writes the two fields without going through the pacer. The clock stays where it is, so a
        // test that needs elapsed time advances it afterwards.
        pacing->bytes_budget = budget;
        pacing->last_sent_time = last;
    }
    bool timer_armed() const { return kvr_timer_is_set(&ctl->path_timer_manager, KVR_TIMER_PACING); }
    kvr_usec_t timer_expire() const { return kvr_timer_get_expire(&ctl->path_timer_manager, KVR_TIMER_PACING); }
};

TEST(Pacing, InitStartsWithOneBurst) {
    struct Case {
        const kvr_cong_ctrl_callback_t *cb;
        int asked;
        bool on;
    };
    // Rate-sample controllers are always paced.
    for (const Case &c : {Case{&fake_window_cc, 0, false}, Case{&fake_window_cc, 1, true}, Case{&fake_rate_cc, 0, true}}) {
        send_ctl_fixture f(c.cb);
        kvr_pacing_t p;
        // Junk values, so the zeroes and the full burst checked below can only come from the init
        // call.
        p.bytes_budget = 1;
        p.last_sent_time = 2;
        p.pending_budget = 3;
        kvr_pacing_init(&p, c.asked, f.ctl.get());
        EXPECT_EQ(kvr_pacing_is_on(&p), c.on);
        EXPECT_EQ(p.bytes_budget, 14360u);
        EXPECT_EQ(p.last_sent_time, 0u);
        EXPECT_EQ(p.pending_budget, 0u);
        EXPECT_EQ(p.ctl_ctx, f.ctl.get());
    }
}

// Without a rate of its own a controller is paced at its window per RTT,
// doubled in slow start and with a fifth of headroom after it.
TEST(Pacing, RateFromTheWindow) {
    struct Case {
        const char *name;
        uint64_t cwnd;
        kvr_usec_t srtt;
        int slow_start;
        uint64_t rate;
    };
    // First row: 14360 bytes per 100000 us is 143600 bytes per second, and a fifth more gives
    // 172320; slow start doubles it to 287200. With srtt 0 the expected 68928 is 57440 times 1.2,
    // which means an RTT of 250 ms. A zero window falls back to two segments of 1436 bytes: 2872
    // per 100 ms is 28720, times 1.2 is 34464. The last two rows differ by one byte of window and
    // still have to differ in the result, so precision may not drop at the 64-bit edge.
    const Case cases[] = {
        {"congestion avoidance", 14360, 100000, 0, 172320},
        {"slow start", 14360, 100000, 1, 287200},
        {"no RTT sample yet: the initial RTT", 14360, 0, 0, 68928},
        {"window rate rounds to 0: two segments per RTT", 0, 100000, 0, 34464},
        {"window rate rounds to 0 in slow start", 0, 100000, 1, 57440},
        {"unlimited window saturates", UINT64_MAX, 100000, 0, UINT64_MAX},
        {"unlimited window in slow start", UINT64_MAX, 1, 1, UINT64_MAX},
        {"window whose product just fits 64 bits", UINT64_MAX / 1000000, 1000000, 0, 22136092888450},
        {"window whose product passes 64 bits is still exact", UINT64_MAX / 1000000 + 1, 1000000, 0,
         22136092888452},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        pacing_fixture f(&fake_window_cc);
        f.cong.cwnd = c.cwnd;
        f.cong.slow_start = c.slow_start;
        f.ctl->ctl_srtt = c.srtt;
        EXPECT_EQ(kvr_pacing_rate_calc(f.pacing), c.rate);
        EXPECT_EQ(kvr_send_ctl_get_pacing_rate(f.ctl.get()), c.rate);
        // The fallback for a zero window rate leaves a log line, and the other rows must not
        // produce it.
        EXPECT_EQ(f.log.contains("|pacing_rate zero|"), c.cwnd == 0);
    }
}

// Slow start is on, yet the rate is not doubled, and a rate of 0 stays 0: the gain and the
// two-segment floor belong to the window-derived rate.
TEST(Pacing, ControllerRateIsTakenAsIs) {
    for (uint32_t rate : {0u, 1u, 5000000u, UINT32_MAX}) {
        pacing_fixture f;
        f.cong.pacing_rate = rate;
        f.cong.slow_start = 1;
        EXPECT_EQ(kvr_pacing_rate_calc(f.pacing), rate);
    }
}

// The first send refills to one burst: 2 ms at the rate, at least 10 segments.
TEST(Pacing, BurstSize) {
    struct Case {
        uint32_t rate;
        uint32_t burst;
    };
    // 2 ms at 7180000 is exactly 14360 bytes, the floor of 10 segments, so 7180500 is the first
    // row above it with 14361. The zero-rate row shows that a last_sent_time of 0 is a state of
    // its own: elapsed time earns nothing at that rate, yet the budget is filled.
    for (const Case &c : {Case{0, 14360}, Case{1000000, 14360}, Case{7180000, 14360}, Case{7180500, 14361},
                          Case{20000000, 40000}, Case{UINT32_MAX, 8589934}}) {
        SCOPED_TRACE(c.rate);
        pacing_fixture f;
        f.cong.pacing_rate = c.rate;
        f.set_budget(0, 0);
        kvr_pacing_on_packet_sent(f.pacing, 0);
        EXPECT_EQ(f.pacing->bytes_budget, c.burst);
        EXPECT_EQ(f.pacing->last_sent_time, f.clock.now());
    }
}

// The saturated 64-bit rate gives a burst wider than the 32-bit budget, so it is cut to UINT32_MAX
// before the 1200 bytes come off.
TEST(Pacing, BurstOfTheUnlimitedWindowClampsToTheBudgetWidth) {
    pacing_fixture f(&fake_window_cc);
    f.cong.cwnd = UINT64_MAX;
    f.set_budget(0, 0);
    kvr_pacing_on_packet_sent(f.pacing, 1200);
    EXPECT_EQ(f.pacing->bytes_budget, UINT32_MAX - 1200);
}

// Budget after a packet: what was left, plus what the rate earned since the
// last refill, capped at one burst, less the packet.
TEST(Pacing, RefillOnSend) {
    struct Case {
        const char *name;
        uint32_t rate;
        uint32_t budget;
        kvr_usec_t elapsed;
        uint32_t sent;
        uint32_t after;
    };
    // The cap applies before the packet is subtracted: 14000 + 1000 is cut to 14360. A packet
    // larger than the budget leaves 0, not a wrapped value. In the long-idle rows the elapsed time
    // is 2^40 us; times 20000000 that no longer fits 64 bits, so a plain product would wrap and
    // miss the cap.
    const Case cases[] = {
        {"1 ms at 1 MB/s", 1000000, 0, 1000, 0, 1000},
        {"capped at the burst", 1000000, 14000, 1000, 0, 14360},
        {"the packet is taken off", 1000000, 0, 5000, 1200, 3800},
        {"short budget floors at 0", 1000000, 500, 0, 1200, 0},
        {"zero rate earns nothing", 0, 300, 1000000, 0, 300},
        {"long idle at a high rate cannot overflow", 20000000, 0, kvr_usec_t{1} << 40, 0, 40000},
        {"highest controller rate over a long idle", UINT32_MAX, 0, kvr_usec_t{1} << 40, 1200, 8589934 - 1200},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        pacing_fixture f;
        f.cong.pacing_rate = c.rate;
        f.set_budget(c.budget, f.clock.now());
        f.clock.advance(c.elapsed);
        kvr_pacing_on_packet_sent(f.pacing, c.sent);
        EXPECT_EQ(f.pacing->bytes_budget, c.after);
        EXPECT_EQ(f.pacing->last_sent_time, f.clock.now());
    }
}

// The last refill lies 5000 us ahead of the clock. Elapsed time counts as 0, so 700 - 200 leaves
// 500; a wrapped difference would fill the whole burst.
TEST(Pacing, RefillWithTheClockBehindTheLastRefillEarnsNothing) {
    pacing_fixture f;
    f.cong.pacing_rate = 1000000;
    f.set_budget(700, f.clock.now() + 5000);
    kvr_pacing_on_packet_sent(f.pacing, 200);
    EXPECT_EQ(f.pacing->bytes_budget, 500u);
}

// Admission: with the budget short the packet waits for the missing bytes at
// the rate (at least 1 ms) on the PACING timer; the budget is not touched.
TEST(Pacing, TimeUntilSend) {
    struct Case {
        const char *name;
        uint32_t rate;
        uint32_t budget;
        uint32_t total;
        bool can;
        kvr_usec_t delay;
        uint32_t pending;
    };
    // The delay is the shortfall divided by the rate: 1000 bytes at 100000 per second take 10000
    // us. At 10000000 the result would be 100 us, so the 1000 us minimum applies. The 40000-byte
    // row shows that neither the delay nor the pending amount is capped at a burst.
    const Case cases[] = {
        {"budget covers it", 1000000, 2000, 1200, true, 0, 0},
        {"budget exactly covers it", 1000000, 1200, 1200, true, 0, 0},
        {"1000 bytes short at 1 MB/s", 1000000, 200, 1200, false, 1000, 1000},
        {"1000 bytes short at 100 kB/s", 100000, 200, 1200, false, 10000, 1000},
        {"fast rate still waits the minimum", 10000000, 200, 1200, false, 1000, 1000},
        {"zero rate waits the minimum, no division", 0, 200, 1200, false, 1000, 1000},
        {"empty budget, large pass", 1000000, 0, 40000, false, 40000, 40000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        pacing_fixture f;
        f.cong.pacing_rate = c.rate;
        f.set_budget(c.budget, f.clock.now());
        EXPECT_EQ(kvr_pacing_can_write(f.pacing, c.total), c.can);
        EXPECT_EQ(f.pacing->bytes_budget, c.budget);
        EXPECT_EQ(f.pacing->pending_budget, c.pending);
        EXPECT_EQ(f.timer_armed(), !c.can);
        if (!c.can) {
            EXPECT_EQ(f.timer_expire(), f.clock.now() + c.delay);
            EXPECT_TRUE(f.log.contains("|PACING timer update|delay:" + std::to_string(c.delay) + "|"));
        }
    }
}

TEST(Pacing, UnlimitedWindowWaitsTheMinimumWhenShort) {
    pacing_fixture f(&fake_window_cc);
    f.cong.cwnd = UINT64_MAX;
    f.set_budget(0, f.clock.now());
    EXPECT_FALSE(kvr_pacing_can_write(f.pacing, 1200));
    EXPECT_EQ(f.timer_expire(), f.clock.now() + 1000);
}

// The first refusal arms the timer. While it is pending, even 100 bytes against a budget of 14360
// are refused, and the expiry must not move, or repeated attempts could postpone the send again
// and again.
TEST(Pacing, ArmedTimerRefusesEvenWithBudget) {
    pacing_fixture f;
    f.cong.pacing_rate = 1000000;
    f.set_budget(200, f.clock.now());
    ASSERT_FALSE(kvr_pacing_can_write(f.pacing, 1200));
    const kvr_usec_t expire = f.timer_expire();
    f.pacing->bytes_budget = 14360;
    EXPECT_FALSE(kvr_pacing_can_write(f.pacing, 100));
    EXPECT_EQ(f.timer_expire(), expire);
    EXPECT_TRUE(f.log.contains("|waiting for pacing timer to expire!|"));
}

// On expiry the budget is at least what the refused packet lacked, or the
// refill if that is more.
TEST(Pacing, TimeoutGrantsTheMissingBytes) {
    struct Case {
        const char *name;
        uint32_t rate;
        kvr_usec_t wait;
        uint32_t after;
    };
    // Each row starts with 200 bytes and a refused packet of 1200, so 1000 are missing. At 100000
    // the 1000 us wait earns just 100 bytes, and the grant of 1000 lifts the budget to 1200. At
    // 1000000, 20000 us earn 20000 bytes, which the burst caps at 14360.
    const Case cases[] = {
        {"slow rate: the missing bytes", 100000, 1000, 1200},
        {"refill exceeds the debt", 1000000, 20000, 14360},
        {"zero rate: only the missing bytes", 0, 1000, 1200},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        pacing_fixture f;
        f.cong.pacing_rate = c.rate;
        f.set_budget(200, f.clock.now());
        ASSERT_FALSE(kvr_pacing_can_write(f.pacing, 1200));
        f.clock.advance(c.wait);
        kvr_pacing_on_timeout(f.pacing);
        EXPECT_EQ(f.pacing->bytes_budget, c.after);
        EXPECT_EQ(f.pacing->pending_budget, 0u);
        EXPECT_EQ(f.pacing->last_sent_time, f.clock.now());
    }
}

// The refused packet goes once the path's timer fires and refills the pacer.
TEST(Pacing, RefusedPacketLeavesWhenTheTimerFires) {
    pacing_fixture f;
    f.cong.pacing_rate = 1000000;
    kvr_timer_callbacks_t cbs{};
    cbs.timeout_cb[KVR_TIMER_PACING] = [](kvr_timer_type_t, kvr_usec_t, void *ud) {
        kvr_pacing_on_timeout(static_cast<kvr_pacing_t *>(ud));
    };
    // The callback is a plain function pointer and cannot capture, so the pacer travels as the
    // user-data argument.
    kvr_timer_init(&f.ctl->path_timer_manager, f.log.get(), &cbs, f.pacing);
    f.set_budget(200, f.clock.now());

    ASSERT_FALSE(kvr_pacing_can_write(f.pacing, 1200));
    // 1000 missing bytes at 1000000 per second make a wait of 1000 us. At 999 the timer must not
    // fire; one microsecond later it does, and the budget covers exactly this packet.
    f.clock.advance(999);
    kvr_timer_expire(&f.ctl->path_timer_manager, f.clock.now());
    EXPECT_FALSE(kvr_pacing_can_write(f.pacing, 1200));

    f.clock.advance(1);
    kvr_timer_expire(&f.ctl->path_timer_manager, f.clock.now());
    EXPECT_FALSE(f.timer_armed());
    EXPECT_TRUE(kvr_pacing_can_write(f.pacing, 1200));
    kvr_pacing_on_packet_sent(f.pacing, 1200);
    EXPECT_EQ(f.pacing->bytes_budget, 0u);
}

// After an idle period the first burst is 10 segments, whatever the rate's
// burst would allow.
TEST(Pacing, ApplicationLimitedRestartsWithOneBurst) {
    pacing_fixture f;
    f.cong.pacing_rate = 20000000;
    f.set_budget(0, f.clock.now());
    f.clock.advance(1000000);
    kvr_pacing_on_app_limit(f.pacing);
    EXPECT_EQ(f.pacing->bytes_budget, 14360u);
    EXPECT_EQ(f.pacing->last_sent_time, f.clock.now());
    // The passing check comes first because a refusal arms the timer, after which the 14360-byte
    // check would fail too.
    EXPECT_TRUE(kvr_pacing_can_write(f.pacing, 14360));
    EXPECT_FALSE(kvr_pacing_can_write(f.pacing, 14361));
}

}  // namespace
