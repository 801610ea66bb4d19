/*
 * Provides packet protection, header protection and key derivation on top of the library's AEAD,
 * ChaCha20, HKDF and random calls. The init functions fill a record with lengths, an algorithm
 * handle and function pointers, so a caller seals, opens or masks through the record without
 * knowing the suite. Keyed contexts are made from such a record and must go back through their own
 * free function, which wipes the key. The null suite fills the same records with functions that
 * copy the data and ignore the context. The AEAD and mask functions return 0 or a negative code
 * and set the output length only on success.
 */
#include "src/tls/boringssl/kvr_crypto_backend.h"
#include "src/tls/kvr_crypto.h"

#include <kavri/kavri_errno.h>
#include <openssl/aead.h>
#include <openssl/chacha.h>
#include <openssl/digest.h>
#include <openssl/hkdf.h>
#include <openssl/mem.h>
#include <openssl/rand.h>

#include <cstring>

#include "src/common/kvr_malloc.h"

namespace {

// These casts undo the ones in init_aead, init_md and kvr_aead_ctx_new; the handles are the
// library's own pointers under another type.
const EVP_AEAD *alg(const kvr_pkt_protect_aead_t *pp) { return reinterpret_cast<const EVP_AEAD *>(pp->aead); }
const EVP_MD *md_of(const kvr_digest_t *md) { return reinterpret_cast<const EVP_MD *>(md->md); }
EVP_AEAD_CTX *ctx_of(kvr_aead_ctx_t *c) { return reinterpret_cast<EVP_AEAD_CTX *>(c); }

void init_aead(kvr_pkt_protect_aead_t *pp, const EVP_AEAD *aead) {
    pp->aead = reinterpret_cast<const kvr_aead_alg_t *>(aead);
    pp->keylen = EVP_AEAD_key_length(aead);
    pp->noncelen = EVP_AEAD_nonce_length(aead);
    // The maximum overhead doubles as the tag length: 16 bytes for the three AEADs set up here,
    // next to a 12-byte nonce.
    pp->taglen = EVP_AEAD_max_overhead(aead);
    pp->encrypt = kvr_ossl_aead_encrypt;
    pp->decrypt = kvr_ossl_aead_decrypt;
}

void init_hp(kvr_hdr_protect_cipher_t *hp, kvr_hp_cipher_id_t id, size_t keylen) {
    hp->cipher = id;
    hp->keylen = keylen;
    // The ciphertext sample plays the part of the nonce when a mask is made, hence its length.
    hp->noncelen = KVR_HP_SAMPLE_LEN;
    hp->hp_mask = kvr_ossl_hp_mask;
}

void init_md(kvr_digest_t *d, const EVP_MD *md) {
    d->md = reinterpret_cast<const kvr_md_t *>(md);
    d->len = EVP_MD_size(md);
}

}  // namespace

void kvr_aead_init_aes_128_gcm(kvr_pkt_protect_aead_t *pp_aead) { init_aead(pp_aead, EVP_aead_aes_128_gcm()); }
void kvr_aead_init_aes_256_gcm(kvr_pkt_protect_aead_t *pp_aead) { init_aead(pp_aead, EVP_aead_aes_256_gcm()); }
void kvr_aead_init_chacha20_poly1305(kvr_pkt_protect_aead_t *pp_aead) {
    init_aead(pp_aead, EVP_aead_chacha20_poly1305());
}

void kvr_cipher_init_aes_128(kvr_hdr_protect_cipher_t *hp_cipher) { init_hp(hp_cipher, KVR_HP_CIPHER_AES_128, 16); }
void kvr_cipher_init_aes_256(kvr_hdr_protect_cipher_t *hp_cipher) { init_hp(hp_cipher, KVR_HP_CIPHER_AES_256, 32); }
void kvr_cipher_init_chacha20(kvr_hdr_protect_cipher_t *hp_cipher) {
    init_hp(hp_cipher, KVR_HP_CIPHER_CHACHA20, 32);
}

void kvr_digest_init_sha256(kvr_digest_t *md) { init_md(md, EVP_sha256()); }
void kvr_digest_init_sha384(kvr_digest_t *md) { init_md(md, EVP_sha384()); }

kvr_int_t kvr_hkdf_extract(uint8_t *dest, size_t destlen, const uint8_t *ikm, size_t ikmlen, const uint8_t *salt,
                           size_t saltlen, const kvr_digest_t *md) {
    // The library is never told destlen, so the room for a whole digest is checked here: 32 bytes
    // for SHA-256, 48 for SHA-384.
    if (md == nullptr || md->md == nullptr || destlen < md->len) {
        return -KVR_TLS_DERIVE_KEY_ERROR;
    }
    // The library takes the secret (IKM) before the salt.
    size_t out_len = 0;
    if (HKDF_extract(dest, &out_len, md_of(md), ikm, ikmlen, salt, saltlen) != 1 || out_len != md->len) {
        return -KVR_TLS_DERIVE_KEY_ERROR;
    }
    return 0;
}

