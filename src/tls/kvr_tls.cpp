/*
 * Joins one connection's TLS handshake to its packet protection, holding a crypto object for each
 * encryption level in `tls->crypto`. Initial keys come from the version and a connection ID; keys
 * of later levels are installed as the TLS library reports secrets through `kvr_tls_on_secret`.
 * Incoming CRYPTO bytes go to the library, which then advances the handshake or, once that is
 * complete, handles post-handshake messages. The packet functions pick the level's object and
 * leave the cipher work to `kvr_crypto`. Flags in `tls->flag` keep one-time events from repeating,
 * and results reach the connection through the context's callbacks.
 */
#include "src/tls/kvr_tls.h"

#include <kavri/kavri_errno.h>

#include <cstring>

#include "src/common/kvr_malloc.h"
#include "src/tls/boringssl/kvr_ssl.h"
#include "src/tls/kvr_crypto.h"

namespace {

constexpr uint8_t kvr_tls_alert_illegal_parameter = 47;

// Indexed by the numeric value of `kvr_tls_group_type_t`, so the entries must stay in the order of
// the enumerators.
constexpr const char *kvr_tls_groups_table[] = {
    nullptr,                     // KVR_TLS_GROUP_DEFAULT: the context's list
    "P-256:X25519:P-384:P-521",  // KVR_TLS_GROUP_P256_FIRST
    "X25519:P-256:P-384:P-521",  // KVR_TLS_GROUP_X25519_FIRST
    "P-384:X25519:P-256:P-521",  // KVR_TLS_GROUP_P384_FIRST
    "P-521:P-384:X25519:P-256",  // KVR_TLS_GROUP_P521_FIRST
};

// NULL covers three cases alike: no connection, a level outside the array, and a level whose
// crypto has not been created yet. It logs nothing, so it suits queries where a missing level is
// normal.
kvr_crypto_t *level_crypto(kvr_tls_t *tls, kvr_encrypt_level_t level) {
    if (tls == nullptr || level < KVR_ENC_LEV_INIT || level >= KVR_ENC_LEV_MAX) {
        return nullptr;
    }
    return tls->crypto[level];
}

// For callers that cannot go on without the level; they turn the NULL into
// `-KVR_TLS_INVALID_STATE`.
kvr_crypto_t *crypto_or_log(kvr_tls_t *tls, kvr_encrypt_level_t level) {
    kvr_crypto_t *crypto = level_crypto(tls, level);
    if (crypto == nullptr) {
        kvr_log(tls->log, KVR_LOG_ERROR, "|crypto not initialized|level:%d|", level);
    }
    return crypto;
}

// The peer's transport parameters reach the connection exactly once: a
// server knows them from the ClientHello before any secret, a client from
// EncryptedExtensions before its 1-RTT secrets.
void deliver_peer_tp(kvr_tls_t *tls, kvr_encrypt_level_t level) {
    if ((tls->flag & KVR_TLS_FLAG_TRANSPORT_PARAM_RCVD) != 0) {
        return;
    }
    const uint8_t *tp = nullptr;
    size_t len = 0;
    kvr_ssl_get_peer_transport_params(tls->ssl, &tp, &len);
    // Leaving the flag clear here lets a later secret try again. At 1-RTT, or on a server, an
    // empty result is final and is delivered with length 0, so the connection still gets its one
    // callback.
    if (len == 0 && tls->type == KVR_TLS_TYPE_CLIENT && level != KVR_ENC_LEV_1RTT) {
        return;  // EncryptedExtensions not read yet
    }
    // Only the pointer is kept, not a copy of the bytes.
    tls->peer_tp = tp;
    // Set before the callback runs, so a nested call cannot deliver the parameters twice.
    tls->flag |= KVR_TLS_FLAG_TRANSPORT_PARAM_RCVD;
    if (tls->cbs->tp_cb != nullptr) {
        tls->cbs->tp_cb(tp, len, tls->user_data);
    }
}

}  // namespace

const char *kvr_tls_groups_of(kvr_tls_group_type_t type) {
    const auto i = static_cast<size_t>(type);
    // The cast turns a negative value into a huge index, so this one comparison rejects both ends
    // of the range. An unknown type gives the same nullptr as the default entry.
    return i < sizeof(kvr_tls_groups_table) / sizeof(kvr_tls_groups_table[0]) ? kvr_tls_groups_table[i] : nullptr;
}

