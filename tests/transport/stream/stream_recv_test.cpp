// Received STREAM frames through the dispatcher, reads, and the receive
// windows: final sizes, credit, window growth, discarded streams, blocked
// frames from the peer and the per-path counters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/transport/conn/kvr_conn_interface.h"
#include "src/transport/recovery/kvr_send_ctl.h"
#include "tests/support/stream_reassembly_model.h"
#include "tests/transport/stream/stream_test_env.h"

namespace {

constexpr kvr_stream_id_t kPeerBidi = 1;  // the server's first bidirectional stream

struct frame_in {
    uint64_t offset;
    uint64_t len;
    bool fin;
};

// STREAM with offset, length and the stream's bytes.
std::vector<uint8_t> stream_frame(kvr_stream_id_t id, const frame_in &f) {
    std::vector<uint8_t> b = stream_env::frame({0x0e | (f.fin ? 1u : 0u), id, f.offset, f.len});
    for (uint64_t i = 0; i < f.len; i++) {
        b.push_back(kvr_test::stream_byte(f.offset + i));
    }
    return b;
}

kvr_int_t send(stream_env &env, const frame_in &f, kvr_stream_id_t id = kPeerBidi) {
    return env.receive(stream_frame(id, f));
}

// Everything readable now, 64 KiB a read; checks each byte against its offset.
uint64_t read_all(kvr_stream_t *s, uint8_t *fin) {
    std::vector<unsigned char> buf(64 * 1024);
    uint64_t total = 0;
    *fin = 0;
    for (;;) {
        const uint64_t from = s->stream_data_in.next_read_offset;
        const ssize_t n = kvr_stream_recv(s, buf.data(), buf.size(), fin);
        if (n < 0) {
            return total;
        }
        for (ssize_t i = 0; i < n; i++) {
            EXPECT_EQ(buf[i], kvr_test::stream_byte(from + i)) << from + i;
        }
        total += static_cast<uint64_t>(n);
        if (*fin != 0 || n == 0) {
            return total;
        }
    }
}

struct FinRow {
    const char *name;
    std::vector<frame_in> frames;
    uint64_t conn_err;   // after the last frame
    uint64_t length;     // read back, with the FIN, when no error
};

TEST(StreamRecv, FinalSizes) {
    const FinRow rows[] = {
        {"FIN, then a FIN that ends earlier", {{0, 600, true}, {0, 500, true}}, TRA_FINAL_SIZE_ERROR, 0},
        {"data past a known final size", {{500, 100, true}, {600, 10, false}}, TRA_FINAL_SIZE_ERROR, 0},
        {"FIN below data received", {{0, 100, false}, {0, 50, true}}, TRA_FINAL_SIZE_ERROR, 0},
        {"empty FIN below data received", {{0, 100, false}, {50, 0, true}}, TRA_FINAL_SIZE_ERROR, 0},
        {"empty FIN at the end, twice", {{0, 100, false}, {100, 0, true}, {100, 0, true}}, 0, 100},
        // The first FIN rides on bytes that all arrived before: it still
        // completes the stream.
        {"FIN on data already received", {{0, 100, false}, {50, 50, true}}, 0, 100},
        {"FIN first, the data after", {{100, 100, true}, {0, 100, false}}, 0, 200},
        {"FIN frame retransmitted", {{0, 100, true}, {0, 100, true}}, 0, 100},
        {"data below a known final size", {{0, 50, false}, {100, 100, true}, {40, 70, false}}, 0, 200},
    };
    for (const FinRow &row : rows) {
        SCOPED_TRACE(row.name);
        stream_env env;
        kvr_int_t ret = 0;
        for (const frame_in &f : row.frames) {
            ret = send(env, f);
        }
        EXPECT_EQ(env.conn->conn_err, row.conn_err);
        kvr_stream_t *s = env.find(kPeerBidi);
        ASSERT_NE(s, nullptr);
        if (row.conn_err != 0) {
            EXPECT_EQ(ret, -KVR_EPROTO);
            continue;
        }
        EXPECT_EQ(ret, 0);
        EXPECT_EQ(s->stream_state_recv, KVR_RECV_STREAM_ST_DATA_RECVD);
        EXPECT_TRUE(kvr_list_linked(&s->read_stream_list));
        uint8_t fin = 0;
        EXPECT_EQ(read_all(s, &fin), row.length);
        EXPECT_EQ(fin, 1);
        EXPECT_EQ(s->stream_state_recv, KVR_RECV_STREAM_ST_DATA_READ);
        EXPECT_EQ(s->stream_data_in.buffered_frame_count, 0u);
    }
}

// Credit is checked before a frame is kept: a frame past either limit is
// refused whole, and one that ends exactly at the limit fits.
TEST(StreamRecv, CreditIsCheckedBeforeAnythingIsKept) {
    struct {
        const char *name;
        uint64_t stream_limit, conn_limit;
        frame_in f;
        uint64_t conn_err;
    } rows[] = {
        {"past the stream limit", 1000, 1 << 20, {900, 101, false}, TRA_FLOW_CONTROL_ERROR},
        {"past the connection limit", 1 << 20, 1000, {0, 1001, false}, TRA_FLOW_CONTROL_ERROR},
        {"FIN past the stream limit", 1000, 1 << 20, {990, 20, true}, TRA_FLOW_CONTROL_ERROR},
        {"ends at both limits", 1000, 1000, {500, 500, true}, 0},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        stream_env env;
        kvr_stream_t *s = kvr_passive_create_stream(env.conn, kPeerBidi, nullptr);
        ASSERT_NE(s, nullptr);
        s->stream_flow_ctl.fc_max_stream_data_can_recv = row.stream_limit;
        env.conn->conn_flow_ctl.fc_max_data_can_recv = row.conn_limit;
        send(env, row.f);
        EXPECT_EQ(env.conn->conn_err, row.conn_err);
        const bool kept = row.conn_err == 0;
        EXPECT_EQ(s->stream_data_in.buffered_frame_count, kept ? 1u : 0u);
        EXPECT_EQ(s->stream_max_recv_offset, kept ? row.f.offset + row.f.len : 0u);
        EXPECT_EQ(env.conn->conn_flow_ctl.fc_data_recved, s->stream_max_recv_offset);
        EXPECT_LE(env.conn->conn_flow_ctl.fc_data_recved, env.conn->conn_flow_ctl.fc_max_data_can_recv);
    }
}

// Reading past half the window announces a new limit; draining windows in
// quick succession doubles the window, a slow reader keeps it.
TEST(StreamRecv, StreamWindowGrowsWithAFastReader) {
    stream_env env;
    kvr_stream_t *s = kvr_passive_create_stream(env.conn, kPeerBidi, nullptr);
    ASSERT_NE(s, nullptr);
    kvr_stream_flow_ctl_t &fc = s->stream_flow_ctl;
    fc.fc_max_stream_data_can_recv = fc.fc_stream_recv_window_size = 10000;
    const kvr_usec_t srtt = kvr_conn_get_min_srtt(env.conn, KVR_FALSE);
    ASSERT_GT(srtt, 0u);
    uint8_t fin = 0;

    ASSERT_EQ(send(env, {0, 4000, false}), 0);
    EXPECT_EQ(read_all(s, &fin), 4000u);
    EXPECT_EQ(fc.fc_max_stream_data_can_recv, 10000u) << "more than half the window left";
    EXPECT_EQ(env.frames(KVR_FRAME_MAX_STREAM_DATA), 0u);

    ASSERT_EQ(send(env, {4000, 2000, false}), 0);
    EXPECT_EQ(read_all(s, &fin), 2000u);
    EXPECT_EQ(fc.fc_max_stream_data_can_recv, 16000u) << "the first update keeps the window";
    EXPECT_GE(env.frames(KVR_FRAME_MAX_STREAM_DATA), 1u);

    env.se.advance_to(env.se.now() + srtt);
    ASSERT_EQ(send(env, {6000, 10000, false}), 0);
    EXPECT_EQ(read_all(s, &fin), 10000u);
    EXPECT_EQ(fc.fc_stream_recv_window_size, 20000u) << "drained within two round trips";
    EXPECT_EQ(fc.fc_max_stream_data_can_recv, 36000u);

    env.se.advance_to(env.se.now() + 3 * srtt);
    ASSERT_EQ(send(env, {16000, 20000, false}), 0);
    EXPECT_EQ(read_all(s, &fin), 20000u);
    EXPECT_EQ(fc.fc_stream_recv_window_size, 20000u) << "a slow reader";
    EXPECT_EQ(fc.fc_max_stream_data_can_recv, 56000u);

    // Doubling stops at 16 MiB.
    fc.fc_stream_recv_window_size = 12u << 20;
    fc.fc_max_stream_data_can_recv = s->stream_data_in.next_read_offset + 10;
    fc.fc_last_window_update_time = env.se.now();
    ASSERT_EQ(kvr_stream_recv(s, nullptr, 0, &fin), -KVR_EAGAIN);
    EXPECT_EQ(fc.fc_stream_recv_window_size, KVR_MAX_STREAM_WINDOW);
}

// The connection window doubles like a stream's, is at least one and a
// half windows of the stream being read, and never passes 16 MiB.
TEST(StreamRecv, ConnectionWindowFollowsTheReader) {
    struct {
        const char *name;
        uint64_t conn_window, stream_window;
        bool quick;  // the previous update less than two round trips ago
        uint64_t want_window;
    } rows[] = {
        {"first update keeps the window", 20000, 10000, false, 20000},
        {"quick reader doubles it", 20000, 10000, true, 40000},
        {"one and a half stream windows", 20000, 30000, false, 45000},
        {"capped", 12u << 20, 12u << 20, true, KVR_MAX_STREAM_WINDOW},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        stream_env env;
        kvr_stream_t *s = kvr_passive_create_stream(env.conn, kPeerBidi, nullptr);
        ASSERT_NE(s, nullptr);
        kvr_conn_flow_ctl_t &fc = env.conn->conn_flow_ctl;
        fc.fc_max_data_can_recv = fc.fc_recv_windows_size = row.conn_window;
        s->stream_flow_ctl.fc_stream_recv_window_size = row.stream_window;
        s->stream_flow_ctl.fc_max_stream_data_can_recv = row.conn_window;
        if (row.quick) {
            fc.fc_last_window_update_time = env.se.now() > 0 ? env.se.now() - 1 : 0;
            env.se.advance_to(env.se.now() + 1);
        }
        const uint64_t len = row.conn_window / 2 + 1;
        ASSERT_EQ(send(env, {0, len, false}), 0);
        uint8_t fin = 0;
        ASSERT_EQ(read_all(s, &fin), len);
        EXPECT_EQ(fc.fc_data_read, len);
        EXPECT_EQ(fc.fc_recv_windows_size, row.want_window);
        EXPECT_EQ(fc.fc_max_data_can_recv, len + row.want_window);
        EXPECT_GE(env.frames(KVR_FRAME_MAX_DATA), 1u);
    }
}

// With a receive rate the stream window carries the rate over the smoothed
// RTT, at least the initial window; bad arguments change nothing.
TEST(StreamRecv, ReceiveRateSetsTheStreamWindow) {
    struct {
        uint64_t rate;
        uint32_t init_window;
        uint64_t want;
    } rows[] = {
        {1000000, 63000, 100000},     // 100 ms at 1 MB/s
        {1000000, 150000, 150000},    // the initial window is the floor
        {1000000000, 63000, KVR_MAX_STREAM_WINDOW},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.rate);
        stream_env env(false, {}, [&](kvr_conn_settings_t &s) {
            s.enable_stream_rate_limit = 1;
            s.init_recv_window = row.init_window;
        });
        env.conn->conn_initial_path->path_send_ctl->ctl_srtt = 100000;
        kvr_stream_t *s = env.open();
        ASSERT_NE(s, nullptr);
        kvr_stream_settings_t st{row.rate};
        ASSERT_EQ(kvr_stream_update_settings(s, &st), 0);
        EXPECT_EQ(s->recv_rate_bytes_per_sec, row.rate);
        EXPECT_EQ(s->stream_flow_ctl.fc_stream_recv_window_size, row.want);
        EXPECT_EQ(s->stream_flow_ctl.fc_max_stream_data_can_recv, std::max<uint64_t>(row.want, row.init_window));
    }
    stream_env off;
    kvr_stream_t *s = off.open();
    ASSERT_NE(s, nullptr);
    kvr_stream_settings_t st{1000000};
    EXPECT_EQ(kvr_stream_update_settings(s, &st), -KVR_EPARAM) << "rate limits are off";
    EXPECT_EQ(kvr_stream_update_settings(s, nullptr), -KVR_EPARAM);
    EXPECT_EQ(kvr_stream_update_settings(nullptr, &st), -KVR_EPARAM);
    EXPECT_EQ(s->recv_rate_bytes_per_sec, 0u);
}

