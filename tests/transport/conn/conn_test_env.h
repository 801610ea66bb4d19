// An engine with a real TLS context on a virtual clock, logging everything
// into memory, for tests that create connections directly.
#ifndef KVR_TESTS_TRANSPORT_CONN_TEST_ENV_H
#define KVR_TESTS_TRANSPORT_CONN_TEST_ENV_H

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "src/transport/conn/kvr_conn.h"
#include "src/transport/engine/kvr_engine.h"
#include "tests/support/kvr_test_clock.h"

// Entries of a connection table.
inline size_t table_entries(const kvr_str_hash_table_t *table) {
    // Walks each bucket's chain, since count is the number of buckets and not of entries. IDs that
    // share a bucket are counted one by one, and a connection entered under two IDs counts twice.
    // An empty table gives 0, which is how a test can see that destroying a connection took out
    // its IDs.
    size_t n = 0;
    for (uint64_t i = 0; i < table->count; i++) {
        for (const kvr_str_hash_node_t *node = table->list[i]; node != nullptr; node = node->next) {
            n++;
        }
    }
    return n;
}

// The env passes itself as user data to the engine and to the connections it creates, so the
// static callbacks can cast that pointer back and reach the counters and lines. That is why it
// can't be copied. The destructor destroys the engine alone: a test destroys its own connections
// before the env goes out of scope.
class conn_test_env {
  public:
    static constexpr uint16_t kServerPort = 4433;
    static constexpr uint16_t kClientPort = 5555;

    struct line {
        kvr_log_level_t level;
        std::string text;
    };

    using tweak_fn = std::function<void(kvr_config_t &, kvr_engine_callback_t &)>;
    using tp_tweak_fn = std::function<void(kvr_transport_callbacks_t &)>;

    // tweak, when given, changes the configuration and engine callbacks
    // before the engine is created.
    // tp_tweak, when given, fills further transport callbacks.
    explicit conn_test_env(kvr_engine_type_t type, const tweak_fn &tweak = nullptr,
                           const tp_tweak_fn &tp_tweak = nullptr) {
        // ssl_ keeps raw pointers into cert_ and key_, so both strings have to stay unchanged
        // while ssl_ is in use.
        ssl_.cert_file = cert_.data();
        ssl_.private_key_file = key_.data();
        // No event loop runs here. Tests fire timers themselves by calling kvr_conn_timer_expire
        // with a time of their choice.
        eng_cbs_.set_event_timer = [](kvr_usec_t, void *) {};
        eng_cbs_.log_callbacks.kvr_log_write_err = write_log;
        eng_cbs_.log_callbacks.kvr_log_write_stat = write_log;
        eng_cbs_.monotonic_ts = &kvr_test_clock::monotonic_ts;
        eng_cbs_.realtime_ts = &kvr_test_clock::realtime_ts;
        tp_cbs_.server_refuse = [](kvr_engine_t *, kvr_connection_t *, const kvr_cid_t *, void *user_data) {
            static_cast<conn_test_env *>(user_data)->refuse_calls++;
        };
        // Order matters: the defaults come first, then the test values, then tweak, so a tweak can
        // override whatever is set above it, log callbacks included.
        kvr_engine_get_default_config(&config_, type);
        config_.cfg_log_level = KVR_LOG_DEBUG;
        config_.conns_hash_bucket_size = 64;
        config_.streams_hash_bucket_size = 10;
        std::memcpy(config_.reset_token_key, reset_key.data(), reset_key.size());
        config_.reset_token_keylen = reset_key.size();
        if (tweak) {
            tweak(config_, eng_cbs_);
        }
        if (tp_tweak) {
            tp_tweak(tp_cbs_);
        }
        engine = kvr_engine_create(type, &config_, &ssl_, &eng_cbs_, &tp_cbs_, this);
    }
    // The body runs before the members are destroyed, so lines can still take what the engine logs
    // while it goes down.
    ~conn_test_env() { kvr_engine_destroy(engine); }
    conn_test_env(const conn_test_env &) = delete;
    conn_test_env &operator=(const conn_test_env &) = delete;

