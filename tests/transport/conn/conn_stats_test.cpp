// A connection's diagnostic texts (state and flag names, frame-type names,
// address and transport-state texts) and its statistics record.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

#include "src/transport/conn/kvr_conn.h"
#include "src/transport/fec/kvr_fec.h"
#include "src/transport/multipath/kvr_multipath.h"
#include "src/transport/recv/kvr_recv_record.h"
#include "src/transport/recovery/kvr_send_ctl.h"
#include "tests/transport/conn/conn_test_env.h"

namespace {

// A further path linked into a real connection; the connection destroys it,
// with its send controller, along with its own.
kvr_path_ctx_t *add_path(kvr_connection_t *conn, uint64_t id, kvr_path_state_t state,
                         kvr_app_path_status_t status = KVR_APP_PATH_STATUS_AVAILABLE, bool with_ctl = true) {
    // Taken from the connection's pool and zeroed, so counters a test does not set read as 0 and
    // nothing here has to be freed.
    auto *p = static_cast<kvr_path_ctx_t *>(kvr_pcalloc(conn->conn_pool, sizeof(kvr_path_ctx_t)));
    p->path_id = id;
    p->parent_conn = conn;
    p->path_state = state;
    p->app_path_status = status;
    p->path_create_time = conn->conn_create_time;
    // A zeroed list head is not an empty list; each must be linked to itself before the connection
    // walks or destroys the path.
    for (kvr_list_head_t &b : p->path_schedule_buf) {
        kvr_init_list_head(&b);
    }
    kvr_init_list_head(&p->path_reinj_tmp_buf);
    // Without a controller path_send_ctl stays null, the case that the sums and texts have to get
    // past.
    if (with_ctl) {
        p->path_send_ctl = kvr_send_ctl_create(p);
    }
    // Added at the tail, so paths are reported in the order they were added, after the initial
    // path.
    kvr_list_add_tail(&p->path_list, &conn->conn_paths_list);
    return p;
}

// A congestion controller whose window and rates are what the test stores.
struct fake_cc_state {
    uint64_t cwnd;
    uint32_t bw;
    uint32_t pacing;
};
// The callbacks receive ctl_cong as a bare pointer, so it must point to a fake_cc_state whenever
// one of the tables below is installed.
fake_cc_state *fake_of(void *cong) { return static_cast<fake_cc_state *>(cong); }
// With the rate callbacks left null, bandwidth and pacing have to be worked out from the window
// and the smoothed RTT.
const kvr_cong_ctrl_callback_t kWindowOnlyCc = [] {
    kvr_cong_ctrl_callback_t cb{};
    cb.kvr_cong_ctl_get_cwnd = [](void *c) { return fake_of(c)->cwnd; };
    return cb;
}();
// Starts as a copy of kWindowOnlyCc, so it must stay below it: objects in one file are initialised
// in order of definition.
const kvr_cong_ctrl_callback_t kRatesCc = [] {
    kvr_cong_ctrl_callback_t cb = kWindowOnlyCc;
    cb.kvr_cong_ctl_get_bandwidth_estimate = [](void *c) { return fake_of(c)->bw; };
    cb.kvr_cong_ctl_get_pacing_rate = [](void *c) { return fake_of(c)->pacing; };
    return cb;
}();
// Stores both pointers without copying, so the state has to live until the last call that asks the
// controller for its figures.
void use_cc(kvr_send_ctl_t *ctl, const kvr_cong_ctrl_callback_t *cb, fake_cc_state *state) {
    ctl->ctl_cong_callback = cb;
    ctl->ctl_cong = state;
}

// KVR_CONN_STATE_N lies past the last state and gives an empty string instead of null, so the
// result can go straight into a log line.
TEST(ConnTexts, StateNames) {
    struct {
        kvr_conn_state_t state;
        const char *text;
    } cases[] = {
        {KVR_CONN_STATE_SERVER_INIT, "S_INIT"},
        {KVR_CONN_STATE_SERVER_HANDSHAKE_RECVD, "S_HANDSHAKE_RECVD"},
        {KVR_CONN_STATE_CLIENT_INIT, "C_INIT"},
        {KVR_CONN_STATE_CLIENT_HANDSHAKE_SENT, "C_HANDSHAKE_SENT"},
        {KVR_CONN_STATE_ESTABED, "ESTABED"},
        {KVR_CONN_STATE_CLOSED, "CLOSED"},
        {KVR_CONN_STATE_N, ""},
    };
    for (const auto &c : cases) {
        EXPECT_STREQ(kvr_conn_state_2_str(c.state), c.text) << c.state;
    }
}

// A buffer whose bytes past the written text show any overrun.
struct guarded_buf {
    // The checks read bytes[cap], the first byte past the stated capacity, so a case may use at
    // most 79.
    char bytes[80];
    guarded_buf() { std::memset(bytes, 'x', sizeof(bytes)); }
};

// A name goes in only when it, its blank and the final NUL all fit. With 10 bytes, TICKING takes 8
// and a NUL, and PING would need 5 more; WAIT_WAKEUP alone needs 13, and PING after it is not
// tried although 6 would do.
TEST(ConnTexts, FlagNamesStopBeforeTheFirstThatDoesNotFit) {
    struct {
        kvr_conn_flag_t flags;
        size_t cap;
        const char *text;
    } cases[] = {
        {KVR_CONN_FLAG_WAIT_WAKEUP | KVR_CONN_FLAG_HANDSHAKE_COMPLETED, 64, "WAIT_WAKEUP HSK_DONE "},
        {KVR_CONN_FLAG_0RTT_REJ | KVR_CONN_FLAG_RETRY_SENT, 64, "0RTT_REJECT RETRY_PACKET_SENT "},
        {KVR_CONN_FLAG_TLS_CH, 64, ""},  // shift 27 has no name
        {KVR_CONN_FLAG_TLS_CH | KVR_CONN_FLAG_TLS_HSK_COMPLETED, 64, "TLS_HSK_CMPTD "},
        {0, 64, ""},
        {KVR_CONN_FLAG_TICKING, 9, "TICKING "},   // name, blank and NUL fill it exactly
        {KVR_CONN_FLAG_TICKING, 8, ""},
        {KVR_CONN_FLAG_TICKING | KVR_CONN_FLAG_PING, 10, "TICKING "},
        {KVR_CONN_FLAG_WAIT_WAKEUP | KVR_CONN_FLAG_PING, 10, ""},  // stops at the first misfit
        {KVR_CONN_FLAG_PING, 1, ""},
        {uint64_t{1} << 50, 64, ""},  // beyond the named flags
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cap);
        guarded_buf b;
        EXPECT_STREQ(kvr_conn_flag_2_str_buf(c.flags, b.bytes, c.cap), c.text);
        EXPECT_EQ(b.bytes[c.cap], 'x');
    }
    guarded_buf b;
    kvr_conn_flag_2_str_buf(KVR_CONN_FLAG_PING, b.bytes, 0);
    EXPECT_EQ(b.bytes[0], 'x');  // no room: nothing written

