// Key schedule and packet protection of one encryption level: payload AEAD,
// header protection, key derivation from TLS secrets and key update.
#ifndef KVR_TLS_CRYPTO_H
#define KVR_TLS_CRYPTO_H

#include <kavri/kavri_typedef.h>

#include <cstddef>
#include <cstdint>

#include "src/common/kvr_log.h"
#include "src/tls/kvr_crypto_types.h"
#include "src/tls/kvr_tls_defs.h"
#include "src/base/kvr_defs.h"

// An owned byte buffer (kvr_malloc); wiped when released.
typedef struct kvr_vec_s {
    uint8_t *base;
    size_t len;
} kvr_vec_t;

// Copies data in, reusing the buffer when the length is unchanged. -603 when
// allocation fails (the vector is then empty).
kvr_int_t kvr_vec_assign(kvr_vec_t *vec, const uint8_t *data, size_t len);
void kvr_vec_free(kvr_vec_t *vec);

// Keys of one direction and key phase.
typedef struct kvr_crypto_km_s {
    kvr_vec_t key;
    kvr_vec_t iv;
    kvr_aead_ctx_t *aead_ctx;
    kvr_vec_t secret;
} kvr_crypto_km_t;

typedef struct kvr_crypto_keys_s {
    kvr_crypto_km_t rx_ckm[2];  // by key phase
    kvr_crypto_km_t tx_ckm[2];
    kvr_vec_t rx_hp;  // header keys are shared by both key phases
    kvr_vec_t tx_hp;
    kvr_hp_ctx_t *rx_hp_ctx;
    kvr_hp_ctx_t *tx_hp_ctx;
} kvr_crypto_keys_t;

typedef struct kvr_crypto_s {
    kvr_pkt_protect_aead_t pp_aead;
    kvr_hdr_protect_cipher_t hp_cipher;
    kvr_digest_t md;
    kvr_crypto_keys_t keys;
    kvr_log_t *log;
    uint32_t key_phase;  // 0 or 1: the current slot
    uint32_t cipher_id;
} kvr_crypto_t;

// AEAD usage limits (RFC 9001 section 6.6), by cipher-suite id.
uint64_t kvr_aead_integrity_limit(uint32_t cipher_id);
uint64_t kvr_aead_confidentiality_limit(uint32_t cipher_id);

// Level crypto for a TLS cipher-suite id (KVR_TLS_CIPHER_*, 0 for null
// protection); NULL for an unknown id or on allocation failure.
kvr_crypto_t *kvr_crypto_create(uint32_t cipher_id, kvr_log_t *log);
// Frees every key, IV, secret and context; NULL is ignored.
void kvr_crypto_destroy(kvr_crypto_t *crypto);

// Installs key, IV and header key derived from a TLS secret into the current
// key phase of one direction. -741 on derivation or allocation failure, -700
// for another key type.
kvr_int_t kvr_crypto_derive_keys(kvr_crypto_t *crypto, const uint8_t *secret, size_t secret_len,
                                 kvr_key_type_t key_type);

// The 20-byte Initial salt of a version (twenty zeros for versions that have
// none).
const uint8_t *kvr_crypto_initial_salt(kvr_proto_version_t version, size_t *salt_len);

// Both Initial secrets (32 bytes each) from the original destination CID.
kvr_int_t kvr_crypto_derive_initial_secret(uint8_t *client_secret, size_t client_secret_len, uint8_t *server_secret,
                                           size_t server_secret_len, const kvr_cid_t *odcid, const uint8_t *salt,
                                           size_t salt_len);

// Keeps the current phase's 1-RTT secret for a later key update.
kvr_int_t kvr_crypto_save_application_traffic_secret_0(kvr_crypto_t *crypto, const uint8_t *secret, size_t len,
                                                       kvr_key_type_t key_type);

// The current phase's key and IV and the direction's header key are there.
kvr_bool_t kvr_crypto_is_key_ready(const kvr_crypto_t *crypto, kvr_key_type_t key_type);

size_t kvr_crypto_aead_tag_len(const kvr_crypto_t *crypto);

// Header protection in place. header is the packet's first byte, pktno the
// start of its packet-number field, end the end of the packet buffer.
// -604 for a packet too short to sample, -621 (protect) / -737 (remove).
kvr_int_t kvr_crypto_encrypt_header(kvr_crypto_t *crypto, kvr_pkt_type_t pkt_type, uint8_t *header, uint8_t *pktno,
                                    uint8_t *end);
