// The send controller on a fake clock: RTT estimation, ACK processing, loss
// detection, probe timeouts, anti-amplification, the window gate and the
// application callbacks raised while packets are acknowledged or lost.
#include <gtest/gtest.h>

#include <kavri/kavri_errno.h>

#include <string>
#include <vector>

#include "src/transport/send/kvr_ping_record.h"
#include "tests/transport/recovery/send_ctl_fixture.h"

namespace {

using kvr_test::check_send_queue;
using kvr_test::list_len;

constexpr kvr_frame_type_bit_t bit(kvr_frame_type_t t) { return kvr_frame_bit(t); }
constexpr kvr_frame_type_bit_t STREAM = kvr_frame_bit(KVR_FRAME_STREAM);
constexpr kvr_frame_type_bit_t PING = kvr_frame_bit(KVR_FRAME_PING);
constexpr kvr_frame_type_bit_t DGRAM = kvr_frame_bit(KVR_FRAME_DATAGRAM);
constexpr kvr_frame_type_bit_t ACK = kvr_frame_bit(KVR_FRAME_ACK);
constexpr kvr_frame_type_bit_t PADDING = kvr_frame_bit(KVR_FRAME_PADDING);

// ---- RTT estimation ----

struct rtt_sample {
    // Time from sending the packet to the arrival of its ACK, in microseconds, before any ACK
    // delay is taken off.
    kvr_usec_t rtt;
    kvr_usec_t ack_delay;
};

struct rtt_case {
    const char *name;
    bool confirmed;
    // In milliseconds, while the samples and expected results are in microseconds.
    uint64_t peer_max_ack_delay_ms;
    std::vector<rtt_sample> samples;
    kvr_usec_t srtt, rttvar, minrtt;
};

// Each new sample weighs 1/8 in srtt and its distance from the old srtt 1/4 in rttvar. In the
// second case 160000 less the capped 25000 is 135000: srtt is 87500 + 16875 = 104375 and rttvar is
// 37500 + 35000 / 4 = 46250. With the 10 ms cap the sample is 150000, giving 106250 and 50000.
TEST(SendCtlRtt, EstimatorFollowsTheRecoveryRules) {
    const rtt_case cases[] = {
        // The first sample ignores the ACK delay.
        {"first sample", false, 25, {{100000, 40000}}, 100000, 50000, 100000},
        // Before confirmation the delay counts at most 25 ms.
        {"delay capped before confirmation", false, 100, {{100000, 0}, {160000, 40000}}, 104375, 46250, 100000},
        // Once confirmed, the peer's max_ack_delay caps it.
        {"delay capped by max_ack_delay", true, 10, {{100000, 0}, {160000, 40000}}, 106250, 50000, 100000},
        // A delay that would take the sample below min_rtt is not subtracted.
        {"delay not below min_rtt", false, 25, {{100000, 0}, {110000, 20000}}, 101250, 40000, 100000},
        {"min_rtt follows the smallest sample", false, 25, {{100000, 0}, {80000, 0}}, 97500, 42500, 80000},
    };
    for (const rtt_case &tc : cases) {
        SCOPED_TRACE(tc.name);
        send_ctl_conn c;
        if (tc.confirmed) {
            c.confirm_handshake();
        }
        c.conn()->remote_settings.max_ack_delay = tc.peer_max_ack_delay_ms;
        // Each packet is sent at the moment the previous ACK arrived, so a single running time
        // gives exactly the RTTs in the table.
        kvr_usec_t now = 10000;
        for (const rtt_sample &s : tc.samples) {
            kvr_packet_out_t *po = c.send(KVR_PNS_APP_DATA, STREAM, 1000, now);
            // The number is copied first because processing the ACK may release the packet.
            const kvr_packet_number_t pn = po->po_pkt.pkt_num;
            now += s.rtt;
            ASSERT_EQ(c.ack(KVR_PNS_APP_DATA, {{pn, pn}}, now, s.ack_delay), 0);
            // The latest RTT is the raw sample; the ACK delay is taken off for the smoothed values
            // alone.
            EXPECT_EQ(c.ctl()->ctl_latest_rtt, s.rtt);
        }
        EXPECT_EQ(c.ctl()->ctl_srtt, tc.srtt);
        EXPECT_EQ(c.ctl()->ctl_rttvar, tc.rttvar);
        EXPECT_EQ(c.ctl()->ctl_minrtt, tc.minrtt);
        // Nonzero marks that a sample exists. Persistent congestion and the initial PTO duration
        // both depend on this mark.
        EXPECT_NE(c.ctl()->ctl_first_rtt_sample_time, 0u);
    }
}

TEST(SendCtlRtt, NoSampleFromTheClockBehindTheSendTimeOrFromAnotherPath) {
    struct Case {
        const char *name;
        kvr_usec_t ack_time;
        bool same_path;
    };
    // The packet goes out at 50000. An ACK at 40000 would give a negative RTT, which wraps to a
    // huge unsigned value. The second case has a plausible gap of 100000, but one measured across
    // two different paths.
    const Case cases[] = {{"ack before the send time", 40000, true}, {"ACK_MP from another path", 150000, false}};
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        send_ctl_conn c;
        c.send(KVR_PNS_APP_DATA, STREAM, 1000, 50000);
        ASSERT_EQ(c.ack(KVR_PNS_APP_DATA, {{0, 0}}, tc.ack_time, 0, 0, tc.same_path), 0);
        // Acknowledged all the same, but the estimator is untouched.
        EXPECT_EQ(c.ctl()->ctl_largest_acked[KVR_PNS_APP_DATA], 0u);
        // The value 0 above is a real packet number here, not "none": packet 0 was acknowledged
        // and its 1000 bytes left flight.
        EXPECT_EQ(c.ctl()->ctl_bytes_in_flight, 0u);
        EXPECT_EQ(c.ctl()->ctl_first_rtt_sample_time, 0u);
        EXPECT_EQ(c.ctl()->ctl_srtt, KVR_DEFAULT_INITIAL_RTT);
        EXPECT_EQ(c.ctl()->ctl_minrtt, KVR_SEND_CTL_MINRTT_NONE);
    }
}

// ---- ACK processing ----

TEST(SendCtlAck, NewlyAckedPacketsLeaveFlightAndReachTheController) {
    // Sends three STREAM packets and one bare ACK, then acknowledges around a gap. Number 1 is
    // only two behind the largest acknowledged, 3, so the packet threshold of three does not
    // declare it lost.
    send_ctl_conn c;
    c.send(KVR_PNS_APP_DATA, STREAM, 1000, 10000);
    c.send(KVR_PNS_APP_DATA, STREAM, 1000, 11000);
    c.send(KVR_PNS_APP_DATA, ACK, 40, 12000);  // not ack-eliciting: never in flight
    c.send(KVR_PNS_APP_DATA, STREAM, 1000, 13000);
    kvr_send_ctl_t *ctl = c.ctl();
    EXPECT_EQ(ctl->ctl_bytes_in_flight, 3000u);
    EXPECT_EQ(ctl->ctl_bytes_ack_eliciting_inflight[KVR_PNS_APP_DATA], 3000u);
    // Total bytes use the encoded sizes: 3040 bytes of content and 16 more for each of the four
    // packets. The next counter takes the three STREAM packets, without the bare ACK.
    EXPECT_EQ(ctl->ctl_bytes_send, 4u * 16 + 3040);
    EXPECT_EQ(ctl->ctl_app_bytes_send, 3u * 1016);
    EXPECT_EQ(ctl->ctl_send_count, 3u);  // the ACK-only packet is exempt
    // The bare ACK still used up number 2, so the last STREAM packet is 3.
    EXPECT_EQ(c.pn()->ctl_largest_sent[KVR_PNS_APP_DATA], 3u);
    EXPECT_TRUE(kvr_timer_is_set(&ctl->path_timer_manager, KVR_TIMER_LOSS_DETECTION));

    // ACK 0 and 2..3, leaving 1 behind (a gap, not yet lost).
    ASSERT_EQ(c.ack(KVR_PNS_APP_DATA, {{2, 3}, {0, 0}}, 60000), 0);
    EXPECT_EQ(ctl->ctl_bytes_in_flight, 1000u);
    EXPECT_EQ(ctl->ctl_bytes_ack_eliciting_inflight[KVR_PNS_APP_DATA], 1000u);
    // Ascending order although the ranges came highest first: packets are reported in the order
    // they stand on the unacked list.
    EXPECT_EQ(c.cc().acked, (std::vector<kvr_packet_number_t>{0, 3}));  // 2 was never in flight
    EXPECT_EQ(ctl->ctl_largest_acked[KVR_PNS_APP_DATA], 3u);
    EXPECT_EQ(ctl->ctl_largest_acked_sent_time[KVR_PNS_APP_DATA], 13000u);
    // The sample comes from the largest newly acknowledged packet: 60000 - 13000 = 47000.
    EXPECT_EQ(ctl->ctl_latest_rtt, 47000u);
    // Flight as it stood before this ACK took anything out.
    EXPECT_EQ(ctl->ctl_prior_bytes_in_flight, 3000u);
    EXPECT_EQ(list_len(&c.q()->sndq_unacked_packets[KVR_PNS_APP_DATA]), 1u);
    EXPECT_EQ(c.q()->sndq_packets_in_unacked_list, 1u);
    EXPECT_TRUE(kvr_send_ctl_ack_received_in_pns(ctl, KVR_PNS_APP_DATA));
    EXPECT_FALSE(kvr_send_ctl_ack_received_in_pns(ctl, KVR_PNS_HSK));
    EXPECT_EQ(check_send_queue(c.queue_conn()), "");

    // The same ACK again acknowledges nothing new: no sample, no timer change.
    const kvr_usec_t srtt = ctl->ctl_srtt;
    const kvr_usec_t expire = kvr_timer_get_expire(&ctl->path_timer_manager, KVR_TIMER_LOSS_DETECTION);
    // Moving the clock makes a needless re-arm visible: the loss time already lies in the past, so
    // a timer set again would expire at the new, later time.
    fake_clock_now += 5000;
    ASSERT_EQ(c.ack(KVR_PNS_APP_DATA, {{2, 3}, {0, 0}}, 70000), 0);
    EXPECT_EQ(ctl->ctl_srtt, srtt);
    EXPECT_EQ(ctl->ctl_latest_rtt, 47000u);
    EXPECT_EQ(kvr_timer_get_expire(&ctl->path_timer_manager, KVR_TIMER_LOSS_DETECTION), expire);
    EXPECT_EQ(c.cc().acked.size(), 2u);
}