// Data for a stream the application refused is dropped but still counts as
// received and read, so the connection credit it used comes back; its FIN
// schedules the stream's end.
TEST(StreamRecv, DiscardedStreamReturnsItsCredit) {
    stream_env env;
    env.create_result = -1;
    kvr_conn_flow_ctl_t &fc = env.conn->conn_flow_ctl;
    fc.fc_max_data_can_recv = fc.fc_recv_windows_size = 20000;
    ASSERT_EQ(send(env, {0, 12000, false}), 0);
    kvr_stream_t *s = env.find(kPeerBidi);
    ASSERT_NE(s, nullptr);
    ASSERT_NE(s->stream_flag & KVR_STREAM_FLAG_DISCARDED, 0u);
    EXPECT_EQ(s->stream_data_in.buffered_frame_count, 0u);
    EXPECT_EQ(fc.fc_data_recved, 12000u);
    EXPECT_EQ(fc.fc_data_read, 12000u);
    // The credit went back: a full window past what was read.
    EXPECT_GE(fc.fc_max_data_can_recv, 12000u + 20000u);
    EXPECT_GE(env.frames(KVR_FRAME_MAX_DATA), 1u);
    // A repeat counts nothing twice.
    ASSERT_EQ(send(env, {0, 12000, false}), 0);
    EXPECT_EQ(fc.fc_data_recved, 12000u);
    EXPECT_EQ(fc.fc_data_read, 12000u);
    ASSERT_EQ(send(env, {12000, 100, true}), 0);
    EXPECT_EQ(fc.fc_data_read, 12100u);
    EXPECT_NE(s->stream_flag & KVR_STREAM_FLAG_NEED_CLOSE, 0u);
    EXPECT_EQ(env.calls[kPeerBidi].read, 0);
    // Its data is still held to the connection's limit.
    const uint64_t credit = fc.fc_max_data_can_recv - fc.fc_data_recved;
    ASSERT_EQ(send(env, {credit, 1, false}, 5), -KVR_EPROTO);
    EXPECT_EQ(env.conn->conn_err, TRA_FLOW_CONTROL_ERROR);
}

