// Stream references and statistics of sent packets.
#include <gtest/gtest.h>

#include "src/common/kvr_id_hash.h"
#include "src/transport/engine/kvr_engine_main_logic.h"
#include "src/transport/send/kvr_ping.h"
#include "src/transport/stream/kvr_stream.h"
#include "src/transport/stream/kvr_stream_ref.h"
#include "tests/transport/conn/send_test_env.h"

namespace {

// Checks how packets in flight hold references on the streams whose frames they carry. The fixture
// registers two hand-built streams in a client connection's stream hash, then makes packets whose
// frame records name them. Tests take references either through the engine's send pass or by
// calling the increase function directly, and give them back with the decrease function.
// KVR_POF_STREAM_UNACK on the packet ties the two together: taking sets it, releasing clears it,
// and without it a release changes nothing.
struct stream_fixture {
    send_env e;
    kvr_connection_t *conn = nullptr;
    kvr_stream_t a{}, b{};

    stream_fixture() {
        conn = e.client();
        a.stream_id = 0;
        b.stream_id = 4;
        // A frame record carries only a stream id, so both streams have to be in the connection's
        // hash for the counting code to reach them.
        for (kvr_stream_t *s : {&a, &b}) {
            s->stream_conn = conn;
            kvr_init_list_head(&s->closing_stream_list);
            EXPECT_EQ(kvr_id_hash_add(conn->streams_hash, kvr_id_hash_element_t{s->stream_id, s}), 0);
        }
    }
    // The destructor body runs before the members are destroyed, so the environment and both
    // streams are still alive while the connection that refers to them is torn down.
    ~stream_fixture() { kvr_conn_destroy(conn); }

