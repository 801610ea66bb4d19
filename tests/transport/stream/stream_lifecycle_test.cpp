// The end of streams and the main loop's read and write passes.
#include <gtest/gtest.h>

#include <vector>

#include "src/transport/conn/kvr_conn.h"
#include "tests/transport/stream/stream_test_env.h"

namespace {

// Sets the final states directly, without acknowledgements or reads. It does not start the close:
// the caller still has to run kvr_stream_maybe_need_close, which looks at these states.
void finish_both_sides(kvr_stream_t *s) {
    s->stream_state_send = KVR_SEND_STREAM_ST_DATA_RECVD;
    s->stream_state_recv = KVR_RECV_STREAM_ST_DATA_READ;
}

TEST(StreamLifecycle, AFinishedStreamIsDestroyedThreeProbeTimeoutsLater) {
    stream_env env;
    kvr_stream_t *s = env.open();
    kvr_stream_t *other = env.open();
    ASSERT_NE(s, nullptr);
    ASSERT_NE(other, nullptr);
    // Half done is not done.
    s->stream_state_send = KVR_SEND_STREAM_ST_DATA_RECVD;
    // The stream is bidirectional and its receive side is still open, so the check must leave it
    // alone even though sending is complete.
    kvr_stream_maybe_need_close(s);
    EXPECT_EQ(s->stream_flag & KVR_STREAM_FLAG_NEED_CLOSE, 0u);

    finish_both_sides(s);
    // Taken before the call because the close deadline is counted from the moment the stream is
    // found finished.
    const kvr_usec_t now = env.se.env.clock.now();
    kvr_stream_maybe_need_close(s);
    EXPECT_NE(s->stream_flag & KVR_STREAM_FLAG_NEED_CLOSE, 0u);
    // A stream opened locally is put on the write list at once. Finishing must take it off, or a
    // later write pass would still visit a stream waiting to be destroyed.
    EXPECT_FALSE(kvr_list_linked(&s->write_stream_list));
    const kvr_usec_t delay = 3 * kvr_conn_get_max_pto(env.conn);
    EXPECT_EQ(s->stream_close_time, now + delay);
    kvr_timer_manager_t *tm = &env.conn->conn_timer_manager;
    ASSERT_TRUE(kvr_timer_is_set(tm, KVR_TIMER_STREAM_CLOSE));
    // The connection has one close timer for its closing streams, so it must be set to this
    // stream's own deadline.
    EXPECT_EQ(kvr_timer_get_expire(tm, KVR_TIMER_STREAM_CLOSE), now + delay);

    // Too early: nothing happens and the timer waits for it.
    kvr_timer_stream_close_timeout(env.conn, now + delay - 1);
    EXPECT_EQ(env.find(0), s);
    kvr_timer_stream_close_timeout(env.conn, now + delay);
    EXPECT_EQ(env.find(0), nullptr);
    EXPECT_EQ(env.calls[0].close, 1);
    EXPECT_EQ(env.conn->finished_streams, 1u);
    EXPECT_TRUE(kvr_list_empty(&env.conn->conn_closing_streams));
    // Stream 4 was not finished, so the timeout must pass it by and send it no close notice.
    EXPECT_EQ(env.find(4), other);
    EXPECT_EQ(env.calls[4].close, 0);
}

TEST(StreamLifecycle, WhichSidesFinishAStream) {
    struct Row {
        const char *name;
        // The low two bits of an id give its kind: bit 0 is set for server-opened streams, bit 1
        // for unidirectional ones. On a client, 2 is therefore its own unidirectional stream, 3
        // the peer's, and 1 a bidirectional stream of the peer.
        kvr_stream_id_t id;  // on a client
        kvr_send_stream_state_t send;
        kvr_recv_stream_state_t recv;
        bool finished;
    };
    const Row rows[] = {
        {"own uni, sent", 2, KVR_SEND_STREAM_ST_DATA_RECVD, KVR_RECV_STREAM_ST_RECV, true},
        {"own uni, reset acknowledged", 2, KVR_SEND_STREAM_ST_RESET_RECVD, KVR_RECV_STREAM_ST_RECV, true},
        {"own uni, in flight", 2, KVR_SEND_STREAM_ST_DATA_SENT, KVR_RECV_STREAM_ST_DATA_READ, false},
        {"peer uni, read", 3, KVR_SEND_STREAM_ST_READY, KVR_RECV_STREAM_ST_DATA_READ, true},
        {"peer uni, reset told", 3, KVR_SEND_STREAM_ST_READY, KVR_RECV_STREAM_ST_RESET_READ, true},
        {"peer uni, unread", 3, KVR_SEND_STREAM_ST_DATA_RECVD, KVR_RECV_STREAM_ST_DATA_RECVD, false},
        {"bidi, both", 1, KVR_SEND_STREAM_ST_RESET_RECVD, KVR_RECV_STREAM_ST_RESET_READ, true},
        {"bidi, receive open", 1, KVR_SEND_STREAM_ST_DATA_RECVD, KVR_RECV_STREAM_ST_SIZE_KNOWN, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        stream_env env;
        // Odd ids belong to the server, so they are created as peer streams. The one even id in
        // the table is 2, which is what the first unidirectional open on a fresh client yields.
        kvr_stream_t *s = (row.id & 1) != 0 ? kvr_passive_create_stream(env.conn, row.id, nullptr) : env.open(KVR_STREAM_UNI);
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(s->stream_id, row.id);
        // Both states are set even for one-way streams, so the rows also show that the unused side
        // is ignored: "own uni, in flight" has a finished receive state and still must not close.
        s->stream_state_send = row.send;
        s->stream_state_recv = row.recv;
        kvr_stream_maybe_need_close(s);
        EXPECT_EQ((s->stream_flag & KVR_STREAM_FLAG_NEED_CLOSE) != 0, row.finished);
    }
}

TEST(StreamLifecycle, ADiscardedStreamClosesWithoutNotice) {
    stream_env env;
    // Makes the application's create callback fail. The stream object is returned all the same,
    // marked as discarded, so the connection can still account for it.
    env.create_result = -1;
    kvr_stream_t *s = kvr_passive_create_stream(env.conn, 1, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_NE(s->stream_flag & KVR_STREAM_FLAG_DISCARDED, 0u);
    // Starts the close without waiting for the send and receive states, which are still those of a
    // new stream.
    kvr_stream_close_discarded_stream(s);
    EXPECT_NE(s->stream_flag & KVR_STREAM_FLAG_NEED_CLOSE, 0u);
    // Passing the stream's own deadline as the current time makes the close due at once.
    kvr_timer_stream_close_timeout(env.conn, s->stream_close_time);
    EXPECT_EQ(env.find(1), nullptr);
    // The application refused this stream at creation, so it must not hear of its end either.
    EXPECT_EQ(env.calls[1].close, 0);
}

TEST(StreamLifecycle, ConnectionDestructionDestroysEveryStream) {
    stream_env env;
    ASSERT_NE(env.open(), nullptr);
    ASSERT_NE(env.open(KVR_STREAM_UNI), nullptr);
    // The third stream is already waiting on the closing list when the connection goes, so
    // destruction has to cover both lists without notifying it twice.
    kvr_stream_t *closing = env.open();
    ASSERT_NE(closing, nullptr);
    finish_both_sides(closing);
    kvr_stream_maybe_need_close(closing);
    kvr_destroy_all_streams(env.conn);
    EXPECT_TRUE(kvr_list_empty(&env.conn->conn_all_streams));
    EXPECT_TRUE(kvr_list_empty(&env.conn->conn_closing_streams));
    EXPECT_TRUE(kvr_list_empty(&env.conn->conn_write_streams));
    // The client's ids here are 0 and 4 for the bidirectional streams and 2 for the unidirectional
    // one. One close notice for each gives 3.
    EXPECT_EQ(env.calls[0].close + env.calls[2].close + env.calls[4].close, 3);
    EXPECT_TRUE(env.logged("|close_msg:conn closed|"));
}

TEST(StreamLifecycle, CloseResetsWhatIsOpenAndStopsTheReceiver) {
    stream_env env;
    kvr_stream_t *s = env.open();
    ASSERT_NE(s, nullptr);
    s->stream_flag &= ~KVR_STREAM_FLAG_HAS_H3;
    EXPECT_EQ(kvr_stream_close(s), 0);
    // Closing acts on both directions: the send side is reset, and the peer is asked to stop
    // sending.
    EXPECT_EQ(s->stream_state_send, KVR_SEND_STREAM_ST_RESET_SENT);
    EXPECT_EQ(s->stream_err, 0x10cu);
    EXPECT_NE(s->stream_flag & KVR_STREAM_FLAG_STOP_SENDING_SENT, 0u);
    EXPECT_STREQ(s->stream_close_msg, "local reset");
    // Closing again sends nothing more.
    EXPECT_EQ(kvr_stream_close(s), 0);
    EXPECT_EQ(env.conn->conn_err, 0u);
}

// The passes while callbacks touch other streams.
struct pass_fixture {
    pass_fixture() {
        // Server-opened bidirectional ids, created as peer streams on a client. The tests rely on
        // this order when they pick streams by index and on these ids when they look up call
        // counts.
        for (kvr_stream_id_t id : {1, 5, 9, 13}) {
            kvr_stream_t *s = kvr_passive_create_stream(env.conn, id, nullptr);
            EXPECT_NE(s, nullptr);
            s->stream_flag |= KVR_STREAM_FLAG_HAS_H3;
            streams.push_back(s);
        }
    }
    // Declared as a member, so it is built before the constructor body uses it. It has to outlive
    // the raw pointers kept below.
    stream_env env;
    std::vector<kvr_stream_t *> streams;
};

TEST(StreamLifecycle, ReadPassSurvivesCallbacksOnOtherStreams) {
    pass_fixture f;
    kvr_stream_t *a = f.streams[0], *b = f.streams[1], *c = f.streams[2], *late = f.streams[3];
    // The order in which streams become ready is the order the pass visits them: a, then b, then
    // c.
    for (kvr_stream_t *s : {a, b, c}) {
        kvr_stream_ready_to_read(s);
    }
    f.env.on_read = [&](kvr_stream_t *s) -> kvr_int_t {
        if (s == a) {
            // b is the next entry on the list while a's callback runs. A pass that had saved b as
            // its next stop would follow an unlinked entry, so the walk must cope with the
            // removal.
            kvr_stream_shutdown_read(b);   // b was emptied by a's reader
            kvr_stream_shutdown_read(a);   // and a by its own
            kvr_stream_ready_to_read(late);  // waits for the next pass
            const unsigned char x = 1;
            EXPECT_EQ(kvr_stream_send(c, &x, 1, 0), 1);  // a write on another stream
        }
        return 0;
    };
    kvr_process_read_streams(f.env.conn);
    EXPECT_EQ(f.env.conn->conn_err, 0u);
    EXPECT_EQ(f.env.calls[1].read, 1);
    // b left the ready list before its turn, so it gets no notice at all.
    EXPECT_EQ(f.env.calls[5].read, 0);
    EXPECT_EQ(f.env.calls[9].read, 1);
    EXPECT_EQ(f.env.calls[13].read, 0);
    // c stays ready until its reader empties it; late joined meanwhile.
    kvr_process_read_streams(f.env.conn);
    EXPECT_EQ(f.env.calls[9].read, 2);
    EXPECT_EQ(f.env.calls[13].read, 1);
    EXPECT_EQ(f.env.calls[1].read, 1);
}

TEST(StreamLifecycle, WritePassSurvivesCallbacksOnOtherStreams) {
    pass_fixture f;
    kvr_stream_t *a = f.streams[0], *b = f.streams[1], *c = f.streams[2];
    for (kvr_stream_t *s : {a, b, c}) {
        kvr_stream_ready_to_write(s);
    }
    f.env.on_write = [&](kvr_stream_t *s) -> kvr_int_t {
        const unsigned char x[4] = {1, 2, 3, 4};
        if (s == a) {
            // Writing all of b takes it off the list; a fails its own notice.
            EXPECT_EQ(kvr_stream_send(b, x, sizeof(x), 1), 4);
            EXPECT_EQ(kvr_stream_send(a, x, sizeof(x), 1), 4);
            return -1;
        }
        // Only c gets here, as b is finished by a's callback. Its result shows that writing from a
        // stream's own notice works too.
        return kvr_stream_send(s, x, sizeof(x), 1) == 4 ? 0 : -1;
    };
    kvr_process_write_streams(f.env.conn);
    EXPECT_EQ(f.env.calls[1].write, 1);
    EXPECT_EQ(f.env.calls[5].write, 0);
    EXPECT_EQ(f.env.calls[9].write, 1);
    // c comes after the failing a, so its end mark proves that the pass continued.
    EXPECT_NE(c->stream_flag & KVR_STREAM_FLAG_FIN_WRITE, 0u);
    EXPECT_TRUE(kvr_list_empty(&f.env.conn->conn_write_streams));
    // A failing notice is an internal error, the pass went on regardless.
    EXPECT_EQ(f.env.conn->conn_err, static_cast<uint64_t>(TRA_INTERNAL_ERROR));
}

TEST(StreamLifecycle, BlockedStreamsAreSkippedAndAMissingCallbackEndsThePass) {
    pass_fixture f;
    kvr_stream_t *a = f.streams[0], *b = f.streams[1];
    kvr_stream_ready_to_write(a);
    kvr_stream_ready_to_write(b);
    // A blocked stream keeps its place on the list but gets no notice. Dropping it would lose the
    // wish to write once the limit is raised.
    a->stream_flag |= KVR_STREAM_FLAG_DATA_BLOCKED;
    kvr_process_write_streams(f.env.conn);
    EXPECT_EQ(f.env.calls[1].write, 0);
    EXPECT_EQ(f.env.calls[5].write, 1);
    EXPECT_TRUE(kvr_list_linked(&a->write_stream_list));

    kvr_stream_ready_to_read(a);
    kvr_stream_ready_to_read(b);
    // Removed after both streams are ready, so the pass meets the missing callback at its first
    // stream. It must record the error and stop without taking either stream off the list.
    f.env.cbs.stream_cbs.stream_read_notify = nullptr;
    kvr_process_read_streams(f.env.conn);
    EXPECT_EQ(f.env.conn->conn_err, static_cast<uint64_t>(TRA_INTERNAL_ERROR));
    EXPECT_TRUE(f.env.logged("|stream_read_notify is NULL|"));
    // Both still wait on the list.
    EXPECT_TRUE(kvr_list_linked(&a->read_stream_list));
    EXPECT_TRUE(kvr_list_linked(&b->read_stream_list));
}

}  // namespace

namespace {

TEST(StreamLifecycle, ACloseWhoseRunDestroysTheStreamLeavesItAlone) {
    stream_env env;
    kvr_stream_t *s = env.open();
    ASSERT_NE(s, nullptr);
    s->stream_flag &= ~KVR_STREAM_FLAG_HAS_H3;
    finish_both_sides(s);
    kvr_stream_maybe_need_close(s);
    // Saved now because s points to freed memory once the close call below returns.
    const kvr_stream_id_t id = s->stream_id;
    // The close timer is due when the call runs the connection.
    env.se.env.clock.advance(s->stream_close_time - env.se.env.clock.now() + 1);
    // The close timer fires inside this call and destroys s. After running the connection, the
    // close must not read or write the stream again, yet it still reports success.
    EXPECT_EQ(kvr_stream_close(s), 0);
    EXPECT_EQ(env.find(id), nullptr);
    // The timer's destruction gives the one close notice, and the outer close must not add a
    // second.
    EXPECT_EQ(env.calls[id].close, 1);
}

}  // namespace
