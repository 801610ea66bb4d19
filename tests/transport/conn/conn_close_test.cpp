// Closing: CONNECTION_CLOSE at most three times, draining for exactly three
// probe timeouts, the closing notice once with a readable error, stateless
// resets, linger, and the small accessors.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "src/transport/conn/kvr_conn_close.h"
#include "src/transport/engine/kvr_engine_main_logic.h"
#include "src/transport/send/kvr_ping.h"
#include "src/transport/send/kvr_send_queue.h"
#include "tests/transport/conn/send_test_env.h"

namespace {

// Counts the packets still waiting in the normal and the high-priority list that carry a
// CONNECTION_CLOSE. po_frame_types is a bit set, so a packet counts once whatever else it holds.
size_t queued_close_frames(kvr_connection_t *conn) {
    size_t n = 0;
    kvr_send_queue_t *q = conn->conn_send_queue;
    for (kvr_list_head_t *l : {&q->sndq_send_packets, &q->sndq_send_packets_high_pri}) {
        kvr_list_head_t *pos;
        kvr_list_for_each(pos, l) {
            auto *po = kvr_list_entry(pos, kvr_packet_out_t, po_list);
            n += (po->po_frame_types & kvr_frame_bit(KVR_FRAME_CONNECTION_CLOSE)) != 0 ? 1 : 0;
        }
    }
    return n;
}

// The reference points into the connection and must not be used after the connection is destroyed.
const kvr_cid_t &scid_of(kvr_connection_t *conn) { return conn->scid_set.user_scid; }

TEST(Close, AtMostThreeConnectionCloseFramesAndDrainingForThreeProbeTimeouts) {
    send_env e;
    kvr_engine_t *engine = e.env.engine;
    kvr_connection_t *conn = e.client();
    ASSERT_NE(conn, nullptr);
    const std::vector<uint8_t> id = conn_test_env::default_scid();
    // Something queued before the close is dropped by it.
    ASSERT_NE(kvr_conn_gen_ping(conn, KVR_PNS_INIT), nullptr);

    // Taken before the first close, because the draining timer is later compared with this time
    // exactly.
    const kvr_usec_t closed_at = e.now();
    // Each of the five calls succeeds, but only the first three queue a frame. The count stays at
    // 3.
    for (int i = 0; i < 5; i++) {
        ASSERT_EQ(kvr_conn_close(engine, &scid_of(conn)), 0);
    }
    EXPECT_EQ(conn->conn_state, KVR_CONN_STATE_CLOSING);
    EXPECT_EQ(conn->conn_close_count, 3u);
    EXPECT_EQ(queued_close_frames(conn), 3u);
    EXPECT_STREQ(conn->conn_close_msg, "local close");
    EXPECT_EQ(e.rec.timers.back(), 1u);  // woken at once

    const kvr_timer_manager_t *m = &conn->conn_timer_manager;
    ASSERT_TRUE(kvr_timer_is_set(m, KVR_TIMER_CONN_DRAINING));
    const kvr_usec_t pto = kvr_conn_get_max_pto(conn);
    // With a probe timeout of 0 the draining period would be empty, and the check of its length
    // would prove nothing.
    ASSERT_GT(pto, 0u);
    const kvr_usec_t drain_end = kvr_timer_get_expire(m, KVR_TIMER_CONN_DRAINING);
    EXPECT_EQ(drain_end, closed_at + 3 * pto);

    kvr_engine_main_logic(engine);
    EXPECT_EQ(e.rec.datagrams.size(), 3u);  // the three closes, nothing else
    // One microsecond early the connection must still be found, and at drain_end itself it must be
    // gone. Together the two steps pin the length of the period exactly.
    e.advance_to(drain_end - 1);
    kvr_engine_main_logic(engine);
    ASSERT_EQ(e.find(conn, id), conn);
    EXPECT_EQ(conn->conn_state, KVR_CONN_STATE_CLOSING);
    e.advance_to(drain_end);
    kvr_engine_main_logic(engine);
    // The connection no longer exists here, so it is looked up by the copied ID and conn is not
    // touched again.
    EXPECT_EQ(e.find(nullptr, id), nullptr);
    EXPECT_EQ(e.rec.datagrams.size(), 3u);
    // A clean close reports no error and no closing notice.
    EXPECT_EQ(e.rec.closing_calls, 0);
}

// Every way a connection ends on an error gives the application one
// closing notice and an error code that is not 0.
TEST(Close, ErrorClosesNotifyOnceWithANonZeroError) {
    // fail plants the error and a single engine step follows; after_step is the state expected
    // right after that step.
    struct Case {
        const char *name;
        std::function<void(send_env &, kvr_connection_t *)> fail;
        kvr_int_t err;
        kvr_conn_state_t after_step;
    };
    // The first two errors leave no way to get a packet out, so the connection is closed at once.
    // The last two can still be told to the peer, so it goes through the closing state first.
    const Case cases[] = {
        {"broken socket",
         [](send_env &e, kvr_connection_t *c) {
             e.rec.fail_with = -1;
             // Gives the engine something to write, so that the failing socket is actually used.
             kvr_conn_gen_ping(c, KVR_PNS_INIT);
         },
         KVR_ESOCKET, KVR_CONN_STATE_CLOSED},
        {"packet that cannot be protected",
         [](send_env &e, kvr_connection_t *c) {
             // A packet filling its whole buffer (up to the tag) whose
             // destination ID then grows cannot take the longer header.
             kvr_packet_out_t *po = kvr_conn_gen_ping(c, KVR_PNS_APP_DATA);
             // Leaves room for the tag and nothing more, so a header even one byte longer no
             // longer fits.
             const size_t full = po->po_buf_cap - KVR_AEAD_TAG_MAX;
             // Zero bytes are PADDING frames in QUIC, so the filled packet remains well formed.
             std::memset(po->po_buf + po->po_used_size, 0, full - po->po_used_size);
             po->po_used_size = static_cast<uint32_t>(full);
             kvr_cid_t longer{};
             // The longest connection ID that QUIC version 1 allows.
             longer.cid_len = 20;
             kvr_cid_copy(&e.path0(c)->path_dcid, &longer);
         },
         KVR_EENCRYPT, KVR_CONN_STATE_CLOSED},
        {"peer protocol error", [](send_env &, kvr_connection_t *c) { kvr_conn_record_error(c, TRA_PROTOCOL_VIOLATION); },
         TRA_PROTOCOL_VIOLATION, KVR_CONN_STATE_CLOSING},
        {"application error", [](send_env &, kvr_connection_t *c) { kvr_conn_close_with_error(c, 0x10); }, 0x10,
         KVR_CONN_STATE_CLOSING},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        send_env e;
        kvr_connection_t *conn = e.client();
        ASSERT_NE(conn, nullptr);
        const std::vector<uint8_t> id = conn_test_env::default_scid();
        tc.fail(e, conn);
        kvr_engine_conn_logic(e.env.engine, conn);
        EXPECT_EQ(conn->conn_state, tc.after_step);
        EXPECT_EQ(kvr_conn_get_errno(conn), tc.err);
        // Steps until the connection is gone: the notice never repeats.
        for (int i = 0; i < 50 && e.find(nullptr, id) != nullptr; i++) {
            e.env.clock.advance(1000000);
            kvr_engine_main_logic(e.env.engine);
        }
        EXPECT_EQ(e.find(nullptr, id), nullptr);
        EXPECT_EQ(e.rec.closing_calls, 1);
        EXPECT_EQ(e.rec.closing_err, tc.err);
    }
}

TEST(Close, ApplicationErrorIsKeptWithItsBitAndTheFirstOneWins) {
    send_env e;
    kvr_connection_t *conn = e.client();
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(kvr_conn_close_with_error(conn, 0x10), 0);
    EXPECT_EQ(kvr_conn_close_with_error(conn, 0x20), 0);
    // The top bit marks an application error and the rest holds its code. kvr_conn_get_errno
    // returns the code without the bit, so 0x10 comes back as 16. The later 0x20 is accepted with
    // 0 but changes nothing.
    EXPECT_EQ(conn->conn_err, (uint64_t{1} << 63) | 0x10);
    EXPECT_EQ(kvr_conn_get_errno(conn), 16);
    EXPECT_EQ(kvr_conn_get_err_type(conn), KVR_CONN_ERR_TYPE_APPLICATION);
    EXPECT_NE(conn->conn_flag & KVR_CONN_FLAG_ERROR, 0u);
    EXPECT_STREQ(conn->conn_close_msg, "local error");
    // No engine step runs in this test, so the connection is destroyed by hand.
    kvr_conn_destroy(conn);
}

TEST(Close, ServerBeforeAnyInitialSendsNothingAndIsClosed) {
    send_env e(KVR_ENGINE_SERVER);
    kvr_connection_t *conn = e.env.server(send_env::settings(), {1, 2, 3, 4, 5, 6, 7, 8}, {9, 9, 9, 9, 9, 9, 9, 9});
    ASSERT_NE(conn, nullptr);
    kvr_cid_t scid = scid_of(conn);
    // The bytes are copied because the last lookup happens after the connection that holds them is
    // gone.
    const std::vector<uint8_t> id(scid.cid_buf, scid.cid_buf + scid.cid_len);
    ASSERT_EQ(kvr_conn_close(e.env.engine, &scid), 0);
    // With no close frame to send, the connection skips the closing state, and the next engine
    // step removes it.
    EXPECT_EQ(conn->conn_state, KVR_CONN_STATE_CLOSED);
    EXPECT_EQ(queued_close_frames(conn), 0u);
    EXPECT_TRUE(e.env.logged("|server cannot send CONNECTION_CLOSE before initial pkt received|"));
    kvr_engine_main_logic(e.env.engine);
    EXPECT_EQ(e.find(nullptr, id), nullptr);
    EXPECT_TRUE(e.rec.datagrams.empty());

    kvr_cid_t none{};
    // A zero-length ID belongs to no connection, and closing it reports that instead of
    // succeeding.
    EXPECT_EQ(kvr_conn_close(e.env.engine, &none), -KVR_ECONN_NFOUND);
}

TEST(Close, StatelessResetOnlyForAnIdInUse) {
    struct Case {
        const char *name;
        kvr_cid_state_t state;  // of the entry holding the token
        bool error_first;
        // 0 says that the token is known, whatever state its ID is in, while an unknown token
        // gives 1. Only drains tells whether the reset took effect.
        kvr_int_t result;
        bool drains;
    };
    const Case cases[] = {
        {"ID in use", KVR_CID_USED, false, 0, true},
        {"ID not used yet", KVR_CID_UNUSED, false, 0, false},
        {"retired ID", KVR_CID_RETIRED, false, 0, false},
        {"error recorded first", KVR_CID_USED, true, 0, true},
    };
    const uint8_t token[KVR_STATELESS_RESET_TOKENLEN] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        send_env e;
        kvr_connection_t *conn = e.client();
        ASSERT_NE(conn, nullptr);
        kvr_cid_t cid{};
        cid.cid_len = 8;
        std::memset(cid.cid_buf, 0x42, 8);
        cid.cid_seq_num = 1;
        std::memcpy(cid.sr_token, token, sizeof(token));
        ASSERT_EQ(kvr_cid_set_insert_cid(&conn->dcid_set, &cid, tc.state, 8, 0), 0);
        if (tc.error_first) {
            // A reset that follows must start draining but leave this earlier error in place.
            kvr_conn_record_error(conn, TRA_FLOW_CONTROL_ERROR);
        }
        uint8_t other[KVR_STATELESS_RESET_TOKENLEN];
        std::memset(other, 0xee, sizeof(other));
        // Both refusals are tried before the matching token, while the connection has not yet
        // begun to drain.
        EXPECT_EQ(kvr_conn_handle_stateless_reset(conn, other), 1);
        EXPECT_EQ(kvr_conn_handle_stateless_reset(conn, nullptr), -KVR_EPARAM);

        EXPECT_EQ(kvr_conn_handle_stateless_reset(conn, token), tc.result);
        if (tc.drains) {
            EXPECT_EQ(conn->conn_state, KVR_CONN_STATE_DRAINING);
            EXPECT_EQ(kvr_conn_get_errno(conn), tc.error_first ? kvr_int_t{TRA_FLOW_CONTROL_ERROR} : kvr_int_t{KVR_ESTATELESS_RESET});
            EXPECT_NE(conn->conn_flag & KVR_CONN_FLAG_CONN_CLOSING_NOTIFY, 0u);
            EXPECT_TRUE(kvr_timer_is_set(&conn->conn_timer_manager, KVR_TIMER_CONN_DRAINING));
            // Once draining, a second reset changes nothing.
            EXPECT_EQ(kvr_conn_handle_stateless_reset(conn, token), 0);
        } else {
            // The token matched, but its ID is not in use, so neither the state nor the error is
            // touched.
            EXPECT_EQ(conn->conn_state, KVR_CONN_STATE_CLIENT_INIT);
            EXPECT_EQ(conn->conn_err, 0u);
        }
        kvr_conn_destroy(conn);
    }
}

