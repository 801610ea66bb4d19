// One kavri engine, client or server, on the in-memory network: its port,
// the engine made with the test certificate and one registered ALPN, and what
// its application was told. Two of these make kvr_test_pair; one beside
// another implementation makes an interop test.
#ifndef KVR_TESTS_SUPPORT_TEST_ENGINE_H
#define KVR_TESTS_SUPPORT_TEST_ENGINE_H

#ifndef KVR_TEST_HAVE_ENGINE
#define KVR_TEST_HAVE_ENGINE 1
#endif

#include <kavri/kavri.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/kvr_test_engine_port.h"
#include "tests/support/kvr_test_net.h"

// What one stream delivered to the application.
struct kvr_test_stream_events {
    std::string data;  // every byte read, in order
    bool fin = false;
    bool reset = false;  // a read reported the peer's reset
    int closed = 0;      // stream_close_notify
};

// What one engine's application was told.
struct kvr_test_app_events {
    // Streams by id; without the hooks below a readable stream is read to
    // the end, and a writable one is left as it is.
    std::map<uint64_t, kvr_test_stream_events> streams;
    std::function<kvr_int_t(kvr_stream_t *)> on_stream_read, on_stream_write;
    std::function<kvr_int_t(kvr_stream_t *)> on_stream_create;  // a non-zero result discards the stream
    int conn_created = 0;
    int conn_closed = 0;  // the protocol's conn_close_notify
    int handshakes = 0;   // conn_handshake_finished
    int closing = 0;      // the transport's conn_closing
    kvr_int_t closing_err = 0;
    int pings_acked = 0;
    int tokens_saved = 0;
    std::vector<uint8_t> token;
    std::string session;  // save_session_cb
    std::string tp;       // save_tp_cb
    std::vector<std::string> keylog;
    std::vector<std::vector<uint8_t>> keylog_scid;  // the connection of each keylog line
    std::vector<std::string> log;                    // lines at the engine's log level
    std::vector<std::vector<uint8_t>> sent;          // datagrams written, with keep_datagrams
    int retry_checks = 0;                            // server: Retry decisions asked for
    bool logged(const std::string &text) const;
};

struct kvr_test_engine_options {
    kvr_engine_type_t type = KVR_ENGINE_CLIENT;
    std::string alpn = "kvr-test";
    uint8_t cid_len = 8;
    // Changes the engine's configuration; for a server also its connection
    // settings, for a client those of every connect().
    std::function<void(kvr_config_t &)> config;
    std::function<void(kvr_conn_settings_t &)> settings;
    const char *ciphers = nullptr;  // TLS suites
    const char *groups = nullptr;   // key-exchange groups
    std::string session_ticket_key; // server: 48 or 80 bytes of ticket key material; empty: the TLS default
    bool keylog = true;             // keylog_cb set
    bool retry = false;             // server: answers first Initials with a Retry
    bool keep_datagrams = false;    // written datagrams kept in the events
    bool log = false;               // debug level, every line also on stderr
    // Stream callbacks of the registered protocol (see kvr_test_streams.h);
    // without a read callback the engine's own reader above serves.
    kvr_stream_callbacks_t stream_cbs{};
};

class kvr_test_engine {
  public:
    // The network (and the clock behind the engine's clock callbacks) must
    // outlive the engine.
    kvr_test_engine(kvr_test_net &net, const sockaddr_in &addr, const kvr_test_engine_options &opt);
    ~kvr_test_engine();
    kvr_test_engine(const kvr_test_engine &) = delete;
    kvr_test_engine &operator=(const kvr_test_engine &) = delete;

    // Client: kvr_connect to `server`; ssl may carry a ticket and remembered
    // parameters. The connection's source ID (also kept in cid), or nullptr.
    const kvr_cid_t *connect(const sockaddr_in &server, const kvr_conn_ssl_config_t *ssl = nullptr,
                             const std::vector<uint8_t> &token = {});
    // Live connections of an engine (its source-ID table holds each once per ID).
    static size_t conns(kvr_engine_t *engine);
    // The test engine behind a connection's user data (its port), or nullptr.
    static kvr_test_engine *of(void *conn_user_data);

    kvr_test_engine_options opt;
    std::unique_ptr<kvr_test_engine_port> port;
    kvr_engine_t *engine = nullptr;
    kvr_test_app_events ev;
    const kvr_cid_t *cid = nullptr;    // client: what connect() returned
    kvr_connection_t *conn = nullptr;  // the newest connection, set by conn_create_notify
    kvr_cid_t conn_cid{};              // its source ID as conn_create_notify gave it
    void *app = nullptr;               // the test's application object (e.g. kvr_test_streams)

  private:
    std::string cert_, key_;
};

#endif