kvr_int_t kvr_hkdf_expand(uint8_t *dest, size_t destlen, const uint8_t *prk, size_t prklen, const uint8_t *info,
                          size_t infolen, const kvr_digest_t *md) {
    if (md == nullptr || md->md == nullptr) {
        return -KVR_TLS_DERIVE_KEY_ERROR;
    }
    // HKDF yields at most 255 digests of output, so with SHA-256 a destlen above 8160 fails here.
    if (HKDF_expand(dest, destlen, md_of(md), prk, prklen, info, infolen) != 1) {
        return -KVR_TLS_DERIVE_KEY_ERROR;
    }
    return 0;
}

kvr_aead_ctx_t *kvr_aead_ctx_new(const kvr_pkt_protect_aead_t *pp_aead, kvr_key_type_t key_type, const uint8_t *key,
                                 size_t noncelen) {
    // A null suite has no algorithm handle and gets no context. The key carries no length of its
    // own, so the caller must provide pp_aead->keylen readable bytes.
    if (pp_aead->aead == nullptr || noncelen != pp_aead->noncelen) {
        return nullptr;
    }
    auto *ctx = static_cast<EVP_AEAD_CTX *>(kvr_malloc(sizeof(EVP_AEAD_CTX)));
    if (ctx == nullptr) {
        return nullptr;
    }
    EVP_AEAD_CTX_zero(ctx);
    // A context works in one direction only, and any key type other than TX_WRITE gives an opening
    // one.
    const evp_aead_direction_t dir = key_type == KVR_KEY_TYPE_TX_WRITE ? evp_aead_seal : evp_aead_open;
    if (EVP_AEAD_CTX_init_with_direction(ctx, alg(pp_aead), key, pp_aead->keylen, pp_aead->taglen, dir) != 1) {
        kvr_free(ctx);
        return nullptr;
    }
    return reinterpret_cast<kvr_aead_ctx_t *>(ctx);
}

void kvr_aead_ctx_free(kvr_aead_ctx_t *ctx) {
    if (ctx == nullptr) {
        return;
    }
    // Cleanup reads the context to release what the AEAD holds, so it has to come before the wipe.
    EVP_AEAD_CTX_cleanup(ctx_of(ctx));
    // The expanded key lives inside the context.
    OPENSSL_cleanse(ctx, sizeof(EVP_AEAD_CTX));
    kvr_free(ctx);
}

kvr_int_t kvr_ossl_aead_encrypt(const kvr_pkt_protect_aead_t *pp_aead, kvr_aead_ctx_t *ctx, uint8_t *dst,
                                size_t dst_cap, size_t *dst_len, const uint8_t *src, size_t src_len,
                                const uint8_t *nonce, size_t nonce_len, const uint8_t *ad, size_t ad_len) {
    if (ctx == nullptr) {
        return -KVR_TLS_INVALID_ARGUMENT;
    }
    // Two tests instead of a sum, so that src_len + taglen cannot overflow. With a 16-byte tag,
    // 100 bytes of input need a dst_cap of 116; at 115 the rest is 15 and the call fails.
    if (dst_cap < src_len || dst_cap - src_len < pp_aead->taglen) {
        return -KVR_TLS_NOBUF;
    }
    size_t out_len = 0;
    if (EVP_AEAD_CTX_seal(ctx_of(ctx), dst, &out_len, dst_cap, nonce, nonce_len, src, src_len, ad, ad_len) != 1) {
        return -KVR_TLS_ENCRYPT_DATA_ERROR;
    }
    *dst_len = out_len;
    return 0;
}

kvr_int_t kvr_ossl_aead_decrypt(const kvr_pkt_protect_aead_t *pp_aead, kvr_aead_ctx_t *ctx, uint8_t *dst,
                                size_t dst_cap, size_t *dst_len, const uint8_t *src, size_t src_len,
                                const uint8_t *nonce, size_t nonce_len, const uint8_t *ad, size_t ad_len) {
    if (ctx == nullptr) {
        return -KVR_TLS_INVALID_ARGUMENT;
    }
    // The first test keeps the subtraction from wrapping on input shorter than a tag. With a
    // 16-byte tag, 116 bytes of input need 100 bytes of dst.
    if (src_len < pp_aead->taglen || src_len - pp_aead->taglen > dst_cap) {
        return -KVR_TLS_NOBUF;
    }
    size_t out_len = 0;
    // A tag that does not verify ends here with *dst_len untouched, so the caller must not use
    // dst.
    if (EVP_AEAD_CTX_open(ctx_of(ctx), dst, &out_len, dst_cap, nonce, nonce_len, src, src_len, ad, ad_len) != 1) {
        return -KVR_TLS_DECRYPT_DATA_ERROR;
    }
    *dst_len = out_len;
    return 0;
}

