// Resets in both directions, STOP_SENDING and partial-delivery resets.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "tests/transport/stream/stream_test_env.h"

namespace {

// Drives resets through a stream test environment and checks the stream's state, the connection's
// receive counters and the frames left queued. Incoming resets are built as raw frames and run
// against a table of final sizes, once per variant, because RESET_STREAM and a RESET_STREAM_AT
// with reliable size 0 have to be judged alike. The sending side is covered by echoed resets,
// STOP_SENDING and local resets. Partial delivery comes last: a size is set first, then the reset
// is asked for, and the stream finishes only when both the reset and the bytes up to that size are
// acknowledged.
enum class variant { reset_plain, reset_with_setting, reset_at_zero };

const char *name(variant v) {
    switch (v) {
        case variant::reset_plain:
            return "RESET_STREAM, setting off";
        case variant::reset_with_setting:
            return "RESET_STREAM, setting on";
        default:
            return "RESET_STREAM_AT, reliable size 0";
    }
}

// The fields are frame type, stream id, error code and final size; type 0x24 carries one more, the
// reliable size, fixed at 0 here so that no data is promised.
std::vector<uint8_t> reset_frame(variant v, uint64_t id, uint64_t err, uint64_t final_size) {
    return v == variant::reset_at_zero ? stream_env::frame({0x24, id, err, final_size, 0})
                                       : stream_env::frame({0x04, id, err, final_size});
}

// A server whose peer stream 0 has 100 bytes received, none read.
struct reset_fixture {
    explicit reset_fixture(variant v) : env(true) {
        // Both reset_with_setting and reset_at_zero run with the setting on; reset_plain alone
        // turns it off.
        env.conn->local_settings.reset_stream_at = v != variant::reset_plain;
        kvr_conn_flow_ctl_t &fc = env.conn->conn_flow_ctl;
        // The two limits differ, 1000 for the connection and 600 for the stream, so a row can
        // break one without touching the other.
        fc.fc_max_data_can_recv = 1000;
        s = kvr_passive_create_stream(env.conn, 0, nullptr);
        EXPECT_NE(s, nullptr);
        s->stream_flow_ctl.fc_max_stream_data_can_recv = 600;
        // No STREAM frame is sent. The 100 received bytes are written straight into the stream's
        // highest offset, its merged end and the connection's total, and the three have to agree,
        // since a reset charges the connection for the final size less what was already counted.
        s->stream_max_recv_offset = 100;
        s->stream_data_in.merged_offset_end = 100;
        fc.fc_data_recved = 100;
    }
    stream_env env;
    kvr_stream_t *s = nullptr;
};

struct ResetRow {
    const char *name;
    std::vector<std::pair<uint64_t, uint64_t>> resets;  // (error code, final size) in order
    // Added to the connection's total on top of the fixture's own 100 bytes.
    uint64_t other_recved;                              // already counted for other streams
    bool known_length;                                  // a FIN set the final size to 100
    uint64_t conn_err;
    // Rows that expect an error leave this at 0, and it is not compared for them.
    uint64_t recved_after;  // fc_data_recved when no error
    // Closing notices over the whole row, so a good reset followed by a bad repeat still expects
    // 1.
    int closing;
};

TEST(StreamReset, OneFinalSizeCheckForEveryVariant) {
    // Connection credit worked through: with 700 bytes from other streams the total starts at 800,
    // and a final size of 500 adds 500 - 100 = 400, giving 1200, over the limit of 1000. With 600
    // from others it starts at 700, and a final size of 400 adds 300, landing exactly on 1000,
    // which is accepted. The stream limit is crossed by a single byte, 601 against 600.
    const ResetRow rows[] = {
        {"accepted", {{9, 300}}, 0, false, 0, 300, 1},
        {"at the data received", {{9, 100}}, 0, false, 0, 100, 1},
        {"below the data received", {{9, 50}}, 0, false, TRA_FINAL_SIZE_ERROR, 0, 0},
        {"differs from a known final size", {{9, 200}}, 0, true, TRA_FINAL_SIZE_ERROR, 0, 0},
        {"equals a known final size", {{9, 100}}, 0, true, 0, 100, 1},
        {"beyond the stream window", {{9, 601}}, 0, false, TRA_FLOW_CONTROL_ERROR, 0, 0},
        {"beyond the connection credit", {{9, 500}}, 700, false, TRA_FLOW_CONTROL_ERROR, 0, 0},
        {"exactly the connection credit", {{9, 400}}, 600, false, 0, 1000, 1},
        // A retransmission is accounted once and only repeats the notice.
        {"retransmitted", {{9, 300}, {9, 300}}, 0, false, 0, 300, 2},
        {"retransmitted with another code", {{9, 300}, {8, 300}}, 0, false, TRA_STREAM_STATE_ERROR, 0, 1},
        {"retransmitted with another size", {{9, 300}, {9, 301}}, 0, false, TRA_FINAL_SIZE_ERROR, 0, 1},
    };
    for (variant v : {variant::reset_plain, variant::reset_with_setting, variant::reset_at_zero}) {
        for (const ResetRow &row : rows) {
            SCOPED_TRACE(std::string(name(v)) + ": " + row.name);
            // A fresh fixture per row, because conn_err and the counters would otherwise carry
            // over into the next one.
            reset_fixture f(v);
            ASSERT_NE(f.s, nullptr);
            kvr_conn_flow_ctl_t &fc = f.env.conn->conn_flow_ctl;
            fc.fc_data_recved += row.other_recved;
            if (row.known_length) {
                // Puts the stream in the state a FIN at offset 100 leaves behind: length known and
                // all data received. A reset may still arrive then, but only with that same final
                // size.
                f.s->stream_data_in.stream_length = 100;
                f.s->stream_data_in.stream_determined = KVR_TRUE;
                f.s->stream_state_recv = KVR_RECV_STREAM_ST_DATA_RECVD;
            }
            kvr_int_t last = 0;
            // Only the last result is kept. In rows with two resets the first is a valid one, and
            // the closing count shows that it was accepted.
            for (auto [err, final_size] : row.resets) {
                last = f.env.receive(reset_frame(v, 0, err, final_size));
            }
            EXPECT_EQ(f.env.conn->conn_err, row.conn_err);
            EXPECT_EQ(last, row.conn_err != 0 ? -KVR_EPROTO : 0);
            EXPECT_EQ(f.env.calls[0].closing, row.closing);
            // Whatever happened, read never passes received, nor received the limit.
            EXPECT_LE(fc.fc_data_read, fc.fc_data_recved);
            EXPECT_LE(fc.fc_data_recved, fc.fc_max_data_can_recv);
            if (row.conn_err == 0) {
                EXPECT_EQ(fc.fc_data_recved, row.recved_after);
                EXPECT_EQ(f.s->stream_state_recv, KVR_RECV_STREAM_ST_RESET_RECVD);
                // Every row that ends without an error uses code 9, so the expected value can be
                // fixed here.
                EXPECT_EQ(f.env.calls[0].closing_err, 9);
                // Unread bytes count as read so their credit comes back.
                EXPECT_EQ(fc.fc_data_read, f.s->stream_max_recv_offset);
                // The next read reports the reset.
                EXPECT_TRUE(kvr_list_linked(&f.s->read_stream_list));
            }
        }
    }
}

// The peer resets its own direction of stream 0 with code 77 and final size 0, as it sent nothing.
// Our sending direction is then reset with the same code, although ten bytes are still waiting to
// go out.
TEST(StreamReset, APeerResetOfASendingStreamIsEchoed) {
    stream_env env;
    kvr_stream_t *s = env.open();
    ASSERT_NE(s, nullptr);
    const unsigned char b[10] = {};
    ASSERT_EQ(kvr_stream_send(s, b, sizeof(b), 0), 10);
    EXPECT_EQ(env.receive(stream_env::frame({0x04, 0, 77, 0})), 0);
    EXPECT_EQ(s->stream_state_send, KVR_SEND_STREAM_ST_RESET_SENT);
    EXPECT_EQ(s->reset_at.send_error, 77u);
    EXPECT_EQ(env.frames(KVR_FRAME_RESET_STREAM), 1u);
    EXPECT_EQ(env.frames(KVR_FRAME_STREAM), 0u);  // the queued data went with it
    EXPECT_FALSE(kvr_list_linked(&s->write_stream_list));
    // Later writes get the reset error rather than being queued again.
    EXPECT_EQ(kvr_stream_send(s, b, sizeof(b), 0), -KVR_ESTREAM_RESET);
}

TEST(StreamReset, StopSendingResetsWithItsCode) {
    stream_env env;
    kvr_stream_t *s = env.open();
    // The second stream a client opens has id 4, which is the id used in the frame and the call
    // counters below.
    kvr_stream_t *held = env.open();
    ASSERT_NE(s, nullptr);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(env.receive(stream_env::frame({0x05, 0, 5})), 0);
    EXPECT_EQ(s->stream_state_send, KVR_SEND_STREAM_ST_RESET_SENT);
    EXPECT_EQ(s->stream_err, 5u);
    EXPECT_EQ(env.calls[0].stop_sending, 1);
    EXPECT_EQ(env.calls[0].stop_sending_err, 5u);
    // A protocol that asks to wait keeps the stream as it is.
    held->stop_sending_prepare = [](kvr_stream_t *, uint64_t) -> kvr_int_t { return -KVR_EAGAIN; };
    // The frame itself is still processed without error; only the reset and the application's
    // notice are held back.
    EXPECT_EQ(env.receive(stream_env::frame({0x05, 4, 5})), 0);
    EXPECT_EQ(held->stream_state_send, KVR_SEND_STREAM_ST_READY);
    EXPECT_EQ(env.calls[4].stop_sending, 0);
}

TEST(StreamReset, LocalResetArguments) {
    stream_env env;
    kvr_stream_t *s = env.open();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(kvr_stream_reset(nullptr, 1), -KVR_EPARAM);
    // Error codes travel as QUIC variable-length integers, whose largest value is 2^62 - 1, so
    // 2^62 is the first one that cannot be sent.
    EXPECT_EQ(kvr_stream_reset(s, uint64_t{1} << 62), -KVR_EPARAM);
    EXPECT_EQ(kvr_stream_reset(s, 3), 0);
    EXPECT_EQ(kvr_stream_reset(s, 3), 0);  // the same again changes nothing
    EXPECT_EQ(kvr_stream_reset(s, 4), -KVR_ESTATE);
    // Of the five calls above only the first with code 3 queued a frame.
    EXPECT_EQ(env.frames(KVR_FRAME_RESET_STREAM), 1u);
    // A partial-delivery reset needs a finished handshake and the peer's consent.
    kvr_stream_t *r = env.open();
    ASSERT_NE(r, nullptr);
    // The preconditions are met one at a time: this call lacks both, the next has the handshake
    // but not the peer's setting. Once both hold, the size itself is judged, and 2^62 fails as a
    // bad argument instead of a bad state.
    EXPECT_EQ(kvr_stream_set_reliable_size(r, 10), -KVR_ESTATE);
    env.conn->conn_flag |= KVR_CONN_FLAG_TLS_HSK_COMPLETED;
    EXPECT_EQ(kvr_stream_set_reliable_size(r, 10), -KVR_ESTATE);
    env.conn->remote_settings.reset_stream_at = KVR_TRUE;
    EXPECT_EQ(kvr_stream_set_reliable_size(r, uint64_t{1} << 62), -KVR_EPARAM);
    EXPECT_EQ(kvr_stream_set_reliable_size(r, 10), 0);
    // A stream already reset takes no reliable size.
    EXPECT_EQ(kvr_stream_set_reliable_size(s, 0), -KVR_ESTATE);
}

// Opens a stream on which partial delivery is allowed, by setting the handshake flag and the
// peer's setting by hand. The constructor uses EXPECT because a gtest ASSERT returns from its
// function and cannot be used there; the tests repeat the check with ASSERT.
struct partial_fixture {
    partial_fixture() {
        env.conn->conn_flag |= KVR_CONN_FLAG_TLS_HSK_COMPLETED;
        env.conn->remote_settings.reset_stream_at = KVR_TRUE;
        s = env.open();
        EXPECT_NE(s, nullptr);
    }
    // Writes n filler bytes without a FIN, so the end of the stream is left for the reset to set.
    ssize_t write(size_t n) {
        std::vector<unsigned char> b(n, 0x5a);
        return kvr_stream_send(s, b.data(), b.size(), 0);
    }
    stream_env env;
    kvr_stream_t *s = nullptr;
};

TEST(StreamReset, PartialDeliveryWaitsForItsDataAndItsAcknowledgement) {
    partial_fixture f;
    ASSERT_NE(f.s, nullptr);
    ASSERT_EQ(f.write(100), 100);
    ASSERT_EQ(kvr_stream_set_reliable_size(f.s, 200), 0);
    // Fewer bytes written than the reliable size: nothing goes out yet.
    EXPECT_EQ(kvr_stream_reset(f.s, 6), -KVR_EAGAIN);
    EXPECT_EQ(f.env.frames(KVR_FRAME_RESET_STREAM_AT), 0u);
    // The refused reset has not closed the stream to writes. These bytes bring the total to 250,
    // past the 200 promised, and the same reset then goes through.
    ASSERT_EQ(f.write(150), 150);
    EXPECT_EQ(kvr_stream_reset(f.s, 6), 0);
    EXPECT_EQ(f.env.frames(KVR_FRAME_RESET_STREAM_AT), 1u);
    // The final size is everything written, 250, not the reliable size of 200.
    EXPECT_EQ(f.s->reset_at.send_final_size, 250u);
    EXPECT_EQ(f.s->stream_state_send, KVR_SEND_STREAM_ST_DATA_SENT);
    EXPECT_EQ(f.write(1), -KVR_ESTREAM_RESET);

    // Raising the size is refused, lowering it sends a second frame.
    EXPECT_EQ(kvr_stream_set_reliable_size(f.s, 201), -KVR_ESTATE);
    EXPECT_EQ(kvr_stream_set_reliable_size(f.s, 200), 0);
    EXPECT_EQ(kvr_stream_set_reliable_size(f.s, 120), 0);
    // The error code was fixed by the first reset, so 7 is refused and only a repeat with 6 is
    // taken.
    EXPECT_EQ(kvr_stream_reset(f.s, 7), -KVR_ESTATE);
    EXPECT_EQ(kvr_stream_reset(f.s, 6), 0);
    EXPECT_EQ(f.env.frames(KVR_FRAME_RESET_STREAM_AT), 2u);

    // The acknowledgement of the first frame no longer counts.
    kvr_stream_on_reset_at_acked(f.s, 200);
    // Bytes 0 to 120 are now all that has to arrive; the other 130 need no acknowledgement. If the
    // stale acknowledgement for size 200 had counted, the stream would already be finished at the
    // next check.
    EXPECT_EQ(kvr_stream_on_data_acked(f.s, 0, 120), 0);
    EXPECT_EQ(f.s->stream_state_send, KVR_SEND_STREAM_ST_DATA_SENT);
    kvr_stream_on_reset_at_acked(f.s, 120);
    EXPECT_EQ(f.s->stream_state_send, KVR_SEND_STREAM_ST_DATA_RECVD);
}

TEST(StreamReset, PartialDeliveryDoneWhenTheDataArrivesLast) {
    partial_fixture f;
    ASSERT_NE(f.s, nullptr);
    ASSERT_EQ(f.write(300), 300);
    ASSERT_EQ(kvr_stream_set_reliable_size(f.s, 300), 0);
    ASSERT_EQ(kvr_stream_reset(f.s, 1), 0);
    kvr_stream_on_reset_at_acked(f.s, 300);
    // The upper part, 100 to 300, is acknowledged first. It leaves a gap at the front, so the
    // stream stays unfinished even though its reset is already acknowledged.
    EXPECT_EQ(kvr_stream_on_data_acked(f.s, 100, 200), 0);
    EXPECT_EQ(f.s->stream_state_send, KVR_SEND_STREAM_ST_DATA_SENT);
    EXPECT_EQ(kvr_stream_on_data_acked(f.s, 0, 100), 0);
    EXPECT_EQ(f.s->stream_acked_offset, 300u);
    EXPECT_EQ(f.s->stream_state_send, KVR_SEND_STREAM_ST_DATA_RECVD);
    // Reliable size 0 afterwards: the same size only is accepted.
    EXPECT_EQ(kvr_stream_set_reliable_size(f.s, 300), 0);
    // Lowering the size is possible only while delivery is pending; here the stream has already
    // finished.
    EXPECT_EQ(kvr_stream_set_reliable_size(f.s, 0), -KVR_ESTATE);
}

// Acknowledged data is kept as one offset, below which everything has arrived, plus a sorted list
// of separate ranges above it. In "front absorbs part", 5 to 15 and 20 to 25 are stored first; 0
// to 8 then moves the offset to 8, which reaches into the first range and carries it on to 15,
// while 20 to 25 stays listed.
TEST(StreamReset, AcknowledgedRangesMerge) {
    struct Row {
        const char *name;
        std::vector<std::pair<uint64_t, uint64_t>> acks;  // (offset, length)
        uint64_t acked_offset;
        std::vector<std::pair<uint64_t, uint64_t>> ranges;  // [start, end)
    };
    const Row rows[] = {
        {"in order", {{0, 10}, {10, 10}}, 20, {}},
        {"gap then fill", {{20, 10}, {0, 10}, {10, 10}}, 30, {}},
        {"two gaps", {{10, 5}, {30, 5}}, 0, {{10, 15}, {30, 35}}},
        {"touching ranges join", {{10, 5}, {15, 5}}, 0, {{10, 20}}},
        {"a range covering two", {{10, 5}, {30, 5}, {5, 40}}, 0, {{5, 45}}},
        {"duplicates and empties", {{0, 10}, {0, 10}, {5, 0}, {2, 3}}, 10, {}},
        {"front absorbs part", {{5, 10}, {20, 5}, {0, 8}}, 15, {{20, 25}}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        stream_env env;
        kvr_stream_t *s = env.open();
        ASSERT_NE(s, nullptr);
        // The acknowledgements are fed in directly, without writing data first, so only the range
        // bookkeeping is exercised.
        for (auto [off, len] : row.acks) {
            EXPECT_EQ(kvr_stream_on_data_acked(s, off, len), 0);
        }
        EXPECT_EQ(s->stream_acked_offset, row.acked_offset);
        std::vector<std::pair<uint64_t, uint64_t>> got;
        kvr_list_head_t *pos;
        // The list is compared in its own order, so a range inserted out of place fails as well as
        // a wrong bound.
        kvr_list_for_each(pos, &s->stream_acked_ranges) {
            auto *r = kvr_list_entry(pos, kvr_stream_ack_range_t, list);
            got.emplace_back(r->start, r->end);
        }
        EXPECT_EQ(got, row.ranges);
    }
    stream_env env;
    kvr_stream_t *s = env.open();
    ASSERT_NE(s, nullptr);
    // The end of this range would wrap round to 3, so it has to be refused before it is compared
    // with the stored ranges.
    EXPECT_EQ(kvr_stream_on_data_acked(s, UINT64_MAX - 1, 5), -KVR_EPARAM);
}

}  // namespace
