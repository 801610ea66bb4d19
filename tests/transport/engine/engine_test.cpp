// Engine creation and destruction with a real TLS context, the creation
// rules, the ALPN registry against the TLS context's wire list, the
// accessors and text helpers, and creation under allocation failure.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/kvr_time.h"
#include "src/tls/kvr_tls_ctx.h"
#include "src/transport/conn/kvr_conn.h"
#include "src/transport/engine/kvr_engine.h"
#include "src/transport/engine/kvr_engine_config.h"
#include "src/transport/engine/kvr_engine_queue.h"

namespace {

std::string tls_data(const char *name) { return std::string(KAVRI_TLS_TEST_DATA_DIR) + "/" + name; }

// Supplies the arguments of an engine creation with callbacks that record what they are given. It
// is handed to the engine as user data, so it must stay at the same address and outlive the
// engine, whose log may still be written during destruction.
struct engine_env {
    // One entry per log write. The error and the statistics callback both write here, so a count
    // covers the two together.
    std::vector<std::string> lines;
    int timer_calls = 0;

    // ssl points into this string and into key. Whoever assigns a new path must set the pointer in
    // ssl again, as the missing-certificate case does.
    std::string cert = tls_data("server.pem");
    std::string key = tls_data("server.key");
    kvr_engine_ssl_config_t ssl{};
    kvr_engine_callback_t eng_cbs{};
    kvr_transport_callbacks_t tp_cbs{};
    kvr_config_t config{};

    static void write_log(kvr_log_level_t, const void *buf, size_t size, void *user_data) {
        // Takes the text by its size and does not rely on a terminating zero.
        static_cast<engine_env *>(user_data)->lines.emplace_back(static_cast<const char *>(buf), size);
    }
    static void set_timer(kvr_usec_t, void *user_data) { static_cast<engine_env *>(user_data)->timer_calls++; }
    // Reports the whole datagram as sent, so an engine in these tests does not meet a blocked
    // socket.
    static ssize_t write_socket(const unsigned char *, size_t size, const sockaddr *, socklen_t, void *) {
        return static_cast<ssize_t>(size);
    }
    // Returns the number of datagrams and not of bytes, as a batch writer's result counts
    // messages.
    static ssize_t write_mmsg(const struct iovec *, unsigned int n, const sockaddr *, socklen_t, void *) {
        return n;
    }
    static ssize_t write_mmsg_ex(uint64_t, const struct iovec *, unsigned int n, const sockaddr *, socklen_t,
                                 void *) {
        return n;
    }

    // Leaves the environment ready for a creation that succeeds, so a test changes just the member
    // it is about. The batch writers and the application's clocks stay null and must be added by
    // tests that need them.
    explicit engine_env(kvr_engine_type_t type) {
        ssl.cert_file = cert.data();
        ssl.private_key_file = key.data();
        eng_cbs.set_event_timer = set_timer;
        eng_cbs.log_callbacks.kvr_log_write_err = write_log;
        eng_cbs.log_callbacks.kvr_log_write_stat = write_log;
        tp_cbs.write_socket = write_socket;
        kvr_engine_get_default_config(&config, type);
    }

    // With with_config false the engine gets a null configuration and has to use the defaults for
    // its type. The environment goes in as user data, which write_log and set_timer cast back.
    kvr_engine_t *create(kvr_engine_type_t type, bool with_config = true) {
        return kvr_engine_create(type, with_config ? &config : nullptr, &ssl, &eng_cbs, &tp_cbs, this);
    }