    // Every flag fits the engine's buffer; the text lives there.
    conn_test_env env(KVR_ENGINE_CLIENT);
    kvr_connection_t *conn = env.client(kvr_conn_settings_t{});
    ASSERT_NE(conn, nullptr);
    // Also sets bits that have no name; those are passed over without leaving a gap.
    const char *all = kvr_conn_flag_2_str(conn, ~kvr_conn_flag_t{0});
    EXPECT_EQ(all, env.engine->conn_flag_str_buf);
    // Copied because the result is the engine's shared buffer, which the next call may overwrite.
    const std::string text(all);
    EXPECT_EQ(text.rfind("WAIT_WAKEUP HSK_DONE CAN_SEND_1RTT TICKING ", 0), 0u);
    EXPECT_NE(text.find("RETRY_RECVD TLS_HSK_CMPTD "), std::string::npos);
    EXPECT_TRUE(text.ends_with("SERVER_ACCEPT RETRY_PACKET_SENT "));
    kvr_conn_destroy(conn);
}

// Same rule as for flags, in order of frame bit: with 10 bytes PING and its blank take 5, and
// STREAM would need 7 more and a NUL, 13 in all.
TEST(ConnTexts, FrameTypeNames) {
    struct {
        kvr_frame_type_bit_t bits;
        size_t cap;
        const char *text;
    } cases[] = {
        {kvr_frame_bit(KVR_FRAME_PADDING) | kvr_frame_bit(KVR_FRAME_ACK), 64, "PADDING ACK "},
        {kvr_frame_bit(KVR_FRAME_MP_NEW_CONNECTION_ID) | kvr_frame_bit(KVR_FRAME_Extension), 64,
         "MP_NEW_CONN_ID Extension "},
        {kvr_frame_bit(KVR_FRAME_SID) | kvr_frame_bit(KVR_FRAME_REPAIR_SYMBOL) |
             kvr_frame_bit(KVR_FRAME_RESET_STREAM_AT),
         64, "FEC_SID FEC_REPAIR RESET_STREAM_AT "},
        {kvr_frame_bit(KVR_FRAME_PING) | kvr_frame_bit(KVR_FRAME_STREAM), 10, "PING "},
        {kvr_frame_bit(KVR_FRAME_CRYPTO), 10, "CRYPTO "},
        {kvr_frame_bit(KVR_FRAME_HANDSHAKE_DONE), 10, ""},
        {kvr_frame_bit(KVR_FRAME_PING), 1, ""},
        {uint64_t{1} << 40, 64, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        guarded_buf b;
        EXPECT_STREQ(kvr_frame_type_2_str_buf(c.bits, b.bytes, c.cap), c.text);
        EXPECT_EQ(b.bytes[c.cap], 'x');
    }

    // All 34 names overflow the engine's 128 bytes: the text is the longest
    // run of whole names that fits.
    conn_test_env env(KVR_ENGINE_CLIENT);
    const char *all = kvr_frame_type_2_str(env.engine, ~kvr_frame_type_bit_t{0});
    EXPECT_EQ(all, env.engine->frame_type_buf);
    const std::string text(all);
    EXPECT_LT(text.size(), sizeof(env.engine->frame_type_buf));
    EXPECT_EQ(text.rfind("PADDING PING ACK RESET_STREAM STOP_SENDING CRYPTO NEW_TOKEN STREAM ", 0), 0u);
    EXPECT_TRUE(text.ends_with(" MAX_STREAMS DATA_BLOCKED ")) << text;  // STREAM_DATA_BLOCKED would pass 127
}

TEST(ConnTexts, AddressTextNeedsBothAddressesAndIds) {
    conn_test_env env(KVR_ENGINE_CLIENT);
    kvr_connection_t *conn = env.client(kvr_conn_settings_t{});
    ASSERT_NE(conn, nullptr);
    EXPECT_STREQ(kvr_conn_addr_str(conn), "addr or cid not avail");
    // The placeholder is not stored as the address text, so a later call still builds the real one
    // once both addresses are known.
    EXPECT_EQ(conn->addr_str_len, 0u);

    const sockaddr_in local = conn_test_env::v4("192.168.1.5", 50000);
    const sockaddr_in6 peer = conn_test_env::v6("2001:db8::7", 443);
    ASSERT_EQ(kvr_conn_set_local_addr(conn, reinterpret_cast<const sockaddr *>(&local), sizeof(local)), 0);
    EXPECT_STREQ(kvr_conn_addr_str(conn), "addr or cid not avail");  // still no peer
    ASSERT_EQ(kvr_conn_set_peer_addr(conn, reinterpret_cast<const sockaddr *>(&peer), sizeof(peer)), 0);
    const char *text = kvr_conn_addr_str(conn);
    // Each half is address, port and connection ID: the local end with the source ID, then the
    // peer with the destination ID.
    EXPECT_STREQ(text, "l-192.168.1.5-50000-c1c2c3c4c5c6c7c8 p-2001:db8::7-443-d1d2d3d4d5d6d7d8");
    // The text lives in the connection, so a pointer kept by a caller may see it change and dies
    // with the connection.
    EXPECT_EQ(text, conn->addr_str);
    EXPECT_EQ(conn->addr_str_len, std::strlen(text));

    // A new peer address is seen in the next text.
    const sockaddr_in moved = conn_test_env::v4("10.1.1.1", 7);
    ASSERT_EQ(kvr_conn_set_peer_addr(conn, reinterpret_cast<const sockaddr *>(&moved), sizeof(moved)), 0);
    EXPECT_STREQ(kvr_conn_addr_str(conn), "l-192.168.1.5-50000-c1c2c3c4c5c6c7c8 p-10.1.1.1-7-d1d2d3d4d5d6d7d8");

    // The engine's scratch texts of single addresses.
    EXPECT_STREQ(kvr_local_addr_str(env.engine, nullptr, 0), "");
    EXPECT_STREQ(kvr_peer_addr_str(env.engine, reinterpret_cast<const sockaddr *>(&local), 0), "");
    EXPECT_EQ(kvr_peer_addr_str(env.engine, reinterpret_cast<const sockaddr *>(&peer), sizeof(peer)),
              env.engine->peer_addr_str);
    EXPECT_STREQ(env.engine->peer_addr_str, "2001:db8::7");
    EXPECT_STREQ(kvr_local_addr_str(env.engine, reinterpret_cast<const sockaddr *>(&local), sizeof(local)),
                 "192.168.1.5");
    // A family claiming IPv6 in fewer bytes than its address is not read.
    EXPECT_STREQ(kvr_local_addr_str(env.engine, reinterpret_cast<const sockaddr *>(&peer), sizeof(local)), "");
    kvr_conn_destroy(conn);
}

TEST(ConnTexts, TransportStateWithoutAReportablePathIsEmpty) {
    conn_test_env env(KVR_ENGINE_CLIENT);
    kvr_connection_t *conn = env.client(kvr_conn_settings_t{});
    ASSERT_NE(conn, nullptr);
    // Only ACTIVE paths are reported.
    conn->conn_initial_path->path_state = KVR_PATH_STATE_VALIDATING;
    for (const size_t cap : {size_t{1}, size_t{10}, size_t{64}}) {
        // The buffer starts full of x, so reading an empty string shows that the call wrote the
        // NUL itself.
        guarded_buf b;
        kvr_conn_encode_transport_state(conn, b.bytes, cap);
        EXPECT_STREQ(b.bytes, "");
        EXPECT_EQ(b.bytes[cap], 'x');
    }
    guarded_buf b;
    kvr_conn_encode_transport_state(conn, b.bytes, 0);
    EXPECT_EQ(b.bytes[0], 'x');
    conn->conn_initial_path->path_state = KVR_PATH_STATE_CLOSED;
    kvr_conn_encode_transport_state(conn, b.bytes, 10);
    EXPECT_STREQ(b.bytes, "");
    kvr_conn_destroy(conn);
}

TEST(ConnTexts, TransportStateFiguresOfEveryActivePath) {
    conn_test_env env(KVR_ENGINE_CLIENT);
    kvr_connection_t *conn = env.client(kvr_conn_settings_t{});
    ASSERT_NE(conn, nullptr);
    // Path 0: no rate of its own, so bandwidth is cwnd / srtt and pacing 1.2
    // times that (not in slow start).
    kvr_path_ctx_t *p0 = conn->conn_initial_path;
    // Window 102400 / 1024 = 100. Bandwidth is 102400 bytes per 50 ms, or 2048000 a second, shown
    // as 2000 after dividing by 1024; pacing at 1.2 times that is 2400.
    fake_cc_state cc0{102400, 0, 0};
    use_cc(p0->path_send_ctl, &kWindowOnlyCc, &cc0);
    p0->path_send_ctl->ctl_bytes_in_flight = 20480 + 1023;  // rounds down
    p0->path_send_ctl->ctl_srtt = 50000;
    p0->path_schedule_bytes = 3072;
    // Path 1: the controller's own rates.
    kvr_path_ctx_t *p1 = add_path(conn, 1, KVR_PATH_STATE_ACTIVE);
    ASSERT_NE(p1->path_send_ctl, nullptr);
    // These rates are used as given, again divided by 1024: 1048576 becomes 1024 and 524288
    // becomes 512. They differ from window over RTT, so a mix-up shows.
    fake_cc_state cc1{65536, 1048576, 524288};
    use_cc(p1->path_send_ctl, &kRatesCc, &cc1);
    // Microseconds are cut to whole milliseconds, so 12999 gives 12.
    p1->path_send_ctl->ctl_srtt = 12999;
    // Only ACTIVE paths are reported; one without a send controller shows
    // just its scheduled bytes.
    add_path(conn, 2, KVR_PATH_STATE_VALIDATING)->path_schedule_bytes = 9999;
    add_path(conn, 3, KVR_PATH_STATE_ACTIVE, KVR_APP_PATH_STATUS_AVAILABLE, false)->path_schedule_bytes = 2048;

    // A group is path ID, window, bytes in flight, scheduled bytes, bandwidth, pacing rate and
    // smoothed RTT. Path 2 is missing because it is still validating; path 3 has 2048 / 1024 = 2
    // and zeros.
    const char *whole = "(0,100,20,3,2000,2400,50),(1,64,0,0,1024,512,12),(3,0,0,2,0,0,0)";
    struct {
        size_t cap;
        const char *text;
    } cases[] = {
        {sizeof(guarded_buf) - 1, whole},
        {std::strlen(whole) + 2, whole},
        // Cut inside the second group: its text ends at the last comma written.
        {40, "(0,100,20,3,2000,2400,50),(1,64,0,0"},
        {10, "(0,100"},
    };
    // For a capacity of 40, 39 characters fit: the first group and its comma take 26, and 13 more
    // end in (1,64,0,0,102. Cutting at the last comma drops the half-written 1024, so no false
    // number remains. With 10, (0,100,20 loses its 20 as well, since nothing shows that it was
    // complete.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cap);
        guarded_buf b;
        kvr_conn_encode_transport_state(conn, b.bytes, c.cap);
        EXPECT_STREQ(b.bytes, c.text);
        EXPECT_EQ(b.bytes[c.cap], 'x');
    }
    kvr_conn_destroy(conn);
}

