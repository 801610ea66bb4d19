// Types shared by the TLS context, the per-connection TLS object and the
// connection that fills the callback table.
#ifndef KVR_TLS_TLS_DEFS_H
#define KVR_TLS_TLS_DEFS_H

#include <kavri/kavri.h>

#include <cstddef>
#include <cstdint>

#include "src/base/kvr_defs.h"

typedef struct kvr_tls_ctx_s kvr_tls_ctx_t;
typedef struct kvr_tls_s kvr_tls_t;

typedef enum {
    KVR_TLS_TYPE_SERVER = 0,
    KVR_TLS_TYPE_CLIENT = 1,
} kvr_tls_type_t;

typedef enum {
    KVR_KEY_TYPE_RX_READ = 0,
    KVR_KEY_TYPE_TX_WRITE = 1,
} kvr_key_type_t;

typedef enum {
    KVR_TLS_FLAG_TRANSPORT_PARAM_RCVD = 1,
    KVR_TLS_FLAG_HSK_COMPLETED = 2,
    KVR_TLS_FLAG_RECV_NST = 4,
} kvr_tls_flag_t;

typedef enum kvr_tls_msg_type_e {
    KVR_TLS_1_3_CLIENT_HELLO = 0,
    KVR_TLS_1_3_SERVER_HELLO = 1,
} kvr_tls_msg_type_t;

typedef enum {
    KVR_SSL_HSK_RES_FAIL = -1,
    KVR_SSL_HSK_RES_WAIT = 0,
    KVR_SSL_HSK_RES_FIN = 1,
} kvr_ssl_handshake_res_t;

typedef enum {
    KVR_TLS_EARLY_DATA_REJECT = -1,
    KVR_TLS_NO_EARLY_DATA = 0,
    KVR_TLS_EARLY_DATA_ACCEPT = 1,
} kvr_tls_early_data_accept_t;

// TLS cipher-suite ids as the TLS library reports them; 0 is null protection.
#define KVR_TLS_CIPHER_NULL 0u
#define KVR_TLS_CIPHER_AES_128_GCM_SHA256 0x03001301u
#define KVR_TLS_CIPHER_AES_256_GCM_SHA384 0x03001302u
#define KVR_TLS_CIPHER_CHACHA20_POLY1305_SHA256 0x03001303u

#define KVR_TLS_DEFAULT_CIPHERS "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256"
#define KVR_TLS_DEFAULT_GROUPS "P-256:X25519:P-384:P-521"
#define KVR_TLS_DEFAULT_SESSION_TIMEOUT 604800u
// RFC 9001 section 4.6.1: a QUIC ticket allows early data without limit.
#define KVR_TLS_MAX_EARLY_DATA 0xffffffffu
#define KVR_TLS_MAX_CLIENT_ALPN_LEN 127
#define KVR_TLS_MAX_VERIFY_CHAIN 100
// QUIC transport error PROTOCOL_VIOLATION.
#define KVR_TLS_TRA_PROTOCOL_VIOLATION 0x0a

// The callbacks the TLS layer calls on its connection; user_data is the
// connection. Slot order is fixed.
typedef struct kvr_tls_callbacks_s {
    // Handshake bytes for an encryption level; non-zero fails TLS.
    kvr_int_t (*crypto_data_cb)(kvr_encrypt_level_t level, const uint8_t *data, size_t len, void *user_data);
    // The peer's transport-parameter extension, once per handshake.
    void (*tp_cb)(const uint8_t *tp, size_t len, void *user_data);
    // Server: the selected protocol; non-zero aborts the handshake.
    kvr_int_t (*alpn_select_cb)(const char *alpn, size_t alpn_len, void *user_data);
    // A chain the trust store did not accept, as DER; 0 accepts it.
    kvr_int_t (*cert_verify_cb)(const unsigned char **certs, const size_t *cert_len, size_t certs_len,
                                void *user_data);
    // Client: a new session as PEM text.
    void (*session_cb)(const char *data, size_t data_len, void *user_data);
    void (*keylog_cb)(const char *line, void *user_data);
    // A TLS alert or an X.509 verification error.
    void (*error_cb)(int tls_err, void *user_data);
    void (*transport_error_cb)(uint64_t transport_err, void *user_data);
    void (*hsk_completed_cb)(void *user_data);
    // Server: certificate material by SNI; 0 with crt and key set switches to them.
    kvr_int_t (*cert_cb)(const char *sni, void **chain, void **crt, void **key, void *user_data);
    kvr_int_t (*msg_cb)(kvr_tls_msg_type_t msg_type, const void *msg, size_t msg_len, void *user_data);
} kvr_tls_callbacks_t;

// Server session-ticket key, split from the configured key data.
typedef struct kvr_ssl_session_ticket_key_s {
    size_t size;  // 48 or 80
    uint8_t name[16];
    uint8_t hmac_key[32];
    uint8_t aes_key[32];
} kvr_ssl_session_ticket_key_t;

// What the connection hands kvr_tls_create.
typedef struct kvr_tls_config_s {
    char *session_ticket;
    size_t session_ticket_len;
    uint8_t cert_verify_flag;
    char *hostname;
    char *alpn;
    int no_crypto_flag;
    uint8_t *trans_params;
    size_t trans_params_len;
    char *tls_groups;
    uint8_t reset_stream_at;
} kvr_tls_config_t;

// The groups list of a connection's group preference, NULL for none.
const char *kvr_tls_groups_of(kvr_tls_group_type_t type);

#endif