    // Counts lines that contain the text, not occurrences: a line that has it twice counts once.
    size_t count(std::string_view text) const {
        size_t n = 0;
        for (const auto &l : lines) {
            n += l.find(text) != std::string::npos ? 1 : 0;
        }
        return n;
    }
};

constexpr std::string_view kForgeableWarning = "address-validation tokens are forgeable";

// Reads the list by its length because the wire format has no terminator. A null list becomes an
// empty string, so an engine without registered names compares equal to one whose names were all
// removed.
std::string tls_alpn_list(kvr_engine_t *engine) {
    unsigned char *list = nullptr;
    size_t len = 0;
    kvr_tls_ctx_get_alpn_list(engine->tls_ctx, &list, &len);
    return list == nullptr ? std::string() : std::string(reinterpret_cast<char *>(list), len);
}

// Builds the ALPN wire format, each name behind one length byte: "h3" and "hq-interop" give 2, h3,
// 10, hq-interop, which is 14 bytes. The single length byte is why a name can have at most 255
// bytes.
std::string wire(std::initializer_list<std::string_view> names) {
    std::string out;
    for (auto n : names) {
        out.push_back(static_cast<char>(n.size()));
        out.append(n);
    }
    return out;
}

TEST(Engine, ServerAndClientCreateAndDestroy) {
    struct row {
        kvr_engine_type_t type;
        uint64_t buckets;
        size_t active_cap, wakeup_cap;
        kvr_tls_type_t tls_type;
        bool warns;
    };
    const row rows[] = {
        {KVR_ENGINE_SERVER, 1048576, 1024, 16384, KVR_TLS_TYPE_SERVER, true},
        {KVR_ENGINE_CLIENT, 1024, 128, 128, KVR_TLS_TYPE_CLIENT, false},
    };
    for (const row &r : rows) {
        // The expectations are the same with and without a configuration, so a null one must act
        // exactly like the defaults for the engine's type.
        for (bool with_config : {false, true}) {
            SCOPED_TRACE(testing::Message() << "type " << r.type << " config " << with_config);
            engine_env env(r.type);
            kvr_engine_t *engine = env.create(r.type, with_config);
            ASSERT_NE(engine, nullptr);
            EXPECT_EQ(engine->eng_type, r.type);
            EXPECT_EQ(engine->user_data, &env);
            EXPECT_EQ(engine->eng_callback.set_event_timer, engine_env::set_timer);
            EXPECT_EQ(engine->transport_cbs.write_socket, engine_env::write_socket);
            // The three connection tables share one bucket count and one conflict threshold, both
            // from the configuration.
            for (kvr_str_hash_table_t *t : {engine->conns_hash, engine->conns_hash_dcid, engine->conns_hash_sr_token}) {
                ASSERT_NE(t, nullptr);
                EXPECT_EQ(t->count, r.buckets);
                EXPECT_EQ(t->conflict_thres, 50u);
            }
            EXPECT_EQ(engine->conns_active_pq->capacity, r.active_cap);
            EXPECT_EQ(engine->conns_wait_wakeup_pq->capacity, r.wakeup_cap);
            // queue_order and the wake-up test cast queue elements to this type, so the stride of
            // the queue must match its size.
            EXPECT_EQ(engine->conns_active_pq->element_size, sizeof(kvr_conns_pq_elem_t));
            ASSERT_NE(engine->tls_ctx, nullptr);
            EXPECT_EQ(kvr_tls_ctx_get_type(engine->tls_ctx), r.tls_type);
            EXPECT_NE(kvr_tls_ctx_get_ssl_ctx(engine->tls_ctx), nullptr);
            EXPECT_EQ(kvr_engine_config_get_cid_len(engine), 8);
            EXPECT_EQ(engine->log->log_level, KVR_LOG_WARN);
            EXPECT_EQ(engine->log->engine, engine);
            // The one warning about the built-in token key, servers only.
            EXPECT_EQ(env.count(kForgeableWarning), r.warns ? 1u : 0u);
            if (r.type == KVR_ENGINE_SERVER) {
                // Derives the secrets again from the engine's own configuration and compares all
                // slots at once. If creation derived them before the merge was finished, the two
                // would differ.
                kvr_token_secrets_t expect;
                kvr_engine_config_derive_token_secrets(engine->config, &expect);
                EXPECT_EQ(std::memcmp(engine->token_secret_list, expect.secret, sizeof(expect.secret)), 0);
            }
            // Creation alone must not arm the application's timer.
            EXPECT_EQ(env.timer_calls, 0);
            EXPECT_EQ(kvr_engine_destroy(engine), 0);
        }
    }
    EXPECT_EQ(kvr_engine_destroy(nullptr), 0);
}

TEST(Engine, ConfiguredTokenKeysSilenceTheWarning) {
    engine_env env(KVR_ENGINE_SERVER);
    for (int i = 0; i < KVR_TOKEN_KEY_SLOTS; i++) {
        // Gives each slot its own 20-byte key, so none is left with the built-in one that sets off
        // the warning.
        std::memset(env.config.token_key_list[i], 'a' + i, 20);
        env.config.tk_len_list[i] = 20;
    }
    env.config.cur_tk_index = 2;
    kvr_engine_t *engine = env.create(KVR_ENGINE_SERVER);
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(env.count(kForgeableWarning), 0u);
    EXPECT_EQ(engine->cur_ts_index, 2);
    kvr_engine_destroy(engine);
}

// Each row spoils one thing in an otherwise valid server environment, so a null engine can be put
// down to that change alone. Partly built engines have to clean up after themselves, as the caller
// gets no handle to destroy.
TEST(Engine, CreationRefusals) {
    struct row {
        const char *name;
        // Applied after the environment is complete and before the creation.
        void (*change)(engine_env &);
        const char *log_text;  // expected in the log, or nullptr
    };
    const row rows[] = {
        {"no set_event_timer", [](engine_env &e) { e.eng_cbs.set_event_timer = nullptr; },
         "|set_event_timer and transport callbacks are required|ret:-611|"},
        {"sendmmsg without batch writer", [](engine_env &e) { e.config.sendmmsg_on = 1; }, nullptr},
        {"65 versions", [](engine_env &e) { e.config.support_version_count = 65; }, nullptr},
        {"cid_len 21", [](engine_env &e) { e.config.cid_len = 21; }, nullptr},
        {"cur_tk_index 4", [](engine_env &e) { e.config.cur_tk_index = 4; }, nullptr},
        {"missing certificate",
         [](engine_env &e) { e.cert = tls_data("no-such.pem"), e.ssl.cert_file = e.cert.data(); },
         "|create tls context error"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        engine_env env(KVR_ENGINE_SERVER);
        r.change(env);
        EXPECT_EQ(env.create(KVR_ENGINE_SERVER), nullptr);
        if (r.log_text != nullptr) {
            // At least once is enough: the row asks that the reason is logged, not that it is
            // logged in one place only.
            EXPECT_GE(env.count(r.log_text), 1u);
        }
    }

    engine_env env(KVR_ENGINE_CLIENT);
    // From here on, one required argument at a time is null while the others are valid.
    EXPECT_EQ(kvr_engine_create(KVR_ENGINE_CLIENT, &env.config, nullptr, &env.eng_cbs, &env.tp_cbs, &env), nullptr);
    EXPECT_EQ(kvr_engine_create(KVR_ENGINE_CLIENT, &env.config, &env.ssl, nullptr, &env.tp_cbs, &env), nullptr);
    EXPECT_EQ(kvr_engine_create(KVR_ENGINE_CLIENT, &env.config, &env.ssl, &env.eng_cbs, nullptr, &env), nullptr);
}

// The application's clocks become the process-wide hooks, but only once the
// creation is past its refusals, and they stay after the engine is gone.
TEST(Engine, ApplicationClocksReplaceTheProcessHooks) {
    const kvr_timestamp_pt mono_before = kvr_monotonic_timestamp;
    const kvr_timestamp_pt real_before = kvr_realtime_timestamp;
    // The hooks belong to the process, so a test that left them changed would hand fixed clocks to
    // every test after it. The destructor puts them back even when an ASSERT leaves the test
    // early.
    struct restore {
        kvr_timestamp_pt mono, real;
        ~restore() {
            kvr_monotonic_timestamp = mono;
            kvr_realtime_timestamp = real;
        }
    } restore_hooks{mono_before, real_before};
    // Lambdas without captures convert to plain function pointers. The different results, 111 and
    // 222, would show the two clocks being swapped.
    constexpr kvr_timestamp_pt mono = [] { return kvr_usec_t{111}; };
    constexpr kvr_timestamp_pt real = [] { return kvr_usec_t{222}; };

    engine_env env(KVR_ENGINE_CLIENT);
    env.eng_cbs.monotonic_ts = mono;
    env.eng_cbs.realtime_ts = real;
    // With the timer missing the creation is refused although both clocks are set. Installing the
    // hooks before that check would leave a failed creation with a lasting effect.
    env.eng_cbs.set_event_timer = nullptr;
    EXPECT_EQ(env.create(KVR_ENGINE_CLIENT), nullptr);
    EXPECT_EQ(kvr_monotonic_timestamp, mono_before);
    EXPECT_EQ(kvr_realtime_timestamp, real_before);

    env.eng_cbs.set_event_timer = engine_env::set_timer;
    kvr_engine_t *engine = env.create(KVR_ENGINE_CLIENT);
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(kvr_monotonic_timestamp(), 111u);
    EXPECT_EQ(kvr_realtime_timestamp(), 222u);
    kvr_engine_destroy(engine);
    // Destruction does not restore the earlier clock, so an application's clock function must stay
    // callable after its engine is gone.
    EXPECT_EQ(kvr_monotonic_timestamp, mono);

    // Without clocks of its own an engine leaves the hooks as they are.
    env.eng_cbs.monotonic_ts = nullptr;
    env.eng_cbs.realtime_ts = nullptr;
    engine = env.create(KVR_ENGINE_CLIENT);
    ASSERT_NE(engine, nullptr);
    // A null clock means "leave it", not "go back to the built-in one": the hook from the previous
    // engine is still in place.
    EXPECT_EQ(kvr_monotonic_timestamp, mono);
    kvr_engine_destroy(engine);
}

// Either of the two batch writers is enough. The refusal without one is a row of CreationRefusals.
TEST(Engine, SendmmsgNeedsABatchWriter) {
    for (int which = 0; which < 2; which++) {
        engine_env env(KVR_ENGINE_CLIENT);
        env.config.sendmmsg_on = 1;
        if (which == 0) {
            env.tp_cbs.write_mmsg = engine_env::write_mmsg;
        } else {
            env.tp_cbs.write_mmsg_ex = engine_env::write_mmsg_ex;
        }
        kvr_engine_t *engine = env.create(KVR_ENGINE_CLIENT);
        ASSERT_NE(engine, nullptr) << which;
        EXPECT_EQ(engine->config->sendmmsg_on, 1);
        kvr_engine_destroy(engine);
    }
}

TEST(Engine, ResetKeyDrawnWhenNoneConfigured) {
    engine_env env(KVR_ENGINE_SERVER);
    kvr_engine_t *a = env.create(KVR_ENGINE_SERVER);
    kvr_engine_t *b = env.create(KVR_ENGINE_SERVER);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(a->config->reset_token_keylen, KVR_RANDOM_RESET_KEY_LEN);
    ASSERT_EQ(b->config->reset_token_keylen, KVR_RANDOM_RESET_KEY_LEN);
    // The key is drawn for each engine, so two engines made from the same configuration do not
    // answer with the same reset tokens.
    EXPECT_NE(std::memcmp(a->config->reset_token_key, b->config->reset_token_key, KVR_RANDOM_RESET_KEY_LEN), 0);
    // Copies the key out, because the calls below rewrite the configuration it lies in.
    const std::vector<uint8_t> drawn(a->config->reset_token_key, a->config->reset_token_key + KVR_RANDOM_RESET_KEY_LEN);

    // A later configuration without a key keeps the drawn one.
    EXPECT_EQ(kvr_engine_set_config(a, &env.config), 0);
    ASSERT_EQ(a->config->reset_token_keylen, KVR_RANDOM_RESET_KEY_LEN);
    EXPECT_EQ(std::memcmp(a->config->reset_token_key, drawn.data(), drawn.size()), 0);

    // A configured key wins, at creation and later.
    kvr_config_t keyed = env.config;
    std::memcpy(keyed.reset_token_key, "0123456789", 10);
    keyed.reset_token_keylen = 10;
    EXPECT_EQ(kvr_engine_set_config(a, &keyed), 0);
    EXPECT_EQ(a->config->reset_token_keylen, 10u);
    EXPECT_EQ(std::memcmp(a->config->reset_token_key, "0123456789", 10), 0);

    // A merge that clears the key and then fails still leaves a key behind.
    kvr_config_t failing = env.config;
    // The reset key is merged before the index is checked, so it is already cleared when index 4
    // fails the merge. What comes back is the key drawn at creation, not the 10-byte key
    // configured in between.
    failing.reset_token_keylen = 0;
    failing.cur_tk_index = 4;
    EXPECT_EQ(kvr_engine_set_config(a, &failing), -KVR_EPARAM);
    ASSERT_EQ(a->config->reset_token_keylen, KVR_RANDOM_RESET_KEY_LEN);
    EXPECT_EQ(std::memcmp(a->config->reset_token_key, drawn.data(), drawn.size()), 0);
    kvr_engine_destroy(a);
    kvr_engine_destroy(b);

    env.config = keyed;
    kvr_engine_t *c = env.create(KVR_ENGINE_SERVER);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->config->reset_token_keylen, 10u);
    kvr_engine_destroy(c);
}

TEST(Engine, SetConfigMergesAndRederivesTokenSecrets) {
    engine_env env(KVR_ENGINE_SERVER);
    kvr_engine_t *engine = env.create(KVR_ENGINE_SERVER);
    ASSERT_NE(engine, nullptr);
    kvr_config_t cfg = env.config;
    cfg.cid_len = 12;
    // Copies the 17 characters without the terminating zero, which matches the length set on the
    // next line.
    std::memcpy(cfg.token_key_list[3], "another token key", 17);
    cfg.tk_len_list[3] = 17;
    cfg.cur_tk_index = 3;
    EXPECT_EQ(kvr_engine_set_config(engine, &cfg), 0);
    EXPECT_EQ(kvr_engine_config_get_cid_len(engine), 12);
    EXPECT_EQ(engine->cur_ts_index, 3);
    kvr_token_secrets_t expect;
    kvr_engine_config_derive_token_secrets(engine->config, &expect);
    // Changing a key has to renew the secret made from it. If only the configuration were updated,
    // the engine would go on using the old key's secret.
    EXPECT_EQ(std::memcmp(engine->token_secret_list[3], expect.secret[3], KVR_TOKEN_SECRET_LEN), 0);

    cfg.cid_len = 21;
    EXPECT_EQ(kvr_engine_set_config(engine, &cfg), -KVR_EPARAM);
    // The refused length of 21 leaves the 12 from the call before, not the default of 8.
    EXPECT_EQ(kvr_engine_config_get_cid_len(engine), 12);
    EXPECT_EQ(kvr_engine_set_config(engine, nullptr), -KVR_EPARAM);

    // The log level of the handle changes at once; the configuration keeps its own.
    kvr_engine_set_log_level(engine, KVR_LOG_DEBUG);
    EXPECT_EQ(engine->log->log_level, KVR_LOG_DEBUG);
    EXPECT_EQ(engine->config->cfg_log_level, KVR_LOG_WARN);
    kvr_engine_destroy(engine);
}

TEST(Engine, PrivateContextIsSetOnce) {
    engine_env env(KVR_ENGINE_CLIENT);
    kvr_engine_t *engine = env.create(KVR_ENGINE_CLIENT);
    ASSERT_NE(engine, nullptr);
    int a = 0, b = 0;
    EXPECT_EQ(kvr_engine_get_priv_ctx(engine), nullptr);
    EXPECT_EQ(kvr_engine_set_priv_ctx(engine, &a), 0);
    // The second call fails and the first context stays, so a later caller cannot replace a
    // context that others may already have fetched.
    EXPECT_EQ(kvr_engine_set_priv_ctx(engine, &b), -KVR_ESTATE);
    EXPECT_EQ(kvr_engine_get_priv_ctx(engine), &a);
    kvr_engine_destroy(engine);
}

// ---- ALPN registry ----

class EngineAlpn : public testing::Test {
  protected:
    // Members outlive TearDown, so the log lines written while the engine is destroyed still have
    // somewhere to go.
    engine_env env{KVR_ENGINE_SERVER};
    kvr_engine_t *engine = nullptr;