TEST(SendCtlAck, AckOfANumberNeverSentIsAProtocolViolation) {
    struct Case {
        const char *name;
        // Space in which the ACK arrives. The packets are sent in application data, so the
        // Handshake case has no sent number to match, not even 0.
        kvr_pkt_num_space_t pns;
        uint64_t low, high;
    };
    const Case cases[] = {
        {"above the largest sent", KVR_PNS_APP_DATA, 1, 5},
        {"just above the largest sent", KVR_PNS_APP_DATA, 3, 3},
        {"a space where nothing was sent", KVR_PNS_HSK, 0, 0},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        send_ctl_conn c;
        // Numbers 0 to 2 are sent. The range 1..5 covers two of them, yet the whole ACK must be
        // refused before any packet is taken out of flight.
        for (int i = 0; i < 3; i++) {
            c.send(KVR_PNS_APP_DATA, STREAM, 1000, 10000 + i);
        }
        EXPECT_EQ(c.ack(tc.pns, {{tc.low, tc.high}}, 50000), -KVR_EPROTO);
        EXPECT_EQ(c.conn()->conn_err, uint64_t{TRA_PROTOCOL_VIOLATION});
        EXPECT_NE(c.conn()->conn_flag & KVR_CONN_FLAG_ERROR, 0u);
        // Nothing of the ACK was taken.
        EXPECT_EQ(c.ctl()->ctl_bytes_in_flight, 3000u);
        EXPECT_TRUE(c.cc().acked.empty());
    }
    // Counterpart on a fresh connection: an ACK of exactly the largest number sent is accepted and
    // sets no error.
    send_ctl_conn c;
    c.send(KVR_PNS_APP_DATA, STREAM, 1000, 10000);
    EXPECT_EQ(c.ack(KVR_PNS_APP_DATA, {{0, 0}}, 50000), 0);
    EXPECT_EQ(c.conn()->conn_err, 0u);
}

TEST(SendCtlAck, PathsSharingAListAreFilteredBeforeTheWalkStops) {
    send_ctl_conn c(KVR_CONN_TYPE_CLIENT, true);
    // Path 1's numbers run ahead of path 0's in the shared list.
    for (int i = 0; i < 6; i++) {
        c.send(KVR_PNS_APP_DATA, STREAM, 1000, 10000 + i, 1);
    }
    c.send(KVR_PNS_APP_DATA, STREAM, 1000, 20000, 0);
    c.send(KVR_PNS_APP_DATA, STREAM, 1000, 21000, 0);
    // Path 1's packets 0 to 5 stand first in the list. A walk that stopped at the first number
    // above 1 without checking the path would end at path 1's packet 2 and miss both packets of
    // path 0.
    ASSERT_EQ(c.ack(KVR_PNS_APP_DATA, {{0, 1}}, 60000, 0, 0), 0);
    EXPECT_EQ(c.ctl(0)->ctl_bytes_in_flight, 0u);
    EXPECT_EQ(c.ctl(1)->ctl_bytes_in_flight, 6000u);  // path 1's 0 and 1 stay
    EXPECT_EQ(c.cc(0).acked, (std::vector<kvr_packet_number_t>{0, 1}));
    EXPECT_TRUE(c.cc(1).acked.empty());
    EXPECT_EQ(list_len(&c.q()->sndq_unacked_packets[KVR_PNS_APP_DATA]), 6u);
    EXPECT_EQ(check_send_queue(c.queue_conn()), "");
}

TEST(SendCtlAck, PacketOfAPathThatIsGoneLeavesFlightWithoutAController) {
    send_ctl_conn c;
    kvr_packet_out_t *po = c.send(KVR_PNS_APP_DATA, STREAM, 1000, 10000);
    // Changed after sending, so path 0's controller has already counted the packet.
    po->po_path_id = 8;  // no such path
    kvr_send_ctl_decrease_inflight(c.conn(), po);
    EXPECT_EQ(po->po_flag & KVR_POF_IN_FLIGHT, 0u);
    // With no path found there is no controller to subtract from, so path 0 keeps its 1000 bytes.
    // The packet's own flag is cleared all the same, which prevents a second removal.
    EXPECT_EQ(c.ctl()->ctl_bytes_in_flight, 1000u);
    EXPECT_TRUE(c.log().contains("|can't find path by id|8|"));
}

TEST(SendCtlAck, SpuriousLossWidensThePacketThreshold) {
    send_ctl_conn c;
    // Turns on the setting under which the late acknowledgement below also widens the threshold.
    c.conn()->conn_settings.spurious_loss_detect_on = 1;
    for (int i = 0; i <= 120; i++) {
        kvr_packet_out_t *po = c.send(KVR_PNS_APP_DATA, STREAM, 100, 10000 + i);
        if (i == 100) {
            // Makes packet 100 look as if its data had been resent, so its acknowledgement below
            // counts as a spurious loss.
            po->po_flag |= KVR_POF_RETRANSED;  // declared lost earlier
        }
    }
    ASSERT_EQ(c.ack(KVR_PNS_APP_DATA, {{100, 120}}, 60000), 0);
    EXPECT_EQ(c.ctl()->ctl_spurious_loss_count, 1u);
    // Packet 100 was 120 - 100 = 20 behind the largest acknowledged. The new threshold is one
    // more, 21, so the same amount of reordering would no longer count as a loss.
    EXPECT_EQ(c.ctl()->ctl_reordering_packet_threshold, 21u);
    // 0..99 are lost by the widened threshold only up to 120 - 21.
    EXPECT_EQ(c.cc().lost_sent_times.size(), 1u);
    EXPECT_EQ(list_len(&c.q()->sndq_lost_packets), 100u);
}

TEST(SendCtlAck, AckOfOurAckTrimsTheReceiveRecord) {
    send_ctl_conn c;
    kvr_pn_ctl_t *pn = c.pn();
    // Thirteen packets received, 0 to 12, give the receive record something to trim from below.
    for (kvr_packet_number_t i = 0; i <= 12; i++) {
        kvr_pn_ctl_on_packet_received(pn, KVR_PNS_APP_DATA, i);
    }
    // Our packets 0 and 1 carried ACKs up to 7 and 9.
    kvr_packet_out_t *first = c.send(KVR_PNS_APP_DATA, STREAM | ACK, 1000, 300000);
    // The highest number the ACK frame in this packet reported. Once the peer acknowledges the
    // packet, it is known to have seen that ACK.
    first->po_largest_ack = 7;
    kvr_packet_out_t *second = c.send(KVR_PNS_APP_DATA, STREAM | ACK, 1000, 310000);
    second->po_largest_ack = 9;

    ASSERT_EQ(c.ack(KVR_PNS_APP_DATA, {{0, 0}}, 400000), 0);
    EXPECT_EQ(pn->ctl_largest_acked_ack[KVR_PNS_APP_DATA], 7u);
    // The record now starts one above the confirmed ACK: 7 + 1 = 8. Numbers up to 7 need not be
    // reported again.
    EXPECT_EQ(pn->ctl_recv_record[KVR_PNS_APP_DATA].rr_del_from, 8u);
    ASSERT_EQ(c.ack(KVR_PNS_APP_DATA, {{1, 1}}, 410000), 0);
    EXPECT_EQ(pn->ctl_largest_acked_ack[KVR_PNS_APP_DATA], 9u);
    EXPECT_EQ(pn->ctl_recv_record[KVR_PNS_APP_DATA].rr_del_from, 10u);
    // Trimming works from the low end and leaves the largest received number in place.
    EXPECT_EQ(kvr_recv_record_largest(&pn->ctl_recv_record[KVR_PNS_APP_DATA]), 12u);
}

