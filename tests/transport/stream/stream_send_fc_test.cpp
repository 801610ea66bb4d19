// Send-side flow control of stream writes.
#include <gtest/gtest.h>

#include <vector>

#include "tests/transport/stream/stream_test_env.h"

namespace {

// A repeatable pattern: 31 is odd, so the bytes run through all 256 values before they repeat.
// With n == 0 the vector is empty and its data() may be null, which the bare FIN row passes on
// together with length 0.
std::vector<unsigned char> bytes(size_t n) {
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; i++) {
        v[i] = static_cast<unsigned char>(i * 31 + 7);
    }
    return v;
}

// One write on a fresh connection. result is the return value of kvr_stream_send: the bytes taken,
// which may be fewer than size, or a negative error. The two blocked fields count packets that
// carry the frame, because that is what stream_env::frames counts.
struct FcRow {
    const char *name;
    uint64_t max_data;       // peer's connection limit
    uint64_t stream_limit;   // peer's limit for our bidirectional streams
    size_t size;
    bool fin;
    ssize_t result;
    bool fin_written;
    size_t data_blocked, stream_data_blocked;
};

// Each row builds its own connection, so marks and queued frames of one row cannot reach the next.
// The smaller of stream and connection credit decides how much goes out, and a blocked frame is
// expected for each limit that stopped the write, not for one that was merely used up exactly.
TEST(StreamSendFc, CreditIsUsedToTheByte) {
    const size_t pkt = 1200;
    const FcRow rows[] = {
        // A window below one packet still carries data; the rest waits.
        {"window below one packet", 1 << 20, 1000, 5000, false, 1000, false, 0, 1},
        // A final frame that fits the exact credit goes out with its FIN.
        {"exact credit with fin", 1 << 20, 1000, 1000, true, 1000, true, 0, 0},
        {"exact credit over packets", 1 << 20, 3 * pkt, 3 * pkt, true, 3 * pkt, true, 0, 0},
        // A FIN without data needs no credit at all.
        {"bare fin on no credit", 1 << 20, 0, 0, true, 0, true, 0, 0},
        {"no stream credit", 1 << 20, 0, 10, false, -KVR_EAGAIN, false, 0, 1},
        {"connection credit smaller", 700, 1 << 20, 5000, true, 700, false, 1, 0},
        {"no connection credit", 0, 1 << 20, 10, false, -KVR_EAGAIN, false, 1, 0},
        {"both exhausted", 0, 0, 10, false, -KVR_EAGAIN, false, 1, 1},
    };
    for (const FcRow &row : rows) {
        SCOPED_TRACE(row.name);
        stream_peer_limits peer;
        peer.max_data = row.max_data;
        // A stream we open is a remote one from the peer's side, so bidi_remote is the limit that
        // binds it.
        peer.bidi_remote = row.stream_limit;
        stream_env env(false, peer);
        // Must be in place before the write: with 1200 here, the row of 3 * 1200 = 3600 bytes has
        // to span several packets.
        env.conn->pkt_out_size = pkt;
        kvr_stream_t *s = env.open();
        ASSERT_NE(s, nullptr);
        const auto data = bytes(row.size);
        // A partial write reports what it took, for example 700 of 5000 bytes. -KVR_EAGAIN is for
        // data of which not one byte could go out.
        EXPECT_EQ(kvr_stream_send(s, data.data(), data.size(), row.fin ? 1 : 0), row.result);
        // The FIN marks the end of the data, so the row that sends 700 of 5000 bytes asks for a
        // FIN but must not have it written yet.
        EXPECT_EQ((s->stream_flag & KVR_STREAM_FLAG_FIN_WRITE) != 0, row.fin_written);
        EXPECT_LE(s->stream_send_offset, row.stream_limit);
        EXPECT_LE(env.conn->conn_flow_ctl.fc_data_sent, row.max_data);
        EXPECT_EQ(env.frames(KVR_FRAME_DATA_BLOCKED), row.data_blocked);
        EXPECT_EQ(env.frames(KVR_FRAME_STREAM_DATA_BLOCKED), row.stream_data_blocked);
        // A write cut short keeps the stream on the write list.
        const bool all = row.result == static_cast<ssize_t>(row.size) && row.fin_written == row.fin;
        // The bare FIN counts as complete, since 0 equals its size and the FIN is out. A negative
        // result equals no size, so those rows must stay linked.
        EXPECT_EQ(kvr_list_linked(&s->write_stream_list), !all);
    }
}

