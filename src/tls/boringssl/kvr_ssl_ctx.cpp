// The TLS library context of the engine.
#include "src/tls/boringssl/kvr_ssl_internal.h"

#include <kavri/kavri_errno.h>

#include <cstring>
#include <string_view>

#include "src/tls/boringssl/kvr_ssl.h"
#include "src/tls/kvr_tls_ctx.h"

namespace {

// The TLS 1.3 suites the TLS library always offers, in its own order.
constexpr std::string_view kvr_tls13_suites[] = {
    "TLS_AES_128_GCM_SHA256",
    "TLS_AES_256_GCM_SHA384",
    "TLS_CHACHA20_POLY1305_SHA256",
};

// Works because new_tls13_ctx stores the kvr_tls_ctx_t as app data of the SSL_CTX. The pointer is
// borrowed, so the context must outlive each connection whose callbacks come through here.
kvr_tls_ctx_t *ctx_of(SSL *ssl) {
    return static_cast<kvr_tls_ctx_t *>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
}

// RFC 5077-style tickets under the configured key; the layout of the key
// data decides AES-128 or AES-256.
int kvr_ssl_session_ticket_key_cb(SSL *ssl, uint8_t *key_name, uint8_t *iv, EVP_CIPHER_CTX *cipher_ctx,
                                  HMAC_CTX *hmac_ctx, int encrypt) {
    // One callback serves both directions: encrypt is 1 when a ticket is issued and 0 when a
    // client presents one. It only sets up the cipher and HMAC contexts; the TLS library then does
    // the encryption and the MAC check itself.
    kvr_tls_ctx_t *ctx = ctx_of(ssl);
    const kvr_ssl_session_ticket_key_t *key = &ctx->session_ticket_key;
    // Key data of 48 bytes selects AES-128 with a 16-byte HMAC key; any other size selects AES-256
    // with a 32-byte one. Size 0 does not get here, because create_server_ctx installs the
    // callback only for a nonzero size.
    const bool small = key->size == 48;
    const EVP_CIPHER *cipher = small ? EVP_aes_128_cbc() : EVP_aes_256_cbc();
    const size_t hmac_len = small ? 16 : 32;

    if (encrypt == 1) {
        // CBC needs a fresh unpredictable IV for each ticket. The library writes it into the
        // ticket, which is how the decrypt branch gets it back.
        if (RAND_bytes(iv, EVP_CIPHER_iv_length(cipher)) != 1) {
            kvr_log(ctx->log, KVR_LOG_ERROR, "|RAND_bytes() failed|");
            // A negative result makes the library treat ticket creation as a fatal error, unlike
            // the 0 returned in the decrypt branch.
            return -1;
        }
        if (EVP_EncryptInit_ex(cipher_ctx, cipher, nullptr, key->aes_key, iv) != 1) {
            kvr_log(ctx->log, KVR_LOG_ERROR, "|EVP_EncryptInit_ex() failed|");
            return -1;
        }
        if (HMAC_Init_ex(hmac_ctx, key->hmac_key, hmac_len, EVP_sha256(), nullptr) != 1) {
            kvr_log(ctx->log, KVR_LOG_ERROR, "|HMAC_Init_ex() failed|");
            return -1;
        }
        // The name travels in clear inside the ticket and lets the decrypt branch recognise its
        // own key later.
        memcpy(key_name, key->name, sizeof(key->name));
        return 1;
    }

    // A ticket issued under another key ends here. Returning 0 means the ticket is ignored and the
    // connection goes on with a full handshake, so a changed key costs clients a resumption but
    // not the connection.
    if (memcmp(key_name, key->name, sizeof(key->name)) != 0) {
        kvr_log(ctx->log, KVR_LOG_INFO, "|ssl session ticket decrypt, key name not match|");
        return 0;
    }
    if (HMAC_Init_ex(hmac_ctx, key->hmac_key, hmac_len, EVP_sha256(), nullptr) != 1) {
        kvr_log(ctx->log, KVR_LOG_ERROR, "|HMAC_Init_ex() failed|");
        return 0;
    }
    if (EVP_DecryptInit_ex(cipher_ctx, cipher, nullptr, key->aes_key, iv) != 1) {
        kvr_log(ctx->log, KVR_LOG_ERROR, "|EVP_DecryptInit_ex() failed|");
        return 0;
    }
    return 1;
}

// The what argument is a log format with one conversion, filled with the library's error text. The
// caller owns the result; on failure nothing is left allocated.
SSL_CTX *new_tls13_ctx(kvr_tls_ctx_t *ctx, kvr_fmt_string_for<const char *> what) {
    SSL_CTX *ssl_ctx = SSL_CTX_new(TLS_method());
    char err[256];
    if (ssl_ctx == nullptr) {
        kvr_log(ctx->log, KVR_LOG_ERROR, what, kvr_ssl_error_string(err, sizeof(err)));
        return nullptr;
    }
    SSL_CTX_set_app_data(ssl_ctx, ctx);
    // Equal minimum and maximum pin the context to TLS 1.3, the version QUIC is built on.
    if (SSL_CTX_set_min_proto_version(ssl_ctx, TLS1_3_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ssl_ctx, TLS1_3_VERSION) != 1) {
        kvr_log(ctx->log, KVR_LOG_ERROR, what, kvr_ssl_error_string(err, sizeof(err)));
        SSL_CTX_free(ssl_ctx);
        return nullptr;
    }
    return ssl_ctx;
}

// Reads ctx->ssl_ctx, so that field has to be assigned before the call.
kvr_int_t set_groups(kvr_tls_ctx_t *ctx) {
    if (SSL_CTX_set1_curves_list(ctx->ssl_ctx, ctx->cfg.groups) != 1) {
        char err[256];
        kvr_log(ctx->log, KVR_LOG_ERROR, "|SSL_CTX_set1_groups_list failed| error info:%s|",
                kvr_ssl_error_string(err, sizeof(err)));
        return -KVR_TLS_INTERNAL;
    }
    return 0;
}

// When a step after the creation fails, ctx->ssl_ctx stays set, so releasing it is up to the owner
// of ctx.
kvr_int_t create_client_ctx(kvr_tls_ctx_t *ctx) {
    ctx->ssl_ctx = new_tls13_ctx(ctx, "|create client SSL_CTX error|%s");
    if (ctx->ssl_ctx == nullptr) {
        return -KVR_TLS_INTERNAL;
    }
    if (set_groups(ctx) != 0) {
        return -KVR_TLS_INTERNAL;
    }
    // The library keeps no client sessions of its own; each new one is only handed to
    // kvr_ssl_new_session_cb. Without that callback, sessions would be lost and nothing could be
    // resumed.
    SSL_CTX_set_session_cache_mode(ctx->ssl_ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx->ssl_ctx, kvr_ssl_new_session_cb);
    return kvr_ssl_ctx_set_timeout(ctx->ssl_ctx, ctx->cfg.session_timeout);
}

// As in the client case, a failure after the creation leaves ctx->ssl_ctx set for the owner to
// release.
kvr_int_t create_server_ctx(kvr_tls_ctx_t *ctx) {
    ctx->ssl_ctx = new_tls13_ctx(ctx, "|create server SSL_CTX error|%s");
    if (ctx->ssl_ctx == nullptr) {
        return -KVR_TLS_INTERNAL;
    }
    SSL_CTX *ssl_ctx = ctx->ssl_ctx;
    SSL_CTX_set_mode(ssl_ctx, SSL_MODE_RELEASE_BUFFERS);
    if (set_groups(ctx) != 0) {
        return -KVR_TLS_INTERNAL;
    }

    char err[256];
    if (SSL_CTX_use_PrivateKey_file(ssl_ctx, ctx->cfg.private_key_file, SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_certificate_chain_file(ssl_ctx, ctx->cfg.cert_file) != 1) {
        kvr_log(ctx->log, KVR_LOG_ERROR, "|SSL_CTX_use_PrivateKey_file| error info:%s|",
                kvr_ssl_error_string(err, sizeof(err)));
        return -KVR_TLS_INTERNAL;
    }
    // Confirms that the private key belongs to the loaded certificate, so a mismatched pair fails
    // at startup and not in the first handshake. Both files must be loaded before this.
    if (SSL_CTX_check_private_key(ssl_ctx) != 1) {
        kvr_log(ctx->log, KVR_LOG_ERROR, "|SSL_CTX_check_private_key| error info:%s|",
                kvr_ssl_error_string(err, sizeof(err)));
        return -KVR_TLS_INTERNAL;
    }

    // A missing ticket key is not fatal. The library then falls back to ticket keys it generates
    // itself, so tickets do not survive a restart and are not shared between processes.
    if (ctx->session_ticket_key.size != 0) {
        SSL_CTX_set_tlsext_ticket_key_cb(ssl_ctx, kvr_ssl_session_ticket_key_cb);
    } else {
        kvr_log(ctx->log, KVR_LOG_WARN, "|read ssl session ticket key error|");
    }

    // This callback gets no argument and has to find its state through the SSL object, while the
    // ALPN callback below receives ctx directly.
    SSL_CTX_set_cert_cb(ssl_ctx, kvr_ssl_cert_cb, nullptr);
    SSL_CTX_set_default_verify_paths(ssl_ctx);
    SSL_CTX_set_alpn_select_cb(ssl_ctx, kvr_ssl_alpn_select_cb, ctx);
    if (kvr_ssl_ctx_enable_max_early_data(ssl_ctx) != 0) {
        return -KVR_TLS_INTERNAL;
    }
    return kvr_ssl_ctx_set_timeout(ssl_ctx, ctx->cfg.session_timeout);
}

}  // namespace

kvr_int_t kvr_ssl_ctx_create(kvr_tls_ctx_t *ctx) {
    return ctx->type == KVR_TLS_TYPE_CLIENT ? create_client_ctx(ctx) : create_server_ctx(ctx);
}

void kvr_ssl_ctx_free(struct ssl_ctx_st *ssl_ctx) { SSL_CTX_free(ssl_ctx); }

// Needs ctx->ssl_ctx, so it can run only after kvr_ssl_ctx_create has succeeded.
void kvr_ssl_ctx_set_callbacks(kvr_tls_ctx_t *ctx) {
    const kvr_tls_callbacks_t &cbs = ctx->tls_cbs;
    if (cbs.keylog_cb != nullptr) {
        SSL_CTX_set_keylog_callback(ctx->ssl_ctx, kvr_ssl_keylog_cb);
    }
    // A client with only transport_error_cb set still gets the message hook; a server gets it only
    // for msg_cb.
    if (cbs.msg_cb != nullptr || (ctx->type == KVR_TLS_TYPE_CLIENT && cbs.transport_error_cb != nullptr)) {
        SSL_CTX_set_msg_callback(ctx->ssl_ctx, kvr_ssl_msg_cb);
    }
}

kvr_int_t kvr_ssl_ctx_set_timeout(struct ssl_ctx_st *ssl_ctx, uint32_t timeout) {
    if (timeout == 0) {
        timeout = KVR_TLS_DEFAULT_SESSION_TIMEOUT;
    }
    SSL_CTX_set_timeout(ssl_ctx, timeout);
    // TLS 1.3 resumption has its own lifetime (two days by default).
    SSL_CTX_set_session_psk_dhe_timeout(ssl_ctx, timeout);
    return 0;
}

kvr_int_t kvr_ssl_ctx_enable_max_early_data(struct ssl_ctx_st *ssl_ctx) {
    // A QUIC server's tickets always carry max_early_data 0xffffffff.
    SSL_CTX_set_early_data_enabled(ssl_ctx, 1);
    return 0;
}

// Walks the colon-separated list name by name and stops at the first unknown one. Empty names
// count as unknown: "TLS_AES_128_GCM_SHA256:" passes its first name, then fails on the empty rest
// after the colon. The SSL_CTX is not touched.
kvr_int_t kvr_ssl_ctx_set_cipher_suites(struct ssl_ctx_st *, const char *ciphers) {
    std::string_view rest(ciphers != nullptr ? ciphers : "");
    if (rest.empty()) {
        return -KVR_TLS_INTERNAL;
    }
    for (;;) {
        const size_t colon = rest.find(':');
        // With no colon left, npos makes substr take the whole rest, which is the last name.
        const std::string_view name = rest.substr(0, colon);
        bool known = false;
        for (std::string_view suite : kvr_tls13_suites) {
            known = known || name == suite;
        }
        if (!known) {
            return -KVR_TLS_INTERNAL;
        }
        if (colon == std::string_view::npos) {
            return 0;
        }
        rest.remove_prefix(colon + 1);
    }
}

// Returns buf itself, so the text lives only as long as the caller's buffer.
const char *kvr_ssl_error_string(char *buf, size_t cap) {
    const uint32_t e = ERR_get_error();
    if (cap == 0) {
        return "";
    }
    buf[0] = '\0';
    if (e != 0) {
        ERR_error_string_n(e, buf, cap);
    }
    ERR_clear_error();
    return buf;
}