TEST(SendCtlSent, BookkeepingOfASentPacket) {
    send_ctl_conn c;
    kvr_send_ctl_t *ctl = c.ctl();
    // Small enough that the second 1000-byte packet makes the path window-limited while the first
    // does not.
    c.cc().cwnd = 3000;
    kvr_packet_out_t *po = kvr_packet_out_get_and_insert_send(c.q(), KVR_PTYPE_SHORT_HEADER);
    // The steps are written out instead of using send(), because the number and the lost and probe
    // flags must be set before the controller sees the packet.
    kvr_send_queue_remove_send(&po->po_list);
    po->po_frame_types = STREAM | kvr_frame_bit(KVR_FRAME_HANDSHAKE_DONE);
    po->po_used_size = 1000;
    po->po_enc_size = 1016;
    po->po_sent_time = 5000;
    po->po_pkt.pkt_num = 4;
    // Both marks are consumed on sending: each raises its own total, both add to the recent loss
    // count, making it 2, and then they are cleared so that the packet is not counted again.
    po->po_flag |= KVR_POF_LOST | KVR_POF_TLP;
    kvr_send_ctl_on_packet_sent(ctl, c.pn(), po, 5000);
    kvr_send_queue_insert_unacked(po, &c.q()->sndq_unacked_packets[KVR_PNS_APP_DATA], c.q());

    EXPECT_EQ(ctl->ctl_lost_count, 1u);
    EXPECT_EQ(ctl->ctl_tlp_count, 1u);
    EXPECT_EQ(ctl->ctl_recent_lost_count[0], 2u);
    EXPECT_EQ(po->po_flag & (KVR_POF_LOST | KVR_POF_TLP), 0u);
    EXPECT_NE(po->po_flag & KVR_POF_IN_FLIGHT, 0u);
    EXPECT_EQ(c.cc().restarts, 1);  // from idle
    EXPECT_EQ(ctl->ctl_time_of_last_sent_ack_eliciting_packet[KVR_PNS_APP_DATA], 5000u);
    EXPECT_EQ(ctl->ctl_last_sent_ack_eliciting_packet_number[KVR_PNS_APP_DATA], 4u);
    EXPECT_EQ(ctl->ctl_max_bytes_in_flight, 1000u);
    // 3000 < 1200 + 1000 + 16 is false: not yet limited.
    EXPECT_EQ(ctl->ctl_is_cwnd_limited, 0u);
    EXPECT_NE(c.conn()->conn_flag & KVR_CONN_FLAG_HANDSHAKE_DONE_SENT, 0u);
    EXPECT_EQ(c.conn()->conn_last_send_time, 5000u);
    EXPECT_EQ(po->po_delivered_time, 5000u);  // stamped from an idle path
    // Includes the packet itself: nothing else was in flight.
    EXPECT_EQ(po->po_tx_in_flight, 1000u);

    c.send(KVR_PNS_APP_DATA, STREAM, 1000, 6000);
    EXPECT_EQ(c.cc().restarts, 1);  // no longer idle
    // With 2000 bytes in flight, room for another 1200-byte packet would already need 3200, more
    // than the window of 3000.
    EXPECT_EQ(ctl->ctl_is_cwnd_limited, 1u);
    EXPECT_EQ(ctl->ctl_recent_cwnd_limitation_time[0], 6000u);
    EXPECT_EQ(ctl->ctl_cwndlim_update_idx, 1u);
    EXPECT_EQ(ctl->ctl_send_count, 2u);

    // After five smoothed RTTs the recent counters move to the previous window.
    c.send(KVR_PNS_APP_DATA, STREAM, 10, 5000 + 5 * KVR_DEFAULT_INITIAL_RTT);
    // The third packet is counted before the counters move, so the previous window holds all three
    // sends and the current one starts again from zero.
    EXPECT_EQ(ctl->ctl_recent_send_count[1], 3u);
    EXPECT_EQ(ctl->ctl_recent_lost_count[1], 2u);
    EXPECT_EQ(ctl->ctl_recent_send_count[0], 0u);
}

TEST(SendCtlAck, WhatAnAcknowledgementMarks) {
    struct Case {
        const char *name;
        kvr_conn_type_t type;
        kvr_pkt_num_space_t pns;
        kvr_frame_type_bit_t frames;
        // The flag that must be newly set; 0 means the acknowledgement may set none.
        kvr_conn_flag_t flag;
    };
    const Case cases[] = {
        {"HANDSHAKE_DONE acknowledged to a server", KVR_CONN_TYPE_SERVER, KVR_PNS_APP_DATA,
         bit(KVR_FRAME_HANDSHAKE_DONE), KVR_CONN_FLAG_HANDSHAKE_DONE_ACKED},
        {"HANDSHAKE_DONE means nothing to a client", KVR_CONN_TYPE_CLIENT, KVR_PNS_APP_DATA,
         bit(KVR_FRAME_HANDSHAKE_DONE), 0},
        {"Handshake CRYPTO acknowledged", KVR_CONN_TYPE_CLIENT, KVR_PNS_HSK, bit(KVR_FRAME_CRYPTO),
         KVR_CONN_FLAG_HSK_ACKED},
        {"Initial CRYPTO is not the handshake", KVR_CONN_TYPE_CLIENT, KVR_PNS_INIT, bit(KVR_FRAME_CRYPTO), 0},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        send_ctl_conn c(tc.type);
        // Flags set by construction are remembered and masked out later, so each case judges only
        // what sending and acknowledging changed.
        const kvr_conn_flag_t before = c.conn()->conn_flag;
        c.send(tc.pns, tc.frames, 300, 10000);
        ASSERT_EQ(c.ack(tc.pns, {{0, 0}}, 60000), 0);
        // HANDSHAKE_DONE_SENT is left out because sending that frame sets it, before any
        // acknowledgement arrives.
        EXPECT_EQ(c.conn()->conn_flag & ~before & ~KVR_CONN_FLAG_HANDSHAKE_DONE_SENT, tc.flag);
    }
}

// A packet declared lost and acknowledged later still counts as delivered:
// its resent copy is released on that acknowledgement, so nothing else would
// record what its frames achieved.
TEST(SendCtlAck, LateAcknowledgementOfALostPacketStillMarks) {
    const kvr_frame_type_bit_t CRYPTO = bit(KVR_FRAME_CRYPTO);
    const kvr_frame_type_bit_t NEW_CID = bit(KVR_FRAME_NEW_CONNECTION_ID);
    for (kvr_pkt_num_space_t pns : {KVR_PNS_HSK, KVR_PNS_APP_DATA}) {
        SCOPED_TRACE(pns == KVR_PNS_HSK ? "Handshake CRYPTO" : "NEW_CONNECTION_ID");
        send_ctl_conn c;
        kvr_cid_t cid{};
        const unsigned char b[4] = {9, 9, 9, 9};
        kvr_cid_set(&cid, b, sizeof b);
        // The sequence number links the three parts of the test: this ID in the connection's own
        // set, the number stored in the packet below, and the entry looked up after the late ACK.
        cid.cid_seq_num = 1;
        ASSERT_EQ(kvr_cid_set_insert_cid(&c.conn()->scid_set, &cid, KVR_CID_UNUSED, 8, 0), 0);

        kvr_packet_out_t *first = c.send(pns, pns == KVR_PNS_HSK ? CRYPTO : NEW_CID, 300, 10000);
        first->po_new_cid_seq = 1;
        for (int i = 0; i < 3; i++) {
            c.send(pns, PING, 100, 11000 + i);
        }
        // Three later packets acknowledged: the first is lost by the packet threshold.
        ASSERT_EQ(c.ack(pns, {{1, 3}}, 60000), 0);
        ASSERT_EQ(list_len(&c.q()->sndq_lost_packets), 1u);  // its copy waits to be resent
        ASSERT_EQ(first->po_flag & KVR_POF_IN_FLIGHT, 0u);
        // Being declared lost proves nothing about delivery, so the mark must not be there yet.
        EXPECT_EQ(c.conn()->conn_flag & KVR_CONN_FLAG_HSK_ACKED, 0u);
        // The loss already took the packet out of flight. This value shows whether the late ACK
        // subtracts it a second time.
        const uint64_t flight = c.ctl()->ctl_bytes_in_flight;

        // Numbers 1 to 3 are repeated and bring nothing new; 0 is the one acknowledged late.
        ASSERT_EQ(c.ack(pns, {{0, 3}}, 70000), 0);
        if (pns == KVR_PNS_HSK) {
            EXPECT_NE(c.conn()->conn_flag & KVR_CONN_FLAG_HSK_ACKED, 0u);
        } else {
            kvr_cid_inner_t *e = kvr_cid_in_cid_set(&c.conn()->scid_set, &cid, 0);
            ASSERT_NE(e, nullptr);
            // The late ACK has to move the entry out of its unacknowledged state even though the
            // frame's copy is still waiting to be resent.
            EXPECT_NE(e->acked, KVR_CID_UNACKED);
        }
        // Already out of flight: nothing is taken out twice.
        EXPECT_EQ(c.ctl()->ctl_bytes_in_flight, flight);
        EXPECT_EQ(check_send_queue(c.queue_conn()), "");
    }
}

