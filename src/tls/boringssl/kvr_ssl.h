// The TLS-library side of the TLS context and of the per-connection TLS
// object. Only the files next to this one call the TLS library; everything
// else sees these functions and opaque handles.
#ifndef KVR_TLS_BORINGSSL_SSL_H
#define KVR_TLS_BORINGSSL_SSL_H

#include <cstddef>
#include <cstdint>

#include "src/common/kvr_log.h"
#include "src/tls/kvr_tls_defs.h"

struct ssl_st;
struct ssl_ctx_st;

// ---- context ----

// Creates ctx->ssl_ctx for ctx->type from ctx->cfg: TLS 1.3 only, groups,
// sessions and (server) key, chain, ticket key and the server callbacks.
kvr_int_t kvr_ssl_ctx_create(kvr_tls_ctx_t *ctx);
void kvr_ssl_ctx_free(struct ssl_ctx_st *ssl_ctx);
// Installs the key-log and message callbacks the table asks for.
void kvr_ssl_ctx_set_callbacks(kvr_tls_ctx_t *ctx);
// 0 means 604800 seconds; covers resumed TLS 1.3 sessions too.
kvr_int_t kvr_ssl_ctx_set_timeout(struct ssl_ctx_st *ssl_ctx, uint32_t timeout);
kvr_int_t kvr_ssl_ctx_enable_max_early_data(struct ssl_ctx_st *ssl_ctx);
// The TLS library fixes the TLS 1.3 suites; the list is only checked for
// names it knows. 0, or -KVR_TLS_INTERNAL for an unknown or empty name.
kvr_int_t kvr_ssl_ctx_set_cipher_suites(struct ssl_ctx_st *ssl_ctx, const char *ciphers);

// ---- connection ----

// Creates tls->ssl for a client or server TLS object.
kvr_int_t kvr_tls_create_ssl(kvr_tls_t *tls, const kvr_tls_config_t *cfg);
void kvr_ssl_free(struct ssl_st *ssl);

kvr_ssl_handshake_res_t kvr_ssl_do_handshake(struct ssl_st *ssl, kvr_log_t *log);
// 0, or -KVR_TLS_INTERNAL when the TLS library refuses the bytes.
kvr_int_t kvr_ssl_provide_quic_data(struct ssl_st *ssl, kvr_encrypt_level_t level, const uint8_t *data,
                                    size_t len, kvr_log_t *log);
// 0, or -KVR_TLS_POST_HANDSHAKE_ERROR.
kvr_int_t kvr_ssl_process_post_handshake(struct ssl_st *ssl, kvr_log_t *log);
void kvr_ssl_use_legacy_codepoint(struct ssl_st *ssl, bool legacy);
kvr_int_t kvr_ssl_set_transport_params(struct ssl_st *ssl, const uint8_t *tp, size_t len, kvr_log_t *log);
void kvr_ssl_get_peer_transport_params(struct ssl_st *ssl, const uint8_t **tp, size_t *len);
void kvr_ssl_get_selected_alpn(struct ssl_st *ssl, const char **alpn, size_t *len);
kvr_encrypt_level_t kvr_ssl_get_read_level(struct ssl_st *ssl);
uint32_t kvr_ssl_get_current_cipher_id(struct ssl_st *ssl);
bool kvr_ssl_is_early_data_accepted(struct ssl_st *ssl);
void kvr_ssl_enable_max_early_data(struct ssl_st *ssl);

// The oldest queued TLS-library error as text (queue drained), "" if none.
const char *kvr_ssl_error_string(char *buf, size_t cap);

#endif