namespace {

// One operation with a key used once, on a context that lives only for
// the call.
template <evp_aead_direction_t Dir, typename Op>
kvr_int_t aead_once(const kvr_pkt_protect_aead_t *pp_aead, const uint8_t *key, size_t keylen, Op op) {
    if (pp_aead->aead == nullptr || key == nullptr || keylen != pp_aead->keylen) {
        return -KVR_TLS_INVALID_ARGUMENT;
    }
    EVP_AEAD_CTX ctx;
    EVP_AEAD_CTX_zero(&ctx);
    if (EVP_AEAD_CTX_init_with_direction(&ctx, alg(pp_aead), key, keylen, pp_aead->taglen, Dir) != 1) {
        return -KVR_TLS_INVALID_ARGUMENT;
    }
    // op sees a context on this stack frame and must not keep the pointer. Its result is held back
    // so that cleanup runs on success and failure alike.
    const kvr_int_t ret = op(reinterpret_cast<kvr_aead_ctx_t *>(&ctx));
    EVP_AEAD_CTX_cleanup(&ctx);
    return ret;
}

}  // namespace

kvr_int_t kvr_ossl_aead_seal_once(const kvr_pkt_protect_aead_t *pp_aead, const uint8_t *key, size_t keylen,
                                  uint8_t *dst, size_t dst_cap, size_t *dst_len, const uint8_t *src, size_t src_len,
                                  const uint8_t *nonce, size_t nonce_len, const uint8_t *ad, size_t ad_len) {
    // The template argument fixes the context's direction, so it must agree with the call inside
    // the lambda: seal with encrypt, open with decrypt.
    return aead_once<evp_aead_seal>(pp_aead, key, keylen, [&](kvr_aead_ctx_t *ctx) {
        return kvr_ossl_aead_encrypt(pp_aead, ctx, dst, dst_cap, dst_len, src, src_len, nonce, nonce_len, ad, ad_len);
    });
}

kvr_int_t kvr_ossl_aead_open_once(const kvr_pkt_protect_aead_t *pp_aead, const uint8_t *key, size_t keylen,
                                  uint8_t *dst, size_t dst_cap, size_t *dst_len, const uint8_t *src, size_t src_len,
                                  const uint8_t *nonce, size_t nonce_len, const uint8_t *ad, size_t ad_len) {
    return aead_once<evp_aead_open>(pp_aead, key, keylen, [&](kvr_aead_ctx_t *ctx) {
        return kvr_ossl_aead_decrypt(pp_aead, ctx, dst, dst_cap, dst_len, src, src_len, nonce, nonce_len, ad, ad_len);
    });
}

// ChaCha20 keeps the raw key because each mask is computed straight from it, while the AES ciphers
// keep only the expanded schedules. key must hold hp_cipher->keylen bytes.
kvr_hp_ctx_t *kvr_hp_ctx_new(const kvr_hdr_protect_cipher_t *hp_cipher, const uint8_t *key) {
    if (hp_cipher->cipher == KVR_HP_CIPHER_NONE || hp_cipher->keylen > KVR_MAX_KEY_LEN) {
        return nullptr;
    }
    auto *ctx = static_cast<kvr_hp_ctx_t *>(kvr_calloc(1, sizeof(kvr_hp_ctx_t)));
    if (ctx == nullptr) {
        return nullptr;
    }
    ctx->cipher = hp_cipher->cipher;
    if (hp_cipher->cipher == KVR_HP_CIPHER_CHACHA20) {
        std::memcpy(ctx->key, key, hp_cipher->keylen);
    } else if (kvr_aes_ecb_init(&ctx->aes, key, hp_cipher->keylen) != 0) {
        // No wipe is needed on this path: kvr_aes_ecb_init either wrote nothing or cleansed its
        // own buffer, and the raw key was not copied.
        kvr_free(ctx);
        return nullptr;
    }
    return ctx;
}

void kvr_hp_ctx_free(kvr_hp_ctx_t *ctx) {
    if (ctx == nullptr) {
        return;
    }
    OPENSSL_cleanse(ctx, sizeof(*ctx));
    kvr_free(ctx);
}