// ---------------------------------------------------------------------------
// Statistics

TEST(ConnStats, FreshConnection) {
    conn_test_env env(KVR_ENGINE_CLIENT);
    kvr_conn_settings_t s{};
    // The first four characters become one big-endian number in the info text: 0x41424344 is
    // 1094861636.
    std::strcpy(s.conn_option_str, "ABCD");
    s.spurious_loss_detect_on = 1;
    kvr_connection_t *conn = env.client(s);
    ASSERT_NE(conn, nullptr);
    kvr_conn_stats_t st{};
    kvr_conn_get_stats_internal(conn, &st);
    EXPECT_STREQ(st.alpn, "-1");  // no TLS instance
    EXPECT_STREQ(st.ack_info, "#0-0#0-0#0-0#v0429");
    EXPECT_EQ(st.early_data_flag, KVR_0RTT_NONE);
    EXPECT_EQ(st.mp_state, 0);
    EXPECT_EQ(st.spurious_loss_detect_on, 1);
    EXPECT_EQ(st.enable_fec, 0);
    EXPECT_STREQ(st.extern_conn_info, "{\"fec\": \"\",\"common\": \"0,0,0,0,0\",}");
    const std::string info(st.conn_info);
    // Multipath summary (local version 10 in hex), path counts, the first
    // connection option, and no trailing comma.
    EXPECT_EQ(info.rfind("0/0/0/a/0,1,1,1,", 0), 0u) << info;
    EXPECT_NE(info.find(",i1094861636,"), std::string::npos) << info;
    EXPECT_NE(info.back(), ',');
    // The smoothed RTT starts at the initial 250 ms.
    EXPECT_TRUE(info.ends_with("0-2,0-2,0-0,0-0,0-0,0-250,0-0,0-0,0-0,0-0,0-0,0-0,0-0,0-0,0-0,0-0,0-0,0-0")) << info;
    // The info text above shows the 250 ms starting value, but the record's own field waits for a
    // real sample.
    EXPECT_EQ(st.srtt, 0u);  // no RTT sample yet
    EXPECT_EQ(st.min_rtt, 0u);
    // Path 0 comes with its send controller, so nothing is missing to sum.
    EXPECT_FALSE(env.logged("|path_send_ctl NULL|path0|"));
    kvr_conn_destroy(conn);
}

