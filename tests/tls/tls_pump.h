// A client and a server TLS object in one process: each side's CRYPTO
// bytes are handed to the other per encryption level until nothing moves.
#ifndef KVR_TESTS_TLS_PUMP_H
#define KVR_TESTS_TLS_PUMP_H

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>
#include <string>
#include <vector>

#include "src/tls/kvr_crypto.h"
#include "src/tls/kvr_tls.h"
#include "src/tls/kvr_tls_ctx.h"

namespace kvr_test {

// Test data is found next to this header: __FILE__ is cut at its last slash, so
// "tests/tls/tls_pump.h" and "ca.pem" give "tests/tls/data/ca.pem". The recorded path must contain
// a slash, and if it is relative the tests must run from the directory it is relative to.
inline std::string tls_data(const char *name) {
    std::string dir = __FILE__;
    dir.resize(dir.rfind('/'));
    return dir + "/data/" + name;
}

// Returns the DER form of the first certificate in a PEM file, for comparison with the chains in
// verified_chain. The result is empty when the file cannot be opened or parsed.
inline std::vector<uint8_t> pem_der(const char *name) {
    BIO *bio = BIO_new_file(tls_data(name).c_str(), "r");
    X509 *x = bio != nullptr ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    std::vector<uint8_t> der;
    if (x != nullptr) {
        uint8_t *p = nullptr;
        // Given a null pointer, i2d_X509 allocates the buffer itself and leaves p at its start, so
        // it has to be released with OPENSSL_free.
        const int n = i2d_X509(x, &p);
        der.assign(p, p + n);
        OPENSSL_free(p);
        X509_free(x);
    }
    return der;
}

// Everything a TLS object reported through its callbacks.
struct Peer {
    // Owned by the Peer. make_client and make_server store the result of kvr_tls_create here, even
    // when it is null.
    kvr_tls_t *tls = nullptr;
    // Bytes this side has produced and the other has not yet been given, one queue per encryption
    // level. pump empties them.
    std::vector<uint8_t> out[KVR_ENC_LEV_MAX];
    // Counted apart from peer_tp, because an empty extension leaves peer_tp looking just as it
    // does when the callback never ran.
    int tp_calls = 0;
    std::vector<uint8_t> peer_tp;
    int hsk_completed = 0;
    std::vector<int> errors;
    std::vector<uint64_t> transport_errors;
    std::vector<std::string> sessions;
    std::string alpn_selected;
    // What alpn_select_cb returns: 0 accepts the protocol, and the tests set -1 to refuse it.
    kvr_int_t alpn_result = 0;
    int keylog_lines = 0;
    std::vector<kvr_tls_msg_type_t> msgs;
    // Certificate verification: result handed back and the chains seen.
    kvr_int_t verify_result = 0;
    int verify_calls = 0;
    std::vector<std::vector<uint8_t>> verified_chain;
    // Server certificate selection.
    std::string sni_seen;
    kvr_int_t cert_result = 0;
    // The destructor releases cert and key. cert_cb hands out these same pointers without taking a
    // reference for the receiver.
    X509 *cert = nullptr;
    EVP_PKEY *key = nullptr;
    // Set by pump on the side that refused its input and by handshake on a client whose init
    // failed. A server whose init fails does not set it.
    bool failed = false;

