// Stream ids, stream-count limits and the peer's streams.
#include <gtest/gtest.h>

#include "tests/transport/stream/stream_test_env.h"

namespace {

TEST(StreamLimits, LocalIdsFollowTheRoleAndDirection) {
    struct Row {
        bool server;
        kvr_stream_direction_t dir;
        // An id is four times the stream's index plus 1 for a server and plus 2 for a
        // unidirectional stream. The second server unidirectional stream is thus 4 * 1 + 1 + 2 =
        // 7.
        kvr_stream_id_t first, second;
    };
    const Row rows[] = {
        {false, KVR_STREAM_BIDI, 0, 4},
        {false, KVR_STREAM_UNI, 2, 6},
        {true, KVR_STREAM_BIDI, 1, 5},
        {true, KVR_STREAM_UNI, 3, 7},
    };
    for (const Row &row : rows) {
        // The first id differs in every row, so it is enough to tell which one failed.
        SCOPED_TRACE(row.first);
        stream_env env(row.server);
        kvr_stream_t *a = env.open(row.dir);
        kvr_stream_t *b = env.open(row.dir);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(kvr_stream_id(a), row.first);
        EXPECT_EQ(kvr_stream_id(b), row.second);
        EXPECT_EQ(kvr_stream_get_direction(a), row.dir);
        EXPECT_EQ(env.calls[row.first].create, 1);
        // A new local stream is write-ready at once.
        EXPECT_TRUE(kvr_list_linked(&a->write_stream_list));
    }
}

TEST(StreamLimits, AServerCannotOpenAClientStream) {
    stream_env env(true);
    // The server is refused on both paths: through the engine by connection id, and on the
    // connection with an explicit client stream type.
    EXPECT_EQ(kvr_stream_create(env.se.env.engine, &env.conn->scid_set.user_scid, nullptr, nullptr), nullptr);
    EXPECT_EQ(kvr_create_stream_with_conn(env.conn, -1, KVR_CLI_BID, nullptr, nullptr), nullptr);
    EXPECT_EQ(kvr_create_stream_with_conn(env.conn, -1, KVR_CLI_UNI, nullptr, nullptr), nullptr);
    // A refused open must use up neither a stream index nor a count, or later streams would get
    // shifted ids.
    EXPECT_EQ(env.conn->cur_stream_id_bidi_local, 0u);
    EXPECT_EQ(env.conn->cli_bidi_streams, 0u);
    // A client's call opens client stream 0.
    stream_env client;
    kvr_stream_t *s = kvr_stream_create(client.se.env.engine, &client.conn->scid_set.user_scid, nullptr, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(kvr_stream_id(s), 0u);
    EXPECT_EQ(client.conn->cli_bidi_streams, 1u);
}

TEST(StreamLimits, LocalStreamsStopAtThePeerLimit) {
    stream_peer_limits peer;
    // One bidirectional and no unidirectional stream, so the first limit is reached by use and the
    // second holds from the start.
    peer.streams_bidi = 1;
    peer.streams_uni = 0;
    stream_env env(false, peer);
    EXPECT_NE(env.open(KVR_STREAM_BIDI), nullptr);
    EXPECT_EQ(kvr_stream_create_with_direction(env.conn, KVR_STREAM_BIDI, nullptr), nullptr);
    EXPECT_EQ(kvr_stream_create_with_direction(env.conn, KVR_STREAM_UNI, nullptr), nullptr);
    // Each direction has its own limit, so the two refusals announce one frame each.
    EXPECT_EQ(env.frames(KVR_FRAME_STREAMS_BLOCKED), 2u);
    // Retrying announces nothing new: one STREAMS_BLOCKED per limit.
    for (int i = 0; i < 10; i++) {
        EXPECT_EQ(kvr_stream_create_with_direction(env.conn, KVR_STREAM_BIDI, nullptr), nullptr);
    }
    EXPECT_EQ(env.frames(KVR_FRAME_STREAMS_BLOCKED), 2u);
    // MAX_STREAMS raises the limit, never lowers it.
    EXPECT_EQ(env.receive(stream_env::frame({0x12, 2})), 0);
    EXPECT_NE(env.open(KVR_STREAM_BIDI), nullptr);
    // At the new limit the refusal is announced again.
    EXPECT_EQ(kvr_stream_create_with_direction(env.conn, KVR_STREAM_BIDI, nullptr), nullptr);
    EXPECT_EQ(env.frames(KVR_FRAME_STREAMS_BLOCKED), 3u);
    // A lower value can arrive late through reordering, so it is accepted without error and the
    // limit stays at 2.
    EXPECT_EQ(env.receive(stream_env::frame({0x12, 1})), 0);
    EXPECT_EQ(env.conn->conn_flow_ctl.fc_max_streams_bidi_can_send, 2u);
    // Stream ids have 62 bits and two of them give the kind, which leaves at most 2^60 streams per
    // kind. One more than that is a protocol error.
    EXPECT_EQ(kvr_process_max_streams_frame(env.conn, (uint64_t{1} << 60) + 1, true), -KVR_EPROTO);
}

TEST(StreamLimits, PeerStreamsOpenImplicitlyAndOnce) {
    stream_env env(true);
    // Id 8 is index 8 / 4 = 2, the client's third bidirectional stream. Naming it opens indexes 0
    // and 1 as well.
    kvr_stream_t *s8 = kvr_passive_create_stream(env.conn, 8, nullptr);
    ASSERT_NE(s8, nullptr);
    // 0 and 4 are open but have no object until a frame names them.
    EXPECT_EQ(env.find(0), nullptr);
    EXPECT_EQ(env.find(4), nullptr);
    // This is the highest index seen, not an id, while the count on the next line covers just the
    // streams that have an object.
    EXPECT_EQ(env.conn->max_stream_id_bidi_remote, 2);
    EXPECT_EQ(env.conn->passive_bidi_stream_cnt, 1u);
    // Index 1 lies below the highest one seen but has had no object yet, so this frame creates it.
    // The peak of live peer streams rises to 2.
    kvr_stream_t *s4 = kvr_passive_create_stream(env.conn, 4, nullptr);
    ASSERT_NE(s4, nullptr);
    EXPECT_EQ(env.conn->passive_bidi_stream_max, 2u);
    kvr_destroy_stream(s4);
    EXPECT_EQ(env.calls[4].close, 1);
    // Gone for good: a late frame for it is ignored.
    EXPECT_EQ(kvr_passive_create_stream(env.conn, 4, nullptr), nullptr);
    EXPECT_TRUE(env.logged("|stream already closed|stream_id:4|"));
    // Late frames for a closed stream are normal on a network that reorders packets, so the
    // connection must stay free of errors.
    EXPECT_EQ(env.conn->conn_err, 0u);
}

TEST(StreamLimits, PeerStreamBeyondTheAnnouncedLimit) {
    stream_env env(true);
    env.conn->conn_flow_ctl.fc_max_streams_bidi_can_recv = 100;
    env.conn->conn_flow_ctl.fc_max_streams_bidi_recv_wind = 100;
    // 396 / 4 = 99 is the hundredth stream and the last one allowed. Id 400 has index 100, one
    // past the limit of 100.
    EXPECT_NE(kvr_passive_create_stream(env.conn, 396, nullptr), nullptr);
    EXPECT_EQ(env.conn->conn_err, 0u);
    EXPECT_EQ(kvr_passive_create_stream(env.conn, 400, nullptr), nullptr);
    EXPECT_EQ(env.conn->conn_err, static_cast<uint64_t>(TRA_STREAM_LIMIT_ERROR));
}

TEST(StreamLimits, PeerStreamsGetTheWindowOfTheirKind) {
    stream_peer_limits peer;
    // Each setting gets its own number, so a mixed-up window shows in the failure which one was
    // taken. "Local" and "remote" are from the view of the side that sent the setting.
    peer.bidi_local = 111;
    peer.bidi_remote = 222;
    peer.uni = 333;
    stream_env env(true, peer);
    // These are read when a stream is created, so they must be set before the three streams below.
    env.conn->local_settings.max_stream_data_bidi_local = 1000;
    env.conn->local_settings.max_stream_data_bidi_remote = 2000;
    env.conn->local_settings.max_stream_data_uni = 3000;
    kvr_stream_t *bidi = kvr_passive_create_stream(env.conn, 0, nullptr);
    kvr_stream_t *uni = kvr_passive_create_stream(env.conn, 2, nullptr);
    kvr_stream_t *own = env.open(KVR_STREAM_BIDI);
    ASSERT_NE(bidi, nullptr);
    ASSERT_NE(uni, nullptr);
    ASSERT_NE(own, nullptr);
    // The peer opened this stream. For us it is remote, giving 2000 to receive; for the peer it is
    // local, giving 111 to send. The stream we open ourselves takes the opposite pair, 1000 and
    // 222.
    EXPECT_EQ(bidi->stream_flow_ctl.fc_max_stream_data_can_recv, 2000u);
    EXPECT_EQ(bidi->stream_flow_ctl.fc_max_stream_data_can_send, 111u);
    EXPECT_EQ(uni->stream_flow_ctl.fc_max_stream_data_can_recv, 3000u);
    EXPECT_EQ(uni->stream_flow_ctl.fc_stream_recv_window_size, 3000u);
    EXPECT_EQ(own->stream_flow_ctl.fc_max_stream_data_can_recv, 1000u);
    EXPECT_EQ(own->stream_flow_ctl.fc_max_stream_data_can_send, 222u);
}

TEST(StreamLimits, FinishedPeerStreamsHandTheirCreditBack) {
    for (bool uni : {false, true}) {
        SCOPED_TRACE(uni);
        stream_env env(true);
        kvr_conn_flow_ctl_t &fc = env.conn->conn_flow_ctl;
        // References to the pair of the tested direction, so one body serves both and changes the
        // connection's own fields.
        uint64_t &can_recv = uni ? fc.fc_max_streams_uni_can_recv : fc.fc_max_streams_bidi_can_recv;
        uint64_t &wind = uni ? fc.fc_max_streams_uni_recv_wind : fc.fc_max_streams_bidi_recv_wind;
        can_recv = wind = 2;
        // The connection is a server, so its peer's ids start at 0 for bidirectional and 2 for
        // unidirectional streams, in steps of 4.
        const kvr_stream_id_t base = uni ? 2 : 0;
        kvr_stream_t *a = kvr_passive_create_stream(env.conn, base, nullptr);
        kvr_stream_t *b = kvr_passive_create_stream(env.conn, base + 4, nullptr);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(env.frames(KVR_FRAME_MAX_STREAMS), 0u);
        // The peer used its whole limit: one stream gone is one more allowed.
        kvr_destroy_stream(a);
        // The limit counts streams over the connection's life, not live ones. With a window of 2
        // and one stream gone it becomes 2 + 1 = 3, and this is announced once.
        EXPECT_EQ(can_recv, 3u);
        EXPECT_EQ(env.frames(KVR_FRAME_MAX_STREAMS), 1u);
        // The third stream, index 2, fits the new limit of 3 and would have broken the old one of
        // 2.
        EXPECT_NE(kvr_passive_create_stream(env.conn, base + 8, nullptr), nullptr);
        EXPECT_EQ(env.conn->conn_err, 0u);
    }
}

TEST(StreamLimits, NeverOpenedLocalStreamsAreAStateError) {
    struct Row {
        const char *name;
        // The frame type, then stream id 4, then the remaining fields as single-byte values.
        std::vector<uint8_t> frame;
    };
    const Row rows[] = {
        {"MAX_STREAM_DATA", stream_env::frame({0x11, 4, 100})},
        {"STOP_SENDING", stream_env::frame({0x05, 4, 1})},
        {"RESET_STREAM", stream_env::frame({0x04, 4, 1, 0})},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh connection per row, because the error recorded by one row would hide a missing
        // error in the next.
        stream_env env;
        // The next id this client would use is 4, so the frames name a stream of its own that does
        // not exist yet, which the peer cannot know about.
        ASSERT_NE(env.open(), nullptr);  // stream 0 only
        EXPECT_EQ(env.receive(row.frame), -KVR_EPROTO);
        EXPECT_EQ(env.conn->conn_err, static_cast<uint64_t>(TRA_STREAM_STATE_ERROR));
    }
    // A destroyed one is only ignored.
    stream_env env;
    kvr_stream_t *s = env.open();
    ASSERT_NE(s, nullptr);
    // Stream 0 now has no object, like stream 4 above, but its id is below the next one to be
    // given out. That is what separates a stream that ended from one that was never opened.
    kvr_destroy_stream(s);
    EXPECT_EQ(env.receive(stream_env::frame({0x11, 0, 100})), 0);
    EXPECT_EQ(env.receive(stream_env::frame({0x05, 0, 1})), 0);
    EXPECT_EQ(env.conn->conn_err, 0u);
}

TEST(StreamLimits, StreamsBlockedAnnouncesReturnedCredit) {
    stream_env env(true);
    kvr_conn_flow_ctl_t &fc = env.conn->conn_flow_ctl;
    fc.fc_max_streams_bidi_can_recv = 4;
    fc.fc_max_streams_bidi_recv_wind = 4;
    // Above what we announced: the packet is ignored.
    EXPECT_EQ(kvr_process_streams_blocked_frame(env.conn, 5, true), -KVR_EIGNORE_PKT);
    // Here the peer's figure matches, but the window equals the limit, so there is no credit to
    // give and no frame goes out.
    EXPECT_EQ(kvr_process_streams_blocked_frame(env.conn, 4, true), 0);
    EXPECT_EQ(env.frames(KVR_FRAME_MAX_STREAMS), 0u);
    // Widens the window by 2, so the same frame from the peer now finds credit: the limit goes
    // from 4 to 6 and is announced.
    fc.fc_max_streams_bidi_recv_wind = 6;
    EXPECT_EQ(kvr_process_streams_blocked_frame(env.conn, 4, true), 0);
    EXPECT_EQ(fc.fc_max_streams_bidi_can_recv, 6u);
    EXPECT_EQ(env.frames(KVR_FRAME_MAX_STREAMS), 1u);
}

}  // namespace