    // Registered for their addresses: no connection is created with this fixture, and the tests
    // compare the stored pointer to see which set of callbacks is in force.
    static int create_a(kvr_connection_t *, const kvr_cid_t *, void *, void *) { return 1; }
    static int create_b(kvr_connection_t *, const kvr_cid_t *, void *, void *) { return 2; }

    void SetUp() override {
        // Raised from the default KVR_LOG_WARN so that the registration message counted below is
        // written.
        env.config.cfg_log_level = KVR_LOG_INFO;
        engine = env.create(KVR_ENGINE_SERVER);
        ASSERT_NE(engine, nullptr);
    }
    // Also releases the contexts still registered. It runs even when SetUp stopped at its ASSERT;
    // the engine is then null, which destruction accepts.
    void TearDown() override { kvr_engine_destroy(engine); }

    static kvr_app_proto_callbacks_t cbs(kvr_conn_notify_pt create) {
        kvr_app_proto_callbacks_t c{};
        c.conn_cbs.conn_create_notify = create;
        return c;
    }
    // Allocated with kvr_malloc because the engine releases the contexts that are still registered
    // when it is destroyed. A stack or static object must not be passed in its place.
    static void *ctx() { return kvr_malloc(32); }
};

// Follows one name through registration, replacement, removal and renewed registration, comparing
// the registry with the TLS list after each change. Ownership is part of it: a context that was
// replaced or unregistered has to be freed by the caller, one still registered at the end is freed
// by the engine.
TEST_F(EngineAlpn, RegisterReplaceUnregisterKeepTheTlsListInStep) {
    kvr_app_proto_callbacks_t a = cbs(create_a), b = cbs(create_b);
    void *ctx_h3 = ctx();
    void *ctx_hq = ctx();
    ASSERT_EQ(kvr_engine_register_alpn(engine, "h3", 2, &a, ctx_h3), 0);
    ASSERT_EQ(kvr_engine_register_alpn(engine, "hq-interop", 10, &a, ctx_hq), 0);
    EXPECT_EQ(tls_alpn_list(engine), wire({"h3", "hq-interop"}));
    EXPECT_EQ(env.count("kvr_engine_add_alpn|alpn registered|alpn:h3|"), 1u);

    // Same name: callbacks and context replaced, the TLS list untouched.
    // The replaced context is not released by the engine.
    void *ctx_h3_new = ctx();
    ASSERT_EQ(kvr_engine_register_alpn(engine, "h3", 2, &b, ctx_h3_new), 0);
    EXPECT_EQ(tls_alpn_list(engine), wire({"h3", "hq-interop"}));
    // The name keeps its place at the front of the list while its context changes. An order change
    // would alter which protocol is preferred.
    EXPECT_EQ(kvr_engine_get_alpn_ctx(engine, "h3", 2), ctx_h3_new);
    kvr_free(ctx_h3);
    kvr_app_proto_callbacks_t got{};
    ASSERT_EQ(kvr_engine_get_alpn_callbacks(engine, "h3", 2, &got), 0);
    EXPECT_EQ(got.conn_cbs.conn_create_notify, create_b);

    // Names match by length and bytes only.
    EXPECT_EQ(kvr_engine_get_alpn_ctx(engine, "h", 1), nullptr);
    EXPECT_EQ(kvr_engine_get_alpn_ctx(engine, "h3x", 3), nullptr);
    // A lookup reports an unknown name as not supported, while unregistering one reports it as not
    // registered. Callers must not expect one code for both.
    EXPECT_EQ(kvr_engine_get_alpn_callbacks(engine, "h", 1, &got), -KVR_EALPN_NOT_SUPPORTED);

    // Unregister h3: 0 once, then -640; the context stays the caller's.
    EXPECT_EQ(kvr_engine_unregister_alpn(engine, "h3", 2), 0);
    EXPECT_EQ(tls_alpn_list(engine), wire({"hq-interop"}));
    EXPECT_EQ(kvr_engine_unregister_alpn(engine, "h3", 2), -KVR_EALPN_NOT_REGISTERED);
    EXPECT_EQ(kvr_engine_get_alpn_ctx(engine, "h3", 2), nullptr);
    EXPECT_EQ(kvr_engine_get_alpn_callbacks(engine, "h3", 2, &got), -KVR_EALPN_NOT_SUPPORTED);
    kvr_free(ctx_h3_new);

    // Registering it again appends it behind the remaining name.
    ASSERT_EQ(kvr_engine_register_alpn(engine, "h3", 2, &a, nullptr), 0);
    EXPECT_EQ(tls_alpn_list(engine), wire({"hq-interop", "h3"}));
    // ctx_hq is released by the engine's destruction (LSan checks).
}

TEST_F(EngineAlpn, NameLimitsAndBadArguments) {
    kvr_app_proto_callbacks_t a = cbs(create_a);
    const std::string n255(255, 'x'), n256(256, 'x');
    // 255 bytes is the longest name that the single length byte of the wire list can describe; 256
    // would wrap to 0.
    EXPECT_EQ(kvr_engine_register_alpn(engine, n255.data(), 255, &a, nullptr), 0);
    EXPECT_EQ(kvr_engine_register_alpn(engine, n256.data(), 256, &a, nullptr), -KVR_EPARAM);
    EXPECT_EQ(kvr_engine_register_alpn(engine, nullptr, 2, &a, nullptr), -KVR_EPARAM);
    EXPECT_EQ(kvr_engine_register_alpn(engine, "h3", 0, &a, nullptr), -KVR_EPARAM);
    // The three refused calls left no trace in the TLS list, not even an empty entry.
    EXPECT_EQ(tls_alpn_list(engine), wire({n255}));
    kvr_app_proto_callbacks_t got{};
    EXPECT_EQ(kvr_engine_get_alpn_callbacks(engine, nullptr, 2, &got), -KVR_EPARAM);
    EXPECT_EQ(kvr_engine_get_alpn_callbacks(engine, "h3", 0, &got), -KVR_EPARAM);
    EXPECT_EQ(kvr_engine_unregister_alpn(engine, "h3", 2), -KVR_EALPN_NOT_REGISTERED);
    EXPECT_EQ(kvr_engine_unregister_alpn(engine, n255.data(), 255), 0);
    // Removing the last name empties the TLS list as well; it must not keep offering the old one.
    EXPECT_EQ(tls_alpn_list(engine), "");
}

TEST_F(EngineAlpn, SharedContextIsReleasedOnce) {
    // Under ASan a second release of the shared block fails the test.
    kvr_app_proto_callbacks_t a = cbs(create_a);
    // Two names share this block and a third has its own. Both kinds are released in TearDown,
    // where the engine has to notice that the first two entries point to the same memory.
    void *shared = ctx();
    ASSERT_EQ(kvr_engine_register_alpn(engine, "h3", 2, &a, shared), 0);
    ASSERT_EQ(kvr_engine_register_alpn(engine, "h3-29", 5, &a, shared), 0);
    ASSERT_EQ(kvr_engine_register_alpn(engine, "hq", 2, &a, ctx()), 0);
}

TEST_F(EngineAlpn, AllocationFailureLeavesTheTlsListUnchanged) {
    kvr_app_proto_callbacks_t a = cbs(create_a);
    ASSERT_EQ(kvr_engine_register_alpn(engine, "h3", 2, &a, nullptr), 0);
    // Fails the first allocation of a registration, then the second, and so on until a run
    // succeeds. If it took three allocations, runs 1 to 3 would fail and run 4 would succeed with
    // a count of 3.
    for (unsigned long n = 1;; n++) {
        kvr_test_alloc_fail_at(n);
        const kvr_int_t ret = kvr_engine_register_alpn(engine, "hq-interop", 10, &a, nullptr);
        // Read right after the call, before the next line switches the injection off.
        const unsigned long attempted = kvr_test_alloc_count();
        kvr_test_alloc_fail_at(0);
        if (ret == 0) {
            // A success with the count at n or above would mean that an allocation failed and the
            // registration hid it.
            ASSERT_LT(attempted, n);  // no failure was injected this time
            break;
        }
        SCOPED_TRACE(n);
        EXPECT_EQ(ret, -KVR_EMALLOC);
        // Registry and TLS list must change together or not at all. A name offered in TLS but
        // absent from the registry could be negotiated with no callbacks behind it.
        EXPECT_EQ(tls_alpn_list(engine), wire({"h3"}));
        EXPECT_EQ(kvr_engine_get_alpn_ctx(engine, "hq-interop", 10), nullptr);
        // Ends the sweep with a failure if the registration never succeeds, which would otherwise
        // loop forever.
        ASSERT_LT(n, 10u);
    }
    EXPECT_EQ(tls_alpn_list(engine), wire({"h3", "hq-interop"}));
}

// ---- connection IDs and texts ----

struct gen_env : engine_env {
    gen_env() : engine_env(KVR_ENGINE_SERVER) {}
    // What the generator returns: the number of bytes it claims to have written, or a negative
    // value for a failure.
    ssize_t gen_ret = 3;
    kvr_engine_t *engine = nullptr;
    // Starts at a value that the test does not expect, so a nested destruction that never ran
    // cannot pass as a refused one. nested_destroy in teardown_env works the same way.
    kvr_int_t destroy_ret = 1;
    bool destroy_inside = false;
    const kvr_cid_t *seen_ori = nullptr;

