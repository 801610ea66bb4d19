// Per-connection TLS: the TLS 1.3 handshake for QUIC, the four levels'
// packet protection, resumption, early data, certificate verification and
// selection, and ALPN. Events reach the connection through the callback
// table of the engine's TLS context.
#ifndef KVR_TLS_TLS_H
#define KVR_TLS_TLS_H

#include <cstddef>
#include <cstdint>

#include "src/common/kvr_log.h"
#include "src/tls/kvr_tls_ctx.h"
#include "src/tls/kvr_tls_defs.h"
#include "src/base/kvr_defs.h"

struct ssl_st;
typedef struct kvr_crypto_s kvr_crypto_t;

struct kvr_tls_s {
    kvr_tls_ctx_t *ctx;
    struct ssl_st *ssl;
    const uint8_t *peer_tp;  // owned by the TLS library
    kvr_tls_type_t type;
    uint8_t cert_verify_flag;
    kvr_bool_t no_crypto;
    kvr_crypto_t *crypto[KVR_ENC_LEV_MAX];
    kvr_log_t *log;
    kvr_tls_callbacks_t *cbs;
    void *user_data;
    kvr_bool_t resumption;
    uint32_t flag;  // kvr_tls_flag_t bits
    kvr_proto_version_t version;
    kvr_bool_t key_update_confirmed;
    uint8_t early_data_tp;
};

// ---- life and handshake ----

kvr_tls_t *kvr_tls_create(kvr_tls_ctx_t *ctx, const kvr_tls_config_t *cfg, kvr_log_t *log, void *user_data);
void kvr_tls_destroy(kvr_tls_t *tls);
// Initial keys for the original DCID; a client then sends its ClientHello.
kvr_int_t kvr_tls_init(kvr_tls_t *tls, kvr_proto_version_t version, const kvr_cid_t *odcid);
// New Initial keys after Retry or a version change.
kvr_int_t kvr_tls_reset_initial(kvr_tls_t *tls, kvr_proto_version_t version, const kvr_cid_t *odcid);
kvr_int_t kvr_tls_process_crypto_data(kvr_tls_t *tls, kvr_encrypt_level_t level, const uint8_t *data,
                                      size_t len);
kvr_int_t kvr_tls_do_handshake(kvr_tls_t *tls);
kvr_int_t kvr_tls_update_tp(kvr_tls_t *tls, const uint8_t *tp, size_t len);

// ---- queries ----

struct ssl_st *kvr_tls_get_ssl(kvr_tls_t *tls);
void kvr_tls_get_selected_alpn(kvr_tls_t *tls, const char **out_alpn, size_t *out_len);
kvr_encrypt_level_t kvr_tls_get_read_level(kvr_tls_t *tls);
kvr_bool_t kvr_tls_is_key_ready(kvr_tls_t *tls, kvr_encrypt_level_t level, kvr_key_type_t key_type);
kvr_tls_early_data_accept_t kvr_tls_is_early_data_accepted(kvr_tls_t *tls);
kvr_bool_t kvr_tls_is_ready_to_send_early_data(kvr_tls_t *tls);
kvr_int_t kvr_tls_aead_tag_len(kvr_tls_t *tls, kvr_encrypt_level_t level);
uint32_t kvr_tls_get_1rtt_cipher_id(kvr_tls_t *tls);
// 0-RTT and 1-RTT crypto created from now on uses null protection.
void kvr_tls_set_no_crypto(kvr_tls_t *tls);

// ---- packet protection by level ----

kvr_int_t kvr_tls_derive_and_install_initial_keys(kvr_tls_t *tls, const kvr_cid_t *odcid);
kvr_int_t kvr_tls_encrypt_header(kvr_tls_t *tls, kvr_encrypt_level_t level, kvr_pkt_type_t pkt_type,
                                 uint8_t *header, uint8_t *pktno, uint8_t *end);
kvr_int_t kvr_tls_decrypt_header(kvr_tls_t *tls, kvr_encrypt_level_t level, kvr_pkt_type_t pkt_type,
                                 uint8_t *header, uint8_t *pktno, uint8_t *end);
// At the 1-RTT level the key phase is bit 0x04 of header[0] (already
// unprotected); other levels use phase 0.
kvr_int_t kvr_tls_encrypt_payload(kvr_tls_t *tls, kvr_encrypt_level_t level, uint64_t pktno, uint64_t path_id,
                                  const uint8_t *header, size_t header_len, const uint8_t *payload,
                                  size_t payload_len, uint8_t *dst, size_t dst_cap, size_t *dst_len);
kvr_int_t kvr_tls_decrypt_payload(kvr_tls_t *tls, kvr_encrypt_level_t level, uint64_t pktno, uint64_t path_id,
                                  const uint8_t *header, size_t header_len, const uint8_t *payload,
                                  size_t payload_len, uint8_t *dst, size_t dst_cap, size_t *dst_len);
kvr_int_t kvr_tls_update_1rtt_keys(kvr_tls_t *tls, kvr_key_type_t key_type);
void kvr_tls_set_1rtt_key_phase(kvr_tls_t *tls, uint32_t key_phase);
void kvr_tls_discard_old_1rtt_keys(kvr_tls_t *tls);
kvr_bool_t kvr_tls_is_key_update_confirmed(kvr_tls_t *tls);

// ---- events from the TLS library (backend only) ----

// A secret for one level and direction with the TLS cipher-suite id it is
// for. 0, or non-zero to fail the handshake.
kvr_int_t kvr_tls_on_secret(kvr_tls_t *tls, kvr_encrypt_level_t level, uint32_t cipher_id,
                            kvr_key_type_t key_type, const uint8_t *secret, size_t secret_len);
kvr_int_t kvr_tls_on_handshake_data(kvr_tls_t *tls, kvr_encrypt_level_t level, const uint8_t *data, size_t len);
void kvr_tls_on_alert(kvr_tls_t *tls, kvr_encrypt_level_t level, uint8_t alert);

#endif