TEST(StreamSendFc, PeerLimitsAreTheOnlySourceEvenWhenZero) {
    // Our own windows are 16 MiB; the peer gives nothing for our
    // bidirectional streams and something for unidirectional ones.
    stream_peer_limits peer;
    peer.bidi_remote = 0;
    peer.uni = 3000;
    stream_env env(false, peer);
    // Guards the premise: if our own window were 0 as well, the zero expected below would not tell
    // which side it came from.
    ASSERT_GT(env.conn->local_settings.max_stream_data_bidi_local, 0u);
    kvr_stream_t *bidi = env.open(KVR_STREAM_BIDI);
    kvr_stream_t *uni = env.open(KVR_STREAM_UNI);
    ASSERT_NE(bidi, nullptr);
    ASSERT_NE(uni, nullptr);
    EXPECT_EQ(bidi->stream_flow_ctl.fc_max_stream_data_can_send, 0u);
    EXPECT_EQ(uni->stream_flow_ctl.fc_max_stream_data_can_send, 3000u);
    const auto data = bytes(5000);
    EXPECT_EQ(kvr_stream_send(bidi, data.data(), data.size(), 0), -KVR_EAGAIN);
    // The unidirectional stream has its own limit, so the blocked bidirectional one does not hold
    // it back: 3000 of 5000 bytes go out.
    EXPECT_EQ(kvr_stream_send(uni, data.data(), data.size(), 0), 3000);

    // New parameters (a zero among them) replace the limits as they are.
    peer.bidi_remote = 2000;
    peer.uni = 0;
    // This changes only the stored peer parameters. Streams already open keep their old limits
    // until kvr_stream_update_flow_ctl is called on each of them.
    env.set_peer(peer);
    kvr_stream_update_flow_ctl(bidi);
    kvr_stream_update_flow_ctl(uni);
    EXPECT_EQ(bidi->stream_flow_ctl.fc_max_stream_data_can_send, 2000u);
    // The limit falls from 3000 to 0 although 3000 bytes are already sent. New parameters
    // overwrite, unlike the MAX_STREAM_DATA frames in the next test, which can only raise a limit.
    EXPECT_EQ(uni->stream_flow_ctl.fc_max_stream_data_can_send, 0u);
    EXPECT_EQ(bidi->stream_flag & KVR_STREAM_FLAG_DATA_BLOCKED, 0u);
    EXPECT_EQ(kvr_stream_send(bidi, data.data(), data.size(), 0), 2000);
}

// A stream that hits its limit twice reports it once, and a MAX_STREAM_DATA frame (type 0x11:
// stream ID, new limit) opens it again.
TEST(StreamSendFc, BlockedIsAnnouncedOnceAndCreditReopensTheStream) {
    stream_peer_limits peer;
    peer.bidi_remote = 100;
    stream_env env(false, peer);
    kvr_stream_t *s = env.open();
    ASSERT_NE(s, nullptr);
    const auto data = bytes(400);
    // The FIN is asked for with all 400 bytes, but only 100 fit. The caller has to offer the other
    // 300 again, with the FIN, from offset 100.
    EXPECT_EQ(kvr_stream_send(s, data.data(), data.size(), 1), 100);
    EXPECT_EQ(kvr_stream_send(s, data.data() + 100, 300, 1), -KVR_EAGAIN);
    // Two writes ran into the limit, yet there is one frame: the mark checked below keeps the
    // second write from announcing it again.
    EXPECT_EQ(env.frames(KVR_FRAME_STREAM_DATA_BLOCKED), 1u);
    EXPECT_NE(s->stream_flag & KVR_STREAM_FLAG_DATA_BLOCKED, 0u);

    // A smaller limit changes nothing; a larger one clears the mark.
    EXPECT_EQ(env.receive(stream_env::frame({0x11, s->stream_id, 50})), 0);
    EXPECT_EQ(s->stream_flow_ctl.fc_max_stream_data_can_send, 100u);
    EXPECT_EQ(env.receive(stream_env::frame({0x11, s->stream_id, 400})), 0);
    EXPECT_EQ(s->stream_flag & KVR_STREAM_FLAG_DATA_BLOCKED, 0u);
    // 100 bytes sent plus 300 make exactly the new limit of 400, so the FIN can go with them.
    EXPECT_EQ(kvr_stream_send(s, data.data() + 100, 300, 1), 300);
    EXPECT_NE(s->stream_flag & KVR_STREAM_FLAG_FIN_WRITE, 0u);
}