TEST(ConnStats, AckRangesHighestFirst) {
    struct {
        std::vector<uint64_t> received;
        const char *text;
    } cases[] = {
        {{}, "#0-0#0-0#0-0#v0429"},
        {{4}, "#4-4#0-0#0-0#v0429"},
        {{1, 2, 3, 5, 9, 10}, "#10-9#5-5#3-1#v0429"},
        {{0, 2, 4, 6, 8}, "#8-8#6-6#4-4#v0429"},  // only the first three ranges
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        conn_test_env env(KVR_ENGINE_CLIENT);
        kvr_connection_t *conn = env.client(kvr_conn_settings_t{});
        ASSERT_NE(conn, nullptr);
        kvr_recv_record_t *rr = &kvr_get_pn_ctl(conn, nullptr)->ctl_recv_record[KVR_PNS_APP_DATA];
        // Packets joined without a gap form one range, printed as highest-lowest: 1, 2, 3, 5, 9,
        // 10 gives 10-9, 5-5 and 3-1. A missing range prints as 0-0, the same text as a range
        // holding just packet 0.
        for (const uint64_t pn : c.received) {
            kvr_recv_record_add(rr, pn);
        }
        // Other spaces do not count.
        kvr_recv_record_add(&kvr_get_pn_ctl(conn, nullptr)->ctl_recv_record[KVR_PNS_INIT], 77);
        kvr_conn_stats_t st{};
        kvr_conn_get_stats_internal(conn, &st);
        EXPECT_STREQ(st.ack_info, c.text);
        kvr_conn_destroy(conn);
    }
}

