// The callbacks of the path timer slots, fired through kvr_timer_expire on
// the fake clock of the send-controller fixture.
#include <gtest/gtest.h>

#include <string>

#include "tests/transport/recovery/send_ctl_fixture.h"

namespace {

using kvr_test::list_len;

// Single-bit frame masks, passed to send() as a packet's contents and compared whole with
// po_frame_types, so an equality check also rules out other frames.
constexpr kvr_frame_type_bit_t STREAM = kvr_frame_bit(KVR_FRAME_STREAM);
constexpr kvr_frame_type_bit_t CRYPTO = kvr_frame_bit(KVR_FRAME_CRYPTO);
constexpr kvr_frame_type_bit_t PING = kvr_frame_bit(KVR_FRAME_PING);

// Hands back the manager embedded in the path's send controller, so the pointer is valid only
// while the fixture lives. A const fixture still yields a mutable manager.
kvr_timer_manager_t *timers(const send_ctl_conn &c, uint64_t path_id = 0) {
    return &c.ctl(path_id)->path_timer_manager;
}

// Arms a slot due now and runs the expiry pass at now.
void fire(const send_ctl_conn &c, kvr_timer_type_t type, uint64_t path_id = 0) {
    // An expiry time equal to now already counts as due, so the clock need not move between arming
    // and the pass.
    kvr_timer_set(timers(c, path_id), type, fake_clock_now, 0);
    kvr_timer_expire(timers(c, path_id), fake_clock_now);
}

// Counts matching lines, not matches: a line holding the text twice adds one. Used where
// contains() would not notice a callback that ran twice.
size_t count_lines(const kvr_test_log &log, const std::string &text) {
    size_t n = 0;
    for (const kvr_test_log_line &l : log.lines) {
        n += l.text.find(text) != std::string::npos ? 1 : 0;
    }
    return n;
}

// ---- ACK ----

TEST(PathTimerAck, MarksThePathAndTheConnectionAckFlag) {
    struct Case {
        kvr_timer_type_t type;
        uint64_t path_id;
        kvr_path_flag_t path_flag;
        // Each path owns three neighbouring bits, in the order Initial, Handshake, 0/1-RTT, so the
        // bit is 3 * path_id plus 0, 1 or 2. Path 7 with 0/1-RTT gives 21 + 2 = 23, and path 20
        // ends at bit 62. Path 21 would need bits 63 to 65, and the table expects none of them to
        // be set.
        uint64_t ack_flag;
    };
    const Case cases[] = {
        {KVR_TIMER_ACK_INIT, 0, KVR_PATH_FLAG_SHOULD_ACK_INIT, uint64_t{1} << 0},
        {KVR_TIMER_ACK_HSK, 0, KVR_PATH_FLAG_SHOULD_ACK_HSK, uint64_t{1} << 1},
        {KVR_TIMER_ACK_01RTT, 0, KVR_PATH_FLAG_SHOULD_ACK_01RTT, uint64_t{1} << 2},
        {KVR_TIMER_ACK_01RTT, 7, KVR_PATH_FLAG_SHOULD_ACK_01RTT, uint64_t{1} << 23},
        {KVR_TIMER_ACK_INIT, 20, KVR_PATH_FLAG_SHOULD_ACK_INIT, uint64_t{1} << 60},
        {KVR_TIMER_ACK_01RTT, 20, KVR_PATH_FLAG_SHOULD_ACK_01RTT, uint64_t{1} << 62},
        // Past the 64 bits of the mask: the path still owes the ACK, the
        // connection's mask is left alone.
        {KVR_TIMER_ACK_INIT, 21, KVR_PATH_FLAG_SHOULD_ACK_INIT, 0},
        {KVR_TIMER_ACK_01RTT, 21, KVR_PATH_FLAG_SHOULD_ACK_01RTT, 0},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(std::string(kvr_timer_type_2_str(tc.type)) + " path " + std::to_string(tc.path_id));
        send_ctl_conn c;
        kvr_path_ctx_t *path = c.ctl()->ctl_path;
        // Only the id stored in the context changes. The fixture is still asked for path 0, so the
        // same controller and timers serve every row.
        path->path_id = tc.path_id;
        fire(c, tc.type);
        // Compares the whole flag word, so a callback that raised a second path flag would fail
        // here too.
        EXPECT_EQ(path->path_flag, tc.path_flag);
        EXPECT_EQ(c.conn()->ack_flag, tc.ack_flag);
        EXPECT_FALSE(kvr_timer_is_set(timers(c), tc.type));
        EXPECT_TRUE(c.log().contains("|pns:" + std::to_string(tc.type) + "|path:" + std::to_string(tc.path_id) + "|"));
        // Puts the id back while the fixture is still alive, since it is torn down at the end of
        // this iteration. The checks above are EXPECTs, which do not return early, so a failed one
        // cannot skip this.
        path->path_id = 0;
    }
}

// ---- LOSS_DETECTION ----

TEST(PathTimerLossDetection, LossTimeRunsTimeThresholdLossInTheLowerSpaceOnTies) {
    send_ctl_conn c;
    kvr_send_ctl_t *ctl = c.ctl();
    fake_clock_now = 50000;
    // Handshake and application data alike: 0..4 sent 1 ms apart, 4 acked
    // at 204 ms. 0 and 1 are lost by count; 2 and 3 wait for 214.5 ms.
    for (kvr_pkt_num_space_t pns : {KVR_PNS_HSK, KVR_PNS_APP_DATA}) {
        const kvr_frame_type_bit_t frames = pns == KVR_PNS_HSK ? CRYPTO : STREAM;
        for (int i = 0; i < 5; i++) {
            c.send(pns, frames, 1000, 100000 + i * 1000);
        }
    }
    // Packet 4 went out at 104 ms in both spaces, so each ACK gives a 100 ms round trip. The time
    // threshold is 9/8 of that, 112.5 ms, and packet 2, sent at 102 ms, is due at 102 + 112.5 =
    // 214.5 ms.
    ASSERT_EQ(c.ack(KVR_PNS_HSK, {{4, 4}}, 204000), 0);
    ASSERT_EQ(c.ack(KVR_PNS_APP_DATA, {{4, 4}}, 204000), 0);
    ASSERT_EQ(ctl->ctl_loss_time[KVR_PNS_HSK], 214500u);
    ASSERT_EQ(ctl->ctl_loss_time[KVR_PNS_APP_DATA], 214500u);
    // Taken after the ACKs, which have already put the packets lost by count on this list. Only
    // the growth caused by the timer matters below.
    const size_t lost_before = list_len(&c.q()->sndq_lost_packets);

    // Exactly the deadline, not past it: packet 2 is 112.5 ms old here and must already count as
    // lost, while packet 3 is 1 ms short.
    fake_clock_now = 214500;
    kvr_timer_expire(timers(c), fake_clock_now);

    // Packet 2 of the Handshake space is lost; application data waits.
    EXPECT_EQ(list_len(&c.q()->sndq_lost_packets), lost_before + 1);
    // Packet 3 is all that remains in the Handshake space, and its deadline is 103 + 112.5 = 215.5
    // ms. Application data still has 2 and 3 in flight and keeps its old loss time.
    EXPECT_EQ(ctl->ctl_bytes_ack_eliciting_inflight[KVR_PNS_HSK], 1000u);
    EXPECT_EQ(ctl->ctl_bytes_ack_eliciting_inflight[KVR_PNS_APP_DATA], 2000u);
    EXPECT_EQ(ctl->ctl_loss_time[KVR_PNS_HSK], 215500u);
    EXPECT_EQ(ctl->ctl_loss_time[KVR_PNS_APP_DATA], 214500u);
    EXPECT_TRUE(c.log().contains("|kvr_send_ctl_detect_lost|"));
    // Re-armed for the application-data loss time, already due: it stays
    // armed for the next pass rather than being dropped.
    EXPECT_TRUE(kvr_timer_is_set(timers(c), KVR_TIMER_LOSS_DETECTION));
    // One slot serves all spaces and holds the earliest loss time, here 214.5 ms rather than the
    // Handshake's new 215.5 ms.
    EXPECT_EQ(kvr_timer_get_expire(timers(c), KVR_TIMER_LOSS_DETECTION), 214500u);
    // A loss-time expiry is no probe timeout.
    EXPECT_EQ(ctl->ctl_pto_count, 0u);
    EXPECT_FALSE(c.log().contains("|send Probe pkts|"));
    EXPECT_FALSE(c.log().contains("|send two ack-eliciting pkts|"));
}

// The backoff itself is the send controller's (SendCtlPto); here the timer
// reaches the probe builder, which sends the space's one packet twice.
TEST(PathTimerLossDetection, ProbeTimeoutWithBytesInFlightProbesTheSpaceTwice) {
    struct Case {
        const char *name;
        bool confirmed;
        kvr_pkt_num_space_t sent_in;
        uint64_t path_id;
    };
    const Case cases[] = {
        {"Handshake before confirmation", false, KVR_PNS_HSK, 0},
        {"application data once confirmed", true, KVR_PNS_APP_DATA, 0},
        {"on a second path", true, KVR_PNS_APP_DATA, 1},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        send_ctl_conn c(KVR_CONN_TYPE_CLIENT, tc.path_id != 0);
        // QUIC does not arm the probe timeout for application data before the handshake is
        // confirmed, so without this the ASSERT on the timer below would stop the test.
        if (tc.confirmed) {
            c.confirm_handshake();
        }
        kvr_send_ctl_t *ctl = c.ctl(tc.path_id);
        kvr_packet_out_t *sent =
            c.send(tc.sent_in, tc.sent_in == KVR_PNS_HSK ? CRYPTO : STREAM, 1000, fake_clock_now, tc.path_id);
        kvr_timer_manager_t *tm = timers(c, tc.path_id);
        ASSERT_TRUE(kvr_timer_is_set(tm, KVR_TIMER_LOSS_DETECTION));

        const std::string probe = "|send two ack-eliciting pkts|path:" + std::to_string(tc.path_id) +
                                  "|pns:" + std::to_string(tc.sent_in) + "|";
        // Jumps to whatever deadline the controller armed, so the test does not depend on the
        // timeout formula.
        fake_clock_now = kvr_timer_get_expire(tm, KVR_TIMER_LOSS_DETECTION);
        kvr_timer_expire(tm, fake_clock_now);
        EXPECT_EQ(count_lines(c.log(), probe), 1u);
        EXPECT_EQ(ctl->ctl_pto_count, 1u);
        EXPECT_EQ(c.conn()->max_pto_cnt, 1u);
        EXPECT_TRUE(c.log().contains("|send Probe pkts|conn:"));
        EXPECT_TRUE(c.log().contains("|dup pkt on PTO, pkt_num:"));

        // Two copies pinned to the path; the original leaves flight and is
        // marked as probed.
        int copies = 0;
        // The loop body checks nothing if the list is empty, so the count after it is what proves
        // that the copies exist.
        kvr_list_head_t *pos;
        kvr_list_for_each(pos, &c.q()->sndq_pto_probe_packets) {
            auto *po = kvr_list_entry(pos, kvr_packet_out_t, po_list);
            EXPECT_EQ(po->po_origin, sent);
            EXPECT_EQ(po->po_path_id, tc.path_id);
            EXPECT_NE(po->po_path_flag & KVR_PATH_SPECIFIED_BY_PTO, 0);
            copies++;
        }
        EXPECT_EQ(copies, 2);
        // The original's 1000 bytes are taken out, and the two copies are only queued: they add
        // nothing to the bytes in flight yet.
        EXPECT_EQ(ctl->ctl_bytes_in_flight, 0u);
        EXPECT_NE(sent->po_flag & KVR_POF_TLP, 0u);
    }
}

// The connection's value is raised to the expiring path's count only if that is larger. Starting
// from 3, a first timeout on path 1 must leave 3; plain assignment would give 1, and so would
// recomputing from the two paths' counts of 1 and 0.
TEST(PathTimerLossDetection, MaxPtoCountKeepsTheLargestOverPaths) {
    send_ctl_conn c(KVR_CONN_TYPE_CLIENT, true);
    c.confirm_handshake();
    c.conn()->max_pto_cnt = 3;
    c.send(KVR_PNS_APP_DATA, STREAM, 1000, fake_clock_now, 1);
    fake_clock_now = kvr_timer_get_expire(timers(c, 1), KVR_TIMER_LOSS_DETECTION);
    kvr_timer_expire(timers(c, 1), fake_clock_now);
    EXPECT_EQ(c.ctl(1)->ctl_pto_count, 1u);
    EXPECT_EQ(c.ctl(0)->ctl_pto_count, 0u);
    EXPECT_EQ(c.conn()->max_pto_cnt, 3u);
}

TEST(PathTimerLossDetection, NothingInFlight) {
    struct Case {
        const char *name;
        kvr_conn_type_t type;
        bool confirmed;
        bool hsk_acked;
        int conn_state;
        bool ping;  // else the exception is logged
        // Read only on rows with ping set; the others carry KVR_PTYPE_NUM, which no check looks
        // at.
        kvr_pkt_type_t ping_type;
    };
    const Case cases[] = {
        {"server", KVR_CONN_TYPE_SERVER, false, false, KVR_CONN_STATE_SERVER_INIT, false, KVR_PTYPE_NUM},
        {"confirmed client", KVR_CONN_TYPE_CLIENT, true, false, KVR_CONN_STATE_ESTABED, false, KVR_PTYPE_NUM},
        {"client with a Handshake ACK", KVR_CONN_TYPE_CLIENT, false, true, KVR_CONN_STATE_CLIENT_HANDSHAKE_SENT,
         false, KVR_PTYPE_NUM},
        {"client in the Handshake", KVR_CONN_TYPE_CLIENT, false, false, KVR_CONN_STATE_CLIENT_HANDSHAKE_RECVD, true,
         KVR_PTYPE_HSK},
        {"client before the Handshake", KVR_CONN_TYPE_CLIENT, false, false, KVR_CONN_STATE_CLIENT_INITIAL_SENT, true,
         KVR_PTYPE_INIT},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        send_ctl_conn c(tc.type);
        kvr_connection_t *conn = c.conn();
        kvr_send_ctl_t *ctl = c.ctl();
        conn->conn_state = static_cast<kvr_conn_state_t>(tc.conn_state);
        conn->version = KVR_VERSION_V1;
        if (tc.confirmed) {
            c.confirm_handshake();
        }
        if (tc.hsk_acked) {
            // Records the acknowledgement directly instead of sending and acking a packet, which
            // keeps the bytes in flight at 0 as this test requires.
            ctl->ctl_largest_acked_sent_time[KVR_PNS_HSK] = 1;
        }
        ASSERT_EQ(ctl->ctl_bytes_in_flight, 0u);
        fire(c, KVR_TIMER_LOSS_DETECTION);

        const kvr_list_head_t *high = &c.q()->sndq_send_packets_high_pri;
        EXPECT_FALSE(c.log().contains("|send two ack-eliciting pkts|"));
        // A server, a confirmed client and a client with a Handshake ACK have no reason to probe
        // with nothing in flight: the callback logs the exception, counts no timeout, queues
        // nothing and leaves the slot unarmed.
        if (!tc.ping) {
            EXPECT_TRUE(c.log().contains("|exception|peer validated address while inflight bytes is 0|"));
            EXPECT_EQ(ctl->ctl_pto_count, 0u);
            EXPECT_EQ(conn->max_pto_cnt, 0u);
            EXPECT_FALSE(kvr_timer_is_set(timers(c), KVR_TIMER_LOSS_DETECTION));
            EXPECT_EQ(list_len(high), 0u);
            continue;
        }
        EXPECT_FALSE(c.log().contains("|exception|"));
        // Must be an ASSERT: on an empty list high->next is the head itself, and the next line
        // would read it as a packet.
        ASSERT_EQ(list_len(high), 1u);
        const kvr_packet_out_t *po = kvr_list_entry(high->next, kvr_packet_out_t, po_list);
        EXPECT_EQ(po->po_frame_types, PING);
        // The connection state picks the packet type: a Handshake packet once the client is in
        // CLIENT_HANDSHAKE_RECVD, an Initial one in CLIENT_INITIAL_SENT.
        EXPECT_EQ(po->po_pkt.pkt_type, tc.ping_type);
        EXPECT_EQ(ctl->ctl_pto_count, 1u);
        EXPECT_EQ(conn->max_pto_cnt, 1u);
        // The server has not validated the client yet: the probe timer runs on.
        EXPECT_TRUE(kvr_timer_is_set(timers(c), KVR_TIMER_LOSS_DETECTION));
        // Strictly later than now, which tells a newly computed deadline from the one fire() set.
        EXPECT_GT(kvr_timer_get_expire(timers(c), KVR_TIMER_LOSS_DETECTION), fake_clock_now);
    }
}

// ---- PACING, NAT_REBINDING ----

TEST(PathTimerPacing, ExpiryGrantsTheBytesTheRefusedPacketLacked) {
    send_ctl_conn c;
    kvr_pacing_t *pacing = &c.ctl()->ctl_pacing;
    // The refused packet needed 1000 bytes more than the 200 in the budget. Expiry moves the
    // pending amount over, 200 + 1000 = 1200, and clears it so that it cannot be granted twice.
    pacing->bytes_budget = 200;
    pacing->pending_budget = 1000;
    pacing->last_sent_time = fake_clock_now;  // no time to refill from
    fire(c, KVR_TIMER_PACING);
    EXPECT_EQ(pacing->bytes_budget, 1200u);
    EXPECT_EQ(pacing->pending_budget, 0u);
    EXPECT_FALSE(kvr_timer_is_set(timers(c), KVR_TIMER_PACING));
    EXPECT_TRUE(kvr_pacing_can_write(pacing, 1200));
}

TEST(PathTimerNatRebinding, ExpiryDropsTheRebindingAddress) {
    send_ctl_conn c;
    kvr_path_ctx_t *path = c.ctl()->ctl_path;
    path->rebinding_addrlen = 16;
    path->rebinding_count = 1;
    fire(c, KVR_TIMER_NAT_REBINDING);
    EXPECT_EQ(path->rebinding_addrlen, 0u);
    // Only the pending address is forgotten; the tally of rebindings is kept.
    EXPECT_EQ(path->rebinding_count, 1u);
}

// ---- PATH_IDLE, PATH_DRAINING ----

TEST(PathTimerPathLifecycle, IdleAndDrainingCloseWhatTheyMay) {
    // Abandoning starts the close of a live path, closing finishes it. Idle needs multipath and
    // must not take the last active path, but a path still validating is not that one, so it may
    // go with a count of 1. A closing path is only finished, a closed one is left alone, and
    // draining does not ask about multipath.
    struct Case {
        const char *name;
        kvr_timer_type_t type;
        bool multipath;
        uint32_t active_paths;
        kvr_path_state_t state;
        bool abandons;
        bool closes;
    };
    constexpr kvr_timer_type_t IDLE = KVR_TIMER_PATH_IDLE;
    constexpr kvr_timer_type_t DRAIN = KVR_TIMER_PATH_DRAINING;
    const Case cases[] = {
        {"idle without multipath", IDLE, false, 2, KVR_PATH_STATE_ACTIVE, false, false},
        {"idle on the only active path", IDLE, true, 1, KVR_PATH_STATE_ACTIVE, false, false},
        {"idle on one of two active paths", IDLE, true, 2, KVR_PATH_STATE_ACTIVE, true, true},
        {"validation times out beside the only active path", IDLE, true, 1, KVR_PATH_STATE_VALIDATING, true, true},
        {"idle on a closing path", IDLE, true, 1, KVR_PATH_STATE_CLOSING, false, true},
        {"idle on a closed path", IDLE, true, 2, KVR_PATH_STATE_CLOSED, false, false},
        {"draining a closing path", DRAIN, true, 1, KVR_PATH_STATE_CLOSING, false, true},
        {"draining without multipath", DRAIN, false, 1, KVR_PATH_STATE_CLOSING, false, true},
        {"draining a closed path", DRAIN, true, 1, KVR_PATH_STATE_CLOSED, false, false},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        // Both paths are created on every row, even those without multipath; the flag and the
        // active count are then overwritten by hand.
        send_ctl_conn c(KVR_CONN_TYPE_CLIENT, true);
        kvr_connection_t *conn = c.conn();
        conn->enable_multipath = tc.multipath ? KVR_CONN_ENABLE_MP : KVR_CONN_NOT_ENABLE_MP;
        conn->active_path_count = tc.active_paths;
        c.ctl(1)->ctl_path->path_state = tc.state;
        fire(c, tc.type, 1);
        // Compared with the expected bool, so rows with false also prove that the line is absent.
        EXPECT_EQ(c.log().contains("|closing path:1|"), tc.abandons);
        // The two callbacks word their final log line differently, "closed" for idle and "close"
        // for draining.
        const char *close_line = tc.type == IDLE ? "|closed path:1|" : "|close path:1|";
        EXPECT_EQ(c.log().contains(close_line), tc.closes);
        // Holds for the rows that close nothing as well: the slot is spent either way.
        EXPECT_FALSE(kvr_timer_is_set(timers(c, 1), tc.type));
    }
}

// ---- through the connection ----

TEST(PathTimerConnExpire, PathManagersExpireAfterTheConnectionsExceptClosedPaths) {
    send_ctl_conn c(KVR_CONN_TYPE_CLIENT, true);
    kvr_connection_t *conn = c.conn();
    // The connection's own manager is part of the pass below, so it has to be initialised first;
    // the destroy call at the end of the test pairs with this.
    kvr_timer_init(&conn->conn_timer_manager, conn->log, conn);
    kvr_path_ctx_t *p0 = c.ctl(0)->ctl_path;
    kvr_path_ctx_t *p1 = c.ctl(1)->ctl_path;
    p0->path_state = KVR_PATH_STATE_ACTIVE;
    p1->path_state = KVR_PATH_STATE_CLOSED;
    // Both paths get the same due timer, so the path state is all that can make the results
    // differ.
    for (uint64_t id : {0, 1}) {
        kvr_timer_set(timers(c, id), KVR_TIMER_ACK_01RTT, fake_clock_now, 0);
    }
    kvr_conn_timer_expire(conn, fake_clock_now);
    // Equality, not a bit test: path 0 contributes bit 2 and nothing else may be set, such as bit
    // 5 for path 1.
    EXPECT_EQ(conn->ack_flag, kvr_ack_flag_bit(KVR_TIMER_ACK_01RTT, 0));
    EXPECT_NE(p0->path_flag & KVR_PATH_FLAG_SHOULD_ACK_01RTT, 0u);
    EXPECT_EQ(p1->path_flag & KVR_PATH_FLAG_SHOULD_ACK_01RTT, 0u);
    // A closed path's manager is skipped as a whole, so its overdue slot stays armed instead of
    // being cleared without its callback.
    EXPECT_TRUE(kvr_timer_is_set(timers(c, 1), KVR_TIMER_ACK_01RTT));
    kvr_timer_destroy_gp_timer_list(&conn->conn_timer_manager);
}

}  // namespace
