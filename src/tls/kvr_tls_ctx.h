// The engine's TLS context: the TLS library context for QUIC, the engine TLS
// configuration with its defaults, the callback table every connection's TLS
// object uses, the server's ticket key and its ALPN list.
#ifndef KVR_TLS_TLS_CTX_H
#define KVR_TLS_TLS_CTX_H

#include <cstddef>
#include <cstdint>

#include "src/common/kvr_log.h"
#include "src/tls/kvr_tls_defs.h"

struct ssl_ctx_st;

struct kvr_tls_ctx_s {
    kvr_tls_type_t type;
    struct ssl_ctx_st *ssl_ctx;
    kvr_engine_ssl_config_t cfg;  // own copies, defaults filled in
    kvr_tls_callbacks_t tls_cbs;
    kvr_ssl_session_ticket_key_t session_ticket_key;
    kvr_log_t *log;
    // ALPN wire list (length byte + name per entry) with a terminating zero
    // that alpn_list_len does not count.
    unsigned char *alpn_list;
    size_t alpn_list_sz;
    size_t alpn_list_len;
};

kvr_tls_ctx_t *kvr_tls_ctx_create(kvr_tls_type_t type, const kvr_engine_ssl_config_t *cfg,
                                  const kvr_tls_callbacks_t *cbs, kvr_log_t *log);
void kvr_tls_ctx_destroy(kvr_tls_ctx_t *ctx);

kvr_int_t kvr_tls_ctx_register_alpn(kvr_tls_ctx_t *ctx, const char *alpn, size_t alpn_len);
kvr_int_t kvr_tls_ctx_unregister_alpn(kvr_tls_ctx_t *ctx, const char *alpn, size_t alpn_len);

void kvr_tls_ctx_get_alpn_list(kvr_tls_ctx_t *ctx, unsigned char **alpn_list, size_t *alpn_list_len);
struct ssl_ctx_st *kvr_tls_ctx_get_ssl_ctx(kvr_tls_ctx_t *ctx);
kvr_tls_type_t kvr_tls_ctx_get_type(kvr_tls_ctx_t *ctx);
void kvr_tls_ctx_get_tls_callbacks(kvr_tls_ctx_t *ctx, kvr_tls_callbacks_t **tls_cbs);
void kvr_tls_ctx_get_session_ticket_key(kvr_tls_ctx_t *ctx, kvr_ssl_session_ticket_key_t **stk);
void kvr_tls_ctx_get_cfg(kvr_tls_ctx_t *ctx, kvr_engine_ssl_config_t **cfg);

#endif
