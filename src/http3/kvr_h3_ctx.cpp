/*
 * Registers HTTP/3 with an engine and gives access to what was registered. kvr_h3_ctx_init builds
 * a heap context per ALPN, holding copies of the application's callbacks and of the default
 * settings, and hands it to the engine with a common set of notify functions. No other reference
 * is kept here, so the setters, getters and teardown all look the context up again by its ALPN
 * text. The setters edit contexts that are already registered, so they have an effect only after
 * init, and a second init starts again from the built-in defaults.
 */
#include "src/http3/kvr_h3_ctx.h"

#include <array>
#include <cstring>
#include <string_view>

#include "src/common/kvr_log.h"
#include "src/common/kvr_malloc.h"
#include "src/http3/kvr_h3_conn.h"
#include "src/http3/kvr_h3_settings.h"
#include "src/http3/kvr_h3_stream.h"
#include "src/transport/conn/kvr_conn.h"
#include "src/transport/engine/kvr_engine.h"

namespace {

// Indexed by protocol version: 1 gives "h3" and 2 gives "h3-29". If KVR_VERSION_MAX grew past
// four, the added slots would be null pointers rather than text, so extend the list together with
// the enum.
constexpr std::array<const char *, KVR_VERSION_MAX> kvr_h3_alpn = {"", "h3", "h3-29", ""};
constexpr std::string_view kAlpnH3 = "h3";
constexpr std::string_view kAlpnH3_29 = "h3-29";
constexpr std::string_view kAlpnH3Ext = "h3-ext";

// The engine must not be null here; an engine without a config counts as having the extension off.
bool ext_enabled(kvr_engine_t *engine) { return engine->config != nullptr && engine->config->enable_h3_ext != 0; }

kvr_app_proto_callbacks_t h3_app_callbacks() {
    kvr_app_proto_callbacks_t cbs{};
    cbs.conn_cbs.conn_create_notify = kvr_h3_conn_create_notify;
    cbs.conn_cbs.conn_close_notify = kvr_h3_conn_close_notify;
    cbs.conn_cbs.conn_handshake_finished = kvr_h3_conn_handshake_finished;
    cbs.conn_cbs.conn_ping_acked = kvr_h3_conn_ping_acked_notify;
    cbs.stream_cbs.stream_read_notify = kvr_h3_stream_read_notify;
    cbs.stream_cbs.stream_write_notify = kvr_h3_stream_write_notify;
    cbs.stream_cbs.stream_create_notify = kvr_h3_stream_create_notify;
    cbs.stream_cbs.stream_close_notify = kvr_h3_stream_close_notify;
    cbs.stream_cbs.stream_closing_notify = kvr_h3_stream_closing_notify;
    return cbs;
}

// Both structs are copied by value, so the caller's callback table need not outlive the call and
// each ALPN gets settings of its own to modify. Returns null when the allocation fails; otherwise
// the caller owns the result and releases it with kvr_free.
kvr_h3_ctx_t *ctx_new(const kvr_h3_callbacks_t *h3_cbs) {
    auto *ctx = static_cast<kvr_h3_ctx_t *>(kvr_calloc(1, sizeof(kvr_h3_ctx_t)));
    if (ctx != nullptr) {
        ctx->h3_cbs = *h3_cbs;
        ctx->h3c_def_local_settings = default_local_h3_conn_settings;
    }
    return ctx;
}

// Registers (or replaces) one ALPN. A replaced context is freed here: the
// engine keeps only the pointer it was last given, and connections copied
// what they need from the old one when they were made.
int register_one(kvr_engine_t *engine, std::string_view alpn, kvr_app_proto_callbacks_t *cbs,
                 const kvr_h3_callbacks_t *h3_cbs) {
    kvr_h3_ctx_t *ctx = ctx_new(h3_cbs);
    if (ctx == nullptr) {
        return -KVR_EMALLOC;
    }
    // Fetched before registering, because afterwards the lookup would give the new context and the
    // old one could no longer be freed.
    void *old = kvr_engine_get_alpn_ctx(engine, alpn.data(), alpn.size());
    const int ret = kvr_engine_register_alpn(engine, alpn.data(), alpn.size(), cbs, ctx);
    if (ret != 0) {
        // The engine did not take the new context, so it is still ours to free; the old one is
        // left alone.
        kvr_free(ctx);
        return -KVR_EFATAL;
    }
    if (old != nullptr && old != ctx) {
        kvr_free(old);
    }
    return 0;
}

template <typename F>
void for_each_ctx(kvr_engine_t *engine, F &&f) {
    // Calls f with a reference into each registered context, so an assignment in f changes the
    // stored defaults directly. An ALPN with no context is passed over silently.
    for (std::string_view alpn : {kAlpnH3, kAlpnH3_29, kAlpnH3Ext}) {
        if (alpn == kAlpnH3Ext && !ext_enabled(engine)) {
            continue;
        }
        kvr_h3_ctx_t *ctx = kvr_h3_ctx_find(engine, alpn.data(), alpn.size());
        if (ctx != nullptr) {
            f(ctx->h3c_def_local_settings);
        }
    }
}

} // namespace