TEST(SendCtlAck, PmtuProbeAcknowledgedRaisesThePacketSize) {
    send_ctl_conn c;
    c.conn()->conn_initial_path->curr_pkt_out_size = 1200;
    // Set in advance so that the test can see the acknowledged probe stop the probing timer.
    kvr_timer_set(&c.conn()->conn_timer_manager, KVR_TIMER_PMTUD_PROBING, 0, 1000);
    kvr_packet_out_t *probe = c.send(KVR_PNS_APP_DATA, PING | PADDING, 1400, 10000);
    probe->po_flag |= KVR_POF_PMTUD_PROBING;
    // The acknowledged probe hands on these two values: the first becomes the connection's packet
    // size and the second its upper limit.
    probe->po_buf_size = 1400;
    probe->po_max_pkt_out_size = 1420;
    // Gives the ACK a largest packet that is not the probe; the second half of the test covers the
    // other case.
    c.send(KVR_PNS_APP_DATA, STREAM, 1000, 11000);
    ASSERT_EQ(c.ack(KVR_PNS_APP_DATA, {{0, 1}}, 60000), 0);
    EXPECT_EQ(c.conn()->pkt_out_size, 1400u);
    EXPECT_EQ(c.conn()->max_pkt_out_size, 1420u);
    EXPECT_FALSE(kvr_timer_is_set(&c.conn()->conn_timer_manager, KVR_TIMER_PMTUD_PROBING));
    // A probe that is the largest acknowledged gives no RTT sample.
    send_ctl_conn alone;
    kvr_packet_out_t *p = alone.send(KVR_PNS_APP_DATA, PING | PADDING, 1400, 10000);
    // The flag is what excludes the sample: the packet is acknowledged 50 ms after it was sent,
    // which would otherwise be a usable RTT.
    p->po_flag |= KVR_POF_PMTUD_PROBING;
    ASSERT_EQ(alone.ack(KVR_PNS_APP_DATA, {{0, 0}}, 60000), 0);
    EXPECT_EQ(alone.ctl()->ctl_first_rtt_sample_time, 0u);
    EXPECT_TRUE(alone.log().contains("|ignore_rtt:0|"));
}

TEST(SendCtlAck, CopyOfAnAcknowledgedPacketIsReleasedOnTheNextWalk) {
    send_ctl_conn c;
    kvr_packet_out_t *origin = c.send(KVR_PNS_APP_DATA, STREAM, 1000, 10000);
    for (int i = 0; i < 3; i++) {
        c.send(KVR_PNS_APP_DATA, STREAM, 1000, 11000 + i);
    }
    // 0 is lost and copied; the copy is resent as 4.
    ASSERT_EQ(c.ack(KVR_PNS_APP_DATA, {{1, 3}}, 60000), 0);
    ASSERT_EQ(list_len(&c.q()->sndq_lost_packets), 1u);
    kvr_packet_out_t *copy = kvr_test::nth_packet(&c.q()->sndq_lost_packets, 0);
    // The copy is resent by the steps that send_queued() also takes: off the lost list, new time
    // and number, onto the unacked list, then reported as sent.
    kvr_send_queue_remove_send(&copy->po_list);
    copy->po_sent_time = 70000;
    kvr_pn_ctl_set_next_pn_for_packet(c.pn(), copy, 70000, 1, 0, nullptr);
    kvr_send_queue_insert_unacked(copy, &c.q()->sndq_unacked_packets[KVR_PNS_APP_DATA], c.q());
    kvr_send_ctl_on_packet_sent(c.ctl(), c.pn(), copy, 70000);
    EXPECT_EQ(c.ctl()->ctl_bytes_in_flight, 1000u);

    // The late ACK of 0 makes the loss spurious. The copy, numbered above
    // everything acknowledged, stays in flight until a loss walk reaches it.
    ASSERT_EQ(c.ack(KVR_PNS_APP_DATA, {{0, 3}}, 80000), 0);
    // The original can still be read because it stays on the unacked list for as long as its copy
    // exists.
    EXPECT_EQ(origin->po_acked, 1u);
    EXPECT_EQ(c.ctl()->ctl_spurious_loss_count, 1u);
    EXPECT_EQ(c.ctl()->ctl_bytes_in_flight, 1000u);
    // Acknowledging 5 walks past it: released without a controller update.
    c.send(KVR_PNS_APP_DATA, STREAM, 1000, 85000);
    // The ranges skip 4, so the copy itself is not acknowledged. The loss walk finds that its
    // original has been, and releases the pair instead of declaring a loss.
    ASSERT_EQ(c.ack(KVR_PNS_APP_DATA, {{5, 5}, {0, 3}}, 90000), 0);
    EXPECT_EQ(c.ctl()->ctl_bytes_in_flight, 0u);
    EXPECT_EQ(c.q()->sndq_packets_in_unacked_list, 0u);
    // Neither 0 nor 4 appears: the first had left flight as lost, and the second is a copy of data
    // already delivered.
    EXPECT_EQ(c.cc().acked, (std::vector<kvr_packet_number_t>{1, 2, 3, 5}));
    EXPECT_EQ(check_send_queue(c.queue_conn()), "");
}

// After a Retry every packet is queued again and may go out in any order:
// here a lost packet's copy is sent ahead of its original. One ACK of both
// releases the copy first, and with it the original, which is the next
// packet of the walk.
TEST(SendCtlAck, CopySentAheadOfItsOriginalAfterARetry) {
    send_ctl_conn c;
    kvr_packet_out_t *orig = c.send(KVR_PNS_APP_DATA, STREAM, 1000, 10000);
    kvr_packet_out_t *copy = c.lose(orig);
    ASSERT_NE(copy, nullptr);
    // Puts the original and its copy back on the send list, from where send_queued() can take them
    // in either order. Numbering goes on: 0 to 3 are used, so the next packet is 4.
    kvr_send_ctl_reset(c.ctl());
    c.send_queued(copy, 70000);  // 4
    c.send_queued(orig, 70001);  // 5
    c.send(KVR_PNS_APP_DATA, STREAM, 1000, 70002);

    // Releasing 4 also releases 5, the entry right behind it. A walk that had remembered 5 as its
    // next step would carry on from a released packet.
    ASSERT_EQ(c.ack(KVR_PNS_APP_DATA, {{4, 6}}, 90000), 0);
    EXPECT_EQ(c.q()->sndq_packets_in_unacked_list, 0u);
    EXPECT_EQ(c.ctl()->ctl_bytes_in_flight, 0u);
    // No packet may remain in use, neither the pair nor the PINGs that lose() sent.
    EXPECT_EQ(c.q()->sndq_packets_used, 0u);
    EXPECT_EQ(check_send_queue(c.queue_conn()), "");
}

// ---- loss detection ----

// The same order with a probe copy that is lost: a PING is not resent, so
// the copy is released, and with it its original, the next packet.
TEST(SendCtlLoss, ProbeCopySentAheadOfItsOriginalAfterARetry) {
    send_ctl_conn c;
    kvr_packet_out_t *orig = c.send(KVR_PNS_APP_DATA, PING, 100, 10000);
    // Makes a copy without declaring a loss, so the original is still in flight when the reset
    // queues both.
    kvr_send_queue_copy_to_probe(orig, c.q(), c.conn()->conn_initial_path);
    kvr_packet_out_t *copy = kvr_test::nth_packet(&c.q()->sndq_pto_probe_packets, 0);
    kvr_send_ctl_reset(c.ctl());
    c.send_queued(copy, 20000);  // 1
    c.send_queued(orig, 20001);  // 2
    for (int i = 0; i < 3; i++) {
        c.send(KVR_PNS_APP_DATA, PING, 100, 20002 + i);
    }

    // 1 and 2 are three behind 5.
    ASSERT_EQ(c.ack(KVR_PNS_APP_DATA, {{5, 5}}, 30000), 0);
    EXPECT_EQ(list_len(&c.q()->sndq_unacked_packets[KVR_PNS_APP_DATA]), 2u);
    EXPECT_EQ(c.ctl()->ctl_bytes_in_flight, 200u);
    // The three free packets are the copy, its original and the acknowledged 5. Packets 3 and 4,
    // at most two behind, stay in flight with 100 bytes each.
    EXPECT_EQ(c.q()->sndq_packets_free, 3u);
    EXPECT_EQ(check_send_queue(c.queue_conn()), "");
}

