/*
 * Feeds the delivery-rate sampler hand-made packets and ACK times and checks the resulting
 * samples. Sending stamps a packet with the delivery state of that moment; an ACK resets the
 * sample, folds in each packet it covers, then turns the bytes and the interval into a rate. The
 * packet stamps and the controller's delivered, lost and in-flight counts are the shared state, so
 * the order of the steps matters. The last tests cover detection of the application-limited state,
 * which depends on the window, the flight and the queues.
 */
#include "src/transport/recovery/kvr_sample.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tests/transport/recovery/send_ctl_fixture.h"

namespace {

// Must not be 0: a delivered time of 0 marks a packet that has already been counted.
constexpr kvr_usec_t T0 = 1000000;

// Drives the sampler the way the send controller does: stamps and flight
// accounting on send; per ACK a fresh sample, one update per newly
// acknowledged packet, then completion.
struct sampler_run : send_ctl_fixture {
    std::vector<kvr_packet_out_t> pkts;

    explicit sampler_run(size_t n) : pkts(n) {
        for (size_t i = 0; i < n; i++) {
            pkts[i].po_pkt.pkt_num = i;
        }
    }

    // The stamp is taken before the flight grows, because an empty flight is what tells the
    // sampler to start new reference times. The size has to be set earlier still, since the
    // stamped in-flight figure includes the packet itself.
    void send(size_t i, uint32_t size, kvr_usec_t now) {
        kvr_packet_out_t &po = pkts[i];
        po.po_used_size = size;
        po.po_sent_time = now;
        kvr_sample_on_sent(&po, ctl.get(), now);
        ctl->ctl_bytes_in_flight += size;
    }

