// The TLS library side of a connection's TLS object: the SSL, the QUIC
// method, and the callbacks for sessions, certificates, ALPN and messages.
#include "src/tls/boringssl/kvr_ssl_internal.h"

#include <arpa/inet.h>
#include <sys/time.h>
#include <kavri/kavri_errno.h>

#include <cstring>
#include <ctime>

#include "src/tls/boringssl/kvr_ssl.h"
#include "src/tls/kvr_tls.h"

namespace {

// Sent as SNI (and verified) when the connection names no host.
constexpr const char kvr_default_sni[] = "localhost";
// Prefix of the server's early-data context; the byte after it is the
// RESET_STREAM_AT setting, so tickets from a server with another setting
// resume without 0-RTT.
constexpr uint8_t kvr_early_data_ctx_prefix[5] = {'k', 'v', 'r', 'e', 'd'};

// The callbacks below find their connection through the app data that kvr_tls_create_ssl stores;
// until then this returns null.
kvr_tls_t *tls_of(const SSL *ssl) { return static_cast<kvr_tls_t *>(SSL_get_app_data(ssl)); }

// A plain numeric cast, as is the reverse one in kvr_ssl_provide_quic_data, so both enums must
// number the levels alike.
kvr_encrypt_level_t level_of(enum ssl_encryption_level_t level) {
    return static_cast<kvr_encrypt_level_t>(level);
}

// Falls back to the connection's current cipher when the library passes none, and to 0 when there
// is none yet. The id carries the library's 0x0300 prefix: TLS_AES_128_GCM_SHA256 is 0x03001301,
// not 0x1301.
uint32_t cipher_id_of(SSL *ssl, const SSL_CIPHER *cipher) {
    if (cipher == nullptr) {
        cipher = SSL_get_current_cipher(ssl);
    }
    return cipher != nullptr ? SSL_CIPHER_get_id(cipher) : 0;
}

// The library expects 1 for success while kvr_tls_on_secret returns 0, hence the comparison. The
// write variant differs only in the key direction.
int kvr_tls_set_read_secret(SSL *ssl, enum ssl_encryption_level_t level, const SSL_CIPHER *cipher,
                            const uint8_t *secret, size_t secret_len) {
    return kvr_tls_on_secret(tls_of(ssl), level_of(level), cipher_id_of(ssl, cipher), KVR_KEY_TYPE_RX_READ,
                             secret, secret_len) == 0;
}

int kvr_tls_set_write_secret(SSL *ssl, enum ssl_encryption_level_t level, const SSL_CIPHER *cipher,
                             const uint8_t *secret, size_t secret_len) {
    return kvr_tls_on_secret(tls_of(ssl), level_of(level), cipher_id_of(ssl, cipher), KVR_KEY_TYPE_TX_WRITE,
                             secret, secret_len) == 0;
}

// Takes bytes the library wants sent, with the level whose keys must protect them.
int kvr_tls_add_handshake_data(SSL *ssl, enum ssl_encryption_level_t level, const uint8_t *data, size_t len) {
    return kvr_tls_on_handshake_data(tls_of(ssl), level_of(level), data, len) == 0;
}

// Handshake bytes leave through the crypto streams, not per flight.
int kvr_tls_flush_flight(SSL *) { return 1; }

int kvr_tls_send_alert(SSL *ssl, enum ssl_encryption_level_t level, uint8_t alert) {
    kvr_tls_t *tls = tls_of(ssl);
    kvr_log(tls->log, KVR_LOG_ERROR, "|ssl alert|level:%d|alert:%d|error:%s", static_cast<int>(level),
            static_cast<int>(alert), SSL_alert_desc_string_long(alert));
    // The library is told 1 whatever becomes of the alert, so a problem in handling it has to be
    // recorded on the kvr_tls_t side.
    kvr_tls_on_alert(tls, level_of(level), alert);
    return 1;
}

// The entries are positional and must follow the order of the library's struct. The SSL keeps this
// pointer instead of a copy, so the table needs static lifetime.
const SSL_QUIC_METHOD kvr_ssl_quic_method = {
    kvr_tls_set_read_secret, kvr_tls_set_write_secret, kvr_tls_add_handshake_data,
    kvr_tls_flush_flight,    kvr_tls_send_alert,
};

// The chain the store built as DER buffers (i2d allocations). More than
// capacity certificates fails with "certificate chain too long".
kvr_int_t kvr_ssl_get_certs_array(X509_STORE_CTX *store_ctx, unsigned char **certs, size_t capacity,
                                  size_t *count, size_t *lengths) {
    // Both getters only lend the stack, so it is not freed here. When no chain was built, the
    // certificates the peer sent stand in for it.
    STACK_OF(X509) *chain = X509_STORE_CTX_get0_chain(store_ctx);
    if (chain == nullptr) {
        chain = X509_STORE_CTX_get0_untrusted(store_ctx);
    }
    *count = 0;
    if (chain == nullptr) {
        return -KVR_TLS_INTERNAL;
    }
    const size_t n = sk_X509_num(chain);
    // Checked before anything is encoded, so count is still 0 here and the caller has nothing to
    // free.
    if (n > capacity) {
        X509_STORE_CTX_set_error(store_ctx, X509_V_ERR_CERT_CHAIN_TOO_LONG);
        return -KVR_TLS_INTERNAL;
    }
    for (size_t i = 0; i < n; i++) {
        // A null start pointer makes i2d_X509 allocate the buffer itself; otherwise it would write
        // through the pointer.
        unsigned char *der = nullptr;
        const int len = i2d_X509(sk_X509_value(chain, i), &der);
        if (len <= 0) {
            return -KVR_TLS_INTERNAL;
        }
        // count moves on only once a slot is filled. If the certificate at i = 2 fails, count is 2
        // and the caller frees slots 0 and 1.
        certs[i] = der;
        lengths[i] = static_cast<size_t>(len);
        *count = i + 1;
    }
    return 0;
}

void kvr_ssl_free_certs_array(unsigned char **certs, size_t count) {
    for (size_t i = 0; i < count; i++) {
        // i2d_X509 allocates with the library's allocator, so the buffers have to go back through
        // OPENSSL_free.
        OPENSSL_free(certs[i]);
    }
}

// Called by the library's chain verification; a step that passed is left alone. Of the failures,
// only a missing local issuer, or a self-signed certificate under ALLOW_SELF_SIGNED, is put to the
// application's cert_verify_cb. Others, such as an expired certificate or a wrong host name, are
// refused and reported through error_cb.
int kvr_ssl_cert_verify_cb(int ok, X509_STORE_CTX *store_ctx) {
    if (ok == 1) {
        return 1;
    }
    auto *ssl = static_cast<SSL *>(X509_STORE_CTX_get_ex_data(store_ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
    kvr_tls_t *tls = tls_of(ssl);
    const kvr_tls_callbacks_t *cbs = tls->cbs;
    const int err = X509_STORE_CTX_get_error(store_ctx);

    // The first code means the peer's own certificate is self-signed, the second that the chain
    // ends in a self-signed root that is not trusted locally.
    const bool self_signed =
        err == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT || err == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN;
    const bool for_app = err == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY ||
                         (self_signed && (tls->cert_verify_flag & KVR_TLS_CERT_FLAG_ALLOW_SELF_SIGNED) != 0);
    if (!for_app) {
        kvr_log(tls->log, KVR_LOG_ERROR, "|certificate verify failed with err_code:%d|", err);
        if (cbs->error_cb != nullptr) {
            cbs->error_cb(err, tls->user_data);
        }
        return 0;
    }
    // Nobody to judge the chain: reject rather than accept unverified.
    if (cbs->cert_verify_cb == nullptr) {
        kvr_log(tls->log, KVR_LOG_ERROR, "|certificate verify failed with err_code:%d|", err);
        return 0;
    }

    unsigned char *certs[KVR_TLS_MAX_VERIFY_CHAIN];
    size_t lengths[KVR_TLS_MAX_VERIFY_CHAIN];
    size_t count = 0;
    if (kvr_ssl_get_certs_array(store_ctx, certs, KVR_TLS_MAX_VERIFY_CHAIN, &count, lengths) != 0) {
        // count covers just the buffers made before the failure, so a partial result is released
        // too.
        kvr_ssl_free_certs_array(certs, count);
        kvr_log(tls->log, KVR_LOG_ERROR, "|get cert array error|%d|", err);
        if (cbs->error_cb != nullptr) {
            cbs->error_cb(err, tls->user_data);
        }
        return 0;
    }
    // The DER buffers are freed right after this call, so the application must copy whatever it
    // wants to keep. Its 0 means accept and is turned into the library's 1.
    const kvr_int_t rc = cbs->cert_verify_cb(const_cast<const unsigned char **>(certs), lengths, count,
                                             tls->user_data);
    kvr_ssl_free_certs_array(certs, count);
    return rc == 0 ? 1 : 0;
}

// Verify the expected name of the peer: IP literals against the
// certificate's IP addresses, anything else as a DNS name.
bool set_verify_host(SSL *ssl, const char *host) {
    X509_VERIFY_PARAM *param = SSL_get0_param(ssl);
    // Large enough for either address family. The parsed bytes are thrown away, since only the
    // question whether host is an IP literal matters.
    in6_addr addr;
    if (inet_pton(AF_INET, host, &addr) == 1 || inet_pton(AF_INET6, host, &addr) == 1) {
        return X509_VERIFY_PARAM_set1_ip_asc(param, host) == 1;
    }
    return X509_VERIFY_PARAM_set1_host(param, host, strlen(host)) == 1;
}

// Resume from a PEM session unless it cannot be read or has expired; every
// problem only disables resumption.
void set_resumption(kvr_tls_t *tls, SSL *ssl, const kvr_tls_config_t *cfg) {
    char err[256];
    // The BIO reads the caller's buffer in place and does not own it, so freeing the BIO leaves
    // the configuration untouched.
    BIO *bio = BIO_new_mem_buf(cfg->session_ticket, static_cast<ptrdiff_t>(cfg->session_ticket_len));
    if (bio == nullptr) {
        kvr_log(tls->log, KVR_LOG_DEBUG, "|new mem buf error|%s", kvr_ssl_error_string(err, sizeof(err)));
        return;
    }
    SSL_SESSION *session = PEM_read_bio_SSL_SESSION(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (session == nullptr) {
        kvr_log(tls->log, KVR_LOG_DEBUG, "|read session ticket info error|%s",
                kvr_ssl_error_string(err, sizeof(err)));
        return;
    }
    // BoringSSL stamps sessions from gettimeofday; time() reads a coarser
    // clock that can still show the previous second, which would make a
    // session just issued look as if it came from the future.
    timeval tv{};
    gettimeofday(&tv, nullptr);
    const uint64_t now = static_cast<uint64_t>(tv.tv_sec);
    const uint64_t born = SSL_SESSION_get_time(session);
    // The first test also guards the unsigned subtraction, which would wrap for a session from the
    // future. With born 1000 and a timeout of 7200, a session is still used at 8200 and dropped at
    // 8201.
    if (now < born || SSL_SESSION_get_timeout(session) < now - born) {
        kvr_log(tls->log, KVR_LOG_DEBUG, "|check session timeout failed|%s", kvr_ssl_error_string(err, sizeof(err)));
        SSL_SESSION_free(session);
        return;
    }
    // The SSL takes its own reference, so the local one is released whether or not this succeeds.
    if (SSL_set_session(ssl, session) != 1) {
        kvr_log(tls->log, KVR_LOG_ERROR, "|set session error|%s", kvr_ssl_error_string(err, sizeof(err)));
        SSL_SESSION_free(session);
        return;
    }
    SSL_SESSION_free(session);
    // Set only after the session is installed. Client setup also switches early data on only here,
    // so without a usable session it does not ask for 0-RTT.
    tls->resumption = KVR_TRUE;
    kvr_ssl_enable_max_early_data(ssl);
}

kvr_int_t create_client_ssl(kvr_tls_t *tls, SSL *ssl, const kvr_tls_config_t *cfg) {
    char err[256];
    SSL_set_connect_state(ssl);
    // The same name serves for SNI and, further down, for certificate verification, so with no
    // hostname configured the peer must prove to be the default name.
    const char *host = (cfg->hostname != nullptr && cfg->hostname[0] != '\0') ? cfg->hostname : kvr_default_sni;
    if (SSL_set_tlsext_host_name(ssl, host) != 1) {
        kvr_log(tls->log, KVR_LOG_ERROR, "|set sni error|%s|", kvr_ssl_error_string(err, sizeof(err)));
        return -KVR_TLS_INTERNAL;
    }
    // Without tls_groups the SSL keeps the groups it got from its context.
    if (cfg->tls_groups != nullptr && SSL_set1_curves_list(ssl, cfg->tls_groups) != 1) {
        kvr_log(tls->log, KVR_LOG_ERROR, "|set curves list error|%s|", kvr_ssl_error_string(err, sizeof(err)));
        return -KVR_TLS_INTERNAL;
    }

    // A client offers exactly one protocol and cannot go without it: a missing, empty or overlong
    // name fails the setup. The upper limit also keeps the copy below inside the alpn buffer.
    const size_t alpn_len = cfg->alpn != nullptr ? strlen(cfg->alpn) : 0;
    if (alpn_len == 0 || alpn_len > KVR_TLS_MAX_CLIENT_ALPN_LEN) {
        kvr_log(tls->log, KVR_LOG_ERROR, "|kvr_create_client_ssl|set alpn error|");
        return -KVR_TLS_INVALID_ARGUMENT;
    }
    uint8_t alpn[1 + KVR_TLS_MAX_CLIENT_ALPN_LEN];
    // The library wants the wire form, a length byte before each name: "h3" becomes 02 68 33, 3
    // bytes in all.
    alpn[0] = static_cast<uint8_t>(alpn_len);
    memcpy(alpn + 1, cfg->alpn, alpn_len);
    if (SSL_set_alpn_protos(ssl, alpn, alpn_len + 1) != 0) {  // 0 is success here
        kvr_log(tls->log, KVR_LOG_ERROR, "|kvr_create_client_ssl|set alpn error|");
        return -KVR_TLS_NOBUF;
    }

    // Nothing is returned from this step, because a bad ticket merely leads to a full handshake.
    if (cfg->session_ticket != nullptr && cfg->session_ticket_len > 0) {
        set_resumption(tls, ssl, cfg);
    }

    // The verify callback is installed only under NEED_VERIFY, so ALLOW_SELF_SIGNED has no effect
    // from here when it is set alone.
    if ((tls->cert_verify_flag & KVR_TLS_CERT_FLAG_NEED_VERIFY) != 0) {
        if (!set_verify_host(ssl, host)) {
            kvr_log(tls->log, KVR_LOG_ERROR, "|certificate verify set hostname failed|");
            return -KVR_TLS_INTERNAL;
        }
        SSL_set_verify(ssl, SSL_VERIFY_PEER, kvr_ssl_cert_verify_cb);
    }
    return 0;
}

// Makes the server accept 0-RTT only for tickets issued under the same early-data context. The
// ALPN choice and the certificate are not set here; they come from callbacks during the handshake.
kvr_int_t create_server_ssl(kvr_tls_t *tls, SSL *ssl, const kvr_tls_config_t *cfg) {
    SSL_set_accept_state(ssl);
    // Reduced to 0 or 1, because the value becomes a context byte that must compare equal between
    // connections with the same setting.
    tls->early_data_tp = cfg->reset_stream_at != 0 ? 1 : 0;
    kvr_ssl_enable_max_early_data(ssl);
    // Six bytes: the five of the prefix and then the flag, so "kvred" is followed by 1 with
    // RESET_STREAM_AT on and by 0 with it off.
    uint8_t context[sizeof(kvr_early_data_ctx_prefix) + 1];
    memcpy(context, kvr_early_data_ctx_prefix, sizeof(kvr_early_data_ctx_prefix));
    context[sizeof(kvr_early_data_ctx_prefix)] = tls->early_data_tp;
    if (SSL_set_quic_early_data_context(ssl, context, sizeof(context)) != 1) {
        char err[256];
        kvr_log(tls->log, KVR_LOG_ERROR, "|SSL_set_quic_early_data_context failed| error info:%s|",
                kvr_ssl_error_string(err, sizeof(err)));
        return -KVR_TLS_INTERNAL;
    }
    return 0;
}

}  // namespace

// Builds the SSL and does the setup common to both roles, then hands over to the client or server
// part. All of it must be done before the first kvr_ssl_do_handshake.
kvr_int_t kvr_tls_create_ssl(kvr_tls_t *tls, const kvr_tls_config_t *cfg) {
    char err[256];
    SSL *ssl = SSL_new(tls->ctx->ssl_ctx);
    if (ssl == nullptr) {
        kvr_log(tls->log, KVR_LOG_ERROR, "|SSL_new return null|%s|", kvr_ssl_error_string(err, sizeof(err)));
        return -KVR_TLS_INTERNAL;
    }
    // Stored before the steps that can fail. The error returns below do not free the SSL, so it
    // stays owned by tls and must be released through it.
    tls->ssl = ssl;
    // Needed before any handshake work, since the callbacks take their kvr_tls_t from here and
    // most use it without a null check.
    if (SSL_set_app_data(ssl, tls) != 1) {
        kvr_log(tls->log, KVR_LOG_ERROR, "|ssl set app data error|%s|", kvr_ssl_error_string(err, sizeof(err)));
        return -KVR_TLS_INTERNAL;
    }
    if (SSL_set_quic_method(ssl, &kvr_ssl_quic_method) != 1) {
        kvr_log(tls->log, KVR_LOG_ERROR, "|ssl set quic method error|");
        return -KVR_TLS_INTERNAL;
    }
    const kvr_int_t ret = kvr_ssl_set_transport_params(ssl, cfg->trans_params, cfg->trans_params_len, tls->log);
    if (ret != 0) {
        return ret;
    }
    // Any type other than CLIENT is set up as a server.
    return tls->type == KVR_TLS_TYPE_CLIENT ? create_client_ssl(tls, ssl, cfg) : create_server_ssl(tls, ssl, cfg);
}

void kvr_ssl_free(struct ssl_st *ssl) { SSL_free(ssl); }

// Drives the handshake as far as the bytes provided allow. WAIT means call again after more data
// has come in, FIN that it is complete, FAIL that it cannot go on.
kvr_ssl_handshake_res_t kvr_ssl_do_handshake(struct ssl_st *ssl, kvr_log_t *log) {
    // One retry: a refused 0-RTT is reset and the handshake goes on.
    for (int pass = 0; pass < 2; pass++) {
        const int rv = SSL_do_handshake(ssl);
        kvr_log(log, KVR_LOG_DEBUG, "|ssl_do_handshake|SSL_quic_read_level:%d|SSL_quic_write_level:%d|rv:%d|",
                static_cast<int>(SSL_quic_read_level(ssl)), static_cast<int>(SSL_quic_write_level(ssl)), rv);
        if (rv == 1) {
            // 1 also comes early while 0-RTT (or half-RTT) data flows.
            return SSL_in_init(ssl) ? KVR_SSL_HSK_RES_WAIT : KVR_SSL_HSK_RES_FIN;
        }
        const int err = SSL_get_error(ssl, rv);
        // Running out of input is the normal state between flights, not an error.
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            return KVR_SSL_HSK_RES_WAIT;
        }
        if (err != SSL_ERROR_EARLY_DATA_REJECTED) {
            return KVR_SSL_HSK_RES_FAIL;
        }
        // The library refuses to continue until this reset is made; the second pass then carries
        // on as a 1-RTT handshake. A second rejection leaves the loop and counts as failure.
        SSL_reset_early_data_reject(ssl);
    }
    return KVR_SSL_HSK_RES_FAIL;
}

// Only queues received CRYPTO bytes for a level. The work on them is done by kvr_ssl_do_handshake,
// or by kvr_ssl_process_post_handshake once the handshake is over.
kvr_int_t kvr_ssl_provide_quic_data(struct ssl_st *ssl, kvr_encrypt_level_t level, const uint8_t *data,
                                    size_t len, kvr_log_t *log) {
    if (SSL_provide_quic_data(ssl, static_cast<enum ssl_encryption_level_t>(level), data, len) != 1) {
        char err[256];
        kvr_log(log, KVR_LOG_ERROR, "|SSL_provide_quic_data failed|level:%d|%s|", static_cast<int>(level),
                kvr_ssl_error_string(err, sizeof(err)));
        return -KVR_TLS_INTERNAL;
    }
    return 0;
}

// Handles messages that arrive after the handshake, such as session tickets, which in turn can
// trigger kvr_ssl_new_session_cb.
kvr_int_t kvr_ssl_process_post_handshake(struct ssl_st *ssl, kvr_log_t *log) {
    const int rv = SSL_process_quic_post_handshake(ssl);
    if (rv == 1) {
        return 0;
    }
    const int err = SSL_get_error(ssl, rv);
    // An incomplete message just waits for more bytes, so it is reported as success.
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        return 0;
    }
    char buf[256];
    kvr_log(log, KVR_LOG_ERROR, "|SSL_process_quic_post_handshake failed|%s", kvr_ssl_error_string(buf, sizeof(buf)));
    return -KVR_TLS_POST_HANDSHAKE_ERROR;
}

// Chooses the extension number that carries the transport parameters: 0xffa5 from the drafts or
// 0x39 from RFC 9001. It has to fit the QUIC version in use and be set before the handshake
// starts.
void kvr_ssl_use_legacy_codepoint(struct ssl_st *ssl, bool legacy) { SSL_set_quic_use_legacy_codepoint(ssl, legacy); }

// The library copies tp, so the caller's buffer need not outlive the call.
kvr_int_t kvr_ssl_set_transport_params(struct ssl_st *ssl, const uint8_t *tp, size_t len, kvr_log_t *log) {
    if (SSL_set_quic_transport_params(ssl, tp, len) != 1) {
        char err[256];
        kvr_log(log, KVR_LOG_ERROR, "|set transport params error|%s|", kvr_ssl_error_string(err, sizeof(err)));
        return -KVR_TLS_INTERNAL;
    }
    return 0;
}

// The pointer is lent by the SSL and must not be freed or used after it. The length is 0 while the
// peer's parameters have not arrived.
void kvr_ssl_get_peer_transport_params(struct ssl_st *ssl, const uint8_t **tp, size_t *len) {
    SSL_get_peer_quic_transport_params(ssl, tp, len);
}

// Gives null and 0 when no protocol was negotiated. The name is lent by the SSL and has no
// terminating NUL, so *len must be used.
void kvr_ssl_get_selected_alpn(struct ssl_st *ssl, const char **alpn, size_t *len) {
    const uint8_t *data = nullptr;
    unsigned n = 0;
    SSL_get0_alpn_selected(ssl, &data, &n);
    *alpn = reinterpret_cast<const char *>(data);
    *len = n;
}

kvr_encrypt_level_t kvr_ssl_get_read_level(struct ssl_st *ssl) { return level_of(SSL_quic_read_level(ssl)); }

uint32_t kvr_ssl_get_current_cipher_id(struct ssl_st *ssl) { return cipher_id_of(ssl, nullptr); }

bool kvr_ssl_is_early_data_accepted(struct ssl_st *ssl) { return SSL_early_data_accepted(ssl) == 1; }

// A switch is enough, because QUIC fixes the ticket's early-data limit at 0xffffffff and limits
// the amount through flow control instead.
void kvr_ssl_enable_max_early_data(struct ssl_st *ssl) { SSL_set_early_data_enabled(ssl, 1); }

// ---- callbacks installed on the context ----

// A QUIC session is worth keeping only if it allows unlimited early data.
static bool kvr_ssl_session_is_early_data_enabled(const SSL_SESSION *session) {
    return SSL_SESSION_early_data_capable(session) == 1;
}

// Hands a new session to the application as PEM, in the form that set_resumption reads back later.
// Sessions without early data are not passed on at all, so they cannot be used for plain
// resumption either.
int kvr_ssl_new_session_cb(SSL *ssl, SSL_SESSION *session) {
    kvr_tls_t *tls = tls_of(ssl);
    if (!kvr_ssl_session_is_early_data_enabled(session)) {
        kvr_log(tls->log, KVR_LOG_INFO, "|early data is not enabled|");
        return 0;
    }
    if (tls->cbs->session_cb == nullptr) {
        return 0;
    }
    // A failed allocation is caught by the first test of the condition below, and BIO_free accepts
    // null, so one exit serves all cases.
    BIO *bio = BIO_new(BIO_s_mem());
    const uint8_t *pem = nullptr;
    size_t pem_len = 0;
    if (bio == nullptr || PEM_write_bio_SSL_SESSION(bio, session) != 1 || BIO_mem_contents(bio, &pem, &pem_len) != 1) {
        kvr_log(tls->log, KVR_LOG_ERROR, "|save new session error|");
    } else {
        // The PEM text belongs to the BIO and is gone after BIO_free, so session_cb must copy it.
        // It has no terminating NUL; pem_len gives its size.
        tls->cbs->session_cb(reinterpret_cast<const char *>(pem), pem_len, tls->user_data);
    }
    BIO_free(bio);
    return 0;  // no reference kept
}

// Lets the application pick a certificate by SNI. Returning 1 goes on with the handshake, and 0
// aborts it. A missing SNI, a missing callback or an application that offers nothing therefore
// keeps the default certificate, while an error in installing a chosen one is fatal because the
// SSL may be half changed.
int kvr_ssl_cert_cb(SSL *ssl, void *) {
    kvr_tls_t *tls = tls_of(ssl);
    const char *sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    if (sni == nullptr) {
        kvr_log(tls->log, KVR_LOG_INFO, "|hostname is NULL|use default certificate");
        return 1;
    }
    if (tls->cbs->cert_cb == nullptr) {
        return 1;
    }
    void *chain = nullptr;
    void *crt = nullptr;
    void *key = nullptr;
    const kvr_int_t ret = tls->cbs->cert_cb(sni, &chain, &crt, &key, tls->user_data);
    if (ret != 0) {
        kvr_log(tls->log, KVR_LOG_INFO, "|cert cb error|sni:%s|ret:%d", sni, ret);
        return 1;
    }
    if (crt == nullptr || key == nullptr) {
        kvr_log(tls->log, KVR_LOG_INFO, "|cert chain or key empty|sni:%s", sni);
        return 1;
    }
    // The library takes its own references to the certificate, chain and key, so the application's
    // references are not consumed here.
    int rc = SSL_use_certificate(ssl, static_cast<X509 *>(crt));
    if (rc != 1) {
        kvr_log(tls->log, KVR_LOG_ERROR, "|set certificate error|sni:%s|ret:%d", sni, rc);
        return 0;
    }
    // Always replaced: the library swaps only the leaf, so without this a
    // selected certificate would go out with the default one's chain.
    rc = SSL_set1_chain(ssl, static_cast<STACK_OF(X509) *>(chain));
    if (rc != 1) {
        kvr_log(tls->log, KVR_LOG_ERROR, "|set chain error|sni:%s|ret:%d", sni, rc);
        return 0;
    }
    // Comes after the leaf because the library checks a private key against the certificate
    // already installed; in the other order the new key would be compared with the old certificate
    // and refused.
    rc = SSL_use_PrivateKey(ssl, static_cast<EVP_PKEY *>(key));
    if (rc != 1) {
        kvr_log(tls->log, KVR_LOG_ERROR, "|set key error|sni:%s|ret:%d", sni, rc);
        return 0;
    }
    return 1;
}

// Picks the protocol on the server side. An empty list or no protocol in common ends the handshake
// with a fatal alert instead of going on without ALPN.
int kvr_ssl_alpn_select_cb(SSL *ssl, const uint8_t **out, uint8_t *out_len, const uint8_t *in, unsigned in_len,
                           void *arg) {
    auto *ctx = static_cast<kvr_tls_ctx_t *>(arg);
    kvr_tls_t *tls = tls_of(ssl);
    uint8_t *selected = nullptr;
    uint8_t selected_len = 0;
    // The first argument's order wins: ours, i.e. registration order.
    if (ctx->alpn_list_len == 0 ||
        SSL_select_next_proto(&selected, &selected_len, ctx->alpn_list, static_cast<unsigned>(ctx->alpn_list_len),
                              in, in_len) != OPENSSL_NPN_NEGOTIATED) {
        kvr_log(tls->log, KVR_LOG_ERROR, "|select proto error|in:%*s", static_cast<uint64_t>(in_len),
                reinterpret_cast<const char *>(in));
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    *out = selected;
    *out_len = selected_len;
    // The application can veto the choice but not replace it: any nonzero result ends the
    // handshake. The name it gets is not NUL-terminated, so it must rely on the length.
    if (tls->cbs->alpn_select_cb != nullptr &&
        tls->cbs->alpn_select_cb(reinterpret_cast<const char *>(selected), selected_len, tls->user_data) != 0) {
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    return SSL_TLSEXT_ERR_OK;
}

// line is one entry in the NSS key log format, without a newline, and is only lent for the call.
// It contains traffic secrets.
void kvr_ssl_keylog_cb(const SSL *ssl, const char *line) {
    kvr_tls_t *tls = tls_of(ssl);
    if (tls->cbs->keylog_cb != nullptr) {
        tls->cbs->keylog_cb(line, tls->user_data);
    }
}

// Watches messages in both directions to track session tickets and to show the hello messages to
// the application. write_p is 0 for received data and nonzero for sent data.
void kvr_ssl_msg_cb(int write_p, int, int content_type, const void *buf, size_t len, SSL *ssl, void *) {
    kvr_tls_t *tls = tls_of(ssl);
    if (tls == nullptr) {
        return;
    }
    // Cleared on each received item before its type is known, so the flag tells whether the latest
    // one was a session ticket. A ticket followed by another message leaves it off.
    if (write_p == 0) {
        tls->flag &= ~static_cast<uint32_t>(KVR_TLS_FLAG_RECV_NST);
    }
    // The library reports other content here too, such as record headers. The length test guards
    // the read of the type byte, the first byte of a handshake message.
    if (content_type != SSL3_RT_HANDSHAKE || len < 1) {
        return;
    }
    const uint8_t type = static_cast<const uint8_t *>(buf)[0];
    const kvr_tls_callbacks_t *cbs = tls->cbs;
    if (write_p == 0 && type == SSL3_MT_NEW_SESSION_TICKET) {
        // Only a client is sent tickets, so the flag is never set on a server.
        if (tls->type == KVR_TLS_TYPE_CLIENT) {
            tls->flag |= KVR_TLS_FLAG_RECV_NST;
        }
    } else if (write_p == 0 && type == SSL3_MT_CLIENT_HELLO) {
        if (cbs->msg_cb != nullptr) {
            cbs->msg_cb(KVR_TLS_1_3_CLIENT_HELLO, buf, len, tls->user_data);
        }
    } else if (write_p != 0 && type == SSL3_MT_SERVER_HELLO) {
        if (cbs->msg_cb != nullptr) {
            cbs->msg_cb(KVR_TLS_1_3_SERVER_HELLO, buf, len, tls->user_data);
        }
    }
}
