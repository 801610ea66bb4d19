// A client connection made by kvr_connect and the server connection that
// accepts it, each on its own engine, with their handshake bytes carried
// between them level by level (no packets: the TLS glue alone).
#ifndef KVR_TESTS_TRANSPORT_HANDSHAKE_HS_TEST_ENV_H
#define KVR_TESTS_TRANSPORT_HANDSHAKE_HS_TEST_ENV_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/tls/kvr_tls.h"
#include "src/transport/conn/kvr_conn.h"
#include "src/transport/handshake/kvr_conn_tls_callbacks.h"
#include "src/transport/handshake/kvr_crypto_stream.h"
#include "src/transport/handshake/kvr_server_accept.h"
#include "tests/transport/conn/conn_test_env.h"

inline constexpr const char *kHsAlpn = "hq-test";

// Takes every queued chunk of one level off the connection.
inline std::vector<uint8_t> take_crypto_data(kvr_connection_t *conn, kvr_encrypt_level_t level) {
    kvr_list_head_t *head = level == KVR_ENC_LEV_INIT  ? &conn->initial_crypto_data_list
                            : level == KVR_ENC_LEV_HSK ? &conn->hsk_crypto_data_list
                                                       : &conn->application_crypto_data_list;
    std::vector<uint8_t> out;
    kvr_list_head_t *pos, *n;
    kvr_list_for_each_safe(pos, n, head) {
        auto *buf = kvr_list_entry(pos, kvr_hs_buffer_t, list);
        out.insert(out.end(), buf->data, buf->data + buf->data_len);
        kvr_list_del_init(pos);
        kvr_hs_buffer_free(buf);
    }
    return out;
}

struct keylog_line {
    std::vector<uint8_t> scid;
    std::string line;
};

class handshake_pair {
  public:
    using tweak_fn = conn_test_env::tweak_fn;

    explicit handshake_pair(const tweak_fn &client_tweak = nullptr, const tweak_fn &server_tweak = nullptr)
        : client_env(KVR_ENGINE_CLIENT, with_keylog(client_tweak)), server_env(KVR_ENGINE_SERVER, server_tweak) {
        kvr_app_proto_callbacks_t cbs{};
        cbs.conn_cbs.conn_create_notify = [](kvr_connection_t *, const kvr_cid_t *, void *, void *) { return 0; };
        kvr_engine_register_alpn(client_env.engine, kHsAlpn, strlen(kHsAlpn), &cbs, nullptr);
        kvr_engine_register_alpn(server_env.engine, kHsAlpn, strlen(kHsAlpn), &cbs, nullptr);
    }

    // The server connection is in no engine queue: it goes first.
    ~handshake_pair() {
        for (kvr_connection_t *s : servers_) {
            kvr_conn_destroy(s);
        }
    }
    handshake_pair(const handshake_pair &) = delete;
    handshake_pair &operator=(const handshake_pair &) = delete;

    // kvr_connect towards 10.0.0.1:4433.
    kvr_connection_t *connect(const kvr_conn_settings_t &s, const kvr_conn_ssl_config_t &ssl = {}) {
        const sockaddr_in peer = conn_test_env::v4("10.0.0.1", conn_test_env::kServerPort);
        const kvr_cid_t *cid = kvr_connect(client_env.engine, &s, nullptr, 0, "localhost", 0, &ssl,
                                           reinterpret_cast<const sockaddr *>(&peer), sizeof peer, kHsAlpn, this);
        client = cid != nullptr ? kvr_find_conns_hash(client_env.engine->conns_hash, cid->cid_buf, cid->cid_len)
                                : nullptr;
        return client;
    }

    // The server side of the client's first Initial, accepted (version 1,
    // no address validation asked for).
    kvr_int_t accept(const kvr_conn_settings_t &s) {
        if (make_server(s) == nullptr) {
            return -1;
        }
        // What the client's receive path does with the server's first Initial.
        kvr_cid_copy(&client->dcid_set.current_dcid, &server->initial_scid);
        return kvr_conn_server_accept(server, nullptr);
    }

    // The server connection for the client's first Initial, not accepted yet.
    kvr_connection_t *make_server(const kvr_conn_settings_t &s) {
        const std::vector<uint8_t> client_scid(client->scid_set.user_scid.cid_buf,
                                               client->scid_set.user_scid.cid_buf + client->scid_set.user_scid.cid_len);
        const std::vector<uint8_t> chosen(client->original_dcid.cid_buf,
                                          client->original_dcid.cid_buf + client->original_dcid.cid_len);
        server = server_env.server(s, client_scid, chosen);
        if (server != nullptr) {
            servers_.push_back(server);
            server->version = KVR_VERSION_V1;
        }
        return server;
    }

    // Carries handshake bytes both ways until nothing moves.
    void pump() {
        for (int round = 0; round < 16; round++) {
            bool moved = false;
            for (kvr_encrypt_level_t level : {KVR_ENC_LEV_INIT, KVR_ENC_LEV_HSK, KVR_ENC_LEV_1RTT}) {
                moved |= carry(client, server, level);
                moved |= carry(server, client, level);
            }
            if (!moved) {
                return;
            }
        }
    }

    conn_test_env client_env;
    conn_test_env server_env;
    kvr_connection_t *client = nullptr;
    kvr_connection_t *server = nullptr;
    std::vector<keylog_line> keylog;

  private:
    std::vector<kvr_connection_t *> servers_;

    static bool carry(kvr_connection_t *from, kvr_connection_t *to, kvr_encrypt_level_t level) {
        const std::vector<uint8_t> data = take_crypto_data(from, level);
        if (data.empty()) {
            return false;
        }
        EXPECT_EQ(kvr_tls_process_crypto_data(to->tls, level, data.data(), data.size()), 0) << "level " << level;
        return true;
    }

    // The client engine takes key-log lines; its user data is the client env.
    tweak_fn with_keylog(const tweak_fn &tweak) {
        return [this, tweak](kvr_config_t &cfg, kvr_engine_callback_t &cbs) {
            keylog_sink = this;
            cbs.keylog_cb = [](const kvr_cid_t *scid, const char *line, void *) {
                keylog_sink->keylog.push_back({{scid->cid_buf, scid->cid_buf + scid->cid_len}, line});
            };
            if (tweak) {
                tweak(cfg, cbs);
            }
        };
    }
    static inline handshake_pair *keylog_sink = nullptr;
};

#endif
