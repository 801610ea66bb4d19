// Packet-number allocation with skipping, the optimistic-ACK check and the
// largest-received reference for decoding.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "src/transport/recovery/kvr_pn_ctl.h"

namespace {

// Pairs init with destroy, so a table row never sees the state of the row before. The constructor
// uses EXPECT because ASSERT returns from the function and gtest does not allow that in
// constructors.
struct pn_ctl {
    kvr_pn_ctl_t c{};
    pn_ctl() { EXPECT_EQ(kvr_pn_ctl_init(&c), 0); }
    ~pn_ctl() { kvr_pn_ctl_destroy(&c); }
};

TEST(PnCtl, AllocationTable) {
    struct row {
        const char *what;
        kvr_pkt_num_space_t pns;
        kvr_packet_number_t next;  // ctl_packet_number before
        kvr_packet_number_t skipped_high;
        kvr_usec_t next_skip_chance;
        kvr_usec_t now;
        kvr_bool_t disable;
        kvr_packet_number_t expect_pn;
        kvr_packet_number_t expect_low, expect_high;  // gap after the call
        kvr_usec_t expect_chance;
    };
    constexpr kvr_usec_t pto = 100000;
    // A gap opens when now is strictly past the next chance and now % 10 is 0 or 1, or when the
    // next number is more than 1024 past the last gap. Its length is 1 + now % 7: at now = 61 that
    // is 6, so 5 to 10 are skipped and 11 is sent. The next chance then moves to now + 3 * pto.
    // Calls that skip nothing leave the recorded gap and the chance as they were.
    const row rows[] = {
        {"number 0 never skipped", KVR_PNS_APP_DATA, 0, 0, 0, 1000, 0, 0, 0, 0, 0},
        {"now % 10 == 0, now % 7 == 0: one number", KVR_PNS_APP_DATA, 5, 0, 0, 70, 0, 6, 5, 5, 70 + 3 * pto},
        {"now % 10 == 1, now % 7 == 5: six numbers", KVR_PNS_APP_DATA, 5, 0, 0, 61, 0, 11, 5, 10, 61 + 3 * pto},
        {"now % 7 == 6: seven numbers", KVR_PNS_APP_DATA, 9, 0, 0, 20, 0, 16, 9, 15, 20 + 3 * pto},
        {"now % 10 == 2: no skip", KVR_PNS_APP_DATA, 5, 0, 0, 72, 0, 5, 0, 0, 0},
        {"1024 past the last gap forces one", KVR_PNS_APP_DATA, 2000, 975, 0, 75, 0, 2006, 2000, 2005, 75 + 3 * pto},
        {"exactly 1024 past: no skip", KVR_PNS_APP_DATA, 1999, 975, 0, 75, 0, 1999, 0, 975, 0},
        {"before the next chance", KVR_PNS_APP_DATA, 5, 0, 80, 80, 0, 5, 0, 0, 80},
        {"just after the next chance", KVR_PNS_APP_DATA, 5, 0, 80, 81, 0, 10, 5, 9, 81 + 3 * pto},
        {"Initial space never skips", KVR_PNS_INIT, 5, 0, 0, 70, 0, 5, 0, 0, 0},
        {"Handshake space never skips", KVR_PNS_HSK, 5, 0, 0, 70, 0, 5, 0, 0, 0},
        {"skipping disabled", KVR_PNS_APP_DATA, 5, 0, 0, 70, 1, 5, 0, 0, 0},
    };
    for (const row &r : rows) {
        pn_ctl p;
        p.c.ctl_packet_number[r.pns] = r.next;
        p.c.ctl_skipped_pn_high = r.skipped_high;
        p.c.ctl_next_skip_chance = r.next_skip_chance;
        EXPECT_EQ(kvr_pn_ctl_next_pn(&p.c, r.pns, r.now, r.disable, pto, nullptr), r.expect_pn) << r.what;
        // The counter holds the next number to hand out, so it ends one past the returned number
        // whether or not a gap was made.
        EXPECT_EQ(p.c.ctl_packet_number[r.pns], r.expect_pn + 1) << r.what;
        EXPECT_EQ(p.c.ctl_skipped_pn_low, r.expect_low) << r.what;
        EXPECT_EQ(p.c.ctl_skipped_pn_high, r.expect_high) << r.what;
        EXPECT_EQ(p.c.ctl_next_skip_chance, r.expect_chance) << r.what;
    }
}

TEST(PnCtl, SpacesAreIndependentAndNumbersOnlyGrow) {
    pn_ctl p;
    std::vector<kvr_packet_number_t> app;
    for (kvr_usec_t now = 1; now < 2000; now++) {
        kvr_packet_out_t po{};
        po.po_pkt.pkt_pns = static_cast<kvr_pkt_num_space_t>(now % 3);
        // The PTO of 5 puts the next chance only 15 us ahead, so the loop meets many chances to
        // skip.
        kvr_pn_ctl_set_next_pn_for_packet(&p.c, &po, now, 0, 5, nullptr);
        if (po.po_pkt.pkt_pns == KVR_PNS_APP_DATA) {
            app.push_back(po.po_pkt.pkt_num);
        }
    }
    // now runs from 1 to 1999, so one space gets 667 calls and the other two get 666. A counter
    // equal to its number of calls means nothing was skipped there.
    EXPECT_EQ(p.c.ctl_packet_number[KVR_PNS_INIT], 666u);  // consecutive
    EXPECT_EQ(p.c.ctl_packet_number[KVR_PNS_HSK], 667u);
    size_t gaps = 0;
    for (size_t i = 1; i < app.size(); i++) {
        ASSERT_GT(app[i], app[i - 1]);
        // The longest gap is 7 numbers, so two neighbours are at most 8 apart.
        ASSERT_LE(app[i] - app[i - 1], 8u);
        gaps += app[i] - app[i - 1] > 1;
    }
    EXPECT_GT(gaps, 0u);
}

TEST(PnCtl, DisabledSkippingIsConsecutive) {
    pn_ctl p;
    for (kvr_packet_number_t i = 0; i < 3000; i++) {
        // now is a multiple of 10 on every call, which would otherwise invite a skip, and the run
        // goes past 1024 numbers without a gap. The disable flag has to win over both triggers.
        ASSERT_EQ(kvr_pn_ctl_next_pn(&p.c, KVR_PNS_APP_DATA, i * 10, 1, 100, nullptr), i);
    }
}

// Builds an application-data ACK from {low, high} pairs, which the tests list from the highest
// range down.
kvr_ack_info_t ack_of(std::vector<kvr_pktno_range_t> ranges) {
    kvr_ack_info_t a{};
    a.pns = KVR_PNS_APP_DATA;
    a.n_ranges = static_cast<uint32_t>(ranges.size());
    for (size_t i = 0; i < ranges.size(); i++) {
        a.ranges[i] = ranges[i];
    }
    return a;
}

TEST(PnCtl, OptimisticAckTable) {
    struct row {
        const char *what;
        std::vector<kvr_pktno_range_t> ranges;
        kvr_usec_t recv_time;
        kvr_bool_t disable;
        kvr_pkt_num_space_t pns;
        kvr_int_t expect;
    };
    // Gap [10, 12], fresh until 500.
    const row rows[] = {
        {"covers the gap", {{0, 20}}, 100, 0, KVR_PNS_APP_DATA, -KVR_EPROTO},
        {"touches the gap's top", {{12, 12}}, 100, 0, KVR_PNS_APP_DATA, -KVR_EPROTO},
        {"touches the gap's bottom", {{5, 10}}, 100, 0, KVR_PNS_APP_DATA, -KVR_EPROTO},
        {"a lower range hits it", {{30, 40}, {11, 11}}, 100, 0, KVR_PNS_APP_DATA, -KVR_EPROTO},
        {"only high + 1", {{13, 20}, {0, 9}}, 100, 0, KVR_PNS_APP_DATA, 0},
        {"after the next chance", {{0, 20}}, 500, 0, KVR_PNS_APP_DATA, 0},
        {"skipping disabled", {{0, 20}}, 100, 1, KVR_PNS_APP_DATA, 0},
        {"another space", {{0, 20}}, 100, 0, KVR_PNS_HSK, 0},
    };
    for (const row &r : rows) {
        pn_ctl p;
        p.c.ctl_skipped_pn_low = 10;
        p.c.ctl_skipped_pn_high = 12;
        p.c.ctl_next_skip_chance = 500;
        kvr_ack_info_t a = ack_of(r.ranges);
        a.pns = r.pns;
        EXPECT_EQ(kvr_pn_ctl_check_optimistic_ack(&p.c, &a, r.recv_time, r.disable, nullptr), r.expect) << r.what;
    }
}

TEST(PnCtl, SkippedNumbersAreCaughtEndToEnd) {
    pn_ctl p;
    // Number 0 is never skipped, so the space starts at 1 to make a gap possible.
    p.c.ctl_packet_number[KVR_PNS_APP_DATA] = 1;
    const kvr_packet_number_t pn = kvr_pn_ctl_next_pn(&p.c, KVR_PNS_APP_DATA, 10, 0, 1000, nullptr);
    ASSERT_EQ(pn, 5u);  // 10 % 7 = 3: 1..4 skipped
    const kvr_ack_info_t honest = ack_of({{5, 5}, {0, 0}});
    EXPECT_EQ(kvr_pn_ctl_check_optimistic_ack(&p.c, &honest, 20, 0, nullptr), 0);
    const kvr_ack_info_t greedy = ack_of({{0, 5}});
    EXPECT_EQ(kvr_pn_ctl_check_optimistic_ack(&p.c, &greedy, 20, 0, nullptr), -KVR_EPROTO);
    // The skip at time 10 with a PTO of 1000 set the next chance to 3010; from that moment the gap
    // is no longer checked.
    EXPECT_EQ(kvr_pn_ctl_check_optimistic_ack(&p.c, &greedy, 10 + 3000, 0, nullptr), 0);
}

TEST(PnCtl, PtoSaturates) {
    // The variance term is four times the variance but at least 1000 us: 4 * 100 is raised to
    // 1000, while 4 * 10000 counts in full. The ACK delay is given in milliseconds, so 25 adds
    // 25000.
    EXPECT_EQ(kvr_pn_ctl_path_pto(50000, 100, 25), 50000u + 1000 + 25000);
    EXPECT_EQ(kvr_pn_ctl_path_pto(50000, 10000, 0), 90000u);
    EXPECT_EQ(kvr_pn_ctl_path_pto(UINT64_MAX - 5, UINT64_MAX, UINT64_MAX), UINT64_MAX);
    pn_ctl p;
    p.c.ctl_packet_number[KVR_PNS_APP_DATA] = 3;
    kvr_pn_ctl_next_pn(&p.c, KVR_PNS_APP_DATA, UINT64_MAX - 9, 0, UINT64_MAX, nullptr);  // % 10 == 6: no skip
    kvr_pn_ctl_next_pn(&p.c, KVR_PNS_APP_DATA, UINT64_MAX - 5, 0, UINT64_MAX, nullptr);  // % 10 == 0
    // now + 3 * pto is pinned to the maximum. A wrapped sum would be a small time, and the next
    // chance would already have passed.
    EXPECT_EQ(p.c.ctl_next_skip_chance, UINT64_MAX);
}

TEST(PnCtl, LargestReceivedSurvivesTrimming) {
    pn_ctl p;
    EXPECT_EQ(kvr_pn_ctl_largest_received(&p.c, KVR_PNS_APP_DATA), 0u);
    // 5 arrives after 7, so the largest number must not simply follow the latest arrival.
    for (kvr_packet_number_t n : {1, 2, 3, 7, 5}) {
        EXPECT_EQ(kvr_pn_ctl_on_packet_received(&p.c, KVR_PNS_APP_DATA, n), KVR_PKTRANGE_OK);
    }
    EXPECT_EQ(kvr_pn_ctl_on_packet_received(&p.c, KVR_PNS_APP_DATA, 3), KVR_PKTRANGE_DUP);
    EXPECT_EQ(kvr_pn_ctl_largest_received(&p.c, KVR_PNS_APP_DATA), 7u);
    EXPECT_EQ(kvr_pn_ctl_largest_received(&p.c, KVR_PNS_HSK), 0u);

    // Our packet 40 carried an ACK up to 7; the peer acknowledges packet 40.
    kvr_packet_out_t po{};
    po.po_pkt.pkt_num = 40;
    po.po_largest_ack = 7;
    ASSERT_EQ(kvr_ack_sent_record_add(&p.c.ack_sent_record[KVR_PNS_APP_DATA], &po, 0, 1), 0);
    const kvr_ack_info_t a = ack_of({{40, 40}});
    // The peer now knows everything up to 7 was received, so those ranges can leave the record,
    // which empties it here.
    EXPECT_TRUE(kvr_pn_ctl_on_ack_of_ack(&p.c, &a, nullptr));
    EXPECT_EQ(p.c.ctl_largest_acked_ack[KVR_PNS_APP_DATA], 7u);
    EXPECT_TRUE(kvr_recv_record_empty(&p.c.ctl_recv_record[KVR_PNS_APP_DATA]));
    EXPECT_FALSE(kvr_pn_ctl_on_ack_of_ack(&p.c, &a, nullptr));  // nothing new
    // Decoding still refers to 7, not to an empty record's 0.
    EXPECT_EQ(kvr_pn_ctl_largest_received(&p.c, KVR_PNS_APP_DATA), 7u);
}

}  // namespace
