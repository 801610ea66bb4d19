#include "tests/support/kvr_test_pair.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

#include "src/transport/conn/kvr_conn.h"
#include "src/transport/engine/kvr_engine.h"

namespace {

// The pair whose engine a port serves, so callbacks that get only the
// port as user data find their events.
std::map<const kvr_test_engine_port *, kvr_test_pair *> &pairs() {
    static std::map<const kvr_test_engine_port *, kvr_test_pair *> m;
    return m;
}

struct side {
    kvr_test_pair *pair;
    bool client;
    kvr_test_app_events &ev() const { return client ? pair->client_ev : pair->server_ev; }
};

side side_of(void *user_data) {
    kvr_test_engine_port *port = kvr_test_engine_port::from(user_data);
    auto it = pairs().find(port);
    if (it == pairs().end()) {
        ADD_FAILURE() << "callback for a port of no pair";
        static kvr_test_pair *none = nullptr;
        return {none, true};
    }
    return {it->second, port == it->second->client_port.get()};
}

int on_conn_create(kvr_connection_t *conn, const kvr_cid_t *, void *user_data, void *) {
    side s = side_of(user_data);
    s.ev().conn_created++;
    (s.client ? s.pair->client_conn : s.pair->server_conn) = conn;
    return 0;
}

int on_conn_close(kvr_connection_t *conn, const kvr_cid_t *, void *user_data, void *) {
    side s = side_of(user_data);
    s.ev().conn_closed++;
    kvr_connection_t *&mine = s.client ? s.pair->client_conn : s.pair->server_conn;
    if (mine == conn) {
        mine = nullptr;
    }
    return 0;
}

void on_handshake(kvr_connection_t *, void *user_data, void *) { side_of(user_data).ev().handshakes++; }

void on_ping_acked(kvr_connection_t *, const kvr_cid_t *, void *, void *user_data, void *) {
    side_of(user_data).ev().pings_acked++;
}

kvr_int_t on_closing(kvr_connection_t *, const kvr_cid_t *, kvr_int_t err_code, void *user_data) {
    side s = side_of(user_data);
    s.ev().closing++;
    s.ev().closing_err = err_code;
    return 0;
}

}  // namespace

kvr_test_pair::kvr_test_pair(const kvr_test_pair_options &o)
    : opt(o),
      net(clock, o.seed),
      cert_(std::string(KAVRI_TLS_TEST_DATA_DIR) + "/server-chain.pem"),
      key_(std::string(KAVRI_TLS_TEST_DATA_DIR) + "/server.key") {
    client_port = std::make_unique<kvr_test_engine_port>(net, kvr_test_loopback_addr(KVR_TEST_CLIENT_PORT),
                                                         kvr_test_engine_default_ops());
    server_port = std::make_unique<kvr_test_engine_port>(net, kvr_test_loopback_addr(KVR_TEST_SERVER_PORT),
                                                         kvr_test_engine_default_ops());
    pairs()[client_port.get()] = this;
    pairs()[server_port.get()] = this;
    net.set_links(client_port->node(), server_port->node(), opt.link);
    server = make_engine(KVR_ENGINE_SERVER, *server_port);
    client = make_engine(KVR_ENGINE_CLIENT, *client_port);
}

kvr_test_pair::~kvr_test_pair() {
    kvr_engine_destroy(client);
    kvr_engine_destroy(server);
    pairs().erase(client_port.get());
    pairs().erase(server_port.get());
}

