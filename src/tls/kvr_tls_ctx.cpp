/*
 * Builds the engine-wide TLS context that connections draw on: own copies of the configuration,
 * the library context, the callback table, the server's ticket key and the ALPN list. Creation
 * runs in a fixed order, with configuration first because the cipher list is read back from the
 * copy, and a failure on the way tears down what exists so far. The ALPN list is edited in place
 * in wire format, and the getters hand out pointers into the context instead of copies.
 */
#include "src/tls/kvr_tls_ctx.h"

#include <kavri/kavri_errno.h>

#include <cstring>

#include "src/common/kvr_malloc.h"
#include "src/tls/boringssl/kvr_crypto_backend.h"
#include "src/tls/kvr_crypto.h"
#include "src/tls/boringssl/kvr_ssl.h"

namespace {

// A NUL-terminated heap copy; NULL when allocation fails.
char *dup_str(const char *s, size_t len) {
    char *p = static_cast<char *>(kvr_malloc(len + 1));
    if (p != nullptr) {
        memcpy(p, s, len);
        p[len] = '\0';
    }
    return p;
}

bool is_empty(const char *s) { return s == nullptr || s[0] == '\0'; }

// Splits ticket key data: 48 bytes are name | AES-128 | HMAC-16, 80 bytes
// name | HMAC-32 | AES-256.
kvr_int_t split_ticket_key(kvr_ssl_session_ticket_key_t *key, const uint8_t *data, size_t len) {
    if (len != 48 && len != 80) {
        return -KVR_TLS_INVALID_ARGUMENT;
    }
    *key = {};
    // The size tells a reader how much of the two key arrays counts: 48 means 16 bytes in each, 80
    // means 32. With 48 the upper halves stay zero from the reset above.
    key->size = len;
    memcpy(key->name, data, 16);
    if (len == 48) {
        memcpy(key->aes_key, data + 16, 16);
        memcpy(key->hmac_key, data + 32, 16);
    } else {
        memcpy(key->hmac_key, data + 16, 32);
        memcpy(key->aes_key, data + 48, 32);
    }
    return 0;
}

// Fills ctx->cfg field by field and returns at the first failure without undoing anything. Copies
// made so far stay in the context, where kvr_tls_ctx_destroy frees them, so a caller must destroy
// the context after an error.
kvr_int_t kvr_tls_ctx_set_config(kvr_tls_ctx_t *ctx, const kvr_engine_ssl_config_t *src) {
    kvr_engine_ssl_config_t *cfg = &ctx->cfg;
    cfg->session_timeout = src->session_timeout;

    const char *ciphers = is_empty(src->ciphers) ? KVR_TLS_DEFAULT_CIPHERS : src->ciphers;
    cfg->ciphers = dup_str(ciphers, strlen(ciphers));
    if (cfg->ciphers == nullptr) {
        kvr_log(ctx->log, KVR_LOG_ERROR, "|ciphers malloc error|");
        return -KVR_EMALLOC;
    }
    const char *groups = is_empty(src->groups) ? KVR_TLS_DEFAULT_GROUPS : src->groups;
    cfg->groups = dup_str(groups, strlen(groups));
    if (cfg->groups == nullptr) {
        kvr_log(ctx->log, KVR_LOG_ERROR, "|groups malloc error|");
        return -KVR_EMALLOC;
    }

    // The key, certificate and ticket settings are a server matter; a client is done here and its
    // fields for them stay null.
    if (ctx->type == KVR_TLS_TYPE_CLIENT) {
        return 0;
    }

    if (is_empty(src->private_key_file)) {
        kvr_log(ctx->log, KVR_LOG_ERROR, "|no private key file|");
        return -KVR_TLS_INVALID_ARGUMENT;
    }
    if (is_empty(src->cert_file)) {
        kvr_log(ctx->log, KVR_LOG_ERROR, "|no cert file|");
        return -KVR_TLS_INVALID_ARGUMENT;
    }
    cfg->private_key_file = dup_str(src->private_key_file, strlen(src->private_key_file));
    if (cfg->private_key_file == nullptr) {
        kvr_log(ctx->log, KVR_LOG_ERROR, "|private_key_file malloc error|");
        return -KVR_EMALLOC;
    }
    cfg->cert_file = dup_str(src->cert_file, strlen(src->cert_file));
    if (cfg->cert_file == nullptr) {
        kvr_log(ctx->log, KVR_LOG_ERROR, "|cert_file malloc error|");
        return -KVR_EMALLOC;
    }

    // A missing ticket key is accepted with a warning, unlike a missing certificate. The split key
    // then keeps the size 0 it got from calloc.
    if (src->session_ticket_key_len == 0 || src->session_ticket_key_data == nullptr) {
        kvr_log(ctx->log, KVR_LOG_WARN, "|no session ticket key data|");
        return 0;
    }
    cfg->session_ticket_key_data = static_cast<char *>(kvr_malloc(src->session_ticket_key_len));
    if (cfg->session_ticket_key_data == nullptr) {
        kvr_log(ctx->log, KVR_LOG_ERROR, "|session ticket key data malloc error|");
        return -KVR_EMALLOC;
    }
    memcpy(cfg->session_ticket_key_data, src->session_ticket_key_data, src->session_ticket_key_len);
    // The length is stored before the split can fail, because free_secret wipes exactly this many
    // bytes when the context is torn down.
    cfg->session_ticket_key_len = src->session_ticket_key_len;
    if (split_ticket_key(&ctx->session_ticket_key,
                         reinterpret_cast<const uint8_t *>(cfg->session_ticket_key_data),
                         cfg->session_ticket_key_len) != 0) {
        kvr_log(ctx->log, KVR_LOG_ERROR, "|read session ticket key error|");
        return -KVR_TLS_INVALID_ARGUMENT;
    }
    return 0;
}

// A plain memset right before free may be dropped by the optimiser.
void free_secret(char *p, size_t len) {
    if (p != nullptr) {
        kvr_crypto_cleanse(p, len);
        kvr_free(p);
    }
}

}  // namespace