// The zeroed allocation matters: each crypto slot starts as NULL, which later code reads as "not
// created", and no event flag is set. Returns NULL if the allocation or the library object fails,
// after releasing what was built.
kvr_tls_t *kvr_tls_create(kvr_tls_ctx_t *ctx, const kvr_tls_config_t *cfg, kvr_log_t *log, void *user_data) {
    auto *tls = static_cast<kvr_tls_t *>(kvr_calloc(1, sizeof(kvr_tls_t)));
    if (tls == nullptr) {
        return nullptr;
    }
    tls->ctx = ctx;
    tls->type = ctx->type;
    tls->cert_verify_flag = cfg->cert_verify_flag;
    tls->no_crypto = cfg->no_crypto_flag != 0 ? KVR_TRUE : KVR_FALSE;
    tls->log = log;
    // Points into the context rather than copying, so the context must outlive each connection
    // made from it.
    tls->cbs = &ctx->tls_cbs;
    tls->user_data = user_data;
    // No key update is outstanding at the start, so nothing waits for confirmation.
    tls->key_update_confirmed = KVR_TRUE;
    if (kvr_tls_create_ssl(tls, cfg) != 0) {
        kvr_tls_destroy(tls);
        return nullptr;
    }
    return tls;
}

void kvr_tls_destroy(kvr_tls_t *tls) {
    if (tls == nullptr) {
        return;
    }
    kvr_ssl_free(tls->ssl);
    // Levels the handshake never reached are still NULL, which `kvr_crypto_destroy` ignores.
    for (kvr_crypto_t *&crypto : tls->crypto) {
        kvr_crypto_destroy(crypto);
        crypto = nullptr;
    }
    kvr_free(tls);
}

// Sets up Initial protection for either role. A client then starts the handshake at once, while a
// server returns and waits for the ClientHello to arrive through `kvr_tls_process_crypto_data`.
kvr_int_t kvr_tls_init(kvr_tls_t *tls, kvr_proto_version_t version, const kvr_cid_t *odcid) {
    tls->version = version;
    // Must precede the handshake below, because the client's first message already carries the
    // transport parameters under the chosen extension codepoint. Every version other than V1
    // selects the legacy one.
    kvr_ssl_use_legacy_codepoint(tls->ssl, version != KVR_VERSION_V1);
    if (tls->crypto[KVR_ENC_LEV_INIT] == nullptr) {
        tls->crypto[KVR_ENC_LEV_INIT] = kvr_crypto_create(KVR_TLS_CIPHER_AES_128_GCM_SHA256, tls->log);
        if (tls->crypto[KVR_ENC_LEV_INIT] == nullptr) {
            kvr_log(tls->log, KVR_LOG_ERROR, "|create init level crypto error|");
            return -KVR_TLS_NOMEM;
        }
    }
    kvr_int_t ret = kvr_tls_derive_and_install_initial_keys(tls, odcid);
    if (ret != 0) {
        kvr_log(tls->log, KVR_LOG_ERROR, "|derive initial keys error|ret:%d", ret);
        return ret;
    }
    if (tls->type == KVR_TLS_TYPE_CLIENT) {
        ret = kvr_tls_do_handshake(tls);
    }
    return ret;
}

// Replaces the Initial keys when the version or the connection ID they derive from changes. The
// handshake is not restarted, and `kvr_tls_init` must have created the Initial crypto first.
kvr_int_t kvr_tls_reset_initial(kvr_tls_t *tls, kvr_proto_version_t version, const kvr_cid_t *odcid) {
    if (tls->crypto[KVR_ENC_LEV_INIT] == nullptr) {
        kvr_log(tls->log, KVR_LOG_ERROR, "|tls instance is not inited");
        return -KVR_TLS_INVALID_STATE;
    }
    // Has to be stored before the derivation, which picks the salt from `tls->version`.
    tls->version = version;
    return kvr_tls_derive_and_install_initial_keys(tls, odcid);
}