TEST(SendCtlLoss, PacketThresholdAndTimeThreshold) {
    send_ctl_conn c;
    // 0..4 sent close together; 4 acknowledged: 0 and 1 are three behind.
    for (int i = 0; i < 5; i++) {
        c.send(KVR_PNS_APP_DATA, STREAM, 1000, 100000 + i * 1000);
    }
    ASSERT_EQ(c.ack(KVR_PNS_APP_DATA, {{4, 4}}, 204000), 0);
    kvr_send_ctl_t *ctl = c.ctl();
    // First sample: srtt 100 ms, so loss_delay = 112.5 ms.
    EXPECT_EQ(ctl->ctl_srtt, 100000u);
    // Packets 0 and 1 are lost in one pass, and the single report carries the send time of 1, the
    // later of the two.
    EXPECT_EQ(c.cc().lost_sent_times, (std::vector<kvr_usec_t>{101000}));
    EXPECT_EQ(ctl->ctl_bytes_in_flight, 2000u);
    EXPECT_EQ(list_len(&c.q()->sndq_lost_packets), 2u);
    EXPECT_EQ(c.conn()->detected_loss_cnt, 2u);
    EXPECT_EQ(ctl->ctl_lost_pkts_number, 2u);
    // 2 and 3 wait for the time threshold.
    EXPECT_EQ(ctl->ctl_loss_time[KVR_PNS_APP_DATA], 102000u + 112500);
    // Starts at a different space so that the check below proves the call wrote its answer.
    kvr_pkt_num_space_t pns = KVR_PNS_INIT;
    EXPECT_EQ(kvr_send_ctl_get_earliest_loss_time(ctl, &pns), 214500u);
    EXPECT_EQ(pns, KVR_PNS_APP_DATA);
    // The expiry is not set in the past: the loss time of 214500 lies behind the fake clock's
    // 1000000, so the timer is due at once.
    EXPECT_EQ(kvr_timer_get_expire(&ctl->path_timer_manager, KVR_TIMER_LOSS_DETECTION),
              std::max<kvr_usec_t>(214500, fake_clock_now));

    // Just before that time nothing more is lost; at it, 2 goes, 3 waits.
    kvr_send_ctl_detect_lost(ctl, c.q(), KVR_PNS_APP_DATA, 214499);
    EXPECT_EQ(ctl->ctl_bytes_in_flight, 2000u);
    // Packet 2 was sent at 102000, exactly 112500 ago, so reaching the delay is enough for a loss.
    // The next loss time is that of packet 3: 103000 + 112500 = 215500.
    kvr_send_ctl_detect_lost(ctl, c.q(), KVR_PNS_APP_DATA, 214500);
    EXPECT_EQ(ctl->ctl_bytes_in_flight, 1000u);
    EXPECT_EQ(ctl->ctl_loss_time[KVR_PNS_APP_DATA], 215500u);
    EXPECT_EQ(list_len(&c.q()->sndq_lost_packets), 3u);
    EXPECT_EQ(check_send_queue(c.queue_conn()), "");
}

TEST(SendCtlLoss, WhatALostPacketBecomes) {
    struct Case {
        const char *name;
        kvr_frame_type_bit_t frames;
        // Packet flags added after sending. The notify flag is what separates an application's
        // ping from one that can simply be dropped.
        uint32_t flags;
        bool copied;
    };
    const Case cases[] = {
        {"stream data is resent", STREAM | PADDING, 0, true},
        {"ping and padding are released", PING | PADDING, 0, false},
        {"an application ping is resent", PING | PADDING, KVR_POF_NOTIFY, true},
        {"a datagram without a listener is dropped", DGRAM, 0, false},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        send_ctl_conn c;
        kvr_packet_out_t *lost = c.send(KVR_PNS_APP_DATA, tc.frames, 500, 10000);
        lost->po_flag |= tc.flags;
        for (int i = 0; i < 3; i++) {
            c.send(KVR_PNS_APP_DATA, STREAM, 1000, 11000 + i);
        }
        // Packet 0 is three behind 3 and therefore lost. The three STREAM packets are
        // acknowledged, so flight ends at zero whether or not 0 was copied.
        ASSERT_EQ(c.ack(KVR_PNS_APP_DATA, {{1, 3}}, 60000), 0);
        EXPECT_EQ(c.ctl()->ctl_bytes_in_flight, 0u);
        EXPECT_EQ(list_len(&c.q()->sndq_lost_packets), tc.copied ? 1u : 0u);
        // A copied packet stays listed as the copy's origin; a released one is free.
        EXPECT_EQ(list_len(&c.q()->sndq_unacked_packets[KVR_PNS_APP_DATA]), tc.copied ? 1u : 0u);
        // The loss is reported to the controller in every case: whether the content is worth
        // resending does not change what the network did.
        EXPECT_EQ(c.cc().lost_sent_times, (std::vector<kvr_usec_t>{10000}));
        EXPECT_EQ(check_send_queue(c.queue_conn()), "");
    }
}

// The duration is measured from the latest lost packet, sent at 20000. One probe timeout is 20 + 4
// x 10 + 25 = 85 ms, three make 255 ms, and the check runs 1 microsecond beyond that. The
// pto_count and sample columns then each withhold one condition.
TEST(SendCtlLoss, PersistentCongestionNeedsTwoProbesAndAnRttSample) {
    struct Case {
        const char *name;
        uint32_t pto_count;
        bool sample;
        bool reset;
    };
    const Case cases[] = {
        {"two probe timeouts", 2, true, true},
        {"one probe timeout", 1, true, false},
        {"no RTT sample", 2, false, false},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        send_ctl_conn c;
        kvr_send_ctl_t *ctl = c.ctl();
        c.send(KVR_PNS_APP_DATA, STREAM, 1000, 10000);
        c.send(KVR_PNS_APP_DATA, STREAM, 1000, 20000);
        // 20 ms RTT: persistent congestion after 3 x (20 + 40 + 25) ms.
        ctl->ctl_first_rtt_sample_time = tc.sample ? 1 : 0;
        ctl->ctl_srtt = 20000;
        ctl->ctl_rttvar = 10000;
        ctl->ctl_latest_rtt = 20000;
        ctl->ctl_pto_count = tc.pto_count;
        // Written directly in place of a real ACK. The loss walk considers only packets up to the
        // largest acknowledged number.
        ctl->ctl_largest_acked[KVR_PNS_APP_DATA] = 1;
        kvr_send_ctl_detect_lost(ctl, c.q(), KVR_PNS_APP_DATA, 20000 + 255001);
        EXPECT_EQ(c.cc().lost_sent_times, (std::vector<kvr_usec_t>{20000}));
        EXPECT_EQ(c.cc().resets, tc.reset ? 1 : 0);
        if (tc.reset) {
            // A persistent congestion verdict also discards the RTT history, so the estimator
            // returns to its initial state along with the window.
            EXPECT_EQ(ctl->ctl_srtt, KVR_DEFAULT_INITIAL_RTT);
            EXPECT_EQ(ctl->ctl_rttvar, KVR_DEFAULT_INITIAL_RTT / 2);
            EXPECT_EQ(ctl->ctl_minrtt, KVR_SEND_CTL_MINRTT_NONE);
            EXPECT_EQ(ctl->ctl_first_rtt_sample_time, 0u);
        }
    }
    // Exactly three probe timeouts is not yet persistent.
    send_ctl_conn c;
    kvr_send_ctl_t *ctl = c.ctl();
    c.send(KVR_PNS_APP_DATA, STREAM, 1000, 20000);
    ctl->ctl_first_rtt_sample_time = 1;
    ctl->ctl_srtt = 20000;
    ctl->ctl_rttvar = 10000;
    ctl->ctl_pto_count = 2;
    ctl->ctl_largest_acked[KVR_PNS_APP_DATA] = 3;
    // The packet is still lost, but 255000 does not exceed the limit, so the controller gets a
    // loss report and no reset.
    kvr_send_ctl_detect_lost(ctl, c.q(), KVR_PNS_APP_DATA, 20000 + 255000);
    EXPECT_EQ(c.cc().lost_sent_times.size(), 1u);
    EXPECT_EQ(c.cc().resets, 0);
}

// ---- probe timeout ----

TEST(SendCtlPto, BackoffGrowsAndSaturates) {
    struct Case {
        const char *name;
        double factor;
        uint32_t pto_count;
        kvr_usec_t srtt, rttvar;
        kvr_usec_t expect;  // from the last send time
        bool control = false;  // settings control_pto_value
    };
    const Case cases[] = {
        {"no backoff", 2.0, 0, 100000, 50000, 300000},
        {"doubling", 2.0, 3, 100000, 50000, 2400000},
        {"rttvar floor of 1 ms", 2.0, 1, 100000, 0, 202000},
        {"factor stays 2^16 after 16", 2.0, 20, 100000, 50000, 300000ull * 65536},
        {"other factor", 1.5, 2, 100000, 50000, 675000},
        {"other factor capped", 3.0, 40, 100000, 50000, 300000ull * 65536},
        {"huge srtt saturates", 2.0, 20, UINT64_MAX / 2, UINT64_MAX / 2, UINT64_MAX},
        {"controlled value is srtt and a quarter", 2.0, 1, 100000, 50000, 250000, true},
        {"controlled value of a zero srtt keeps 1 ms", 2.0, 3, 0, 0, 8000, true},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        send_ctl_conn c;
        c.conn()->conn_settings.pto_backoff_factor = tc.factor;
        c.conn()->conn_settings.control_pto_value = tc.control ? 1 : 0;
        kvr_send_ctl_t *ctl = c.ctl();
        // A Handshake packet keeps the peer's ACK delay out of the sum, so the expected values are
        // the base times the backoff.
        c.send(KVR_PNS_HSK, kvr_frame_bit(KVR_FRAME_CRYPTO), 1000, 50000);
        ctl->ctl_srtt = tc.srtt;
        ctl->ctl_rttvar = tc.rttvar;
        ctl->ctl_first_rtt_sample_time = 1;
        ctl->ctl_pto_count = tc.pto_count;
        kvr_pkt_num_space_t pns = KVR_PNS_APP_DATA;
        const kvr_usec_t t = kvr_send_ctl_get_pto_time_and_space(ctl, 60000, &pns);
        EXPECT_EQ(pns, KVR_PNS_HSK);
        // A saturated result is compared as it is; adding the send time to UINT64_MAX would wrap
        // around.
        EXPECT_EQ(t, tc.expect == UINT64_MAX ? UINT64_MAX : 50000 + tc.expect);
    }
}

