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


/* ---- Engine and connection ---- */


#ifdef __cplusplus
}
#endif

#endif