kvr_int_t kvr_tls_process_crypto_data(kvr_tls_t *tls, kvr_encrypt_level_t level, const uint8_t *data,
                                      size_t len) {
    kvr_log(tls->log, KVR_LOG_DEBUG, "|kvr_tls_process_crypto_data|level:%d|%zu|", level, len);
    kvr_int_t ret = kvr_ssl_provide_quic_data(tls->ssl, level, data, len, tls->log);
    if (ret != 0) {
        return ret;
    }
    // Until completion, new bytes can only advance the handshake; afterwards they are messages
    // such as session tickets. Any handshake error is reported as the single code
    // `-KVR_TLS_DO_HANDSHAKE_ERROR`.
    if ((tls->flag & KVR_TLS_FLAG_HSK_COMPLETED) == 0) {
        if (kvr_tls_do_handshake(tls) != 0) {
            kvr_log(tls->log, KVR_LOG_ERROR, "|kvr_do_handshake failed |");
            return -KVR_TLS_DO_HANDSHAKE_ERROR;
        }
        return 0;
    }
    ret = kvr_ssl_process_post_handshake(tls->ssl, tls->log);
    // Cleared on failure too. `kvr_tls_on_alert` reads this flag to tie an alert to a ticket, so a
    // leftover value would misclassify an alert raised by a later message.
    tls->flag &= ~static_cast<uint32_t>(KVR_TLS_FLAG_RECV_NST);
    return ret;
}

kvr_int_t kvr_tls_do_handshake(kvr_tls_t *tls) {
    const kvr_ssl_handshake_res_t res = kvr_ssl_do_handshake(tls->ssl, tls->log);
    kvr_log(tls->log, KVR_LOG_DEBUG, "|TLS handshake|ret:%d|", res);
    switch (res) {
    // Needing more data from the peer is normal progress, so callers see success and must not take
    // 0 to mean the handshake is complete.
    case KVR_SSL_HSK_RES_WAIT:
        return 0;
    case KVR_SSL_HSK_RES_FIN:
        // The library may report completion again on a later call; the flag limits the callback to
        // the first time.
        if ((tls->flag & KVR_TLS_FLAG_HSK_COMPLETED) == 0) {
            tls->flag |= KVR_TLS_FLAG_HSK_COMPLETED;
            if (tls->cbs->hsk_completed_cb != nullptr) {
                tls->cbs->hsk_completed_cb(tls->user_data);
            }
        }
        return 0;
    case KVR_SSL_HSK_RES_FAIL:
    default: {
        char err[256];
        kvr_log(tls->log, KVR_LOG_ERROR, "|TLS handshake error:%s|", kvr_ssl_error_string(err, sizeof(err)));
        return -KVR_TLS_INTERNAL;
    }
    }
}

kvr_int_t kvr_tls_update_tp(kvr_tls_t *tls, const uint8_t *tp, size_t len) {
    return kvr_ssl_set_transport_params(tls->ssl, tp, len, tls->log);
}

// ---- queries ----

struct ssl_st *kvr_tls_get_ssl(kvr_tls_t *tls) { return tls != nullptr ? tls->ssl : nullptr; }

void kvr_tls_get_selected_alpn(kvr_tls_t *tls, const char **out_alpn, size_t *out_len) {
    kvr_ssl_get_selected_alpn(tls->ssl, out_alpn, out_len);
}

kvr_encrypt_level_t kvr_tls_get_read_level(kvr_tls_t *tls) { return kvr_ssl_get_read_level(tls->ssl); }

kvr_bool_t kvr_tls_is_key_ready(kvr_tls_t *tls, kvr_encrypt_level_t level, kvr_key_type_t key_type) {
    const kvr_crypto_t *crypto = level_crypto(tls, level);
    return crypto != nullptr && kvr_crypto_is_key_ready(crypto, key_type) ? KVR_TRUE : KVR_FALSE;
}

kvr_tls_early_data_accept_t kvr_tls_is_early_data_accepted(kvr_tls_t *tls) {
    // Only a client can get `KVR_TLS_NO_EARLY_DATA`, when it did not resume a session. A server
    // sees just accept or reject.
    if (tls->type == KVR_TLS_TYPE_CLIENT && !tls->resumption) {
        return KVR_TLS_NO_EARLY_DATA;
    }
    return kvr_ssl_is_early_data_accepted(tls->ssl) ? KVR_TLS_EARLY_DATA_ACCEPT : KVR_TLS_EARLY_DATA_REJECT;
}

kvr_bool_t kvr_tls_is_ready_to_send_early_data(kvr_tls_t *tls) {
    // Resumption alone is not enough: the 0-RTT write keys exist only after the library has handed
    // over that level's secret.
    return tls->resumption && kvr_tls_is_key_ready(tls, KVR_ENC_LEV_0RTT, KVR_KEY_TYPE_TX_WRITE) ? KVR_TRUE
                                                                                                : KVR_FALSE;
}

