// kavri's datagrams against ngtcp2 over the in-memory network: DATAGRAM
// frames both ways on a lossy link in either role, the MSS ngtcp2's limits
// give, and datagrams sent in 0-RTT when the server accepts or refuses it.
#ifdef KAVRI_HAVE_NGTCP2_PEER

#include <gtest/gtest.h>

#include <kavri/kavri_errno.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "src/transport/conn/kvr_conn.h"
#include "tests/support/kvr_test_clock.h"
#include "tests/support/kvr_test_engine.h"
#include "tests/support/kvr_test_net.h"
#include "tests/support/ngtcp2/kvr_test_ngtcp2_peer.h"
#include "tests/transport/datagram/datagram_test_app.h"

namespace {

constexpr kvr_usec_t kSecond = 1000000;
// The two limits differ so that the tests can tell whose limit applies: kavri's datagrams must fit
// the 1200 that ngtcp2 announces, not kavri's own 1300.
constexpr uint64_t kKavriFrameLimit = 1300;
constexpr uint64_t kNgtcp2FrameLimit = 1200;

std::vector<uint8_t> as_bytes(const std::string &s) { return {s.begin(), s.end()}; }
std::string as_text(const std::vector<uint8_t> &b) { return {b.begin(), b.end()}; }

// The tag and number make each message unique, so a set of payloads can reveal duplicates. For
// example, numbered("ng-", 3, 53) gives "ng-3-" and 48 times 'd'. A size below the prefix length
// would cut the number off.
std::string numbered(const char *tag, int i, size_t size) {
    std::string msg = std::string(tag) + std::to_string(i) + "-";
    msg.resize(size, static_cast<char>('a' + i % 26));
    return msg;
}

// Holds one kavri engine and one ngtcp2 peer on a simulated network. Tests fill link_ first,
// because start() hands it to the network, and then call connect(). The engine and the peer are
// built on *net_, so net_ is declared before them and destroyed after them.
class KavriNgtcp2Datagram : public ::testing::Test {
  protected:
    kvr_test_clock clock_;
    kvr_test_clock_scope clock_scope_{clock_};
    std::unique_ptr<kvr_test_net> net_ = std::make_unique<kvr_test_net>(clock_, 17);
    std::unique_ptr<kvr_test_engine> kvr_;
    std::unique_ptr<kvr_test_ngtcp2_peer> ng_;
    kvr_test_link_config link_;
    dgram_side side_;

    static kvr_test_ngtcp2_options ngtcp2_opts(kvr_test_ngtcp2_role role) {
        kvr_test_ngtcp2_options o;
        o.role = role;
        o.seed = 3;
        o.max_datagram_frame_size = kNgtcp2FrameLimit;
        return o;
    }

    void start(bool kavri_client) {
        kvr_test_engine_options eo;
        eo.type = kavri_client ? KVR_ENGINE_CLIENT : KVR_ENGINE_SERVER;
        eo.settings = [](kvr_conn_settings_t &s) { s.max_datagram_frame_size = kKavriFrameLimit; };
        // The kavri side takes the client or server port to match its role, and ngtcp2 gets the
        // other one.
        const uint16_t kvr_port = kavri_client ? KVR_TEST_CLIENT_PORT : KVR_TEST_SERVER_PORT;
        const uint16_t ng_port = kavri_client ? KVR_TEST_SERVER_PORT : KVR_TEST_CLIENT_PORT;
        kvr_ = std::make_unique<kvr_test_engine>(*net_, kvr_test_loopback_addr(kvr_port), eo);
        ASSERT_NE(kvr_->engine, nullptr);
        add_datagram_callbacks(kvr_->engine, eo.alpn);
        ng_ = std::make_unique<kvr_test_ngtcp2_peer>(
            *net_, kvr_test_loopback_addr(ng_port),
            ngtcp2_opts(kavri_client ? kvr_test_ngtcp2_role::server : kvr_test_ngtcp2_role::client));
        ASSERT_EQ(ng_->setup_error(), "");
        net_->set_links(kvr_->port->node(), ng_->node(), link_);
    }

