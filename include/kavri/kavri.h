/* kavri: a QUIC transport library with HTTP/3. Plain C11 interface. */
#ifndef KAVRI_H
#define KAVRI_H

#include <kavri/kavri_typedef.h>
#include <kavri/kavri_errno.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KAVRI_VERSION_STRING "1.9.8"
#define KAVRI_VERSION_MAJOR 1
#define KAVRI_VERSION_MINOR 9
#define KAVRI_VERSION_PATCH 8

/* Silence (non-zero) or restore (zero) every log line of every engine in the process. */
KVR_EXPORT_API void kvr_log_disable(kvr_bool_t disable);

/* ---- TLS configuration ---- */

/* Engine TLS configuration. NULL or empty strings take the defaults. */
typedef struct kvr_engine_ssl_config_s {
    char *private_key_file;      /* server: PEM private key file */
    char *cert_file;             /* server: PEM certificate chain file */
    char *ciphers;               /* TLS 1.3 cipher suites, colon-separated */
    char *groups;                /* key-exchange groups, colon-separated */
    uint32_t session_timeout;    /* seconds; 0 means 604800 */
    char *session_ticket_key_data; /* server: 48 or 80 bytes of ticket key material */
    size_t session_ticket_key_len;
} kvr_engine_ssl_config_t;

/* Group preference of one connection. */
typedef enum kvr_tls_group_type_e {
    KVR_TLS_GROUP_DEFAULT = 0,
    KVR_TLS_GROUP_P256_FIRST = 1,   /* "P-256:X25519:P-384:P-521" */
    KVR_TLS_GROUP_X25519_FIRST = 2, /* "X25519:P-256:P-384:P-521" */
    KVR_TLS_GROUP_P384_FIRST = 3,   /* "P-384:X25519:P-256:P-521" */
    KVR_TLS_GROUP_P521_FIRST = 4,   /* "P-521:P-384:X25519:P-256" */
} kvr_tls_group_type_t;

/* Bits of cert_verify_flag. */
typedef enum kvr_tls_cert_flag_e {
    KVR_TLS_CERT_FLAG_NEED_VERIFY = 1,        /* verify the server certificate and host name */
    KVR_TLS_CERT_FLAG_ALLOW_SELF_SIGNED = 2,  /* hand self-signed chains to the application */
} kvr_tls_cert_flag_t;

/* Per-connection TLS configuration of a client. */
typedef struct kvr_conn_ssl_config_s {
    char *session_ticket_data;          /* resumption blob from an earlier connection, or NULL */
    size_t session_ticket_len;
    char *transport_parameter_data;     /* saved peer transport parameters as text */
    size_t transport_parameter_data_len;
    uint8_t cert_verify_flag;           /* kvr_tls_cert_flag_t bits */
    kvr_tls_group_type_t tls_groups;
} kvr_conn_ssl_config_t;



/* ---- Connection IDs and transport parameters ---- */


/* ---- Packets ---- */

/* Connection IDs of the first packet of a datagram, without a connection.
 * cid_len is the length of the library's own CIDs (short headers do not
 * carry it). 0, -KVR_EPARAM for an empty datagram or a cid_len above 20,
 * -KVR_EILLPKT for a malformed header. */
KVR_EXPORT_API kvr_int_t kvr_packet_parse_cid(kvr_cid_t *dcid, kvr_cid_t *scid, uint8_t cid_len,
                                              const unsigned char *buf, size_t size);


/* ---- Engine and connection ---- */


#ifdef __cplusplus
}
#endif

#endif