// The result is a tag length or a negative error, so check the sign before using it as a size.
kvr_int_t kvr_tls_aead_tag_len(kvr_tls_t *tls, kvr_encrypt_level_t level) {
    const kvr_crypto_t *crypto = crypto_or_log(tls, level);
    if (crypto == nullptr) {
        return -KVR_TLS_INVALID_STATE;
    }
    return static_cast<kvr_int_t>(kvr_crypto_aead_tag_len(crypto));
}

uint32_t kvr_tls_get_1rtt_cipher_id(kvr_tls_t *tls) {
    const kvr_crypto_t *crypto = level_crypto(tls, KVR_ENC_LEV_1RTT);
    // 0 is also the id of null protection, so it does not by itself prove that the 1-RTT level is
    // missing.
    return crypto != nullptr ? crypto->cipher_id : 0;
}

// Affects only 0-RTT and 1-RTT crypto created afterwards, since `kvr_tls_on_secret` reads the flag
// when it creates a level. Existing levels keep their cipher.
void kvr_tls_set_no_crypto(kvr_tls_t *tls) { tls->no_crypto = KVR_TRUE; }

// ---- packet protection ----

kvr_int_t kvr_tls_derive_and_install_initial_keys(kvr_tls_t *tls, const kvr_cid_t *odcid) {
    kvr_crypto_t *crypto = tls->crypto[KVR_ENC_LEV_INIT];
    if (crypto == nullptr) {
        return -KVR_TLS_INVALID_STATE;
    }
    size_t salt_len = 0;
    const uint8_t *salt = kvr_crypto_initial_salt(tls->version, &salt_len);
    uint8_t client_secret[32];
    uint8_t server_secret[32];
    kvr_int_t ret = kvr_crypto_derive_initial_secret(client_secret, sizeof(client_secret), server_secret,
                                                     sizeof(server_secret), odcid, salt, salt_len);
    if (ret != 0) {
        kvr_log(tls->log, KVR_LOG_ERROR, "|derive initial secret error|ret:%d", ret);
        return ret;
    }
    // Each side writes with its own secret and reads with the peer's. On a server, the write keys
    // come from `server_secret` and the read keys from `client_secret`.
    const bool client = tls->type == KVR_TLS_TYPE_CLIENT;
    const uint8_t *write_secret = client ? client_secret : server_secret;
    const uint8_t *read_secret = client ? server_secret : client_secret;
    ret = kvr_crypto_derive_keys(crypto, write_secret, 32, KVR_KEY_TYPE_TX_WRITE);
    if (ret != 0) {
        if (client) {
            kvr_log(tls->log, KVR_LOG_ERROR, "|client install initial write key error");
        } else {
            kvr_log(tls->log, KVR_LOG_ERROR, "|server install initial write key error");
        }
    } else {
        // Reached only when the write keys were installed. A failure in either direction falls
        // through rather than returning, so the secrets are still wiped below.
        ret = kvr_crypto_derive_keys(crypto, read_secret, 32, KVR_KEY_TYPE_RX_READ);
        if (ret != 0) {
            kvr_log(tls->log, KVR_LOG_ERROR, "|client install initial read key error");
        }
    }
    // A plain memset of dying locals is dropped by the optimiser.
    kvr_crypto_cleanse(client_secret, sizeof(client_secret));
    kvr_crypto_cleanse(server_secret, sizeof(server_secret));
    return ret;
}

// Call after `kvr_tls_encrypt_payload`: the mask is sampled from the ciphertext, and the payload
// is authenticated against the unmasked header.
kvr_int_t kvr_tls_encrypt_header(kvr_tls_t *tls, kvr_encrypt_level_t level, kvr_pkt_type_t pkt_type,
                                 uint8_t *header, uint8_t *pktno, uint8_t *end) {
    kvr_crypto_t *crypto = crypto_or_log(tls, level);
    if (crypto == nullptr) {
        return -KVR_TLS_INVALID_STATE;
    }
    return kvr_crypto_encrypt_header(crypto, pkt_type, header, pktno, end);
}

// On receipt this comes before `kvr_tls_decrypt_payload`, which needs the real packet number and
// the unmasked key-phase bit.
kvr_int_t kvr_tls_decrypt_header(kvr_tls_t *tls, kvr_encrypt_level_t level, kvr_pkt_type_t pkt_type,
                                 uint8_t *header, uint8_t *pktno, uint8_t *end) {
    kvr_crypto_t *crypto = crypto_or_log(tls, level);
    if (crypto == nullptr) {
        return -KVR_TLS_INVALID_STATE;
    }
    return kvr_crypto_decrypt_header(crypto, pkt_type, header, pktno, end);
}

