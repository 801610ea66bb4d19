/*
 * Drives the path layer of a connection: how paths are created, validated, addressed, classed,
 * buffered, looked up and reported. Three fixtures carry the work. conn_test_env builds real
 * client or server connections with a clock and a captured log, SendQueueConn gives a bare
 * connection with a send queue, and ClassConn adds a fake congestion window on top of that. Tests
 * usually write straight into connection, path or controller fields, make one call, then check the
 * result, the counters and the log text. A path beyond 0 needs its ID sets first, then unused IDs
 * in them, and only then creation.
 */
#include "src/transport/path/kvr_path.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <vector>

#include "src/common/kvr_malloc.h"
#include "src/transport/multipath/kvr_multipath.h"
#include "src/transport/wire/kvr_packet_out.h"
#include "src/transport/recovery/kvr_send_ctl.h"
#include "src/transport/send/kvr_send_queue.h"
#include "tests/support/send_queue_model.h"
#include "tests/transport/conn/conn_test_env.h"

namespace {

using kvr_test::list_len;
using kvr_test::nth_packet;
using kvr_test::SendQueueConn;

// Takes a void pointer so that sockaddr_in, sockaddr_in6, sockaddr_storage and the raw address
// buffers inside a path can be passed without a cast at each call.
const sockaddr *sa(const void *a) { return static_cast<const sockaddr *>(a); }

// A congestion controller whose window is whatever the test stores in its
// state.
uint64_t fake_cwnd(void *cong) { return *static_cast<uint64_t *>(cong); }
// Only the window getter is filled in; the other callbacks stay null. Code under test may
// therefore ask this controller for its window and nothing else.
const kvr_cong_ctrl_callback_t kFakeCc = [] {
    kvr_cong_ctrl_callback_t cb{};
    cb.kvr_cong_ctl_get_cwnd = fake_cwnd;
    return cb;
}();

// ---------------------------------------------------------------------------
// Path 0 on real connections

TEST(PathZero, ClientConnectionStartsWithOneActivePath) {
    conn_test_env env(KVR_ENGINE_CLIENT);
    kvr_connection_t *conn = env.client(kvr_conn_settings_t{});
    ASSERT_NE(conn, nullptr);
    kvr_path_ctx_t *path = conn->conn_initial_path;
    ASSERT_NE(path, nullptr);
    // The initial-path pointer and the list lookup must name the same object, since other code
    // reaches path 0 by either way.
    EXPECT_EQ(kvr_conn_find_path_by_path_id(conn, 0), path);
    EXPECT_EQ(list_len(&conn->conn_paths_list), 1u);
    EXPECT_EQ(path->path_state, KVR_PATH_STATE_ACTIVE);
    EXPECT_EQ(path->app_path_status, KVR_APP_PATH_STATUS_AVAILABLE);
    EXPECT_EQ(conn->create_path_count, 1u);
    EXPECT_EQ(conn->validated_path_count, 1u);
    EXPECT_EQ(conn->active_path_count, 1u);
    // kvr_cid_is_equal returns 0 for a match, in the manner of memcmp, so 0 here means path 0
    // shares the connection's user-facing IDs.
    EXPECT_EQ(kvr_cid_is_equal(&path->path_scid, &conn->scid_set.user_scid), 0);
    EXPECT_EQ(kvr_cid_is_equal(&path->path_dcid, &conn->dcid_set.current_dcid), 0);
    EXPECT_EQ(path->path_scid.path_id, 0u);
    ASSERT_NE(path->path_send_ctl, nullptr);
    // The controller points back at its path; code that is handed only a controller relies on this
    // link.
    EXPECT_EQ(path->path_send_ctl->ctl_path, path);
    EXPECT_NE(path->path_pn_ctl, nullptr);
    EXPECT_EQ(path->recv_ts_info, nullptr);  // no receive timestamps asked for
    EXPECT_EQ(path->curr_pkt_out_size, conn->pkt_out_size);
    EXPECT_EQ(path->path_max_pkt_out_size, conn->max_pkt_out_size);
    // Holds because the test clock does not advance between creating the connection and this
    // check.
    EXPECT_EQ(path->path_create_time, env.clock.now());
    EXPECT_TRUE(kvr_path_schedule_buf_empty(path));
    EXPECT_TRUE(kvr_list_empty(&path->path_reinj_tmp_buf));
    // Path 0 takes IDs from both sets, so both must leave the unused state, just as they do for a
    // further path.
    EXPECT_EQ(kvr_get_path_cid_set(&conn->scid_set, 0)->set_state, KVR_CID_SET_USED);
    EXPECT_EQ(kvr_get_path_cid_set(&conn->dcid_set, 0)->set_state, KVR_CID_SET_USED);
    // One log line must tie the path to both IDs and to the running creation count, which already
    // includes this path.
    EXPECT_TRUE(env.logged("|path:0|dcid:d1d2d3d4d5d6d7d8|scid:c1c2c3c4c5c6c7c8|create_path_count:1|"));
    kvr_conn_destroy(conn);
}

// A server path has both its addresses as soon as the connection exists, with no separate binding
// call in the test. Lengths are asserted before the contents, because comparing the buffers means
// little if an address was never stored.
TEST(PathZero, ServerPathTakesBothAddresses) {
    conn_test_env env(KVR_ENGINE_SERVER);
    kvr_connection_t *conn = env.server(kvr_conn_settings_t{}, {0xa1, 0xa2, 0xa3, 0xa4}, {0xb1, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8});
    ASSERT_NE(conn, nullptr);
    kvr_path_ctx_t *path = conn->conn_initial_path;
    ASSERT_NE(path, nullptr);
    const sockaddr_in local = conn_test_env::v4("10.0.0.1", conn_test_env::kServerPort);
    const sockaddr_in peer = conn_test_env::v4("10.0.0.2", conn_test_env::kClientPort);
    ASSERT_EQ(path->local_addrlen, sizeof(local));
    ASSERT_EQ(path->peer_addrlen, sizeof(peer));
    EXPECT_TRUE(kvr_is_same_addr(sa(path->local_addr), sa(&local)));
    EXPECT_TRUE(kvr_is_same_addr(sa(path->peer_addr), sa(&peer)));
    // The peer address must also be found by the search over the connection's paths, the one that
    // later detects a second path from the same peer.
    EXPECT_TRUE(kvr_is_same_addr_as_any_path(conn, sa(&peer)));
    kvr_conn_destroy(conn);
}

// The client learns its addresses after creation: they are set on the connection first, and
// kvr_conn_client_init_path_addr then copies them to path 0.
TEST(PathZero, ClientPathTakesTheConnectionsAddresses) {
    conn_test_env env(KVR_ENGINE_CLIENT);
    kvr_connection_t *conn = env.client(kvr_conn_settings_t{});
    ASSERT_NE(conn, nullptr);
    // The two families are mixed on purpose. The peer takes a 28-byte sockaddr_in6 and the local
    // side a 16-byte sockaddr_in, so using one length for both addresses would show.
    const sockaddr_in6 peer = conn_test_env::v6("2001:db8::1", 443);
    const sockaddr_in local = conn_test_env::v4("192.0.2.5", 5555);
    ASSERT_EQ(kvr_conn_set_peer_addr(conn, sa(&peer), sizeof(peer)), 0);
    ASSERT_EQ(kvr_conn_set_local_addr(conn, sa(&local), sizeof(local)), 0);
    kvr_path_ctx_t *path = conn->conn_initial_path;
    // A made-up length for the cached address text. It must be 0 after the call, or the path would
    // go on printing text for its old addresses.
    path->addr_str_len = 9;
    EXPECT_EQ(kvr_conn_client_init_path_addr(conn), 0);
    EXPECT_EQ(path->peer_addrlen, sizeof(peer));
    EXPECT_EQ(path->local_addrlen, sizeof(local));
    EXPECT_TRUE(kvr_is_same_addr(sa(path->peer_addr), sa(&peer)));
    EXPECT_TRUE(kvr_is_same_addr(sa(path->local_addr), sa(&local)));
    EXPECT_EQ(path->addr_str_len, 0u);
    kvr_conn_destroy(conn);
}

TEST(PathZero, ReceiveTimestampsGiveThePathItsRecord) {
    conn_test_env env(KVR_ENGINE_CLIENT);
    kvr_conn_settings_t s{};
    // Asks for the feature with value 2; the same bit is tested below in the connection's local
    // settings.
    s.extended_ack_features = 2;
    kvr_connection_t *conn = env.client(s);
    ASSERT_NE(conn, nullptr);
    // The request and what the connection really offers can differ. Without the bit there is no
    // record to check, and the connection has to be destroyed before GTEST_SKIP, which returns
    // from the test.
    if ((conn->local_settings.extended_ack_features & 2) == 0) {
        kvr_conn_destroy(conn);
        GTEST_SKIP() << "receive timestamps not offered by this connection";
    }
    ASSERT_NE(conn->conn_initial_path->recv_ts_info, nullptr);
    // The record starts out waiting for its first packet, so no earlier receive time can be
    // assumed.
    EXPECT_EQ(conn->conn_initial_path->recv_ts_info->is_first_pkt, 1);
    kvr_conn_destroy(conn);  // LSan checks the record goes with the path
}

// The connection already has a working path 0 when the path list is set up a second time, now with
// an ID that cannot be matched. The failed attempt clears conn_initial_path, while the first path
// stays on the list and goes away with the connection.
TEST(PathZero, FailureLeavesNoInitialPathAndSaysSo) {
    conn_test_env env(KVR_ENGINE_CLIENT);
    kvr_connection_t *conn = env.client(kvr_conn_settings_t{});
    ASSERT_NE(conn, nullptr);
    // A user-facing source ID that is not in the path's set refuses path 0.
    kvr_cid_t unknown;
    const uint8_t b[] = {0xee, 0xee, 0xee, 0xee};
    kvr_cid_set(&unknown, b, sizeof(b));
    kvr_cid_copy(&conn->scid_set.user_scid, &unknown);
    // The caller gets the general path creation error; the precise reason is found only in the log
    // lines checked below.
    EXPECT_EQ(kvr_conn_init_paths_list(conn), -KVR_EMP_CREATE_PATH);
    EXPECT_EQ(conn->conn_initial_path, nullptr);
    EXPECT_TRUE(env.logged("kvr_conn_create_path_inner|kvr_path_create error|"));
    EXPECT_TRUE(env.logged("|kvr_conn_create_path_inner fail|"));
    EXPECT_EQ(list_len(&conn->conn_paths_list), 1u);  // only the first path 0
    kvr_conn_destroy(conn);
}

// ---------------------------------------------------------------------------
// Creating further paths: limits and connection IDs

struct PathCreate : ::testing::Test {
    // The environment is a member that outlives the connection: TearDown destroys the connection
    // while the engine, clock and log behind it still exist.
    conn_test_env env{KVR_ENGINE_CLIENT};
    kvr_connection_t *conn = nullptr;

