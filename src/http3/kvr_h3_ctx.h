// The HTTP/3 registration of an engine: one context per HTTP/3 ALPN with
// the application's callbacks and the default local settings that new
// connections copy.
#ifndef KVR_HTTP3_H3_CTX_H
#define KVR_HTTP3_H3_CTX_H

#include <cstddef>

#include <kavri/kavri_http3.h>

struct kvr_h3_ctx_t {
    kvr_h3_callbacks_t h3_cbs;
    kvr_h3_conn_settings_t h3c_def_local_settings;
};

// ALPN text by kvr_proto_version_t; "" for versions without one.
const char *kvr_h3_alpn_of(int proto_version);

// The context registered under exactly this ALPN, or NULL.
kvr_h3_ctx_t *kvr_h3_ctx_find(kvr_engine_t *engine, const char *alpn, size_t alpn_len);

int kvr_h3_ctx_get_app_callbacks(kvr_engine_t *engine, const char *alpn, size_t alpn_len,
                                 kvr_h3_callbacks_t **h3_cbs);
int kvr_h3_ctx_get_default_conn_settings(kvr_engine_t *engine, const char *alpn, size_t alpn_len,
                                         kvr_h3_conn_settings_t **settings);

#endif