const char *kvr_h3_alpn_of(int proto_version) {
    if (proto_version < 0 || proto_version >= static_cast<int>(kvr_h3_alpn.size())) {
        return "";
    }
    return kvr_h3_alpn[static_cast<size_t>(proto_version)];
}

kvr_h3_ctx_t *kvr_h3_ctx_find(kvr_engine_t *engine, const char *alpn, size_t alpn_len) {
    if (engine == nullptr || alpn == nullptr || alpn_len == 0) {
        return nullptr;
    }
    return static_cast<kvr_h3_ctx_t *>(kvr_engine_get_alpn_ctx(engine, alpn, alpn_len));
}

kvr_int_t kvr_h3_ctx_init(kvr_engine_t *engine, const kvr_h3_callbacks_t *h3_cbs) {
    if (engine == nullptr || h3_cbs == nullptr) {
        return -KVR_EPARAM;
    }
    kvr_app_proto_callbacks_t cbs = h3_app_callbacks();
    // A failure for "h3-29" also takes down the "h3" registration made one step earlier, so a
    // failed init does not leave half of the ALPNs served.
    for (std::string_view alpn : {kAlpnH3, kAlpnH3_29}) {
        const int ret = register_one(engine, alpn, &cbs, h3_cbs);
        if (ret != 0) {
            kvr_log(engine->log, KVR_LOG_ERROR, "|register alpn error|ret:%d|", ret);
            kvr_h3_ctx_destroy(engine);
            return ret;
        }
    }
    if (ext_enabled(engine)) {
        // Extension datagrams are not wired yet; the registration still
        // gives the extension's connections their ALPN.
        const int ret = register_one(engine, kAlpnH3Ext, &cbs, h3_cbs);
        if (ret != 0) {
            kvr_log(engine->log, KVR_LOG_ERROR, "|register h3-ext error|ret:%d|", ret);
            kvr_h3_ctx_destroy(engine);
            return -KVR_EFATAL;
        }
    }
    return 0;
}

// Tries all three ALPNs whatever the config says now, which also lets init use it to undo a
// partial registration.
kvr_int_t kvr_h3_ctx_destroy(kvr_engine_t *engine) {
    if (engine == nullptr) {
        return 0;
    }
    for (std::string_view alpn : {kAlpnH3_29, kAlpnH3, kAlpnH3Ext}) {
        // The pointer has to be read while the ALPN is still registered. It is freed only if
        // unregistering succeeds, since otherwise the engine may still hold it.
        void *ctx = kvr_engine_get_alpn_ctx(engine, alpn.data(), alpn.size());
        if (kvr_engine_unregister_alpn(engine, alpn.data(), alpn.size()) == 0) {
            kvr_free(ctx);
        }
    }
    return 0;
}

