/* kavri HTTP/3: SETTINGS, requests and priorities. Plain C11. */
#ifndef KAVRI_HTTP3_H
#define KAVRI_HTTP3_H

#include <kavri/kavri.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- SETTINGS ---- */

/* One SETTINGS entry. */
typedef struct kvr_h3_setting_s {
    uint64_t identifier;
    uint64_t value;
} kvr_h3_setting_t;

/* Extension entries one side may announce beside the standard ones. */
#define KVR_H3_MAX_EXTERN_SETTINGS 16

/* The HTTP/3 settings of one side of a connection. */
typedef struct kvr_h3_conn_settings_s {
    uint64_t max_field_section_size;       /* SETTINGS_MAX_FIELD_SECTION_SIZE */
    uint64_t max_pushes;                   /* carried, never sent */
    uint64_t qpack_enc_max_table_capacity; /* upper bound of the local encoder's table */
    uint64_t qpack_dec_max_table_capacity; /* SETTINGS_QPACK_MAX_TABLE_CAPACITY */
    uint64_t qpack_blocked_streams;        /* SETTINGS_QPACK_BLOCKED_STREAMS */
    kvr_h3_setting_t extern_settings[KVR_H3_MAX_EXTERN_SETTINGS];
    size_t extern_settings_count;
} kvr_h3_conn_settings_t;

/* The application's verdict on the peer's extension settings. */
typedef enum kvr_h3_settings_result_e {
    KVR_H3_SETTINGS_ACCEPT = 0,
    KVR_H3_SETTINGS_REJECT = 1,         /* closes the connection with H3_SETTINGS_ERROR */
    KVR_H3_SETTINGS_INTERNAL_ERROR = 2, /* closes it with H3_INTERNAL_ERROR */
} kvr_h3_settings_result_t;

/* Adds an extension entry, or updates the value of the entry with the same
 * identifier. -KVR_EPARAM for a NULL record, an identifier of 7 or less, an
 * identifier or value of 2^62 or more, or no free slot. */
KVR_EXPORT_API kvr_int_t kvr_h3_conn_settings_add_extern(kvr_h3_conn_settings_t *settings, uint64_t identifier,
                                                         uint64_t value);


/* ---- Connection, context and callbacks ---- */

typedef struct kvr_h3_conn_s kvr_h3_conn_t;
typedef struct kvr_h3_request_s kvr_h3_request_t;
typedef struct kvr_h3_ext_bytestream_s kvr_h3_ext_bytestream_t;

typedef struct kvr_h3_conn_callbacks_s {
    /* A nonzero result refuses the connection. */
    int (*h3_conn_create_notify)(kvr_h3_conn_t *h3_conn, const kvr_cid_t *cid, void *user_data);
    int (*h3_conn_close_notify)(kvr_h3_conn_t *h3_conn, const kvr_cid_t *cid, void *user_data);
    void (*h3_conn_handshake_finished)(kvr_h3_conn_t *h3_conn, void *user_data);
    void (*h3_conn_ping_acked)(kvr_h3_conn_t *h3_conn, const kvr_cid_t *cid, void *ping_user_data,
                               void *user_data);
    /* May edit the local settings before they are validated and sent. */
    void (*h3_conn_init_settings)(kvr_h3_conn_t *h3_conn, kvr_h3_conn_settings_t *settings, void *user_data);
    kvr_h3_settings_result_t (*h3_conn_peer_extern_settings_notify)(kvr_h3_conn_t *h3_conn,
                                                                    const kvr_h3_setting_t *settings, size_t count,
                                                                    void *user_data);
} kvr_h3_conn_callbacks_t;

typedef struct kvr_h3_request_callbacks_s {
    int (*h3_request_create_notify)(kvr_h3_request_t *h3_request, void *user_data);
    int (*h3_request_close_notify)(kvr_h3_request_t *h3_request, void *user_data);
    int (*h3_request_read_notify)(kvr_h3_request_t *h3_request, uint32_t flag, void *user_data);
    int (*h3_request_write_notify)(kvr_h3_request_t *h3_request, void *user_data);
    void (*h3_request_closing_notify)(kvr_h3_request_t *h3_request, kvr_int_t err, void *user_data);
} kvr_h3_request_callbacks_t;

typedef struct kvr_h3_ext_dgram_callbacks_s {
    void (*dgram_read_notify)(kvr_h3_conn_t *h3_conn, const void *data, size_t data_len, void *user_data,
                              uint64_t data_recv_time);
    void (*dgram_write_notify)(kvr_h3_conn_t *h3_conn, void *user_data);
    void (*dgram_acked_notify)(kvr_h3_conn_t *h3_conn, uint64_t dgram_id, void *user_data);
    int (*dgram_lost_notify)(kvr_h3_conn_t *h3_conn, uint64_t dgram_id, void *user_data);
    void (*dgram_mss_updated_notify)(kvr_h3_conn_t *h3_conn, size_t mss, void *user_data);
} kvr_h3_ext_dgram_callbacks_t;

