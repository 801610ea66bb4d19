#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "src/tls/kvr_crypto.h"
#include "src/tls/kvr_tls.h"
#include "src/transport/handshake/kvr_conn_tls_callbacks.h"
#include "tests/transport/handshake/hs_test_env.h"

namespace {

kvr_conn_settings_t default_settings() {
    kvr_conn_settings_t s{};
    kvr_conn_settings_init_default(&s);
    return s;
}

std::vector<uint8_t> unhex(const std::string &h) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// "LABEL <client random> <secret>" of the line with that label.
bool secret_of(const std::vector<keylog_line> &lines, const std::string &label, std::vector<uint8_t> *secret) {
    for (const keylog_line &l : lines) {
        if (l.line.rfind(label + " ", 0) != 0) {
            continue;
        }
        const size_t a = l.line.find(' ');
        const size_t b = l.line.find(' ', a + 1);
        if (b == std::string::npos || b - a - 1 != 64) {
            return false;
        }
        *secret = unhex(l.line.substr(b + 1));
        return !secret->empty();
    }
    return false;
}

TEST(TlsGlue, HandshakeThroughTheCallbacksChecksAndAppliesBothSidesParameters) {
    handshake_pair p;
    kvr_conn_settings_t cs = default_settings();
    cs.idle_time_out = 30000;
    ASSERT_NE(p.connect(cs), nullptr);
    // The ClientHello is queued at Initial as soon as the connection exists.
    EXPECT_FALSE(kvr_list_empty(&p.client->initial_crypto_data_list));
    kvr_conn_settings_t ss = default_settings();
    ss.idle_time_out = 40000;
    ss.max_udp_payload_size = 1300;
    ASSERT_EQ(p.accept(ss), 0);
    p.pump();

    for (kvr_connection_t *c : {p.client, p.server}) {
        EXPECT_EQ(c->conn_err, 0u);
        EXPECT_TRUE(c->conn_flag & KVR_CONN_FLAG_TLS_HSK_COMPLETED);
        EXPECT_TRUE(c->conn_flag & KVR_CONN_FLAG_TLS_CH);
        EXPECT_NE(c->handshake_complete_time, 0u);
    }
    // Each side holds what the other announced.
    EXPECT_EQ(p.client->remote_settings.max_idle_timeout, 40000u);
    EXPECT_EQ(p.server->remote_settings.max_idle_timeout, 30000u);
    // The client keeps below the server's UDP payload limit.
    EXPECT_LE(p.client->pkt_out_size, 1300u - 32u);
    // The server bound the protocol the client offered.
    ASSERT_NE(p.server->alpn, nullptr);
    EXPECT_STREQ(p.server->alpn, kHsAlpn);
    EXPECT_TRUE(p.server->conn_flag & KVR_CONN_FLAG_UPPER_CONN_EXIST);
    // The server's reset token now names the client's connection.
    EXPECT_EQ(kvr_find_conns_hash(p.client_env.engine->conns_hash_sr_token,
                                  p.client->remote_settings.stateless_reset_token, KVR_STATELESS_RESET_TOKENLEN),
              p.client);
}

// The key-log lines of one connection are in the format packet analysers
// read, and the secret they carry opens that connection's 1-RTT packets
// with the library's own unprotection code.
TEST(TlsGlue, KeyLogLinesOpenTheConnectionsPackets) {
    handshake_pair p;
    ASSERT_NE(p.connect(default_settings()), nullptr);
    ASSERT_EQ(p.accept(default_settings()), 0);
    p.pump();
    ASSERT_TRUE(p.client->conn_flag & KVR_CONN_FLAG_TLS_HSK_COMPLETED);

    for (const char *label : {"CLIENT_HANDSHAKE_TRAFFIC_SECRET", "SERVER_HANDSHAKE_TRAFFIC_SECRET",
                              "CLIENT_TRAFFIC_SECRET_0", "SERVER_TRAFFIC_SECRET_0"}) {
        std::vector<uint8_t> secret;
        EXPECT_TRUE(secret_of(p.keylog, label, &secret)) << label;
    }
    const kvr_cid_t &scid = p.client->scid_set.user_scid;
    for (const keylog_line &l : p.keylog) {
        EXPECT_EQ(l.scid, std::vector<uint8_t>(scid.cid_buf, scid.cid_buf + scid.cid_len));
    }

    // A 1-RTT packet the client protects...
    uint8_t packet[128] = {0x40};
    std::memcpy(packet + 1, p.client->dcid_set.current_dcid.cid_buf, p.client->dcid_set.current_dcid.cid_len);
    const size_t header_len = 1 + p.client->dcid_set.current_dcid.cid_len + 1;
    packet[header_len - 1] = 7;  // one-byte packet number
    const std::string payload = "a stream frame the analyser should read";
    size_t sealed_len = 0;
    ASSERT_EQ(kvr_tls_encrypt_payload(p.client->tls, KVR_ENC_LEV_1RTT, 7, 0, packet, header_len,
                                      reinterpret_cast<const uint8_t *>(payload.data()), payload.size(),
                                      packet + header_len, sizeof packet - header_len, &sealed_len),
              0);
    const size_t total = header_len + sealed_len;
    ASSERT_EQ(kvr_tls_encrypt_header(p.client->tls, KVR_ENC_LEV_1RTT, KVR_PTYPE_SHORT_HEADER, packet,
                                     packet + header_len - 1, packet + total),
              0);

    // ...opens with keys made from the logged secret alone.
    std::vector<uint8_t> secret;
    ASSERT_TRUE(secret_of(p.keylog, "CLIENT_TRAFFIC_SECRET_0", &secret));
    kvr_crypto_t *crypto = kvr_crypto_create(kvr_tls_get_1rtt_cipher_id(p.client->tls), p.client->log);
    ASSERT_NE(crypto, nullptr);
    ASSERT_EQ(kvr_crypto_derive_keys(crypto, secret.data(), secret.size(), KVR_KEY_TYPE_RX_READ), 0);
    ASSERT_EQ(kvr_crypto_decrypt_header(crypto, KVR_PTYPE_SHORT_HEADER, packet, packet + header_len - 1,
                                        packet + total),
              0);
    EXPECT_EQ(packet[header_len - 1], 7);
    uint8_t opened[128];
    size_t opened_len = 0;
    ASSERT_EQ(kvr_crypto_decrypt_payload(crypto, 7, 0, 0, packet, header_len, packet + header_len, sealed_len,
                                         opened, sizeof opened, &opened_len),
              0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(opened), opened_len), payload);
    kvr_crypto_destroy(crypto);

