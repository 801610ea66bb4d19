/*
 * Builds an engine on a test network port and records what its callbacks report. Callbacks receive
 * only the port as user data, so a map from port to test engine leads each one back to the event
 * record it updates. The constructor fills that map, creates the engine, attaches it to the port
 * and registers the application protocol, in that order. Stream callbacks take one step more and
 * reach the port through the connection's user data. Destruction runs the other way: engine first,
 * then the map entry, then the port.
 */
#include "tests/support/kvr_test_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "src/transport/conn/kvr_conn.h"
#include "src/transport/engine/kvr_engine.h"

namespace {

// The engine a port serves, so callbacks that get only the port as user
// data find its events.
std::map<const kvr_test_engine_port *, kvr_test_engine *> &engines() {
    static std::map<const kvr_test_engine_port *, kvr_test_engine *> m;
    return m;
}

// Stops the process when the lookup fails, because the callbacks use the returned reference at
// once. A pointer that is no live port comes back from from() as nullptr, which is never a key
// here, so it ends in the same abort.
kvr_test_engine &engine_of(void *user_data) {
    kvr_test_engine_port *port = kvr_test_engine_port::from(user_data);
    auto it = engines().find(port);
    if (it == engines().end()) {
        ADD_FAILURE() << "callback for a port of no test engine";
        std::abort();
    }
    return *it->second;
}

int on_conn_create(kvr_connection_t *conn, const kvr_cid_t *cid, void *user_data, void *) {
    kvr_test_engine &e = engine_of(user_data);
    e.ev.conn_created++;
    e.conn = conn;
    // The ID is copied by value, so conn_cid stays readable after the connection is gone.
    if (cid != nullptr) {
        e.conn_cid = *cid;
    }
    return 0;
}

int on_conn_close(kvr_connection_t *conn, const kvr_cid_t *, void *user_data, void *) {
    kvr_test_engine &e = engine_of(user_data);
    e.ev.conn_closed++;
    // Only the newest connection is tracked. If A and then B were created, closing A leaves conn
    // at B, while closing B clears it even though A may still be open.
    if (e.conn == conn) {
        e.conn = nullptr;
    }
    return 0;
}

void on_handshake(kvr_connection_t *, void *user_data, void *) { engine_of(user_data).ev.handshakes++; }

void on_ping_acked(kvr_connection_t *, const kvr_cid_t *, void *, void *user_data, void *) {
    engine_of(user_data).ev.pings_acked++;
}

kvr_int_t on_closing(kvr_connection_t *, const kvr_cid_t *, kvr_int_t err_code, void *user_data) {
    kvr_test_engine &e = engine_of(user_data);
    e.ev.closing++;
    e.ev.closing_err = err_code;
    return 0;
}

kvr_test_app_events &events_of(kvr_stream_t *stream) {
    // The stream callbacks' own user data is ignored; the connection's must be the port, which is
    // what connect() passes.
    return engine_of(kvr_get_conn_user_data_by_stream(stream)).ev;
}

kvr_int_t on_stream_read(kvr_stream_t *stream, void *) {
    kvr_test_app_events &ev = events_of(stream);
    // A hook takes over reading entirely: the loop below is skipped and nothing is added to data,
    // fin or reset for the stream.
    if (ev.on_stream_read) {
        return ev.on_stream_read(stream);
    }
    kvr_test_stream_events &se = ev.streams[kvr_stream_id(stream)];
    unsigned char buf[4096];
    // Reads until the stream ends, is reset or has nothing more to give. With 10000 bytes waiting,
    // full buffers would take 4096, 4096 and 1808. A final read of zero bytes with fin set appends
    // nothing but still marks the end.
    for (;;) {
        uint8_t fin = 0;
        const ssize_t n = kvr_stream_recv(stream, buf, sizeof(buf), &fin);
        // Tested before the general negative case, which would otherwise swallow the reset without
        // recording it.
        if (n == -KVR_ESTREAM_RESET) {
            se.reset = true;
            return 0;
        }
        if (n < 0) {
            return 0;
        }
        se.data.append(reinterpret_cast<const char *>(buf), static_cast<size_t>(n));
        if (fin != 0) {
            se.fin = true;
            return 0;
        }
    }
}

kvr_int_t on_stream_write(kvr_stream_t *stream, void *) {
    kvr_test_app_events &ev = events_of(stream);
    return ev.on_stream_write ? ev.on_stream_write(stream) : 0;
}

kvr_int_t on_stream_create(kvr_stream_t *stream, void *) {
    kvr_test_app_events &ev = events_of(stream);
    return ev.on_stream_create ? ev.on_stream_create(stream) : 0;
}

kvr_int_t on_stream_close(kvr_stream_t *stream, void *) {
    // Indexing creates the entry if needed, so a stream closed without ever being read still shows
    // up, with closed at 1 and no data.
    events_of(stream).streams[kvr_stream_id(stream)].closed++;
    return 0;
}

}  // namespace

