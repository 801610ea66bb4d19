// PING packets with and without a notification record, and the probe
// packets a probe timeout sends.
#include <gtest/gtest.h>

#include <vector>

#include "src/common/kvr_malloc.h"
#include "src/transport/conn/kvr_conn.h"
#include "src/transport/engine/kvr_engine_main_logic.h"
#include "src/transport/recovery/kvr_send_ctl.h"
#include "src/transport/send/kvr_conn_send.h"
#include "src/transport/send/kvr_ping.h"
#include "src/transport/send/kvr_ping_record.h"
#include "src/transport/send/kvr_send_queue.h"
#include "src/transport/wire/kvr_frame_codec.h"
#include "tests/transport/conn/send_test_env.h"

namespace {

// Walks the list from head to tail and returns a snapshot in the same order. Callers can then
// index or compare packets, or unlink one, without walking a list that is changing. The pointers
// are borrowed: the list's owner still releases the packets.
std::vector<kvr_packet_out_t *> packets_of(kvr_list_head_t *l) {
    std::vector<kvr_packet_out_t *> v;
    kvr_list_head_t *pos;
    kvr_list_for_each(pos, l) { v.push_back(kvr_list_entry(pos, kvr_packet_out_t, po_list)); }
    return v;
}

// The writers' packets, whichever of the two send lists they are on.
std::vector<kvr_packet_out_t *> queued(kvr_send_queue_t *q) {
    auto v = packets_of(&q->sndq_send_packets_high_pri);
    for (kvr_packet_out_t *po : packets_of(&q->sndq_send_packets)) {
        v.push_back(po);
    }
    // High-priority packets come first in the result, so an index says nothing about the order in
    // which packets were written.
    return v;
}

// Tests one bit of the packet's frame mask, so other frames may be present too. A check that a
// packet holds nothing but a PING has to compare the whole mask, as the probe test below does.
bool has_frame(const kvr_packet_out_t *po, kvr_frame_type_t t) { return (po->po_frame_types & kvr_frame_bit(t)) != 0; }

TEST(Ping, KeepAliveHasNoRecordAndANotifiedPingOneFreedWithItsLastPacket) {
    send_env e;
    kvr_connection_t *conn = e.client();
    ASSERT_NE(conn, nullptr);
    kvr_send_queue_t *q = conn->conn_send_queue;

    // The internal call only writes the packet and leaves it on a send list, which is why queued()
    // can find it here. The public call further down also sends.
    ASSERT_EQ(kvr_conn_send_ping_internal(conn, nullptr, false), 0);
    auto sent = queued(q);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(has_frame(sent[0], KVR_FRAME_PING));
    EXPECT_EQ(sent[0]->po_pr, nullptr);
    EXPECT_TRUE(kvr_list_empty(&conn->ping_notification_list));

    int marker = 0;
    ASSERT_EQ(kvr_conn_send_ping_internal(conn, &marker, true), 0);
    ASSERT_FALSE(kvr_list_empty(&conn->ping_notification_list));
    auto *pr = kvr_list_entry(conn->ping_notification_list.next, kvr_ping_record_t, list);
    kvr_packet_out_t *with_record = nullptr;
    // The keep-alive packet from the first call is still queued, so the notified one is found by
    // its record pointer and not by its position.
    for (kvr_packet_out_t *po : queued(q)) {
        if (po->po_pr != nullptr) {
            with_record = po;
        }
    }
    ASSERT_NE(with_record, nullptr);
    EXPECT_EQ(with_record->po_pr, pr);
    // One packet carries this PING, so one reference is held. Releasing that packet takes the
    // count to zero, and the record leaves the notification list.
    EXPECT_EQ(pr->ref_cnt, 1u);
    EXPECT_EQ(with_record->po_user_data, &marker);

    // The packet's release is the one place the record goes.
    kvr_list_del_init(&with_record->po_list);
    // po_list is the packet's only link, so it has to be off the send list before it can join the
    // free list.
    kvr_send_queue_insert_free(with_record, &q->sndq_free_packets, q);
    EXPECT_TRUE(kvr_list_empty(&conn->ping_notification_list));
    kvr_conn_destroy(conn);
}

TEST(Ping, WriteFailureFreesTheRecordAtOnce) {
    send_env e;
    kvr_connection_t *conn = e.client();
    ASSERT_NE(conn, nullptr);
    // The record is the first allocation, the packet the second.
    kvr_test_alloc_fail_at(2);
    EXPECT_NE(kvr_conn_send_ping_internal(conn, nullptr, true), 0);
    // Turns the injected failure off again before the checks and the teardown run.
    kvr_test_alloc_fail_at(0);
    EXPECT_TRUE(kvr_list_empty(&conn->ping_notification_list));
    kvr_conn_destroy(conn);  // LeakSanitizer checks the record went
}

TEST(Ping, PublicPingSendsAtOnceAndNothingOnceClosing) {
    send_env e;
    kvr_connection_t *conn = e.client();
    ASSERT_NE(conn, nullptr);
    kvr_cid_t scid = conn->scid_set.user_scid;
    ASSERT_EQ(kvr_conn_send_ping(e.env.engine, &scid, nullptr), 0);
    EXPECT_EQ(e.rec.datagrams.size(), 1u);
    expect_queue_invariants(e.env.engine, {conn});

    conn->conn_state = KVR_CONN_STATE_CLOSING;
    // A closing connection is not an error for the caller: the result is still 0, the datagram
    // count stays at 1 and no PING is left waiting on either send list.
    ASSERT_EQ(kvr_conn_send_ping(e.env.engine, &scid, nullptr), 0);
    EXPECT_EQ(e.rec.datagrams.size(), 1u);
    EXPECT_TRUE(queued(conn->conn_send_queue).empty());

    kvr_cid_t none{};
    // Unlike a closing connection, an id that matches no connection is reported, as a negative
    // error code.
    EXPECT_EQ(kvr_conn_send_ping(e.env.engine, &none, nullptr), -KVR_ECONN_NFOUND);
}

// Probes on a probe timeout: what each unacknowledged list turns into on
// the probe list.
TEST(PtoProbe, CandidatesAndTheirOrder) {
    // Every kind starts as a PING packet from kvr_conn_gen_ping. The first two get a second frame,
    // which makes them worth repeating; a packet with the PING alone is not copied as a probe.
    enum Kind { MAX_DATA_PKT, HSK_DONE_PKT, PING_ONLY_PKT };
    struct Case {
        const char *name;
        std::vector<Kind> unacked;
        bool hsk_done_mode;
        // For example, {0, 2} with a bare PING at index 1 means that the PING is passed over and
        // the packet at 2 fills the second probe. The MAX_DATA packet at 3 is not reached, because
        // two probes are enough.
        std::vector<int> probed;  // indexes into unacked; -1 = a new PING
    };
    const Case cases[] = {
        {"nothing unacknowledged: two PINGs", {}, false, {-1, -1}},
        {"only a bare PING: two PINGs", {PING_ONLY_PKT}, false, {-1, -1}},
        {"one candidate goes twice", {MAX_DATA_PKT}, false, {0, 0}},
        {"the two oldest candidates", {MAX_DATA_PKT, PING_ONLY_PKT, MAX_DATA_PKT, MAX_DATA_PKT}, false, {0, 2}},
        {"HANDSHAKE_DONE first, then the candidate before it", {MAX_DATA_PKT, HSK_DONE_PKT, MAX_DATA_PKT}, true,
         {1, 0}},
        {"HANDSHAKE_DONE first, then the next candidate", {HSK_DONE_PKT, MAX_DATA_PKT, MAX_DATA_PKT}, true, {0, 1}},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        // The server role is needed because in QUIC only a server sends HANDSHAKE_DONE.
        send_env e(KVR_ENGINE_SERVER);
        kvr_connection_t *conn =
            e.server({1, 2, 3, 4, 5, 6, 7, 8}, {9, 9, 9, 9, 9, 9, 9, 9});
        ASSERT_NE(conn, nullptr);
        // Before the client's address is validated, a QUIC server may send only three times the
        // bytes it has received. These packets must really go out, so the address is marked as
        // validated.
        conn->conn_flag |= KVR_CONN_FLAG_ADDR_VALIDATED | KVR_CONN_FLAG_INIT_RECVD;
        kvr_send_queue_t *q = conn->conn_send_queue;
        std::vector<kvr_packet_out_t *> built;
        for (Kind k : tc.unacked) {
            kvr_packet_out_t *po = kvr_conn_gen_ping(conn, KVR_PNS_APP_DATA);
            ASSERT_NE(po, nullptr);
            const int n = k == MAX_DATA_PKT   ? kvr_gen_max_data_frame(po, 1000)
                          : k == HSK_DONE_PKT ? kvr_gen_handshake_done_frame(po)
                                              : 0;
            // Generators return the bytes written or a negative error. The check has to come
            // before the cast below, where a negative value would turn into a huge size.
            ASSERT_GE(n, 0);
            po->po_used_size += static_cast<uint32_t>(n);
            built.push_back(po);
        }
        // Sent in this order, so they wait unacknowledged oldest first.
        kvr_conn_schedule_packets_to_paths(conn);
        kvr_conn_send_all(conn);
        // Compares pointers and order, so an index in probed names the same packet in built and on
        // the unacknowledged list.
        ASSERT_EQ(packets_of(&q->sndq_unacked_packets[KVR_PNS_APP_DATA]), built);
        if (tc.hsk_done_mode) {
            EXPECT_NE(conn->conn_flag & KVR_CONN_FLAG_HANDSHAKE_DONE_SENT, 0u);
        } else {
            // This flag brings in the HANDSHAKE_DONE-first choice, so it is cleared where the
            // plain oldest-first order is expected.
            conn->conn_flag &= ~KVR_CONN_FLAG_HANDSHAKE_DONE_SENT;
        }

        kvr_path_ctx_t *path = e.path0(conn);
        EXPECT_FALSE(kvr_path_send_one_or_two_ack_elicit_pkts(path, KVR_PNS_APP_DATA));
        const auto probes = packets_of(&q->sndq_pto_probe_packets);
        ASSERT_EQ(probes.size(), tc.probed.size());
        for (size_t i = 0; i < probes.size(); i++) {
            // Both probes are tied to the path whose timeout fired, new PINGs as well as copies.
            EXPECT_EQ(probes[i]->po_path_id, path->path_id);
            EXPECT_NE(probes[i]->po_path_flag & KVR_PATH_SPECIFIED_BY_PTO, 0);
            if (tc.probed[i] < 0) {
                EXPECT_EQ(probes[i]->po_origin, nullptr);
                // No origin and a mask of exactly PING show a newly built packet and not a copy of
                // the bare PING that was waiting.
                EXPECT_EQ(probes[i]->po_frame_types, kvr_frame_bit(KVR_FRAME_PING));
            } else {
                // With {0, 0} both probes are separate copies that name the same original.
                EXPECT_EQ(probes[i]->po_origin, built[tc.probed[i]]) << i;
                EXPECT_NE(built[tc.probed[i]]->po_flag & KVR_POF_TLP, 0u);
                // The probed original leaves flight; its copies count instead.
                EXPECT_EQ(built[tc.probed[i]]->po_flag & KVR_POF_IN_FLIGHT, 0u);
            }
        }
        kvr_conn_destroy(conn);
    }
}

TEST(SendBookkeeping, PacketSizeRisesToTheSmallestUsablePath) {
    struct Case {
        const char *name;
        kvr_path_state_t state;
        size_t path_size;
        size_t expect;
    };
    const Case cases[] = {
        {"larger on the active path", KVR_PATH_STATE_ACTIVE, 1300, 1300},
        {"not larger", KVR_PATH_STATE_ACTIVE, 1100, 1200},
        {"a closing path does not count", KVR_PATH_STATE_CLOSING, 1300, 1200},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        send_env e;
        kvr_connection_t *conn = e.client();
        ASSERT_NE(conn, nullptr);
        // The connection starts at 1200 and the path's maximum of 1400 is above every size tried,
        // so only the path's current size and its state decide. A path at 1300 raises the
        // connection to 1300, one at 1100 leaves it at 1200.
        conn->pkt_out_size = 1200;
        kvr_path_ctx_t *path = e.path0(conn);
        path->path_state = tc.state;
        path->curr_pkt_out_size = tc.path_size;
        path->path_max_pkt_out_size = 1400;
        kvr_conn_try_to_update_mss(conn);
        EXPECT_EQ(conn->pkt_out_size, tc.expect);
        // The probing flag has to be set exactly when the size rose, and stay clear when it did
        // not.
        EXPECT_EQ((conn->conn_flag & KVR_CONN_FLAG_PMTUD_PROBING) != 0, tc.expect != 1200);
        // The closing case changed the state by hand; teardown runs with an active path in every
        // case.
        path->path_state = KVR_PATH_STATE_ACTIVE;
        kvr_conn_destroy(conn);
    }
}

}  // namespace