TEST(SendCtlPto, SpaceSelection) {
    // Sent: application data at 1 ms, Handshake at 5 ms, Initial at 10 ms.
    struct Case {
        const char *name;
        bool confirmed;
        // Which spaces besides application data have a packet in flight. Application data is sent
        // in every case.
        bool init, hsk;
        kvr_pkt_num_space_t pns;
        kvr_usec_t at;
    };
    // With srtt 100 ms and rttvar 50 ms the three deadlines are 310000 for Initial, 305000 for
    // Handshake and 326000 for application data. The last is the latest despite the earliest send
    // time, because of the ACK delay.
    const kvr_usec_t backoff = 300000;
    const kvr_usec_t mad = 25000;
    const Case cases[] = {
        {"earliest of Initial and Handshake", false, true, true, KVR_PNS_HSK, 5000 + backoff},
        {"application data waits for confirmation", false, true, false, KVR_PNS_INIT, 10000 + backoff},
        {"application data alone before confirmation", false, false, false, KVR_PNS_INIT, UINT64_MAX},
        {"application data adds the peer's ack delay", true, false, false, KVR_PNS_APP_DATA, 1000 + backoff + mad},
        {"the ack delay puts application data last", true, false, true, KVR_PNS_HSK, 5000 + backoff},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        send_ctl_conn c;
        if (tc.confirmed) {
            c.confirm_handshake();
        }
        kvr_send_ctl_t *ctl = c.ctl();
        c.send(KVR_PNS_APP_DATA, STREAM, 1000, 1000);
        if (tc.init) {
            c.send(KVR_PNS_INIT, kvr_frame_bit(KVR_FRAME_CRYPTO), 1000, 10000);
        }
        if (tc.hsk) {
            c.send(KVR_PNS_HSK, kvr_frame_bit(KVR_FRAME_CRYPTO), 1000, 5000);
        }
        ctl->ctl_srtt = 100000;
        ctl->ctl_rttvar = 50000;
        // Not a valid space, so a call that left it untouched would fail even in the cases that
        // expect Initial.
        kvr_pkt_num_space_t pns = KVR_PNS_N;
        EXPECT_EQ(kvr_send_ctl_get_pto_time_and_space(ctl, 20000, &pns), tc.at);
        EXPECT_EQ(pns, tc.pns);
    }
}

TEST(SendCtlPto, NothingInFlightArmsFromNowInInitialForTheClientAntiDeadlockProbe) {
    send_ctl_conn c;
    kvr_send_ctl_t *ctl = c.ctl();
    // Before any sample: srtt 250 ms, rttvar 125 ms.
    kvr_pkt_num_space_t pns = KVR_PNS_APP_DATA;
    // With nothing in flight there is no send time to count from, so the current time is used:
    // 70000 + 250000 + 4 x 125000. No ACK delay is added in the Initial space.
    EXPECT_EQ(kvr_send_ctl_get_pto_time_and_space(ctl, 70000, &pns), 70000u + 250000 + 500000);
    EXPECT_EQ(pns, KVR_PNS_INIT);
    // The client keeps the timer while the server has not validated its address.
    kvr_send_ctl_set_loss_detection_timer(ctl);
    EXPECT_TRUE(kvr_timer_is_set(&ctl->path_timer_manager, KVR_TIMER_LOSS_DETECTION));
    EXPECT_EQ(kvr_timer_get_expire(&ctl->path_timer_manager, KVR_TIMER_LOSS_DETECTION), fake_clock_now + 750000);
    // Once a Handshake ACK arrived there is nothing to probe for.
    ctl->ctl_largest_acked_sent_time[KVR_PNS_HSK] = 1;
    kvr_send_ctl_set_loss_detection_timer(ctl);
    EXPECT_FALSE(kvr_timer_is_set(&ctl->path_timer_manager, KVR_TIMER_LOSS_DETECTION));
    // An initial PTO duration replaces the estimate until the first sample.
    c.conn()->conn_settings.initial_pto_duration = 40000;
    // 70000 + 40000: the configured duration takes the place of the whole estimate, variance
    // included.
    EXPECT_EQ(kvr_send_ctl_get_pto_time_and_space(ctl, 70000, &pns), 110000u);
}

TEST(SendCtlPto, SpaceDiscardForgetsItsTimesAndProbes) {
    send_ctl_conn c;
    kvr_send_ctl_t *ctl = c.ctl();
    c.send(KVR_PNS_INIT, kvr_frame_bit(KVR_FRAME_CRYPTO), 1000, 10000);
    // Leftovers a discarded space must not keep, since either time could still arm the timer for
    // packets that no longer matter. The probe count returns to zero as well, so the next timeout
    // starts without backoff.
    ctl->ctl_loss_time[KVR_PNS_INIT] = 99999;
    ctl->ctl_pto_count = 4;
    kvr_send_ctl_on_pns_discard(ctl, KVR_PNS_INIT);
    EXPECT_EQ(ctl->ctl_time_of_last_sent_ack_eliciting_packet[KVR_PNS_INIT], 0u);
    EXPECT_EQ(ctl->ctl_loss_time[KVR_PNS_INIT], 0u);
    EXPECT_EQ(ctl->ctl_pto_count, 0u);
    EXPECT_TRUE(kvr_timer_is_set(&ctl->path_timer_manager, KVR_TIMER_LOSS_DETECTION));
}

// ---- anti-amplification ----

TEST(SendCtlAmplification, ServerSendsExactlyThreeTimesWhatItReceived) {
    send_ctl_conn c(KVR_CONN_TYPE_SERVER);
    kvr_send_ctl_t *ctl = c.ctl();
    // Allows 3 x 1200 = 3600 bytes in total.
    kvr_send_ctl_on_dgram_received(ctl, 1200);
    EXPECT_FALSE(kvr_send_ctl_check_anti_amplification(ctl, 1200));  // nothing sent yet

    struct Case {
        uint64_t sent;
        size_t next;
        bool blocked;
    };
    // Landing exactly on the limit is allowed, as 2400 + 1200 = 3600 shows, and one byte more is
    // not. Once 3600 bytes are sent the path is blocked even for a size of 0, so a caller can ask
    // whether anything may go.
    const Case cases[] = {
        {1200, 2400, false}, {2400, 1200, false}, {2400, 1201, true}, {3599, 1, false}, {3600, 1, true},
        {3600, 0, true},
    };
    for (const Case &tc : cases) {
        ctl->ctl_bytes_send = tc.sent;
        EXPECT_EQ(kvr_send_ctl_check_anti_amplification(ctl, tc.next), tc.blocked) << tc.sent << "+" << tc.next;
    }

    // At the limit, with data in flight, the timer stops: no probe may go.
    c.send(KVR_PNS_INIT, kvr_frame_bit(KVR_FRAME_CRYPTO), 1000, 10000);
    // Set again after the send, which had added its own encoded bytes to the counter.
    ctl->ctl_bytes_send = 3600;
    kvr_send_ctl_set_loss_detection_timer(ctl);
    EXPECT_FALSE(kvr_timer_is_set(&ctl->path_timer_manager, KVR_TIMER_LOSS_DETECTION));
    EXPECT_TRUE(c.log().contains("|amplification limit|stop timer|"));
    // The next datagram from the peer unlocks it and re-arms the timer.
    kvr_send_ctl_on_dgram_received(ctl, 1200);
    // The limit is now 3 x 2400 = 7200, and 3600 + 1200 fits under it.
    EXPECT_FALSE(kvr_send_ctl_check_anti_amplification(ctl, 1200));
    EXPECT_TRUE(kvr_timer_is_set(&ctl->path_timer_manager, KVR_TIMER_LOSS_DETECTION));
    EXPECT_EQ(ctl->ctl_recv_count, 2u);
    EXPECT_TRUE(c.log().contains("|anti-amplification state unlock|"));

    // A validated address or a client is never limited.
    ctl->ctl_bytes_send = 100000;
    EXPECT_TRUE(kvr_send_ctl_check_anti_amplification(ctl, 1));
    // The same counter that was blocked one line earlier passes now: validation lifts the limit
    // without touching the byte counts.
    c.conn()->conn_flag |= KVR_CONN_FLAG_ADDR_VALIDATED;
    EXPECT_FALSE(kvr_send_ctl_check_anti_amplification(ctl, 1));
    send_ctl_conn client;
    client.ctl()->ctl_bytes_send = 100000;
    kvr_send_ctl_on_dgram_received(client.ctl(), 1200);
    EXPECT_FALSE(kvr_send_ctl_check_anti_amplification(client.ctl(), 1));
}

// ---- window gate ----

