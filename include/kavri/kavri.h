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


/* ---- Connection IDs and transport parameters ---- */

/* Multipath extension version carried in the transport parameters. */
typedef enum kvr_multipath_version_s {
    KVR_ERR_MULTIPATH_VERSION = 0,
    KVR_MULTIPATH_10 = 10,
} kvr_multipath_version_t;

/* 0 when both connection IDs are non-null with equal length and bytes, -1 otherwise.
 * Sequence number, reset token and path are not compared. */
KVR_EXPORT_API kvr_int_t kvr_cid_is_equal(const kvr_cid_t *dst, const kvr_cid_t *src);

/* Encrypts the enc_len (at most 19) bytes after the first octet of cid_buf into the
 * same positions of out_buf under a 16-byte QUIC-LB key; the first octet of out_buf
 * is the caller's. 16 bytes take single-pass AES-128-ECB, other lengths the
 * four-pass algorithm. 0, -611 for bad parameters, -670 when encryption fails. */
KVR_EXPORT_API kvr_int_t kvr_lb_cid_encryption(const uint8_t *cid_buf, uint8_t enc_len, uint8_t *out_buf,
                                               size_t out_buf_len, const uint8_t *lb_cid_key,
                                               size_t lb_cid_key_len, kvr_engine_t *engine);


/* ---- Packets ---- */


/* ---- Engine and connection ---- */


#ifdef __cplusplus
}
#endif

#endif