// The peer says it is blocked: the limit rises to what the reader allows
// now, and nothing happens when it already has that much.
TEST(StreamRecv, BlockedFramesRaiseWhatTheReaderAllows) {
    stream_env env;
    kvr_conn_flow_ctl_t &fc = env.conn->conn_flow_ctl;
    fc.fc_max_data_can_recv = 5000;
    fc.fc_recv_windows_size = 20000;
    ASSERT_EQ(env.receive(stream_env::frame({0x14, 20000})), 0);
    EXPECT_EQ(fc.fc_max_data_can_recv, 5000u) << "the peer has all we allow";
    EXPECT_EQ(env.frames(KVR_FRAME_MAX_DATA), 0u);
    ASSERT_EQ(env.receive(stream_env::frame({0x14, 5000})), 0);
    EXPECT_EQ(fc.fc_max_data_can_recv, 20000u);
    EXPECT_GE(env.frames(KVR_FRAME_MAX_DATA), 1u);

    kvr_stream_t *s = kvr_passive_create_stream(env.conn, kPeerBidi, nullptr);
    ASSERT_NE(s, nullptr);
    s->stream_flow_ctl.fc_max_stream_data_can_recv = 1000;
    s->stream_flow_ctl.fc_stream_recv_window_size = 3000;
    ASSERT_EQ(env.receive(stream_env::frame({0x15, kPeerBidi, 3000})), 0);
    EXPECT_EQ(s->stream_flow_ctl.fc_max_stream_data_can_recv, 1000u);
    ASSERT_EQ(env.receive(stream_env::frame({0x15, kPeerBidi, 1000})), 0);
    EXPECT_EQ(s->stream_flow_ctl.fc_max_stream_data_can_recv, 3000u);
    EXPECT_GE(env.frames(KVR_FRAME_MAX_STREAM_DATA), 1u);
}