namespace {

// The key phase of a packet: the short header's key-phase bit at 1-RTT.
bool key_phase_of(kvr_encrypt_level_t level, const uint8_t *header, size_t header_len, uint32_t *phase) {
    *phase = 0;
    // Other levels have no key update and always use slot 0.
    if (level != KVR_ENC_LEV_1RTT) {
        return true;
    }
    // Without a first byte there is no bit to read. For a first byte of 0x44, masking with 0x04
    // leaves 4 and the shift gives phase 1; 0x40 gives phase 0.
    if (header_len == 0) {
        return false;
    }
    *phase = (header[0] & 0x04) >> 2;
    return true;
}

}  // namespace

// At 1-RTT the slot follows the bit already written in `header`, not `crypto->key_phase`, so the
// caller must set that bit to a phase whose keys are installed.
kvr_int_t kvr_tls_encrypt_payload(kvr_tls_t *tls, kvr_encrypt_level_t level, uint64_t pktno, uint64_t path_id,
                                  const uint8_t *header, size_t header_len, const uint8_t *payload,
                                  size_t payload_len, uint8_t *dst, size_t dst_cap, size_t *dst_len) {
    kvr_crypto_t *crypto = crypto_or_log(tls, level);
    if (crypto == nullptr) {
        return -KVR_TLS_INVALID_STATE;
    }
    uint32_t phase = 0;
    if (!key_phase_of(level, header, header_len, &phase)) {
        return -KVR_TLS_INVALID_ARGUMENT;
    }
    return kvr_crypto_encrypt_payload(crypto, pktno, phase, path_id, header, header_len, payload, payload_len, dst,
                                      dst_cap, dst_len);
}

// Choosing the slot by the packet's own bit lets packets of both phases be opened around a key
// update, for as long as the old keys are kept.
kvr_int_t kvr_tls_decrypt_payload(kvr_tls_t *tls, kvr_encrypt_level_t level, uint64_t pktno, uint64_t path_id,
                                  const uint8_t *header, size_t header_len, const uint8_t *payload,
                                  size_t payload_len, uint8_t *dst, size_t dst_cap, size_t *dst_len) {
    kvr_crypto_t *crypto = crypto_or_log(tls, level);
    if (crypto == nullptr) {
        return -KVR_TLS_INVALID_STATE;
    }
    uint32_t phase = 0;
    if (!key_phase_of(level, header, header_len, &phase)) {
        return -KVR_TLS_INVALID_ARGUMENT;
    }
    return kvr_crypto_decrypt_payload(crypto, pktno, phase, path_id, header, header_len, payload, payload_len, dst,
                                      dst_cap, dst_len);
}

// Fills the slot that is not current and leaves `key_phase` alone. Update both directions before
// calling `kvr_tls_set_1rtt_key_phase`; switching in between would change which slot counts as the
// other one. On failure the confirmation state is unchanged.
kvr_int_t kvr_tls_update_1rtt_keys(kvr_tls_t *tls, kvr_key_type_t key_type) {
    kvr_crypto_t *crypto = level_crypto(tls, KVR_ENC_LEV_1RTT);
    if (crypto == nullptr) {
        kvr_log(tls->log, KVR_LOG_ERROR, "|invalid state|1rtt crypto is null|");
        return -KVR_TLS_UPDATE_KEY_ERROR;
    }
    if (kvr_crypto_derive_updated_keys(crypto, key_type) != 0) {
        kvr_log(tls->log, KVR_LOG_ERROR, "|derive write keys error|");
        return -KVR_TLS_UPDATE_KEY_ERROR;
    }
    // Our own update waits for the peer's confirmation; answering the
    // peer's update confirms it.
    tls->key_update_confirmed = key_type == KVR_KEY_TYPE_TX_WRITE ? KVR_TRUE : KVR_FALSE;
    return 0;
}

void kvr_tls_set_1rtt_key_phase(kvr_tls_t *tls, uint32_t key_phase) {
    kvr_crypto_t *crypto = level_crypto(tls, KVR_ENC_LEV_1RTT);
    if (crypto != nullptr) {
        // The mask keeps the value a valid index into the two key slots; 2, for instance, selects
        // slot 0.
        crypto->key_phase = key_phase & 1;
    }
}

