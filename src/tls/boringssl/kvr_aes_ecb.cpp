/*
 * Single-block AES over the library's low-level AES calls, with no chaining or padding. Init
 * expands one key into both schedules inside the caller's opaque buffer, so encrypt and decrypt
 * need a successful init first, and clear wipes that buffer.
 */
#include "src/tls/kvr_aes_ecb.h"

#include <kavri/kavri_errno.h>

#include <openssl/aes.h>
#include <openssl/mem.h>

namespace {

struct aes_pair {
    AES_KEY enc;
    AES_KEY dec;
};
// Both schedules are overlaid on the caller's opaque bytes, so a buffer that is too small must
// stop the build.
static_assert(sizeof(aes_pair) <= sizeof(kvr_aes_ecb_t::opaque));
static_assert(alignof(aes_pair) <= 16);

aes_pair *pair_of(kvr_aes_ecb_t *k) { return reinterpret_cast<aes_pair *>(k->opaque); }
const aes_pair *pair_of(const kvr_aes_ecb_t *k) { return reinterpret_cast<const aes_pair *>(k->opaque); }

}  // namespace

kvr_int_t kvr_aes_ecb_init(kvr_aes_ecb_t *k, const uint8_t *key, size_t key_len) {
    if (key_len != 16 && key_len != 32) {
        return -KVR_TLS_INVALID_ARGUMENT;
    }
    aes_pair *p = pair_of(k);
    const unsigned bits = static_cast<unsigned>(key_len * 8);
    if (AES_set_encrypt_key(key, bits, &p->enc) != 0 || AES_set_decrypt_key(key, bits, &p->dec) != 0) {
        // The first schedule may already hold key material when the second fails, so both are
        // wiped.
        kvr_aes_ecb_clear(k);
        return -KVR_TLS_INTERNAL;
    }
    return 0;
}

void kvr_aes_ecb_encrypt_block(const kvr_aes_ecb_t *k, const uint8_t in[KVR_AES_BLOCK_LEN],
                               uint8_t out[KVR_AES_BLOCK_LEN]) {
    AES_encrypt(in, out, &pair_of(k)->enc);
}

void kvr_aes_ecb_decrypt_block(const kvr_aes_ecb_t *k, const uint8_t in[KVR_AES_BLOCK_LEN],
                               uint8_t out[KVR_AES_BLOCK_LEN]) {
    AES_decrypt(in, out, &pair_of(k)->dec);
}

void kvr_aes_ecb_clear(kvr_aes_ecb_t *k) { OPENSSL_cleanse(k->opaque, sizeof(k->opaque)); }
