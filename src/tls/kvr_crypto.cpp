// Placeholder until packet protection lands.
#include "src/tls/kvr_crypto.h"

#include <kavri/kavri_errno.h>

kvr_int_t kvr_tls_cal_retry_integrity_tag(kvr_log_t *, const uint8_t *, size_t, uint8_t *, size_t, size_t *,
                                          kvr_proto_version_t) {
    return -KVR_TLS_INTERNAL;
}