    // Connects and waits for both sides to finish the handshake; kavri's
    // connection then reports its datagrams to side_.
    void connect(bool kavri_client, const kvr_conn_ssl_config_t *ssl = nullptr) {
        // The client side has to dial, so ssl matters only when kavri is the client; in the other
        // role it is ignored.
        if (kavri_client) {
            ASSERT_NE(kvr_->connect(ng_->address(), ssl), nullptr);
        } else {
            ASSERT_EQ(ng_->connect(kvr_->port->address()), 0);
        }
        ASSERT_TRUE(run([&] { return established(); })) << kvr_test_ngtcp2_error_name(nc().last_error());
        side_.conn = kvr_->conn;
        kvr_datagram_set_user_data(side_.conn, &side_);
    }

    // The limit counts from the network's current time. A predicate that stays false just lets the
    // simulation run for that long.
    bool run(const std::function<bool()> &pred, kvr_usec_t limit = 10 * kSecond) {
        return net_->run_until(pred, net_->now() + limit);
    }
    kvr_test_ngtcp2_conn &nc() { return *ng_->conn(); }
    bool established() {
        // The null checks come before the dereferences because either side may not have a
        // connection yet while the handshake is being polled.
        return kvr_->ev.handshakes >= 1 && kvr_->conn != nullptr &&
               (kvr_->conn->conn_flag & KVR_CONN_FLAG_HANDSHAKE_CONFIRMED) != 0 && ng_->conn() != nullptr &&
               nc().handshake_confirmed();
    }
};

class KavriNgtcp2DatagramRoles : public KavriNgtcp2Datagram, public ::testing::WithParamInterface<bool> {};

TEST_P(KavriNgtcp2DatagramRoles, BothWaysUnderLossEachReportedOnce) {
    const bool kavri_client = GetParam();
    link_.delay = 10000;
    link_.loss = 0.08;
    start(kavri_client);
    connect(kavri_client);
    // A failed ASSERT inside start() or connect() returns only from that helper, so the test has
    // to stop itself here.
    ASSERT_FALSE(HasFatalFailure());

    // ngtcp2's frame limit bounds the payload: its frame holds the type and
    // a 2-byte length too.
    const size_t mss = kvr_datagram_get_mss(side_.conn);
    // The second bound is the packet size less the destination connection id and 8 more bytes.
    // With a packet size of 1200 and an 8-byte id that leaves 1184, which is below 1197, so the
    // packet would decide.
    EXPECT_EQ(mss, std::min<size_t>(kNgtcp2FrameLimit - 3, side_.conn->pkt_out_size -
                                                               (side_.conn->dcid_set.current_dcid.cid_len + 8)));
    ASSERT_FALSE(side_.mss.empty());
    EXPECT_EQ(side_.mss.back(), mss);
    const std::string too_large(mss + 1, 'x');
    EXPECT_EQ(kvr_datagram_send(side_.conn, too_large.data(), too_large.size(), nullptr, KVR_DATA_QOS_NORMAL),
              -KVR_EDGRAM_TOO_LARGE);

    const int n = 150;
    std::map<uint64_t, std::string> sent;
    std::set<std::string> ng_sent;
    // The counter moves only after both sides have accepted their message, so a send that returns
    // EAGAIN is retried with the same number and payload.
    for (int i = 0; i < n;) {
        // The first message is exactly the MSS, the largest size that must be accepted; the
        // one-byte-larger send above covers the other side of that edge.
        const std::string msg = numbered("kvr-", i, i == 0 ? mss : 100 + i);
        uint64_t id = 0;
        const kvr_int_t ret = kvr_datagram_send(side_.conn, msg.data(), msg.size(), &id, KVR_DATA_QOS_NORMAL);
        if (ret == -KVR_EAGAIN) {
            // The count is taken before the network runs, so only a write notice that comes after
            // the refusal ends the wait.
            const int writes = side_.writes;
            ASSERT_TRUE(run([&] { return side_.writes > writes; }, kSecond)) << "no write notice";
            continue;
        }
        ASSERT_EQ(ret, 0);
        sent.emplace(id, msg);
        const std::string back = numbered("ng-", i, 50 + i);
        ASSERT_EQ(nc().send_datagram(as_bytes(back)), 0);
        ng_sent.insert(back);
        i++;
        // Lets 3 ms pass between pairs, which spreads the 150 rounds over at least 450 ms.
        run([] { return false; }, 3000);
    }
    // emplace keeps the first entry for a key, so a reused id would leave the map short of n.
    ASSERT_EQ(sent.size(), static_cast<size_t>(n));
    ASSERT_TRUE(run([&] { return side_.acked.size() + side_.lost.size() == sent.size(); }, 20 * kSecond))
        << "acked " << side_.acked.size() << " lost " << side_.lost.size();
    // Runs on after every id has an outcome, so that a late second report would still be recorded
    // before the outcomes are checked.
    run([] { return false; }, 2 * kSecond);
    EXPECT_EQ(expect_outcomes_once(side_, sent), sent.size());
    EXPECT_GT(side_.acked.size(), sent.size() / 2);

    // What ngtcp2 got was sent by kavri, each once; the other way as well.
    std::set<std::string> sent_payloads;
    for (const auto &[id, msg] : sent) {
        sent_payloads.insert(msg);
    }
    std::set<std::string> ng_got;
    for (const auto &d : nc().datagrams()) {
        EXPECT_EQ(sent_payloads.count(as_text(d)), 1u);
        EXPECT_TRUE(ng_got.insert(as_text(d)).second) << "ngtcp2 got a datagram twice";
    }
    // An acknowledged datagram must have arrived, but one that arrived may still be reported lost
    // if its acknowledgement was dropped. Arrivals can therefore exceed acknowledgements.
    EXPECT_GE(ng_got.size(), side_.acked.size());
    // At least one datagram must be missing, which shows that the link's loss really hit datagrams
    // and that they were not all made good by resending.
    EXPECT_LT(ng_got.size(), sent.size());
    std::set<std::string> kvr_got;
    for (const std::string &d : side_.read) {
        EXPECT_EQ(ng_sent.count(d), 1u);
        EXPECT_TRUE(kvr_got.insert(d).second) << "kavri read a datagram twice";
    }
    EXPECT_GT(kvr_got.size(), static_cast<size_t>(n) / 2);
    EXPECT_LT(kvr_got.size(), static_cast<size_t>(n));
    EXPECT_EQ(nc().datagrams_refused(), 0u);
    EXPECT_EQ(side_.conn->conn_err, 0u);
    EXPECT_EQ(nc().last_error(), 0) << kvr_test_ngtcp2_error_name(nc().last_error());
}

INSTANTIATE_TEST_SUITE_P(Roles, KavriNgtcp2DatagramRoles, ::testing::Values(true, false),
                         [](const auto &info) { return std::string(info.param ? "kavri_client" : "kavri_server"); });

// A datagram sent in 0-RTT: ngtcp2 reads it once, from 0-RTT when it took
// early data, else resent in 1-RTT; either way kavri reports its id acknowledged.
class KavriNgtcp2DatagramEarly : public KavriNgtcp2Datagram, public ::testing::WithParamInterface<bool> {};

TEST_P(KavriNgtcp2DatagramEarly, ZeroRttDatagramKeepsItsId) {
    const bool accept = GetParam();
    link_.delay = 10000;
    start(true);
    connect(true);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(run([&] { return !kvr_->ev.session.empty() && !kvr_->ev.tp.empty(); })) << "no ticket";
    // Copied because ev is cleared before the second connection, and ssl points into these
    // strings.
    const std::string session = kvr_->ev.session, tp = kvr_->ev.tp;
    ASSERT_EQ(kvr_conn_close(kvr_->engine, kvr_->cid), 0);
    ASSERT_TRUE(run([&] { return kvr_->ev.conn_closed == 1; }, 5 * kSecond));

    // Clearing ev restarts the handshake count, so established() cannot be satisfied by the first
    // connection. Clearing side_ drops the old connection and its recorded outcomes.
    kvr_->ev = {};
    side_ = {};
    ng_->options().accept_early_data = accept;
    kvr_conn_ssl_config_t ssl{};
    ssl.session_ticket_data = const_cast<char *>(session.data());
    ssl.session_ticket_len = session.size();
    ssl.transport_parameter_data = const_cast<char *>(tp.data());
    ssl.transport_parameter_data_len = tp.size();
    // The fixture's connect() would run the handshake to its end before returning, too late for
    // early data, so the engine is called directly.
    ASSERT_NE(kvr_->connect(ng_->address(), &ssl), nullptr);
    side_.conn = kvr_->conn;
    ASSERT_NE(side_.conn, nullptr);
    kvr_datagram_set_user_data(side_.conn, &side_);
    ASSERT_TRUE(kvr_conn_is_ready_to_send_early_data(side_.conn));
    // A client MSS for the long header, from the remembered limits.
    EXPECT_GT(kvr_datagram_get_mss(side_.conn), 0u);
    // Both ids start at the same value, so if neither were written the check for consecutive ids
    // would fail.
    uint64_t first = 99, second = 99;
    ASSERT_EQ(kvr_datagram_send(side_.conn, "early-1", 7, &first, KVR_DATA_QOS_NORMAL), 0);
    ASSERT_EQ(kvr_datagram_send(side_.conn, "early-2", 7, &second, KVR_DATA_QOS_HIGH), 0);
    EXPECT_EQ(second, first + 1);
    EXPECT_NE(side_.conn->conn_flag & KVR_CONN_FLAG_HAS_0RTT, 0u);

    ASSERT_TRUE(run([&] { return established(); })) << kvr_test_ngtcp2_error_name(nc().last_error());
    EXPECT_EQ(nc().early_data_accepted(), accept);
    EXPECT_NE(side_.conn->conn_flag & (accept ? KVR_CONN_FLAG_0RTT_OK : KVR_CONN_FLAG_0RTT_REJ), 0u);
    EXPECT_TRUE(kvr_list_empty(&side_.conn->dgram_0rtt_buffer_list)) << "kept copies outlived the outcome";
    ASSERT_TRUE(run([&] { return side_.acked.size() + side_.lost.size() == 2; }, 5 * kSecond));
    // Two acknowledged ids out of two outcomes leave no room for a loss report, so a rejected
    // 0-RTT attempt must not surface as a loss.
    EXPECT_EQ(side_.acked, (std::map<uint64_t, int>{{first, 1}, {second, 1}}));
    std::vector<std::string> got;
    for (const auto &d : nc().datagrams()) {
        got.push_back(as_text(d));
    }
    // The order of sending is expected even though the second datagram has the higher priority.
    EXPECT_EQ(got, (std::vector<std::string>{"early-1", "early-2"}));
    // The next datagram takes the next id.
    uint64_t third = 0;
    ASSERT_EQ(kvr_datagram_send(side_.conn, "late", 4, &third, KVR_DATA_QOS_NORMAL), 0);
    // Resending after a rejection must not use up an id, so the sequence continues without a gap
    // in both cases.
    EXPECT_EQ(third, second + 1);
    EXPECT_EQ(side_.conn->conn_err, 0u);
}

INSTANTIATE_TEST_SUITE_P(Outcome, KavriNgtcp2DatagramEarly, ::testing::Values(true, false),
                         [](const auto &info) { return std::string(info.param ? "accepted" : "rejected"); });

}  // namespace

#endif