    void SetUp() override {
        conn = env.client(kvr_conn_settings_t{});
        ASSERT_NE(conn, nullptr);
    }
    void TearDown() override { kvr_conn_destroy(conn); }

    // Path 1's ID sets, with one unused ID in each.
    void add_path1_ids(const std::vector<uint8_t> &scid, const std::vector<uint8_t> &dcid) {
        // Makes the containers for path 1 on the source and the destination side. The inserts
        // below name path 1 and need them to be there.
        ASSERT_EQ(kvr_conn_add_path_cid_sets(conn, 1), 0);
        kvr_cid_t s, d;
        kvr_cid_set(&s, scid.data(), scid.size());
        kvr_cid_set(&d, dcid.data(), dcid.size());
        // The sequence numbers differ from each other and from 0, so a test can tell the source ID
        // from the destination ID and both from an unset field.
        s.cid_seq_num = 5;
        d.cid_seq_num = 6;
        // Inserted as unused, because creating a path draws on unused IDs only when the caller
        // gives none.
        ASSERT_EQ(kvr_cid_set_insert_cid(&conn->scid_set, &s, KVR_CID_UNUSED, 8, 1), 0);
        ASSERT_EQ(kvr_cid_set_insert_cid(&conn->dcid_set, &d, KVR_CID_UNUSED, 8, 1), 0);
    }
};

// IDs are supplied first so that the limit is the only reason left for refusing the path.
TEST_F(PathCreate, LimitCountsEveryPathEverCreated) {
    add_path1_ids({1, 1, 1, 1}, {2, 2, 2, 2});
    // Only the counter is raised; the list still holds a single path. The refusal therefore shows
    // that the limit of 8 is checked against paths created so far and not against paths currently
    // linked.
    conn->create_path_count = KVR_MAX_PATHS_COUNT;
    EXPECT_EQ(kvr_path_create(conn, nullptr, nullptr, 1), nullptr);
    EXPECT_TRUE(env.logged("|too many paths|current maximum:8|"));
    EXPECT_EQ(list_len(&conn->conn_paths_list), 1u);
}

TEST_F(PathCreate, UnusedIdsAreTakenAndTheSetsMarkedUsed) {
    add_path1_ids({1, 1, 1, 1}, {2, 2, 2, 2});
    // Null for both IDs makes creation pick them from path 1's own sets.
    kvr_path_ctx_t *path = kvr_path_create(conn, nullptr, nullptr, 1);
    ASSERT_NE(path, nullptr);
    // kvr_path_create stops at INIT. Moving on to VALIDATING is the job of
    // kvr_conn_create_path_inner, covered by the next test.
    EXPECT_EQ(path->path_state, KVR_PATH_STATE_INIT);
    EXPECT_EQ(path->path_scid.cid_seq_num, 5u);
    EXPECT_EQ(path->path_dcid.cid_seq_num, 6u);
    EXPECT_EQ(path->path_scid.cid_buf[0], 1);
    EXPECT_EQ(path->path_dcid.cid_buf[0], 2);
    // Each set held one unused ID, so taking it must bring the count from 1 to 0; otherwise a
    // later path could be given the same ID.
    EXPECT_EQ(kvr_cid_set_get_unused_cnt(&conn->scid_set, 1), 0);
    EXPECT_EQ(kvr_cid_set_get_unused_cnt(&conn->dcid_set, 1), 0);
    EXPECT_EQ(kvr_get_path_cid_set(&conn->scid_set, 1)->set_state, KVR_CID_SET_USED);
    EXPECT_EQ(kvr_get_path_cid_set(&conn->dcid_set, 1)->set_state, KVR_CID_SET_USED);
    // Appended behind path 0 and counted.
    EXPECT_EQ(kvr_list_entry(conn->conn_paths_list.prev, kvr_path_ctx_t, path_list), path);
    EXPECT_EQ(conn->create_path_count, 2u);
    EXPECT_EQ(kvr_conn_find_path_by_path_id(conn, 1), path);
}

TEST_F(PathCreate, FurtherPathStartsValidatingWithAChallenge) {
    add_path1_ids({1, 1, 1, 1}, {2, 2, 2, 2});
    // The outer creation step: it builds the path, starts validation and queues the challenge in a
    // single call. The requested status applies at once, before the path is validated.
    kvr_path_ctx_t *path = kvr_conn_create_path_inner(conn, nullptr, nullptr, KVR_APP_PATH_STATUS_STANDBY, 1);
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(path->path_state, KVR_PATH_STATE_VALIDATING);
    EXPECT_EQ(path->app_path_status, KVR_APP_PATH_STATUS_STANDBY);
    // Both counters still stand for path 0 alone. A path that is only validating must not be
    // counted as active or validated.
    EXPECT_EQ(conn->active_path_count, 1u);
    EXPECT_EQ(conn->validated_path_count, 1u);
    // The idle timer runs from the start, so a path whose challenge is never answered can still
    // expire.
    EXPECT_TRUE(kvr_timer_is_set(&path->path_send_ctl->path_timer_manager, KVR_TIMER_PATH_IDLE));
    // The challenge goes out pinned to the new path, with its status.
    kvr_send_queue_t *q = conn->conn_send_queue;
    // Both the normal and the high-priority list are searched, so the test does not depend on
    // which of them carries the challenge. If several packets matched, the last one found would be
    // used.
    kvr_packet_out_t *po = nullptr;
    for (kvr_list_head_t *h : {&q->sndq_send_packets, &q->sndq_send_packets_high_pri}) {
        for (kvr_list_head_t *p = h->next; p != h; p = p->next) {
            auto *cand = kvr_list_entry(p, kvr_packet_out_t, po_list);
            if ((cand->po_frame_types & kvr_frame_bit(KVR_FRAME_PATH_CHALLENGE)) != 0) {
                po = cand;
            }
        }
    }
    ASSERT_NE(po, nullptr);
    // A challenge proves only the path it travels on, so the packet must carry path ID 1 and not
    // be left for another path to send.
    EXPECT_EQ(po->po_path_id, 1u);
    // The standby status travels in the same packet as the challenge, so the peer learns both
    // together.
    EXPECT_NE(po->po_frame_types & kvr_frame_bit(KVR_FRAME_PATH_STANDBY), 0u);
    // Its addresses are the connection's.
    EXPECT_EQ(path->peer_addrlen, conn->peer_addrlen);
}

// The wrong ID is tried first and the right one second on the same connection. The second call can
// succeed only if the refusal used up neither path 1's IDs nor a place in the creation count.
TEST_F(PathCreate, GivenSourceIdMustBeThePathsOwn) {
    add_path1_ids({1, 1, 1, 1}, {2, 2, 2, 2});
    kvr_cid_t wrong;
    const uint8_t w[] = {9, 9, 9, 9};
    kvr_cid_set(&wrong, w, sizeof(w));
    EXPECT_EQ(kvr_path_create(conn, &wrong, nullptr, 1), nullptr);
    EXPECT_TRUE(env.logged("|invalid scid:09090909|"));

    kvr_cid_t right;
    const uint8_t r[] = {1, 1, 1, 1};
    // Only the bytes are given here. The sequence number and path ID checked below must come from
    // the matching entry in the source ID set.
    kvr_cid_set(&right, r, sizeof(r));
    kvr_path_ctx_t *path = kvr_path_create(conn, &right, nullptr, 1);
    ASSERT_NE(path, nullptr);
    // The caller's record learns the ID's sequence number and path.
    EXPECT_EQ(right.cid_seq_num, 5u);
    EXPECT_EQ(right.path_id, 1u);
    EXPECT_EQ(conn->create_path_count, 2u);  // the refused attempt did not count
}

// Two ways to lack IDs: path 2 has no sets, while path 1 has a source ID but no destination ID.
// Both calls return null and leave the list and the counter as they were.
TEST_F(PathCreate, MissingIdsRefuseThePath) {
    // No ID sets for path 2 at all.
    EXPECT_EQ(kvr_path_create(conn, nullptr, nullptr, 2), nullptr);
    // The source ID is looked for first: with neither side available, the log names the source ID.
    EXPECT_TRUE(env.logged("|conn don't have available scid|"));
    // A source ID but no destination ID.
    ASSERT_EQ(kvr_conn_add_path_cid_sets(conn, 1), 0);
    kvr_cid_t s;
    const uint8_t b[] = {1, 1, 1, 1};
    kvr_cid_set(&s, b, sizeof(b));
    ASSERT_EQ(kvr_cid_set_insert_cid(&conn->scid_set, &s, KVR_CID_UNUSED, 8, 1), 0);
    EXPECT_EQ(kvr_path_create(conn, nullptr, nullptr, 1), nullptr);
    EXPECT_TRUE(env.logged("|MP|conn don't have available dcid|"));
    // The second failure comes after a source ID had already been found, yet no half-built path
    // may be linked or counted.
    EXPECT_EQ(list_len(&conn->conn_paths_list), 1u);
    EXPECT_EQ(conn->create_path_count, 1u);
}

// ---------------------------------------------------------------------------
// Schedule buffers

struct BufferConn {
    // 1200 is the packet size that the window test further down counts with. Tests that use path 1
    // pass true as the last argument; this one needs path 0 only.
    SendQueueConn c{1200, 0, false};
    kvr_path_ctx_t *path = c.path(0);