    // Records the pointer it was given and, if asked, tries to destroy the engine that is calling
    // it. It fills the whole buffer with 0xab whatever gen_ret says, so a test may check just the
    // bytes it claims.
    static ssize_t generate(const kvr_cid_t *ori, uint8_t *buf, size_t len, void *user_data) {
        auto *g = static_cast<gen_env *>(user_data);
        g->seen_ori = ori;
        if (g->destroy_inside) {
            g->destroy_ret = kvr_engine_destroy(g->engine);
        }
        std::memset(buf, 0xab, len);
        return g->gen_ret;
    }
};

TEST(EngineCid, GenerateWithAndWithoutTheApplicationGenerator) {
    gen_env env;
    kvr_engine_t *plain = env.create(KVR_ENGINE_SERVER);
    ASSERT_NE(plain, nullptr);
    kvr_cid_t a{}, b{};
    // Without a generator the engine makes the ID itself, with the configured length of 8. The
    // last argument becomes the sequence number and the path is 0.
    ASSERT_EQ(kvr_generate_cid(plain, nullptr, &a, 5), 0);
    ASSERT_EQ(kvr_generate_cid(plain, nullptr, &b, 6), 0);
    EXPECT_EQ(a.cid_len, 8);
    EXPECT_EQ(a.cid_seq_num, 5u);
    EXPECT_EQ(a.path_id, 0u);
    // Two calls must give different IDs; the comparison reports a difference as non-zero.
    EXPECT_NE(kvr_cid_is_equal(&a, &b), 0);
    kvr_engine_destroy(plain);

    env.eng_cbs.cid_generate_cb = gen_env::generate;
    env.config.cid_len = 12;
    env.engine = env.create(KVR_ENGINE_SERVER);
    ASSERT_NE(env.engine, nullptr);
    kvr_cid_t c{};
    ASSERT_EQ(kvr_generate_cid(env.engine, &a, &c, 1), 0);
    // The original ID reaches the application by address, so the generator sees the caller's
    // object and not a copy.
    EXPECT_EQ(env.seen_ori, &a);
    // The ID has the configured 12 bytes although the generator claims 3. The bytes it did claim
    // must be at the front.
    EXPECT_EQ(c.cid_len, 12);
    const uint8_t prefix[3] = {0xab, 0xab, 0xab};
    EXPECT_EQ(std::memcmp(c.cid_buf, prefix, 3), 0);

    env.gen_ret = -1;
    EXPECT_EQ(kvr_generate_cid(env.engine, &a, &c, 2), -KVR_EGENERATE_CID);
    EXPECT_GE(env.count("|generate cid failed [ret=-1]|"), 1u);
    kvr_engine_destroy(env.engine);
}

// A callback runs while the engine still has work to do after it returns, so freeing the engine
// there would leave that work on released memory. The refusal must not disturb the call in
// progress either: the ID is still generated.
TEST(EngineCid, DestroyFromInsideACallbackIsRefused) {
    gen_env env;
    env.eng_cbs.cid_generate_cb = gen_env::generate;
    env.engine = env.create(KVR_ENGINE_SERVER);
    ASSERT_NE(env.engine, nullptr);
    env.destroy_inside = true;
    kvr_cid_t c{};
    EXPECT_EQ(kvr_generate_cid(env.engine, nullptr, &c, 0), 0);
    EXPECT_EQ(env.destroy_ret, -KVR_ESTATE);
    EXPECT_GE(env.count("kvr_engine_destroy refused inside an engine callback"), 1u);
    // The counter must be back at zero, or the engine could never be destroyed afterwards.
    EXPECT_EQ(env.engine->in_callback, 0u);

    // So is a destruction while a main-loop run is in progress.
    env.engine->eng_flag |= KVR_ENG_FLAG_RUNNING;
    EXPECT_EQ(kvr_engine_destroy(env.engine), -KVR_ESTATE);
    env.engine->eng_flag = 0;
    EXPECT_EQ(kvr_engine_destroy(env.engine), 0);
}

TEST(EngineCid, TextsUseTheEngineBuffers) {
    engine_env env(KVR_ENGINE_CLIENT);
    kvr_engine_t *engine = env.create(KVR_ENGINE_CLIENT);
    ASSERT_NE(engine, nullptr);
    kvr_cid_t s{}, d{}, empty{};
    // Starts with a zero byte, so a conversion that treated the ID as a C string would give an
    // empty text.
    const uint8_t sb[4] = {0x00, 0x1f, 0xa0, 0xff};
    // The 16 bytes not listed are zero, which gives a full 20-byte ID and a text of 40 digits, the
    // longest case tested for the buffer.
    const uint8_t db[20] = {0xde, 0xad, 0xbe, 0xef};
    kvr_cid_set(&s, sb, sizeof(sb));
    kvr_cid_set(&d, db, sizeof(db));
    const char *st = kvr_scid_str(engine, &s);
    const char *dt = kvr_dcid_str(engine, &d);
    // Source and destination texts have a buffer each, so both can appear in one log line. A
    // second call for the same kind overwrites the first text, so a caller that wants to keep it
    // must copy it.
    EXPECT_EQ(st, engine->scid_buf);
    EXPECT_EQ(dt, engine->dcid_buf);
    EXPECT_STREQ(st, "001fa0ff");
    EXPECT_STREQ(dt, "deadbeef00000000000000000000000000000000");
    EXPECT_STREQ(kvr_scid_str(engine, &empty), "");
    EXPECT_STREQ(kvr_dcid_str(engine, nullptr), "");

    // A reset token never shows: its text is a short tag.
    uint8_t token[KVR_STATELESS_RESET_TOKENLEN];
    for (size_t i = 0; i < sizeof(token); i++) {
        token[i] = static_cast<uint8_t>(0x10 + i);
    }
    // Copied into a string, because a later call may reuse the memory behind the returned text.
    const std::string tag = kvr_sr_token_str(engine, token);
    EXPECT_EQ(tag.size(), 8u);
    // The token starts with the bytes 0x10 and 0x11, so "1011" in the text would mean that token
    // bytes were printed as they are.
    EXPECT_EQ(tag.find("1011"), std::string::npos);
    // Flips one bit of the last byte. The tag has to change, so it depends on the whole token's
    // end and not just on its first bytes.
    token[15] ^= 1;
    EXPECT_NE(tag, kvr_sr_token_str(engine, token));
    kvr_engine_destroy(engine);
}

TEST(EngineCid, LoadBalancerEncryptionLogsToTheEngine) {
    engine_env env(KVR_ENGINE_CLIENT);
    kvr_engine_t *engine = env.create(KVR_ENGINE_CLIENT);
    ASSERT_NE(engine, nullptr);
    uint8_t in[21] = {}, out[21] = {};
    const uint8_t key[16] = {};
    // The call is refused for its arguments. The engine is passed along so that the refusal also
    // shows in its log.
    EXPECT_EQ(kvr_lb_cid_encryption(in, 20, out, sizeof(out), key, sizeof(key), engine), -KVR_EPARAM);
    EXPECT_GE(env.count("|lb-cid encryption error|"), 1u);
    kvr_engine_destroy(engine);
}

// ---- connections in the engine's tables and queues ----

kvr_cid_t make_cid(uint8_t fill, uint8_t len = 8) {
    // Fills the longest possible ID and then takes the first len bytes, so len must not exceed
    // KVR_MAX_CID_LEN. Fill 0x44 with the default length gives eight bytes of 0x44.
    uint8_t bytes[KVR_MAX_CID_LEN];
    std::memset(bytes, fill, sizeof(bytes));
    kvr_cid_t cid{};
    kvr_cid_set(&cid, bytes, len);
    return cid;
}

// Creates a client connection, also on a server engine. The source fill must be new for the
// engine, as a source ID already in the table makes it return null; the destination fill may
// repeat and does so by default.
kvr_connection_t *make_conn(kvr_engine_t *engine, uint8_t scid_fill, uint8_t dcid_fill = 0xdd) {
    kvr_cid_t dcid = make_cid(dcid_fill);
    kvr_cid_t scid = make_cid(scid_fill);
    kvr_conn_settings_t settings;
    kvr_conn_settings_init_default(&settings);
    return kvr_conn_create(engine, &dcid, &scid, &settings, nullptr, KVR_CONN_TYPE_CLIENT);
}

kvr_connection_t *find_by_scid(kvr_engine_t *engine, uint8_t fill) {
    const kvr_cid_t cid = make_cid(fill);
    return kvr_find_conns_hash(engine->conns_hash, cid.cid_buf, cid.cid_len);
}

// Passes the address of the pointer, because the queue copies the element's payload from there.
// The ASSERT leaves this helper only, so after a failure the calling test carries on.
void push(kvr_pq_t *pq, kvr_pq_key_t key, kvr_connection_t *conn) { ASSERT_EQ(kvr_pq_push(pq, key, &conn), 0); }

std::vector<kvr_connection_t *> queue_order(kvr_pq_t *pq) {
    // Pops a copy so the queue itself stays as it is.
    kvr_pq_t copy;
    // The copy puts the smallest key on top. The array of a heap is only partly sorted, so its
    // order says nothing about who is due first; popping one by one does.
    EXPECT_EQ(kvr_pq_init(&copy, pq->element_size, pq->count, &kvr_default_allocator, kvr_pq_revert_cmp), 0);
    for (size_t i = 0; i < pq->count; i++) {
        auto *e = reinterpret_cast<kvr_conns_pq_elem_t *>(kvr_pq_element(pq, i));
        EXPECT_EQ(kvr_pq_push(&copy, e->time_us, &e->conn), 0);
    }
    std::vector<kvr_connection_t *> out;
    while (!kvr_pq_empty(&copy)) {
        out.push_back(reinterpret_cast<kvr_conns_pq_elem_t *>(kvr_pq_top(&copy))->conn);
        kvr_pq_pop(&copy);
    }
    kvr_pq_destroy(&copy);
    return out;
}

TEST(EngineConns, DuplicateScidIsRefusedAndLeavesTheOwnerInTheTable) {
    engine_env env(KVR_ENGINE_CLIENT);
    kvr_engine_t *engine = env.create(KVR_ENGINE_CLIENT);
    ASSERT_NE(engine, nullptr);
    kvr_connection_t *first = make_conn(engine, 0x11);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(find_by_scid(engine, 0x11), first);

    // Same source ID: refused, and tearing the refused one down must not
    // take the first connection's entry with it.
    EXPECT_EQ(make_conn(engine, 0x11, 0xee), nullptr);
    EXPECT_GE(env.count("|insert conn hash error|"), 1u);
    EXPECT_EQ(find_by_scid(engine, 0x11), first);

    // An entry is removed only together with its owner.
    const kvr_cid_t key = make_cid(0x11);
    kvr_connection_t *other = make_conn(engine, 0x22);
    ASSERT_NE(other, nullptr);
    // The owner is compared as well as the ID. Without that, destroying the refused duplicate
    // above would have made the first connection unreachable.
    EXPECT_NE(kvr_remove_conns_hash(engine->conns_hash, other, key.cid_buf, key.cid_len), 0);
    EXPECT_EQ(find_by_scid(engine, 0x11), first);

    // Destroying a connection removes its own entry and leaves the other one findable.
    kvr_conn_destroy(first);
    EXPECT_EQ(find_by_scid(engine, 0x11), nullptr);
    EXPECT_EQ(find_by_scid(engine, 0x22), other);
    kvr_conn_destroy(other);
    EXPECT_EQ(find_by_scid(engine, 0x22), nullptr);
    kvr_engine_destroy(engine);
}

TEST(EngineConns, DcidTextByScid) {
    engine_env env(KVR_ENGINE_CLIENT);
    kvr_engine_t *engine = env.create(KVR_ENGINE_CLIENT);
    ASSERT_NE(engine, nullptr);
    kvr_connection_t *conn = make_conn(engine, 0x33, 0xab);
    ASSERT_NE(conn, nullptr);
    const kvr_cid_t scid = make_cid(0x33);
    EXPECT_STREQ(kvr_dcid_str_by_scid(engine, &scid), "abababababababab");

    const kvr_cid_t unknown = make_cid(0x44);
    EXPECT_EQ(kvr_dcid_str_by_scid(engine, &unknown), nullptr);
    // The unknown ID is reported with its own digits, and once.
    EXPECT_EQ(env.count("|can not find connection|cid:4444444444444444"), 1u);
    kvr_cid_t oversized = make_cid(0x33);
    // The bytes match the existing connection, but the length is past KVR_MAX_CID_LEN. The lookup
    // must turn it down on the length, before that many bytes are read.
    oversized.cid_len = KVR_MAX_CID_LEN + 1;
    EXPECT_EQ(kvr_dcid_str_by_scid(engine, &oversized), nullptr);
    kvr_conn_destroy(conn);
    kvr_engine_destroy(engine);
}

// The wake-up queue tells each connection where its element sits, so a
// connection leaves it from the middle and the others keep their order.
TEST(EngineConns, WakeupQueueRemovesFromTheMiddle) {
    engine_env env(KVR_ENGINE_CLIENT);
    kvr_engine_t *engine = env.create(KVR_ENGINE_CLIENT);
    ASSERT_NE(engine, nullptr);
    kvr_pq_t *pq = engine->conns_wait_wakeup_pq;
    std::vector<kvr_connection_t *> conns;
    // The keys are pushed out of order, so elements are moved inside the heap and the recorded
    // positions have to follow.
    const kvr_pq_key_t keys[] = {50, 10, 40, 20, 30, 60};
    for (size_t i = 0; i < std::size(keys); i++) {
        kvr_connection_t *c = make_conn(engine, static_cast<uint8_t>(0x50 + i));
        ASSERT_NE(c, nullptr);
        conns.push_back(c);
        push(pq, keys[i], c);
        // Set by hand next to the push, the way a waiting connection looks to the engine. Removal
        // from the queue has to clear it again.
        c->conn_flag |= KVR_CONN_FLAG_WAIT_WAKEUP;
    }
    // Checked after all pushes, since a later push can move an element that was placed before it.
    for (kvr_connection_t *c : conns) {
        auto *e = reinterpret_cast<kvr_conns_pq_elem_t *>(kvr_pq_element(pq, c->wakeup_pq_index));
        EXPECT_EQ(e->conn, c);
    }
    // Key 40, then key 10 (the top), leave the queue.
    EXPECT_EQ(kvr_engine_remove_wakeup_queue(engine, conns[2]), 0);
    EXPECT_EQ(conns[2]->conn_flag & KVR_CONN_FLAG_WAIT_WAKEUP, 0u);
    // Destroying a connection takes its own element out of the queue, or a pointer to freed memory
    // would stay behind.
    kvr_conn_destroy(conns[1]);
    // What remains, by key: 20, 30, 50 and 60, which are connections 3, 4, 0 and 5.
    EXPECT_EQ(queue_order(pq), (std::vector<kvr_connection_t *>{conns[3], conns[4], conns[0], conns[5]}));

    // A connection whose element was popped already leaves nothing behind
    // and takes nobody else's element.
    kvr_pq_pop(pq);  // conns[3]
    EXPECT_EQ(kvr_engine_remove_wakeup_queue(engine, conns[3]), 0);
    EXPECT_EQ(queue_order(pq), (std::vector<kvr_connection_t *>{conns[4], conns[0], conns[5]}));
    // These two are in neither queue any more, and the engine's destruction deals with the queued
    // ones, so the test destroys them itself.
    kvr_conn_destroy(conns[2]);
    kvr_conn_destroy(conns[3]);
    kvr_engine_destroy(engine);  // destroys the three still queued
}

// Destruction takes the connections off both queues (clearing the flag that
// says where they were) before the protocol contexts go, so close hooks may
// still use them. ASan/LSan check the order and that nothing is left.
struct teardown_env : engine_env {
    teardown_env() : engine_env(KVR_ENGINE_SERVER) {}
    kvr_engine_t *engine = nullptr;
    std::vector<std::string> closed;
    kvr_int_t nested_destroy = 1;

