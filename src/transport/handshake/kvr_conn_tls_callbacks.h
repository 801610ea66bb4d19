// What the connection does with each event of its TLS instance: handshake
// bytes to send, the peer's transport parameters, ALPN, certificates,
// tickets, key-log lines, errors and handshake completion.
#ifndef KVR_TRANSPORT_HANDSHAKE_CONN_TLS_CALLBACKS_H
#define KVR_TRANSPORT_HANDSHAKE_CONN_TLS_CALLBACKS_H

#include <kavri/kavri.h>

#include <cstddef>
#include <cstdint>

#include "src/base/kvr_defs.h"
#include "src/common/kvr_list.h"
#include "src/tls/kvr_tls_defs.h"

// All handshake bytes one connection may queue over its life.
inline constexpr uint64_t KVR_MAX_CRYPTO_DATA_TOTAL_LEN = 10 * 1024 * 1024;

// Creates the connection's TLS instance from cfg and derives the Initial
// keys from odcid (a client also starts its ClientHello). 0, or
// -KVR_TLS_FATAL after the failure is logged.
kvr_int_t kvr_conn_create_tls(kvr_connection_t *conn, const kvr_tls_config_t *cfg, const kvr_cid_t *odcid);

// The table every connection's TLS instance calls; user data is the
// connection.
extern const kvr_tls_callbacks_t kvr_conn_tls_cbs;

kvr_int_t kvr_conn_tls_crypto_data_cb(kvr_encrypt_level_t level, const uint8_t *data, size_t len, void *conn);
void kvr_conn_tls_transport_params_cb(const uint8_t *tp, size_t len, void *conn);
kvr_int_t kvr_conn_tls_alpn_select_cb(const char *alpn, size_t alpn_len, void *conn);
kvr_int_t kvr_conn_tls_cert_verify_cb(const unsigned char **certs, const size_t *cert_len, size_t certs_len,
                                      void *conn);
void kvr_conn_tls_session_cb(const char *data, size_t data_len, void *conn);
// Hands the line to the engine's keylog_cb; the line holds secrets and is
// never written to the log.
void kvr_conn_tls_keylog_cb(const char *line, void *conn);
void kvr_conn_tls_error_cb(int tls_err, void *conn);
void kvr_conn_tls_transport_error_cb(uint64_t transport_err, void *conn);
void kvr_conn_tls_handshake_completed_cb(void *conn);
kvr_int_t kvr_conn_tls_cert_cb(const char *sni, void **chain, void **crt, void **key, void *conn);
kvr_int_t kvr_conn_tls_msg_cb(kvr_tls_msg_type_t msg_type, const void *msg, size_t msg_len, void *conn);

#endif