// A read that leaves data keeps the stream ready, so the next pass asks
// again; an empty stream leaves the list.
TEST(StreamRecv, StreamStaysReadableUntilEmptied) {
    stream_env env;
    ASSERT_EQ(send(env, {0, 100, false}), 0);
    kvr_stream_t *s = env.find(kPeerBidi);
    ASSERT_NE(s, nullptr);
    unsigned char buf[100];
    uint8_t fin = 1;
    EXPECT_EQ(kvr_stream_recv(s, buf, 30, &fin), 30);
    EXPECT_EQ(fin, 0);
    EXPECT_TRUE(kvr_list_linked(&s->read_stream_list));
    EXPECT_EQ(kvr_stream_recv(s, buf, sizeof(buf), &fin), 70);
    EXPECT_EQ(buf[0], kvr_test::stream_byte(30));
    EXPECT_FALSE(kvr_list_linked(&s->read_stream_list));
    EXPECT_EQ(kvr_stream_recv(s, buf, sizeof(buf), &fin), -KVR_EAGAIN);
    EXPECT_EQ(kvr_stream_recv(s, nullptr, 10, &fin), -KVR_EPARAM);
    EXPECT_EQ(kvr_stream_recv(nullptr, buf, 10, &fin), -KVR_EPARAM);
    EXPECT_EQ(env.conn->conn_flow_ctl.fc_data_read, 100u);
}

