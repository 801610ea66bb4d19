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
