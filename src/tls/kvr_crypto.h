// Key schedule and packet protection.
#ifndef KVR_TLS_CRYPTO_H
#define KVR_TLS_CRYPTO_H

#include <kavri/kavri_typedef.h>

#include <cstddef>
#include <cstdint>

#include "src/common/kvr_log.h"

// The Retry Integrity Tag (RFC 9001 section 5.8) of a Retry pseudo-packet.
kvr_int_t kvr_tls_cal_retry_integrity_tag(kvr_log_t *log, const uint8_t *pseudo_packet, size_t len,
                                          uint8_t *dst, size_t dst_cap, size_t *dst_len,
                                          kvr_proto_version_t version);

#endif