    // The secrets never reach the log.
    for (const keylog_line &l : p.keylog) {
        const std::string hex_secret = l.line.substr(l.line.rfind(' ') + 1);
        EXPECT_FALSE(p.client_env.logged(hex_secret));
    }
    // An engine without a key-log callback never has lines made.
    EXPECT_EQ(p.server_env.engine->tls_ctx->tls_cbs.keylog_cb, nullptr);
}

TEST(TlsGlue, HandshakeDataUpToTenMebibytesIsQueuedAndOneByteMoreFailsTheConnection) {
    conn_test_env env(KVR_ENGINE_CLIENT);
    kvr_connection_t *conn = env.client(default_settings());
    ASSERT_NE(conn, nullptr);
    const std::vector<uint8_t> mib(1024 * 1024, 0x16);
    for (int i = 0; i < 10; i++) {
        ASSERT_EQ(kvr_conn_tls_crypto_data_cb(i % 2 ? KVR_ENC_LEV_HSK : KVR_ENC_LEV_INIT, mib.data(), mib.size(), conn),
                  0);
    }
    EXPECT_EQ(conn->conn_err, 0u);
    const uint8_t one = 0;
    EXPECT_EQ(kvr_conn_tls_crypto_data_cb(KVR_ENC_LEV_1RTT, &one, 1, conn), -KVR_EFATAL);
    EXPECT_EQ(conn->conn_err, uint64_t{TRA_CRYPTO_BUFFER_EXCEEDED});
    EXPECT_TRUE(kvr_list_empty(&conn->application_crypto_data_list));
    // Early-data level bytes cannot come from TLS.
    conn_test_env env2(KVR_ENGINE_CLIENT);
    kvr_connection_t *c2 = env2.client(default_settings());
    EXPECT_EQ(kvr_conn_tls_crypto_data_cb(KVR_ENC_LEV_0RTT, &one, 1, c2), -KVR_EFATAL);
    EXPECT_EQ(c2->conn_err, uint64_t{TRA_INTERNAL_ERROR});
    kvr_conn_destroy(c2);
    // What nobody sent is freed with the connection (ASan).
    kvr_conn_destroy(conn);
}

TEST(TlsGlue, TlsAlertsAndTransportErrorsBecomeTheConnectionError) {
    conn_test_env env(KVR_ENGINE_CLIENT);
    kvr_connection_t *a = env.client(default_settings());
    kvr_conn_tls_error_cb(40, a);
    EXPECT_EQ(a->conn_err, 0x100u + 40);
    kvr_conn_tls_transport_error_cb(0x0a, a);  // the first error stays
    EXPECT_EQ(a->conn_err, 0x100u + 40);
    kvr_conn_destroy(a);
    kvr_connection_t *b = env.client(default_settings());
    kvr_conn_tls_transport_error_cb(0x0a, b);
    EXPECT_EQ(b->conn_err, 0x0au);
    kvr_conn_destroy(b);
}