    // Takes a packet from the queue, which also links it on the send list, then sets its size and
    // frames by hand. Flags are added with OR, so those set during allocation stay. Only
    // po_used_size is written here; po_cc_size, which the recount below reads, must hold the same
    // figure once the packet is buffered.
    kvr_packet_out_t *packet(kvr_frame_type_t frame, uint32_t size, uint32_t flags = 0) {
        kvr_packet_out_t *po = kvr_packet_out_get_and_insert_send(c.q(), KVR_PTYPE_SHORT_HEADER);
        po->po_used_size = size;
        po->po_frame_types = kvr_frame_bit(frame);
        po->po_flag |= flags;
        return po;
    }
    // The invariant: the path's scheduled bytes are the sizes of its
    // buffered packets that count in flight.
    uint64_t buffered_bytes() const {
        // Recounts from the lists themselves, independent of the running total. The list head is
        // not a packet, so each walk stops on reaching it again.
        uint64_t sum = 0;
        for (kvr_list_head_t &buf : path->path_schedule_buf) {
            for (kvr_list_head_t *p = buf.next; p != &buf; p = p->next) {
                auto *po = kvr_list_entry(p, kvr_packet_out_t, po_list);
                // A packet holding just an ACK does not elicit an acknowledgement and adds
                // nothing, so its 50 bytes never appear in the total.
                if (kvr_frame_types_ack_eliciting(po->po_frame_types)) {
                    sum += po->po_cc_size;
                }
            }
        }
        return sum;
    }
};

TEST(ScheduleBuffer, AccountingFollowsEveryMove) {
    // One scripted move and the total expected after it. The running sum is 1000, still 1000 with
    // the ACK, 1030 with the PING, 1030 after packet 0 changes buffer, 1730 with packet 3 and 1700
    // without the PING. Clearing the retransmission buffer takes off packet 0's 1000 and leaves
    // 700; the last clear gives 0.
    struct step {
        enum { APPEND, REMOVE, CLEAR } op;
        int packet;  // index into the packets below
        // The target for APPEND and the buffer emptied by CLEAR. REMOVE does not read it, so those
        // rows hold KVR_SEND_TYPE_N as a filler, just as CLEAR rows hold -1 for the packet.
        kvr_send_type_t buf;
        uint32_t expect_bytes;
    };
    // Packets: 0 STREAM 1000, 1 ACK-only 50, 2 PING 30, 3 STREAM 700.
    const step steps[] = {
        {step::APPEND, 0, KVR_SEND_TYPE_NORMAL, 1000},
        {step::APPEND, 1, KVR_SEND_TYPE_NORMAL, 1000},  // an ACK alone is not in flight
        {step::APPEND, 2, KVR_SEND_TYPE_PTO_PROBE, 1030},
        {step::APPEND, 0, KVR_SEND_TYPE_RETRANS, 1030},  // moving between buffers counts once
        {step::APPEND, 3, KVR_SEND_TYPE_NORMAL_HIGH_PRI, 1730},
        {step::REMOVE, 2, KVR_SEND_TYPE_N, 1700},
        {step::REMOVE, 2, KVR_SEND_TYPE_N, 1700},  // a second removal changes nothing
        {step::REMOVE, 1, KVR_SEND_TYPE_N, 1700},
        // Clearing one buffer leaves the others' bytes counted.
        {step::CLEAR, -1, KVR_SEND_TYPE_RETRANS, 700},
        {step::CLEAR, -1, KVR_SEND_TYPE_NORMAL_HIGH_PRI, 0},
    };
    BufferConn b;
    // The steps share these four packets, so each row depends on the rows before it; reordering or
    // dropping a row changes the totals that follow.
    kvr_packet_out_t *po[] = {
        b.packet(KVR_FRAME_STREAM, 1000),
        b.packet(KVR_FRAME_ACK, 50),
        b.packet(KVR_FRAME_PING, 30),
        b.packet(KVR_FRAME_STREAM, 700),
    };
    int i = 0;
    for (const step &s : steps) {
        SCOPED_TRACE(i++);
        switch (s.op) {
            case step::APPEND:
                // The packet may still be on the send list or in another buffer. Append must
                // unlink it there first, because po_list can be on one list at a time.
                kvr_path_send_buffer_append(b.path, po[s.packet], &b.path->path_schedule_buf[s.buf]);
                EXPECT_EQ(po[s.packet]->po_path_id, 0u);
                EXPECT_NE(po[s.packet]->po_flag & KVR_POF_IN_PATH_BUF_LIST, 0u);
                break;
            case step::REMOVE:
                kvr_path_send_buffer_remove(b.path, po[s.packet]);
                EXPECT_EQ(po[s.packet]->po_flag & KVR_POF_IN_PATH_BUF_LIST, 0u);
                // On the repeated removal the packet sits on the send list with its buffer flag
                // already cleared. It must still come off that list, but its bytes must not be
                // subtracted a second time.
                EXPECT_FALSE(kvr_list_linked(&po[s.packet]->po_list));
                // Where the send path would take it next.
                kvr_list_add_tail(&po[s.packet]->po_list, &b.c.q()->sndq_send_packets);
                break;
            case step::CLEAR:
                // A null list lets each packet go back to the queue list that its own flags call
                // for.
                kvr_path_send_buffer_clear(b.c.conn(), b.path, nullptr, s.buf);
                break;
        }
        EXPECT_EQ(b.path->path_schedule_bytes, s.expect_bytes);
        // Checks the running total against the recount as well as the table, so a wrong table
        // entry and a wrong total can be told apart.
        EXPECT_EQ(b.path->path_schedule_bytes, b.buffered_bytes());
    }
    // By now each packet is back on a queue list, packets 0 and 3 through the clears and packets 1
    // and 2 through the removal steps, so the check sees the whole queue.
    EXPECT_EQ(kvr_test::check_send_queue(b.c), "");
}

// The buffer holds a, lost, c, tlp in that order. Clearing it must split them over three queue
// lists while keeping a before c.
TEST(ScheduleBuffer, ClearReturnsPacketsByTheirFlagsInOrder) {
    BufferConn b;
    kvr_send_queue_t *q = b.c.q();
    kvr_packet_out_t *normal_before = b.packet(KVR_FRAME_STREAM, 100);  // stays on the send list
    kvr_packet_out_t *a = b.packet(KVR_FRAME_STREAM, 100);
    kvr_packet_out_t *lost = b.packet(KVR_FRAME_STREAM, 100, KVR_POF_LOST);
    kvr_packet_out_t *c = b.packet(KVR_FRAME_STREAM, 100);
    // Carries both flags on purpose, to settle which one decides the list.
    kvr_packet_out_t *tlp = b.packet(KVR_FRAME_PING, 100, KVR_POF_TLP | KVR_POF_LOST);
    kvr_list_head_t *buf = &b.path->path_schedule_buf[KVR_SEND_TYPE_NORMAL];
    for (kvr_packet_out_t *po : {a, lost, c, tlp}) {
        kvr_path_send_buffer_append(b.path, po, buf);
    }
    kvr_path_send_buffer_clear(b.c.conn(), b.path, nullptr, KVR_SEND_TYPE_NORMAL);
    EXPECT_TRUE(kvr_list_empty(buf));
    EXPECT_EQ(b.path->path_schedule_bytes, 0u);
    // At the head of each list, in the buffer's order, ahead of what was there.
    ASSERT_EQ(list_len(&q->sndq_send_packets), 3u);
    EXPECT_EQ(nth_packet(&q->sndq_send_packets, 0), a);
    // Adding packets at the head in the buffer's forward order would leave c before a. They have
    // to come out as a, c, then the packet that was already waiting.
    EXPECT_EQ(nth_packet(&q->sndq_send_packets, 1), c);
    EXPECT_EQ(nth_packet(&q->sndq_send_packets, 2), normal_before);
    ASSERT_EQ(list_len(&q->sndq_lost_packets), 1u);
    EXPECT_EQ(nth_packet(&q->sndq_lost_packets, 0), lost);
    ASSERT_EQ(list_len(&q->sndq_pto_probe_packets), 1u);
    EXPECT_EQ(nth_packet(&q->sndq_pto_probe_packets, 0), tlp);  // TLP wins over LOST

    // With a list given, everything goes there.
    kvr_list_head_t *probe = &b.path->path_schedule_buf[KVR_SEND_TYPE_PTO_PROBE];
    // Both packets are taken from the send list again, so the second half starts from a fresh
    // buffer with the earlier lost packet still in its own list.
    kvr_path_send_buffer_append(b.path, a, probe);
    kvr_path_send_buffer_append(b.path, c, probe);
    // Neither packet carries the lost flag, but the list passed in overrides the flags. They again
    // go in at the head, giving a, c, lost.
    kvr_path_send_buffer_clear(b.c.conn(), b.path, &q->sndq_lost_packets, KVR_SEND_TYPE_PTO_PROBE);
    ASSERT_EQ(list_len(&q->sndq_lost_packets), 3u);
    EXPECT_EQ(nth_packet(&q->sndq_lost_packets, 0), a);
    EXPECT_EQ(nth_packet(&q->sndq_lost_packets, 1), c);
    EXPECT_EQ(kvr_test::check_send_queue(b.c), "");
}

TEST(ScheduleBuffer, DestroyFreesPacketsStillBuffered) {
    // Packets left in the buffers go with the path; LSan catches a leak.
    BufferConn b;
    kvr_packet_out_t *po = b.packet(KVR_FRAME_STREAM, 500);
    kvr_list_del_init(&po->po_list);
    // Keeps the queue's count right by hand: the packet is about to be freed along with the path
    // and will never be handed back to the queue.
    b.c.q()->sndq_packets_used--;
    kvr_path_send_buffer_append(b.path, po, &b.path->path_schedule_buf[KVR_SEND_TYPE_RETRANS]);
    // Unlinked before it is destroyed, so that the connection's path list does not hold a
    // destroyed path in the meantime.
    kvr_list_del_init(&b.path->path_list);
    kvr_path_destroy(b.path);
    // The path is read after kvr_path_destroy. That call releases what the path holds and leaves
    // the buffers empty, but the structure itself must remain readable.
    EXPECT_TRUE(kvr_path_schedule_buf_empty(b.path));
    EXPECT_EQ(b.path->path_schedule_bytes, 0u);
    // Puts the path back where the fixture had it, so the connection's list has its original shape
    // at teardown.
    kvr_list_add_tail(&b.path->path_list, &b.c.conn()->conn_paths_list);
}

// ---------------------------------------------------------------------------
// Window, class and idle period

struct ClassConn {
    SendQueueConn c{1200, 0, true};
    // One window per path, 1000000 bytes by default. The controllers hold pointers to these
    // elements, so a ClassConn must stay where it was built; a copy's controllers would still
    // point at the first object.
    uint64_t cwnd[2] = {1000000, 1000000};