typedef struct kvr_h3_ext_bytestream_callbacks_s {
    int (*bs_create_notify)(kvr_h3_ext_bytestream_t *bs, void *user_data);
    int (*bs_close_notify)(kvr_h3_ext_bytestream_t *bs, void *user_data);
    int (*bs_read_notify)(kvr_h3_ext_bytestream_t *bs, const void *data, size_t data_len, uint8_t fin,
                          void *user_data, uint64_t data_recv_time);
    int (*bs_write_notify)(kvr_h3_ext_bytestream_t *bs, void *user_data);
} kvr_h3_ext_bytestream_callbacks_t;

typedef struct kvr_h3_callbacks_s {
    kvr_h3_conn_callbacks_t h3c_cbs;
    kvr_h3_request_callbacks_t h3r_cbs;
    kvr_h3_ext_dgram_callbacks_t h3_ext_dgram_cbs;
    kvr_h3_ext_bytestream_callbacks_t h3_ext_bs_cbs;
} kvr_h3_callbacks_t;

/* Registers "h3" and "h3-29" (and "h3-ext" with enable_h3_ext); a second
 * call replaces the callbacks and default settings. 0, -KVR_EPARAM,
 * -KVR_EMALLOC, -KVR_EFATAL. */
KVR_EXPORT_API kvr_int_t kvr_h3_ctx_init(kvr_engine_t *engine, const kvr_h3_callbacks_t *h3_cbs);
KVR_EXPORT_API kvr_int_t kvr_h3_ctx_destroy(kvr_engine_t *engine);

/* Defaults for HTTP/3 connections created afterwards. */
KVR_EXPORT_API void kvr_h3_engine_set_max_dtable_capacity(kvr_engine_t *engine, size_t capacity);
KVR_EXPORT_API void kvr_h3_engine_set_enc_max_dtable_capacity(kvr_engine_t *engine, size_t value);
KVR_EXPORT_API void kvr_h3_engine_set_dec_max_dtable_capacity(kvr_engine_t *engine, size_t value);
KVR_EXPORT_API void kvr_h3_engine_set_max_field_section_size(kvr_engine_t *engine, size_t size);
KVR_EXPORT_API void kvr_h3_engine_set_qpack_blocked_streams(kvr_engine_t *engine, size_t value);
KVR_EXPORT_API void kvr_h3_engine_set_local_settings(kvr_engine_t *engine,
                                                     const kvr_h3_conn_settings_t *h3_conn_settings);

/* kvr_connect with the HTTP/3 ALPN of conn_settings->proto_version. */
KVR_EXPORT_API const kvr_cid_t *kvr_h3_connect(kvr_engine_t *engine, const kvr_conn_settings_t *conn_settings,
                                               const unsigned char *token, unsigned token_len,
                                               const char *server_host, int no_crypto_flag,
                                               const kvr_conn_ssl_config_t *conn_ssl_config,
                                               const struct sockaddr *peer_addr, socklen_t peer_addrlen,
                                               void *user_data);

KVR_EXPORT_API kvr_int_t kvr_h3_conn_close(kvr_engine_t *engine, const kvr_cid_t *cid);
KVR_EXPORT_API kvr_int_t kvr_h3_conn_send_ping(kvr_engine_t *engine, const kvr_cid_t *cid, void *ping_user_data);
KVR_EXPORT_API kvr_connection_t *kvr_h3_conn_get_kvr_conn(kvr_h3_conn_t *h3_conn);
/* The connection's recorded error (low 32 bits), H3_NO_ERROR when none. */
KVR_EXPORT_API kvr_int_t kvr_h3_conn_get_errno(kvr_h3_conn_t *h3_conn);
KVR_EXPORT_API void kvr_h3_conn_set_user_data(kvr_h3_conn_t *h3_conn, void *user_data);
KVR_EXPORT_API void *kvr_h3_conn_get_user_data(kvr_h3_conn_t *h3_conn);
/* Changes the local encoder's table capacity (never above what the peer
 * allows) and tells the peer. */
KVR_EXPORT_API kvr_int_t kvr_h3_conn_set_qpack_dtable_cap(kvr_h3_conn_t *h3_conn, size_t capacity);

/* ---- Requests ---- */

/* Header field flags. */
enum kvr_http3_nv_flag_s {
    KVR_HTTP_HEADER_FLAG_NONE = 0,
    KVR_HTTP_HEADER_FLAG_NEVER_INDEX = 1,
    KVR_HTTP_HEADER_FLAG_NEVER_INDEX_VALUE = 2,
};

/* One header field. Names are sent in lower case; the library lower-cases
 * a name with upper-case letters in its own copy. */
typedef struct kvr_http_header_s {
    kvr_str_t name;
    kvr_str_t value;
    uint8_t flags;             /* kvr_http3_nv_flag_s bits */
    uint8_t save_nv_hit_flags; /* library use */
    uint8_t nv_hit_flags;      /* library use: reference kind the encoder took */
    struct kvr_http_header_s *src_header; /* library use: entry of a working copy's origin */
} kvr_http_header_t;

struct kvr_hdr_text_block_t;

/* A header or trailer section. Fill headers, count and total_len (sum of
 * name and value lengths) to send; a received section is owned by the
 * request and stays valid until the request is destroyed. */
