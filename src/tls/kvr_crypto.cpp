/*
 * Turns traffic secrets into packet keys and uses them to protect and unprotect QUIC headers and
 * payloads. kvr_crypto_create picks a suite and returns an object without keys;
 * kvr_crypto_derive_keys then fills the key slot of the current phase and the header key of one
 * direction. The header and payload functions read those slots and fail while they are empty. For
 * a key update, the saved traffic secret feeds kvr_crypto_derive_updated_keys, which fills the
 * slot of the other phase; switching key_phase is left to the caller. Retry tags and tokens are
 * sealed with keys passed in directly.
 */
#include "src/tls/kvr_crypto.h"

#include <kavri/kavri_errno.h>

#include <algorithm>
#include <cstring>

#include "src/common/kvr_malloc.h"
#include "src/common/utils/kvr_cursor.h"
#include "src/tls/boringssl/kvr_crypto_backend.h"

namespace {

// One row per cipher id: the functions that set up payload AEAD, header cipher and digest. The
// three have to match, since key lengths come from the first two and the derivation uses the
// third.
struct suite_t {
    uint32_t id;
    void (*aead)(kvr_pkt_protect_aead_t *);
    void (*hp)(kvr_hdr_protect_cipher_t *);
    void (*md)(kvr_digest_t *);
};

// Adapts the two-argument initialiser to the one-argument signature of the table.
void null_aead(kvr_pkt_protect_aead_t *pp) { kvr_aead_init_null(pp, KVR_MAX_TAG_LEN); }

constexpr suite_t kSuites[] = {
    {KVR_TLS_CIPHER_AES_128_GCM_SHA256, kvr_aead_init_aes_128_gcm, kvr_cipher_init_aes_128, kvr_digest_init_sha256},
    {KVR_TLS_CIPHER_AES_256_GCM_SHA384, kvr_aead_init_aes_256_gcm, kvr_cipher_init_aes_256, kvr_digest_init_sha384},
    {KVR_TLS_CIPHER_CHACHA20_POLY1305_SHA256, kvr_aead_init_chacha20_poly1305, kvr_cipher_init_chacha20,
     kvr_digest_init_sha256},
    {KVR_TLS_CIPHER_NULL, null_aead, kvr_cipher_init_null, kvr_digest_init_sha256},
};

constexpr uint8_t kSaltV1[20] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                 0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
constexpr uint8_t kSaltDraft29[20] = {0xaf, 0xbf, 0xec, 0x28, 0x99, 0x93, 0xd2, 0x4c, 0x9e, 0x97,
                                      0x86, 0xf1, 0x9c, 0x61, 0x11, 0xe0, 0x43, 0x90, 0xa8, 0x99};
constexpr uint8_t kSaltNone[20] = {};

// Sizes fit AES-128-GCM, the suite kvr_tls_cal_retry_integrity_tag creates for sealing with these
// values.
struct retry_keys_t {
    uint8_t key[16];
    uint8_t nonce[12];
};
constexpr retry_keys_t kRetryV1 = {
    {0xbe, 0x0c, 0x69, 0x0b, 0x9f, 0x66, 0x57, 0x5a, 0x1d, 0x76, 0x6b, 0x54, 0xe3, 0x68, 0xc8, 0x4e},
    {0x46, 0x15, 0x99, 0xd3, 0x5d, 0x63, 0x2b, 0xf2, 0x23, 0x98, 0x25, 0xbb}};
constexpr retry_keys_t kRetryDraft29 = {
    {0xcc, 0xce, 0x18, 0x7e, 0xd0, 0x9a, 0x09, 0xd0, 0x57, 0x28, 0x15, 0x5a, 0x6c, 0xb9, 0x6b, 0xe1},
    {0xe5, 0x49, 0x30, 0xf9, 0x7f, 0x21, 0x36, 0xf0, 0x53, 0x0a, 0x8c, 0x1c}};

template <size_t N>
const uint8_t *label(const char (&s)[N]) {
    // The array still contains the terminating NUL, so the pointer must be paired with label_len,
    // which leaves it out: "quic key" is an array of 9 chars with label length 8.
    return reinterpret_cast<const uint8_t *>(s);
}
template <size_t N>
constexpr size_t label_len(const char (&)[N]) {
    return N - 1;
}
// Expands to two arguments, pointer and length, and works only with string literals or char
// arrays.
#define KVR_LABEL(s) label(s), label_len(s)

// Stack buffer wiped on scope exit.
template <size_t N>
struct secret_buf {
    uint8_t b[N];
    // Running in the destructor, the wipe also covers the early error returns of the functions
    // that hold key material.
    ~secret_buf() { kvr_crypto_cleanse(b, N); }
};

// km_of and the direction tests treat each value other than TX_WRITE as receive, so functions that
// write keys call this first; otherwise a bad type would overwrite the receive keys.
bool valid_key_type(kvr_key_type_t t) { return t == KVR_KEY_TYPE_RX_READ || t == KVR_KEY_TYPE_TX_WRITE; }

// The phase indexes a two-element array without a check and must be 0 or 1.
kvr_crypto_km_t *km_of(kvr_crypto_t *c, kvr_key_type_t t, uint32_t phase) {
    return t == KVR_KEY_TYPE_TX_WRITE ? &c->keys.tx_ckm[phase] : &c->keys.rx_ckm[phase];
}

// Leaves the slot empty but reusable: the pointers are reset, so a second call or a later install
// finds nothing stale.
void km_free(kvr_crypto_km_t *km) {
    kvr_vec_free(&km->key);
    kvr_vec_free(&km->iv);
    kvr_vec_free(&km->secret);
    kvr_aead_ctx_free(km->aead_ctx);
    km->aead_ctx = nullptr;
}

// At least 8 bytes, because kvr_crypto_make_nonce XORs a 64-bit packet number into the end of the
// IV. A nonce length of 12 gives 12, a length of 0 gives 8.
size_t iv_len_of(const kvr_crypto_t *c) { return std::max<size_t>(c->pp_aead.noncelen, 8); }

// Derives key and IV of one key phase from its secret and prepares the
// cipher context; the slot is replaced only when everything succeeded.
kvr_int_t install_km(kvr_crypto_t *c, kvr_crypto_km_t *km, kvr_key_type_t type, const uint8_t *secret,
                     size_t secret_len, kvr_int_t fail) {
    // Lengths come from the suite and not from the caller. The fail argument is the error code to
    // report, which lets initial derivation and key update share this code. The slot's traffic
    // secret is not touched; storing it is the caller's task.
    const size_t keylen = c->pp_aead.keylen;
    const size_t ivlen = iv_len_of(c);
    secret_buf<KVR_MAX_SECRET_LEN> key;
    secret_buf<KVR_MAX_SECRET_LEN> iv;

    // The length is tested before the derivation writes, since the stack buffer has a fixed size.
    kvr_int_t ret = keylen > sizeof(key.b) ? -KVR_TLS_DERIVE_KEY_ERROR
                                           : kvr_hkdf_expand_label(key.b, keylen, secret, secret_len,
                                                                   KVR_LABEL("quic key"), &c->md);
    if (ret != 0) {
        kvr_log(c->log, KVR_LOG_ERROR, "|kvr_crypto_derive_packet_protection_key failed|ret:%d|", ret);
        return fail;
    }
    ret = ivlen > sizeof(iv.b) ? -KVR_TLS_DERIVE_KEY_ERROR
                               : kvr_hkdf_expand_label(iv.b, ivlen, secret, secret_len, KVR_LABEL("quic iv"), &c->md);
    if (ret != 0) {
        kvr_log(c->log, KVR_LOG_ERROR, "|kvr_crypto_derive_packet_protection_iv failed|ret:%d|", ret);
        return fail;
    }

    // A suite with a null aead pointer has no cipher context; protect_payload makes the same
    // distinction when it checks whether a slot is usable.
    kvr_aead_ctx_t *ctx = nullptr;
    if (c->pp_aead.aead != nullptr) {
        ctx = kvr_aead_ctx_new(&c->pp_aead, type, key.b, c->pp_aead.noncelen);
        if (ctx == nullptr) {
            return fail;
        }
    }
    // Until this succeeds the new context belongs to this function and must be freed here on
    // failure.
    if (kvr_vec_assign(&km->key, key.b, keylen) != 0 || kvr_vec_assign(&km->iv, iv.b, ivlen) != 0) {
        kvr_aead_ctx_free(ctx);
        return fail;
    }
    // Only now does the slot take ownership of the new context, after the old one is released.
    kvr_aead_ctx_free(km->aead_ctx);
    km->aead_ctx = ctx;
    return 0;
}

}  // namespace

