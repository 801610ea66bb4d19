#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "src/tls/kvr_crypto.h"
#include "src/tls/kvr_tls.h"
#include "src/transport/conn/kvr_conn.h"
#include "src/transport/engine/kvr_engine.h"
#include "src/transport/handshake/kvr_conn_tls_callbacks.h"
#include "tests/support/kvr_test_pair.h"
#include "tests/transport/conn/conn_test_env.h"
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
bool secret_of(const std::vector<std::string> &lines, const std::string &label, std::vector<uint8_t> *secret) {
    for (const std::string &l : lines) {
        if (l.rfind(label + " ", 0) != 0) {
            continue;
        }
        const size_t a = l.find(' ');
        const size_t b = l.find(' ', a + 1);
        if (b == std::string::npos || b - a - 1 != 64) {
            return false;
        }
        *secret = unhex(l.substr(b + 1));
        return !secret->empty();
    }
    return false;
}

std::vector<uint8_t> cid_bytes(const kvr_cid_t &c) { return {c.cid_buf, c.cid_buf + c.cid_len}; }

TEST(TlsGlue, HandshakeThroughTheCallbacksChecksAndAppliesBothSidesParameters) {
    kvr_test_pair_options o;
    o.alpn = kHsAlpn;
    o.keep_datagrams = true;
    o.link.delay = 5000;
    o.client_settings = [](kvr_conn_settings_t &s) { s.idle_time_out = 30000; };
    o.server_settings = [](kvr_conn_settings_t &s) {
        s.idle_time_out = 40000;
        s.max_udp_payload_size = 1300;
    };
    kvr_test_pair p(o);
    ASSERT_NE(p.connect(), nullptr);
    // The ClientHello leaves in the first Initial as soon as the connection exists.
    ASSERT_FALSE(p.client_ev.sent.empty());
    EXPECT_TRUE(is_long_header(p.client_ev.sent[0]));
    EXPECT_EQ(long_type(p.client_ev.sent[0]), KVR_PTYPE_INIT);
    EXPECT_GE(p.client_ev.sent[0].size(), 1200u);
    ASSERT_TRUE(p.run([&] { return p.handshake_done(); })) << "no handshake";
    kvr_connection_t *client = p.client_conn;
    kvr_connection_t *server = p.server_conn;
    ASSERT_NE(client, nullptr);
    ASSERT_NE(server, nullptr);

    for (kvr_connection_t *c : {client, server}) {
        EXPECT_EQ(c->conn_err, 0u);
        EXPECT_TRUE(c->conn_flag & KVR_CONN_FLAG_TLS_HSK_COMPLETED);
        EXPECT_TRUE(c->conn_flag & KVR_CONN_FLAG_TLS_CH);
        EXPECT_NE(c->handshake_complete_time, 0u);
    }
    // Each side holds what the other announced.
    EXPECT_EQ(client->remote_settings.max_idle_timeout, 40000u);
    EXPECT_EQ(server->remote_settings.max_idle_timeout, 30000u);
    // The client keeps below the server's UDP payload limit, on the wire too.
    EXPECT_LE(client->pkt_out_size, 1300u - 32u);
    ASSERT_EQ(kvr_conn_send_ping(p.client, p.client_cid, nullptr), 0);
    ASSERT_TRUE(p.run([&] { return p.client_ev.pings_acked == 1; }));
    for (const std::vector<uint8_t> &d : p.client_ev.sent) {
        EXPECT_LE(d.size(), 1300u);
    }
    // The server bound the protocol the client offered.
    ASSERT_NE(server->alpn, nullptr);
    EXPECT_STREQ(server->alpn, kHsAlpn);
    EXPECT_TRUE(server->conn_flag & KVR_CONN_FLAG_UPPER_CONN_EXIST);
    // The server's reset token now names the client's connection.
    EXPECT_EQ(kvr_find_conns_hash(p.client->conns_hash_sr_token, client->remote_settings.stateless_reset_token,
                                  KVR_STATELESS_RESET_TOKENLEN),
              client);
}