kvr_engine_t *kvr_test_pair::make_engine(kvr_engine_type_t type, kvr_test_engine_port &port) {
    const bool is_client = type == KVR_ENGINE_CLIENT;
    kvr_config_t cfg;
    kvr_engine_get_default_config(&cfg, type);
    cfg.cid_len = is_client ? opt.client_cid_len : opt.server_cid_len;
    cfg.cfg_log_level = KVR_LOG_WARN;
    if (is_client && opt.client_config) {
        opt.client_config(cfg);
    }
    if (!is_client && opt.server_config) {
        opt.server_config(cfg);
    }
    kvr_engine_ssl_config_t ssl{};
    ssl.cert_file = cert_.data();
    ssl.private_key_file = key_.data();
    ssl.ciphers = const_cast<char *>(opt.ciphers);
    kvr_engine_callback_t eng_cbs{};
    kvr_transport_callbacks_t tp_cbs{};
    kvr_test_engine_fill_callbacks(&eng_cbs, &tp_cbs);
    if (is_client ? opt.client_keylog : opt.server_keylog) {
        eng_cbs.keylog_cb = [](const kvr_cid_t *scid, const char *line, void *user_data) {
            kvr_test_app_events &ev = side_of(user_data).ev();
            ev.keylog.emplace_back(line);
            ev.keylog_scid.emplace_back(scid->cid_buf, scid->cid_buf + scid->cid_len);
        };
    }
    eng_cbs.log_callbacks.kvr_log_write_err = [](kvr_log_level_t, const void *buf, size_t size, void *user_data) {
        side_of(user_data).ev().log.emplace_back(static_cast<const char *>(buf), size);
    };
    eng_cbs.log_callbacks.kvr_log_write_stat = eng_cbs.log_callbacks.kvr_log_write_err;
    if (!is_client && opt.server_retry) {
        tp_cbs.conn_retry_packet_condition_check = [](kvr_engine_t *, kvr_connection_t *, const kvr_cid_t *,
                                                      void *) { return 1; };
    }
    if (opt.keep_datagrams) {
        kvr_test_app_events &ev = is_client ? client_ev : server_ev;
        port.on_write = [&ev](std::span<const uint8_t> d) { ev.sent.emplace_back(d.begin(), d.end()); };
    }
    tp_cbs.conn_closing = on_closing;
    tp_cbs.save_token = [](const unsigned char *token, uint32_t len, void *user_data) {
        side s = side_of(user_data);
        s.ev().tokens_saved++;
        s.ev().token.assign(token, token + len);
    };
    tp_cbs.save_session_cb = [](const char *data, size_t len, void *user_data) {
        side_of(user_data).ev().session.assign(data, len);
    };
    tp_cbs.save_tp_cb = [](const char *data, size_t len, void *user_data) {
        side_of(user_data).ev().tp.assign(data, len);
    };
    kvr_engine_t *engine = kvr_engine_create(type, &cfg, &ssl, &eng_cbs, &tp_cbs, &port);
    EXPECT_NE(engine, nullptr);
    if (engine == nullptr) {
        return nullptr;
    }
    port.attach(engine);
    kvr_app_proto_callbacks_t ap{};
    ap.conn_cbs.conn_create_notify = on_conn_create;
    ap.conn_cbs.conn_close_notify = on_conn_close;
    ap.conn_cbs.conn_handshake_finished = on_handshake;
    ap.conn_cbs.conn_ping_acked = on_ping_acked;
    EXPECT_EQ(kvr_engine_register_alpn(engine, opt.alpn.data(), opt.alpn.size(), &ap, nullptr), 0);
    if (!is_client) {
        kvr_conn_settings_t s = kvr_conn_get_conn_settings_template(KVR_CONN_SETTINGS_DEFAULT);
        if (opt.server_settings) {
            opt.server_settings(s);
            kvr_server_set_conn_settings(engine, &s);
        }
    }
    return engine;
}

const kvr_cid_t *kvr_test_pair::connect(const kvr_conn_ssl_config_t *ssl, const std::vector<uint8_t> &token) {
    kvr_conn_settings_t s = kvr_conn_get_conn_settings_template(KVR_CONN_SETTINGS_DEFAULT);
    if (opt.client_settings) {
        opt.client_settings(s);
    }
    kvr_conn_ssl_config_t none{};
    const sockaddr_in peer = server_port->address();
    client_cid = kvr_connect(client, &s, token.empty() ? nullptr : token.data(),
                             static_cast<unsigned>(token.size()), "test.kavri.example", 0, ssl ? ssl : &none,
                             kvr_test_sa(peer), sizeof peer, opt.alpn.c_str(), client_port.get());
    return client_cid;
}

bool kvr_test_pair::run(const std::function<bool()> &pred, kvr_usec_t limit) {
    return net.run_until(pred, clock.now() + limit);
}

bool kvr_test_app_events::logged(const std::string &text) const {
    return std::any_of(log.begin(), log.end(), [&](const std::string &l) { return l.find(text) != std::string::npos; });
}

size_t kvr_test_pair::conns(kvr_engine_t *engine) {
    // Distinct connections of the source-ID table.
    std::vector<const void *> seen;
    const kvr_str_hash_table_t *t = engine->conns_hash;
    for (uint64_t i = 0; i < t->count; i++) {
        for (const kvr_str_hash_node_t *n = t->list[i]; n != nullptr; n = n->next) {
            if (std::find(seen.begin(), seen.end(), n->element.value) == seen.end()) {
                seen.push_back(n->element.value);
            }
        }
    }
    return seen.size();
}
