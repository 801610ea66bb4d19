// Keyed digests from the TLS library.
#ifndef KVR_TLS_HMAC_H
#define KVR_TLS_HMAC_H

#include <kavri/kavri_typedef.h>

#include <cstddef>
#include <cstdint>

#define KVR_HMAC_MD5_LEN 16

// HMAC-MD5 (RFC 2104) of data under key into out[16]: 0, -KVR_TLS_NOMEM or
// -KVR_TLS_INTERNAL.
kvr_int_t kvr_hmac_md5(const uint8_t *key, size_t key_len, const uint8_t *data, size_t data_len,
                       uint8_t out[KVR_HMAC_MD5_LEN]);

#endif
