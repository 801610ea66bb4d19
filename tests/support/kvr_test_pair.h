// Two kavri engines, a client and a server, on the in-memory network. The
// engines' own timer requests drive them, so a test runs the network and
// looks at what each side's application was told.
#ifndef KVR_TESTS_SUPPORT_TEST_PAIR_H
#define KVR_TESTS_SUPPORT_TEST_PAIR_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/kvr_test_clock.h"
#include "tests/support/kvr_test_engine.h"
#include "tests/support/kvr_test_net.h"

struct kvr_test_pair_options {
    uint64_t seed = 1;
    kvr_test_link_config link;  // both directions
    std::string alpn = "kvr-test";
    uint8_t client_cid_len = 8;
    uint8_t server_cid_len = 8;
    // Changes the engines' configuration or the connection settings.
    std::function<void(kvr_config_t &)> client_config, server_config;
    std::function<void(kvr_conn_settings_t &)> client_settings, server_settings;
    const char *ciphers = nullptr;  // server engine TLS suites
    bool client_keylog = true, server_keylog = true;
    bool server_retry = false;     // the server answers first Initials with a Retry
    bool keep_datagrams = false;   // each side's written datagrams kept in its events
    const char *server_groups = nullptr;  // server engine key-exchange groups
    std::string session_ticket_key;       // server ticket key material (48 or 80 bytes)
    kvr_stream_callbacks_t stream_cbs{};  // both sides' protocol (see kvr_test_streams.h)
};

class kvr_test_pair {
  public:
    explicit kvr_test_pair(const kvr_test_pair_options &opt = {});
    kvr_test_pair(const kvr_test_pair &) = delete;
    kvr_test_pair &operator=(const kvr_test_pair &) = delete;

    // kvr_connect from the client engine; ssl_config may carry a ticket and
    // remembered parameters. The connection's source ID, or nullptr.
    const kvr_cid_t *connect(const kvr_conn_ssl_config_t *ssl = nullptr, const std::vector<uint8_t> &token = {});
    // Runs the network until pred holds or `limit` of virtual time passed.
    bool run(const std::function<bool()> &pred, kvr_usec_t limit = 10 * 1000000);
    bool handshake_done() const { return client_ev.handshakes >= 1 && server_ev.handshakes >= 1; }
    bool both_closed() const { return client_ev.conn_closed >= 1 && server_ev.conn_closed >= 1; }
    // Live connections of an engine (its source-ID table holds each once per ID).
    static size_t conns(kvr_engine_t *engine) { return kvr_test_engine::conns(engine); }

    kvr_test_clock clock;
    kvr_test_clock_scope clock_scope{clock};
    kvr_test_pair_options opt;
    kvr_test_net net;
    kvr_test_engine client_side, server_side;
    std::unique_ptr<kvr_test_engine_port> &client_port = client_side.port, &server_port = server_side.port;
    kvr_engine_t *const client = client_side.engine;
    kvr_engine_t *const server = server_side.engine;
    kvr_test_app_events &client_ev = client_side.ev, &server_ev = server_side.ev;
    const kvr_cid_t *&client_cid = client_side.cid;
    kvr_connection_t *&client_conn = client_side.conn;  // set by conn_create_notify
    kvr_connection_t *&server_conn = server_side.conn;
};

#endif