    // A short-header packet whose records name (stream, fin) in order.
    kvr_packet_out_t *packet(std::initializer_list<std::pair<kvr_stream_t *, bool>> records) {
        kvr_packet_out_t *po = kvr_conn_gen_ping(conn, KVR_PNS_APP_DATA);
        EXPECT_NE(po, nullptr);
        // The packet stays a ping in content. Only the frame type bit and the records below make
        // it count as a stream packet, so no stream bytes are needed.
        po->po_frame_types |= kvr_frame_bit(KVR_FRAME_STREAM);
        uint32_t i = 0;
        for (auto [s, fin] : records) {
            po->po_stream_frames[i].ps_is_used = 1;
            po->po_stream_frames[i].ps_stream_id = s->stream_id;
            po->po_stream_frames[i].ps_has_fin = fin ? 1 : 0;
            i++;
        }
        return po;
    }
};

TEST(StreamRef, SendingCountsRecordsAndStatesAndTheAckReleasesThemOnce) {
    stream_fixture f;
    ASSERT_NE(f.conn, nullptr);
    // Stream a twice (the second record with FIN), b once.
    kvr_packet_out_t *po = f.packet({{&f.a, false}, {&f.a, true}, {&f.b, false}});
    // The send pass takes the references itself, so this also checks that the real send path does
    // the counting.
    kvr_engine_conn_logic(f.e.env.engine, f.conn);
    ASSERT_EQ(f.e.rec.datagrams.size(), 1u);
    // References are counted per record, not per packet: two records for stream a give 2, one for
    // stream b gives 1.
    EXPECT_EQ(f.a.stream_unacked_pkt, 2u);
    EXPECT_EQ(f.b.stream_unacked_pkt, 1u);
    // The record with FIN moves stream a to DATA_SENT, while stream b, with no FIN sent, stays in
    // SEND.
    EXPECT_EQ(f.a.stream_state_send, KVR_SEND_STREAM_ST_DATA_SENT);
    EXPECT_EQ(f.b.stream_state_send, KVR_SEND_STREAM_ST_SEND);
    EXPECT_NE(po->po_flag & KVR_POF_STREAM_UNACK, 0u);
    // One packet: one count per stream, whatever its records.
    EXPECT_EQ(f.a.stream_stats.sent_pkt_cnt, 1u);
    EXPECT_EQ(f.b.stream_stats.sent_pkt_cnt, 1u);
    EXPECT_NE(f.a.stream_stats.first_snd_time, 0u);
    EXPECT_NE(f.a.stream_stats.local_fin_snd_time, 0u);
    EXPECT_EQ(f.b.stream_stats.local_fin_snd_time, 0u);
    // Path 0's counters of each stream saw the packet.
    EXPECT_EQ(f.b.paths_info[0].path_pkt_send_count, 1u);
    EXPECT_EQ(f.b.paths_info[1].path_pkt_send_count, 0u);

    // Sending it again (a retry) adds nothing.
    kvr_conn_increase_unacked_stream_ref(f.conn, po);
    // The flag set by the first send makes the second call do nothing; otherwise the count would
    // be 4.
    EXPECT_EQ(f.a.stream_unacked_pkt, 2u);

    // Releasing takes one reference per record, so a goes from 2 to 0 and b from 1 to 0. Only a
    // reaches DATA_RECVD, because its FIN was sent and nothing of it is outstanding.
    kvr_conn_decrease_unacked_stream_ref(f.conn, po);
    EXPECT_EQ(f.a.stream_unacked_pkt, 0u);
    EXPECT_EQ(f.b.stream_unacked_pkt, 0u);
    EXPECT_EQ(f.a.stream_state_send, KVR_SEND_STREAM_ST_DATA_RECVD);
    EXPECT_EQ(f.b.stream_state_send, KVR_SEND_STREAM_ST_SEND);
    EXPECT_NE(f.a.stream_stats.first_fin_ack_time, 0u);
    EXPECT_EQ(po->po_flag & KVR_POF_STREAM_UNACK, 0u);
    kvr_conn_decrease_unacked_stream_ref(f.conn, po);  // the mark is gone: nothing more
    EXPECT_FALSE(f.e.env.logged("|stream_unacked_pkt too small|"));
}

TEST(StreamRef, CopiesAddNothingAndAcknowledgedContentIsNotReleasedTwice) {
    stream_fixture f;
    ASSERT_NE(f.conn, nullptr);
    kvr_packet_out_t *orig = f.packet({{&f.a, true}});
    kvr_conn_increase_unacked_stream_ref(f.conn, orig);
    EXPECT_EQ(f.a.stream_unacked_pkt, 1u);

    kvr_packet_out_t *copy = f.packet({{&f.a, true}});
    // With an origin set, the copy gets the flag but adds no reference, since the original already
    // holds one for the same content: the count stays at 1 instead of rising to 2.
    copy->po_origin = orig;
    kvr_conn_increase_unacked_stream_ref(f.conn, copy);
    EXPECT_EQ(f.a.stream_unacked_pkt, 1u);
    EXPECT_NE(copy->po_flag & KVR_POF_STREAM_UNACK, 0u);

    // The copy's acknowledgement releases the content; the original,
    // acknowledged through it, releases nothing more.
    kvr_conn_decrease_unacked_stream_ref(f.conn, copy);
    EXPECT_EQ(f.a.stream_unacked_pkt, 0u);
    // Marks the original's content as already acknowledged. Its release then clears the flag but
    // leaves the count at 0, and no underflow is logged.
    orig->po_acked = 1;
    kvr_conn_decrease_unacked_stream_ref(f.conn, orig);
    EXPECT_EQ(f.a.stream_unacked_pkt, 0u);
    EXPECT_EQ(orig->po_flag & KVR_POF_STREAM_UNACK, 0u);
    EXPECT_FALSE(f.e.env.logged("|stream_unacked_pkt too small|"));
    // Unlinks the copy so that the fixture's teardown sees two independent packets.
    copy->po_origin = nullptr;
}

TEST(StreamRef, ResetAtSentKeepsDataSentAndUnderflowIsLogged) {
    stream_fixture f;
    ASSERT_NE(f.conn, nullptr);
    kvr_packet_out_t *po = f.packet({{&f.a, true}});
    kvr_conn_increase_unacked_stream_ref(f.conn, po);
    // In this state the last release must not complete the stream: the count falls to 0, yet the
    // stream stays in DATA_SENT instead of moving to DATA_RECVD as in the first test.
    f.a.reset_at.send_state = KVR_RESET_AT_SENT;
    kvr_conn_decrease_unacked_stream_ref(f.conn, po);
    EXPECT_EQ(f.a.stream_state_send, KVR_SEND_STREAM_ST_DATA_SENT);

    // The count is already 0, so this release has nothing to take. It must hold the count at 0
    // rather than wrap around, and report the mismatch in the log.
    po->po_flag |= KVR_POF_STREAM_UNACK;  // a mark without a reference
    kvr_conn_decrease_unacked_stream_ref(f.conn, po);
    EXPECT_EQ(f.a.stream_unacked_pkt, 0u);
    EXPECT_TRUE(f.e.env.logged("|stream_unacked_pkt too small|"));
}

}  // namespace
