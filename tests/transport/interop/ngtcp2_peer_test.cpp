// The ngtcp2 interop peer against itself over the in-memory network: what the
// kavri <-> ngtcp2 tests rely on (versions, Retry, resumption, key update,
// streams under loss, datagrams, resets, closes) works end to end.
#ifdef KAVRI_HAVE_NGTCP2_PEER

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "tests/support/kvr_test_clock.h"
#include "tests/support/kvr_test_net.h"
#include "tests/support/ngtcp2/kvr_test_ngtcp2_peer.h"

namespace {

// Durations here are in microseconds, so the 200000 used by the key update test is 0.2 s.
constexpr kvr_usec_t kSecond = 1000000;

// Base options that tests copy and then adjust before start(). Echo is on, so whatever a client
// writes comes back on the same stream; tests that need a quiet server turn it off.
kvr_test_ngtcp2_options server_opts() {
    kvr_test_ngtcp2_options o;
    o.role = kvr_test_ngtcp2_role::server;
    o.echo = true;
    o.seed = 2;
    return o;
}

// Builds test data in which lost, shifted or swapped bytes show up. With salt 0, byte 0 is 0, byte
// 1 is 131, byte 2 is 262 & 0xff = 6. The i / 251 term keeps the data from repeating every 256
// bytes: byte 256 is 1, not 0. The sequence repeats after 32128 bytes (251 * 128). Two salts
// differ at each position, so data from one stream cannot pass for another's.
std::vector<uint8_t> pattern(size_t n, uint8_t salt = 0) {
    std::vector<uint8_t> v;
    v.reserve(n);
    for (size_t i = 0; i < n; i++) {
        v.push_back(static_cast<uint8_t>((i * 131 + i / 251 + salt) & 0xff));
    }
    return v;
}

// Owns one network with a server and a client peer on it. Declaration order matters: net_ is built
// from clock_ and the peers from net_, and destruction in reverse order takes the peers down while
// the network still exists.
class Ngtcp2PeerTest : public ::testing::Test {
  protected:
    kvr_test_clock clock_;
    kvr_test_net net_{clock_, 7};
    std::unique_ptr<kvr_test_ngtcp2_peer> server_;
    std::unique_ptr<kvr_test_ngtcp2_peer> client_;

