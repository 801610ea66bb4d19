// kavri against an independent implementation (ngtcp2 with GnuTLS), in both
// roles, over the in-memory network and virtual clock: versions, long peer
// IDs, Retry, Version Negotiation, resumption with 0-RTT, key updates and
// loss. Each case checks what both sides report, not only that packets moved.
#ifdef KAVRI_HAVE_NGTCP2_PEER

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "src/base/kvr_defs.h"
#include "src/tls/kvr_tls.h"
#include "src/transport/conn/kvr_conn.h"
#include "tests/support/kvr_test_clock.h"
#include "tests/support/kvr_test_engine.h"
#include "tests/support/kvr_test_net.h"
#include "tests/support/ngtcp2/kvr_test_ngtcp2_peer.h"

namespace {

constexpr kvr_usec_t kSecond = 1000000;

std::vector<uint8_t> bytes(const kvr_cid_t &cid) { return {cid.cid_buf, cid.cid_buf + cid.cid_len}; }

uint32_t wire_version(kvr_proto_version_t v) { return v == KVR_IDRAFT_VER_29 ? KVR_TEST_QUIC_DRAFT29 : KVR_TEST_QUIC_V1; }

bool has(const kvr_connection_t *conn, kvr_conn_flag_t f) { return (conn->conn_flag & f) != 0; }

enum class kavri_role { client, server };

class KavriNgtcp2 : public ::testing::Test {
  protected:
    kvr_test_clock clock_;
    kvr_test_clock_scope clock_scope_{clock_};
    std::unique_ptr<kvr_test_net> net_ = std::make_unique<kvr_test_net>(clock_, 11);
    std::unique_ptr<kvr_test_engine> kvr_;
    std::unique_ptr<kvr_test_ngtcp2_peer> ng_;
    kvr_test_link_config link_;

    static kvr_test_ngtcp2_options ngtcp2_server_opts() {
        kvr_test_ngtcp2_options o;
        o.role = kvr_test_ngtcp2_role::server;
        o.seed = 2;
        return o;
    }

    // KVR_TEST_LOG in the environment puts kavri's debug lines on stderr.
    static void debug_log(kvr_test_engine_options &eo) { eo.log = eo.log || std::getenv("KVR_TEST_LOG") != nullptr; }

    // kavri client at the client port, ngtcp2 server at the server port.
    void start_kavri_client(const kvr_test_ngtcp2_options &so, kvr_test_engine_options eo = {}) {
        eo.type = KVR_ENGINE_CLIENT;
        debug_log(eo);
        ng_ = std::make_unique<kvr_test_ngtcp2_peer>(*net_, kvr_test_loopback_addr(KVR_TEST_SERVER_PORT), so);
        ASSERT_EQ(ng_->setup_error(), "");
        kvr_ = std::make_unique<kvr_test_engine>(*net_, kvr_test_loopback_addr(KVR_TEST_CLIENT_PORT), eo);
        ASSERT_NE(kvr_->engine, nullptr);
        net_->set_links(kvr_->port->node(), ng_->node(), link_);
    }

    // ngtcp2 client at the client port, kavri server at the server port; no connection yet.
    void start_kavri_server(kvr_test_ngtcp2_options co, kvr_test_engine_options eo = {}) {
        eo.type = KVR_ENGINE_SERVER;
        debug_log(eo);
        co.role = kvr_test_ngtcp2_role::client;
        kvr_ = std::make_unique<kvr_test_engine>(*net_, kvr_test_loopback_addr(KVR_TEST_SERVER_PORT), eo);
        ASSERT_NE(kvr_->engine, nullptr);
        ng_ = std::make_unique<kvr_test_ngtcp2_peer>(*net_, kvr_test_loopback_addr(KVR_TEST_CLIENT_PORT), co);
        ASSERT_EQ(ng_->setup_error(), "");
        net_->set_links(kvr_->port->node(), ng_->node(), link_);
    }