TEST(Close, LingerWaitsForOutstandingDataThenCloses) {
    send_env e;
    kvr_conn_settings_t s = send_env::settings();
    s.linger.linger_on = 1;
    kvr_connection_t *conn = e.client(s);
    ASSERT_NE(conn, nullptr);
    // This unacknowledged packet is what linger waits for.
    ASSERT_NE(kvr_conn_gen_ping(conn, KVR_PNS_INIT), nullptr);
    const kvr_usec_t at = e.now();
    ASSERT_EQ(kvr_conn_close(e.env.engine, &scid_of(conn)), 0);
    // The call succeeds but only marks the close as pending, so the state stays as it was.
    EXPECT_EQ(conn->conn_state, KVR_CONN_STATE_CLIENT_INIT);
    EXPECT_NE(conn->conn_flag & KVR_CONN_FLAG_LINGER_CLOSING, 0u);
    const kvr_timer_manager_t *m = &conn->conn_timer_manager;
    ASSERT_TRUE(kvr_timer_is_set(m, KVR_TIMER_LINGER_CLOSE));
    // Linger waits no longer than three probe timeouts, even if the acknowledgement never comes.
    EXPECT_EQ(kvr_timer_get_expire(m, KVR_TIMER_LINGER_CLOSE), at + 3 * kvr_conn_get_max_pto(conn));

    // The queued packet leaves, but waits for its acknowledgement.
    kvr_engine_main_logic(e.env.engine);
    // Only the ping has left. No CONNECTION_CLOSE goes out while the connection lingers.
    EXPECT_EQ(e.rec.datagrams.size(), 1u);
    EXPECT_EQ(conn->conn_state, KVR_CONN_STATE_CLIENT_INIT);
    // Once nothing is outstanding the next step closes.
    kvr_send_queue_drop_packets(conn);
    kvr_engine_conn_logic(e.env.engine, conn);
    EXPECT_EQ(conn->conn_state, KVR_CONN_STATE_CLOSING);
    EXPECT_EQ(conn->conn_flag & KVR_CONN_FLAG_LINGER_CLOSING, 0u);
    // The linger timer ends with the wait, so it cannot fire later into a connection that is
    // already closing.
    EXPECT_FALSE(kvr_timer_is_set(m, KVR_TIMER_LINGER_CLOSE));
}

TEST(Close, ZeroRttTicketIsClearedOnlyForTheTwoZeroRttErrors) {
    struct Case {
        kvr_int_t err;
        kvr_bool_t clear;
    };
    // 84 and 85 are the only two expected to clear the ticket. 86 checks the value just above
    // them, and 0 and 1 check that a plain close and a small error code keep it.
    for (const Case &tc : {Case{84, KVR_TRUE}, Case{85, KVR_TRUE}, Case{0, KVR_FALSE}, Case{1, KVR_FALSE}, Case{86, KVR_FALSE}}) {
        EXPECT_EQ(kvr_conn_should_clear_0rtt_ticket(tc.err), tc.clear) << tc.err;
    }
}

}  // namespace