// Reuses the buffer when the length is unchanged, otherwise wipes and frees it before allocating.
// So data must not point into vec. Length 0 leaves an empty vector and counts as success; a failed
// allocation also leaves it empty, with the old contents gone.
kvr_int_t kvr_vec_assign(kvr_vec_t *vec, const uint8_t *data, size_t len) {
    if (vec->base == nullptr || vec->len != len) {
        kvr_vec_free(vec);
        if (len == 0) {
            return 0;
        }
        vec->base = static_cast<uint8_t *>(kvr_malloc(len));
        if (vec->base == nullptr) {
            return -KVR_EMALLOC;
        }
        vec->len = len;
    }
    std::memcpy(vec->base, data, len);
    return 0;
}

// Wipes before freeing, because these vectors hold keys and secrets. Resetting the fields makes a
// repeated call harmless and marks the key as absent for the readiness checks.
void kvr_vec_free(kvr_vec_t *vec) {
    if (vec->base != nullptr) {
        kvr_crypto_cleanse(vec->base, vec->len);
        kvr_free(vec->base);
    }
    vec->base = nullptr;
    vec->len = 0;
}

// Number of packets that may fail authentication under one key: 2^52 for both GCM suites, 2^36 for
// any other id. The function only reports the limit; counting is up to the caller.
uint64_t kvr_aead_integrity_limit(uint32_t cipher_id) {
    return cipher_id == KVR_TLS_CIPHER_AES_128_GCM_SHA256 || cipher_id == KVR_TLS_CIPHER_AES_256_GCM_SHA384
               ? uint64_t{1} << 52
               : uint64_t{1} << 36;
}