    bool run(const std::function<bool()> &pred, kvr_usec_t limit = 10 * kSecond) {
        return net_->run_until(pred, net_->now() + limit);
    }
    kvr_test_ngtcp2_conn &nc() { return *ng_->conn(); }
    // The kavri connection's handle for the ID-keyed calls.
    const kvr_cid_t *kcid() const { return kvr_->opt.type == KVR_ENGINE_CLIENT ? kvr_->cid : &kvr_->conn_cid; }
    bool established() {
        return kvr_->ev.handshakes >= 1 && kvr_->conn != nullptr && has(kvr_->conn, KVR_CONN_FLAG_HANDSHAKE_CONFIRMED) &&
               ng_->conn() != nullptr && nc().handshake_confirmed();
    }
    // False also when the set-up before failed.
    bool connect(kavri_role role) {
        if (::testing::Test::HasFatalFailure() || !kvr_ || !ng_) {
            return false;
        }
        if (role == kavri_role::client) {
            return kvr_->connect(ng_->address()) != nullptr;
        }
        return ng_->connect(kvr_->port->address()) == 0;
    }

    // kavri's view of a finished handshake: told once, on the version, no error.
    void expect_kavri_established(kvr_proto_version_t version) {
        EXPECT_EQ(kvr_->ev.handshakes, 1);
        ASSERT_NE(kvr_->conn, nullptr);
        EXPECT_EQ(kvr_->conn->version, version);
        EXPECT_EQ(kvr_->conn->conn_err, 0u);
        EXPECT_EQ(kvr_->ev.closing, 0);
        EXPECT_TRUE(has(kvr_->conn, KVR_CONN_FLAG_HANDSHAKE_CONFIRMED));
        EXPECT_EQ(kvr_->port->packet_errors, 0u);
        EXPECT_EQ(nc().last_error(), 0) << kvr_test_ngtcp2_error_name(nc().last_error());
    }

    // A PING from kavri is acknowledged by ngtcp2.
    void expect_ping_acked() {
        const int before = kvr_->ev.pings_acked;
        ASSERT_EQ(kvr_conn_send_ping(kvr_->engine, kcid(), nullptr), 0);
        EXPECT_TRUE(run([&] { return kvr_->ev.pings_acked == before + 1; }, 5 * kSecond)) << "PING not acknowledged";
    }

