/* kavri HTTP/3: SETTINGS and request priorities. Plain C11. */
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