// Number of packets that may be sealed under one key. Any id other than ChaCha20-Poly1305, unknown
// ones included, gets the smaller 2^23, which is 8388608 packets.
uint64_t kvr_aead_confidentiality_limit(uint32_t cipher_id) {
    return cipher_id == KVR_TLS_CIPHER_CHACHA20_POLY1305_SHA256 ? uint64_t{1} << 62 : uint64_t{1} << 23;
}

kvr_crypto_t *kvr_crypto_create(uint32_t cipher_id, kvr_log_t *log) {
    const suite_t *suite = nullptr;
    for (const suite_t &s : kSuites) {
        if (s.id == cipher_id) {
            suite = &s;
        }
    }
    if (suite == nullptr) {
        // The text is kept as it always was: a bare "%u" is a modifier
        // without a conversion, so it consumes no argument.
        kvr_log(log, KVR_LOG_ERROR, "|not supoort cipher_id|%u|");
        return nullptr;
    }
    // Zeroed memory is the empty state of each key slot, so kvr_crypto_destroy works on an object
    // that never received keys.
    auto *c = static_cast<kvr_crypto_t *>(kvr_calloc(1, sizeof(kvr_crypto_t)));
    if (c == nullptr) {
        return nullptr;
    }
    suite->aead(&c->pp_aead);
    suite->hp(&c->hp_cipher);
    suite->md(&c->md);
    c->log = log;
    // The phase starts at 0 and is only read by the other functions here. The caller flips it
    // between 0 and 1.
    c->key_phase = 0;
    c->cipher_id = cipher_id;
    return c;
}

// Accepts null. Both phases and both directions are freed, whichever of them were filled, since
// freeing an empty slot does nothing to its vectors.
void kvr_crypto_destroy(kvr_crypto_t *crypto) {
    if (crypto == nullptr) {
        return;
    }
    for (uint32_t phase = 0; phase < 2; phase++) {
        km_free(&crypto->keys.rx_ckm[phase]);
        km_free(&crypto->keys.tx_ckm[phase]);
    }
    kvr_vec_free(&crypto->keys.rx_hp);
    kvr_vec_free(&crypto->keys.tx_hp);
    kvr_hp_ctx_free(crypto->keys.rx_hp_ctx);
    kvr_hp_ctx_free(crypto->keys.tx_hp_ctx);
    kvr_free(crypto);
}

// Builds the TLS 1.3 HkdfLabel structure and expands the secret with it. For a 16-byte key with
// label "quic key" the info is 00 10, 0e, "tls13 quic key", 00: output length, label length 14
// with prefix, the label, and an empty context, 18 bytes in all.
kvr_int_t kvr_hkdf_expand_label(uint8_t *dest, size_t destlen, const uint8_t *secret, size_t secretlen,
                                const uint8_t *label, size_t labellen, const kvr_digest_t *md) {
    static constexpr char kPrefix[] = "tls13 ";
    constexpr size_t prefix_len = sizeof(kPrefix) - 1;
    // Sized for the largest case: two length bytes, one label-length byte, 255 label bytes and the
    // zero context length.
    uint8_t info[2 + 1 + 255 + 1];
    // Both lengths must fit their fields, 16 bits for the output and 8 bits for the prefixed
    // label. With the 6-byte prefix a label may have at most 249 bytes.
    if (destlen > 0xffff || labellen > 255 - prefix_len) {
        return -KVR_TLS_DERIVE_KEY_ERROR;
    }
    kvr_writer w(info, sizeof(info));
    const bool ok = w.u16(destlen) && w.u8(prefix_len + labellen) && w.bytes(kPrefix, prefix_len) &&
                    w.bytes(label, labellen) && w.u8(0);
    if (!ok) {
        return -KVR_TLS_DERIVE_KEY_ERROR;
    }
    return kvr_hkdf_expand(dest, destlen, secret, secretlen, info, w.written(), md);
}

