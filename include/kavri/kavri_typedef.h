/* Basic types shared by every public kavri header. Plain C11. */
#ifndef KAVRI_TYPEDEF_H
#define KAVRI_TYPEDEF_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define KVR_EXPORT_API __declspec(dllexport)
#elif defined(__GNUC__)
#define KVR_EXPORT_API __attribute__((visibility("default")))
#else
#define KVR_EXPORT_API
#endif

/* Microseconds, the one time unit of the library. */
typedef uint64_t kvr_usec_t;
/* Result type of the interfaces: 0 or a negative library code. */
typedef int32_t kvr_int_t;
typedef uint32_t kvr_uint_t;
typedef uint8_t kvr_bool_t;

/* A run of bytes: length and pointer (not NUL-terminated). */
typedef struct kvr_str_s {
    size_t len;
    unsigned char *data;
} kvr_str_t;

#define KVR_TRUE 1
#define KVR_FALSE 0

typedef struct kvr_engine_s kvr_engine_t;
typedef struct kvr_connection_s kvr_connection_t;
typedef uint64_t kvr_stream_id_t;

/* Kind of the error a connection was closed with. */
typedef enum kvr_conn_err_type_s {
    KVR_CONN_ERR_TYPE_UNKNOWN = 0,
    KVR_CONN_ERR_TYPE_TRANSPORT = 1,
    KVR_CONN_ERR_TYPE_APPLICATION = 2,
} kvr_conn_err_type_t;

/* Log levels, also the level a line is handed to the application with. */
typedef enum kvr_log_level_s {
    KVR_LOG_REPORT = 0,
    KVR_LOG_FATAL = 1,
    KVR_LOG_ERROR = 2,
    KVR_LOG_WARN = 3,
    KVR_LOG_STATS = 4,
    KVR_LOG_INFO = 5,
    KVR_LOG_DEBUG = 6,
} kvr_log_level_t;

typedef enum qlog_event_importance_s {
    EVENT_IMPORTANCE_SELECTED = 0,
    EVENT_IMPORTANCE_CORE = 1,
    EVENT_IMPORTANCE_BASE = 2,
    EVENT_IMPORTANCE_EXTRA = 3,
    EVENT_IMPORTANCE_REMOVED = 4,
} qlog_event_importance_t;

typedef void (*kvr_log_write_pt)(kvr_log_level_t lvl, const void *buf, size_t size, void *eng_user_data);
typedef void (*kvr_qlog_event_write_pt)(int type, const void *buf, size_t size, void *eng_user_data);

/* Log writers supplied by the application inside the engine callbacks. */
typedef struct kvr_log_callbacks_s {
    kvr_log_write_pt kvr_log_write_err;
    kvr_log_write_pt kvr_log_write_stat;
    kvr_qlog_event_write_pt kvr_qlog_event_write;
} kvr_log_callbacks_t;

typedef kvr_usec_t (*kvr_timestamp_pt)(void);

#define KVR_MAX_CID_LEN 20
#define KVR_STATELESS_RESET_TOKENLEN 16

/* A connection ID with its sequence number, stateless-reset token and path. */
typedef struct kvr_cid_s {
    uint8_t cid_len;
    uint8_t cid_buf[KVR_MAX_CID_LEN];
    uint64_t cid_seq_num;
    uint8_t sr_token[KVR_STATELESS_RESET_TOKENLEN];
    uint64_t path_id;
} kvr_cid_t;

/* QUIC versions the library speaks. */
typedef enum kvr_proto_version_s {
    KVR_IDRAFT_INIT_VER = 0,        /* not chosen yet */
    KVR_VERSION_V1 = 1,             /* RFC 9000 */
    KVR_IDRAFT_VER_29 = 2,          /* draft-29 */
    KVR_IDRAFT_VER_NEGOTIATION = 3, /* Version Negotiation */
    KVR_VERSION_MAX = 4,
} kvr_proto_version_t;

#ifdef __cplusplus
}
#endif

#endif