    // The TLS object goes first, while the certificate and key it may have got through cert_cb
    // still exist.
    ~Peer() {
        kvr_tls_destroy(tls);
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

// The user data of each callback is the Peer given as last argument to kvr_tls_create, so a Peer
// must stay at its address as long as its TLS object lives.
inline Peer *peer_of(void *p) { return static_cast<Peer *>(p); }

// The lambdas capture nothing and write only to the Peer behind the user data, so one set of
// callbacks can serve several contexts and connections. Without with_verify_cb the verification
// callback stays null.
inline kvr_tls_callbacks_t pump_callbacks(bool with_verify_cb = true) {
    kvr_tls_callbacks_t cbs{};
    cbs.crypto_data_cb = [](kvr_encrypt_level_t level, const uint8_t *data, size_t len, void *ud) -> kvr_int_t {
        auto &out = peer_of(ud)->out[level];
        // Appended, not assigned: one level can produce several pieces before pump collects them.
        out.insert(out.end(), data, data + len);
        return 0;
    };
    cbs.tp_cb = [](const uint8_t *tp, size_t len, void *ud) {
        peer_of(ud)->tp_calls++;
        peer_of(ud)->peer_tp.assign(tp, tp + len);
    };
    cbs.alpn_select_cb = [](const char *alpn, size_t len, void *ud) -> kvr_int_t {
        peer_of(ud)->alpn_selected.assign(alpn, len);
        return peer_of(ud)->alpn_result;
    };
    if (with_verify_cb) {
        cbs.cert_verify_cb = [](const unsigned char **certs, const size_t *lens, size_t n, void *ud) -> kvr_int_t {
            Peer *p = peer_of(ud);
            p->verify_calls++;
            // Only the chain of the latest call is kept, while verify_calls counts them all. The
            // chain is stored before the result is returned, so a refused chain can be inspected
            // too.
            p->verified_chain.clear();
            for (size_t i = 0; i < n; i++) {
                p->verified_chain.emplace_back(certs[i], certs[i] + lens[i]);
            }
            return p->verify_result;
        };
    }
    cbs.session_cb = [](const char *data, size_t len, void *ud) { peer_of(ud)->sessions.emplace_back(data, len); };
    cbs.keylog_cb = [](const char *, void *ud) { peer_of(ud)->keylog_lines++; };
    cbs.error_cb = [](int err, void *ud) { peer_of(ud)->errors.push_back(err); };
    cbs.transport_error_cb = [](uint64_t err, void *ud) { peer_of(ud)->transport_errors.push_back(err); };
    cbs.hsk_completed_cb = [](void *ud) { peer_of(ud)->hsk_completed++; };
    cbs.cert_cb = [](const char *sni, void **chain, void **crt, void **key, void *ud) -> kvr_int_t {
        Peer *p = peer_of(ud);
        p->sni_seen = sni;
        *chain = nullptr;
        *crt = p->cert;
        *key = p->key;
        return p->cert_result;
    };
    cbs.msg_cb = [](kvr_tls_msg_type_t type, const void *, size_t, void *ud) -> kvr_int_t {
        peer_of(ud)->msgs.push_back(type);
        return 0;
    };
    return cbs;
}

// Builds a server context that already offers "h3"; a test that needs another ALPN order must
// unregister it first. The timeout is in seconds, and 0 leaves the default. The caller owns the
// result, which is null when creation fails.
inline kvr_tls_ctx_t *server_ctx(const char *cert = "server-chain.pem", const char *key = "server.key",
                                 const kvr_tls_callbacks_t &cbs = pump_callbacks(), uint32_t timeout = 0,
                                 const std::string &ticket_key = std::string(80, 'k')) {
    // Named strings, because cfg only stores pointers into them: c_str() of a temporary would
    // dangle before kvr_tls_ctx_create reads it.
    const std::string cert_file = tls_data(cert);
    const std::string key_file = tls_data(key);
    kvr_engine_ssl_config_t cfg{};
    cfg.cert_file = const_cast<char *>(cert_file.c_str());
    cfg.private_key_file = const_cast<char *>(key_file.c_str());
    cfg.session_timeout = timeout;
    cfg.session_ticket_key_data = const_cast<char *>(ticket_key.data());
    cfg.session_ticket_key_len = ticket_key.size();
    kvr_tls_ctx_t *ctx = kvr_tls_ctx_create(KVR_TLS_TYPE_SERVER, &cfg, &cbs, nullptr);
    if (ctx != nullptr) {
        EXPECT_EQ(kvr_tls_ctx_register_alpn(ctx, "h3", 2), 0);
    }
    return ctx;
}

// A client context that trusts the test root.
inline kvr_tls_ctx_t *client_ctx(const kvr_tls_callbacks_t &cbs = pump_callbacks()) {
    kvr_engine_ssl_config_t cfg{};
    kvr_tls_ctx_t *ctx = kvr_tls_ctx_create(KVR_TLS_TYPE_CLIENT, &cfg, &cbs, nullptr);
    if (ctx != nullptr) {
        BIO *bio = BIO_new_file(tls_data("ca.pem").c_str(), "r");
        X509 *ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        // The store takes its own reference to the certificate, so ours is released right after.
        X509_STORE_add_cert(SSL_CTX_get_cert_store(kvr_tls_ctx_get_ssl_ctx(ctx)), ca);
        X509_free(ca);
    }
    return ctx;
}

// The two sides send different bytes, 10 here and 7 below, so a look at peer_tp tells whose
// parameters arrived.
inline const uint8_t kClientTp[] = {0x01, 0x02, 0x43, 0xe8, 0x04, 0x04, 0x80, 0x10, 0x00, 0x00};
inline const uint8_t kServerTp[] = {0x03, 0x02, 0x45, 0xc0, 0x08, 0x01, 0x64};

// The char pointers are borrowed and must stay valid through make_client. An empty session means
// that no ticket is offered.
struct ClientOpts {
    const char *hostname = "test.kavri.example";
    const char *alpn = "h3";
    uint8_t verify_flag = 0;
    const char *groups = nullptr;
    std::string session;
};

inline kvr_tls_t *make_client(kvr_tls_ctx_t *ctx, Peer *peer, const ClientOpts &o = {}) {
    kvr_tls_config_t cfg{};
    cfg.hostname = const_cast<char *>(o.hostname);
    cfg.alpn = const_cast<char *>(o.alpn);
    cfg.cert_verify_flag = o.verify_flag;
    cfg.tls_groups = const_cast<char *>(o.groups);
    cfg.trans_params = const_cast<uint8_t *>(kClientTp);
    cfg.trans_params_len = sizeof(kClientTp);
    if (!o.session.empty()) {
        cfg.session_ticket = const_cast<char *>(o.session.data());
        cfg.session_ticket_len = o.session.size();
    }
    peer->tls = kvr_tls_create(ctx, &cfg, nullptr, peer);
    return peer->tls;
}

// The server's config names no host, protocol or ticket. Passing a reset_stream_at other than the
// one a ticket was issued under makes the server refuse 0-RTT for that ticket.
inline kvr_tls_t *make_server(kvr_tls_ctx_t *ctx, Peer *peer, uint8_t reset_stream_at = 1) {
    kvr_tls_config_t cfg{};
    cfg.trans_params = const_cast<uint8_t *>(kServerTp);
    cfg.trans_params_len = sizeof(kServerTp);
    cfg.reset_stream_at = reset_stream_at;
    peer->tls = kvr_tls_create(ctx, &cfg, nullptr, peer);
    return peer->tls;
}

// QUIC derives the Initial keys from this ID, so both sides must be initialised with the same one.
inline kvr_cid_t test_odcid() {
    kvr_cid_t cid{};
    const uint8_t id[] = {0x83, 0x94, 0xc8, 0xf0, 0x3e, 0x51, 0x57, 0x08};
    cid.cid_len = sizeof(id);
    memcpy(cid.cid_buf, id, sizeof(id));
    return cid;
}

// Hands every queued byte across, level by level, until both sides are idle.
// Returns false as soon as one side refuses its input.
inline bool pump(Peer &client, Peer &server) {
    // The bound turns two sides that keep answering each other into a false result instead of a
    // hang.
    for (int round = 0; round < 32; round++) {
        bool moved = false;
        // The client goes first, so the server's answer to a flight crosses in the same round. In
        // a full handshake round one carries the ClientHello and the server's flight, round two
        // the client's Finished and the tickets, and the next finds nothing to move.
        for (auto [from, to] : {std::pair{&client, &server}, std::pair{&server, &client}}) {
            for (int level = 0; level < KVR_ENC_LEV_MAX; level++) {
                if (from->out[level].empty()) {
                    continue;
                }
                std::vector<uint8_t> bytes;
                // The queue is emptied before delivery, so no byte crosses twice.
                bytes.swap(from->out[level]);
                moved = true;
                if (kvr_tls_process_crypto_data(to->tls, static_cast<kvr_encrypt_level_t>(level), bytes.data(),
                                                bytes.size()) != 0) {
                    to->failed = true;
                    return false;
                }
            }
        }
        // Idle is not the same as finished: true only says that no input was refused, so callers
        // check hsk_completed as well.
        if (!moved) {
            return true;
        }
    }
    return false;
}

// Creates both sides, starts the client and pumps to the end.
inline bool handshake(Peer &client, Peer &server, kvr_proto_version_t client_version = KVR_VERSION_V1,
                      kvr_proto_version_t server_version = KVR_VERSION_V1) {
    const kvr_cid_t odcid = test_odcid();
    // The client's init queues its ClientHello in client.out. Nothing is delivered before pump,
    // and by then both sides must be initialised.
    if (kvr_tls_init(server.tls, server_version, &odcid) != 0) {
        return false;
    }
    if (kvr_tls_init(client.tls, client_version, &odcid) != 0) {
        client.failed = true;
        return false;
    }
    return pump(client, server);
}

// Seals a packet at a level on one side and opens it on the other.
inline bool seal_open(kvr_tls_t *from, kvr_tls_t *to, kvr_encrypt_level_t level, uint8_t first_byte = 0x40) {
    const uint8_t header[] = {first_byte, 0xaa, 0xbb, 0x01};
    // sizeof counts the terminating zero, so 29 bytes are sealed and compared. With the AEAD tag
    // they stay well below the 128-byte buffers.
    const uint8_t payload[] = "one packet's worth of frames";
    uint8_t sealed[128];
    uint8_t opened[128];
    size_t sealed_len = 0;
    size_t opened_len = 0;
    if (kvr_tls_encrypt_payload(from, level, 7, 0, header, sizeof(header), payload, sizeof(payload), sealed,
                                sizeof(sealed), &sealed_len) != 0) {
        return false;
    }
    // The numbers and the header repeat those of the sealing call, since AEAD opening fails when
    // the nonce or the associated data differ.
    if (kvr_tls_decrypt_payload(to, level, 7, 0, header, sizeof(header), sealed, sealed_len, opened,
                                sizeof(opened), &opened_len) != 0) {
        return false;
    }
    return opened_len == sizeof(payload) && memcmp(opened, payload, opened_len) == 0;
}

}  // namespace kvr_test

#endif