const uint8_t *kvr_crypto_initial_salt(kvr_proto_version_t version, size_t *salt_len) {
    *salt_len = sizeof(kSaltV1);
    // All three salts have the same length, so salt_len holds for each branch. An unlisted version
    // does not fail; it gets kSaltNone.
    switch (version) {
        case KVR_VERSION_V1:
            return kSaltV1;
        case KVR_IDRAFT_VER_29:
            return kSaltDraft29;
        default:
            return kSaltNone;
    }
}

kvr_int_t kvr_crypto_derive_initial_secret(uint8_t *client_secret, size_t client_secret_len, uint8_t *server_secret,
                                           size_t server_secret_len, const kvr_cid_t *odcid, const uint8_t *salt,
                                           size_t salt_len) {
    kvr_digest_t md;
    // Initial secrets use SHA-256 whatever suite is negotiated later, because they are needed
    // before there is any negotiation.
    kvr_digest_init_sha256(&md);
    secret_buf<KVR_MAX_SECRET_LEN> initial;
    // Clamped to the buffer, so a bad cid_len cannot make the extraction read past the connection
    // ID.
    const size_t cid_len = std::min<size_t>(odcid->cid_len, sizeof(odcid->cid_buf));
    kvr_int_t ret = kvr_hkdf_extract(initial.b, sizeof(initial.b), odcid->cid_buf, cid_len, salt, salt_len, &md);
    if (ret != 0) {
        return ret;
    }
    // Both directions expand from the same initial secret and differ only in the label. Only the
    // first md.len bytes are the extracted secret; the buffer is larger.
    ret = kvr_hkdf_expand_label(client_secret, client_secret_len, initial.b, md.len, KVR_LABEL("client in"), &md);
    if (ret != 0) {
        return ret;
    }
    return kvr_hkdf_expand_label(server_secret, server_secret_len, initial.b, md.len, KVR_LABEL("server in"), &md);
}

// Installs one direction of the current key phase, so it has to be called once for reading and
// once for writing. The secret itself is not kept; later key updates also need
// kvr_crypto_save_application_traffic_secret_0.
kvr_int_t kvr_crypto_derive_keys(kvr_crypto_t *crypto, const uint8_t *secret, size_t secret_len,
                                 kvr_key_type_t key_type) {
    if (!valid_key_type(key_type)) {
        kvr_log(crypto->log, KVR_LOG_ERROR, "|illegal crypto secret type|type:%d|", key_type);
        return -KVR_TLS_INVALID_ARGUMENT;
    }
    const size_t hp_len = crypto->hp_cipher.keylen;
    secret_buf<KVR_MAX_SECRET_LEN> hp;
    const kvr_int_t ret = hp_len > sizeof(hp.b) ? -KVR_TLS_DERIVE_KEY_ERROR
                                                : kvr_hkdf_expand_label(hp.b, hp_len, secret, secret_len,
                                                                        KVR_LABEL("quic hp"), &crypto->md);
    if (ret != 0) {
        kvr_log(crypto->log, KVR_LOG_ERROR, "|kvr_crypto_derive_header_protection_key failed|ret:%d|", ret);
        return -KVR_TLS_DERIVE_KEY_ERROR;
    }
    // Stays null for a suite without header cipher, and that null is later handed to hp_mask as it
    // is.
    kvr_hp_ctx_t *hp_ctx = nullptr;
    if (crypto->hp_cipher.cipher != KVR_HP_CIPHER_NONE) {
        hp_ctx = kvr_hp_ctx_new(&crypto->hp_cipher, hp.b);
        if (hp_ctx == nullptr) {
            return -KVR_TLS_DERIVE_KEY_ERROR;
        }
    }

    kvr_crypto_km_t *km = km_of(crypto, key_type, crypto->key_phase);
    // Until its slot takes it over at the end, hp_ctx is owned here, so each failure from this
    // point on has to free it.
    if (install_km(crypto, km, key_type, secret, secret_len, -KVR_TLS_DERIVE_KEY_ERROR) != 0) {
        kvr_hp_ctx_free(hp_ctx);
        return -KVR_TLS_DERIVE_KEY_ERROR;
    }

    const bool tx = key_type == KVR_KEY_TYPE_TX_WRITE;
    // Header keys exist once per direction, not per phase: a key update replaces packet keys and
    // leaves these alone.
    kvr_vec_t *hp_key = tx ? &crypto->keys.tx_hp : &crypto->keys.rx_hp;
    kvr_hp_ctx_t **hp_slot = tx ? &crypto->keys.tx_hp_ctx : &crypto->keys.rx_hp_ctx;
    if (kvr_vec_assign(hp_key, hp.b, hp_len) != 0) {
        kvr_hp_ctx_free(hp_ctx);
        return -KVR_TLS_DERIVE_KEY_ERROR;
    }
    kvr_hp_ctx_free(*hp_slot);
    *hp_slot = hp_ctx;
    return 0;
}