    // A client connection with the given IDs; user data is the env.
    kvr_connection_t *client(const kvr_conn_settings_t &s, const std::vector<uint8_t> &scid = default_scid(),
                             const std::vector<uint8_t> &dcid = default_dcid()) {
        // The parameters come as source, then destination, but kvr_conn_create takes the
        // destination first.
        kvr_cid_t d{}, c{};
        kvr_cid_set(&d, dcid.data(), dcid.size());
        kvr_cid_set(&c, scid.data(), scid.size());
        return kvr_conn_create(engine, &d, &c, &s, this, KVR_CONN_TYPE_CLIENT);
    }

    // A server connection for a client's first packet from 10.0.0.2:5555 to
    // 10.0.0.1:4433: client_scid is the client's source ID, chosen the
    // destination ID it picked.
    kvr_connection_t *server(const kvr_conn_settings_t &s, const std::vector<uint8_t> &client_scid,
                             const std::vector<uint8_t> &chosen) {
        kvr_cid_t d{}, c{};
        // Seen from the server the roles swap: the client's source ID is where the server sends
        // to, and the ID the client picked becomes the server's own.
        kvr_cid_set(&d, client_scid.data(), client_scid.size());
        kvr_cid_set(&c, chosen.data(), chosen.size());
        const sockaddr_in local = v4("10.0.0.1", kServerPort);
        const sockaddr_in peer = v4("10.0.0.2", kClientPort);
        // The callee gets a copy, so one settings object can serve several calls unchanged.
        kvr_conn_settings_t copy = s;
        return kvr_conn_server_create(engine, reinterpret_cast<const sockaddr *>(&local), sizeof(local),
                                      reinterpret_cast<const sockaddr *>(&peer), sizeof(peer), &d, &c, &copy, this);
    }

    // Registers a protocol whose close notice counts in close_notify_calls.
    void register_alpn(const char *name) {
        kvr_app_proto_callbacks_t cbs{};
        cbs.conn_cbs.conn_close_notify = [](kvr_connection_t *, const kvr_cid_t *, void *user_data, void *) {
            static_cast<conn_test_env *>(user_data)->close_notify_calls++;
            return 0;
        };
        kvr_engine_register_alpn(engine, name, std::strlen(name), &cbs, nullptr);
    }

    bool logged(std::string_view text) const { return find(text) != nullptr; }
    // Returns the first match in logging order. The pointer leads into lines, so it is good only
    // until the next log line, which may move the vector's storage.
    const std::string *find(std::string_view text) const {
        for (const auto &l : lines) {
            if (l.text.find(text) != std::string::npos) {
                return &l.text;
            }
        }
        return nullptr;
    }

    // Takes the port in host order and ip as a dotted literal.
    static sockaddr_in v4(const char *ip, uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, ip, &a.sin_addr);
        return a;
    }
    static sockaddr_in6 v6(const char *ip, uint16_t port) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        inet_pton(AF_INET6, ip, &a.sin6_addr);
        return a;
    }
    static std::vector<uint8_t> default_scid() { return {0xc1, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8}; }
    static std::vector<uint8_t> default_dcid() { return {0xd1, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8}; }

    // Declared before clock_scope_, which refers to it, so the clock is built first and destroyed
    // last.
    kvr_test_clock clock;
    const std::vector<uint8_t> reset_key = {'r', 'e', 's', 'e', 't', '-', 'k', 'e', 'y', '-', 'f', 'o', 'r', '-',
                                            't', 'e', 's', 't', 's', '!'};
    std::vector<line> lines;
    int close_notify_calls = 0;
    int refuse_calls = 0;
    // Free for a test fixture built on this one (its callbacks reach it).
    void *test_ext = nullptr;

  private:
    static void write_log(kvr_log_level_t level, const void *buf, size_t size, void *user_data) {
        // The text is built from buf and size, so it doesn't depend on a terminating zero.
        static_cast<conn_test_env *>(user_data)->lines.push_back({level, std::string(static_cast<const char *>(buf), size)});
    }

    kvr_test_clock_scope clock_scope_{clock};
    std::string cert_ = std::string(KAVRI_TLS_TEST_DATA_DIR) + "/server.pem";
    std::string key_ = std::string(KAVRI_TLS_TEST_DATA_DIR) + "/server.key";
    kvr_engine_ssl_config_t ssl_{};
    kvr_engine_callback_t eng_cbs_{};
    kvr_transport_callbacks_t tp_cbs_{};
    kvr_config_t config_{};

  public:
    kvr_engine_t *engine = nullptr;
};

#endif