kvr_int_t kvr_crypto_decrypt_header(kvr_crypto_t *crypto, kvr_pkt_type_t pkt_type, uint8_t *header, uint8_t *pktno,
                                    uint8_t *end);

// Payload protection with the keys of key_phase. The nonce is the IV XOR the
// packet number (and the path ID for paths other than 0). Sealing writes
// payload_len + tag bytes to dst, opening payload_len - tag; dst may equal
// payload (in place).
kvr_int_t kvr_crypto_encrypt_payload(kvr_crypto_t *crypto, uint64_t pktno, uint32_t key_phase, uint64_t path_id,
                                     const uint8_t *header, size_t header_len, const uint8_t *payload,
                                     size_t payload_len, uint8_t *dst, size_t dst_cap, size_t *dst_len);
kvr_int_t kvr_crypto_decrypt_payload(kvr_crypto_t *crypto, uint64_t pktno, uint32_t key_phase, uint64_t path_id,
                                     const uint8_t *header, size_t header_len, const uint8_t *payload,
                                     size_t payload_len, uint8_t *dst, size_t dst_cap, size_t *dst_len);

// The nonce of a packet: IV XOR packet number (last 8 bytes), XOR path ID
// (the 4 bytes before) when the IV is at least 12 bytes long.
void kvr_crypto_make_nonce(const uint8_t *iv, size_t iv_len, uint64_t pktno, uint64_t path_id, uint8_t *nonce);

// Key update: the other phase of one direction from "quic ku"; header keys
// stay. -744 on failure, -700 for another key type.
kvr_int_t kvr_crypto_derive_updated_keys(kvr_crypto_t *crypto, kvr_key_type_t key_type);
// Frees the phase that is not current, both directions.
void kvr_crypto_discard_old_keys(kvr_crypto_t *crypto);

// One AEAD seal with an explicit key and nonce (a context for this call only).
kvr_int_t kvr_crypto_aead_encrypt(kvr_crypto_t *crypto, const uint8_t *plaintext, size_t len, const uint8_t *key,
                                  size_t keylen, const uint8_t *nonce, size_t noncelen, const uint8_t *ad,
                                  size_t adlen, uint8_t *dst, size_t dst_cap, size_t *dst_len);

// HKDF-Expand-Label (RFC 8446 section 7.1) with an empty context.
kvr_int_t kvr_hkdf_expand_label(uint8_t *dest, size_t destlen, const uint8_t *secret, size_t secretlen,
                                const uint8_t *label, size_t labellen, const kvr_digest_t *md);

// The Retry Integrity Tag (RFC 9001 section 5.8) of a Retry pseudo-packet.
kvr_int_t kvr_tls_cal_retry_integrity_tag(kvr_log_t *log, const uint8_t *pseudo_packet, size_t len,
                                          uint8_t *dst, size_t dst_cap, size_t *dst_len,
                                          kvr_proto_version_t version);

// Wipes key material the compiler may not optimise away.
void kvr_crypto_cleanse(void *p, size_t len);

// Random bytes from the TLS library's generator, for IVs; 0 or -1.
kvr_int_t kvr_crypto_random_bytes(uint8_t *buf, size_t len);

// Seals an address-validation token body with AES-128-GCM under a token
// secret, the nonce being the token's random IV. 0, -KVR_TLS_INVALID_ARGUMENT
// when the key is refused, another negative code when sealing fails.
kvr_int_t kvr_crypto_token_seal(const uint8_t *secret, size_t secret_len, const uint8_t *iv, size_t iv_len,
                                const uint8_t *plain, size_t plain_len, uint8_t *dst, size_t dst_cap,
                                size_t *dst_len);

// Opens a sealed token body (ciphertext then 16-byte tag) into dst. 0,
// -KVR_TLS_NOBUF when dst cannot take the plaintext, another negative code
// when the key is refused or the tag does not verify.
kvr_int_t kvr_crypto_token_open(const uint8_t *secret, size_t secret_len, const uint8_t *iv, size_t iv_len,
                                const uint8_t *sealed, size_t sealed_len, uint8_t *dst, size_t dst_cap,
                                size_t *dst_len);

#endif
