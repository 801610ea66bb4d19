// Certificate verification on the client and certificate selection on the
// server.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

#include "tests/tls/tls_pump.h"

namespace {

using namespace kvr_test;

// Runs client and server handshakes in one process to check which certificates the client accepts
// and which certificate the server presents. The matrix and DER tests go through run(), which
// builds new contexts and peers for each call and condenses the client's record into an Outcome;
// the other tests build the same pair by hand so they can adjust the server first. Each test makes
// its contexts before the peers created from them, and declaring them in that order means the
// peers go out of scope first. Results are read from the Peer objects, or from their SSL objects,
// once handshake() has returned.
struct CtxDeleter {
    void operator()(kvr_tls_ctx_t *c) const { kvr_tls_ctx_destroy(c); }
};
using CtxPtr = std::unique_ptr<kvr_tls_ctx_t, CtxDeleter>;

// The order matters: Matrix casts the enumerator to 0, 1 or 2 and uses it as the index into
// Case::completes.
enum class Cb { Accepts, Rejects, Absent };

struct Outcome {
    bool completed;
    int verify_calls;
    int first_error;  // -1: none
};

// Performs one complete handshake and reports it from the client's point of view. The verified
// chain is copied out only when seen is given, because the peers die on return.
Outcome run(const char *chain, const char *key, const char *host, uint8_t flags, Cb cb,
            std::vector<std::vector<uint8_t>> *seen = nullptr) {
    CtxPtr sctx(server_ctx(chain, key));
    // Absent is settled here, when the callback table is built; accepting or rejecting is chosen
    // later through verify_result on the peer.
    CtxPtr cctx(client_ctx(pump_callbacks(cb != Cb::Absent)));
    // EXPECT is used because the ASSERT macros need a function returning void.
    EXPECT_TRUE(sctx && cctx);
    Peer client;
    Peer server;
    ClientOpts o;
    o.hostname = host;
    o.verify_flag = flags;
    make_client(cctx.get(), &client, o);
    make_server(sctx.get(), &server);
    client.verify_result = cb == Cb::Accepts ? 0 : -1;
    const bool ok = handshake(client, server);
    // Ties the pump's result to the completion callback, so a successful handshake that signalled
    // completion twice also fails here.
    EXPECT_EQ(ok, client.hsk_completed == 1);
    if (seen != nullptr) {
        *seen = client.verified_chain;
    }
    return {ok, client.verify_calls, client.errors.empty() ? -1 : client.errors[0]};
}

constexpr uint8_t kVerify = KVR_TLS_CERT_FLAG_NEED_VERIFY;
// Allowing self-signed certificates relaxes only that one check: the expired and wrong-host rows
// use these flags and must still fail.
constexpr uint8_t kVerifySelf = KVR_TLS_CERT_FLAG_NEED_VERIFY | KVR_TLS_CERT_FLAG_ALLOW_SELF_SIGNED;
constexpr const char *kHost = "test.kavri.example";

// Runs ten certificate setups under three callback modes, 30 handshakes in all. A row either
// passes in every mode, fails in every mode, or is left to the application, in which case a
// missing callback counts as a refusal.
TEST(TlsCertVerify, Matrix) {
    struct Case {
        const char *name;
        const char *chain;
        const char *key;
        const char *host;
        uint8_t flags;
        // Per callback mode (accepts, rejects, absent): does the handshake
        // complete, and is the application asked.
        bool completes[3];
        // Describes the row alone; the loop expects no call in Absent mode even when this is true.
        bool asked;
        int error;  // X.509 error reported to error_cb when rejected by TLS, -1 none
    };
    const Case cases[] = {
        {"trusted chain", "server-chain.pem", "server.key", kHost, kVerify, {true, true, true}, false, -1},
        {"trusted chain, IP literal", "server-chain.pem", "server.key", "127.0.0.1", kVerify,
         {true, true, true}, false, -1},
        {"unknown issuer", "unknown-chain.pem", "unknown.key", kHost, kVerify, {true, false, false}, true, -1},
        {"self-signed", "self.pem", "self.key", kHost, kVerify, {false, false, false}, false,
         X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
        {"self-signed allowed", "self.pem", "self.key", kHost, kVerifySelf, {true, false, false}, true, -1},
        {"expired", "expired-chain.pem", "expired.key", kHost, kVerifySelf, {false, false, false}, false,
         X509_V_ERR_CERT_HAS_EXPIRED},
        {"wrong host", "server-chain.pem", "server.key", "wrong.kavri.example", kVerifySelf,
         {false, false, false}, false, X509_V_ERR_HOSTNAME_MISMATCH},
        {"wrong IP", "server-chain.pem", "server.key", "127.0.0.2", kVerify, {false, false, false}, false,
         X509_V_ERR_IP_ADDRESS_MISMATCH},
        // Without a host name the default SNI is verified, and does not match.
        {"default host", "server-chain.pem", "server.key", nullptr, kVerify, {false, false, false}, false,
         X509_V_ERR_HOSTNAME_MISMATCH},
        {"no verification", "self.pem", "self.key", "wrong.kavri.example", 0, {true, true, true}, false, -1},
    };
    for (const Case &c : cases) {
        for (Cb cb : {Cb::Accepts, Cb::Rejects, Cb::Absent}) {
            const int i = static_cast<int>(cb);
            SCOPED_TRACE(std::string(c.name) + " / callback mode " + std::to_string(i));
            const Outcome out = run(c.chain, c.key, c.host, c.flags, cb);
            EXPECT_EQ(out.completed, c.completes[i]);
            // The application is asked once per handshake, not once per certificate: the unknown
            // issuer chain holds two certificates and still gives a count of 1.
            EXPECT_EQ(out.verify_calls, c.asked && cb != Cb::Absent ? 1 : 0);
            // When the application refuses, as with unknown issuer under Rejects, neither branch
            // applies and first_error is left unchecked.
            if (c.error >= 0) {
                EXPECT_EQ(out.first_error, c.error);
            } else if (out.completed) {
                EXPECT_EQ(out.first_error, -1);
            }
        }
    }
}

TEST(TlsCertVerify, ApplicationSeesTheChainAsDer) {
    std::vector<std::vector<uint8_t>> seen;
    ASSERT_TRUE(run("unknown-chain.pem", "unknown.key", kHost, kVerify, Cb::Accepts, &seen).completed);
    // Must stop the test on a mismatch, since seen[0] is read next. The leaf comes first, followed
    // by its issuer.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], pem_der("unknown.pem"));
}

TEST(TlsCertVerify, DefaultSniIsSent) {
    CtxPtr sctx(server_ctx());
    CtxPtr cctx(client_ctx());
    Peer client;
    Peer server;
    ClientOpts o;
    o.hostname = "";
    make_client(cctx.get(), &client, o);
    make_server(sctx.get(), &server);
    ASSERT_TRUE(handshake(client, server));
    const char *sni = SSL_get_servername(kvr_tls_get_ssl(server.tls), TLSEXT_NAMETYPE_host_name);
    // strlen below needs a non-null name, so this has to be an ASSERT.
    ASSERT_NE(sni, nullptr);
    EXPECT_GT(strlen(sni), 0u);
    EXPECT_EQ(server.sni_seen, sni);
}

// Returns a new X509 that the caller owns. Only the first certificate in the PEM file is read.
X509 *load_cert(const char *name) {
    BIO *bio = BIO_new_file(tls_data(name).c_str(), "r");
    X509 *x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return x;
}

EVP_PKEY *load_key(const char *name) {
    BIO *bio = BIO_new_file(tls_data(name).c_str(), "r");
    EVP_PKEY *k = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return k;
}

// Lets the server callback offer alt.pem and checks what the client actually received. The switch
// happens only when the callback returns 0 and also supplies a key; otherwise the context's own
// certificate and intermediate are sent.
TEST(TlsCertSelect, CertCallbackSwitchesBySni) {
    struct Case {
        kvr_int_t cb_result;
        bool give_key;
        const char *expected_leaf;
        size_t chain_len;  // certificates sent
    };
    const Case cases[] = {
        {0, true, "alt.pem", 1},      // switched, with no chain of its own
        {-1, true, "server.pem", 2},  // callback failed: default stays
        {0, false, "server.pem", 2},  // no key: default stays
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expected_leaf);
        CtxPtr sctx(server_ctx());
        CtxPtr cctx(client_ctx());
        Peer client;
        Peer server;
        ClientOpts o;
        o.hostname = "alt.kavri.example";
        o.verify_flag = kVerifySelf;
        make_client(cctx.get(), &client, o);
        make_server(sctx.get(), &server);
        // These fields must be filled in before handshake(), since the server picks its
        // certificate while answering the ClientHello.
        server.cert = load_cert("alt.pem");
        server.key = c.give_key ? load_key("alt.key") : nullptr;
        server.cert_result = c.cb_result;
        // Completion is not checked here; the assertions look only at the name the server saw and
        // the certificates the client was sent.
        handshake(client, server);
        EXPECT_EQ(server.sni_seen, "alt.kavri.example");
        // This call returns its own reference, hence the X509_free below.
        X509 *leaf = SSL_get_peer_certificate(kvr_tls_get_ssl(client.tls));
        ASSERT_NE(leaf, nullptr);
        uint8_t *der = nullptr;
        // With der null, i2d_X509 allocates the buffer itself, so it has to be released with
        // OPENSSL_free.
        const int n = i2d_X509(leaf, &der);
        EXPECT_EQ(std::vector<uint8_t>(der, der + n), pem_der(c.expected_leaf));
        OPENSSL_free(der);
        X509_free(leaf);
        // The default certificate's intermediate never follows another leaf.
        STACK_OF(X509) *sent = SSL_get_peer_cert_chain(kvr_tls_get_ssl(client.tls));
        ASSERT_NE(sent, nullptr);
        // On the client this stack includes the leaf, so 1 means the leaf alone and 2 the leaf
        // plus an intermediate. The stack is borrowed from the SSL object and must not be freed.
        EXPECT_EQ(sk_X509_num(sent), c.chain_len);
    }
}

// The context's default is self.pem, which kVerify rejects, so the handshake can succeed only if
// the leaf and intermediate from the callback were sent instead.
TEST(TlsCertSelect, ChainFromTheCallbackIsSent) {
    CtxPtr sctx(server_ctx("self.pem", "self.key"));
    CtxPtr cctx(client_ctx());
    kvr_tls_callbacks_t *cbs = nullptr;
    // Yields the context's own callback table, so it can be changed after creation; this is done
    // before any peer exists.
    kvr_tls_ctx_get_tls_callbacks(sctx.get(), &cbs);
    // Serve the trusted leaf with its intermediate from the callback.
    cbs->cert_cb = [](const char *, void **chain, void **crt, void **key, void *ud) -> kvr_int_t {
        Peer *p = peer_of(ud);
        // Built on the first call and kept for the life of the process, so the pointer stays valid
        // after the callback returns. The lambda can capture nothing, as it must convert to a
        // plain function pointer.
        static STACK_OF(X509) *stack = [] {
            STACK_OF(X509) *s = sk_X509_new_null();
            sk_X509_push(s, load_cert("int.pem"));
            return s;
        }();
        *chain = stack;
        *crt = p->cert;
        *key = p->key;
        return 0;
    };
    Peer client;
    Peer server;
    ClientOpts o;
    o.verify_flag = kVerify;
    make_client(cctx.get(), &client, o);
    make_server(sctx.get(), &server);
    server.cert = load_cert("server.pem");
    server.key = load_key("server.key");
    EXPECT_TRUE(handshake(client, server));
    // The chain leads to a trusted root, so the TLS layer decides by itself and the application is
    // not consulted.
    EXPECT_EQ(client.verify_calls, 0);
    EXPECT_TRUE(client.errors.empty());
}

}  // namespace