// The same rules one level up, with MAX_DATA (type 0x10: new limit). The stream limit stays at its
// large default, so the 10 bytes of connection credit are what stops the write.
TEST(StreamSendFc, MaxDataOnlyGrowsAndClearsTheConnectionMark) {
    stream_peer_limits peer;
    peer.max_data = 10;
    stream_env env(false, peer);
    kvr_stream_t *s = env.open();
    ASSERT_NE(s, nullptr);
    const auto data = bytes(50);
    EXPECT_EQ(kvr_stream_send(s, data.data(), data.size(), 0), 10);
    EXPECT_NE(env.conn->conn_flag & KVR_CONN_FLAG_DATA_BLOCKED, 0u);
    EXPECT_EQ(env.receive(stream_env::frame({0x10, 5})), 0);
    EXPECT_EQ(env.conn->conn_flow_ctl.fc_max_data_can_send, 10u);
    // The limit of 5 is below the current 10 and must be ignored entirely: it neither lowers the
    // credit nor lifts the mark.
    EXPECT_NE(env.conn->conn_flag & KVR_CONN_FLAG_DATA_BLOCKED, 0u);
    EXPECT_EQ(env.receive(stream_env::frame({0x10, 60})), 0);
    EXPECT_EQ(env.conn->conn_flag & KVR_CONN_FLAG_DATA_BLOCKED, 0u);
    EXPECT_EQ(kvr_stream_send(s, data.data() + 10, 40, 0), 40);
    EXPECT_EQ(env.conn->conn_flow_ctl.fc_data_sent, 50u);
}

// The default limits leave plenty of credit, so each refusal here comes from the arguments or from
// the state of the stream or connection.
TEST(StreamSendFc, RefusedWrites) {
    stream_env env;
    kvr_stream_t *s = env.open();
    ASSERT_NE(s, nullptr);
    const unsigned char b = 1;
    // No data behind a non-zero length.
    EXPECT_EQ(kvr_stream_send(s, nullptr, 10, 0), -KVR_EPARAM);
    EXPECT_EQ(kvr_stream_send(nullptr, &b, 1, 0), -KVR_EPARAM);
    EXPECT_EQ(s->stream_send_offset, 0u);
    // Nothing after the FIN.
    EXPECT_EQ(kvr_stream_send(s, &b, 1, 1), 1);
    // A write after the FIN is not an error: it returns 0 and leaves the offset where it was.
    EXPECT_EQ(kvr_stream_send(s, &b, 1, 0), 0);
    EXPECT_EQ(s->stream_send_offset, 1u);
    // Nothing after a reset.
    kvr_stream_t *r = env.open();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(kvr_stream_reset(r, 7), 0);
    EXPECT_EQ(kvr_stream_send(r, &b, 1, 0), -KVR_ESTREAM_RESET);
    // The peer's unidirectional stream cannot be written.
    EXPECT_EQ(env.receive(stream_env::frame({0x04, 3, 0, 0})), 0);  // RESET_STREAM opens stream 3
    // Stream ID 3 has both low bits set, which means server-initiated and unidirectional. On this
    // client it is a stream we can only receive on.
    kvr_stream_t *peer_uni = env.find(3);
    ASSERT_NE(peer_uni, nullptr);
    EXPECT_EQ(kvr_stream_send(peer_uni, &b, 1, 0), -KVR_EPARAM);
    // A closing connection takes nothing.
    kvr_stream_t *c = env.open();
    ASSERT_NE(c, nullptr);
    env.conn->conn_state = KVR_CONN_STATE_CLOSING;
    EXPECT_EQ(kvr_stream_send(c, &b, 1, 0), -KVR_CLOSING);
    // Unlike a write that ran out of credit, this one must not queue the stream for a retry.
    EXPECT_FALSE(kvr_list_linked(&c->write_stream_list));
    env.conn->conn_state = KVR_CONN_STATE_ESTABED;
}

