// The TLS library's AEAD, header-protection cipher and HKDF behind kavri's
// own types. Only the backend sources see the library's headers; everything
// else holds opaque handles.
#ifndef KVR_TLS_CRYPTO_BACKEND_H
#define KVR_TLS_CRYPTO_BACKEND_H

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

// Suite setup. Each fills its record from the library's own lengths.
void kvr_aead_init_aes_128_gcm(kvr_pkt_protect_aead_t *pp_aead);
void kvr_aead_init_aes_256_gcm(kvr_pkt_protect_aead_t *pp_aead);
void kvr_aead_init_chacha20_poly1305(kvr_pkt_protect_aead_t *pp_aead);
void kvr_cipher_init_aes_128(kvr_hdr_protect_cipher_t *hp_cipher);
void kvr_cipher_init_aes_256(kvr_hdr_protect_cipher_t *hp_cipher);
void kvr_cipher_init_chacha20(kvr_hdr_protect_cipher_t *hp_cipher);
void kvr_digest_init_sha256(kvr_digest_t *md);
void kvr_digest_init_sha384(kvr_digest_t *md);

// Null protection: key and nonce length 1, payload copied, mask of zeros.
void kvr_aead_init_null(kvr_pkt_protect_aead_t *pp_aead, size_t taglen);
void kvr_cipher_init_null(kvr_hdr_protect_cipher_t *hp_cipher);
kvr_int_t kvr_null_aead_encrypt(const kvr_pkt_protect_aead_t *pp_aead, kvr_aead_ctx_t *ctx, uint8_t *dst,
                                size_t dst_cap, size_t *dst_len, const uint8_t *src, size_t src_len,
                                const uint8_t *nonce, size_t nonce_len, const uint8_t *ad, size_t ad_len);
kvr_int_t kvr_null_aead_decrypt(const kvr_pkt_protect_aead_t *pp_aead, kvr_aead_ctx_t *ctx, uint8_t *dst,
                                size_t dst_cap, size_t *dst_len, const uint8_t *src, size_t src_len,
                                const uint8_t *nonce, size_t nonce_len, const uint8_t *ad, size_t ad_len);
kvr_int_t kvr_null_hp_mask(const kvr_hdr_protect_cipher_t *hp_cipher, const kvr_hp_ctx_t *ctx, uint8_t *dst,
                           size_t dst_cap, size_t *dst_len, const uint8_t *in, size_t len,
                           const uint8_t sample[KVR_HP_SAMPLE_LEN]);

// HKDF (RFC 5869). extract writes exactly md->len bytes (destlen must be at
// least that); -741 on failure.
kvr_int_t kvr_hkdf_extract(uint8_t *dest, size_t destlen, const uint8_t *ikm, size_t ikmlen, const uint8_t *salt,
                           size_t saltlen, const kvr_digest_t *md);
kvr_int_t kvr_hkdf_expand(uint8_t *dest, size_t destlen, const uint8_t *prk, size_t prklen, const uint8_t *info,
                          size_t infolen, const kvr_digest_t *md);

// A context prepared for sealing (write) or opening (read) with pp_aead's
// key length; NULL on failure.
kvr_aead_ctx_t *kvr_aead_ctx_new(const kvr_pkt_protect_aead_t *pp_aead, kvr_key_type_t key_type, const uint8_t *key,
                                 size_t noncelen);
void kvr_aead_ctx_free(kvr_aead_ctx_t *ctx);
kvr_int_t kvr_ossl_aead_encrypt(const kvr_pkt_protect_aead_t *pp_aead, kvr_aead_ctx_t *ctx, uint8_t *dst,
                                size_t dst_cap, size_t *dst_len, const uint8_t *src, size_t src_len,
                                const uint8_t *nonce, size_t nonce_len, const uint8_t *ad, size_t ad_len);
kvr_int_t kvr_ossl_aead_decrypt(const kvr_pkt_protect_aead_t *pp_aead, kvr_aead_ctx_t *ctx, uint8_t *dst,
                                size_t dst_cap, size_t *dst_len, const uint8_t *src, size_t src_len,
                                const uint8_t *nonce, size_t nonce_len, const uint8_t *ad, size_t ad_len);
// One seal with a key used once, on a context that lives only for the call.
kvr_int_t kvr_ossl_aead_seal_once(const kvr_pkt_protect_aead_t *pp_aead, const uint8_t *key, size_t keylen,
                                  uint8_t *dst, size_t dst_cap, size_t *dst_len, const uint8_t *src, size_t src_len,
                                  const uint8_t *nonce, size_t nonce_len, const uint8_t *ad, size_t ad_len);

kvr_hp_ctx_t *kvr_hp_ctx_new(const kvr_hdr_protect_cipher_t *hp_cipher, const uint8_t *key);
void kvr_hp_ctx_free(kvr_hp_ctx_t *ctx);
kvr_int_t kvr_ossl_hp_mask(const kvr_hdr_protect_cipher_t *hp_cipher, const kvr_hp_ctx_t *ctx, uint8_t *dst,
                           size_t dst_cap, size_t *dst_len, const uint8_t *in, size_t len,
                           const uint8_t sample[KVR_HP_SAMPLE_LEN]);

// Wipes key material the compiler may not optimise away.
void kvr_crypto_cleanse(void *p, size_t len);

// Random bytes from the TLS library's generator, for IVs; 0 or -1.
kvr_int_t kvr_crypto_random_bytes(uint8_t *buf, size_t len);

#endif
