// A connection that receives a long burst without the application ending
// its batch is still stepped: kvr_engine_packet_process runs the main loop
// itself on every hundredth datagram since the connection's last step.
#include <gtest/gtest.h>

#include <vector>

#include "src/transport/conn/kvr_conn.h"
#include "src/transport/engine/kvr_engine.h"
#include "tests/support/kvr_test_pair.h"

namespace {

constexpr uint32_t kBurst = 100;

TEST(MainLoopBurst, HundredthDatagramSinceTheLastStepRunsTheConnectionAtOnce) {
    kvr_test_pair_options o;
    o.link.delay = 5000;
    kvr_test_pair p(o);
    ASSERT_NE(p.connect(), nullptr);
    ASSERT_TRUE(p.run([&] { return p.handshake_done(); }));
    // Let the last ACKs settle so nothing else is due on the server.
    p.run([] { return false; }, 100000);
    kvr_connection_t *conn = p.server_conn;
    ASSERT_NE(conn, nullptr);
    ASSERT_NE(p.client_conn, nullptr);

    // Short-header datagrams to one of the server's IDs that fail
    // decryption: they count as delivered but carry no frame that asks for
    // a run, so only the burst rule can step the connection.
    const kvr_cid_t &dcid = p.client_conn->dcid_set.current_dcid;
    std::vector<uint8_t> dgram(60, 0x5a);
    dgram[0] = 0x41;
    std::copy(dcid.cid_buf, dcid.cid_buf + dcid.cid_len, dgram.begin() + 1);
    const sockaddr_in from = p.client_port->address();
    const sockaddr_in local = p.server_port->address();
    auto deliver = [&] {
        p.clock.advance(10);
        return kvr_engine_packet_process(p.server, dgram.data(), dgram.size(), kvr_test_sa(local), sizeof local,
                                         kvr_test_sa(from), sizeof from, p.clock.now(), p.server_port.get());
    };

    // The test port ends every batch, so the last datagram was followed by a step.
    ASSERT_EQ(conn->packet_need_process_count, 0u);
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        const kvr_usec_t stepped = conn->last_ticked_time;
        for (uint32_t i = 1; i < kBurst; i++) {
            ASSERT_EQ(deliver(), 0) << i;
            ASSERT_EQ(conn->packet_need_process_count, i) << "stepped early at datagram " << i;
            ASSERT_EQ(conn->last_ticked_time, stepped);
        }
        ASSERT_EQ(deliver(), 0);
        EXPECT_EQ(conn->packet_need_process_count, 0u);
        EXPECT_EQ(conn->last_ticked_time, p.clock.now()) << "the hundredth datagram did not step the connection";
        EXPECT_EQ(conn->conn_err, 0u);
    }
    EXPECT_EQ(p.server_conn, conn);
}

}  // namespace
