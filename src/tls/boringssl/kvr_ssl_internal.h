// TLS-library headers and callbacks shared by the context and connection
// backends.
#ifndef KVR_TLS_BORINGSSL_SSL_INTERNAL_H
#define KVR_TLS_BORINGSSL_SSL_INTERNAL_H

// The stack macros of the TLS library trip -Wignored-qualifiers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-qualifiers"
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#pragma GCC diagnostic pop

int kvr_ssl_new_session_cb(SSL *ssl, SSL_SESSION *session);
int kvr_ssl_cert_cb(SSL *ssl, void *arg);
int kvr_ssl_alpn_select_cb(SSL *ssl, const uint8_t **out, uint8_t *out_len, const uint8_t *in, unsigned in_len,
                           void *arg);
void kvr_ssl_keylog_cb(const SSL *ssl, const char *line);
void kvr_ssl_msg_cb(int write_p, int version, int content_type, const void *buf, size_t len, SSL *ssl, void *arg);

#endif
