// A connection's diagnostic texts (state and flag names, frame-type names,
// address and transport-state texts) and its statistics record.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <string_view>

#include "src/transport/kvr_conn.h"
#include "src/transport/kvr_multipath.h"
#include "src/transport/kvr_recv_record.h"
#include "tests/transport/conn_test_env.h"

namespace {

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
    // Larger than the greatest capacity used below, 64, so the byte just past the allowed room can
    // be inspected without leaving the array.
    char bytes[80];
    guarded_buf() { std::memset(bytes, 'x', sizeof(bytes)); }
};

// Each name is written with a blank after it, and the capacity also has to hold the terminator:
// "TICKING " takes 8 + 1 = 9 bytes. With PING added and room for 10, the second name no longer
// fits and the text ends after the first. An unnamed flag adds nothing, not even a blank.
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
        // The capacity is the number of bytes the function may touch, so the first one beyond it
        // must still hold the fill.
        EXPECT_EQ(b.bytes[c.cap], 'x');
    }
    guarded_buf b;
    kvr_conn_flag_2_str_buf(KVR_CONN_FLAG_PING, b.bytes, 0);
    EXPECT_EQ(b.bytes[0], 'x');  // no room: nothing written

    // Every flag fits the engine's buffer; the text lives there.
    conn_test_env env(KVR_ENGINE_CLIENT);
    kvr_connection_t *conn = env.client(kvr_conn_settings_t{});
    ASSERT_NE(conn, nullptr);
    const char *all = kvr_conn_flag_2_str(conn, ~kvr_conn_flag_t{0});
    // The text sits in a buffer that belongs to the engine, not to the connection, so another call
    // on the same engine can replace it. Keep a copy, as the next line does, if it has to last.
    EXPECT_EQ(all, env.engine->conn_flag_str_buf);
    const std::string text(all);
    // Searching backwards from position 0 can match only at the start, so this checks the prefix.
    EXPECT_EQ(text.rfind("WAIT_WAKEUP HSK_DONE CAN_SEND_1RTT TICKING ", 0), 0u);
    EXPECT_NE(text.find("RETRY_RECVD TLS_HSK_CMPTD "), std::string::npos);
    EXPECT_TRUE(text.ends_with("SERVER_ACCEPT RETRY_PACKET_SENT "));
    kvr_conn_destroy(conn);
}

// Same rules as for the flag names: bit order, a blank after each name, and a stop at the first
// misfit. "PING " and "STREAM " need 12 bytes plus the terminator, so a capacity of 10 leaves just
// the first. Some texts are not the enum's names, such as FEC_SID for KVR_FRAME_SID.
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
    // Strictly less, because the terminator needs a byte of the buffer too.
    EXPECT_LT(text.size(), sizeof(env.engine->frame_type_buf));
    EXPECT_EQ(text.rfind("PADDING PING ACK RESET_STREAM STOP_SENDING CRYPTO NEW_TOKEN STREAM ", 0), 0u);
    EXPECT_TRUE(text.ends_with(" MAX_STREAMS DATA_BLOCKED ")) << text;  // STREAM_DATA_BLOCKED would pass 127
}