    // Creates both peers, checks their setup and by default begins the client's connection. Pass
    // connect = false to change links or options before the first packet is sent. Nothing is
    // exchanged until run() drives the network, so returning from here does not mean the handshake
    // is done. The function must stay void because ASSERT_* returns without a value.
    void start(kvr_test_ngtcp2_options so, kvr_test_ngtcp2_options co, bool connect = true) {
        server_ = std::make_unique<kvr_test_ngtcp2_peer>(net_, kvr_test_loopback_addr(KVR_TEST_SERVER_PORT), so);
        client_ = std::make_unique<kvr_test_ngtcp2_peer>(net_, kvr_test_loopback_addr(KVR_TEST_CLIENT_PORT), co);
        ASSERT_EQ(server_->setup_error(), "");
        ASSERT_EQ(client_->setup_error(), "");
        if (connect) {
            ASSERT_EQ(client_->connect(server_->address()), 0);
        }
    }
    // Drives the network until pred holds or the limit runs out. The limit counts from the current
    // network time, not from the start of the test, so consecutive calls each get their full
    // allowance.
    bool run(const std::function<bool()> &pred, kvr_usec_t limit = 10 * kSecond) {
        return net_.run_until(pred, net_.now() + limit);
    }
    // Asks more of the client than of the server: in QUIC the client's handshake is confirmed only
    // once it hears from the server that the handshake is done, which comes after completion. The
    // server has no connection until a client packet creates one, hence the null check.
    bool established() {
        return client_->conn()->handshake_confirmed() && server_->conn() && server_->conn()->handshake_completed();
    }
    // Dereferences without a check, so call it only after connect(). After a second connect() the
    // tests use it for the new connection; copy anything needed from the old one first.
    kvr_test_ngtcp2_conn &cc() { return *client_->conn(); }
    // Valid only once the server has accepted a connection. Waiting on established() guarantees
    // that; earlier predicates have to test server_->conn() themselves.
    kvr_test_ngtcp2_conn &sc() { return *server_->conn(); }
};

// ---- Handshake ----

struct handshake_case {
    const char *name;
    uint32_t version;
    // Connection ID lengths in bytes; 0 means that side uses an empty ID.
    size_t client_scid;
    size_t server_scid;
};

class Ngtcp2HandshakeTest : public Ngtcp2PeerTest, public ::testing::WithParamInterface<handshake_case> {};

// Runs one handshake per version and ID length, then compares what each side reports about the
// other and finishes with a short echo to show that the negotiated keys carry data.
TEST_P(Ngtcp2HandshakeTest, CompletesAndEachSideSeesTheOthersIds) {
    const auto &c = GetParam();
    auto so = server_opts();
    so.scid_len = c.server_scid;
    kvr_test_ngtcp2_options co;
    co.version = c.version;
    co.scid_len = c.client_scid;
    start(so, co);
    ASSERT_TRUE(run([&] { return established(); })) << kvr_test_ngtcp2_error_name(cc().last_error());
    EXPECT_EQ(server_->conn_count(), 1u);
    EXPECT_EQ(cc().negotiated_version(), c.version);
    EXPECT_EQ(sc().negotiated_version(), c.version);
    EXPECT_EQ(cc().alpn(), "kvr-test");
    EXPECT_EQ(sc().alpn(), "kvr-test");
    EXPECT_EQ(cc().state(), kvr_test_ngtcp2_state::established);
    // Transport parameters ride in the extension of the version's codepoint.
    const auto &exts = sc().client_hello_extensions();
    const bool draft = c.version == KVR_TEST_QUIC_DRAFT29;
    EXPECT_EQ(std::count(exts.begin(), exts.end(), draft ? 0xffa5 : 0x39), 1);
    EXPECT_EQ(std::count(exts.begin(), exts.end(), draft ? 0x39 : 0xffa5), 0);

    // Each variable is named after the side that received it: ctp holds the server's parameters as
    // seen by the client, stp the client's as seen by the server.
    const auto ctp = cc().peer_transport_params();
    const auto stp = sc().peer_transport_params();
    ASSERT_TRUE(ctp && stp);
    EXPECT_EQ(ctp->initial_scid, sc().scid());
    EXPECT_EQ(stp->initial_scid, cc().scid());
    EXPECT_EQ(ctp->initial_scid.size(), c.server_scid);
    EXPECT_EQ(ctp->original_dcid.size(), 18u);  // the client's random first DCID
    // A server sends this parameter only after a Retry, and none was requested here.
    EXPECT_FALSE(ctp->retry_scid.has_value());
    EXPECT_TRUE(ctp->stateless_reset_token_present);
    EXPECT_EQ(ctp->initial_max_data, so.initial_max_data);
    EXPECT_EQ(cc().dcid(), sc().scid());

    // Data moves once established: a short echo.
    const int64_t id = cc().open_bidi();
    // A negative ID means the stream could not be opened, so this has to be checked before the ID
    // is used.
    ASSERT_GE(id, 0);
    ASSERT_EQ(cc().write(id, "ping", true), 0);
    ASSERT_TRUE(run([&] { return cc().stream(id)->fin_received; }));
    EXPECT_EQ(std::string(cc().stream(id)->received.begin(), cc().stream(id)->received.end()), "ping");
}

// The zero-length cases cover each side in turn, and 20 is the longest ID these QUIC versions
// permit. The names become part of the test names, so they must be unique and limited to letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Versions, Ngtcp2HandshakeTest,
                         ::testing::Values(handshake_case{"v1", KVR_TEST_QUIC_V1, 18, 18},
                                           handshake_case{"draft29", KVR_TEST_QUIC_DRAFT29, 18, 18},
                                           handshake_case{"v1_zero_client_cid", KVR_TEST_QUIC_V1, 0, 8},
                                           handshake_case{"v1_zero_server_cid", KVR_TEST_QUIC_V1, 8, 0},
                                           handshake_case{"draft29_cid20", KVR_TEST_QUIC_DRAFT29, 20, 20}),
                         [](const auto &info) { return std::string(info.param.name); });

// The server keeps its default ciphers, so the client's restricted offer alone forces the choice.
TEST_F(Ngtcp2PeerTest, ChaCha20OnlyClientNegotiatesChaCha20) {
    kvr_test_ngtcp2_options co;
    co.priority = kvr_test_ngtcp2_chacha20_priority();
    start(server_opts(), co);
    ASSERT_TRUE(run([&] { return established(); }));
    EXPECT_EQ(cc().cipher(), "CHACHA20-POLY1305");
    EXPECT_EQ(sc().cipher(), "CHACHA20-POLY1305");
}