// Frees whichever slot is not current, so call it only after the phase has switched. Between
// derivation and the switch it would free the new keys.
void kvr_tls_discard_old_1rtt_keys(kvr_tls_t *tls) {
    kvr_crypto_t *crypto = level_crypto(tls, KVR_ENC_LEV_1RTT);
    if (crypto != nullptr) {
        kvr_crypto_discard_old_keys(crypto);
    }
}

kvr_bool_t kvr_tls_is_key_update_confirmed(kvr_tls_t *tls) { return tls->key_update_confirmed; }

// ---- events from the TLS library ----

kvr_int_t kvr_tls_on_secret(kvr_tls_t *tls, kvr_encrypt_level_t level, uint32_t cipher_id,
                            kvr_key_type_t key_type, const uint8_t *secret, size_t secret_len) {
    if (level < KVR_ENC_LEV_INIT || level >= KVR_ENC_LEV_MAX) {
        return -KVR_TLS_INVALID_ARGUMENT;
    }
    // Comes before the keys are installed, so the connection knows the peer's limits before it can
    // use this level.
    deliver_peer_tp(tls, level);

    // A reference, so that a newly created object is stored in the connection, which then owns it
    // even if a later step fails.
    kvr_crypto_t *&crypto = tls->crypto[level];
    // The read and write secrets of a level arrive in separate calls; the second reuses the
    // object, and its `cipher_id` is not consulted.
    if (crypto == nullptr) {
        // Disabling encryption touches application data only; Initial and Handshake packets stay
        // protected.
        const bool app_level = level == KVR_ENC_LEV_0RTT || level == KVR_ENC_LEV_1RTT;
        crypto = kvr_crypto_create(tls->no_crypto && app_level ? KVR_TLS_CIPHER_NULL : cipher_id, tls->log);
        if (crypto == nullptr) {
            kvr_log(tls->log, KVR_LOG_ERROR, "|create crypto error");
            return -KVR_TLS_NOMEM;
        }
    }
    const bool read = key_type == KVR_KEY_TYPE_RX_READ;
    kvr_int_t ret = 0;
    // Only 1-RTT keys are ever updated, and the next generation is derived from this saved secret.
    if (level == KVR_ENC_LEV_1RTT) {
        ret = kvr_crypto_save_application_traffic_secret_0(crypto, secret, secret_len, key_type);
    }
    if (ret == 0) {
        ret = kvr_crypto_derive_keys(crypto, secret, secret_len, key_type);
    }
    if (ret != 0) {
        if (read) {
            kvr_log(tls->log, KVR_LOG_ERROR, "|install read key error|level:%d|ret:%d", level, ret);
        } else {
            kvr_log(tls->log, KVR_LOG_ERROR, "|install write key error|level:%d|ret:%d", level, ret);
        }
        return ret;
    }
    return 0;
}

kvr_int_t kvr_tls_on_handshake_data(kvr_tls_t *tls, kvr_encrypt_level_t level, const uint8_t *data, size_t len) {
    // With no callback set, the data is dropped and the call succeeds. Any nonzero callback result
    // becomes `-KVR_TLS_INTERNAL`.
    if (tls->cbs->crypto_data_cb != nullptr && tls->cbs->crypto_data_cb(level, data, len, tls->user_data) != 0) {
        kvr_log(tls->log, KVR_LOG_ERROR, "|crypto_data_cb error|");
        return -KVR_TLS_INTERNAL;
    }
    return 0;
}

// Reports an alert through at most one callback. The ticket case falls back to `error_cb` when no
// `transport_error_cb` is set.
void kvr_tls_on_alert(kvr_tls_t *tls, kvr_encrypt_level_t, uint8_t alert) {
    const kvr_tls_callbacks_t *cbs = tls->cbs;
    // RFC 9001 section 4.6.1: a ticket that does not allow unlimited early
    // data is a protocol violation, not a TLS failure.
    if (tls->type == KVR_TLS_TYPE_CLIENT && (tls->flag & KVR_TLS_FLAG_RECV_NST) != 0 &&
        alert == kvr_tls_alert_illegal_parameter && cbs->transport_error_cb != nullptr) {
        cbs->transport_error_cb(KVR_TLS_TRA_PROTOCOL_VIOLATION, tls->user_data);
        return;
    }
    if (cbs->error_cb != nullptr) {
        cbs->error_cb(alert, tls->user_data);
    }
}