typedef struct kvr_http_headers_s {
    kvr_http_header_t *headers;
    size_t count;
    size_t capacity;
    size_t total_len;
    struct kvr_hdr_text_block_t *text; /* library use: storage of decoded names and values */
} kvr_http_headers_t;

/* Bits of the read notification: what the application has not read yet. */
typedef enum kvr_request_notify_flag_e {
    KVR_REQ_NOTIFY_READ_NULL = 0,
    KVR_REQ_NOTIFY_READ_HEADER = 1,
    KVR_REQ_NOTIFY_READ_BODY = 2,
    KVR_REQ_NOTIFY_READ_TRAILER = 4,
    KVR_REQ_NOTIFY_READ_EMPTY_FIN = 8,
} kvr_request_notify_flag_t;

/* Opens a client request on the connection of cid; NULL when the connection
 * is unknown, not HTTP/3, has received GOAWAY, or a stream cannot be made.
 * settings may be NULL. */
KVR_EXPORT_API kvr_h3_request_t *kvr_h3_request_create(kvr_engine_t *engine, const kvr_cid_t *cid,
                                                       kvr_stream_settings_t *settings, void *user_data);
/* Cancels the request while its stream is open, else releases it. */
KVR_EXPORT_API kvr_int_t kvr_h3_request_close(kvr_h3_request_t *h3_request);
/* Sends the header section, or on a second call the trailer section.
 * Encoded bytes written, or a negative code (-KVR_H3_INVALID_HEADER for a
 * forbidden field or a section larger than the peer accepts). */
KVR_EXPORT_API ssize_t kvr_h3_request_send_headers(kvr_h3_request_t *h3_request, const kvr_http_headers_t *headers,
                                                   uint8_t fin);
/* Body bytes accepted (possibly fewer than data_size: offer the rest again
 * from the write notification), or -KVR_EAGAIN when none were. */
KVR_EXPORT_API ssize_t kvr_h3_request_send_body(kvr_h3_request_t *h3_request, const unsigned char *data,
                                                size_t data_size, uint8_t fin);
/* Ends the stream with a bare FIN. */
KVR_EXPORT_API ssize_t kvr_h3_request_finish(kvr_h3_request_t *h3_request);
/* The pending header section, then the trailer section; NULL when neither
 * is pending. *fin tells whether the stream has ended with it. */
KVR_EXPORT_API kvr_http_headers_t *kvr_h3_request_recv_headers(kvr_h3_request_t *h3_request, uint8_t *fin);
/* Copies buffered body into recv_buf: bytes copied (0 is possible with
 * *fin set), or -KVR_EAGAIN when nothing is there yet. */
KVR_EXPORT_API ssize_t kvr_h3_request_recv_body(kvr_h3_request_t *h3_request, unsigned char *recv_buf,
                                                size_t recv_buf_size, uint8_t *fin);
KVR_EXPORT_API void kvr_h3_request_set_user_data(kvr_h3_request_t *h3_request, void *user_data);
/* The user data of the request's HTTP/3 connection. */
KVR_EXPORT_API void *kvr_h3_get_conn_user_data_by_request(kvr_h3_request_t *h3_request);
KVR_EXPORT_API uint64_t kvr_h3_stream_id(kvr_h3_request_t *h3_request);

/* ---- Priority ---- */

/* A request's priority: the two Extensible Priorities parameters and the
 * library's own transport hints. */
typedef struct kvr_http_priority_s {
    uint8_t urgency;     /* 0 (most urgent) to 7; 3 by default */
    uint8_t incremental; /* 0 or 1 */
    uint8_t schedule;    /* multipath scheduling hint, 0 to 9 */
    uint8_t reinject;    /* reinjection hint, 0 to 9 */
    uint32_t fec;        /* requested FEC block size in bytes, 0 for none; below 10^8 */
    uint8_t fastpath;    /* nonzero asks for the stream's high priority */
} kvr_h3_priority_t;

/* Room kvr_write_http_priority needs: more than this many bytes. */
#define KVR_H3_PRIORITY_TEXT_MAX 31

/* Urgency 3, everything else 0. */
KVR_EXPORT_API void kvr_h3_priority_init(kvr_h3_priority_t *prio);

/* Writes the text form ("u=3, s=0, r=0, f=00000000" for the default) into
 * dst without a terminating NUL and returns its length. Refused, with the
 * negated code as the size and nothing written: (size_t)-KVR_H3_BUFFER_EXCEED
 * when dstcap is 30 or less, (size_t)-KVR_H3_INVALID_PRIORITY when a field is
 * out of its range. */
KVR_EXPORT_API size_t kvr_write_http_priority(const kvr_h3_priority_t *prio, char *dst, size_t dstcap);

/* Fills dst from at most str_len characters of str (no terminator needed;
 * a NUL ends the text early). 0, or -KVR_H3_INVALID_PRIORITY for a member
 * out of its range or malformed; dst then holds the defaults. */
KVR_EXPORT_API kvr_int_t kvr_parse_http_priority(kvr_h3_priority_t *dst, const char *str, size_t str_len);

#ifdef __cplusplus
}
#endif

#endif