kvr_test_engine::kvr_test_engine(kvr_test_net &net, const sockaddr_in &addr, const kvr_test_engine_options &o)
    : opt(o),
      port(std::make_unique<kvr_test_engine_port>(net, addr, kvr_test_engine_default_ops())),
      cert_(std::string(KAVRI_TLS_TEST_DATA_DIR) + "/server-chain.pem"),
      key_(std::string(KAVRI_TLS_TEST_DATA_DIR) + "/server.key") {
    // Registered before the engine exists, since a callback made during kvr_engine_create, such as
    // a log line, would abort in engine_of without this entry.
    engines()[port.get()] = this;
    const bool is_client = opt.type == KVR_ENGINE_CLIENT;
    kvr_config_t cfg;
    kvr_engine_get_default_config(&cfg, opt.type);
    cfg.cid_len = opt.cid_len;
    cfg.cfg_log_level = opt.log ? KVR_LOG_DEBUG : KVR_LOG_WARN;
    // Runs after the defaults, the ID length and the log level are set, so the test's changes win
    // over all of them.
    if (opt.config) {
        opt.config(cfg);
    }
    kvr_engine_ssl_config_t ssl{};
    ssl.cert_file = cert_.data();
    ssl.private_key_file = key_.data();
    ssl.ciphers = const_cast<char *>(opt.ciphers);
    ssl.groups = const_cast<char *>(opt.groups);
    if (!is_client && !opt.session_ticket_key.empty()) {
        ssl.session_ticket_key_data = opt.session_ticket_key.data();
        ssl.session_ticket_key_len = opt.session_ticket_key.size();
    }
    kvr_engine_callback_t eng_cbs{};
    kvr_transport_callbacks_t tp_cbs{};
    // Comes before the assignments below, so that they replace whatever it filled in.
    kvr_test_engine_fill_callbacks(&eng_cbs, &tp_cbs);
    if (opt.keylog) {
        eng_cbs.keylog_cb = [](const kvr_cid_t *scid, const char *line, void *user_data) {
            kvr_test_app_events &ev = engine_of(user_data).ev;
            ev.keylog.emplace_back(line);
            // Grows in step with keylog: entry i of both vectors belongs to the same line.
            ev.keylog_scid.emplace_back(scid->cid_buf, scid->cid_buf + scid->cid_len);
        };
    }
    eng_cbs.log_callbacks.kvr_log_write_err = [](kvr_log_level_t, const void *buf, size_t size, void *user_data) {
        kvr_test_engine &e = engine_of(user_data);
        e.ev.log.emplace_back(static_cast<const char *>(buf), size);
        if (e.opt.log) {
            // The precision limits printing to size bytes, so buf needs no terminating zero.
            std::fprintf(stderr, "%.*s\n", static_cast<int>(size), static_cast<const char *>(buf));
        }
    };
    // Both log callbacks share one function, so statistics lines land in ev.log among the others,
    // in call order.
    eng_cbs.log_callbacks.kvr_log_write_stat = eng_cbs.log_callbacks.kvr_log_write_err;
    if (!is_client && opt.retry) {
        tp_cbs.conn_retry_packet_condition_check = [](kvr_engine_t *, kvr_connection_t *, const kvr_cid_t *,
                                                      void *user_data) {
            // Counts each time the engine asks; the answer is the same for every connection.
            engine_of(user_data).ev.retry_checks++;
            return 1;
        };
    }
    if (opt.keep_datagrams) {
        // Capturing this is sound because the destructor destroys the engine while ev still
        // exists, so datagrams written during that teardown are kept too.
        port->on_write = [this](std::span<const uint8_t> d) { ev.sent.emplace_back(d.begin(), d.end()); };
    }
    tp_cbs.conn_closing = on_closing;
    tp_cbs.save_token = [](const unsigned char *token, uint32_t len, void *user_data) {
        kvr_test_engine &e = engine_of(user_data);
        e.ev.tokens_saved++;
        // The latest token replaces the earlier one, while tokens_saved counts them all.
        e.ev.token.assign(token, token + len);
    };
    tp_cbs.save_session_cb = [](const char *data, size_t len, void *user_data) {
        // Copied by length, so zero bytes inside the session data survive.
        engine_of(user_data).ev.session.assign(data, len);
    };
    tp_cbs.save_tp_cb = [](const char *data, size_t len, void *user_data) {
        engine_of(user_data).ev.tp.assign(data, len);
    };
    engine = kvr_engine_create(opt.type, &cfg, &ssl, &eng_cbs, &tp_cbs, port.get());
    EXPECT_NE(engine, nullptr);
    // EXPECT_NE records the failure but does not return, so the steps that need an engine are
    // skipped here.
    if (engine == nullptr) {
        return;
    }
    // The port fails the test if a packet or timer reaches it before this call.
    port->attach(engine);
    kvr_app_proto_callbacks_t ap{};
    ap.conn_cbs.conn_create_notify = on_conn_create;
    ap.conn_cbs.conn_close_notify = on_conn_close;
    ap.conn_cbs.conn_handshake_finished = on_handshake;
    ap.conn_cbs.conn_ping_acked = on_ping_acked;
    // The read callback alone decides. Options that set only a write callback get the four default
    // callbacks below, and their own one is not used.
    if (opt.stream_cbs.stream_read_notify != nullptr) {
        ap.stream_cbs = opt.stream_cbs;  // the test brings its own stream application
    } else {
        ap.stream_cbs.stream_read_notify = on_stream_read;
        ap.stream_cbs.stream_write_notify = on_stream_write;
        ap.stream_cbs.stream_create_notify = on_stream_create;
        ap.stream_cbs.stream_close_notify = on_stream_close;
    }
    EXPECT_EQ(kvr_engine_register_alpn(engine, opt.alpn.data(), opt.alpn.size(), &ap, nullptr), 0);
    // A server's settings are stored on the engine once; a client's are built anew in connect().
    if (!is_client && opt.settings) {
        kvr_conn_settings_t s = kvr_conn_get_conn_settings_template(KVR_CONN_SETTINGS_DEFAULT);
        opt.settings(s);
        kvr_server_set_conn_settings(engine, &s);
    }
}

