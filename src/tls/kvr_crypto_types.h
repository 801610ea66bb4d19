// Packet-protection types shared by the key schedule and its backend: the
// suite records and the opaque handles the backend hands out.
#ifndef KVR_TLS_CRYPTO_TYPES_H
#define KVR_TLS_CRYPTO_TYPES_H

#include <kavri/kavri_typedef.h>

#include <cstddef>
#include <cstdint>

#include "src/tls/kvr_aes_ecb.h"
#include "src/tls/kvr_tls_defs.h"

// Opaque handles: an AEAD algorithm, a hash, a prepared AEAD context.
typedef struct kvr_aead_alg_s kvr_aead_alg_t;
typedef struct kvr_md_s kvr_md_t;
typedef struct kvr_aead_ctx_s kvr_aead_ctx_t;

// Longest key, nonce, secret and tag any suite uses.
#define KVR_MAX_KEY_LEN 32
#define KVR_MAX_NONCE_LEN 32
#define KVR_MAX_SECRET_LEN 64
#define KVR_MAX_TAG_LEN 16
#define KVR_HP_SAMPLE_LEN 16
#define KVR_HP_MASK_LEN 5

typedef struct kvr_pkt_protect_aead_s kvr_pkt_protect_aead_t;
typedef struct kvr_hdr_protect_cipher_s kvr_hdr_protect_cipher_t;
typedef struct kvr_hp_ctx_s kvr_hp_ctx_t;

// Seals (or opens) src into dst with a prepared context. The nonce is set
// for this call only; ad is the packet header.
typedef kvr_int_t (*kvr_aead_crypt_pt)(const kvr_pkt_protect_aead_t *pp_aead, kvr_aead_ctx_t *ctx, uint8_t *dst,
                                       size_t dst_cap, size_t *dst_len, const uint8_t *src, size_t src_len,
                                       const uint8_t *nonce, size_t nonce_len, const uint8_t *ad, size_t ad_len);

// Writes the header-protection mask: the encryption of `len` zero bytes
// (`in`) under the sample.
typedef kvr_int_t (*kvr_hp_mask_pt)(const kvr_hdr_protect_cipher_t *hp_cipher, const kvr_hp_ctx_t *ctx,
                                    uint8_t *dst, size_t dst_cap, size_t *dst_len, const uint8_t *in, size_t len,
                                    const uint8_t sample[KVR_HP_SAMPLE_LEN]);

struct kvr_pkt_protect_aead_s {
    const kvr_aead_alg_t *aead;  // NULL for null protection
    size_t keylen;
    size_t noncelen;
    size_t taglen;
    kvr_aead_crypt_pt encrypt;
    kvr_aead_crypt_pt decrypt;
};

typedef enum {
    KVR_HP_CIPHER_NONE = 0,
    KVR_HP_CIPHER_AES_128,
    KVR_HP_CIPHER_AES_256,
    KVR_HP_CIPHER_CHACHA20,
} kvr_hp_cipher_id_t;

struct kvr_hdr_protect_cipher_s {
    kvr_hp_cipher_id_t cipher;
    size_t keylen;
    size_t noncelen;
    kvr_hp_mask_pt hp_mask;
};

typedef struct kvr_digest_s {
    const kvr_md_t *md;
    size_t len;  // output length
} kvr_digest_t;

// Header-protection state of one direction: the AES schedule expanded once,
// or the ChaCha20 key.
struct kvr_hp_ctx_s {
    kvr_hp_cipher_id_t cipher;
    kvr_aes_ecb_t aes;
    uint8_t key[KVR_MAX_KEY_LEN];
};

#endif