TEST(ConnStats, FlagsAndCountersReachTheRecord) {
    struct {
        kvr_conn_flag_t flags;
        kvr_0rtt_flag_t early;
    } zero_rtt[] = {
        {0, KVR_0RTT_NONE},
        {KVR_CONN_FLAG_HAS_0RTT, KVR_0RTT_NONE},
        {KVR_CONN_FLAG_HAS_0RTT | KVR_CONN_FLAG_0RTT_OK, KVR_0RTT_ACCEPT},
        {KVR_CONN_FLAG_HAS_0RTT | KVR_CONN_FLAG_0RTT_REJ, KVR_0RTT_REJECT},
        {KVR_CONN_FLAG_0RTT_OK, KVR_0RTT_NONE},  // not attempted
    };
    conn_test_env env(KVR_ENGINE_CLIENT);
    kvr_connection_t *conn = env.client(kvr_conn_settings_t{});
    ASSERT_NE(conn, nullptr);
    for (const auto &c : zero_rtt) {
        // Replaces all flags, so nothing from the row before remains and one connection can serve
        // every row.
        conn->conn_flag = c.flags;
        kvr_conn_stats_t st{};
        kvr_conn_get_stats_internal(conn, &st);
        EXPECT_EQ(st.early_data_flag, c.early) << c.flags;
    }

    // One created path gives 0. With more than one created, a single validated path gives 2 and
    // two validated paths give 1.
    struct {
        uint32_t created;
        uint32_t validated;
        int mp_state;
    } mp[] = {{1, 1, 0}, {2, 1, 2}, {3, 2, 1}};
    for (const auto &c : mp) {
        conn->create_path_count = c.created;
        conn->validated_path_count = c.validated;
        kvr_conn_stats_t st{};
        kvr_conn_get_stats_internal(conn, &st);
        EXPECT_EQ(st.mp_state, c.mp_state) << c.created << "/" << c.validated;
    }

    // Wider than 32 bits on purpose: the record keeps just the low part, 0x00000007.
    conn->conn_err = 0x100000007ull;
    conn->max_acked_po_size = 1350;
    // Reported twice: unchanged as 4000 in avg_close_time, and divided by 1000, as 4, in the
    // second field of the common text.
    conn->conn_avg_close_delay = 4000;
    conn->burst_loss_cnt = 3;
    // The scheme alone turns enable_fec on; no FEC control is attached here, so the fec text stays
    // empty.
    conn->conn_settings.fec_params.fec_encoder_scheme = KVR_XOR_CODE;
    kvr_conn_stats_t st{};
    kvr_conn_get_stats_internal(conn, &st);
    EXPECT_EQ(st.conn_err, 7);
    EXPECT_EQ(st.max_acked_mtu, 1350u);
    EXPECT_EQ(st.avg_close_time, 4000u);
    EXPECT_EQ(st.enable_fec, 1);
    EXPECT_STREQ(st.extern_conn_info, "{\"fec\": \"\",\"common\": \"0,4,0,0,3\",}");
    kvr_conn_destroy(conn);
}