// The result is in XORed with the cipher's mask stream, so zeros as input return the bare mask.
// Both ciphers are held to one AES block, 16 bytes, because the AES branch produces no more than
// that.
kvr_int_t kvr_ossl_hp_mask(const kvr_hdr_protect_cipher_t *, const kvr_hp_ctx_t *ctx, uint8_t *dst, size_t dst_cap,
                           size_t *dst_len, const uint8_t *in, size_t len, const uint8_t sample[KVR_HP_SAMPLE_LEN]) {
    if (ctx == nullptr || len > dst_cap || len > KVR_AES_BLOCK_LEN) {
        return -KVR_TLS_INVALID_ARGUMENT;
    }
    if (ctx->cipher == KVR_HP_CIPHER_CHACHA20) {
        // RFC 9001 section 5.4.4: counter from the first 4 bytes (little
        // endian), nonce from the other 12.
        const uint32_t counter = static_cast<uint32_t>(sample[0]) | static_cast<uint32_t>(sample[1]) << 8 |
                                 static_cast<uint32_t>(sample[2]) << 16 | static_cast<uint32_t>(sample[3]) << 24;
        // Sample bytes 01 02 00 00 give counter 0x0201, that is 513, and the nonce starts at
        // sample[4].
        CRYPTO_chacha_20(dst, in, len, ctx->key, sample + 4, counter);
    } else {
        // The first block of AES-CTR under the sample: AES(sample) XOR in.
        uint8_t block[KVR_AES_BLOCK_LEN];
        kvr_aes_ecb_encrypt_block(&ctx->aes, sample, block);
        for (size_t i = 0; i < len; i++) {
            dst[i] = block[i] ^ in[i];
        }
    }
    *dst_len = len;
    return 0;
}

void kvr_aead_init_null(kvr_pkt_protect_aead_t *pp_aead, size_t taglen) {
    // The null handle is what makes kvr_aead_ctx_new and the one-shot calls refuse this record.
    // taglen is the caller's choice, and kvr_null_aead_encrypt still reserves that much space.
    pp_aead->aead = nullptr;
    pp_aead->keylen = 1;
    pp_aead->noncelen = 1;
    pp_aead->taglen = taglen;
    pp_aead->encrypt = kvr_null_aead_encrypt;
    pp_aead->decrypt = kvr_null_aead_decrypt;
}

void kvr_cipher_init_null(kvr_hdr_protect_cipher_t *hp_cipher) {
    hp_cipher->cipher = KVR_HP_CIPHER_NONE;
    hp_cipher->keylen = 1;
    hp_cipher->noncelen = 1;
    hp_cipher->hp_mask = kvr_null_hp_mask;
}

kvr_int_t kvr_null_aead_encrypt(const kvr_pkt_protect_aead_t *pp_aead, kvr_aead_ctx_t *, uint8_t *dst, size_t dst_cap,
                                size_t *dst_len, const uint8_t *src, size_t src_len, const uint8_t *, size_t,
                                const uint8_t *, size_t) {
    if (dst_cap < src_len || dst_cap - src_len < pp_aead->taglen) {
        return -KVR_TLS_INTERNAL;
    }
    // In-place use needs no copy, and memmove copes with buffers that partly overlap. An empty
    // payload skips the call, so src may then be null.
    if (src_len != 0 && dst != src) {
        std::memmove(dst, src, src_len);
    }
    // The tag space carries no meaning, but never leaves old memory on the wire.
    std::memset(dst + src_len, 0, pp_aead->taglen);
    *dst_len = src_len + pp_aead->taglen;
    return 0;
}

kvr_int_t kvr_null_aead_decrypt(const kvr_pkt_protect_aead_t *pp_aead, kvr_aead_ctx_t *, uint8_t *dst, size_t dst_cap,
                                size_t *dst_len, const uint8_t *src, size_t src_len, const uint8_t *, size_t,
                                const uint8_t *, size_t) {
    if (src_len < pp_aead->taglen || src_len - pp_aead->taglen > dst_cap) {
        return -KVR_TLS_INTERNAL;
    }
    // The trailing taglen bytes are dropped without being looked at: 116 bytes with a taglen of 16
    // give 100.
    const size_t n = src_len - pp_aead->taglen;
    if (n != 0 && dst != src) {
        std::memmove(dst, src, n);
    }
    *dst_len = n;
    return 0;
}

kvr_int_t kvr_null_hp_mask(const kvr_hdr_protect_cipher_t *, const kvr_hp_ctx_t *, uint8_t *dst, size_t dst_cap,
                           size_t *dst_len, const uint8_t *in, size_t len, const uint8_t *) {
    if (len > dst_cap) {
        return -KVR_TLS_INTERNAL;
    }
    // Input passes through unchanged, so zeros give a zero mask, which leaves a header as it is
    // under XOR. This is memcpy, so dst and in must not overlap.
    std::memcpy(dst, in, len);
    *dst_len = len;
    return 0;
}

// Unlike a plain memset before a free, this wipe is not removed by the optimiser.
void kvr_crypto_cleanse(void *p, size_t len) { OPENSSL_cleanse(p, len); }

// Turns the library's 1 for success into 0; failure is a bare -1, not one of the KVR_TLS codes.
kvr_int_t kvr_crypto_random_bytes(uint8_t *buf, size_t len) { return RAND_bytes(buf, len) == 1 ? 0 : -1; }
