// Datagrams between two kavri engines on the in-memory network: an echo
// over a lossy link where every id ends acknowledged or lost, once, and a
// link that delivers every packet twice.
#include <gtest/gtest.h>

#include <kavri/kavri_errno.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "src/transport/conn/kvr_conn.h"
#include "src/transport/engine/kvr_engine.h"
#include "tests/support/kvr_test_pair.h"
#include "tests/transport/datagram/datagram_test_app.h"

namespace {

constexpr kvr_usec_t kSecond = 1000000;

class DatagramPair : public ::testing::Test {
  protected:
    // Both sides take datagrams; the client connects.
    void connect(kvr_test_pair_options o) {
        auto with_datagrams = [](kvr_conn_settings_t &s) { s.max_datagram_frame_size = 1500; };
        o.client_settings = with_datagrams;
        o.server_settings = with_datagrams;
        p_ = std::make_unique<kvr_test_pair>(o);
        add_datagram_callbacks(p_->client, o.alpn);
        add_datagram_callbacks(p_->server, o.alpn);
        ASSERT_NE(p_->connect(), nullptr);
    }

    void start(const kvr_test_pair_options &o) {
        connect(o);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(p_->run([&] { return p_->handshake_done(); })) << "no handshake";
        client_.conn = p_->client_conn;
        server_.conn = p_->server_conn;
        kvr_datagram_set_user_data(client_.conn, &client_);
        kvr_datagram_set_user_data(server_.conn, &server_);
    }

    // Sends count numbered datagrams of size bytes from the client, waiting
    // for the write notice whenever the connection says not now.
    std::map<uint64_t, std::string> send_numbered(int count, size_t size) {
        std::map<uint64_t, std::string> sent;
        for (int i = 0; i < count;) {
            std::string msg = "dgram-" + std::to_string(i) + "-";
            msg.resize(size, static_cast<char>('a' + i % 26));
            uint64_t id = 0;
            const kvr_int_t ret = kvr_datagram_send(client_.conn, msg.data(), msg.size(), &id, KVR_DATA_QOS_NORMAL);
            if (ret == -KVR_EAGAIN) {
                const int writes = client_.writes;
                EXPECT_TRUE(p_->run([&] { return client_.writes > writes; }, kSecond)) << "no write notice";
                continue;
            }
            EXPECT_EQ(ret, 0);
            EXPECT_TRUE(sent.emplace(id, msg).second) << "id " << id << " given twice";
            i++;
            // A little time between datagrams lets ACKs and losses flow.
            p_->run([] { return false; }, 2000);
        }
        return sent;
    }