// The server presents a chain the client does not accept, so the client ends the handshake itself
// and the server learns of it from the close packet. Both must report the same code. As an example
// of the mapping, alert 48 would appear as 0x100 + 48 = 0x130.
TEST_F(Ngtcp2PeerTest, UntrustedServerFailsVerification) {
    kvr_test_ngtcp2_options so = server_opts();
    so.cert_file = std::string(KAVRI_TLS_TEST_DATA_DIR) + "/unknown-chain.pem";
    so.key_file = std::string(KAVRI_TLS_TEST_DATA_DIR) + "/unknown.key";
    start(so, {});
    ASSERT_TRUE(run([&] { return cc().state() != kvr_test_ngtcp2_state::handshaking; }));
    EXPECT_FALSE(cc().handshake_completed());
    ASSERT_TRUE(cc().local_close().has_value());
    // A TLS alert travels as CRYPTO_ERROR (0x100 + alert).
    EXPECT_GE(cc().local_close()->code, 0x100u);
    EXPECT_LT(cc().local_close()->code, 0x200u);
    ASSERT_TRUE(run([&] { return server_->conn()->peer_close().has_value(); }));
    EXPECT_EQ(sc().peer_close()->code, cc().local_close()->code);
}

// The server turns the client away with a Version Negotiation packet and keeps no connection state
// for it. The client does not switch to the offered version: it records the list and ends as
// failed.
TEST_F(Ngtcp2PeerTest, UnlistedVersionGetsVersionNegotiation) {
    auto so = server_opts();
    so.server_versions = {KVR_TEST_QUIC_V1};
    kvr_test_ngtcp2_options co;
    co.version = KVR_TEST_QUIC_DRAFT29;
    start(so, co);
    ASSERT_TRUE(run([&] { return cc().state() == kvr_test_ngtcp2_state::failed; }));
    EXPECT_EQ(server_->version_negotiations_sent, 1u);
    EXPECT_EQ(server_->conn_count(), 0u);
    EXPECT_EQ(cc().version_negotiation(), std::vector<uint32_t>{KVR_TEST_QUIC_V1});
}

// ---- Retry and tokens ----

TEST_F(Ngtcp2PeerTest, RetryIsTakenAndCheckedThroughTransportParameters) {
    auto so = server_opts();
    so.retry = true;
    start(so, {});
    ASSERT_TRUE(run([&] { return established(); }));
    // One Retry but also one connection: the client's first Initial is answered without creating a
    // connection, and only the repeat that carries the token does so.
    EXPECT_EQ(server_->retries_sent, 1u);
    EXPECT_EQ(server_->conn_count(), 1u);
    EXPECT_EQ(cc().retries(), 1u);
    EXPECT_EQ(sc().retries(), 1u);
    const auto tp = cc().peer_transport_params();
    ASSERT_TRUE(tp && tp->retry_scid.has_value());
    // The original ID is still the client's 18-byte first choice, while retry_scid is the one the
    // server picked in the Retry. The client needs both to verify that the Retry really came from
    // this server.
    EXPECT_EQ(tp->original_dcid.size(), 18u);
    EXPECT_NE(*tp->retry_scid, tp->original_dcid);
}

TEST_F(Ngtcp2PeerTest, NewTokenSkipsRetryOnTheNextConnection) {
    auto so = server_opts();
    so.retry = true;
    so.send_new_token = true;
    start(so, {});
    // The token is sent after the handshake, so established() alone could return before it has
    // arrived.
    ASSERT_TRUE(run([&] { return established() && !cc().session().token.empty(); }));
    EXPECT_EQ(server_->retries_sent, 1u);

    // The session has to be in the options before connect(), and it must be read while cc() still
    // means the first connection.
    client_->options().resume = cc().session();
    ASSERT_EQ(client_->connect(server_->address()), 0);
    // The first connection was never closed, so the count of 2 shows that the server has accepted
    // the new one.
    ASSERT_TRUE(run([&] { return established() && server_->conn_count() == 2; }));
    EXPECT_EQ(server_->retries_sent, 1u);
    EXPECT_EQ(cc().retries(), 0u);
    EXPECT_TRUE(sc().validated_by_token());
}

// ---- Resumption and 0-RTT ----

