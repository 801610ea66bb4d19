// Single-block AES (ECB) from the TLS library: header-protection masks and
// connection-ID encryption. The key schedule is expanded once per key.
#ifndef KVR_TLS_AES_ECB_H
#define KVR_TLS_AES_ECB_H

#include <kavri/kavri_typedef.h>

#include <cstddef>
#include <cstdint>

#define KVR_AES_BLOCK_LEN 16

// Expanded encrypt and decrypt schedules; opaque outside the backend.
struct kvr_aes_ecb_t {
    alignas(16) unsigned char opaque[512];
};

// key_len is 16 or 32. Returns 0, -KVR_TLS_INVALID_ARGUMENT for an
// unsupported length, or -KVR_TLS_INTERNAL.
kvr_int_t kvr_aes_ecb_init(kvr_aes_ecb_t *k, const uint8_t *key, size_t key_len);
void kvr_aes_ecb_encrypt_block(const kvr_aes_ecb_t *k, const uint8_t in[KVR_AES_BLOCK_LEN],
                               uint8_t out[KVR_AES_BLOCK_LEN]);
void kvr_aes_ecb_decrypt_block(const kvr_aes_ecb_t *k, const uint8_t in[KVR_AES_BLOCK_LEN],
                               uint8_t out[KVR_AES_BLOCK_LEN]);
// Wipes the schedules.
void kvr_aes_ecb_clear(kvr_aes_ecb_t *k);

#endif