    ClassConn() {
        kvr_connection_t *conn = c.conn();
        kvr_conn_settings_t &s = conn->conn_settings;
        s.initial_rtt = 250000;
        // The bars that the tests measure against: smoothed RTT of 2 s and 0.5 s, 375000 bytes per
        // second, loss of 30 and 10 percent, and 2 probe timeouts. They are set here so that the
        // expected classes do not depend on default settings.
        s.scheduler_params.rtt_us_thr_high = 2000000;
        s.scheduler_params.rtt_us_thr_low = 500000;
        s.scheduler_params.bw_Bps_thr = 375000;
        s.scheduler_params.loss_percent_thr_high = 30.0;
        s.scheduler_params.loss_percent_thr_low = 10.0;
        s.scheduler_params.pto_cnt_thr = 2;
        for (uint64_t id : {0, 1}) {
            kvr_send_ctl_t *ctl = c.path(id)->path_send_ctl;
            ctl->ctl_cong_callback = &kFakeCc;
            ctl->ctl_cong = &cwnd[id];
            // With 50 ms and a 1000000-byte window the estimate is 20000000 bytes per second, far
            // above the bar. An untouched path is thus in the high class, and each test changes
            // only what it wants to judge.
            ctl->ctl_srtt = 50000;
        }
    }
    kvr_path_ctx_t *path(uint64_t id) { return c.path(id); }
    kvr_send_ctl_t *ctl(uint64_t id) { return c.path(id)->path_send_ctl; }
};

TEST(PathClass, QualityFollowsRttLossProbesAndBandwidth) {
    // Each row puts one measure at or just beyond its bar and keeps the others good. RTT and loss
    // must exceed their bars to count against the path, the probe count already counts when it
    // reaches its bar, and bandwidth counts only when below. Rows with a large RTT mostly use a
    // very large window so that bandwidth cannot decide.
    struct tc {
        const char *name;
        kvr_usec_t srtt;
        // The path is also compared with the best RTT among active paths. Against 50000 the bar is
        // 150000: that value still passes, while 160000 drops the path to the middle class.
        kvr_usec_t other_srtt;  // the other ACTIVE path's
        uint32_t pto_count;
        // Two measuring windows, and the worse rate counts: 31 lost of 100 in either one is
        // enough. A window with nothing sent has no rate, so 50 losses against 0 sent are ignored
        // and do not lead to a division by zero.
        uint32_t sent[2];
        uint32_t lost[2];
        // Bandwidth is window over RTT. At 50 ms, 18000 bytes give 360000 per second, below the
        // bar of 375000; 18750 bytes give exactly 375000 and pass. The UINT64_MAX row would fall
        // below the bar if the multiplication overflowed.
        uint64_t cwnd;
        kvr_path_perf_class_t expect;
    } cases[] = {
        {"good", 50000, 50000, 0, {100, 100}, {0, 0}, 1000000, KVR_PATH_CLASS_AVAILABLE_HIGH},
        {"rtt at the high bar is not low", 2000000, 2000000, 0, {0, 0}, {0, 0}, 1000000000, KVR_PATH_CLASS_AVAILABLE_MID},
        {"rtt above the high bar, no loss", 2000001, 2000001, 0, {0, 0}, {0, 0}, 1000000000, KVR_PATH_CLASS_AVAILABLE_LOW},
        {"probe count at its bar", 50000, 50000, 2, {0, 0}, {0, 0}, 1000000, KVR_PATH_CLASS_AVAILABLE_LOW},
        {"loss above the high bar", 50000, 50000, 0, {100, 100}, {31, 0}, 1000000, KVR_PATH_CLASS_AVAILABLE_LOW},
        {"loss at the high bar", 50000, 50000, 0, {100, 100}, {0, 30}, 1000000, KVR_PATH_CLASS_AVAILABLE_MID},
        {"loss above the low bar", 50000, 50000, 0, {100, 100}, {11, 0}, 1000000, KVR_PATH_CLASS_AVAILABLE_MID},
        {"loss at the low bar", 50000, 50000, 0, {100, 100}, {10, 0}, 1000000, KVR_PATH_CLASS_AVAILABLE_HIGH},
        {"an empty window counts no loss", 50000, 50000, 0, {0, 100}, {50, 0}, 1000000, KVR_PATH_CLASS_AVAILABLE_HIGH},
        {"rtt above the low bar", 600000, 600000, 0, {0, 0}, {0, 0}, 1000000000, KVR_PATH_CLASS_AVAILABLE_MID},
        {"rtt above three times the best", 160000, 50000, 0, {0, 0}, {0, 0}, 1000000, KVR_PATH_CLASS_AVAILABLE_MID},
        {"rtt at three times the best", 150000, 50000, 0, {0, 0}, {0, 0}, 1000000, KVR_PATH_CLASS_AVAILABLE_HIGH},
        {"bandwidth below its bar", 50000, 50000, 0, {0, 0}, {0, 0}, 18000, KVR_PATH_CLASS_AVAILABLE_MID},
        {"bandwidth at its bar", 50000, 50000, 0, {0, 0}, {0, 0}, 18750, KVR_PATH_CLASS_AVAILABLE_HIGH},
        {"the widest window does not wrap", 50000, 50000, 0, {0, 0}, {0, 0}, UINT64_MAX, KVR_PATH_CLASS_AVAILABLE_HIGH},
    };
    for (const tc &t : cases) {
        SCOPED_TRACE(t.name);
        // Built anew for each row, because the standby status set at the end of the loop body
        // would otherwise carry over into the next row.
        ClassConn cc;
        kvr_send_ctl_t *ctl = cc.ctl(0);
        ctl->ctl_srtt = t.srtt;
        cc.ctl(1)->ctl_srtt = t.other_srtt;
        ctl->ctl_pto_count = t.pto_count;
        for (int w = 0; w < 2; w++) {
            ctl->ctl_recent_send_count[w] = t.sent[w];
            ctl->ctl_recent_lost_count[w] = t.lost[w];
        }
        cc.cwnd[0] = t.cwnd;
        EXPECT_EQ(kvr_path_get_perf_class(cc.path(0)), t.expect);
        // A standby path of the same quality is one class below.
        cc.path(0)->app_path_status = KVR_APP_PATH_STATUS_STANDBY;
        // Depends on the enum's order: the standby class of a given quality comes directly after
        // the available one. Inserting or moving enumerators breaks this arithmetic.
        EXPECT_EQ(kvr_path_get_perf_class(cc.path(0)), t.expect + 1);
    }
}

TEST(PathClass, BestRttComesFromActivePathsOnly) {
    ClassConn cc;
    cc.ctl(0)->ctl_srtt = 160000;
    cc.ctl(1)->ctl_srtt = 10000;
    // The best RTT is path 1's 10000, so path 0 may have at most 30000; its 160000 puts it in the
    // middle class.
    EXPECT_EQ(kvr_path_get_perf_class(cc.path(0)), KVR_PATH_CLASS_AVAILABLE_MID);
    cc.path(1)->path_state = KVR_PATH_STATE_VALIDATING;
    // With path 1 no longer active, path 0 is itself the best. Its bar becomes 480000 and 160000
    // passes, though path 1's RTT value has not changed.
    EXPECT_EQ(kvr_path_get_perf_class(cc.path(0)), KVR_PATH_CLASS_AVAILABLE_HIGH);
}

TEST(PathClass, ZeroRttFallsBackToTheInitialEstimateForBandwidth) {
    ClassConn cc;
    // Both paths have no RTT sample yet, which keeps the RTT rules out of the result and leaves
    // bandwidth as the deciding measure.
    cc.ctl(0)->ctl_srtt = 0;
    cc.ctl(1)->ctl_srtt = 0;
    // 100000 bytes over the 250 ms initial estimate is 400000 B/s: above the bar.
    cc.cwnd[0] = 100000;
    EXPECT_EQ(kvr_path_get_perf_class(cc.path(0)), KVR_PATH_CLASS_AVAILABLE_HIGH);
    // 90000 bytes over 250 ms is 360000 bytes per second, just under the bar of 375000.
    cc.cwnd[0] = 90000;
    EXPECT_EQ(kvr_path_get_perf_class(cc.path(0)), KVR_PATH_CLASS_AVAILABLE_MID);
}

TEST(PathClass, ConnectionLossRateSumsThePathsPerWindow) {
    ClassConn cc;
    cc.ctl(0)->ctl_recent_send_count[0] = 100;
    cc.ctl(0)->ctl_recent_lost_count[0] = 10;
    cc.ctl(1)->ctl_recent_send_count[0] = 100;
    cc.ctl(1)->ctl_recent_lost_count[0] = 30;
    // The second window has traffic on path 1 only. Its 3 of 10 gives 30 percent against 20
    // percent in the first; adding both windows together would give about 20.5, so the expected 30
    // shows they are kept apart.
    cc.ctl(1)->ctl_recent_send_count[1] = 10;
    cc.ctl(1)->ctl_recent_lost_count[1] = 3;
    EXPECT_DOUBLE_EQ(kvr_conn_recent_loss_rate(cc.c.conn()), 30.0);  // max(40/200, 3/10)
    // Now 5 of 10 in the second window: the result follows the worse window up to 50.
    cc.ctl(1)->ctl_recent_lost_count[1] = 5;
    EXPECT_DOUBLE_EQ(kvr_conn_recent_loss_rate(cc.c.conn()), 50.0);
}

TEST(PathWindow, FullWhenTheWindowCannotTakeAnotherPacket) {
    ClassConn cc;
    kvr_path_ctx_t *path = cc.path(0);
    // cwnd >= in flight + scheduled + packet size + 16 keeps the path open.
    cc.cwnd[0] = 10000;
    cc.ctl(0)->ctl_bytes_in_flight = 5000;
    // Leaves 3784 scheduled bytes, so that 5000 + 3784 + 1200 + 16 equals the window of 10000
    // exactly; equality still counts as open.
    path->path_schedule_bytes = 10000 - 5000 - 1200 - 16;
    EXPECT_FALSE(kvr_path_is_full(path));
    // One more scheduled byte makes the sum 10001, which no longer fits. Bytes waiting in the
    // path's buffers weigh the same as bytes in flight.
    path->path_schedule_bytes++;
    EXPECT_TRUE(kvr_path_is_full(path));
    // The largest window must read as open; a sum or comparison that wrapped around would report
    // it full.
    cc.cwnd[0] = UINT64_MAX;
    EXPECT_FALSE(kvr_path_is_full(path));
}

// Before the handshake completes the peer's limit is not used: a client goes by its own limit, or
// 120000 if that is 0, and a server by its initial setting, or 10000 if that is 0. Afterwards the
// smaller non-zero limit of the two sides applies, with 120000 when neither sets one.
TEST(PathIdle, PeriodBeforeAndAfterTheHandshake) {
    struct tc {
        kvr_conn_type_t type;
        bool handshake_done;
        // Read only for a server that is still in the handshake. The client row and the
        // completed-handshake server row carry values here to show that they are ignored.
        uint64_t init_idle;
        uint64_t local;
        uint64_t peer;
        kvr_msec_t expect;
    } cases[] = {
        {KVR_CONN_TYPE_CLIENT, false, 5000, 0, 30000, 120000},  // client without a local limit
        {KVR_CONN_TYPE_CLIENT, false, 5000, 40000, 30000, 40000},
        {KVR_CONN_TYPE_SERVER, false, 0, 40000, 30000, 10000},  // server without an initial setting
        {KVR_CONN_TYPE_SERVER, false, 7000, 40000, 30000, 7000},
        {KVR_CONN_TYPE_SERVER, true, 7000, 40000, 30000, 30000},
        {KVR_CONN_TYPE_CLIENT, true, 0, 20000, 30000, 20000},
        {KVR_CONN_TYPE_CLIENT, true, 0, 0, 30000, 30000},  // 0 is no limit from that side
        {KVR_CONN_TYPE_CLIENT, true, 0, 20000, 0, 20000},
        {KVR_CONN_TYPE_SERVER, true, 0, 0, 0, 120000},
    };
    for (const tc &t : cases) {
        SendQueueConn c{1200, 0, false};
        kvr_connection_t *conn = c.conn();
        conn->conn_type = t.type;
        // Overwrites the whole flag word, so completion of the handshake is the only flag that can
        // influence the result.
        conn->conn_flag = t.handshake_done ? KVR_CONN_FLAG_HANDSHAKE_COMPLETED : 0;
        conn->conn_settings.init_idle_time_out = t.init_idle;
        conn->local_settings.max_idle_timeout = t.local;
        conn->remote_settings.max_idle_timeout = t.peer;
        EXPECT_EQ(kvr_path_get_idle_timeout(c.path(0)), t.expect)
            << "type " << t.type << " done " << t.handshake_done << " local " << t.local << " peer " << t.peer;
    }
}

TEST(PathProbe, StandbyProbeQueuesAPingPinnedToThePath) {
    SendQueueConn c{1200, 0, true};
    kvr_send_queue_t *q = c.q();
    kvr_path_ctx_t *path = c.path(1);
    // The probe has to end up on the probe list and leave the ordinary send list empty, so that it
    // does not wait behind normal data.
    ASSERT_EQ(kvr_path_standby_probe(path), 0);
    ASSERT_EQ(list_len(&q->sndq_pto_probe_packets), 1u);
    EXPECT_TRUE(kvr_list_empty(&q->sndq_send_packets));
    kvr_packet_out_t *po = nth_packet(&q->sndq_pto_probe_packets, 0);
    EXPECT_EQ(po->po_path_id, 1u);
    // The path ID alone does not say that the choice is binding; this flag marks the packet as
    // tied to its path.
    EXPECT_NE(po->po_path_flag & KVR_PATH_SPECIFIED_BY_PQP, 0);
    EXPECT_EQ(po->po_pkt.pkt_type, KVR_PTYPE_SHORT_HEADER);
    EXPECT_NE(po->po_frame_types & kvr_frame_bit(KVR_FRAME_PING), 0u);
    // Counted once per queued probe; the failure test below checks that a probe without a packet
    // is not counted.
    EXPECT_EQ(path->standby_probe_count, 1u);
    // Behind earlier probes.
    ASSERT_EQ(kvr_path_standby_probe(c.path(0)), 0);
    // The second probe is appended, so probes leave in the order they were asked for.
    EXPECT_EQ(nth_packet(&q->sndq_pto_probe_packets, 1)->po_path_id, 0u);
    EXPECT_EQ(kvr_test::check_send_queue(c), "");
}

TEST(PathProbe, StandbyProbeWithoutAPacketFails) {
    SendQueueConn c{1200, 0, true};
    kvr_path_ctx_t *path = c.path(1);
    // The injected allocation failure is switched on around this one call only. The result is kept
    // in a variable and the injection switched off before any check runs, so that the checks can
    // allocate.
    kvr_test_alloc_fail_at(1);
    const kvr_int_t ret = kvr_path_standby_probe(path);
    kvr_test_alloc_fail_at(0);
    EXPECT_EQ(ret, -KVR_EWRITE_PKT);
    // The counter must move only after the packet exists, otherwise the statistics would report
    // probes that were never queued.
    EXPECT_EQ(path->standby_probe_count, 0u);
    EXPECT_TRUE(kvr_list_empty(&c.q()->sndq_pto_probe_packets));
    EXPECT_EQ(kvr_test::check_send_queue(c), "");
}

// ---------------------------------------------------------------------------
// Lookups

TEST_F(PathCreate, LookupBySourceIdFindsThePathAndFillsTheRecord) {
    add_path1_ids({1, 1, 1, 1}, {2, 2, 2, 2});
    kvr_path_ctx_t *path1 = kvr_path_create(conn, nullptr, nullptr, 1);
    ASSERT_NE(path1, nullptr);

    kvr_cid_t q;
    const uint8_t one[] = {1, 1, 1, 1};
    // The query has bytes and length only. A successful lookup also writes the sequence number and
    // path ID into it, so callers must pass a record they are willing to have changed.
    kvr_cid_set(&q, one, sizeof(one));
    EXPECT_EQ(kvr_conn_find_path_by_scid(conn, &q), path1);
    EXPECT_EQ(q.cid_seq_num, 5u);
    EXPECT_EQ(q.path_id, 1u);

    // Reuses the same record, which still holds path 1's details, to show that the lookup goes by
    // the ID itself.
    kvr_cid_copy(&q, &conn->scid_set.user_scid);
    EXPECT_EQ(kvr_conn_find_path_by_scid(conn, &q), conn->conn_initial_path);

    // Same bytes, other length: no match.
    kvr_cid_set(&q, one, 3);
    EXPECT_EQ(kvr_conn_find_path_by_scid(conn, &q), nullptr);
    // A client's original destination ID is not one of its source IDs.
    EXPECT_EQ(kvr_conn_find_path_by_scid(conn, &conn->original_dcid), nullptr);

    EXPECT_EQ(kvr_conn_find_path_by_path_id(conn, 1), path1);
    // An unknown path ID gives null, and callers have to check for it.
    EXPECT_EQ(kvr_conn_find_path_by_path_id(conn, 2), nullptr);
    EXPECT_TRUE(kvr_path_is_initial_path(conn->conn_initial_path));
    EXPECT_FALSE(kvr_path_is_initial_path(path1));
}

TEST(PathLookup, ServerMapsTheOriginalDestinationIdToPathZero) {
    conn_test_env env(KVR_ENGINE_SERVER);
    // The server picks its own source ID, so the client's chosen ID is only
    // known as the original destination ID.
    kvr_connection_t *conn = env.server(kvr_conn_settings_t{}, {0xa1, 0xa2, 0xa3, 0xa4}, {0xb1, 0xb2, 0xb3});
    ASSERT_NE(conn, nullptr);
    kvr_cid_t odcid;
    // A copy is used because a successful lookup writes into the record it is given; the
    // connection's own original destination ID should stay as it is.
    kvr_cid_copy(&odcid, &conn->original_dcid);
    EXPECT_EQ(kvr_conn_find_path_by_scid(conn, &odcid), conn->conn_initial_path);
    kvr_conn_destroy(conn);
}

// ---------------------------------------------------------------------------
// Addresses

TEST(PathAddr, SameAddressByFamilyAddressAndPort) {
    const sockaddr_in a4 = conn_test_env::v4("192.0.2.1", 443);
    const sockaddr_in6 a6 = conn_test_env::v6("2001:db8::1", 443);
    sockaddr_in6 mapped = conn_test_env::v6("::ffff:192.0.2.1", 443);
    // Both are zeroed, so they are byte for byte equal, but their family is neither IPv4 nor IPv6.
    // Equal bytes must not be enough for a match.
    sockaddr_storage unspec1{}, unspec2{};
    struct tc {
        const char *name;
        const void *x;
        const void *y;
        bool same;
    };
    // Each variant differs from its base address in a single field. For IPv6 both the first and
    // the last address byte are varied, so a comparison cut short at either end would be noticed.
    const sockaddr_in a4_port = conn_test_env::v4("192.0.2.1", 444);
    const sockaddr_in a4_addr = conn_test_env::v4("192.0.2.2", 443);
    const sockaddr_in6 a6_port = conn_test_env::v6("2001:db8::1", 444);
    const sockaddr_in6 a6_last = conn_test_env::v6("2001:db8::2", 443);
    const sockaddr_in6 a6_first = conn_test_env::v6("3001:db8::1", 443);
    sockaddr_in6 a6_scope = a6;
    a6_scope.sin6_scope_id = 3;  // not part of the comparison
    const tc cases[] = {
        {"v4 same", &a4, &a4, true},
        {"v4 port", &a4, &a4_port, false},
        {"v4 address", &a4, &a4_addr, false},
        {"v6 same", &a6, &a6, true},
        {"v6 port", &a6, &a6_port, false},
        {"v6 last byte", &a6, &a6_last, false},
        {"v6 first byte", &a6, &a6_first, false},
        {"v6 scope ignored", &a6, &a6_scope, true},
        {"families differ", &a4, &a6, false},
        {"mapped v4 is another family", &a4, &mapped, false},
        {"unknown family never matches", &unspec1, &unspec2, false},
        {"null", &a4, nullptr, false},
    };
    // Each pair is also checked the other way round, since the answer must not depend on argument
    // order. Null appears as the second argument only.
    for (const tc &t : cases) {
        EXPECT_EQ(kvr_is_same_addr(sa(t.x), sa(t.y)), t.same) << t.name;
        if (t.y != nullptr) {
            EXPECT_EQ(kvr_is_same_addr(sa(t.y), sa(t.x)), t.same) << t.name << " (swapped)";
        }
    }
}

TEST(PathAddr, AnyPathComparesOnlyPathsWithAPeerAddress) {
    SendQueueConn c{1200, 0, true};
    const sockaddr_in peer = conn_test_env::v4("192.0.2.9", 5000);
    // Neither path has an address: even an all-zero query matches none.
    sockaddr_in zero{};
    EXPECT_FALSE(kvr_is_same_addr_as_any_path(c.conn(), sa(&zero)));
    kvr_path_ctx_t *p1 = c.path(1);
    std::memcpy(p1->peer_addr, &peer, sizeof(peer));
    // The stored length is what marks the path as having a peer address. Copying the bytes without
    // it would leave the path out of the search.
    p1->peer_addrlen = sizeof(peer);
    EXPECT_TRUE(kvr_is_same_addr_as_any_path(c.conn(), sa(&peer)));
    // Same host, next port: a different peer for this purpose, so address and port must both
    // agree.
    const sockaddr_in other = conn_test_env::v4("192.0.2.9", 5001);
    EXPECT_FALSE(kvr_is_same_addr_as_any_path(c.conn(), sa(&other)));
}

TEST(PathAddr, ServerBindingChecksPathStateAndLengths) {
    conn_test_env env(KVR_ENGINE_SERVER);
    kvr_connection_t *conn = env.server(kvr_conn_settings_t{}, {0xa1, 0xa2, 0xa3, 0xa4}, {0xb1, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8});
    ASSERT_NE(conn, nullptr);
    kvr_path_ctx_t *path = conn->conn_initial_path;
    const sockaddr_in6 local6 = conn_test_env::v6("2001:db8::10", 4433);
    // A buffer larger than a sockaddr_in6. Its contents do not matter, because the length is
    // refused before anything is copied.
    unsigned char big[40] = {};

    // The path is looked up first; an unknown ID fails even when there are no addresses to store.
    EXPECT_EQ(kvr_conn_server_init_path_addr(conn, 3, nullptr, 0, nullptr, 0), -KVR_EMP_PATH_NOT_FOUND);
    EXPECT_EQ(kvr_conn_server_init_path_addr(conn, 0, sa(big), sizeof(big), nullptr, 0), -KVR_ENOBUF);
    EXPECT_TRUE(env.logged("|local addr too large|addr_len:40|"));
    // 29 is one byte more than the 28 of a sockaddr_in6, the largest address used here, so this
    // tests the limit itself and not just an absurd length.
    EXPECT_EQ(kvr_conn_server_init_path_addr(conn, 0, nullptr, 0, sa(big), 29), -KVR_ENOBUF);
    EXPECT_TRUE(env.logged("|peer addr too large|addr_len:29|"));

    path->addr_str_len = 5;
    ASSERT_EQ(kvr_conn_server_init_path_addr(conn, 0, sa(&local6), sizeof(local6), nullptr, 0), 0);
    EXPECT_EQ(path->local_addrlen, sizeof(local6));
    EXPECT_TRUE(kvr_is_same_addr(sa(path->local_addr), sa(&local6)));
    EXPECT_EQ(path->addr_str_len, 0u);  // the text is rebuilt
    EXPECT_EQ(path->peer_addrlen, sizeof(sockaddr_in));  // untouched when not given

    // A further path must be validating to take addresses.
    kvr_cid_t s, d;
    const uint8_t sb[] = {1, 1, 1, 1}, db[] = {2, 2, 2, 2};
    kvr_cid_set(&s, sb, sizeof(sb));
    kvr_cid_set(&d, db, sizeof(db));
    ASSERT_EQ(kvr_conn_add_path_cid_sets(conn, 1), 0);
    // Only the source side needs an unused ID, because the destination ID is handed to
    // kvr_path_create directly.
    ASSERT_EQ(kvr_cid_set_insert_cid(&conn->scid_set, &s, KVR_CID_UNUSED, 8, 1), 0);
    kvr_path_ctx_t *p1 = kvr_path_create(conn, nullptr, &d, 1);
    ASSERT_NE(p1, nullptr);
    // The path is still in INIT after creation, so binding is refused even though no address was
    // passed.
    EXPECT_EQ(kvr_conn_server_init_path_addr(conn, 1, nullptr, 0, nullptr, 0), -KVR_EMP_PATH_STATE_ERROR);
    kvr_conn_destroy(conn);
}

// What the notification callback saw, plus the value it should return. The test changes result
// between calls to steer the callback's answer.
struct NotifyLog {
    int calls = 0;
    uint64_t path_id = 0;
    int result = 0;
    kvr_int_t destroy_ret = 0;
};

TEST(PathAddr, ServerBindingOfANewPathAsksTheApplicationOrRefusesADuplicatePeer) {
    conn_test_env env(KVR_ENGINE_SERVER);
    kvr_connection_t *conn = env.server(kvr_conn_settings_t{}, {0xa1, 0xa2, 0xa3, 0xa4}, {0xb1, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8});
    ASSERT_NE(conn, nullptr);
    // The callback field takes a plain function pointer, so the lambda cannot capture anything and
    // needs a static object. It is reset on the next line because a static keeps its values if the
    // test is run more than once in one process.
    static NotifyLog note;
    note = NotifyLog{};
    conn->transport_cbs.path_created_notify = [](kvr_connection_t *c, const kvr_cid_t *, uint64_t path_id, void *) {
        note.calls++;
        note.path_id = path_id;
        // An application callback: the engine refuses to go away under it.
        note.destroy_ret = kvr_engine_destroy(c->engine);
        // Read at the time of each call, so setting note.result later changes the next answer
        // without installing a new callback.
        return note.result;
    };
    kvr_cid_t s, d;
    const uint8_t sb[] = {1, 1, 1, 1}, db[] = {2, 2, 2, 2};
    kvr_cid_set(&s, sb, sizeof(sb));
    kvr_cid_set(&d, db, sizeof(db));
    ASSERT_EQ(kvr_conn_add_path_cid_sets(conn, 1), 0);
    ASSERT_EQ(kvr_cid_set_insert_cid(&conn->scid_set, &s, KVR_CID_UNUSED, 8, 1), 0);
    kvr_path_ctx_t *p1 = kvr_path_create(conn, nullptr, &d, 1);
    ASSERT_NE(p1, nullptr);
    // Set by hand, since kvr_path_create leaves the path in INIT and binding would be refused
    // before reaching the callback.
    p1->path_state = KVR_PATH_STATE_VALIDATING;

    // The same peer as the active path 0: not offered to the application.
    const sockaddr_in same_peer = conn_test_env::v4("10.0.0.2", conn_test_env::kClientPort);
    // A duplicate peer is not an error for the caller: the call returns 0, and the refusal shows
    // only in the log and in the callback not being run.
    EXPECT_EQ(kvr_conn_server_init_path_addr(conn, 1, nullptr, 0, sa(&same_peer), sizeof(same_peer)), 0);
    EXPECT_EQ(note.calls, 0);
    EXPECT_TRUE(env.logged("|MP|path:1|conn:"));
    const std::string *line = env.find("|cannot activate this path, due to the same IP|");
    ASSERT_NE(line, nullptr);
    EXPECT_NE(line->find("|curIP:10.0.0.2|conflictIP:10.0.0.2|"), std::string::npos) << *line;

    // Differs from path 0's peer in the address alone; the port is the same. That is enough for
    // the path to be offered to the application.
    const sockaddr_in new_peer = conn_test_env::v4("10.0.0.3", conn_test_env::kClientPort);
    EXPECT_EQ(kvr_conn_server_init_path_addr(conn, 1, nullptr, 0, sa(&new_peer), sizeof(new_peer)), 0);
    EXPECT_EQ(note.calls, 1);
    EXPECT_EQ(note.path_id, 1u);
    // The destroy attempt made inside the callback was turned down, which is why the engine can
    // still be used in the rest of the test.
    EXPECT_EQ(note.destroy_ret, -KVR_ESTATE);
    EXPECT_TRUE(env.logged("|path:1|10.0.0.3|"));

    note.result = 7;
    // A non-zero answer from the application comes back unchanged as the result of the binding
    // call.
    EXPECT_EQ(kvr_conn_server_init_path_addr(conn, 1, nullptr, 0, sa(&new_peer), sizeof(new_peer)), 7);
    EXPECT_TRUE(env.logged("|path_created_notify fail|path:1|"));
    kvr_conn_destroy(conn);
}

// ---------------------------------------------------------------------------
// Multipath negotiation

TEST(PathNegotiation, BothSidesMustOfferMultipathWithNonEmptyIds) {
    struct tc {
        // The two enable_multipath values. Only 1 on both sides turns multipath on; the row with 2
        // shows that not just any non-zero value will do.
        uint64_t local, peer;
        bool empty_dcid;
        kvr_multipath_mode_t expect;
        bool error;
    } cases[] = {
        {1, 1, false, KVR_CONN_ENABLE_MP, false},
        {1, 0, false, KVR_CONN_NOT_ENABLE_MP, false},
        {0, 1, false, KVR_CONN_NOT_ENABLE_MP, false},
        {2, 1, false, KVR_CONN_NOT_ENABLE_MP, false},
        {1, 1, true, KVR_CONN_NOT_ENABLE_MP, true},
    };
    for (const tc &t : cases) {
        conn_test_env env(KVR_ENGINE_CLIENT);
        kvr_connection_t *conn = env.client(kvr_conn_settings_t{});
        ASSERT_NE(conn, nullptr);
        // Written directly into the settings, so the negotiation can be tested without running a
        // handshake.
        conn->local_settings.enable_multipath = t.local;
        conn->remote_settings.enable_multipath = t.peer;
        conn->local_settings.init_max_path_id = 6;
        conn->remote_settings.init_max_path_id = 4;
        if (t.empty_dcid) {
            // Both sides offer multipath in this row, so the empty destination ID is the sole
            // cause of the failure. Unlike a missing offer, it is treated as a connection error.
            conn->dcid_set.current_dcid.cid_len = 0;
        }
        EXPECT_EQ(kvr_conn_enable_multipath(conn), t.expect);
        EXPECT_EQ(conn->conn_err, t.error ? 0x1001d76d3ded42f3ULL : 0u);
        if (t.expect == KVR_CONN_ENABLE_MP) {
            EXPECT_EQ(conn->local_max_path_id, 6u);
            EXPECT_EQ(conn->remote_max_path_id, 4u);
            // The smaller of 6 and 4 wins, so neither side opens a path the other has not allowed.
            EXPECT_EQ(conn->curr_max_path_id, 4u);
        }
        if (t.error) {
            EXPECT_TRUE(env.logged("|zero-length DCID|"));
            // The connection must be marked as failed as well as carry the error code, which the
            // rows without an error leave at 0.
            EXPECT_NE(conn->conn_flag & KVR_CONN_FLAG_ERROR, 0u);
        }
        kvr_conn_destroy(conn);
    }
}

TEST(PathNegotiation, OnlyVersionTenOnBothSides) {
    SendQueueConn c{1200, 0, false};
    kvr_connection_t *conn = c.conn();
    const struct {
        kvr_multipath_version_t local, peer, expect;
    } cases[] = {
        {KVR_MULTIPATH_10, KVR_MULTIPATH_10, KVR_MULTIPATH_10},
        {KVR_MULTIPATH_10, KVR_ERR_MULTIPATH_VERSION, KVR_ERR_MULTIPATH_VERSION},
        {KVR_ERR_MULTIPATH_VERSION, KVR_MULTIPATH_10, KVR_ERR_MULTIPATH_VERSION},
        {static_cast<kvr_multipath_version_t>(11), KVR_MULTIPATH_10, KVR_ERR_MULTIPATH_VERSION},
    };
    for (const auto &t : cases) {
        // One connection serves all rows, because both inputs are overwritten before each call. An
        // unknown version on either side gives the error value; there is no fallback to another
        // version.
        conn->local_settings.multipath_version = t.local;
        conn->remote_settings.multipath_version = t.peer;
        EXPECT_EQ(kvr_conn_multipath_version_negotiation(conn), t.expect);
    }
    // The return style differs from the negotiation above: here 0 means supported and a negative
    // code means not, so the result must not be used as a truth value.
    EXPECT_EQ(kvr_conn_is_current_mp_version_supported(KVR_MULTIPATH_10), 0);
    EXPECT_EQ(kvr_conn_is_current_mp_version_supported(KVR_ERR_MULTIPATH_VERSION), -KVR_EMP_INVALID_MP_VERTION);
}

// ---------------------------------------------------------------------------
// Metrics and records

TEST(PathRecord, RecordTakesTheControllerCountsAndRelativeTimes) {
    SendQueueConn c{1200, 0, false};
    kvr_connection_t *conn = c.conn();
    kvr_path_ctx_t *path = c.path(0);
    conn->conn_create_time = 10000000;
    // Times are kept in microseconds and reported in milliseconds from the connection's creation:
    // 10250000 - 10000000 = 250000, reported as 250.
    path->path_create_time = 10250000;
    // 0 means the path has not been destroyed. It must be reported as 0 and not be turned into an
    // offset.
    path->path_destroy_time = 0;
    path->path_state = KVR_PATH_STATE_ACTIVE;
    path->app_path_status = KVR_APP_PATH_STATUS_STANDBY;
    path->standby_probe_count = 4;
    path->app_path_status_changed_count = 2;
    kvr_send_ctl_t *ctl = path->path_send_ctl;
    // The counters get different values, so two fields swapped in the record would be noticed.
    ctl->ctl_bytes_send = 5000;
    ctl->ctl_bytes_recv = 7000;
    ctl->ctl_srtt = 42000;
    ctl->ctl_lost_count = 3;
    ctl->ctl_tlp_count = 1;
    ctl->ctl_send_count = 20;
    ctl->ctl_recv_count = 30;
    ctl->ctl_dgram_send_count = 5;
    ctl->ctl_dgram_recv_count = 6;
    ctl->ctl_reinj_dgram_send_count = 7;
    ctl->ctl_reinj_dgram_recv_count = 8;
    kvr_path_info_t info;
    // Fills the record with a non-zero pattern first, so a field that kvr_path_record_info forgets
    // to write does not pass as 0.
    std::memset(&info, 0xab, sizeof(info));
    kvr_path_record_info(path, &info);
    EXPECT_EQ(info.path_id, 0u);
    EXPECT_EQ(info.path_state, KVR_PATH_STATE_ACTIVE);
    EXPECT_EQ(info.app_path_status, KVR_APP_PATH_STATUS_STANDBY);
    EXPECT_EQ(info.path_bytes_send, 5000u);
    EXPECT_EQ(info.path_bytes_recv, 7000u);
    EXPECT_EQ(info.path_create_time, 250u);
    EXPECT_EQ(info.path_destroy_time, 0u);
    // The RTT stays in microseconds, unlike the two times above it in the record.
    EXPECT_EQ(info.srtt, 42000u);
    EXPECT_EQ(info.loss_cnt, 3u);
    EXPECT_EQ(info.tlp_cnt, 1u);
    EXPECT_EQ(info.pkt_send_cnt, 20u);
    EXPECT_EQ(info.pkt_recv_cnt, 30u);
    EXPECT_EQ(info.dgram_send_cnt, 5u);
    EXPECT_EQ(info.dgram_recv_cnt, 6u);
    EXPECT_EQ(info.red_dgram_send_cnt, 7u);
    EXPECT_EQ(info.red_dgram_recv_cnt, 8u);
    EXPECT_EQ(info.standby_probe_count, 4u);
    EXPECT_EQ(info.app_path_status_changed_count, 2u);

    // A time before the connection's creation saturates at 0.
    path->path_create_time = 9000000;
    path->path_destroy_time = 12000000;
    kvr_path_record_info(path, &info);
    EXPECT_EQ(info.path_create_time, 0u);
    // 12000000 - 10000000 is 2000000 microseconds, so 2000 milliseconds; one time being clamped
    // does not affect the other.
    EXPECT_EQ(info.path_destroy_time, 2000u);
}

TEST(PathMetrics, StatisticsCoverValidatedPathsUpToEight) {
    SendQueueConn c{1200, 0, true};
    kvr_connection_t *conn = c.conn();
    conn->enable_multipath = KVR_CONN_ENABLE_MP;
    // Eight more paths beside 0 and 1: ids 2..9, all ACTIVE.
    std::vector<kvr_path_ctx_t *> extra;
    for (uint64_t id = 2; id < 10; id++) {
        // Taken from the connection's pool, so there is no matching free in the test. No send
        // controller is ever attached, so the statistics must cope with an active path that lacks
        // one.
        auto *p = static_cast<kvr_path_ctx_t *>(kvr_pcalloc(conn->conn_pool, sizeof(kvr_path_ctx_t)));
        p->path_id = id;
        p->parent_conn = conn;
        p->path_state = KVR_PATH_STATE_ACTIVE;
        p->app_path_status = KVR_APP_PATH_STATUS_AVAILABLE;
        // A list head must point at itself to count as empty, so each buffer needs this before
        // anything looks at it.
        for (kvr_list_head_t &b : p->path_schedule_buf) {
            kvr_init_list_head(&b);
        }
        kvr_list_add_tail(&p->path_list, &conn->conn_paths_list);
        extra.push_back(p);
    }
    kvr_path_ctx_t *p0 = c.path(0);
    kvr_path_ctx_t *p1 = c.path(1);
    p0->path_send_ctl->ctl_app_bytes_send = 100;
    p0->path_send_ctl->ctl_app_bytes_recv = 200;
    p0->path_send_ctl->ctl_send_count = 3;
    p0->path_send_ctl->ctl_recv_count = 4;
    p1->app_path_status = KVR_APP_PATH_STATUS_STANDBY;
    p1->path_send_ctl->ctl_app_bytes_send = 10;
    p1->path_send_ctl->ctl_app_bytes_recv = 20;
    // Leaves nine active paths for eight slots, which tests the state filter and the size limit in
    // one call.
    extra[0]->path_state = KVR_PATH_STATE_VALIDATING;  // id 2 is left out
    // Set by hand, because the extra paths were linked directly and never passed through the
    // creation and validation code that keeps these counters.
    conn->create_path_count = 10;
    conn->validated_path_count = 1;

    kvr_conn_stats_t st{};
    kvr_conn_path_metrics_print(conn, &st);
    EXPECT_EQ(st.enable_multipath, 1);
    EXPECT_EQ(st.mp_state, 2);  // more than one path created, fewer than 2 validated
    EXPECT_EQ(st.paths_info[0].path_id, 0u);
    EXPECT_EQ(st.paths_info[0].pkt_send_cnt, 3u);
    EXPECT_EQ(st.paths_info[0].pkt_recv_cnt, 4u);
    // Here the byte figures come from the application byte counters, while kvr_path_record_info
    // fills fields of the same name from the controller's totals.
    EXPECT_EQ(st.paths_info[0].path_bytes_send, 100u);
    EXPECT_EQ(st.paths_info[0].path_bytes_recv, 200u);
    EXPECT_EQ(st.paths_info[1].path_id, 1u);
    EXPECT_EQ(st.paths_info[1].app_path_status, KVR_APP_PATH_STATUS_STANDBY);
    // Then ids 3..8: eight records in all, id 9 does not fit.
    for (int i = 2; i < KVR_MAX_PATHS_COUNT; i++) {
        // Slots follow list order and are not indexed by path ID. With id 2 skipped, slot 2 holds
        // id 3 and slot 7 holds id 8.
        EXPECT_EQ(st.paths_info[i].path_id, static_cast<uint64_t>(i + 1));
    }
    // Sent and received bytes of both paths: 100 + 200 + 10 + 20 = 330. Only path 1 is on standby,
    // which gives 10 + 20 = 30 for the next check.
    EXPECT_EQ(st.total_app_bytes, 330u);
    EXPECT_EQ(st.standby_path_app_bytes, 30u);

    conn->validated_path_count = 2;
    // The record is not cleared between the calls, so only the state is checked after this one.
    // Two validated paths bring it to 1.
    kvr_conn_path_metrics_print(conn, &st);
    EXPECT_EQ(st.mp_state, 1);
    // The extra paths are taken off the list again, so the fixture's teardown meets only the two
    // paths it set up itself.
    for (kvr_path_ctx_t *p : extra) {
        kvr_list_del_init(&p->path_list);
    }
}

TEST(PathMetrics, PerPathArraysTakeIdsBelowEightOnly) {
    EXPECT_TRUE(kvr_path_id_in_stats_range(0));
    EXPECT_TRUE(kvr_path_id_in_stats_range(7));
    // 8 is the first ID outside an eight-element array. UINT64_MAX guards against a conversion to
    // a signed type, where it would become -1 and pass a simple less-than test.
    EXPECT_FALSE(kvr_path_id_in_stats_range(8));
    EXPECT_FALSE(kvr_path_id_in_stats_range(UINT64_MAX));
}

}  // namespace