TEST(ConnStats, LongConnectionInfoIsCutAtAComma) {
    conn_test_env env(KVR_ENGINE_CLIENT);
    kvr_connection_t *conn = env.client(kvr_conn_settings_t{});
    ASSERT_NE(conn, nullptr);
    // Every ring slot gets its widest printed value, so the history of both directions cannot fit
    // into conn_info.
    for (auto *ps : {&conn->rcv_pkt_stats, &conn->snd_pkt_stats}) {
        for (int i = 0; i < KVR_PKT_STATS_RING; i++) {
            ps->pkt_types[i] = UINT32_MAX;
            ps->pkt_size[i] = UINT32_MAX;
            ps->pkt_udp_size[i] = UINT32_MAX;
            ps->pkt_frames[i] = UINT64_MAX;
            ps->pkt_pn[i] = UINT64_MAX;
            ps->pkt_timestamp[i] = UINT64_MAX;
            ps->pkt_err[i] = INT_MIN;
        }
    }
    kvr_conn_stats_t st;
    // conn_info starts as x and not as zeros, so a terminator found there must have been written
    // by the call. The fields before it are zeroed as in the other tests.
    std::memset(&st, 'x', sizeof(st));
    std::memset(&st, 0, offsetof(kvr_conn_stats_t, conn_info));
    kvr_conn_get_stats_internal(conn, &st);
    // strnlen stops at the array's end, so a missing NUL fails the next assertion instead of
    // reading on.
    const std::string info(st.conn_info, strnlen(st.conn_info, sizeof(st.conn_info)));
    ASSERT_LT(info.size(), sizeof(st.conn_info));
    EXPECT_GT(info.size(), 300u);
    EXPECT_NE(info.back(), ',');
    // The cut falls where a comma was: what remains is whole fields.
    EXPECT_TRUE(info.ends_with("18446744073709551615") || info.ends_with("4294967295") ||
                info.ends_with("ffffffffffffffff") || info.ends_with("-2147483648"))
        << info;
    EXPECT_EQ(st.conn_info[sizeof(st.conn_info) - 1], '\0');
    kvr_conn_destroy(conn);
}

// Two paths with a send controller and one without, with known counters.
struct two_path_conn {
    // Members are initialised in the order written: env, then the connection made from it, then
    // the paths added to that connection. Reordering them would use a pointer before it is set.
    conn_test_env env{KVR_ENGINE_CLIENT};
    kvr_connection_t *conn = env.client(kvr_conn_settings_t{});
    kvr_path_ctx_t *p0 = conn->conn_initial_path;
    kvr_path_ctx_t *p1 = add_path(conn, 1, KVR_PATH_STATE_ACTIVE, KVR_APP_PATH_STATUS_STANDBY);
    kvr_path_ctx_t *bare = add_path(conn, 2, KVR_PATH_STATE_ACTIVE, KVR_APP_PATH_STATUS_AVAILABLE, false);

    two_path_conn() {
        struct counters {
            uint32_t send, lost, tlp, spurious, recv, lost_dgram, inflight, rebind, rebind_valid;
        };
        // Writes through path_send_ctl, so it serves p0 and p1 but not bare. The values differ
        // between the two paths, so a sum such as 10 + 100 cannot be mistaken for either path's
        // own count.
        const auto set = [](kvr_path_ctx_t *p, const counters &c) {
            kvr_send_ctl_t *ctl = p->path_send_ctl;
            ctl->ctl_send_count = c.send;
            ctl->ctl_lost_count = c.lost;
            ctl->ctl_tlp_count = c.tlp;
            ctl->ctl_spurious_loss_count = c.spurious;
            ctl->ctl_recv_count = c.recv;
            ctl->ctl_lost_dgram_cnt = c.lost_dgram;
            ctl->ctl_bytes_in_flight = c.inflight;
            p->rebinding_count = c.rebind;
            p->rebinding_valid = c.rebind_valid;
        };
        set(p0, {10, 2, 1, 1, 20, 3, 1000, 1, 1});
        set(p1, {100, 20, 10, 5, 200, 30, 5000, 2, 1});
        bare->rebinding_count = 50;  // not summed: the path has no send controller
        bare->rebinding_valid = 50;
    }
    // The body runs before the members are destroyed, so the connection goes while its engine
    // still exists.
    ~two_path_conn() { kvr_conn_destroy(conn); }
};

TEST(ConnStats, SumsOverPathsWithASendController) {
    two_path_conn c;
    kvr_conn_stats_t st{};
    kvr_conn_get_stats_internal(c.conn, &st);
    EXPECT_EQ(st.send_count, 110u);
    EXPECT_EQ(st.lost_count, 22u);
    EXPECT_EQ(st.tlp_count, 11u);
    EXPECT_EQ(st.spurious_loss_count, 6u);
    EXPECT_EQ(st.recv_count, 220u);
    EXPECT_EQ(st.lost_dgram_count, 33u);
    EXPECT_EQ(st.inflight_bytes, 6000u);
    // 1 + 2 rebindings and 1 + 1 valid ones; the 50 on the path without a controller would show at
    // once if it were added.
    EXPECT_EQ(st.total_rebind_count, 3);
    EXPECT_EQ(st.total_rebind_valid, 2);
    EXPECT_TRUE(c.env.logged("|path_send_ctl NULL|path2|"));
    EXPECT_FALSE(c.env.logged("|path_send_ctl NULL|path1|"));
}