TEST(StreamSendFc, WithoutKeysNothingIsWritten) {
    stream_env env;
    // The constructor of stream_env sets this flag, so it has to be cleared afterwards.
    env.conn->conn_flag &= ~KVR_CONN_FLAG_CAN_SEND_1RTT;
    kvr_stream_t *s = env.open();
    ASSERT_NE(s, nullptr);
    const unsigned char b[3] = {1, 2, 3};
    EXPECT_EQ(kvr_stream_send(s, b, sizeof(b), 0), -KVR_EAGAIN);
    EXPECT_EQ(s->stream_send_offset, 0u);
    // Missing keys are a passing state, so the stream waits on the write list just as it does
    // without credit.
    EXPECT_TRUE(kvr_list_linked(&s->write_stream_list));
}

}  // namespace

namespace {

TEST(StreamSendFc, RejectedEarlyDataIsResentWithinTheCredit) {
    stream_peer_limits peer;
    peer.bidi_remote = 2000;
    stream_env env(false, peer);
    kvr_stream_t *s = env.open();
    ASSERT_NE(s, nullptr);
    // As a 0-RTT write leaves it: 5000 bytes and the FIN kept, all sent.
    const auto data = bytes(5000);
    // Keeps a copy of the data and the FIN in the stream's buffer list, from which the resend is
    // fed.
    ASSERT_EQ(kvr_stream_buff_data(s, data.data(), data.size(), 1), 0);
    s->stream_flag |= KVR_STREAM_FLAG_HAS_0RTT | KVR_STREAM_FLAG_FIN_WRITE;
    s->stream_send_offset = 5000;
    env.conn->conn_flag |= KVR_CONN_FLAG_0RTT_REJ;
    // Rejection rewinds the stream: the offset returns to 0 and the FIN counts as unwritten, while
    // the kept copies stay for the resend.
    ASSERT_EQ(kvr_conn_on_0rtt_rejected_streams(env.conn), 0);
    EXPECT_EQ(s->stream_send_offset, 0u);
    EXPECT_EQ(s->stream_flag & KVR_STREAM_FLAG_FIN_WRITE, 0u);

    // The resend stops at the peer's limit, and new bytes wait behind it.
    EXPECT_FALSE(kvr_stream_flush_kept_0rtt(s));
    EXPECT_EQ(s->stream_send_offset, 2000u);
    EXPECT_EQ(env.frames(KVR_FRAME_STREAM_DATA_BLOCKED), 1u);
    const unsigned char more = 1;
    // Taking this byte now would give it offset 2000, which belongs to the kept data.
    EXPECT_EQ(kvr_stream_send(s, &more, 1, 0), -KVR_EAGAIN);
    EXPECT_EQ(s->stream_send_offset, 2000u);

    EXPECT_EQ(env.receive(stream_env::frame({0x11, s->stream_id, 10000})), 0);
    // True means nothing is left to resend: the other 3000 bytes went out, then the FIN, and the
    // buffer list is empty.
    EXPECT_TRUE(kvr_stream_flush_kept_0rtt(s));
    EXPECT_EQ(s->stream_send_offset, 5000u);
    EXPECT_NE(s->stream_flag & KVR_STREAM_FLAG_FIN_WRITE, 0u);
    EXPECT_TRUE(kvr_list_empty(&s->stream_write_buff_list.write_buff_list));
}

TEST(StreamSendFc, AcceptedEarlyDataFreesTheCopies) {
    stream_env env;
    kvr_stream_t *s = env.open();
    ASSERT_NE(s, nullptr);
    const auto data = bytes(100);
    ASSERT_EQ(kvr_stream_buff_data(s, data.data(), data.size(), 0), 0);
    s->stream_send_offset = 100;
    // Acceptance leaves the offset at 100, so nothing is sent twice and only the copies go.
    kvr_conn_on_0rtt_accepted_streams(env.conn);
    EXPECT_TRUE(kvr_list_empty(&s->stream_write_buff_list.write_buff_list));
    // New data follows the 0-RTT bytes.
    EXPECT_EQ(kvr_stream_send(s, data.data(), data.size(), 1), 100);
    EXPECT_EQ(s->stream_send_offset, 200u);
}

}  // namespace