TEST(ConnTexts, AddressTextNeedsBothAddressesAndIds) {
    conn_test_env env(KVR_ENGINE_CLIENT);
    kvr_connection_t *conn = env.client(kvr_conn_settings_t{});
    ASSERT_NE(conn, nullptr);
    EXPECT_STREQ(kvr_conn_addr_str(conn), "addr or cid not avail");
    // The placeholder must not count as a finished text: with the length still 0, later calls
    // build the real one once the addresses are known.
    EXPECT_EQ(conn->addr_str_len, 0u);

    // One side is IPv4 and the other IPv6, so each address has to be formatted by its own family.
    const sockaddr_in local = conn_test_env::v4("192.168.1.5", 50000);
    const sockaddr_in6 peer = conn_test_env::v6("2001:db8::7", 443);
    ASSERT_EQ(kvr_conn_set_local_addr(conn, reinterpret_cast<const sockaddr *>(&local), sizeof(local)), 0);
    EXPECT_STREQ(kvr_conn_addr_str(conn), "addr or cid not avail");  // still no peer
    ASSERT_EQ(kvr_conn_set_peer_addr(conn, reinterpret_cast<const sockaddr *>(&peer), sizeof(peer)), 0);
    const char *text = kvr_conn_addr_str(conn);
    // Each half holds address, port and connection ID, joined by hyphens. The IPv6 address is in
    // its short form.
    EXPECT_STREQ(text, "l-192.168.1.5-50000-c1c2c3c4c5c6c7c8 p-2001:db8::7-443-d1d2d3d4d5d6d7d8");
    EXPECT_EQ(text, conn->addr_str);
    EXPECT_EQ(conn->addr_str_len, std::strlen(text));

    // A new peer address is seen in the next text.
    const sockaddr_in moved = conn_test_env::v4("10.1.1.1", 7);
    // The connection keeps its text between calls, so setting an address has to make the kept text
    // outdated, or the old peer would go on being printed.
    ASSERT_EQ(kvr_conn_set_peer_addr(conn, reinterpret_cast<const sockaddr *>(&moved), sizeof(moved)), 0);
    EXPECT_STREQ(kvr_conn_addr_str(conn), "l-192.168.1.5-50000-c1c2c3c4c5c6c7c8 p-10.1.1.1-7-d1d2d3d4d5d6d7d8");

    // The engine's scratch texts of single addresses.
    EXPECT_STREQ(kvr_local_addr_str(env.engine, nullptr, 0), "");
    // A valid pointer with length 0 is treated like a missing address, so the length decides
    // before the family is read.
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
    // A capacity of 1 leaves room for the terminator alone.
    for (const size_t cap : {size_t{1}, size_t{10}, size_t{64}}) {
        guarded_buf b;
        kvr_conn_encode_transport_state(conn, b.bytes, cap);
        // The buffer starts full of 'x', so this also shows that a terminator is written when
        // there is nothing to report.
        EXPECT_STREQ(b.bytes, "");
        EXPECT_EQ(b.bytes[cap], 'x');
    }
    guarded_buf b;
    kvr_conn_encode_transport_state(conn, b.bytes, 0);
    EXPECT_EQ(b.bytes[0], 'x');
    conn->conn_initial_path->path_state = KVR_PATH_STATE_CLOSED;
    // The first byte is still 'x' after the call with no room, so the terminator found next comes
    // from this call.
    kvr_conn_encode_transport_state(conn, b.bytes, 10);
    EXPECT_STREQ(b.bytes, "");
    kvr_conn_destroy(conn);
}

// ---------------------------------------------------------------------------
// Statistics

TEST(ConnStats, FreshConnection) {
    conn_test_env env(KVR_ENGINE_CLIENT);
    kvr_conn_settings_t s{};
    std::strcpy(s.conn_option_str, "ABCD");
    s.spurious_loss_detect_on = 1;
    kvr_connection_t *conn = env.client(s);
    ASSERT_NE(conn, nullptr);
    // Starts zeroed, so the non-zero values checked below must come from the call itself.
    kvr_conn_stats_t st{};
    kvr_conn_get_stats_internal(conn, &st);
    EXPECT_STREQ(st.alpn, "-1");  // no TLS instance
    // Three ranges are printed even when no packet arrived; the unused places read 0-0.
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
    // The option's four letters are read as one big-endian number: "ABCD" is 0x41424344, which is
    // 1094861636.
    EXPECT_NE(info.find(",i1094861636,"), std::string::npos) << info;
    EXPECT_NE(info.back(), ',');
    EXPECT_TRUE(info.ends_with("0-2,0-2,0-0,0-0,0-0,0-0,0-0,0-0,0-0,0-0,0-0,0-0,0-0,0-0,0-0,0-0,0-0,0-0")) << info;
    // Path 0 comes with its send controller, so nothing is missing to sum.
    EXPECT_FALSE(env.logged("|path_send_ctl NULL|path0|"));
    kvr_conn_destroy(conn);
}