    // kavri closes without an error: ngtcp2 drains on a NO_ERROR close, and
    // kavri's application is told the connection is gone.
    void expect_clean_close_from_kavri() {
        ASSERT_EQ(kvr_conn_close(kvr_->engine, kcid()), 0);
        ASSERT_TRUE(run([&] { return nc().peer_close().has_value() && kvr_->ev.conn_closed == 1; }, 5 * kSecond))
            << "close did not finish";
        EXPECT_EQ(nc().state(), kvr_test_ngtcp2_state::draining);
        EXPECT_EQ(nc().peer_close()->code, 0u);
        run([] { return false; }, kSecond);
        EXPECT_EQ(kvr_test_engine::conns(kvr_->engine), 0u);
    }
};

// ---- A peer that speaks only ChaCha20-Poly1305 ----

class KavriNgtcp2ChaCha20 : public KavriNgtcp2, public ::testing::WithParamInterface<kavri_role> {};

// kavri agrees on the only suite the peer allows, in either role, and its
// Handshake and 1-RTT packets carry it both ways.
TEST_P(KavriNgtcp2ChaCha20, AgreesOnTheOnlySuiteThePeerAllows) {
    link_.delay = 10000;
    kvr_test_ngtcp2_options no = ngtcp2_server_opts();
    no.priority = kvr_test_ngtcp2_chacha20_priority();
    if (GetParam() == kavri_role::client) {
        start_kavri_client(no);
    } else {
        start_kavri_server(no);
    }
    ASSERT_TRUE(connect(GetParam()));
    ASSERT_TRUE(run([&] { return established(); })) << kvr_test_ngtcp2_error_name(nc().last_error());
    expect_kavri_established(KVR_VERSION_V1);
    EXPECT_EQ(nc().cipher(), "CHACHA20-POLY1305");
    ASSERT_NE(kvr_->conn->tls, nullptr);
    EXPECT_EQ(kvr_tls_get_1rtt_cipher_id(kvr_->conn->tls), static_cast<uint32_t>(KVR_TLS_CIPHER_CHACHA20_POLY1305_SHA256));
    expect_ping_acked();
    expect_clean_close_from_kavri();
}

INSTANTIATE_TEST_SUITE_P(Roles, KavriNgtcp2ChaCha20, ::testing::Values(kavri_role::client, kavri_role::server),
                         [](const auto &info) { return std::string(info.param == kavri_role::client ? "kavri_client" : "kavri_server"); });

// ---- Handshake: versions and long peer IDs ----

struct handshake_case {
    const char *name;
    kavri_role role;
    kvr_proto_version_t version;
    uint8_t kavri_cid_len;
};

class KavriNgtcp2Handshake : public KavriNgtcp2, public ::testing::WithParamInterface<handshake_case> {};

TEST_P(KavriNgtcp2Handshake, CompletesWithIdsCheckedOnBothSidesThenPingsAndCloses) {
    const handshake_case &c = GetParam();
    link_.delay = 10000;
    kvr_test_engine_options eo;
    eo.cid_len = c.kavri_cid_len;
    kvr_test_ngtcp2_options no;  // 18-byte IDs from ngtcp2 (and its first DCID as a client)
    ASSERT_EQ(no.scid_len, 18u);
    if (c.role == kavri_role::client) {
        eo.settings = [&](kvr_conn_settings_t &s) { s.proto_version = c.version; };
        start_kavri_client(ngtcp2_server_opts(), eo);
    } else {
        no.version = wire_version(c.version);
        start_kavri_server(no, eo);
    }
    ASSERT_TRUE(connect(c.role));
    ASSERT_TRUE(run([&] { return established(); })) << kvr_test_ngtcp2_error_name(nc().last_error());
    expect_kavri_established(c.version);
    EXPECT_EQ(nc().negotiated_version(), wire_version(c.version));
    EXPECT_EQ(nc().alpn(), "kvr-test");
    EXPECT_EQ(nc().retries(), 0u);

    // Each side names the other's IDs: ngtcp2 checked kavri's transport
    // parameters against the header IDs, kavri checked ngtcp2's.
    const auto tp = nc().peer_transport_params();
    ASSERT_TRUE(tp.has_value());
    const kvr_connection_t *k = kvr_->conn;
    EXPECT_EQ(tp->initial_scid, bytes(k->initial_scid));
    EXPECT_EQ(tp->initial_scid.size(), c.kavri_cid_len);
    EXPECT_EQ(k->dcid_set.current_dcid.cid_len, 18u);
    EXPECT_EQ(bytes(k->dcid_set.current_dcid), nc().scid());
    EXPECT_FALSE(tp->retry_scid.has_value());
    if (c.role == kavri_role::client) {
        // ngtcp2 echoed kavri's first, random DCID, which kavri checked.
        const auto stp = nc().local_transport_params();
        ASSERT_TRUE(stp.has_value());
        EXPECT_EQ(stp->original_dcid, bytes(k->original_dcid));
        EXPECT_GE(k->original_dcid.cid_len, 8u);
        // kavri's ClientHello carried its parameters under the version's codepoint only.
        const auto &exts = nc().client_hello_extensions();
        const bool draft = c.version == KVR_IDRAFT_VER_29;
        EXPECT_EQ(std::count(exts.begin(), exts.end(), draft ? 0xffa5 : 0x39), 1);
        EXPECT_EQ(std::count(exts.begin(), exts.end(), draft ? 0x39 : 0xffa5), 0);
    } else {
        // The server echoes the client's first, random DCID.
        EXPECT_EQ(tp->original_dcid.size(), 18u);
        EXPECT_EQ(tp->original_dcid, bytes(k->original_dcid));
        EXPECT_TRUE(tp->stateless_reset_token_present);
        EXPECT_TRUE(nc().handshake_confirmed());
    }

    expect_ping_acked();
    expect_clean_close_from_kavri();
}

INSTANTIATE_TEST_SUITE_P(
    Versions, KavriNgtcp2Handshake,
    ::testing::Values(handshake_case{"client_v1", kavri_role::client, KVR_VERSION_V1, 8},
                      handshake_case{"client_draft29", kavri_role::client, KVR_IDRAFT_VER_29, 8},
                      handshake_case{"client_v1_cid18", kavri_role::client, KVR_VERSION_V1, 18},
                      handshake_case{"server_v1", kavri_role::server, KVR_VERSION_V1, 8},
                      handshake_case{"server_draft29", kavri_role::server, KVR_IDRAFT_VER_29, 8},
                      handshake_case{"server_v1_cid20", kavri_role::server, KVR_VERSION_V1, 20}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Close from ngtcp2 ----

class KavriNgtcp2PeerClose : public KavriNgtcp2, public ::testing::WithParamInterface<kavri_role> {};

TEST_P(KavriNgtcp2PeerClose, KavriReportsTheApplicationCodeAndDrains) {
    link_.delay = 10000;
    if (GetParam() == kavri_role::client) {
        start_kavri_client(ngtcp2_server_opts());
    } else {
        start_kavri_server({});
    }
    ASSERT_TRUE(connect(GetParam()));
    ASSERT_TRUE(run([&] { return established(); }));
    ASSERT_EQ(nc().close(0x1234, true, "bye"), 0);
    ASSERT_TRUE(run([&] { return kvr_->ev.conn_closed == 1; }, 5 * kSecond)) << "kavri did not close";
    EXPECT_EQ(kvr_->ev.closing, 1);
    EXPECT_EQ(kvr_->ev.closing_err, 0x1234);
    EXPECT_EQ(nc().state(), kvr_test_ngtcp2_state::closing);
    EXPECT_FALSE(nc().peer_close().has_value());  // a draining endpoint sends nothing
    run([] { return false; }, kSecond);
    EXPECT_EQ(kvr_test_engine::conns(kvr_->engine), 0u);
}

INSTANTIATE_TEST_SUITE_P(Roles, KavriNgtcp2PeerClose, ::testing::Values(kavri_role::client, kavri_role::server),
                         [](const auto &info) { return std::string(info.param == kavri_role::client ? "kavri_client" : "kavri_server"); });

// ---- Retry ----

class KavriNgtcp2Retry : public KavriNgtcp2, public ::testing::WithParamInterface<kvr_proto_version_t> {};

TEST_P(KavriNgtcp2Retry, KavriClientTakesRetryAndChecksTheRetryId) {
    link_.delay = 10000;
    auto so = ngtcp2_server_opts();
    so.retry = true;
    kvr_test_engine_options eo;
    eo.settings = [](kvr_conn_settings_t &s) { s.proto_version = GetParam(); };
    start_kavri_client(so, eo);
    ASSERT_TRUE(connect(kavri_role::client));
    ASSERT_TRUE(run([&] { return established(); })) << kvr_test_ngtcp2_error_name(nc().last_error());
    expect_kavri_established(GetParam());
    // ngtcp2 made the connection from a valid Retry token, once.
    EXPECT_EQ(ng_->retries_sent, 1u);
    EXPECT_EQ(ng_->conn_count(), 1u);
    EXPECT_EQ(nc().retries(), 1u);
    EXPECT_EQ(ng_->invalid_tokens, 0u);
    // kavri kept the Retry's source ID and its first DCID, and found both in
    // the server's parameters (or it would have failed the handshake).
    const kvr_connection_t *k = kvr_->conn;
    EXPECT_TRUE(has(k, KVR_CONN_FLAG_RETRY_RECVD));
    const auto stp = nc().local_transport_params();
    ASSERT_TRUE(stp.has_value() && stp->retry_scid.has_value());
    EXPECT_EQ(*stp->retry_scid, bytes(k->retry_scid));
    EXPECT_EQ(stp->retry_scid->size(), 18u);
    EXPECT_EQ(stp->original_dcid, bytes(k->original_dcid));
    EXPECT_NE(bytes(k->retry_scid), bytes(k->original_dcid));
    EXPECT_EQ(stp->initial_scid, nc().scid());
    EXPECT_EQ(bytes(k->dcid_set.current_dcid), nc().scid());
    EXPECT_EQ(nc().peer_transport_params()->initial_scid, bytes(k->initial_scid));
    expect_ping_acked();
    expect_clean_close_from_kavri();
}

INSTANTIATE_TEST_SUITE_P(Versions, KavriNgtcp2Retry, ::testing::Values(KVR_VERSION_V1, KVR_IDRAFT_VER_29),
                         [](const auto &info) { return std::string(info.param == KVR_VERSION_V1 ? "v1" : "draft29"); });

// The other way round: a kavri server sends the Retry, ngtcp2 checks kavri's
// retry_source_connection_id and original_destination_connection_id. (kavri
// takes draft-29 clients without address validation, so v1 only.)
TEST_F(KavriNgtcp2, Ngtcp2ClientTakesKavrisRetry) {
    link_.delay = 10000;
    kvr_test_engine_options eo;
    eo.retry = true;
    start_kavri_server({}, eo);
    ASSERT_TRUE(connect(kavri_role::server));
    ASSERT_TRUE(run([&] { return established(); })) << kvr_test_ngtcp2_error_name(nc().last_error());
    expect_kavri_established(KVR_VERSION_V1);
    EXPECT_EQ(nc().retries(), 1u);
    const auto tp = nc().peer_transport_params();
    ASSERT_TRUE(tp.has_value() && tp->retry_scid.has_value());
    EXPECT_EQ(tp->original_dcid.size(), 18u);  // ngtcp2's first, random DCID
    EXPECT_NE(*tp->retry_scid, tp->original_dcid);
    EXPECT_EQ(tp->initial_scid, bytes(kvr_->conn->initial_scid));
    EXPECT_EQ(tp->original_dcid, bytes(kvr_->conn->original_dcid));
    EXPECT_TRUE(has(kvr_->conn, KVR_CONN_FLAG_TOKEN_OK));
    expect_ping_acked();
    expect_clean_close_from_kavri();
}

// A token from ngtcp2's NEW_TOKEN lets kavri's next connection skip the Retry.
TEST_F(KavriNgtcp2, KavriClientReusesNgtcp2sNewTokenAndSkipsRetry) {
    link_.delay = 10000;
    auto so = ngtcp2_server_opts();
    so.retry = true;
    so.send_new_token = true;
    start_kavri_client(so);
    ASSERT_TRUE(connect(kavri_role::client));
    ASSERT_TRUE(run([&] { return established() && kvr_->ev.tokens_saved >= 1; })) << "no NEW_TOKEN";
    const std::vector<uint8_t> token = kvr_->ev.token;
    expect_clean_close_from_kavri();
    EXPECT_EQ(ng_->retries_sent, 1u);

    kvr_->ev = {};
    ASSERT_NE(kvr_->connect(ng_->address(), nullptr, token), nullptr);
    ASSERT_TRUE(run([&] { return established(); })) << kvr_test_ngtcp2_error_name(nc().last_error());
    expect_kavri_established(KVR_VERSION_V1);
    EXPECT_EQ(ng_->retries_sent, 1u);
    EXPECT_EQ(ng_->invalid_tokens, 0u);
    EXPECT_TRUE(nc().validated_by_token());
    EXPECT_FALSE(has(kvr_->conn, KVR_CONN_FLAG_RETRY_RECVD));
    EXPECT_FALSE(nc().local_transport_params()->retry_scid.has_value());
    expect_clean_close_from_kavri();
}

// ---- Version Negotiation ----

TEST_F(KavriNgtcp2, Ngtcp2ServerOfV1EndsADraft29KavriClientsAttempt) {
    auto so = ngtcp2_server_opts();
    so.server_versions = {KVR_TEST_QUIC_V1};
    kvr_test_engine_options eo;
    eo.settings = [](kvr_conn_settings_t &s) { s.proto_version = KVR_IDRAFT_VER_29; };
    start_kavri_client(so, eo);
    ASSERT_TRUE(connect(kavri_role::client));
    ASSERT_TRUE(run([&] { return kvr_->ev.conn_closed == 1; }, 5 * kSecond)) << "attempt did not end";
    EXPECT_EQ(ng_->version_negotiations_sent, 1u);
    EXPECT_EQ(ng_->conn_count(), 0u);
    EXPECT_EQ(kvr_->ev.handshakes, 0);
    EXPECT_EQ(kvr_->ev.closing, 1);
    EXPECT_EQ(kvr_->ev.closing_err, TRA_VERSION_NEGOTIATION_ERROR);
    run([] { return false; }, kSecond);
    EXPECT_EQ(kvr_test_engine::conns(kvr_->engine), 0u);
}

TEST_F(KavriNgtcp2, KavriServerOfV1AnswersADraft29Ngtcp2ClientWithVersionNegotiation) {
    kvr_test_ngtcp2_options co;
    co.version = KVR_TEST_QUIC_DRAFT29;
    kvr_test_engine_options eo;
    eo.config = [](kvr_config_t &cfg) {
        cfg.support_version_list[0] = KVR_TEST_QUIC_V1;
        cfg.support_version_count = 1;
    };
    start_kavri_server(co, eo);
    ASSERT_TRUE(connect(kavri_role::server));
    ASSERT_TRUE(run([&] { return nc().state() == kvr_test_ngtcp2_state::failed; }, 5 * kSecond));
    EXPECT_EQ(nc().version_negotiation(), std::vector<uint32_t>{KVR_TEST_QUIC_V1});
    EXPECT_FALSE(nc().handshake_completed());
    EXPECT_EQ(kvr_->ev.handshakes, 0);
    // The server keeps nothing for an attempt it only answered.
    run([] { return false; }, kSecond);
    EXPECT_EQ(kvr_test_engine::conns(kvr_->engine), 0u);
}

// ---- Resumption and 0-RTT ----

// Streams are not built in kavri yet, so no early data moves: the cases check
// the early-data outcome each side reports and that the handshake completes.
struct zero_rtt_case {
    const char *name;
    kavri_role role;
    bool accept;
};

class KavriNgtcp2ZeroRtt : public KavriNgtcp2, public ::testing::WithParamInterface<zero_rtt_case> {};

TEST_P(KavriNgtcp2ZeroRtt, ResumesAndReportsTheEarlyDataOutcome) {
    const zero_rtt_case &c = GetParam();
    link_.delay = 10000;
    if (c.role == kavri_role::client) {
        // kavri keeps only tickets that allow 0-RTT: the first connection
        // gets one, the second finds early data refused (still resuming).
        start_kavri_client(ngtcp2_server_opts());
    } else {
        start_kavri_server({});
    }
    ASSERT_TRUE(connect(c.role));
    ASSERT_TRUE(run([&] {
        return established() && (c.role == kavri_role::client ? !kvr_->ev.session.empty() && !kvr_->ev.tp.empty()
                                                              : nc().session().resumable());
    })) << "no ticket; session " << kvr_->ev.session.size() << " tp " << kvr_->ev.tp.size();
    const std::string session = kvr_->ev.session, tp = kvr_->ev.tp;
    const kvr_test_ngtcp2_session ng_session = c.role == kavri_role::server ? nc().session() : kvr_test_ngtcp2_session{};
    expect_clean_close_from_kavri();

    // The second connection resumes.
    kvr_->ev = {};
    if (c.role == kavri_role::client) {
        ng_->options().accept_early_data = c.accept;
        kvr_conn_ssl_config_t ssl{};
        ssl.session_ticket_data = const_cast<char *>(session.data());
        ssl.session_ticket_len = session.size();
        ssl.transport_parameter_data = const_cast<char *>(tp.data());
        ssl.transport_parameter_data_len = tp.size();
        ASSERT_NE(kvr_->connect(ng_->address(), &ssl), nullptr);
        ASSERT_NE(kvr_->conn, nullptr);
        EXPECT_TRUE(kvr_conn_is_ready_to_send_early_data(kvr_->conn));
    } else {
        if (!c.accept) {
            // The ticket's early-data context no longer matches: resumption
            // is still allowed, 0-RTT is refused.
            kvr_conn_settings_t s = kvr_conn_get_conn_settings_template(KVR_CONN_SETTINGS_DEFAULT);
            s.enable_reset_stream_at = 1;
            kvr_server_set_conn_settings(kvr_->engine, &s);
        }
        ng_->options().resume = ng_session;
        ASSERT_TRUE(connect(kavri_role::server));
    }
    ASSERT_TRUE(run([&] { return established(); })) << kvr_test_ngtcp2_error_name(nc().last_error());
    expect_kavri_established(KVR_VERSION_V1);
    EXPECT_TRUE(nc().tls_resumed());
    const kvr_tls_early_data_accept_t want = c.accept ? KVR_TLS_EARLY_DATA_ACCEPT : KVR_TLS_EARLY_DATA_REJECT;
    EXPECT_EQ(kvr_tls_is_early_data_accepted(kvr_->conn->tls), want);
    if (c.role == kavri_role::client) {
        EXPECT_EQ(nc().early_data_accepted(), c.accept);
    } else {
        EXPECT_TRUE(nc().early_data_attempted());
        EXPECT_EQ(nc().early_data_accepted(), c.accept);
        EXPECT_EQ(nc().early_data_rejected(), !c.accept);
        // A server decides on every resumption, 0-RTT packets or not.
        EXPECT_TRUE(has(kvr_->conn, c.accept ? KVR_CONN_FLAG_0RTT_OK : KVR_CONN_FLAG_0RTT_REJ));
    }
    expect_ping_acked();
    expect_clean_close_from_kavri();
}

INSTANTIATE_TEST_SUITE_P(Resumption, KavriNgtcp2ZeroRtt,
                         ::testing::Values(zero_rtt_case{"kavri_client_accepted", kavri_role::client, true},
                                           zero_rtt_case{"kavri_client_rejected", kavri_role::client, false},
                                           zero_rtt_case{"kavri_server_accepted", kavri_role::server, true},
                                           zero_rtt_case{"kavri_server_rejected", kavri_role::server, false}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Key update started by ngtcp2 ----

class KavriNgtcp2KeyUpdate : public KavriNgtcp2, public ::testing::WithParamInterface<kavri_role> {};

TEST_P(KavriNgtcp2KeyUpdate, KavriFollowsEachUpdateAndKeepsTalking) {
    link_.delay = 10000;
    if (GetParam() == kavri_role::client) {
        start_kavri_client(ngtcp2_server_opts());
    } else {
        start_kavri_server({});
    }
    ASSERT_TRUE(connect(GetParam()));
    ASSERT_TRUE(run([&] { return established(); }));
    for (uint32_t round = 1; round <= 2; round++) {
        SCOPED_TRACE(round);
        // ngtcp2 refuses a new update until the previous one is confirmed and
        // its old keys are gone (a few PTOs).
        int rv = nc().initiate_key_update();
        for (int tries = 0; rv != 0 && tries < 20; tries++) {
            run([] { return false; }, 200000);
            expect_ping_acked();
            rv = nc().initiate_key_update();
        }
        ASSERT_EQ(rv, 0) << kvr_test_ngtcp2_error_name(rv);
        // ngtcp2 acknowledges a PING under its new keys; kavri follows, and
        // the next PING goes out under kavri's new keys.
        expect_ping_acked();
        EXPECT_EQ(kvr_->conn->key_update_ctx.key_update_cnt, round);
        expect_ping_acked();
        EXPECT_EQ(nc().key_updates(), round);
        EXPECT_EQ(kvr_->conn->conn_err, 0u);
        EXPECT_EQ(nc().state(), kvr_test_ngtcp2_state::established);
    }
    expect_clean_close_from_kavri();
}

INSTANTIATE_TEST_SUITE_P(Roles, KavriNgtcp2KeyUpdate, ::testing::Values(kavri_role::client, kavri_role::server),
                         [](const auto &info) { return std::string(info.param == kavri_role::client ? "kavri_client" : "kavri_server"); });

// ---- Loss ----

struct loss_case {
    const char *name;
    kavri_role role;
    double loss;
};

class KavriNgtcp2Loss : public KavriNgtcp2, public ::testing::WithParamInterface<loss_case> {};

TEST_P(KavriNgtcp2Loss, HandshakePingAndCloseSurviveLossAndReordering) {
    const loss_case &c = GetParam();
    link_.delay = 20000;
    link_.loss = c.loss;
    link_.reorder = 0.05;
    link_.reorder_delay = 5000;
    uint64_t lost = 0;
    int closes_seen = 0;
    for (uint64_t seed = 1; seed <= 4; seed++) {
        SCOPED_TRACE(seed);
        // Fresh endpoints on a fresh network per seed: its links draw the loss pattern.
        kvr_.reset();
        ng_.reset();
        net_ = std::make_unique<kvr_test_net>(clock_, seed);
        auto no = c.role == kavri_role::client ? ngtcp2_server_opts() : kvr_test_ngtcp2_options{};
        no.seed = seed * 7;
        if (c.role == kavri_role::client) {
            start_kavri_client(no);
        } else {
            start_kavri_server(no);
        }
        ASSERT_TRUE(connect(c.role));
        ASSERT_TRUE(run([&] { return established(); }, 60 * kSecond))
            << "no handshake; ngtcp2 " << kvr_test_ngtcp2_error_name(nc().last_error());
        expect_kavri_established(KVR_VERSION_V1);
        EXPECT_EQ(nc().negotiated_version(), KVR_TEST_QUIC_V1);
        for (int i = 0; i < 5; i++) {
            const int before = kvr_->ev.pings_acked;
            ASSERT_EQ(kvr_conn_send_ping(kvr_->engine, kcid(), nullptr), 0);
            ASSERT_TRUE(run([&] { return kvr_->ev.pings_acked == before + 1; }, 20 * kSecond)) << "PING " << i;
        }
        // A lost CONNECTION_CLOSE is sent again only in answer to a packet;
        // a quiet peer then ends by its idle timeout instead.
        ASSERT_EQ(kvr_conn_close(kvr_->engine, kcid()), 0);
        ASSERT_TRUE(run([&] { return nc().state() != kvr_test_ngtcp2_state::established && kvr_->ev.conn_closed == 1; },
                        60 * kSecond))
            << "kavri closed: " << kvr_->ev.conn_closed;
        EXPECT_FALSE(nc().local_close().has_value());
        if (nc().peer_close().has_value()) {
            EXPECT_EQ(nc().state(), kvr_test_ngtcp2_state::draining);
            EXPECT_EQ(nc().peer_close()->code, 0u);
            closes_seen++;
        }
        lost += net_->stats(kvr_->port->node(), ng_->node()).lost + net_->stats(ng_->node(), kvr_->port->node()).lost;
    }
    EXPECT_GT(lost, 0u);
    EXPECT_GT(closes_seen, 0);
}

INSTANTIATE_TEST_SUITE_P(Links, KavriNgtcp2Loss,
                         ::testing::Values(loss_case{"kavri_client_loss5", kavri_role::client, 0.05},
                                           loss_case{"kavri_client_loss10", kavri_role::client, 0.10},
                                           loss_case{"kavri_server_loss5", kavri_role::server, 0.05},
                                           loss_case{"kavri_server_loss10", kavri_role::server, 0.10}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace

#endif