TEST(ConnStats, RttOfTheInitialPathOnceSampled) {
    struct {
        kvr_usec_t first_sample;
        kvr_usec_t srtt, min_rtt;
    } cases[] = {
        {0, 0, 0},  // the estimator's figures are not reported before a sample
        {1, 30000, 21000},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.first_sample);
        two_path_conn c;
        kvr_send_ctl_t *ctl = c.p0->path_send_ctl;
        ctl->ctl_srtt = 30000;
        // Before a sample the minimum holds a marker value, which must not reach the record as if
        // it were a time.
        ctl->ctl_minrtt = t.first_sample != 0 ? 21000 : KVR_SEND_CTL_MINRTT_NONE;
        ctl->ctl_first_rtt_sample_time = t.first_sample;
        // Another path's sample does not stand in for the initial path's.
        c.p1->path_send_ctl->ctl_srtt = 90000;
        c.p1->path_send_ctl->ctl_minrtt = 80000;
        c.p1->path_send_ctl->ctl_first_rtt_sample_time = 5;
        kvr_conn_stats_t st{};
        kvr_conn_get_stats_internal(c.conn, &st);
        EXPECT_EQ(st.srtt, t.srtt);
        EXPECT_EQ(st.min_rtt, t.min_rtt);
    }
}

// Path 2 is active but has no controller, and path 3 is still validating, so both are left out; a
// closing path is still counted.
TEST(ConnStats, PathsInfoTakesPathsPastValidationWithASendController) {
    two_path_conn c;
    kvr_path_ctx_t *validating = add_path(c.conn, 3, KVR_PATH_STATE_VALIDATING);
    kvr_path_ctx_t *closing = add_path(c.conn, 4, KVR_PATH_STATE_CLOSING, KVR_APP_PATH_STATUS_STANDBY);
    const auto app_bytes = [](kvr_path_ctx_t *p, uint64_t send, uint64_t recv) {
        p->path_send_ctl->ctl_app_bytes_send = send;
        p->path_send_ctl->ctl_app_bytes_recv = recv;
        p->path_send_ctl->ctl_bytes_send = send * 7;  // whole packets: not application bytes
    };
    app_bytes(c.p0, 1000, 2000);
    app_bytes(c.p1, 100, 200);
    app_bytes(validating, 5, 5);
    app_bytes(closing, 10, 20);

    kvr_conn_stats_t st{};
    kvr_conn_get_stats_internal(c.conn, &st);
    struct {
        uint64_t id;
        uint8_t status;
        uint32_t send, recv;
        uint64_t bytes_send, bytes_recv;
    } want[] = {
        {0, KVR_APP_PATH_STATUS_AVAILABLE, 10, 20, 1000, 2000},
        {1, KVR_APP_PATH_STATUS_STANDBY, 100, 200, 100, 200},
        {4, KVR_APP_PATH_STATUS_STANDBY, 0, 0, 10, 20},
    };
    for (size_t i = 0; i < std::size(want); i++) {
        SCOPED_TRACE(i);
        const kvr_path_info_t &r = st.paths_info[i];
        EXPECT_EQ(r.path_id, want[i].id);
        EXPECT_EQ(r.app_path_status, want[i].status);
        EXPECT_EQ(r.pkt_send_cnt, want[i].send);
        EXPECT_EQ(r.pkt_recv_cnt, want[i].recv);
        EXPECT_EQ(r.path_bytes_send, want[i].bytes_send);
        EXPECT_EQ(r.path_bytes_recv, want[i].bytes_recv);
    }
    // An unused entry keeps the caller's value, here 0, which looks like path 0; a caller that has
    // to tell them apart must mark the entries beforehand.
    EXPECT_EQ(st.paths_info[3].path_id, 0u);  // untouched
    // 3000 + 300 + 30. Standby covers paths 1 and 4, 300 + 30, and the validating path's 10 bytes
    // are in neither total.
    EXPECT_EQ(st.total_app_bytes, 3330u);
    EXPECT_EQ(st.standby_path_app_bytes, 330u);
}