    // Reads the context as a string and tries to destroy the engine, both from inside the
    // destruction that is already running. A context released too early would be a use after free
    // here.
    static int on_close(kvr_connection_t *conn, const kvr_cid_t *, void *, void *proto_data) {
        auto *self = static_cast<teardown_env *>(conn->engine->user_data);
        // The context must still be alive here.
        self->closed.emplace_back(static_cast<const char *>(proto_data));
        self->nested_destroy = kvr_engine_destroy(self->engine);
        return 0;
    }
};

TEST(EngineConns, DestroyTakesConnectionsFromBothQueuesBeforeTheContexts) {
    teardown_env env;
    env.engine = env.create(KVR_ENGINE_SERVER);
    kvr_engine_t *engine = env.engine;
    ASSERT_NE(engine, nullptr);

    kvr_app_proto_callbacks_t cbs{};
    cbs.conn_cbs.conn_close_notify = teardown_env::on_close;
    auto *ctx = static_cast<char *>(kvr_malloc(16));
    // Ten bytes are the nine characters and the terminating zero, which the close hook needs to
    // read it as a string.
    std::memcpy(ctx, "proto-ctx", 10);
    ASSERT_EQ(kvr_engine_register_alpn(engine, "h3", 2, &cbs, ctx), 0);
    // Both names share the context, so the destruction must release it once, and only after the
    // last connection is closed.
    ASSERT_EQ(kvr_engine_register_alpn(engine, "h3-29", 5, &cbs, ctx), 0);

    struct placed {
        kvr_pq_t *pq;
        kvr_conn_flag_t flag;
        kvr_pq_key_t key;
    };
    const placed where[] = {
        {engine->conns_active_pq, KVR_CONN_FLAG_TICKING, 5},
        {engine->conns_active_pq, KVR_CONN_FLAG_TICKING, 1},
        {engine->conns_wait_wakeup_pq, KVR_CONN_FLAG_WAIT_WAKEUP, 7},
        {engine->conns_wait_wakeup_pq, KVR_CONN_FLAG_WAIT_WAKEUP, 3},
    };
    // Moves on with each connection, because four equal source IDs would be refused.
    uint8_t fill = 0x70;
    for (const placed &p : where) {
        kvr_connection_t *c = make_conn(engine, fill++);
        ASSERT_NE(c, nullptr);
        // Selects the registered protocol, which ties the connection to the callbacks with the
        // close hook.
        ASSERT_EQ(kvr_conn_client_on_alpn(c, reinterpret_cast<const unsigned char *>("h3"), 2), 0);
        c->proto_data = ctx;
        // The first flag names the queue the connection is pushed to, so flag and queue agree when
        // the destruction starts.
        c->conn_flag |= p.flag | KVR_CONN_FLAG_UPPER_CONN_EXIST;
        push(p.pq, p.key, c);
    }
    EXPECT_EQ(kvr_engine_destroy(engine), 0);
    // Four entries mean that each connection, from either queue, was closed once and found the
    // context intact.
    EXPECT_EQ(env.closed, std::vector<std::string>(4, "proto-ctx"));
    // Destroying the engine from a close hook is refused, not a use-after-free.
    EXPECT_EQ(env.nested_destroy, -KVR_ESTATE);
    // That line would tell of a connection destroyed while still marked as ticking, so the flag
    // has to be cleared before the connection goes.
    EXPECT_EQ(env.count("|in KVR_CONN_FLAG_TICKING|"), 0u);
}

// ---- allocation failure ----

TEST(EngineAllocFailure, CreateFailsCleanlyAtEveryAllocation) {
    // Both types are swept, as a server does more work at creation, such as its larger tables and
    // the token secrets, and so may fail in other places.
    for (kvr_engine_type_t type : {KVR_ENGINE_SERVER, KVR_ENGINE_CLIENT}) {
        engine_env env(type);
        unsigned long failures = 0;
        for (unsigned long n = 1;; n++) {
            SCOPED_TRACE(testing::Message() << "type " << type << " allocation " << n);
            kvr_test_alloc_fail_at(n);
            kvr_engine_t *engine = env.create(type);
            const unsigned long attempted = kvr_test_alloc_count();
            kvr_test_alloc_fail_at(0);
            // The sweep ends on the number of allocations and not on a non-null engine. A creation
            // that survives a failed allocation is therefore not taken for the end but fails the
            // check below.
            if (attempted < n) {
                // Every allocation succeeded: the sweep is complete.
                ASSERT_NE(engine, nullptr);
                kvr_engine_destroy(engine);
                break;
            }
            // A failed allocation must fail the creation, with nothing left
            // behind (LSan checks at exit).
            EXPECT_EQ(engine, nullptr);
            // Does nothing for the expected null. If an engine did come back, this keeps it from
            // adding a leak report to the failure.
            kvr_engine_destroy(engine);
            failures++;
            ASSERT_LT(n, 200u);
        }
        // Guards the sweep itself: if the injection stopped reaching the engine's allocations, the
        // first run would succeed and the test would prove nothing.
        EXPECT_GE(failures, 10u);
    }
}

}  // namespace