// Application callbacks that TLS runs count as callbacks of the engine: a
// nested run or an engine destruction from inside them is refused.
TEST(TlsGlue, ApplicationCallbacksInsideTlsAreGuardedAgainstReentry) {
    static kvr_engine_t *seen_engine = nullptr;
    static uint32_t depth = 0;
    static bool destroy_refused = false;
    conn_test_env env(KVR_ENGINE_CLIENT);
    kvr_connection_t *conn = env.client(default_settings());
    seen_engine = env.engine;
    conn->transport_cbs.cert_verify_cb = [](const unsigned char **, const size_t *, size_t, void *) {
        depth = seen_engine->in_callback;
        destroy_refused = kvr_engine_destroy(seen_engine) == -KVR_ESTATE;
        return 0;
    };
    EXPECT_EQ(kvr_conn_tls_cert_verify_cb(nullptr, nullptr, 0, conn), 0);
    EXPECT_EQ(depth, 1u);
    EXPECT_TRUE(destroy_refused);
    EXPECT_EQ(env.engine->in_callback, 0u);
    // Without the application's judgement an unverified chain is refused.
    conn->transport_cbs.cert_verify_cb = nullptr;
    EXPECT_NE(kvr_conn_tls_cert_verify_cb(nullptr, nullptr, 0, conn), 0);
    kvr_conn_destroy(conn);
}

}  // namespace

namespace {

std::string g_ticket;
std::string g_params;

// A full handshake whose ticket and server parameters the client keeps,
// then a resumed connection to the same server engine, whose parameters
// now announce a smaller max_data.
struct resumption {
    // Fatal assertions need a void function, not the constructor.
    void run(bool sent_0rtt) {
        g_ticket.clear();
        g_params.clear();
        kvr_conn_settings_t cs = default_settings();
        ASSERT_NE(p.connect(cs), nullptr);
        p.client->transport_cbs.save_session_cb = [](const char *d, size_t n, void *) { g_ticket.assign(d, n); };
        p.client->transport_cbs.save_tp_cb = [](const char *d, size_t n, void *) { g_params.assign(d, n); };
        ASSERT_EQ(p.accept(default_settings()), 0);
        p.pump();
        ASSERT_TRUE(p.client->conn_flag & KVR_CONN_FLAG_TLS_HSK_COMPLETED);
        ASSERT_FALSE(g_ticket.empty());
        ASSERT_NE(g_params.find("initial_max_data="), std::string::npos);
        first_max_data = p.client->remote_settings.max_data;

        kvr_conn_ssl_config_t ssl{};
        ssl.session_ticket_data = g_ticket.data();
        ssl.session_ticket_len = g_ticket.size();
        ssl.transport_parameter_data = g_params.data();
        ssl.transport_parameter_data_len = g_params.size();
        ASSERT_NE(p.connect(cs, ssl), nullptr);
        EXPECT_EQ(p.client->remote_settings.max_data, first_max_data);
        EXPECT_TRUE(kvr_conn_is_ready_to_send_early_data(p.client));
        if (sent_0rtt) {
            p.client->conn_flag |= KVR_CONN_FLAG_HAS_0RTT;
        }
        kvr_conn_settings_t ss = default_settings();
        ss.recv_rate_bytes_per_sec = 1000000;  // a window of 60 ms at that rate
        ASSERT_EQ(p.accept(ss), 0);
        p.pump();
    }
    handshake_pair p;
    uint64_t first_max_data = 0;
};

TEST(TlsGlue, ResumedClientRefusesReducedLimitsOnlyWhenItsEarlyDataWasAccepted) {
    {
        resumption r;
        r.run(true);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_LT(r.p.server->local_settings.max_data, r.first_max_data);
        EXPECT_EQ(kvr_tls_is_early_data_accepted(r.p.client->tls), KVR_TLS_EARLY_DATA_ACCEPT);
        EXPECT_EQ(r.p.client->conn_err, uint64_t{TRA_0RTT_TRANS_PARAMS_ERROR});
        EXPECT_TRUE(r.p.client_env.logged("|0rtt_param_reduced|initial_max_data|"));
    }
    {
        // Resumed without sending 0-RTT: the new limits simply apply.
        resumption r;
        r.run(false);
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_EQ(r.p.client->conn_err, 0u);
        EXPECT_EQ(r.p.client->remote_settings.max_data, r.p.server->local_settings.max_data);
    }
}

}  // namespace