TEST(ConnStats, PerPathGroupInConnectionInfo) {
    two_path_conn c;
    kvr_send_ctl_t *ctl = c.p1->path_send_ctl;
    // Of the two flags, the socket error alone is printed, as 1-1; path 0 has just the other flag
    // and prints 0-0.
    c.p1->path_flag = KVR_PATH_FLAG_SOCKET_ERROR | KVR_PATH_FLAG_SEND_STATUS;
    // Creation and destruction are printed as whole milliseconds since the connection was created:
    // 3999 gives 3 and 12000 gives 12. A path not destroyed prints 0.
    c.p1->path_create_time = c.conn->conn_create_time + 3999;
    c.p1->path_destroy_time = c.conn->conn_create_time + 12000;
    ctl->ctl_srtt = 42999;
    ctl->ctl_bytes_send = 5000;
    ctl->ctl_bytes_recv = 6000;
    ctl->ctl_app_bytes_send = 1;  // the group shows whole packets' bytes
    ctl->ctl_dgram_send_count = 11;
    ctl->ctl_dgram_recv_count = 12;
    ctl->ctl_reinj_dgram_send_count = 13;
    ctl->ctl_reinj_dgram_recv_count = 14;
    c.p0->path_flag = KVR_PATH_FLAG_SEND_STATUS;  // other flag bits do not count
    c.p0->path_send_ctl->ctl_srtt = 7000;

    kvr_conn_stats_t st{};
    kvr_conn_get_stats_internal(c.conn, &st);
    const std::string info(st.conn_info);
    // State, status, socket error, created, destroyed, srtt ms, bytes sent and
    // received, packets sent, received, lost, probes, datagrams sent and
    // received, reinjected datagrams sent and received, rebindings, valid ones.
    const std::string g0 = "0-2,0-2,0-0,0-0,0-0,0-7,0-0,0-0,0-10,0-20,0-2,0-1,0-0,0-0,0-0,0-0,0-1,0-1,";
    const std::string g1 = "1-2,1-1,1-1,1-3,1-12,1-42,1-5000,1-6000,1-100,1-200,1-20,1-10,1-11,1-12,1-13,1-14,1-2,1-1,";
    // The path without a send controller has no controller figures.
    const std::string g2 = "2-2,2-2,2-0,2-0,2-0,2-0,2-0,2-0,2-0,2-0,2-0,2-0,2-0,2-0,2-0,2-0,2-50,2-50";
    EXPECT_TRUE(info.ends_with(g0 + g1 + g2)) << info;
}

TEST(ConnStats, FecFiguresNeedAnFecControl) {
    conn_test_env env(KVR_ENGINE_CLIENT);
    kvr_connection_t *conn = env.client(kvr_conn_settings_t{});
    ASSERT_NE(conn, nullptr);
    conn->conn_settings.enable_encode_fec = 1;
    conn->conn_settings.fec_params.fec_encoder_scheme = KVR_XOR_CODE;
    conn->conn_settings.fec_params.fec_decoder_scheme = KVR_REED_SOLOMON_CODE;
    conn->fec_neg_fail_reason = 6;
    // Owned by the test and zeroed; the connection just borrows it through fec_ctl.
    auto fec = std::make_unique<kvr_fec_ctl_t>();
    // This total goes into send_fec_cnt and not into the text, which shows the other counters in
    // its own order: 5, 4, 3, 2, 9, then the failure reason 6 and the 7 sent ahead.
    fec->fec_send_repair_num_total = 21;
    fec->fec_processed_blk_num = 5;
    fec->fec_recover_pkt_cnt = 4;
    fec->fec_recover_failed_cnt = 3;
    fec->fec_flush_blk_cnt = 2;
    fec->fec_recv_repair_num_total = 9;
    fec->fec_send_ahead = 7;
    fec->fec_enable_stream_num = -1;

    struct {
        bool with_ctl;
        kvr_msec_t recv_delay, opt_time;
        uint32_t send_fec, recovered;
        const char *text;
    } cases[] = {
        {false, 15, 16, 0, 0, "{\"fec\": \"\",\"common\": \"0,0,0,0,0\",}"},
        {true, 15, 16, 21, 4, "{\"fec\": \"1,0,5,4,3,2,9,6,7,XOR,Reed-Solomon,-1,15,16\",\"common\": \"0,0,0,0,0\",}"},
        // Past 63 characters the part is cut at its last comma.
        {true, UINT64_MAX, UINT64_MAX, 21, 4,
         "{\"fec\": \"1,0,5,4,3,2,9,6,7,XOR,Reed-Solomon,-1,18446744073709551615\",\"common\": \"0,0,0,0,0\",}"},
    };
    // Trace of the last row: up to the -1 and its comma the text has 38 characters, and the first
    // 20-digit number ends at 58. After its comma just 4 digits of the second would fit within 63,
    // so the cut removes that number whole.
    for (const auto &t : cases) {
        SCOPED_TRACE(t.text);
        fec->conn_avg_recv_delay = t.recv_delay;
        fec->fec_avg_opt_time = t.opt_time;
        // Without a control, the settings alone give an empty text and zero counts, even with both
        // schemes chosen.
        conn->fec_ctl = t.with_ctl ? fec.get() : nullptr;
        kvr_conn_stats_t st{};
        kvr_conn_get_stats_internal(conn, &st);
        EXPECT_EQ(st.send_fec_cnt, t.send_fec);
        EXPECT_EQ(st.fec_recover_pkt_cnt, t.recovered);
        EXPECT_STREQ(st.extern_conn_info, t.text);
    }
    // Detached before the connection goes, because the unique_ptr frees this memory and the
    // connection must not touch or free it too.
    conn->fec_ctl = nullptr;
    kvr_conn_destroy(conn);
}

}  // namespace