TEST(SendCtlGate, WindowExemptionsAndPacing) {
    // The gate adds flight, bytes already scheduled and this packet: 8000 + 1000 + 1000 reaches
    // 10000 and passes, one byte more does not. A socket buffer of 8500 is the tighter limit in
    // the last case, where 9000 is too much; 0 means no such limit.
    struct Case {
        const char *name;
        kvr_frame_type_bit_t frames;
        uint32_t size;
        uint32_t schedule_bytes;
        uint32_t so_sndbuf;
        bool passes;
    };
    // Window 10000 with 8000 bytes in flight.
    const Case cases[] = {
        {"fits", STREAM, 1000, 1000, 0, true},
        {"window full", STREAM, 1000, 1001, 0, false},
        {"ACK only is exempt", ACK, 1000, 5000, 0, true},
        {"ACK with PADDING is not", ACK | PADDING, 1000, 5000, 0, false},
        {"socket buffer below the window", STREAM, 1000, 0, 8500, false},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        send_ctl_conn c;
        c.cc().cwnd = 10000;
        c.conn()->conn_settings.so_sndbuf = tc.so_sndbuf;
        // Set directly, with no packets behind it, because the gate reads just the counter.
        c.ctl()->ctl_bytes_in_flight = 8000;
        kvr_packet_out_t po{};
        po.po_frame_types = tc.frames;
        po.po_used_size = tc.size;
        EXPECT_EQ(kvr_send_packet_cwnd_allows(c.ctl(), &po, tc.schedule_bytes, 777), tc.passes);
        // A refusal stamps the packet with the time passed in; a packet that passes stays
        // unstamped.
        EXPECT_EQ(po.po_send_cwnd_blk_ts, tc.passes ? 0u : 777u);
        // The first block time is kept.
        EXPECT_EQ(kvr_send_packet_check_cc(c.ctl(), &po, tc.schedule_bytes, 888), tc.passes);
        EXPECT_EQ(po.po_send_cwnd_blk_ts, tc.passes ? 0u : 777u);
    }

    // With the pacer on, a window that allows still waits for the budget.
    send_ctl_conn c;
    kvr_pacing_init(&c.ctl()->ctl_pacing, 1, c.ctl());
    // Less than the 1200-byte packet needs, so the pacer holds it back although the window is wide
    // open.
    c.ctl()->ctl_pacing.bytes_budget = 1000;
    kvr_packet_out_t po{};
    po.po_frame_types = STREAM;
    po.po_used_size = 1200;
    EXPECT_TRUE(kvr_send_packet_cwnd_allows(c.ctl(), &po, 0, 999));
    EXPECT_FALSE(kvr_send_packet_check_cc(c.ctl(), &po, 0, 999));
    // The pacer has a stamp of its own, so waiting for the budget can be told apart from waiting
    // for the window.
    EXPECT_EQ(po.po_send_pacing_blk_ts, 999u);
    po.po_frame_types = ACK;
    // A bare ACK passes the pacer too, with the budget still too small.
    EXPECT_TRUE(kvr_send_packet_check_cc(c.ctl(), &po, 0, 999));
}

// ---- application callbacks ----

struct app_probe {
    send_ctl_conn *c = nullptr;
    std::vector<uint64_t> acked, lost, pings;
    // Bytes in flight at each acknowledged-datagram callback, showing how far the ACK had been
    // processed by then.
    std::vector<uint32_t> inflight_seen;
    // Whether the engine would refuse its destruction from each callback.
    std::vector<bool> guarded;
    kvr_engine_t engine{};
    // What the lost-datagram callback returns; nonzero asks for the datagram to be resent.
    kvr_int_t lost_answer = 0;
    // Makes the datagram callbacks release the connection's packets while the controller is still
    // at work on the ACK.
    bool drop_everything = false;
};

// The callbacks are lambdas without captures, so they reach the test's state through the
// connection's datagram user data.
app_probe *probe_of(kvr_connection_t *conn) { return static_cast<app_probe *>(conn->dgram_data); }

// The connection stores pointers to the probe, its engine and the callback table. All three must
// stay alive for as long as a callback can run.
void install_app(send_ctl_conn &c, app_probe &p, kvr_app_proto_callbacks_t &cbs) {
    p.c = &c;
    cbs = {};
    cbs.dgram_cbs.datagram_acked_notify = [](kvr_connection_t *conn, uint64_t id, void *) {
        app_probe *p = probe_of(conn);
        p->acked.push_back(id);
        // Asks the engine the question a destroy call would ask, without destroying anything, and
        // records whether it would be refused.
        p->guarded.push_back(kvr_engine_refuse_reentry(conn->engine, "kvr_engine_destroy"));
        p->inflight_seen.push_back(p->c->ctl()->ctl_bytes_in_flight);
        if (p->drop_everything) {
            // A write that runs the connection may release any packet.
            kvr_send_queue_drop_packets(conn);
        }
    };
    cbs.dgram_cbs.datagram_lost_notify = [](kvr_connection_t *conn, uint64_t id, void *) -> kvr_int_t {
        app_probe *p = probe_of(conn);
        p->lost.push_back(id);
        p->guarded.push_back(kvr_engine_refuse_reentry(conn->engine, "kvr_engine_destroy"));
        if (p->drop_everything) {
            kvr_send_queue_drop_packets(conn);
        }
        return p->lost_answer;
    };
    cbs.conn_cbs.conn_ping_acked = [](kvr_connection_t *conn, const kvr_cid_t *, void *ud, void *, void *) {
        // The user data pointer carries a plain integer, converted back here so that tests can
        // compare it.
        probe_of(conn)->pings.push_back(reinterpret_cast<uintptr_t>(ud));
        probe_of(conn)->guarded.push_back(kvr_engine_refuse_reentry(conn->engine, "kvr_engine_destroy"));
    };
    c.conn()->app_proto_cbs = &cbs;
    c.conn()->dgram_data = &p;
    c.conn()->engine = &p.engine;
    c.conn()->conn_flag |= KVR_CONN_FLAG_UPPER_CONN_EXIST;
}

TEST(SendCtlCallbacks, DatagramAckedNotificationsComeAfterTheWalk) {
    for (bool drop : {false, true}) {
        SCOPED_TRACE(drop ? "callback frees every packet" : "callback only looks");
        send_ctl_conn c;
        app_probe p;
        p.drop_everything = drop;
        kvr_app_proto_callbacks_t cbs;
        install_app(c, p, cbs);
        for (uint64_t id = 0; id < 4; id++) {
            kvr_packet_out_t *po = c.send(KVR_PNS_APP_DATA, DGRAM, 500, 10000 + id);
            po->po_dgram_id = 70 + id;
        }
        // Left out of the ACK, so its 1000 bytes are what the first callback should still see in
        // flight.
        c.send(KVR_PNS_APP_DATA, STREAM, 1000, 20000);
        ASSERT_EQ(c.ack(KVR_PNS_APP_DATA, {{0, 3}}, 60000), 0);
        // All four IDs arrive even when the first callback has released the packets, so they
        // cannot be read from the packets during the notifications.
        EXPECT_EQ(p.acked, (std::vector<uint64_t>{70, 71, 72, 73}));
        // Each callback runs as an engine callback: the engine cannot be destroyed under it.
        EXPECT_EQ(p.guarded, std::vector<bool>(4, true));
        // Back to zero after the last callback; otherwise the engine would go on refusing its
        // destruction.
        EXPECT_EQ(p.engine.in_callback, 0u);
        // Every acknowledged packet had left flight before the first callback.
        EXPECT_EQ(p.inflight_seen.front(), 1000u);
        EXPECT_EQ(check_send_queue(c.queue_conn()), "");
    }
}

TEST(SendCtlCallbacks, LostDatagramIsResentOnlyWhenTheApplicationAsks) {
    struct Case {
        const char *name;
        kvr_int_t answer;
        bool force;
        bool drop;
        // Expected length of the lost list, which holds the copy waiting to be resent.
        size_t lost_list;
        // Expected length of the unacked list. A 1 means the original is still kept there behind
        // its copy.
        size_t unacked;
    };
    const Case cases[] = {
        {"application declines", 0, false, false, 0, 0},
        // The copy it gets back stands alone: its original is released.
        {"application asks", 1, false, false, 1, 0},
        {"forced by the settings", 0, true, false, 1, 1},
        {"callback frees every packet", 1, false, true, 1, 0},
        {"callback frees every packet and declines", 0, false, true, 0, 0},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        send_ctl_conn c;
        app_probe p;
        p.lost_answer = tc.answer;
        p.drop_everything = tc.drop;
        kvr_app_proto_callbacks_t cbs;
        install_app(c, p, cbs);
        c.conn()->conn_settings.datagram_force_retrans_on = tc.force ? 1 : 0;
        kvr_packet_out_t *dg = c.send(KVR_PNS_APP_DATA, DGRAM, 500, 10000);
        dg->po_dgram_id = 9;
        for (int i = 0; i < 3; i++) {
            c.send(KVR_PNS_APP_DATA, STREAM, 1000, 11000 + i);
        }
        // Acknowledging 1 to 3 puts the datagram, packet 0, three behind, so the loss callback
        // runs in the middle of this call.
        ASSERT_EQ(c.ack(KVR_PNS_APP_DATA, {{1, 3}}, 60000), 0);
        EXPECT_EQ(p.lost, (std::vector<uint64_t>{9}));
        // Counted as lost whatever the application answers.
        EXPECT_EQ(c.ctl()->ctl_lost_dgram_cnt, 1u);
        EXPECT_EQ(list_len(&c.q()->sndq_lost_packets), tc.lost_list);
        EXPECT_EQ(list_len(&c.q()->sndq_unacked_packets[KVR_PNS_APP_DATA]), tc.unacked);
        EXPECT_EQ(check_send_queue(c.queue_conn()), "");
    }
}

