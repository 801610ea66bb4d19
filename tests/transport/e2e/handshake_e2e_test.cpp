// Two kavri engines on the in-memory network, driven only by the timers
// they ask for: handshakes, PINGs, closes and idle timeouts end to end.
#include <gtest/gtest.h>

#include "src/transport/conn/kvr_conn.h"
#include "src/transport/engine/kvr_engine.h"
#include "tests/support/kvr_test_pair.h"

namespace {

// Each test fills in options, builds a kvr_test_pair from them, connects the client, then lets
// run() advance virtual time until a condition holds or a limit passes, and reads the result from
// client_ev, server_ev and the two connections. Times for run() and the link are in microseconds,
// so this is one second, while idle_time_out is in milliseconds.
constexpr kvr_usec_t kSecond = 1000000;

// The name becomes the test's suffix, so it must be unique in the table and hold only letters,
// digits and underscores.
struct version_case {
    const char *name;
    kvr_proto_version_t version;
    uint8_t client_cid_len;
    uint8_t server_cid_len;
};

class HandshakeEndToEnd : public ::testing::TestWithParam<version_case> {};

TEST_P(HandshakeEndToEnd, CompletesPingsAndClosesCleanly) {
    const version_case &vc = GetParam();
    kvr_test_pair_options o;
    o.client_cid_len = vc.client_cid_len;
    o.server_cid_len = vc.server_cid_len;
    o.link.delay = 10000;
    // Only the client is given a version; the server keeps its defaults and must end up on the
    // same one, which the version checks below confirm.
    o.client_settings = [&](kvr_conn_settings_t &s) { s.proto_version = vc.version; };
    kvr_test_pair p(o);
    // A configured length of 0 keeps the default of 8 bytes.
    EXPECT_EQ(kvr_engine_config_get_cid_len(p.client), vc.client_cid_len != 0 ? vc.client_cid_len : 8);
    ASSERT_NE(p.connect(), nullptr);
    ASSERT_TRUE(p.run([&] { return p.handshake_done(); })) << "no handshake";
    EXPECT_EQ(p.client_ev.handshakes, 1);
    EXPECT_EQ(p.server_ev.handshakes, 1);
    ASSERT_NE(p.client_conn, nullptr);
    ASSERT_NE(p.server_conn, nullptr);
    EXPECT_EQ(p.client_conn->version, vc.version);
    EXPECT_EQ(p.server_conn->version, vc.version);
    EXPECT_EQ(p.client_conn->conn_err, 0u);
    EXPECT_EQ(p.server_conn->conn_err, 0u);

    ASSERT_EQ(kvr_conn_send_ping(p.client, p.client_cid, nullptr), 0);
    ASSERT_TRUE(p.run([&] { return p.client_ev.pings_acked == 1; }, kSecond)) << "PING not acknowledged";

    ASSERT_EQ(kvr_conn_close(p.client, p.client_cid), 0);
    ASSERT_TRUE(p.run([&] { return p.both_closed(); }, 5 * kSecond)) << "close did not finish";
    // Each side was told once, and the next pass of its loop removed it.
    p.run([] { return false; }, kSecond);
    // The condition of the wait above never holds, so it uses its full second, and a repeated
    // close report would show here as 2.
    EXPECT_EQ(p.client_ev.conn_closed, 1);
    EXPECT_EQ(p.server_ev.conn_closed, 1);
    EXPECT_EQ(kvr_test_pair::conns(p.client), 0u);
    EXPECT_EQ(kvr_test_pair::conns(p.server), 0u);
}

// 20 is the longest connection ID QUIC v1 allows. The expected client lengths are 8, 8, 20 and,
// for the configured 0, 8.
INSTANTIATE_TEST_SUITE_P(
    Versions, HandshakeEndToEnd,
    ::testing::Values(version_case{"v1", KVR_VERSION_V1, 8, 8}, version_case{"draft29", KVR_IDRAFT_VER_29, 8, 8},
                      version_case{"v1_cid20", KVR_VERSION_V1, 20, 20}, version_case{"v1_cid_len0_keeps_default", KVR_VERSION_V1, 0, 8}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(HandshakeEndToEndLoss, HandshakeAndCloseSurviveLossReorderingAndDuplication) {
    for (uint64_t seed = 1; seed <= 5; seed++) {
        SCOPED_TRACE(seed);
        kvr_test_pair_options o;
        o.seed = seed;
        o.link.delay = 20000;
        o.link.loss = 0.10;
        o.link.reorder = 0.10;
        o.link.duplicate = 0.10;
        // A fresh pair for each seed starts the event counters at zero, so the counts of 1 below
        // hold for every round.
        kvr_test_pair p(o);
        ASSERT_NE(p.connect(), nullptr);
        ASSERT_TRUE(p.run([&] { return p.handshake_done(); }, 30 * kSecond)) << "no handshake";
        ASSERT_EQ(kvr_conn_close(p.client, p.client_cid), 0);
        // A lost CONNECTION_CLOSE can leave the server to its idle timeout, hence a far longer
        // limit than on the lossless link.
        ASSERT_TRUE(p.run([&] { return p.both_closed(); }, 60 * kSecond)) << "close did not finish";
        EXPECT_EQ(p.client_ev.conn_closed, 1);
        EXPECT_EQ(p.server_ev.conn_closed, 1);
    }
}

TEST(HandshakeEndToEndIdle, IdleConnectionClosesAtItsIdleTimeout) {
    kvr_test_pair_options o;
    o.link.delay = 5000;
    // QUIC applies the smaller of the two advertised idle timeouts, so both sides get 2000 ms.
    o.client_settings = [](kvr_conn_settings_t &s) { s.idle_time_out = 2000; };
    o.server_settings = [](kvr_conn_settings_t &s) { s.idle_time_out = 2000; };
    kvr_test_pair p(o);
    ASSERT_NE(p.connect(), nullptr);
    ASSERT_TRUE(p.run([&] { return p.handshake_done(); }));
    const kvr_usec_t established = p.clock.now();
    ASSERT_TRUE(p.run([&] { return p.both_closed(); }, 10 * kSecond)) << "idle connection stayed";
    const kvr_usec_t idle = p.clock.now() - established;
    // Accepts 1.9 to 3.0 seconds: packet activity restarts the idle timer, and that need not
    // coincide with the moment established was read.
    EXPECT_GE(idle, 2 * kSecond - 100000);
    EXPECT_LE(idle, 3 * kSecond);
    EXPECT_EQ(p.client_ev.conn_closed, 1);
    EXPECT_EQ(p.server_ev.conn_closed, 1);
}

// The client completes before the server's HANDSHAKE_DONE arrives, while the
// server has already dropped its Handshake keys: a close at that moment
// must still reach the server (in 1-RTT), which drains instead of waiting
// for its idle timeout.
TEST(HandshakeEndToEndEarlyClose, CloseBeforeHandshakeDoneReachesTheServer) {
    kvr_test_pair_options o;
    o.link.delay = 1000;
    kvr_test_pair p(o);
    ASSERT_NE(p.connect(), nullptr);
    // Stopping as soon as both counters reach 1 matters, since running on would let HANDSHAKE_DONE
    // arrive and confirm the client.
    ASSERT_TRUE(p.run([&] { return p.client_ev.handshakes == 1 && p.server_ev.handshakes == 1; }));
    ASSERT_EQ(p.client_conn->conn_flag & KVR_CONN_FLAG_HANDSHAKE_CONFIRMED, 0u) << "case needs an unconfirmed client";
    ASSERT_EQ(kvr_conn_close(p.client, p.client_cid), 0);
    // The short limit separates a delivered close from a server that only goes away at its idle
    // timeout.
    ASSERT_TRUE(p.run([&] { return p.both_closed(); }, 2 * kSecond)) << "server kept the connection";
    EXPECT_EQ(p.client_ev.conn_closed, 1);
    EXPECT_EQ(p.server_ev.conn_closed, 1);
}

}  // namespace
