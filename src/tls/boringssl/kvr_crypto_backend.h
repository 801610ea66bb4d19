// The TLS library's AEAD, header-protection cipher and HKDF behind kavri's
// own types. Only the backend sources see the library's headers; everything
// else holds opaque handles.
#ifndef KVR_TLS_BORINGSSL_CRYPTO_BACKEND_H
#define KVR_TLS_BORINGSSL_CRYPTO_BACKEND_H

#include <kavri/kavri_typedef.h>

#include <cstddef>
#include <cstdint>

#include "src/tls/kvr_crypto_types.h"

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

// One open with a key used once; fails unless the tag verifies.
kvr_int_t kvr_ossl_aead_open_once(const kvr_pkt_protect_aead_t *pp_aead, const uint8_t *key, size_t keylen,
                                  uint8_t *dst, size_t dst_cap, size_t *dst_len, const uint8_t *src, size_t src_len,
                                  const uint8_t *nonce, size_t nonce_len, const uint8_t *ad, size_t ad_len);

kvr_hp_ctx_t *kvr_hp_ctx_new(const kvr_hdr_protect_cipher_t *hp_cipher, const uint8_t *key);
void kvr_hp_ctx_free(kvr_hp_ctx_t *ctx);
kvr_int_t kvr_ossl_hp_mask(const kvr_hdr_protect_cipher_t *hp_cipher, const kvr_hp_ctx_t *ctx, uint8_t *dst,
                           size_t dst_cap, size_t *dst_len, const uint8_t *in, size_t len,
                           const uint8_t sample[KVR_HP_SAMPLE_LEN]);

#endif
