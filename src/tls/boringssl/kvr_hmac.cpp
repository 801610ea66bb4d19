/*
 * Computes a one-shot HMAC-MD5 on a context allocated and freed within the call. The steps are
 * chained so that the first failure skips the rest, and a result counts only if the library
 * reports exactly KVR_HMAC_MD5_LEN bytes.
 */
#include "src/tls/kvr_hmac.h"

#include <kavri/kavri_errno.h>

#include <openssl/digest.h>
#include <openssl/hmac.h>

kvr_int_t kvr_hmac_md5(const uint8_t *key, size_t key_len, const uint8_t *data, size_t data_len,
                       uint8_t out[KVR_HMAC_MD5_LEN]) {
    HMAC_CTX *ctx = HMAC_CTX_new();
    if (ctx == nullptr) {
        return -KVR_TLS_NOMEM;
    }
    unsigned int len = 0;
    // A null key pointer with length 0 is a valid empty key.
    static const uint8_t empty = 0;
    const bool ok = HMAC_Init_ex(ctx, key != nullptr ? key : &empty, key_len, EVP_md5(), nullptr) == 1 &&
                    HMAC_Update(ctx, data != nullptr ? data : &empty, data_len) == 1 &&
                    HMAC_Final(ctx, out, &len) == 1 && len == KVR_HMAC_MD5_LEN;
    HMAC_CTX_free(ctx);
    return ok ? 0 : -KVR_TLS_INTERNAL;
}