// Sets both directions at once; a later call to the encoder or decoder setter overrides just its
// own half.
void kvr_h3_engine_set_max_dtable_capacity(kvr_engine_t *engine, size_t capacity) {
    for_each_ctx(engine, [&](kvr_h3_conn_settings_t &s) {
        s.qpack_enc_max_table_capacity = capacity;
        s.qpack_dec_max_table_capacity = capacity;
    });
}

void kvr_h3_engine_set_enc_max_dtable_capacity(kvr_engine_t *engine, size_t value) {
    for_each_ctx(engine, [&](kvr_h3_conn_settings_t &s) { s.qpack_enc_max_table_capacity = value; });
}

void kvr_h3_engine_set_dec_max_dtable_capacity(kvr_engine_t *engine, size_t value) {
    for_each_ctx(engine, [&](kvr_h3_conn_settings_t &s) { s.qpack_dec_max_table_capacity = value; });
}

void kvr_h3_engine_set_max_field_section_size(kvr_engine_t *engine, size_t size) {
    for_each_ctx(engine, [&](kvr_h3_conn_settings_t &s) { s.max_field_section_size = size; });
}

void kvr_h3_engine_set_qpack_blocked_streams(kvr_engine_t *engine, size_t value) {
    for_each_ctx(engine, [&](kvr_h3_conn_settings_t &s) { s.qpack_blocked_streams = value; });
}

// Replaces the whole struct, including values set earlier through the single-field setters, so
// call it before them.
void kvr_h3_engine_set_local_settings(kvr_engine_t *engine, const kvr_h3_conn_settings_t *h3_conn_settings) {
    if (h3_conn_settings == nullptr) {
        return;
    }
    for_each_ctx(engine, [&](kvr_h3_conn_settings_t &s) { s = *h3_conn_settings; });
}

// Hands out a pointer into the registered context, not a copy. It dangles once the ALPN is
// registered again or kvr_h3_ctx_destroy runs. On failure the output is not written.
int kvr_h3_ctx_get_app_callbacks(kvr_engine_t *engine, const char *alpn, size_t alpn_len,
                                 kvr_h3_callbacks_t **h3_cbs) {
    kvr_h3_ctx_t *ctx = kvr_h3_ctx_find(engine, alpn, alpn_len);
    if (ctx == nullptr || h3_cbs == nullptr) {
        return -KVR_EFATAL;
    }
    *h3_cbs = &ctx->h3_cbs;
    return 0;
}

// As with the callbacks, the result points into the context: writing through it changes the
// defaults, and it lasts only as long as that registration.
int kvr_h3_ctx_get_default_conn_settings(kvr_engine_t *engine, const char *alpn, size_t alpn_len,
                                         kvr_h3_conn_settings_t **settings) {
    kvr_h3_ctx_t *ctx = kvr_h3_ctx_find(engine, alpn, alpn_len);
    if (ctx == nullptr || settings == nullptr) {
        return -KVR_EFATAL;
    }
    *settings = &ctx->h3c_def_local_settings;
    return 0;
}

const kvr_cid_t *kvr_h3_connect(kvr_engine_t *engine, const kvr_conn_settings_t *conn_settings,
                                const unsigned char *token, unsigned token_len, const char *server_host,
                                int no_crypto_flag, const kvr_conn_ssl_config_t *conn_ssl_config,
                                const struct sockaddr *peer_addr, socklen_t peer_addrlen, void *user_data) {
    if (engine == nullptr || conn_settings == nullptr) {
        return nullptr;
    }
    // The ALPN follows from the protocol version in the settings, so the caller picks "h3" or
    // "h3-29" by setting proto_version.
    const char *alpn = kvr_h3_alpn_of(static_cast<int>(conn_settings->proto_version));
    const kvr_cid_t *cid = kvr_connect(engine, conn_settings, token, token_len, server_host, no_crypto_flag,
                                       conn_ssl_config, peer_addr, peer_addrlen, alpn, user_data);
    if (cid == nullptr) {
        kvr_log(engine->log, KVR_LOG_ERROR, "|kvr_client_connect error|");
    }
    return cid;
}