kvr_test_engine::~kvr_test_engine() {
    // The engine goes first because callbacks made while it shuts down still need the map entry
    // and the port.
    kvr_engine_destroy(engine);
    engines().erase(port.get());
}

const kvr_cid_t *kvr_test_engine::connect(const sockaddr_in &server, const kvr_conn_ssl_config_t *ssl,
                                          const std::vector<uint8_t> &token) {
    // Starts from the template on every call, so changes made by opt.settings do not pile up over
    // several connects.
    kvr_conn_settings_t s = kvr_conn_get_conn_settings_template(KVR_CONN_SETTINGS_DEFAULT);
    if (opt.settings) {
        opt.settings(s);
    }
    kvr_conn_ssl_config_t none{};
    // The port is passed as the connection's user data, which engine_of requires. An empty token
    // goes in as nullptr with length 0.
    cid = kvr_connect(engine, &s, token.empty() ? nullptr : token.data(), static_cast<unsigned>(token.size()),
                      "test.kavri.example", 0, ssl ? ssl : &none, kvr_test_sa(server), sizeof server,
                      opt.alpn.c_str(), port.get());
    return cid;
}

bool kvr_test_app_events::logged(const std::string &text) const {
    return std::any_of(log.begin(), log.end(), [&](const std::string &l) { return l.find(text) != std::string::npos; });
}

kvr_test_engine *kvr_test_engine::of(void *conn_user_data) {
    // Searches by address without dereferencing it, so unlike engine_of it can be asked about a
    // pointer that belongs to no test engine.
    auto it = engines().find(static_cast<const kvr_test_engine_port *>(conn_user_data));
    return it == engines().end() ? nullptr : it->second;
}

size_t kvr_test_engine::conns(kvr_engine_t *engine) {
    // Distinct connections of the source-ID table.
    std::vector<const void *> seen;
    const kvr_str_hash_table_t *t = engine->conns_hash;
    for (uint64_t i = 0; i < t->count; i++) {
        for (const kvr_str_hash_node_t *n = t->list[i]; n != nullptr; n = n->next) {
            // A connection is listed once for each of its source IDs: two connections with three
            // IDs each give six nodes but a result of 2.
            if (std::find(seen.begin(), seen.end(), n->element.value) == seen.end()) {
                seen.push_back(n->element.value);
            }
        }
    }
    return seen.size();
}