    std::unique_ptr<kvr_test_pair> p_;
    dgram_side client_, server_;
};

TEST_F(DatagramPair, EchoUnderLossReportsEveryIdOnce) {
    kvr_test_pair_options o;
    o.seed = 7;
    o.link.delay = 10000;
    o.link.loss = 0.1;
    start(o);
    ASSERT_FALSE(HasFatalFailure());
    server_.echo = true;
    EXPECT_EQ(client_.mss, (std::vector<size_t>{kvr_datagram_get_mss(client_.conn)}));
    EXPECT_GT(kvr_datagram_get_mss(client_.conn), 1000u);

    const int n = 300;
    const std::map<uint64_t, std::string> sent = send_numbered(n, 200);
    // Every id the client was given ends acknowledged or declared lost.
    ASSERT_TRUE(p_->run(
        [&] {
            size_t done = 0;
            for (const auto &[id, msg] : sent) {
                done += client_.acked.count(id) + client_.lost.count(id) != 0 ? 1 : 0;
            }
            return done == sent.size();
        },
        20 * kSecond))
        << "acked " << client_.acked.size() << " lost " << client_.lost.size();
    p_->run([] { return false; }, 2 * kSecond);

    EXPECT_EQ(expect_outcomes_once(client_, sent), sent.size());
    const size_t acked = client_.acked.size(), lost = client_.lost.size();
    EXPECT_GT(lost, 0u) << "the link lost nothing";
    EXPECT_GT(acked, sent.size() / 2);

    // The server read only what was sent, each at most once; the client got
    // back only what the server read.
    std::set<std::string> sent_payloads;
    for (const auto &[id, msg] : sent) {
        sent_payloads.insert(msg);
    }
    std::set<std::string> read_by_server(server_.read.begin(), server_.read.end());
    EXPECT_EQ(read_by_server.size(), server_.read.size()) << "a datagram delivered twice";
    for (const std::string &m : server_.read) {
        EXPECT_EQ(sent_payloads.count(m), 1u);
    }
    EXPECT_LT(server_.read.size(), sent.size());
    EXPECT_GE(server_.read.size(), acked);
    for (const std::string &m : client_.read) {
        EXPECT_EQ(read_by_server.count(m), 1u);
    }
    EXPECT_GT(client_.read.size(), 0u);
    EXPECT_EQ(server_.echo_err, 0);
    EXPECT_EQ(client_.conn->conn_err, 0u);
    EXPECT_EQ(server_.conn->conn_err, 0u);
}

// The data path's duplicate check: a packet that arrives twice is
// processed once, so its datagram reaches the application once.
TEST_F(DatagramPair, ADatagramCarryingPacketDeliveredTwiceIsProcessedOnce) {
    kvr_test_pair_options o;
    o.link.delay = 5000;
    o.link.duplicate = 1.0;
    start(o);
    ASSERT_FALSE(HasFatalFailure());
    const std::map<uint64_t, std::string> sent = send_numbered(20, 100);
    ASSERT_TRUE(p_->run([&] { return client_.acked.size() == sent.size(); }, 5 * kSecond));
    p_->run([] { return false; }, kSecond);
    EXPECT_GT(p_->net.stats(p_->client_port->node(), p_->server_port->node()).duplicated, 20u);
    ASSERT_EQ(server_.read.size(), sent.size());
    size_t i = 0;
    for (const auto &[id, msg] : sent) {
        EXPECT_EQ(server_.read[i++], msg);
        EXPECT_EQ(client_.acked[id], 1);
    }
}

// An empty datagram is sent and acknowledged like any other, but the peer's
// application hears nothing of it.
TEST_F(DatagramPair, AnEmptyDatagramArrivesWithoutARead) {
    kvr_test_pair_options o;
    o.link.delay = 5000;
    start(o);
    ASSERT_FALSE(HasFatalFailure());
    uint64_t empty = 99, full = 99;
    ASSERT_EQ(kvr_datagram_send(client_.conn, nullptr, 0, &empty, KVR_DATA_QOS_NORMAL), 0);
    ASSERT_EQ(kvr_datagram_send(client_.conn, "x", 1, &full, KVR_DATA_QOS_NORMAL), 0);
    ASSERT_TRUE(p_->run([&] { return client_.acked.size() == 2; }, 2 * kSecond));
    EXPECT_EQ(client_.acked, (std::map<uint64_t, int>{{empty, 1}, {full, 1}}));
    EXPECT_EQ(server_.read, (std::vector<std::string>{"x"}));
}

// Sent before the handshake finished: refused until the peer's limit is
// known, then the write notice asks again and the datagram goes.
TEST_F(DatagramPair, RefusedBeforeThePeerLimitThenNotified) {
    kvr_test_pair_options o;
    o.link.delay = 10000;
    connect(o);
    ASSERT_FALSE(HasFatalFailure());
    client_.conn = p_->client_conn;
    kvr_datagram_set_user_data(client_.conn, &client_);
    EXPECT_EQ(kvr_datagram_get_mss(client_.conn), 0u);
    EXPECT_EQ(kvr_datagram_send(client_.conn, "early", 5, nullptr, KVR_DATA_QOS_NORMAL), -KVR_EAGAIN);
    ASSERT_TRUE(p_->run([&] { return client_.writes > 0; })) << "no write notice";
    EXPECT_TRUE(p_->client_conn->conn_flag & KVR_CONN_FLAG_CAN_SEND_1RTT);
    // Told as the limit grew: first for long headers, then for short ones.
    ASSERT_FALSE(client_.mss.empty());
    EXPECT_EQ(client_.mss.back(), kvr_datagram_get_mss(client_.conn));
    EXPECT_TRUE(std::is_sorted(client_.mss.begin(), client_.mss.end()));
    ASSERT_NE(p_->server_conn, nullptr);
    server_.conn = p_->server_conn;
    kvr_datagram_set_user_data(server_.conn, &server_);
    ASSERT_EQ(kvr_datagram_send(client_.conn, "now", 3, nullptr, KVR_DATA_QOS_NORMAL), 0);
    ASSERT_TRUE(p_->run([&] { return !server_.read.empty(); }, kSecond));
    EXPECT_EQ(server_.read, (std::vector<std::string>{"now"}));
}

}  // namespace