// Stores the secret in the slot of the current phase, where kvr_crypto_derive_updated_keys looks
// for it. Without it the first key update fails.
kvr_int_t kvr_crypto_save_application_traffic_secret_0(kvr_crypto_t *crypto, const uint8_t *secret, size_t len,
                                                       kvr_key_type_t key_type) {
    if (!valid_key_type(key_type)) {
        kvr_log(crypto->log, KVR_LOG_ERROR, "|illegal crypto secret type|type:%d|", key_type);
        return -KVR_TLS_INVALID_ARGUMENT;
    }
    return kvr_vec_assign(&km_of(crypto, key_type, crypto->key_phase)->secret, secret, len);
}

// Checks the current phase only, and needs packet key, IV and header key together. It does not
// look at the traffic secret, so a ready key does not mean that a key update is possible.
kvr_bool_t kvr_crypto_is_key_ready(const kvr_crypto_t *crypto, kvr_key_type_t key_type) {
    const bool tx = key_type == KVR_KEY_TYPE_TX_WRITE;
    const kvr_crypto_km_t &km = tx ? crypto->keys.tx_ckm[crypto->key_phase] : crypto->keys.rx_ckm[crypto->key_phase];
    const kvr_vec_t &hp = tx ? crypto->keys.tx_hp : crypto->keys.rx_hp;
    return km.key.base != nullptr && km.iv.base != nullptr && hp.base != nullptr ? KVR_TRUE : KVR_FALSE;
}

size_t kvr_crypto_aead_tag_len(const kvr_crypto_t *crypto) { return crypto->pp_aead.taglen; }

namespace {

// The sample starts 4 bytes into the packet number and must lie inside the
// packet.
bool kvr_crypto_check_hp_sample(kvr_log_t *log, size_t left) {
    // Four bytes for the longest packet number, then the sample itself.
    constexpr size_t need = 4 + KVR_HP_SAMPLE_LEN;
    if (left < need) {
        kvr_log(log, KVR_LOG_ERROR, "|illegal pkt, hp sample exceed buffer|left:%uz|need:%uz|", left, need);
        return false;
    }
    return true;
}

// Shared by both directions of header protection. The packet-number length
// is read from the unprotected first byte: before masking when protecting,
// after unmasking when removing. The first byte lies in front of the packet
// number.
kvr_int_t apply_header_protection(kvr_crypto_t *c, kvr_pkt_type_t pkt_type, uint8_t *header, uint8_t *pktno,
                                  uint8_t *end, bool protect) {
    // The caller's direction decides the error for a missing key or failed mask; malformed
    // pointers and short packets give -KVR_EILLPKT both ways.
    const kvr_int_t fail = protect ? -KVR_EENCRYPT : -KVR_TLS_DECRYPT_DATA_ERROR;
    if (header == nullptr || pktno == nullptr || end == nullptr || pktno < header || end < pktno) {
        return -KVR_EILLPKT;
    }
    kvr_writer front(header, pktno);
    kvr_writer pn_area(pktno, end);
    uint8_t *first = nullptr;
    uint8_t *pn = nullptr;
    uint8_t *sample = nullptr;
    // Fails when pktno equals header, since there would be no first byte to mask.
    if (!front.reserve(first, 1)) {
        return -KVR_EILLPKT;
    }
    // The sample is taken at pktno + 4 whatever the real packet-number length is, because the
    // receiver does not know that length until the mask is applied. Reserving 4 bytes first places
    // the sample there.
    if (!kvr_crypto_check_hp_sample(c->log, pn_area.room()) || !pn_area.reserve(pn, 4) ||
        !pn_area.reserve(sample, KVR_HP_SAMPLE_LEN)) {
        return -KVR_EILLPKT;
    }
    const kvr_hp_ctx_t *ctx = protect ? c->keys.tx_hp_ctx : c->keys.rx_hp_ctx;
    const kvr_vec_t &hp_key = protect ? c->keys.tx_hp : c->keys.rx_hp;
    // Readiness is judged by the key bytes and not by the context, which is legitimately null for
    // a suite without header cipher.
    if (hp_key.base == nullptr) {
        if (protect) {
            kvr_log(c->log, KVR_LOG_ERROR, "|hp encrypt key NULL|");
        } else {
            kvr_log(c->log, KVR_LOG_ERROR, "|hp rx key NULL|");
        }
        return fail;
    }

    static constexpr uint8_t kZeros[KVR_HP_MASK_LEN] = {};
    uint8_t mask[KVR_HP_MASK_LEN];
    size_t mask_len = 0;
    const kvr_int_t ret =
        c->hp_cipher.hp_mask(&c->hp_cipher, ctx, mask, sizeof(mask), &mask_len, kZeros, sizeof(kZeros), sample);
    // A short mask is rejected too, as the code below would otherwise XOR uninitialised bytes into
    // the header.
    if (ret != 0 || mask_len < KVR_HP_MASK_LEN) {
        kvr_log(c->log, KVR_LOG_ERROR, "|calculate header protection mask error|ret:%d|nwrite:%z|", ret, mask_len);
        return fail;
    }

    // Long headers keep their form, fixed and type bits (0xf0), short ones
    // their form, fixed and spin bits (0xe0).
    const uint8_t bits = pkt_type == KVR_PTYPE_SHORT_HEADER ? 0x1f : 0x0f;
    // Example for a long header with mask[0] = 0xff: first byte 0xc3 gives length 4 and becomes
    // 0xc3 ^ 0x0f = 0xcc. The receiver turns 0xcc back into 0xc3 and reads 4 again; reading the
    // length before unmasking would give 1.
    size_t pn_len;
    if (protect) {
        pn_len = (*first & 0x03) + 1;
        *first ^= mask[0] & bits;
    } else {
        *first ^= mask[0] & bits;
        pn_len = (*first & 0x03) + 1;
    }
    // mask[0] is spent on the first byte, so the packet number starts at mask[1]. Only the bytes
    // in use are changed, since those after them are already payload.
    for (size_t i = 0; i < pn_len; i++) {
        pn[i] ^= mask[1 + i];
    }
    return 0;
}

}  // namespace