// Per-path counters exist for path ids 0..7 only; a packet of another path
// counts nowhere on the stream.
TEST(StreamRecv, PathCountersOnlyForPathsZeroToSeven) {
    stream_env env;
    uint64_t offset = 0;
    for (uint64_t path : {uint64_t{0}, uint64_t{7}, uint64_t{8}, uint64_t{1000}, KVR_PI_PATH_ID_UNSET}) {
        SCOPED_TRACE(path);
        std::vector<uint8_t> payload = stream_frame(kPeerBidi, {offset, 10, false});
        offset += 10;
        kvr_packet_in_t pi{};
        pi.pi_pkt.pkt_type = KVR_PTYPE_SHORT_HEADER;
        pi.pi_pkt.pkt_pns = KVR_PNS_APP_DATA;
        pi.pi_path_id = path;
        pi.pos = pi.decode_payload = payload.data();
        pi.last = payload.data() + payload.size();
        ASSERT_EQ(kvr_process_frames(env.conn, &pi), 0);
    }
    kvr_stream_t *s = env.find(kPeerBidi);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->paths_info[0].path_pkt_recv_count, 1u);
    EXPECT_EQ(s->paths_info[0].path_recv_bytes, 10u);
    EXPECT_EQ(s->paths_info[7].path_pkt_recv_count, 1u);
    EXPECT_EQ(s->paths_info[7].path_id, 7u);
    for (int i = 1; i < 7; i++) {
        EXPECT_EQ(s->paths_info[i].path_pkt_recv_count, 0u) << i;
    }
    EXPECT_EQ(s->stream_max_recv_offset, offset) << "every frame was taken";
}

}  // namespace
