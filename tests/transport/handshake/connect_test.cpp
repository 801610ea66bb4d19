/*
 * Drives kvr_connect on a client engine and checks both outcomes: a connection id on success, NULL
 * on refusal. The cases go through client_env, which registers one protocol and passes itself as
 * the user pointer, so that the create callback can reach it. An id that comes back is looked up
 * in the engine's connection hash to inspect the connection behind it. After a refusal the size of
 * that hash shows whether anything stayed registered, and the log lines tell which rule refused.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "src/common/kvr_malloc.h"
#include "src/tls/kvr_tls.h"
#include "src/transport/conn/kvr_conn.h"
#include "src/transport/handshake/kvr_connect.h"
#include "src/transport/handshake/kvr_crypto_stream.h"
#include "src/transport/path/kvr_path.h"
#include "tests/transport/conn/conn_test_env.h"
#include "tests/transport/handshake/hs_test_env.h"

namespace {

kvr_conn_settings_t default_settings() {
    kvr_conn_settings_t s{};
    kvr_conn_settings_init_default(&s);
    return s;
}

// A client engine with one protocol registered, and the connections kvr_connect made.
struct client_env {
    explicit client_env(const std::string &alpn = kHsAlpn) : alpn(alpn) {
        kvr_app_proto_callbacks_t cbs{};
        // ud is the pointer connect() passes last to kvr_connect, so it must stay a client_env for
        // the cast to hold.
        cbs.conn_cbs.conn_create_notify = [](kvr_connection_t *, const kvr_cid_t *, void *ud, void *) {
            return static_cast<client_env *>(ud)->notify_result;
        };
        kvr_engine_register_alpn(env.engine, alpn.c_str(), alpn.size(), &cbs, nullptr);
    }

    template <typename A>
    const kvr_cid_t *connect(const A &addr, socklen_t len, const kvr_conn_settings_t &s = default_settings(),
                             const kvr_conn_ssl_config_t &ssl = {}, const std::vector<uint8_t> &token = {},
                             unsigned token_len_override = 0) {
        const unsigned token_len = token_len_override != 0 ? token_len_override : static_cast<unsigned>(token.size());
        // An empty token goes in as a null pointer with length 0, not as a pointer to nothing.
        return kvr_connect(env.engine, &s, token.empty() ? nullptr : token.data(), token_len, "example.org", 0, &ssl,
                           reinterpret_cast<const sockaddr *>(&addr), len, alpn.c_str(), this);
    }
    const kvr_cid_t *connect_v4() {
        const sockaddr_in a = conn_test_env::v4("192.0.2.9", 443);
        return connect(a, sizeof a);
    }
    // Dereferences cid, so a caller must first know that the connect succeeded.
    kvr_connection_t *conn_of(const kvr_cid_t *cid) {
        return kvr_find_conns_hash(env.engine->conns_hash, cid->cid_buf, cid->cid_len);
    }

    conn_test_env env{KVR_ENGINE_CLIENT};
    std::string alpn;
    // 0 lets the create callback accept the connection.
    int notify_result = 0;
};

TEST(Connect, AlpnLimitIsTheTlsLayers) {
    // 127 is the last length taken and 128 the first refused. 255 would still fit the one-byte
    // length an ALPN name has on the wire, so the wire format is not what sets the limit.
    for (size_t len : {size_t{127}, size_t{128}, size_t{255}}) {
        SCOPED_TRACE(len);
        client_env c(std::string(len, 'a'));
        const kvr_cid_t *cid = c.connect_v4();
        EXPECT_EQ(cid != nullptr, len <= 127);
        EXPECT_EQ(table_entries(c.env.engine->conns_hash), len <= 127 ? 1u : 0u);
    }
    // With nothing but the engine given, the call must return NULL and not touch the missing
    // arguments.
    client_env c;
    EXPECT_EQ(kvr_connect(c.env.engine, nullptr, nullptr, 0, nullptr, 0, nullptr, nullptr, 0, nullptr, nullptr),
              nullptr);
}

TEST(Connect, AddressCopiesAreBoundedByTheAddressesOwnLength) {
    struct row {
        const char *name;
        int family;
        // The length the caller claims. It may exceed what the family needs: on Linux a
        // sockaddr_storage is 128 bytes, of which IPv4 keeps 16 and IPv6 keeps 28.
        socklen_t given;
        socklen_t kept;  // 0: refused
    };
    const row rows[] = {
        {"IPv4 exact", AF_INET, sizeof(sockaddr_in), sizeof(sockaddr_in)},
        {"IPv4 in a sockaddr_storage", AF_INET, sizeof(sockaddr_storage), sizeof(sockaddr_in)},
        {"IPv6 in a sockaddr_storage", AF_INET6, sizeof(sockaddr_storage), sizeof(sockaddr_in6)},
        {"IPv4 cut short", AF_INET, 8, 0},
        {"IPv6 cut short", AF_INET6, sizeof(sockaddr_in), 0},
        {"other family too long to keep", AF_UNIX, sizeof(sockaddr_storage), 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        client_env c;
        // Zeroed and full size, so that every length in the table can be read from it, including
        // the long AF_UNIX one.
        sockaddr_storage ss{};
        if (r.family == AF_INET6) {
            const sockaddr_in6 a = conn_test_env::v6("2001:db8::9", 443);
            std::memcpy(&ss, &a, sizeof a);
        } else {
            const sockaddr_in a = conn_test_env::v4("192.0.2.9", 443);
            std::memcpy(&ss, &a, sizeof a);
            // Restores AF_INET for the IPv4 rows, and turns the last row into a family whose
            // length cannot be cut to a known size.
            ss.ss_family = static_cast<sa_family_t>(r.family);
        }
        const kvr_cid_t *cid = c.connect(ss, r.given);
        if (r.kept == 0) {
            EXPECT_EQ(cid, nullptr);
            EXPECT_EQ(table_entries(c.env.engine->conns_hash), 0u);
            continue;
        }
        ASSERT_NE(cid, nullptr);
        kvr_connection_t *conn = c.conn_of(cid);
        EXPECT_EQ(conn->peer_addrlen, r.kept);
        // The initial path holds its own copy of the address, so its length is checked apart from
        // the connection's.
        EXPECT_EQ(conn->conn_initial_path->peer_addrlen, r.kept);
        EXPECT_EQ(std::memcmp(conn->peer_addr, &ss, r.kept), 0);
        sockaddr_storage back{};
        socklen_t back_len = 0;
        // The getter must report the kept length, not the size of the buffer it was offered.
        EXPECT_EQ(kvr_conn_get_peer_addr(conn, reinterpret_cast<sockaddr *>(&back), sizeof back, &back_len), 0);
        EXPECT_EQ(back_len, r.kept);
    }
}

TEST(Connect, TokenIsKeptUpToItsLimit) {
    const sockaddr_in a = conn_test_env::v4("192.0.2.9", 443);
    {
        client_env c;
        const std::vector<uint8_t> token(37, 0x42);
        const kvr_cid_t *cid = c.connect(a, sizeof a, default_settings(), {}, token);
        ASSERT_NE(cid, nullptr);
        kvr_connection_t *conn = c.conn_of(cid);
        EXPECT_EQ(conn->conn_token_len, 37u);
        EXPECT_EQ(std::memcmp(conn->conn_token, token.data(), 37), 0);
    }
    {
        client_env c;
        const std::vector<uint8_t> token(257, 0x42);
        EXPECT_EQ(c.connect(a, sizeof a, default_settings(), {}, token), nullptr);
        // The refused length is part of the log line, which ties the failure to the token rule and
        // not to some other step.
        EXPECT_TRUE(c.env.logged("|257 exceed KVR_MAX_TOKEN_LEN|"));
        EXPECT_EQ(table_entries(c.env.engine->conns_hash), 0u);
    }
}

TEST(Connect, SpecifiedIdsTakeTheEnginesLength) {
    client_env c;
    kvr_conn_settings_t s = default_settings();
    s.specify_client_scid = 1;
    s.specify_client_dcid = 1;
    // The buffers are filled to their full size, while the engine's configured length decides how
    // many bytes are used. At each index the two ids differ by 0x30, so swapped ids would show.
    for (uint8_t i = 0; i < KVR_MAX_CID_LEN; i++) {
        s.client_scid[i] = static_cast<unsigned char>(0x10 + i);
        s.client_dcid[i] = static_cast<unsigned char>(0x40 + i);
    }
    const sockaddr_in a = conn_test_env::v4("192.0.2.9", 443);
    const kvr_cid_t *cid = c.connect(a, sizeof a, s);
    ASSERT_NE(cid, nullptr);
    const uint8_t len = kvr_engine_config_get_cid_len(c.env.engine);
    ASSERT_EQ(cid->cid_len, len);
    EXPECT_EQ(std::memcmp(cid->cid_buf, s.client_scid, len), 0);
    kvr_connection_t *conn = c.conn_of(cid);
    ASSERT_EQ(conn->original_dcid.cid_len, len);
    EXPECT_EQ(std::memcmp(conn->original_dcid.cid_buf, s.client_dcid, len), 0);
    // No server packet has arrived, so the id in use towards the peer is still the original one.
    EXPECT_EQ(kvr_cid_is_equal(&conn->original_dcid, &conn->dcid_set.current_dcid), 0);
    // The first step put the ClientHello into CRYPTO frames of the Initial stream.
    ASSERT_NE(conn->crypto_stream[KVR_ENC_LEV_INIT], nullptr);
    EXPECT_GT(conn->crypto_stream[KVR_ENC_LEV_INIT]->stream_send_offset, 0u);
}

TEST(Connect, RefusedByTheProtocolLayerLeavesNothing) {
    client_env c;
    // Read when the callback runs, so setting it after construction is early enough. By then the
    // connection exists and has to be destroyed again.
    c.notify_result = 1;
    EXPECT_EQ(c.connect_v4(), nullptr);
    EXPECT_EQ(table_entries(c.env.engine->conns_hash), 0u);
    EXPECT_TRUE(c.env.logged("|destroy conn as create_notify return failure|"));
}

TEST(Connect, UnregisteredProtocolOrNoTlsConfigurationFails) {
    client_env c;
    // The engine still knows only the name registered by the constructor, while connect() now
    // passes this one.
    c.alpn = "not-registered";
    EXPECT_EQ(c.connect_v4(), nullptr);
    EXPECT_EQ(table_entries(c.env.engine->conns_hash), 0u);
    EXPECT_TRUE(c.env.logged("|destroy conn as create failure|"));
    const sockaddr_in a = conn_test_env::v4("192.0.2.9", 443);
    const kvr_conn_settings_t s = default_settings();
    // Address, settings and protocol are all valid here, which leaves the null TLS configuration
    // as the reason to fail.
    EXPECT_EQ(kvr_connect(c.env.engine, &s, nullptr, 0, nullptr, 0, nullptr, reinterpret_cast<const sockaddr *>(&a),
                          sizeof a, kHsAlpn, nullptr),
              nullptr);
    EXPECT_TRUE(c.env.logged("|kvr_conn_ssl_config is NULL|"));
}

TEST(Connect, RememberedServerParameters) {
    const sockaddr_in a = conn_test_env::v4("192.0.2.9", 443);
    struct row {
        const char *name;
        std::string text;
        uint64_t max_data;
        uint64_t max_streams_bidi;
    };
    const row rows[] = {
        {"without max_ack_delay", "initial_max_data=70000\ninitial_max_streams_bidi=9\n", 70000, 9},
        {"that does not read", "initial_max_data=seventy\n", 0, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        client_env c;
        kvr_conn_ssl_config_t ssl{};
        // The configuration takes a pointer to mutable text, and the row is const. The copy lives
        // until the end of the iteration, past the connect.
        std::string text = r.text;
        ssl.transport_parameter_data = text.data();
        ssl.transport_parameter_data_len = text.size();
        const kvr_cid_t *cid = c.connect(a, sizeof a, default_settings(), ssl);
        // Text that cannot be read does not fail the connect. In the second row "seventy" is no
        // number, and the limits stay at 0.
        ASSERT_NE(cid, nullptr);
        kvr_connection_t *conn = c.conn_of(cid);
        EXPECT_EQ(conn->remote_settings.max_data, r.max_data);
        EXPECT_EQ(conn->conn_flow_ctl.fc_max_streams_bidi_can_send, r.max_streams_bidi);
        // Neither row names these two, so the QUIC defaults apply: 25 ms and an exponent of 3.
        EXPECT_EQ(conn->remote_settings.max_ack_delay, 25u);
        EXPECT_EQ(conn->remote_settings.ack_delay_exponent, 3u);
    }
}

// Whatever allocation fails, kvr_connect gives NULL and leaves no
// connection registered and nothing allocated (LSan at exit).
TEST(Connect, FailureAtAnyStepUnregistersAndFrees) {
    // Built before a failure is armed, so the allocations of the engine itself are not among those
    // that fail.
    client_env c;
    unsigned long failures = 0;
    for (unsigned long n = 1;; n++) {
        SCOPED_TRACE(n);
        kvr_test_alloc_fail_at(n);
        const kvr_cid_t *cid = c.connect_v4();
        const unsigned long attempted = kvr_test_alloc_count();
        kvr_test_alloc_fail_at(0);
        // Fewer allocations than n means the armed failure was never reached. If a connect makes
        // 120 allocations, n = 121 runs through, must succeed, and ends the loop with all 120
        // tried.
        if (attempted < n) {
            ASSERT_NE(cid, nullptr);
            break;
        }
        if (cid == nullptr) {
            failures++;
            EXPECT_EQ(table_entries(c.env.engine->conns_hash), 0u);
        } else {
            // A tolerated failure (an optional part left out): one more
            // connection, which the engine releases.
            EXPECT_NE(c.conn_of(cid), nullptr);
        }
        // Keeps the loop finite should the count never drop below n.
        ASSERT_LT(n, 400u);
    }
    // Shows that the injected failures really reached kvr_connect; without this, a loop that hit
    // nothing would pass.
    EXPECT_GT(failures, 5u);
}

}  // namespace