TEST(SendCtlCallbacks, PingAckedOncePerRecord) {
    send_ctl_conn c;
    app_probe p;
    kvr_app_proto_callbacks_t cbs;
    install_app(c, p, cbs);
    kvr_ping_record_t *pr = kvr_ping_record_create();
    ASSERT_NE(pr, nullptr);
    kvr_list_add_tail(&pr->list, &c.conn()->ping_notification_list);
    kvr_packet_out_t *first = c.send(KVR_PNS_APP_DATA, PING, 100, 10000);
    kvr_packet_out_t *second = c.send(KVR_PNS_APP_DATA, PING, 100, 10001);
    for (kvr_packet_out_t *po : {first, second}) {
        po->po_flag |= KVR_POF_NOTIFY;
        po->po_user_data = reinterpret_cast<void *>(uintptr_t{42});
        po->po_pr = pr;
        // Both packets share one record, so the count must equal the number of packets pointing at
        // it. The record also remembers that the application was told, which is why 42 is reported
        // once for two acknowledged PINGs.
        pr->ref_cnt++;
    }
    ASSERT_EQ(c.ack(KVR_PNS_APP_DATA, {{0, 1}}, 60000), 0);
    EXPECT_EQ(p.pings, (std::vector<uint64_t>{42}));
    EXPECT_EQ(check_send_queue(c.queue_conn()), "");
}

// ---- reset after a Retry ----

TEST(SendCtlReset, EverythingGoesBackToTheSendList) {
    send_ctl_conn c;
    kvr_send_ctl_t *ctl = c.ctl();
    c.send(KVR_PNS_INIT, kvr_frame_bit(KVR_FRAME_CRYPTO), 1000, 10000);
    c.send(KVR_PNS_INIT, kvr_frame_bit(KVR_FRAME_CRYPTO), 1000, 11000);
    // Queued but not sent, so the reset has to place the two sent packets in front of it.
    kvr_packet_out_t *queued = kvr_packet_out_get_and_insert_send(c.q(), KVR_PTYPE_INIT);
    // This and the next three assignments move the state away from its defaults, so the checks
    // below cannot pass by accident.
    ctl->ctl_srtt = 5;
    ctl->ctl_pto_count = 3;
    ctl->ctl_reordering_packet_threshold = 40;
    ctl->ctl_largest_acked[KVR_PNS_INIT] = 0;
    kvr_send_ctl_reset(ctl);
    EXPECT_EQ(ctl->ctl_bytes_in_flight, 0u);
    EXPECT_EQ(ctl->ctl_srtt, KVR_DEFAULT_INITIAL_RTT);
    EXPECT_EQ(ctl->ctl_pto_count, 0u);
    EXPECT_EQ(ctl->ctl_reordering_packet_threshold, 3u);
    // Zero is a valid packet number, so "nothing acknowledged" needs a value of its own.
    EXPECT_EQ(ctl->ctl_largest_acked[KVR_PNS_INIT], KVR_SEND_CTL_PN_NONE);
    EXPECT_TRUE(kvr_timer_is_set(&ctl->path_timer_manager, KVR_TIMER_PATH_IDLE));
    EXPECT_EQ(c.q()->sndq_packets_in_unacked_list, 0u);
    ASSERT_EQ(list_len(&c.q()->sndq_send_packets), 3u);
    // The sent packets go out first, in their order, ahead of the unsent one.
    EXPECT_EQ(kvr_test::nth_packet(&c.q()->sndq_send_packets, 2), queued);
    EXPECT_EQ(check_send_queue(c.queue_conn()), "");
}

// ---- getters ----

TEST(SendCtlGetters, RatesAndEstimates) {
    send_ctl_conn c;
    kvr_send_ctl_t *ctl = c.ctl();
    // With nothing sent the rate is 0 rather than a division by zero.
    EXPECT_EQ(kvr_send_ctl_get_retrans_rate(ctl), 0.0f);
    ctl->ctl_send_count = 10;
    ctl->ctl_lost_count = 2;
    ctl->ctl_tlp_count = 1;
    ctl->ctl_spurious_loss_count = 1;
    // Lost packets and probes both count as resent: (2 + 1) / 10. The spurious rate uses the same
    // number of sends: 1 / 10.
    EXPECT_FLOAT_EQ(kvr_send_ctl_get_retrans_rate(ctl), 0.3f);
    EXPECT_FLOAT_EQ(kvr_send_ctl_get_spurious_loss_rate(ctl), 0.1f);

    c.cc().cwnd = 50000;
    ctl->ctl_srtt = 100000;
    // Window per RTT in bytes per second: 50000 bytes every 100 ms is 500000. With the initial RTT
    // of 250 ms below it is 200000.
    EXPECT_EQ(kvr_send_ctl_get_est_bw(ctl), 500000u);
    ctl->ctl_srtt = 0;  // the initial RTT stands in
    EXPECT_EQ(kvr_send_ctl_get_est_bw(ctl), 200000u);
    c.cc().cwnd = UINT64_MAX;
    ctl->ctl_srtt = 1;
    // The scaled window no longer fits in 64 bits, so the result stays at the maximum instead of
    // wrapping.
    EXPECT_EQ(kvr_send_ctl_get_est_bw(ctl), UINT64_MAX);

    ctl->ctl_srtt = 100000;
    ctl->ctl_rttvar = 100;
    // Four times rttvar is just 400, so the 1 ms floor applies; the last term is the peer's ACK
    // delay of 25 ms.
    EXPECT_EQ(kvr_send_ctl_calc_pto(ctl), 100000u + 1000 + 25000);
}

}  // namespace

// The controller a path gets: Cubic when the settings name none, the
// application's own table when complete, and no controller (creation fails)
// when the table lacks an operation the send path calls.
TEST(SendCtlCreate, ChoosesTheControllerFromTheSettings) {
    send_ctl_conn f;
    kvr_connection_t *conn = f.conn();
    kvr_path_ctx_t *path = conn->conn_initial_path;

    // An empty table stands for "none chosen". The controllers made in this test are separate from
    // the one the fixture holds, so the test destroys each of them itself.
    conn->conn_settings.cong_ctrl_callback = kvr_cong_ctrl_callback_t{};
    kvr_send_ctl_t *ctl = kvr_send_ctl_create(path);
    ASSERT_NE(ctl, nullptr);
    EXPECT_EQ(ctl->ctl_cong_callback, &kvr_cubic_cb);
    EXPECT_EQ(ctl->ctl_cong_callback->kvr_cong_ctl_get_cwnd(ctl->ctl_cong), 14360u);
    kvr_send_ctl_destroy(ctl);

    conn->conn_settings.cong_ctrl_callback = kvr_reno_cb;
    ctl = kvr_send_ctl_create(path);
    ASSERT_NE(ctl, nullptr);
    // Compares an operation rather than the table's address, since the application's table was
    // copied into the settings and is no longer at kvr_reno_cb.
    EXPECT_EQ(ctl->ctl_cong_callback->kvr_cong_ctl_init, kvr_reno_cb.kvr_cong_ctl_init);
    kvr_send_ctl_destroy(ctl);

    kvr_cong_ctrl_callback_t broken = kvr_reno_cb;
    // A single null entry is enough to reject the table. Creation then returns null and logs the
    // path, so a later call through the null pointer cannot happen.
    broken.kvr_cong_ctl_get_cwnd = nullptr;
    conn->conn_settings.cong_ctrl_callback = broken;
    EXPECT_EQ(kvr_send_ctl_create(path), nullptr);
    EXPECT_TRUE(f.log().contains("|invalid congestion controller|path:0|"));
}

// The connection's largest PTO is the one each ACTIVE path's controller
// computes from its own RTT estimate, not the initial estimate.
TEST(SendCtlPto, ConnectionMaxPtoComesFromThePathsControllers) {
    send_ctl_conn f(KVR_CONN_TYPE_CLIENT, true);
    kvr_connection_t *conn = f.conn();
    // The second path is already made ACTIVE by the constructor; the initial one is set here so
    // that both take part.
    conn->conn_initial_path->path_state = KVR_PATH_STATE_ACTIVE;
    f.ctl(0)->ctl_srtt = 100000;
    f.ctl(0)->ctl_rttvar = 10000;
    f.ctl(1)->ctl_srtt = 300000;
    f.ctl(1)->ctl_rttvar = 5000;
    // 300000 + 4 x 5000 + the peer's 25 ms max_ack_delay.
    EXPECT_EQ(kvr_send_ctl_calc_pto(f.ctl(1)), 345000u);
    EXPECT_EQ(kvr_conn_get_max_pto(conn), 345000u);
    // Path 1 drops out once it is no longer ACTIVE, leaving path 0's 100000 + 4 x 10000 + 25000 =
    // 165000.
    f.ctl(1)->ctl_path->path_state = KVR_PATH_STATE_VALIDATING;
    EXPECT_EQ(kvr_conn_get_max_pto(conn), 165000u);
}