struct zero_rtt_case {
    const char *name;
    bool same_server;  // a restarted server has other ticket keys: no resumption
    bool accept_early_data;
};

class Ngtcp2ZeroRttTest : public Ngtcp2PeerTest, public ::testing::WithParamInterface<zero_rtt_case> {};

// Saves a session from a first connection, reconnects with it and writes at once. Early data
// should be accepted only when the server knows the ticket and also allows early data; otherwise
// the same bytes must still arrive, sent again after the handshake.
TEST_P(Ngtcp2ZeroRttTest, EarlyStreamArrivesOnceInTheRightEpoch) {
    auto first = server_opts();
    first.accept_early_data = GetParam().accept_early_data;
    start(first, {});
    ASSERT_TRUE(run([&] { return established() && cc().session().resumable(); }));
    // A copy, because cc() refers to another connection after the reconnect below.
    const kvr_test_ngtcp2_session saved = cc().session();
    ASSERT_EQ(cc().close(0), 0);
    // Waits for the server to see the close, so that the first connection is over before the
    // second begins.
    ASSERT_TRUE(run([&] { return sc().state() == kvr_test_ngtcp2_state::draining; }));

    std::unique_ptr<kvr_test_ngtcp2_peer> restarted;
    // Does not own the server: it points at server_ or at restarted, and both outlive its use.
    kvr_test_ngtcp2_peer *srv = server_.get();
    if (!GetParam().same_server) {
        auto so = server_opts();
        so.seed = 3;
        // The first server still holds its port, so the one standing for a restart listens on the
        // next port, with a different seed.
        restarted = std::make_unique<kvr_test_ngtcp2_peer>(net_, kvr_test_loopback_addr(KVR_TEST_SERVER_PORT + 1), so);
        srv = restarted.get();
    }
    client_->options().resume = saved;
    ASSERT_EQ(client_->connect(srv->address()), 0);
    // Queued before the first flight leaves, so it rides in 0-RTT if allowed.
    const int64_t id = cc().open_bidi();
    ASSERT_GE(id, 0);
    ASSERT_EQ(cc().write(id, "early bytes", true), 0);
    // Looks at the last stream rather than at id, so the check does not depend on which stream
    // carries the data after a refusal. The empty() test must come first because rbegin() cannot
    // be dereferenced on an empty container.
    ASSERT_TRUE(run([&] { return cc().handshake_confirmed() && !cc().streams().empty() &&
                                 cc().streams().rbegin()->second.fin_received; }));
    EXPECT_TRUE(cc().early_data_attempted());
    // Resumption and early data are separate outcomes: in the refused_on_resumption case the
    // ticket is still honoured and only the early data is turned down.
    EXPECT_EQ(cc().tls_resumed(), GetParam().same_server);
    const bool accepted = GetParam().same_server && GetParam().accept_early_data;
    // sc() would be the wrong connection when the restarted server is in use.
    auto &s = *srv->conn();
    const auto &echoed = cc().streams().rbegin()->second;
    EXPECT_EQ(std::string(echoed.received.begin(), echoed.received.end()), "early bytes");
    const auto &at_server = s.streams().begin()->second;
    // "early bytes" is 11 bytes long. A total of 11 shows that nothing was delivered twice, even
    // when the client had to send it again; early_bytes below tells how many of them came in
    // 0-RTT.
    EXPECT_EQ(at_server.received_bytes, 11u);
    if (accepted) {
        EXPECT_TRUE(cc().early_data_accepted());
        EXPECT_TRUE(s.early_data_accepted());
        EXPECT_EQ(at_server.early_bytes, 11u);
        EXPECT_TRUE(cc().resent_streams().empty());
    } else {
        EXPECT_TRUE(cc().early_data_rejected());
        EXPECT_FALSE(s.early_data_accepted());
        EXPECT_EQ(at_server.early_bytes, 0u);
        EXPECT_EQ(cc().resent_streams().size(), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Resumption, Ngtcp2ZeroRttTest,
                         ::testing::Values(zero_rtt_case{"accepted", true, true},
                                           zero_rtt_case{"refused_on_resumption", true, false},
                                           zero_rtt_case{"unknown_ticket", false, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Key update ----

class Ngtcp2KeyUpdateTest : public Ngtcp2PeerTest, public ::testing::WithParamInterface<bool> {};

// Updates keys twice from one side and checks that the other side follows. The echo stream is
// opened by the client in both variants, so only the initiator of the update changes.
TEST_P(Ngtcp2KeyUpdateTest, BothSidesMoveToNewKeysAndKeepTalking) {
    const bool client_starts = GetParam();
    start(server_opts(), {});
    ASSERT_TRUE(run([&] { return established(); }));
    auto &initiator = client_starts ? cc() : sc();
    uint8_t salt = 0;
    // Sends 64 KiB and compares the reply. The salt grows on each call, so data left over from an
    // earlier echo could not match.
    const auto echo = [&] {
        const auto data = pattern(64 << 10, ++salt);
        const int64_t id = cc().open_bidi();
        return cc().write(id, data, true) == 0 && run([&] { return cc().stream(id)->fin_received; }) &&
               cc().stream(id)->received == data;
    };
    for (uint32_t round = 1; round <= 2; round++) {
        // ngtcp2 refuses a new update until the previous one is confirmed and
        // its old keys are gone (a few PTOs, then the next keys are derived).
        int rv = initiator.initiate_key_update();
        // Allows up to ten attempts, each after 0.2 s of network time and an echo. The traffic
        // matters as well as the wait, since an update is confirmed by packets acknowledged under
        // the new keys.
        for (int tries = 0; rv != 0 && tries < 10; tries++) {
            net_.run_until(net_.now() + 200000);
            ASSERT_TRUE(echo());
            rv = initiator.initiate_key_update();
        }
        ASSERT_EQ(rv, 0) << "round " << round;
        // Must run before the echo below, which gives the peer the chance to confirm the update
        // and would make a further one legal later.
        EXPECT_NE(initiator.initiate_key_update(), 0) << "a second update before the first is confirmed";
        // Carries packets in both directions under the new keys. The peer changes its keys when it
        // sees them, so its counter can be read only after this.
        ASSERT_TRUE(echo());
        EXPECT_EQ(cc().key_updates(), round);
        EXPECT_EQ(sc().key_updates(), round);
    }
    EXPECT_EQ(cc().state(), kvr_test_ngtcp2_state::established);
}

INSTANTIATE_TEST_SUITE_P(Initiator, Ngtcp2KeyUpdateTest, ::testing::Bool(),
                         [](const auto &info) { return std::string(info.param ? "client" : "server"); });

// ---- Streams ----

struct transfer_case {
    const char *name;
    size_t bytes;
    // Loss and reordering are fractions of packets: 0.05 is 5 %.
    double loss;
    double reorder;
    uint64_t stream_window;  // both sides' per-stream windows
    uint64_t conn_window;
};

class Ngtcp2TransferTest : public Ngtcp2PeerTest, public ::testing::WithParamInterface<transfer_case> {};

TEST_P(Ngtcp2TransferTest, EchoIsByteExact) {
    const auto &c = GetParam();
    auto so = server_opts();
    kvr_test_ngtcp2_options co;
    for (auto *o : {&so, &co}) {
        // Both limits are needed for one echoed stream: the client sends under the server's
        // bidi_remote limit, and the echo returns under the client's bidi_local limit.
        o->initial_max_stream_data_bidi_local = o->initial_max_stream_data_bidi_remote = c.stream_window;
        o->initial_max_data = c.conn_window;
    }
    // Connecting is postponed so that the handshake also runs over the link configured below.
    start(so, co, false);
    kvr_test_link_config link;
    link.delay = 10000;
    link.loss = c.loss;
    link.reorder = c.reorder;
    link.reorder_delay = 5000;
    link.bandwidth_bps = 100000000;
    net_.set_links(client_->node(), server_->node(), link);
    ASSERT_EQ(client_->connect(server_->address()), 0);
    ASSERT_TRUE(run([&] { return established(); }, 30 * kSecond));

    const auto data = pattern(c.bytes, 7);
    const int64_t id = cc().open_bidi();
    ASSERT_EQ(cc().write(id, data, true), 0);
    ASSERT_TRUE(run([&] { return cc().stream(id)->fin_received; }, 120 * kSecond))
        << "echoed " << cc().stream(id)->received_bytes << " of " << c.bytes;
    EXPECT_EQ(cc().stream(id)->received, data);
    EXPECT_EQ(sc().streams().at(id).received_bytes, c.bytes);
    // The echo can finish before the last acknowledgements arrive, so acked_bytes is read only
    // after this wait.
    ASSERT_TRUE(run([&] { return cc().all_sent_acked(); }));
    EXPECT_EQ(cc().stream(id)->acked_bytes, c.bytes);
    // Confirms that the link really dropped and reordered packets; without this the transfer could
    // pass on a clean link and prove nothing about recovery.
    if (c.loss > 0) {
        EXPECT_GT(net_.stats(client_->node(), server_->node()).lost, 0u);
        EXPECT_GT(net_.stats(server_->node(), client_->node()).reordered, 0u);
    }
}

// Both cases outgrow their stream window, so they finish only if credit is renewed along the way:
// 1 MiB through 256 KiB is 4 windows, and 64 KiB through 1024 bytes is 64.
INSTANTIATE_TEST_SUITE_P(Links, Ngtcp2TransferTest,
                         ::testing::Values(transfer_case{"one_mb_loss5_reorder", 1 << 20, 0.05, 0.05, 256 << 10, 1 << 20},
                                           transfer_case{"window_below_a_packet", 64 << 10, 0, 0, 1024, 4096}),
                         [](const auto &info) { return std::string(info.param.name); });

// More streams than the peer's limit: each closed stream gives one back.
TEST_F(Ngtcp2PeerTest, StreamCreditComesBackAsStreamsClose) {
    auto so = server_opts();
    so.initial_max_streams_bidi = 8;
    start(so, {});
    ASSERT_TRUE(run([&] { return established(); }));
    constexpr size_t kStreams = 40;
    std::vector<int64_t> ids;
    // With a limit of 8, reaching 40 streams takes credit for 32 more than the server first
    // granted. The cap of 100 rounds ends the loop if credit never returns, and the size check
    // after it then fails.
    for (int rounds = 0; ids.size() < kStreams && rounds < 100; rounds++) {
        // open_bidi() returns a negative value when credit runs out, which ends the batch. The
        // stream's index serves as its salt, taken before push_back(), so the check at the end can
        // rebuild the same data from i.
        for (int64_t id; ids.size() < kStreams && (id = cc().open_bidi()) >= 0;) {
            ASSERT_EQ(cc().write(id, pattern(3000, static_cast<uint8_t>(ids.size())), true), 0);
            ids.push_back(id);
        }
        // The result is ignored on purpose: this only lets time pass until the newest stream is
        // done. Older ones may still be unfinished, which is why all of them are awaited below.
        run([&] { return cc().stream(ids.back())->fin_received; });
    }
    ASSERT_EQ(ids.size(), kStreams);
    ASSERT_TRUE(run([&] {
        for (int64_t id : ids) {
            if (!cc().stream(id)->fin_received) {
                return false;
            }
        }
        return true;
    }));
    for (size_t i = 0; i < ids.size(); i++) {
        EXPECT_EQ(cc().stream(ids[i])->received, pattern(3000, static_cast<uint8_t>(i)));
    }
}

TEST_F(Ngtcp2PeerTest, ResetStopSendingAndCloseCodesReachThePeer) {
    auto so = server_opts();
    // Without echo, the server's only reaction on stop_id is the reset this test looks for.
    so.echo = false;
    start(so, {});
    ASSERT_TRUE(run([&] { return established(); }));

    const int64_t reset_id = cc().open_bidi();
    const int64_t stop_id = cc().open_bidi();
    const int64_t uni_id = cc().open_uni();
    // Written without a FIN, so the stream is still open when it is reset below.
    ASSERT_EQ(cc().write(reset_id, "partial"), 0);
    ASSERT_EQ(cc().write(uni_id, "one way", true), 0);
    ASSERT_EQ(cc().write(stop_id, "x"), 0);
    // The bytes must arrive before the reset. The server then knows both streams, and the final
    // size checked below is exactly the 7 bytes of "partial".
    ASSERT_TRUE(run([&] {
        const auto *a = sc().stream(reset_id);
        const auto *b = sc().stream(stop_id);
        return a && a->received_bytes == 7 && b && b->received_bytes == 1;
    }));
    ASSERT_EQ(cc().reset_stream(reset_id, 0x11), 0);
    ASSERT_EQ(cc().stop_sending(stop_id, 0x22), 0);
    ASSERT_TRUE(run([&] {
        const auto *b = cc().stream(stop_id);
        // The two resets travel in opposite directions: the client's own reset is seen at the
        // server, while the answer to STOP_SENDING is seen at the client.
        return sc().stream(reset_id)->reset_code && b && b->reset_code;
    }));
    EXPECT_EQ(*sc().stream(reset_id)->reset_code, 0x11u);
    EXPECT_EQ(sc().stream(reset_id)->reset_final_size, 7u);
    // STOP_SENDING is answered with RESET_STREAM carrying the same code.
    EXPECT_EQ(*cc().stream(stop_id)->reset_code, 0x22u);
    EXPECT_TRUE(sc().stream(uni_id)->fin_received);
    EXPECT_EQ(std::string(sc().stream(uni_id)->received.begin(), sc().stream(uni_id)->received.end()), "one way");

    ASSERT_EQ(sc().close(0x1234, true, "bye"), 0);
    ASSERT_TRUE(run([&] { return cc().state() == kvr_test_ngtcp2_state::draining; }));
    ASSERT_TRUE(cc().peer_close().has_value());
    EXPECT_TRUE(cc().peer_close()->application);
    EXPECT_EQ(cc().peer_close()->code, 0x1234u);
    EXPECT_EQ(cc().peer_close()->reason, "bye");
    // The side that closes stays in closing, while the one that receives the close goes to
    // draining.
    EXPECT_EQ(sc().state(), kvr_test_ngtcp2_state::closing);
}

// ---- Datagrams ----

TEST_F(Ngtcp2PeerTest, DatagramsBothWaysWithinThePeersLimit) {
    auto so = server_opts();
    so.max_datagram_frame_size = 1200;
    kvr_test_ngtcp2_options co;
    co.max_datagram_frame_size = 500;
    start(so, co);
    ASSERT_TRUE(run([&] { return established(); }));
    EXPECT_EQ(cc().peer_transport_params()->max_datagram_frame_size, 1200u);
    EXPECT_EQ(sc().peer_transport_params()->max_datagram_frame_size, 500u);

    for (uint8_t i = 0; i < 10; i++) {
        // Sizes run from 100 to 109 bytes one way and from 200 to 209 the other, all within both
        // limits. Size and salt change with i, so the comparison by index below also checks the
        // order of arrival.
        ASSERT_EQ(cc().send_datagram(pattern(100 + i, i)), 0);
        ASSERT_EQ(sc().send_datagram(pattern(200 + i, i)), 0);
    }
    // Above the client's limit: the server refuses to send it.
    ASSERT_EQ(sc().send_datagram(pattern(600)), 0);
    ASSERT_TRUE(run([&] { return cc().datagrams().size() == 10 && sc().datagrams().size() == 10; }));
    for (uint8_t i = 0; i < 10; i++) {
        EXPECT_EQ(sc().datagrams()[i], pattern(100 + i, i));
        EXPECT_EQ(cc().datagrams()[i], pattern(200 + i, i));
    }
    // The call returned 0 even for the 600-byte datagram, so the refusal has to be read from this
    // counter.
    EXPECT_EQ(sc().datagrams_refused(), 1u);
    ASSERT_TRUE(run([&] { return cc().datagrams_acked() == 10 && sc().datagrams_acked() == 10; }));
}

}  // namespace

#endif
namespace {

// A peer's unidirectional streams read to the end give their credit back,
// so a sender can open five times the initial limit.
TEST_F(Ngtcp2PeerTest, FinishedPeerUniStreamsReturnStreamCredit) {
    kvr_test_ngtcp2_options so;
    so.role = kvr_test_ngtcp2_role::server;
    start(so, {});
    ASSERT_TRUE(run([&] { return established(); }));
    int opened = 0;
    for (int round = 0; round < 5; round++) {
        // Opens streams until the credit is used up, counting each success in the loop header.
        for (int64_t id; (id = cc().open_uni()) >= 0; opened++) {
            ASSERT_EQ(cc().write(id, std::string_view("hello"), true), 0);
        }
        // The predicate is never true, so this always runs the network for a full second, giving
        // the server time to read the streams and return their credit.
        run([] { return false; }, kSecond);
    }
    // Five rounds of 100 streams. If finished streams gave nothing back, the count would stop
    // after the first round.
    EXPECT_EQ(opened, 500);
    int finished = 0;
    for (const auto &[id, s] : sc().streams()) {
        // Adds 1 only for a stream that both ended and holds exactly "hello", so a truncated or
        // damaged one lowers the total.
        finished += s.fin_received && s.received == std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o'};
    }
    EXPECT_EQ(finished, 500);
}

}  // namespace