// Returns a complete context or null. A null cfg stands for an empty one: a client then runs on
// the default ciphers and groups, while a server fails for lack of a private key file. A null cbs
// leaves the callback slots null.
kvr_tls_ctx_t *kvr_tls_ctx_create(kvr_tls_type_t type, const kvr_engine_ssl_config_t *cfg,
                                  const kvr_tls_callbacks_t *cbs, kvr_log_t *log) {
    auto *ctx = static_cast<kvr_tls_ctx_t *>(kvr_calloc(1, sizeof(kvr_tls_ctx_t)));
    if (ctx == nullptr) {
        kvr_log(log, KVR_LOG_ERROR, "|calloc memory for tls ctx error|");
        return nullptr;
    }
    ctx->type = type;
    if (cbs != nullptr) {
        ctx->tls_cbs = *cbs;
    }
    // Has to be set before the configuration step, which logs through ctx->log.
    ctx->log = log;

    const kvr_engine_ssl_config_t empty{};
    // The short circuit matters: the library context is created only after the configuration has
    // been copied in full.
    if (kvr_tls_ctx_set_config(ctx, cfg != nullptr ? cfg : &empty) != 0 || kvr_ssl_ctx_create(ctx) != 0) {
        kvr_tls_ctx_destroy(ctx);
        return nullptr;
    }

    if (kvr_ssl_ctx_set_cipher_suites(ctx->ssl_ctx, ctx->cfg.ciphers) != 0) {
        kvr_log(log, KVR_LOG_INFO, "|set cipher suites fail|");
        kvr_tls_ctx_destroy(ctx);
        return nullptr;
    }
    kvr_log(log, KVR_LOG_INFO, "|set cipher suites suc|ciphers:%s", ctx->cfg.ciphers);

    kvr_ssl_ctx_set_callbacks(ctx);
    return ctx;
}

// Also runs on half-built contexts from kvr_tls_ctx_create, so members may still be null here. The
// split ticket key lies inside the context itself and is therefore wiped before the context's
// memory goes back.
void kvr_tls_ctx_destroy(kvr_tls_ctx_t *ctx) {
    if (ctx == nullptr) {
        return;
    }
    kvr_ssl_ctx_free(ctx->ssl_ctx);
    kvr_free(ctx->cfg.ciphers);
    kvr_free(ctx->cfg.groups);
    kvr_free(ctx->cfg.private_key_file);
    kvr_free(ctx->cfg.cert_file);
    free_secret(ctx->cfg.session_ticket_key_data, ctx->cfg.session_ticket_key_len);
    kvr_crypto_cleanse(&ctx->session_ticket_key, sizeof(ctx->session_ticket_key));
    kvr_free(ctx->alpn_list);
    kvr_free(ctx);
}