kvr_int_t kvr_crypto_encrypt_header(kvr_crypto_t *crypto, kvr_pkt_type_t pkt_type, uint8_t *header, uint8_t *pktno,
                                    uint8_t *end) {
    return apply_header_protection(crypto, pkt_type, header, pktno, end, true);
}

kvr_int_t kvr_crypto_decrypt_header(kvr_crypto_t *crypto, kvr_pkt_type_t pkt_type, uint8_t *header, uint8_t *pktno,
                                    uint8_t *end) {
    return apply_header_protection(crypto, pkt_type, header, pktno, end, false);
}

// XORs the packet number big-endian into the last 8 bytes of the IV. With a 12-byte IV and packet
// number 0x0102, byte 11 is XORed with 0x02 and byte 10 with 0x01. The IV must have at least 8
// bytes, which iv_len_of ensures for installed keys, and nonce needs room for iv_len bytes.
void kvr_crypto_make_nonce(const uint8_t *iv, size_t iv_len, uint64_t pktno, uint64_t path_id, uint8_t *nonce) {
    std::memcpy(nonce, iv, iv_len);
    for (size_t i = 0; i < 8; i++) {
        nonce[iv_len - 1 - i] ^= static_cast<uint8_t>(pktno >> (8 * i));
    }
    // The low 32 bits of the path id go into bytes 0 to 3 of a 12-byte IV, in front of the packet
    // number. Paths that reuse a packet number under the same key thus get different nonces; path
    // 0 changes nothing.
    if (iv_len >= 12) {
        const auto path = static_cast<uint32_t>(path_id);
        for (size_t i = 0; i < 4; i++) {
            nonce[iv_len - 9 - i] ^= static_cast<uint8_t>(path >> (8 * i));
        }
    }
}