// The key-log lines of one connection are in the format packet analysers
// read, and the secret they carry opens that connection's 1-RTT packets
// as they went on the wire, with the library's own unprotection code.
TEST(TlsGlue, KeyLogLinesOpenTheConnectionsPackets) {
    kvr_test_pair_options o;
    o.alpn = kHsAlpn;
    o.keep_datagrams = true;
    o.link.delay = 5000;
    o.server_keylog = false;
    o.client_config = [](kvr_config_t &cfg) { cfg.cfg_log_level = KVR_LOG_DEBUG; };
    o.server_config = [](kvr_config_t &cfg) { cfg.cfg_log_level = KVR_LOG_DEBUG; };
    kvr_test_pair p(o);
    ASSERT_NE(p.connect(), nullptr);
    ASSERT_TRUE(p.run([&] { return p.handshake_done(); })) << "no handshake";
    kvr_connection_t *client = p.client_conn;
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(client->conn_flag & KVR_CONN_FLAG_TLS_HSK_COMPLETED);
    // 1-RTT packets both ways: the PING and its acknowledgement.
    ASSERT_EQ(kvr_conn_send_ping(p.client, p.client_cid, nullptr), 0);
    ASSERT_TRUE(p.run([&] { return p.client_ev.pings_acked == 1; }));

    for (const char *label : {"CLIENT_HANDSHAKE_TRAFFIC_SECRET", "SERVER_HANDSHAKE_TRAFFIC_SECRET",
                              "CLIENT_TRAFFIC_SECRET_0", "SERVER_TRAFFIC_SECRET_0"}) {
        std::vector<uint8_t> secret;
        EXPECT_TRUE(secret_of(p.client_ev.keylog, label, &secret)) << label;
    }
    ASSERT_EQ(p.client_ev.keylog_scid.size(), p.client_ev.keylog.size());
    for (const std::vector<uint8_t> &scid : p.client_ev.keylog_scid) {
        EXPECT_EQ(scid, cid_bytes(client->scid_set.user_scid));
    }

    // Every Handshake and 1-RTT packet each side sent (coalesced ones too)
    // opens with the keys of its logged secret alone, and not with the
    // other direction's.
    const uint32_t cipher = kvr_tls_get_1rtt_cipher_id(client->tls);
    struct row {
        const char *own, *other;
        kvr_pkt_type_t type;
        const std::vector<std::vector<uint8_t>> &sent;
        uint8_t dcid_len;
    };
    const kvr_pkt_type_t hsk = KVR_PTYPE_HSK, app = KVR_PTYPE_SHORT_HEADER;
    const std::vector<std::vector<uint8_t>> &cs = p.client_ev.sent, &ss = p.server_ev.sent;
    const uint8_t to_server = p.opt.server_cid_len, to_client = p.opt.client_cid_len;
    for (const row &r : {row{"CLIENT_HANDSHAKE_TRAFFIC_SECRET", "SERVER_HANDSHAKE_TRAFFIC_SECRET", hsk, cs, to_server},
                         row{"SERVER_HANDSHAKE_TRAFFIC_SECRET", "CLIENT_HANDSHAKE_TRAFFIC_SECRET", hsk, ss, to_client},
                         row{"CLIENT_TRAFFIC_SECRET_0", "SERVER_TRAFFIC_SECRET_0", app, cs, to_server},
                         row{"SERVER_TRAFFIC_SECRET_0", "CLIENT_TRAFFIC_SECRET_0", app, ss, to_client}}) {
        SCOPED_TRACE(r.own);
        std::vector<uint8_t> own, other;
        ASSERT_TRUE(secret_of(p.client_ev.keylog, r.own, &own));
        ASSERT_TRUE(secret_of(p.client_ev.keylog, r.other, &other));
        const crypto_ptr keys = rx_keys(cipher, own);
        const crypto_ptr wrong = rx_keys(cipher, other);
        ASSERT_NE(keys, nullptr);
        ASSERT_NE(wrong, nullptr);
        int opened = 0;
        for (const std::vector<uint8_t> &d : r.sent) {
            size_t len = 0;
            for (size_t at = 0; at < d.size(); at += len) {
                const std::span<const uint8_t> rest = std::span(d).subspan(at);
                const kvr_pkt_type_t type = is_long_header(rest) ? long_type(rest) : KVR_PTYPE_SHORT_HEADER;
                opened_packet pkt, none;
                len = 0;
                const bool ok = open_packet(keys.get(), rest, r.dcid_len, &pkt, &len);
                ASSERT_NE(len, 0u) << "a packet that does not parse";
                if (type != r.type) {
                    continue;
                }
                EXPECT_TRUE(ok) << "packet " << opened;
                EXPECT_FALSE(pkt.payload.empty());
                EXPECT_FALSE(open_packet(wrong.get(), rest, r.dcid_len, &none));
                opened++;
            }
        }
        EXPECT_GT(opened, 0);
    }

    // The secrets never reach either side's log, at the most verbose level.
    EXPECT_GT(p.client_ev.log.size(), 10u);
    for (const std::string &l : p.client_ev.keylog) {
        const std::string hex_secret = l.substr(l.rfind(' ') + 1);
        EXPECT_FALSE(p.client_ev.logged(hex_secret));
        EXPECT_FALSE(p.server_ev.logged(hex_secret));
    }
    // An engine without a key-log callback never has lines made.
    EXPECT_EQ(p.server->tls_ctx->tls_cbs.keylog_cb, nullptr);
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

// A full handshake whose ticket and server parameters the client keeps,
// then a resumed connection to the same server engine, whose parameters
// now announce a smaller max_data.
struct resumption {
    // Fatal assertions need a void function, not the constructor.
    void run(bool sent_0rtt) {
        ASSERT_NE(p.connect(), nullptr);
        ASSERT_TRUE(p.run([&] { return p.handshake_done() && !p.client_ev.session.empty(); })) << "no ticket";
        ASSERT_NE(p.client_ev.tp.find("initial_max_data="), std::string::npos);
        first_max_data = p.client_conn->remote_settings.max_data;
        ASSERT_EQ(kvr_conn_close(p.client, p.client_cid), 0);
        ASSERT_TRUE(p.run([&] { return p.both_closed(); })) << "first connection stayed";

        kvr_conn_settings_t ss = kvr_conn_get_conn_settings_template(KVR_CONN_SETTINGS_DEFAULT);
        ss.recv_rate_bytes_per_sec = 1000000;  // a window of 60 ms at that rate
        kvr_server_set_conn_settings(p.server, &ss);
        std::string ticket = p.client_ev.session;
        std::string params = p.client_ev.tp;
        kvr_conn_ssl_config_t ssl{};
        ssl.session_ticket_data = ticket.data();
        ssl.session_ticket_len = ticket.size();
        ssl.transport_parameter_data = params.data();
        ssl.transport_parameter_data_len = params.size();
        ASSERT_NE(p.connect(&ssl), nullptr);
        client = p.client_conn;
        ASSERT_NE(client, nullptr);
        EXPECT_EQ(client->remote_settings.max_data, first_max_data);
        EXPECT_TRUE(kvr_conn_is_ready_to_send_early_data(client));
        if (sent_0rtt) {
            kvr_stream_t *s = kvr_stream_create_with_direction(client, KVR_STREAM_BIDI, nullptr);
            ASSERT_NE(s, nullptr);
            const unsigned char early[] = {'e', 'a', 'r', 'l', 'y'};
            ASSERT_EQ(kvr_stream_send(s, early, sizeof(early), 1), static_cast<ssize_t>(sizeof(early)));
            ASSERT_NE(client->conn_flag & KVR_CONN_FLAG_HAS_0RTT, 0u);
        }
        // Until the client has the server's parameters: after that it
        // either fails or finishes.
        ASSERT_TRUE(p.run([&] {
            return p.client_conn != client || client->conn_err != 0 || p.client_ev.handshakes >= 2;
        })) << "resumed connection did not settle";
        ASSERT_EQ(p.client_conn, client);
    }
    kvr_test_pair p{[] {
        kvr_test_pair_options o;
        o.alpn = kHsAlpn;
        o.link.delay = 5000;
        return o;
    }()};
    kvr_connection_t *client = nullptr;
    uint64_t first_max_data = 0;
};

TEST(TlsGlue, ResumedClientRefusesReducedLimitsOnlyWhenItsEarlyDataWasAccepted) {
    {
        resumption r;
        r.run(true);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_NE(r.p.server_conn, nullptr);
        ASSERT_LT(r.p.server_conn->local_settings.max_data, r.first_max_data);
        EXPECT_EQ(kvr_tls_is_early_data_accepted(r.client->tls), KVR_TLS_EARLY_DATA_ACCEPT);
        EXPECT_EQ(r.client->conn_err, uint64_t{TRA_0RTT_TRANS_PARAMS_ERROR});
        EXPECT_TRUE(r.p.client_ev.logged("|0rtt_param_reduced|initial_max_data|"));
        EXPECT_EQ(r.p.client_ev.handshakes, 1);
    }
    {
        // Resumed without sending 0-RTT: the new limits simply apply.
        resumption r;
        r.run(false);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_NE(r.p.server_conn, nullptr);
        EXPECT_EQ(r.client->conn_err, 0u);
        EXPECT_EQ(r.p.client_ev.handshakes, 2);
        EXPECT_LT(r.client->remote_settings.max_data, r.first_max_data);
        EXPECT_EQ(r.client->remote_settings.max_data, r.p.server_conn->local_settings.max_data);
    }
}

}  // namespace