// Appends one entry to the wire list. Names are not compared with those already present, so
// registering a name twice gives two entries, and kvr_tls_ctx_unregister_alpn removes one per
// call.
kvr_int_t kvr_tls_ctx_register_alpn(kvr_tls_ctx_t *ctx, const char *alpn, size_t alpn_len) {
    // The length byte caps a name at 255 bytes.
    if (alpn == nullptr || alpn_len == 0 || alpn_len > 255) {
        return -KVR_EPARAM;
    }
    // Room for the length byte, the name and the terminating zero.
    const size_t need = alpn_len + 2;
    if (ctx->alpn_list_sz - ctx->alpn_list_len < need) {
        // Growth leaves spare room for later names. On an empty list "h3" needs 4 bytes and gets
        // (2 + 0) * 2 + 1 = 5; a second two-byte name finds 5 - 3 = 2 bytes free and grows the
        // buffer to (2 + 5) * 2 + 1 = 15.
        const size_t sz = (alpn_len + ctx->alpn_list_sz) * 2 + 1;
        auto *list = static_cast<unsigned char *>(kvr_calloc(1, sz));
        if (list == nullptr) {
            return -KVR_EMALLOC;
        }
        if (ctx->alpn_list != nullptr) {
            // The old terminating zero is left out of the copy, since the new entry starts at its
            // place and writes its own.
            memcpy(list, ctx->alpn_list, ctx->alpn_list_len);
            kvr_free(ctx->alpn_list);
        }
        ctx->alpn_list = list;
        ctx->alpn_list_sz = sz;
    }
    unsigned char *p = ctx->alpn_list + ctx->alpn_list_len;
    p[0] = static_cast<unsigned char>(alpn_len);
    memcpy(p + 1, alpn, alpn_len);
    p[1 + alpn_len] = '\0';
    ctx->alpn_list_len += alpn_len + 1;
    // The new name is the last entry, so the terminating zero ends it.
    kvr_log(ctx->log, KVR_LOG_INFO, "|alpn registered|alpn:%s|alpn_list:%s", reinterpret_cast<const char *>(p + 1),
            reinterpret_cast<const char *>(ctx->alpn_list));
    return 0;
}

// Walks the list from length byte to length byte, so a name matches as a whole entry and not as
// part of a longer one. An empty list skips the loop and reports the name as not registered.
kvr_int_t kvr_tls_ctx_unregister_alpn(kvr_tls_ctx_t *ctx, const char *alpn, size_t alpn_len) {
    if (alpn == nullptr || alpn_len == 0) {
        return -KVR_EPARAM;
    }
    unsigned char *list = ctx->alpn_list;
    size_t pos = 0;
    while (pos < ctx->alpn_list_len) {
        const size_t entry = 1 + static_cast<size_t>(list[pos]);
        if (entry > ctx->alpn_list_len - pos) {
            break;  // cannot happen: the list is only built here
        }
        if (entry - 1 == alpn_len && memcmp(list + pos + 1, alpn, alpn_len) == 0) {
            // Move the rest, terminating zero included, down over the entry.
            memmove(list + pos, list + pos + entry, ctx->alpn_list_len - pos - entry + 1);
            // With "h3" and "hq" in the list, removing "h3" moves 6 - 0 - 3 + 1 = 4 bytes down and
            // leaves a length of 3. The buffer keeps its capacity.
            ctx->alpn_list_len -= entry;
            return 0;
        }
        pos += entry;
    }
    return -KVR_EALPN_NOT_REGISTERED;
}

// The list stays owned by the context. Registering a name may replace the buffer and unregistering
// shifts its bytes, so a pointer fetched earlier must not be kept across either call.
void kvr_tls_ctx_get_alpn_list(kvr_tls_ctx_t *ctx, unsigned char **alpn_list, size_t *alpn_list_len) {
    *alpn_list = ctx->alpn_list;
    *alpn_list_len = ctx->alpn_list_len;
}

struct ssl_ctx_st *kvr_tls_ctx_get_ssl_ctx(kvr_tls_ctx_t *ctx) { return ctx->ssl_ctx; }

kvr_tls_type_t kvr_tls_ctx_get_type(kvr_tls_ctx_t *ctx) { return ctx->type; }

// Hands out the context's own table, not a copy, so writes through the pointer change it for other
// users of the context.
void kvr_tls_ctx_get_tls_callbacks(kvr_tls_ctx_t *ctx, kvr_tls_callbacks_t **tls_cbs) { *tls_cbs = &ctx->tls_cbs; }

void kvr_tls_ctx_get_session_ticket_key(kvr_tls_ctx_t *ctx, kvr_ssl_session_ticket_key_t **stk) {
    *stk = &ctx->session_ticket_key;
}

void kvr_tls_ctx_get_cfg(kvr_tls_ctx_t *ctx, kvr_engine_ssl_config_t **cfg) { *cfg = &ctx->cfg; }