namespace {

// Payload protection of one packet; seal and open differ only in the keys,
// the AEAD direction, the expected length and the failure reported.
kvr_int_t protect_payload(kvr_crypto_t *c, bool seal, uint64_t pktno, uint32_t key_phase, uint64_t path_id,
                          const uint8_t *header, size_t header_len, const uint8_t *payload, size_t payload_len,
                          uint8_t *dst, size_t dst_cap, size_t *dst_len) {
    const kvr_crypto_km_t *slots = seal ? c->keys.tx_ckm : c->keys.rx_ckm;
    // The phase comes from the caller and not from crypto->key_phase, so packets of the other
    // phase can be handled around a key update. Values above 1 count as a missing key.
    const kvr_crypto_km_t *km = key_phase < 2 ? &slots[key_phase] : nullptr;
    // The IV length is checked here because the nonce buffer below has a fixed size.
    if (km == nullptr || km->key.base == nullptr || km->iv.base == nullptr || km->iv.len > KVR_MAX_NONCE_LEN ||
        (c->pp_aead.aead != nullptr && km->aead_ctx == nullptr)) {
        if (seal) {
            kvr_log(c->log, KVR_LOG_ERROR, "|pp encrypt key NULL|key_phase:%ui|", key_phase);
        } else {
            kvr_log(c->log, KVR_LOG_ERROR, "|decrypt key NULL|key_phase:%ui|", key_phase);
        }
        return seal ? -KVR_TLS_ENCRYPT_DATA_ERROR : -KVR_TLS_DECRYPT_DATA_ERROR;
    }
    uint8_t nonce[KVR_MAX_NONCE_LEN];
    kvr_crypto_make_nonce(km->iv.base, km->iv.len, pktno, path_id, nonce);
    const kvr_aead_crypt_pt op = seal ? c->pp_aead.encrypt : c->pp_aead.decrypt;
    size_t n = 0;
    const kvr_int_t ret =
        op(&c->pp_aead, km->aead_ctx, dst, dst_cap, &n, payload, payload_len, nonce, km->iv.len, header, header_len);
    const size_t tag = c->pp_aead.taglen;
    // Sealing must add exactly one tag: with a 16-byte tag, 100 payload bytes have to become 116.
    if (seal && (ret != 0 || n != payload_len + tag)) {
        kvr_log(c->log, KVR_LOG_ERROR, "|encrypt packet error|ret:%d|nwrite:%z|", ret, n);
        return -KVR_TLS_ENCRYPT_DATA_ERROR;
    }
    // The test of payload_len against the tag comes first so that the subtraction cannot wrap: 10
    // bytes with a 16-byte tag would otherwise yield a huge expected length. On failure dst_len is
    // left unset.
    if (!seal && (ret != 0 || payload_len < tag || n != payload_len - tag)) {
        kvr_log(c->log, KVR_LOG_INFO, "|decrypt payload error|ret:%d|write:%z|", ret, n);
        return -KVR_TLS_DECRYPT_DATA_ERROR;
    }
    *dst_len = n;
    return 0;
}

}  // namespace

kvr_int_t kvr_crypto_encrypt_payload(kvr_crypto_t *crypto, uint64_t pktno, uint32_t key_phase, uint64_t path_id,
                                     const uint8_t *header, size_t header_len, const uint8_t *payload,
                                     size_t payload_len, uint8_t *dst, size_t dst_cap, size_t *dst_len) {
    return protect_payload(crypto, true, pktno, key_phase, path_id, header, header_len, payload, payload_len, dst,
                           dst_cap, dst_len);
}

kvr_int_t kvr_crypto_decrypt_payload(kvr_crypto_t *crypto, uint64_t pktno, uint32_t key_phase, uint64_t path_id,
                                     const uint8_t *header, size_t header_len, const uint8_t *payload,
                                     size_t payload_len, uint8_t *dst, size_t dst_cap, size_t *dst_len) {
    return protect_payload(crypto, false, pktno, key_phase, path_id, header, header_len, payload, payload_len, dst,
                           dst_cap, dst_len);
}

// Prepares the next phase for one direction while the current keys stay in use. It does not flip
// key_phase, so calling it again before the flip derives the same keys once more.
kvr_int_t kvr_crypto_derive_updated_keys(kvr_crypto_t *crypto, kvr_key_type_t key_type) {
    if (!valid_key_type(key_type)) {
        kvr_log(crypto->log, KVR_LOG_ERROR, "|illegal crypto secret type|type:%d|", key_type);
        return -KVR_TLS_INVALID_ARGUMENT;
    }
    const kvr_crypto_km_t *cur = km_of(crypto, key_type, crypto->key_phase);
    kvr_crypto_km_t *next = km_of(crypto, key_type, crypto->key_phase ^ 1);
    const size_t len = cur->secret.len;
    // Needs a secret saved for the current phase, and one that fits the stack buffer.
    if (cur->secret.base == nullptr || len > KVR_MAX_SECRET_LEN) {
        return -KVR_TLS_UPDATE_KEY_ERROR;
    }
    secret_buf<KVR_MAX_SECRET_LEN> secret;
    if (kvr_hkdf_expand_label(secret.b, len, cur->secret.base, len, KVR_LABEL("quic ku"), &crypto->md) != 0) {
        return -KVR_TLS_UPDATE_KEY_ERROR;
    }
    // The new secret is stored with the new keys so that the following update can continue the
    // chain from it; install_km does not do that.
    if (install_km(crypto, next, key_type, secret.b, len, -KVR_TLS_UPDATE_KEY_ERROR) != 0 ||
        kvr_vec_assign(&next->secret, secret.b, len) != 0) {
        return -KVR_TLS_UPDATE_KEY_ERROR;
    }
    return 0;
}

// Frees whatever lies in the phase that is not current, in both directions. It must therefore run
// after key_phase was flipped; before the flip it would destroy freshly derived keys.
void kvr_crypto_discard_old_keys(kvr_crypto_t *crypto) {
    const uint32_t old = crypto->key_phase ^ 1;
    km_free(&crypto->keys.rx_ckm[old]);
    km_free(&crypto->keys.tx_ckm[old]);
}