// A range is printed from its highest to its lowest number. Receiving 1, 2, 3, 5, 9 and 10 gives
// 10-9, 5-5 and 3-1. With 0, 2, 4, 6 and 8 there are five ranges, and the two lowest are dropped.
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
        // Received numbers stay in the record, so each case needs a fresh connection.
        conn_test_env env(KVR_ENGINE_CLIENT);
        kvr_connection_t *conn = env.client(kvr_conn_settings_t{});
        ASSERT_NE(conn, nullptr);
        // The text is built from the application data space. Number 77, added to the Initial space
        // further down, would come out as the highest range if the spaces were mixed.
        kvr_recv_record_t *rr = &kvr_get_pn_ctl(conn, nullptr)->ctl_recv_record[KVR_PNS_APP_DATA];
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
    // The accept and reject flags count only together with HAS_0RTT, and an attempt without an
    // outcome yet still reads as none.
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
        // Assigning the whole word, rather than setting bits, drops the flags of the previous
        // case.
        conn->conn_flag = c.flags;
        kvr_conn_stats_t st{};
        kvr_conn_get_stats_internal(conn, &st);
        EXPECT_EQ(st.early_data_flag, c.early) << c.flags;
    }

    // The result depends on both counts: a single created path gives 0, several created with just
    // one validated give 2, and more than one validated gives 1.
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

    // Wider than 32 bits on purpose: the statistics field receives the low part, so 0x100000007
    // arrives as 7.
    conn->conn_err = 0x100000007ull;
    conn->max_acked_po_size = 1350;
    conn->conn_avg_close_delay = 4000;
    conn->burst_loss_cnt = 3;
    conn->conn_settings.fec_params.fec_encoder_scheme = KVR_XOR_CODE;
    kvr_conn_stats_t st{};
    kvr_conn_get_stats_internal(conn, &st);
    EXPECT_EQ(st.conn_err, 7);
    EXPECT_EQ(st.max_acked_mtu, 1350u);
    EXPECT_EQ(st.avg_close_time, 4000u);
    // There is no separate switch here: choosing an encoder scheme alone turns the reported value
    // from 0 to 1.
    EXPECT_EQ(st.enable_fec, 1);
    // The same close delay appears in two scales: the field above keeps 4000, while this text
    // shows it divided by 1000 as 4. The last number is the burst loss count.
    EXPECT_STREQ(st.extern_conn_info, "{\"fec\": \"\",\"common\": \"0,4,0,0,3\",}");
    kvr_conn_destroy(conn);
}

TEST(ConnStats, LongConnectionInfoIsCutAtAComma) {
    conn_test_env env(KVR_ENGINE_CLIENT);
    kvr_connection_t *conn = env.client(kvr_conn_settings_t{});
    ASSERT_NE(conn, nullptr);
    // Both rings are filled with the widest values their fields can print, such as 20 digits for a
    // 64-bit maximum and 11 characters for INT_MIN, so the full text cannot fit in conn_info.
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
    // From conn_info onwards the record keeps its 'x' fill, so a missing terminator or an
    // untouched tail would show. The second memset clears just the fields in front of it.
    std::memset(&st, 'x', sizeof(st));
    std::memset(&st, 0, offsetof(kvr_conn_stats_t, conn_info));
    kvr_conn_get_stats_internal(conn, &st);
    // The scan is bounded by the array, so an unterminated text fails the next check instead of
    // being read past its end.
    const std::string info(st.conn_info, strnlen(st.conn_info, sizeof(st.conn_info)));
    ASSERT_LT(info.size(), sizeof(st.conn_info));
    // A text cut far too early could still end in a whole field, so a minimum length is required
    // as well.
    EXPECT_GT(info.size(), 300u);
    EXPECT_NE(info.back(), ',');
    // The cut falls where a comma was: what remains is whole fields.
    EXPECT_TRUE(info.ends_with("18446744073709551615") || info.ends_with("4294967295") ||
                info.ends_with("ffffffffffffffff") || info.ends_with("-2147483648"))
        << info;
    // The last byte must be zero even if the text ends before it, which shows that the fill there
    // was overwritten.
    EXPECT_EQ(st.conn_info[sizeof(st.conn_info) - 1], '\0');
    kvr_conn_destroy(conn);
}

}  // namespace
