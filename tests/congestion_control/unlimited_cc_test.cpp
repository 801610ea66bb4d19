#include "src/congestion_control/kvr_unlimited_cc.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "src/transport/recovery/kvr_pacing.h"
#include "tests/congestion_control/cc_harness.h"
#include "tests/support/kvr_test_clock.h"
#include "tests/transport/recovery/send_ctl_fixture.h"

namespace {

// No state at all: the table works on a NULL state, whatever happens.
TEST(UnlimitedCc, WindowNeverCloses) {
    cc_harness h(&kvr_unlimited_cc_cb);
    ASSERT_EQ(kvr_unlimited_cc_cb.kvr_cong_ctl_size(), 0u);
    ASSERT_EQ(h.cong(), nullptr);
    EXPECT_EQ(h.cwnd(), UINT64_MAX);
    h.at(h.now() + 1000);
    h.ack(h.now() - 500, 1436);
    h.lost(h.now() - 100);
    h.reset();
    h.restart_from_idle(h.now());
    EXPECT_EQ(h.cwnd(), UINT64_MAX);
    EXPECT_FALSE(h.in_slow_start());
    EXPECT_FALSE(h.in_recovery());
}

// Paced at its window per RTT, the window of 2^64 - 1 must saturate in the
// rate and the burst, not wrap to a small one.
TEST(UnlimitedCc, PacingRateAndBurstSaturate) {
    for (kvr_usec_t srtt : {kvr_usec_t{0}, kvr_usec_t{1}, kvr_usec_t{100000}, kvr_usec_t{1000000}}) {
        SCOPED_TRACE(srtt);
        send_ctl_fixture f(&kvr_unlimited_cc_cb);
        kvr_test_clock clock;
        kvr_test_clock_scope scope{clock};
        f.ctl->ctl_cong = nullptr;
        f.ctl->ctl_srtt = srtt;
        kvr_pacing_init(&f.ctl->ctl_pacing, 1, f.ctl.get());
        EXPECT_EQ(kvr_pacing_rate_calc(&f.ctl->ctl_pacing), UINT64_MAX);
        kvr_pacing_on_packet_sent(&f.ctl->ctl_pacing, 1200);
        clock.advance(1000);
        kvr_pacing_on_timeout(&f.ctl->ctl_pacing);
        EXPECT_EQ(f.ctl->ctl_pacing.bytes_budget, UINT32_MAX);
        EXPECT_TRUE(kvr_pacing_can_write(&f.ctl->ctl_pacing, 1000000000));
    }
}

}  // namespace