// Seals with the key and nonce passed in and ignores the installed slots, so it works on an object
// that has no keys yet. On failure dst_len is not written.
kvr_int_t kvr_crypto_aead_encrypt(kvr_crypto_t *crypto, const uint8_t *plaintext, size_t len, const uint8_t *key,
                                  size_t keylen, const uint8_t *nonce, size_t noncelen, const uint8_t *ad,
                                  size_t adlen, uint8_t *dst, size_t dst_cap, size_t *dst_len) {
    size_t n = 0;
    kvr_int_t ret;
    // A suite without a library AEAD goes through its own encrypt function, and key and keylen are
    // not used.
    if (crypto->pp_aead.aead == nullptr) {
        ret = crypto->pp_aead.encrypt(&crypto->pp_aead, nullptr, dst, dst_cap, &n, plaintext, len, nonce, noncelen,
                                      ad, adlen);
    } else {
        ret = kvr_ossl_aead_seal_once(&crypto->pp_aead, key, keylen, dst, dst_cap, &n, plaintext, len, nonce,
                                      noncelen, ad, adlen);
    }
    if (ret != 0) {
        kvr_log(crypto->log, KVR_LOG_ERROR, "|encrypt packet error|ret:%d|nwrite:%z|", ret, n);
        return ret;
    }
    *dst_len = n;
    return 0;
}

kvr_int_t kvr_tls_cal_retry_integrity_tag(kvr_log_t *log, const uint8_t *pseudo_packet, size_t len, uint8_t *dst,
                                          size_t dst_cap, size_t *dst_len, kvr_proto_version_t version) {
    // Key and nonce are fixed per version; only these two versions have a pair.
    const retry_keys_t *keys = version == KVR_VERSION_V1       ? &kRetryV1
                               : version == KVR_IDRAFT_VER_29 ? &kRetryDraft29
                                                              : nullptr;
    if (keys == nullptr) {
        // Versions without a Retry key: nothing to seal with.
        kvr_log(log, KVR_LOG_ERROR, "|calculate retry integrity tag error|");
        return -KVR_TLS_INVALID_ARGUMENT;
    }
    // A temporary object that supplies the AEAD description; no traffic keys are ever derived for
    // it.
    kvr_crypto_t *crypto = kvr_crypto_create(KVR_TLS_CIPHER_AES_128_GCM_SHA256, log);
    if (crypto == nullptr) {
        kvr_log(log, KVR_LOG_ERROR, "|create retry crypto error|");
        return -KVR_TLS_NOMEM;
    }
    // The plaintext is empty and the pseudo packet is passed as associated data, so the output is
    // just the tag. dst needs room for that tag.
    const kvr_int_t ret = kvr_crypto_aead_encrypt(crypto, nullptr, 0, keys->key, sizeof(keys->key), keys->nonce,
                                                  sizeof(keys->nonce), pseudo_packet, len, dst, dst_cap, dst_len);
    kvr_crypto_destroy(crypto);
    if (ret != 0) {
        kvr_log(log, KVR_LOG_ERROR, "|calculate retry integrity tag error|");
    }
    return ret;
}

// The secret is used directly as the AES-128-GCM key, without derivation. An IV must never repeat
// under the same secret, and dst needs room for the plaintext plus the tag.
kvr_int_t kvr_crypto_token_seal(const uint8_t *secret, size_t secret_len, const uint8_t *iv, size_t iv_len,
                                const uint8_t *plain, size_t plain_len, uint8_t *dst, size_t dst_cap,
                                size_t *dst_len) {
    kvr_pkt_protect_aead_t aead{};
    kvr_aead_init_aes_128_gcm(&aead);
    return kvr_ossl_aead_seal_once(&aead, secret, secret_len, dst, dst_cap, dst_len, plain, plain_len, iv, iv_len,
                                   nullptr, 0);
}

// Counterpart of kvr_crypto_token_seal and needs the same secret and IV. The tag is verified while
// decrypting, so a token that was altered or sealed under another secret gives an error.
kvr_int_t kvr_crypto_token_open(const uint8_t *secret, size_t secret_len, const uint8_t *iv, size_t iv_len,
                                const uint8_t *sealed, size_t sealed_len, uint8_t *dst, size_t dst_cap,
                                size_t *dst_len) {
    kvr_pkt_protect_aead_t aead{};
    kvr_aead_init_aes_128_gcm(&aead);
    // Room for the whole plaintext first: the cipher never writes past dst.
    if (sealed_len < aead.taglen || dst_cap < sealed_len - aead.taglen) {
        return -KVR_TLS_NOBUF;
    }
    return kvr_ossl_aead_open_once(&aead, secret, secret_len, dst, dst_cap, dst_len, sealed, sealed_len, iv, iv_len,
                                   nullptr, 0);
}