    kvr_sample_type_t ack(std::initializer_list<size_t> which, kvr_usec_t now) {
        kvr_init_sample_before_ack(&ctl->sampler);
        // Both snapshots are taken before the packets are processed, so they describe the path
        // just before this ACK.
        ctl->ctl_prior_delivered = ctl->ctl_delivered;
        ctl->ctl_prior_bytes_in_flight = ctl->ctl_bytes_in_flight;
        for (size_t i : which) {
            // A packet with a zero delivered time was counted by an earlier ACK. Its bytes left
            // the flight then, and subtracting them again would underflow the count.
            if (pkts[i].po_delivered_time != 0) {
                ctl->ctl_bytes_in_flight -= pkts[i].po_used_size;
            }
            kvr_update_sample(&ctl->sampler, &pkts[i], ctl.get(), now);
        }
        return kvr_generate_sample(&ctl->sampler, ctl.get(), now);
    }
};

TEST(Sampler, StampsCarryTheDeliveryStateAtSendTime) {
    sampler_run r(3);
    r.ctl->ctl_delivered = 7000;
    r.ctl->ctl_lost_pkts_number = 4;
    r.ctl->ctl_app_limited = 9000;
    r.send(0, 1200, T0);
    // In flight now: the second packet keeps the first's start times.
    r.send(1, 1000, T0 + 500);

    // Although the second packet left 500 us later, both carry T0 as their start times. Any
    // non-zero ctl_app_limited mark becomes a flag of 1 in the packet.
    for (const kvr_packet_out_t &po : {r.pkts[0], r.pkts[1]}) {
        EXPECT_EQ(po.po_delivered_time, T0);
        EXPECT_EQ(po.po_first_sent_time, T0);
        EXPECT_EQ(po.po_delivered, 7000u);
        EXPECT_EQ(po.po_lost, 4u);
        EXPECT_EQ(po.po_is_app_limited, 1);
    }
    // 1200 for the first packet alone, then 1200 + 1000 with the second.
    EXPECT_EQ(r.pkts[0].po_tx_in_flight, 1200u);
    EXPECT_EQ(r.pkts[1].po_tx_in_flight, 2200u);

    // Once the path drained, the next packet starts a new flight.
    r.ctl->ctl_bytes_in_flight = 0;
    r.ctl->ctl_app_limited = 0;
    r.send(2, 1200, T0 + 9000);
    EXPECT_EQ(r.pkts[2].po_delivered_time, T0 + 9000);
    EXPECT_EQ(r.pkts[2].po_first_sent_time, T0 + 9000);
    EXPECT_EQ(r.pkts[2].po_is_app_limited, 0);
}

// 50000 bytes delivered over 20000 us: 2500000 bytes per second, unless the
// path's minimum RTT says the interval is too short to trust.
TEST(Sampler, RateOverTheIntervalOrTooSmall) {
    struct Case {
        kvr_usec_t min_rtt;
        kvr_sample_type_t type;
        kvr_usec_t interval;
        uint32_t rate;
    };
    // The interval is accepted when it is at least the minimum RTT, so 20000 against 20000 still
    // counts and 30000 rejects it.
    for (const Case &c : {Case{10000, KVR_RATE_SAMPLE_VALID, 20000, 2500000},
                          Case{20000, KVR_RATE_SAMPLE_VALID, 20000, 2500000},
                          Case{30000, KVR_RATE_SAMPLE_INTERVAL_TOO_SAMLL, 0, 0}}) {
        SCOPED_TRACE(c.min_rtt);
        sampler_run r(40);
        r.confirm_handshake();
        r.ctl->ctl_minrtt = c.min_rtt;
        r.ctl->ctl_latest_rtt = 20000;
        // All 40 packets of 1250 bytes leave at the same instant, so the send side spans 0 us and
        // the interval of 20000 comes from the ACK side, the longer of the two.
        for (size_t i = 0; i < 40; i++) {
            r.send(i, 1250, T0);
        }
        const kvr_sample_type_t type =
            r.ack({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19,
                   20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39},
                  T0 + 20000);
        const kvr_sample_t &s = r.ctl->sampler;
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(s.interval, c.interval);
        EXPECT_EQ(s.delivery_rate, c.rate);
        // These members are the same in all three cases: a rejected interval clears only the
        // interval and the rate, while the byte counts and the RTT stay usable.
        EXPECT_EQ(s.delivered, 50000u);
        EXPECT_EQ(s.acked, 50000u);
        EXPECT_EQ(s.total_acked, 50000u);
        EXPECT_EQ(s.prior_inflight, 50000u);
        EXPECT_EQ(s.bytes_inflight, 0u);
        EXPECT_EQ(s.rtt, 20000u);
        EXPECT_EQ(s.is_app_limited, 0u);
    }
}

TEST(Sampler, AckOfCountedPacketsIsNothing) {
    sampler_run r(1);
    r.confirm_handshake();
    r.ctl->ctl_minrtt = 0;
    r.send(0, 1200, T0);
    ASSERT_EQ(r.ack({0}, T0 + 30000), KVR_RATE_SAMPLE_VALID);
    ASSERT_EQ(r.ctl->ctl_delivered, 1200u);

    // A second ACK covering the same packet adds nothing.
    EXPECT_EQ(r.ack({0}, T0 + 40000), KVR_RATE_SAMPLE_ACK_NOTHING);
    EXPECT_EQ(r.ctl->ctl_delivered, 1200u);
    // The delivery clock must stay at the first ACK. Moving it to T0 + 40000 would shorten the
    // interval of later samples and inflate their rate.
    EXPECT_EQ(r.ctl->ctl_delivered_time, T0 + 30000);
    EXPECT_EQ(r.ctl->sampler.interval, 0u);
    EXPECT_TRUE(r.log.contains("|sampler_prior_time_is_zero!|"));
    EXPECT_TRUE(r.log.contains("|packet:0 already acked|"));
}

TEST(Sampler, ApplicationLimitedUntilHandshakeConfirmed) {
    struct Case {
        bool confirmed;
        bool sent_app_limited;
        uint32_t expected;
    };
    // The sample is limited when the handshake is unconfirmed or the packet was stamped as
    // limited; only a confirmed handshake and an unmarked packet give 0.
    for (const Case &c : {Case{false, false, 1}, Case{false, true, 1}, Case{true, false, 0}, Case{true, true, 1}}) {
        SCOPED_TRACE(testing::Message() << c.confirmed << c.sent_app_limited);
        sampler_run r(1);
        if (c.confirmed) {
            r.confirm_handshake();
        }
        r.ctl->ctl_app_limited = c.sent_app_limited ? 5000 : 0;
        r.send(0, 1200, T0);
        r.ack({0}, T0 + 30000);
        EXPECT_EQ(r.ctl->sampler.is_app_limited, c.expected);
    }
}

// Two packets in one ACK: the later-sent one (more delivered before it) is
// the reference, whichever order the ACK walk meets them in.
TEST(Sampler, LaterPacketOfAnAckSetsTheInterval) {
    for (bool later_first : {false, true}) {
        SCOPED_TRACE(later_first);
        sampler_run r(3);
        r.confirm_handshake();
        r.ctl->ctl_minrtt = 0;
        r.send(0, 1200, T0);
        r.send(1, 1200, T0 + 10000);
        ASSERT_EQ(r.ack({0}, T0 + 30000), KVR_RATE_SAMPLE_VALID);
        // Packet 1 is still in flight, so packet 2 does not start a new flight. It carries the
        // state left by the first ACK: 1200 bytes delivered, at T0 + 30000.
        r.send(2, 1200, T0 + 40000);
        ASSERT_EQ(r.pkts[2].po_delivered, 1200u);
        ASSERT_EQ(r.pkts[2].po_delivered_time, T0 + 30000);

        const kvr_sample_type_t type = later_first ? r.ack({2, 1}, T0 + 70000) : r.ack({1, 2}, T0 + 70000);
        const kvr_sample_t &s = r.ctl->sampler;
        // Packet 2 is the reference. The ACK side runs from T0 + 30000 to T0 + 70000 and the send
        // side from T0 to T0 + 40000, so both are 40000 us. Delivered went from 1200 to 3600, and
        // 2400 bytes in 40000 us are 60000 per second.
        EXPECT_EQ(type, KVR_RATE_SAMPLE_VALID);
        EXPECT_EQ(s.prior_delivered, 1200u);
        EXPECT_EQ(s.prior_time, T0 + 30000);
        EXPECT_EQ(s.send_elapse, 40000u);  // sent 40000 us after the flight it belongs to began
        EXPECT_EQ(s.ack_elapse, 40000u);
        EXPECT_EQ(s.interval, 40000u);
        EXPECT_EQ(s.delivered, 2400u);
        EXPECT_EQ(s.acked, 2400u);
        EXPECT_EQ(s.delivery_rate, 60000u);
        EXPECT_EQ(s.lagest_ack_time, T0 + 70000);
        // Unlike the members above, this one follows the packet walked last, not the reference, so
        // it does depend on the order.
        EXPECT_EQ(s.po_sent_time, later_first ? T0 + 10000 : T0 + 40000);
    }
}

TEST(Sampler, LossesSinceTheReferenceWasSent) {
    sampler_run r(1);
    r.confirm_handshake();
    r.ctl->ctl_minrtt = 0;
    r.ctl->ctl_lost_pkts_number = 3;
    r.send(0, 1200, T0);
    r.ctl->ctl_lost_pkts_number = 5;
    r.ack({0}, T0 + 30000);
    EXPECT_EQ(r.ctl->sampler.prior_lost, 3u);
    // The controller had lost 3 packets when this one left and 5 when it was acknowledged, so 2
    // fall in between.
    EXPECT_EQ(r.ctl->sampler.lost_pkts, 2u);
    EXPECT_EQ(r.ctl->sampler.total_lost_pkts, 5u);
}

// Counts beyond 32 bits clamp into the sample's 32-bit members; times
// running backwards give an empty interval rather than a wrapped one.
TEST(Sampler, LargeCountsClampAndTimesNeverWrap) {
    sampler_run r(1);
    r.confirm_handshake();
    r.ctl->ctl_minrtt = 0;
    r.send(0, 1200, T0);
    // A flight that was somehow credited with 2^40 bytes since this packet left.
    r.ctl->ctl_delivered = uint64_t{1} << 40;
    EXPECT_EQ(r.ack({0}, T0 + 1), KVR_RATE_SAMPLE_VALID);
    EXPECT_EQ(r.ctl->sampler.delivered, UINT32_MAX);
    EXPECT_EQ(r.ctl->sampler.delivery_rate, UINT32_MAX);
    EXPECT_EQ(r.ctl->sampler.total_acked, (uint64_t{1} << 40) + 1200);

    sampler_run back(1);
    back.confirm_handshake();
    back.ctl->ctl_minrtt = 0;
    back.send(0, 1200, T0);
    back.pkts[0].po_first_sent_time = T0 + 5000;  // after its own send time
    // The ACK time lies before the packet's delivered time, so both sides count as 0. With a
    // minimum RTT of 0 the empty interval is still valid, and the rate has to come out as 0
    // without a division by it.
    EXPECT_EQ(back.ack({0}, T0 - 100), KVR_RATE_SAMPLE_VALID);
    EXPECT_EQ(back.ctl->sampler.send_elapse, 0u);
    EXPECT_EQ(back.ctl->sampler.ack_elapse, 0u);
    EXPECT_EQ(back.ctl->sampler.interval, 0u);
    EXPECT_EQ(back.ctl->sampler.delivery_rate, 0u);
}

TEST(Sampler, ResetKeepsOnlyTheOwner) {
    send_ctl_fixture f;
    kvr_sample_t &s = f.ctl->sampler;
    s.prior_delivered = 5;
    s.prior_time = 7;
    s.delivery_rate = 8;
    s.total_lost_pkts = 9;
    // The owner pointer has to survive, because this reset runs ahead of every ACK and does not
    // set it again.
    kvr_init_sample_before_ack(&s);
    EXPECT_EQ(s.send_ctl, f.ctl.get());
    EXPECT_EQ(s.prior_delivered, 0u);
    EXPECT_EQ(s.prior_time, 0u);
    EXPECT_EQ(s.delivery_rate, 0u);
    EXPECT_EQ(s.total_lost_pkts, 0u);
}

TEST(Sampler, ApplicationLimitedDetection) {
    struct Case {
        const char *name;
        uint64_t cwnd;
        uint32_t inflight;
        uint64_t delivered;
        bool queued;       // a packet on the send list
        bool scheduled;    // a packet in one of the path's buffers
        bool limited;
        uint64_t mark;
    };
    // The path is limited when nothing is waiting and the window has room for one more packet,
    // which needs 1200 + 16 bytes. The mark is delivered plus in flight, as in 50000 + 2000 =
    // 52000. If that sum is 0 the mark becomes 1, because 0 means not limited. In the last row the
    // sum no longer fits 32 bits.
    const Case cases[] = {
        {"room and nothing queued", 14360, 2000, 50000, false, false, true, 52000},
        {"window exactly fits one more packet", 2000 + 1200 + 16, 2000, 100, false, false, true, 2100},
        {"window one byte short", 2000 + 1200 + 15, 2000, 100, false, false, false, 0},
        {"data waits on the send list", 14360, 0, 100, true, false, false, 0},
        {"data waits in a path buffer", 14360, 0, 100, false, true, false, 0},
        {"nothing delivered or in flight yet", 14360, 0, 0, false, false, true, 1},
        {"unlimited window", UINT64_MAX, UINT32_MAX, 10, false, false, true, 10 + uint64_t{UINT32_MAX}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        send_ctl_fixture f;
        f.cong.cwnd = c.cwnd;
        f.ctl->ctl_bytes_in_flight = c.inflight;
        f.ctl->ctl_delivered = c.delivered;
        kvr_packet_out_t po{};
        if (c.queued) {
            kvr_list_add_tail(&po.po_list, &f.sndq.sndq_send_packets);
        }
        if (c.scheduled) {
            kvr_list_add_tail(&po.po_list, &f.path->path_schedule_buf[KVR_SEND_TYPE_RETRANS]);
        }
        EXPECT_EQ(kvr_sample_check_app_limited(&f.ctl->sampler, f.ctl.get(), &f.sndq), c.limited);
        EXPECT_EQ(f.ctl->ctl_app_limited, c.mark);
    }
}

// Packets waiting on the lost or the probe list are data still to be sent, so each list alone is
// enough to keep the mark at 0.
TEST(Sampler, LostOrProbeCopiesKeepThePathBusy) {
    for (int which = 0; which < 2; which++) {
        send_ctl_fixture f;
        kvr_packet_out_t po{};
        kvr_list_add_tail(&po.po_list, which == 0 ? &f.sndq.sndq_lost_packets : &f.sndq.sndq_pto_probe_packets);
        EXPECT_FALSE(kvr_sample_check_app_limited(&f.ctl->sampler, f.ctl.get(), &f.sndq));
        EXPECT_EQ(f.ctl->ctl_app_limited, 0u);
    }
}

}  // namespace
