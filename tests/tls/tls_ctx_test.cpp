// The engine's TLS context: configuration, defaults, ticket keys and the
// ALPN list.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "tests/tls/tls_pump.h"

namespace {

using namespace kvr_test;

// Creates TLS contexts and inspects them through their getters, without running a handshake. ALPN
// tests start from client_ctx() and compare the raw list after each change. Configuration tests
// start from ServerCfg, whose defaults form a valid server setup, alter some fields and pass it to
// make(), which lends the strings to the context only for the duration of creation. Whatever a
// test reads back afterwards therefore comes from storage the context holds itself.
struct CtxDeleter {
    void operator()(kvr_tls_ctx_t *c) const { kvr_tls_ctx_destroy(c); }
};
using CtxPtr = std::unique_ptr<kvr_tls_ctx_t, CtxDeleter>;

// Copies the list with its explicit length, so the result does not depend on the terminator. A
// null list is reported as an empty string.
std::string alpn_list(kvr_tls_ctx_t *ctx) {
    unsigned char *list = nullptr;
    size_t len = 0;
    kvr_tls_ctx_get_alpn_list(ctx, &list, &len);
    // The terminating zero is always there and not counted.
    EXPECT_TRUE(list == nullptr || list[len] == '\0');
    return list == nullptr ? std::string() : std::string(reinterpret_cast<char *>(list), len);
}

// Follows the wire format, in which each name is preceded by one length byte: "h3" is stored as 02
// 'h' '3'. Names are registered, removed one by one until the list is empty, and then invalid
// arguments are tried.
TEST(TlsCtx, AlpnRegisterAndUnregister) {
    CtxPtr ctx(client_ctx());
    ASSERT_TRUE(ctx);
    EXPECT_EQ(kvr_tls_ctx_unregister_alpn(ctx.get(), "h3", 2), -KVR_EALPN_NOT_REGISTERED);
    ASSERT_EQ(kvr_tls_ctx_register_alpn(ctx.get(), "h3", 2), 0);
    ASSERT_EQ(kvr_tls_ctx_register_alpn(ctx.get(), "h3-29", 5), 0);
    EXPECT_EQ(alpn_list(ctx.get()), std::string("\x02h3\x05h3-29"));
    // "h" and "h3-2" are prefixes of registered names. Removal has to match the whole name, length
    // included, or it would cut into another entry.
    EXPECT_EQ(kvr_tls_ctx_unregister_alpn(ctx.get(), "h", 1), -KVR_EALPN_NOT_REGISTERED);
    EXPECT_EQ(kvr_tls_ctx_unregister_alpn(ctx.get(), "h3-2", 4), -KVR_EALPN_NOT_REGISTERED);
    // "h3" is also how "h3-29" begins, so this checks that only the exact entry goes and the one
    // behind it moves to the front intact.
    ASSERT_EQ(kvr_tls_ctx_unregister_alpn(ctx.get(), "h3", 2), 0);
    EXPECT_EQ(alpn_list(ctx.get()), std::string("\x05h3-29"));
    ASSERT_EQ(kvr_tls_ctx_unregister_alpn(ctx.get(), "h3-29", 5), 0);
    EXPECT_EQ(alpn_list(ctx.get()), "");

    EXPECT_EQ(kvr_tls_ctx_register_alpn(ctx.get(), nullptr, 2), -KVR_EPARAM);
    EXPECT_EQ(kvr_tls_ctx_register_alpn(ctx.get(), "h3", 0), -KVR_EPARAM);
    EXPECT_EQ(kvr_tls_ctx_unregister_alpn(ctx.get(), nullptr, 2), -KVR_EPARAM);
    // One more than a single length byte can express; 255 is the longest valid name.
    const std::string too_long(256, 'x');
    EXPECT_EQ(kvr_tls_ctx_register_alpn(ctx.get(), too_long.data(), too_long.size()), -KVR_EPARAM);
}

// Growth always leaves room for the terminating zero, whatever the sizes.
TEST(TlsCtx, AlpnListGrowthKeepsTheTerminator) {
    CtxPtr ctx(client_ctx());
    std::string expected;
    // Mixes very short names with ones at or near the limit, so the buffer is filled by steps of
    // different sizes. The seven entries add up to 771 name bytes plus 7 length bytes, 778 in
    // total.
    for (size_t len : {size_t{1}, size_t{255}, size_t{3}, size_t{1}, size_t{254}, size_t{2}, size_t{255}}) {
        // The letter depends on the length, for example 255 % 26 = 21 gives 'v'. Equal lengths
        // thus produce equal names, and the repeated 1 and 255 show that a duplicate is appended
        // again, not merged.
        const std::string name(len, static_cast<char>('a' + len % 26));
        ASSERT_EQ(kvr_tls_ctx_register_alpn(ctx.get(), name.data(), name.size()), 0);
        expected += static_cast<char>(len);
        expected += name;
        EXPECT_EQ(alpn_list(ctx.get()), expected);
        // Strictly less, because the terminator needs one byte beyond the counted length.
        EXPECT_LT(ctx->alpn_list_len, ctx->alpn_list_sz);
    }
}

// Owns the strings behind an engine configuration. Tests start from a valid certificate and key
// and change only what they are about.
struct ServerCfg {
    std::string cert = tls_data("server-chain.pem");
    std::string key = tls_data("server.key");
    std::string ciphers;
    std::string groups;
    std::string ticket_key;
    // The returned struct points into this object, so it is usable only while the object lives and
    // its strings stay unchanged. An empty file, cipher or group string becomes null, which means
    // not set.
    kvr_engine_ssl_config_t cfg() {
        kvr_engine_ssl_config_t c{};
        c.cert_file = cert.empty() ? nullptr : cert.data();
        c.private_key_file = key.empty() ? nullptr : key.data();
        c.ciphers = ciphers.empty() ? nullptr : ciphers.data();
        c.groups = groups.empty() ? nullptr : groups.data();
        c.session_ticket_key_data = ticket_key.data();
        // A length of 0 is what says there is no ticket key; the data pointer beside it is not
        // null even then.
        c.session_ticket_key_len = ticket_key.size();
        return c;
    }
};

// Takes the settings by value, so the strings cfg points to are gone once this returns. The caller
// owns the resulting context, or gets null if creation failed.
kvr_tls_ctx_t *make(kvr_tls_type_t type, ServerCfg s) {
    const kvr_engine_ssl_config_t cfg = s.cfg();
    const kvr_tls_callbacks_t cbs = pump_callbacks();
    return kvr_tls_ctx_create(type, &cfg, &cbs, nullptr);
}

TEST(TlsCtx, ServerConfigurationErrorsFailCreation) {
    struct Case {
        const char *name;
        ServerCfg cfg;
    };
    // All rows begin with the valid defaults, and the assignments below break one setting each, so
    // a failure can be traced to that setting.
    Case cases[] = {
        {"no key file", {}}, {"no cert file", {}},   {"missing key file", {}}, {"key does not match", {}},
        {"64-byte ticket key", {}}, {"unknown suite", {}}, {"unknown group", {}},  {"empty suite name", {}},
    };
    cases[0].cfg.key.clear();
    cases[1].cfg.cert.clear();
    cases[2].cfg.key = tls_data("no-such.key");
    // A readable key, but one belonging to another certificate, so the pair has to be checked and
    // not just loaded.
    cases[3].cfg.key = tls_data("self.key");
    // Only 48 and 80 bytes are used as valid ticket key sizes in these tests; 64 lies between
    // them.
    cases[4].cfg.ticket_key.assign(64, 't');
    // One unsupported entry fails the whole list, even though the first suite is valid.
    cases[5].cfg.ciphers = "TLS_AES_128_GCM_SHA256:TLS_AES_128_CCM_SHA256";
    cases[6].cfg.groups = "P-256:P-999";
    // The doubled colon leaves an empty name between two valid suites.
    cases[7].cfg.ciphers = "TLS_AES_128_GCM_SHA256::TLS_AES_256_GCM_SHA384";
    for (Case &c : cases) {
        EXPECT_EQ(make(KVR_TLS_TYPE_SERVER, c.cfg), nullptr) << c.name;
    }
}

TEST(TlsCtx, DefaultsAndCopies) {
    ServerCfg s;
    s.ticket_key.assign(48, 'x');
    CtxPtr ctx(make(KVR_TLS_TYPE_SERVER, s));
    ASSERT_TRUE(ctx);
    kvr_engine_ssl_config_t *cfg = nullptr;
    kvr_tls_ctx_get_cfg(ctx.get(), &cfg);
    // The cipher and group strings were left unset, so these are the values the context fills in.
    EXPECT_STREQ(cfg->ciphers, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256");
    EXPECT_STREQ(cfg->groups, "P-256:X25519:P-384:P-521");
    EXPECT_STREQ(cfg->cert_file, s.cert.c_str());
    EXPECT_NE(cfg->cert_file, s.cert.c_str());
    EXPECT_EQ(kvr_tls_ctx_get_type(ctx.get()), KVR_TLS_TYPE_SERVER);
    SSL_CTX *ssl_ctx = kvr_tls_ctx_get_ssl_ctx(ctx.get());
    // 604800 seconds is seven days.
    EXPECT_EQ(SSL_CTX_get_timeout(ssl_ctx), 604800u);
    // Minimum and maximum are both TLS 1.3, the lowest version QUIC permits.
    EXPECT_EQ(SSL_CTX_get_min_proto_version(ssl_ctx), TLS1_3_VERSION);
    EXPECT_EQ(SSL_CTX_get_max_proto_version(ssl_ctx), TLS1_3_VERSION);
    kvr_tls_callbacks_t *cbs = nullptr;
    kvr_tls_ctx_get_tls_callbacks(ctx.get(), &cbs);
    EXPECT_NE(cbs->hsk_completed_cb, nullptr);

    s.ciphers = "TLS_CHACHA20_POLY1305_SHA256";
    s.groups = "X25519";
    CtxPtr subset(make(KVR_TLS_TYPE_SERVER, s));
    ASSERT_TRUE(subset);
    kvr_tls_ctx_get_cfg(subset.get(), &cfg);
    EXPECT_STREQ(cfg->ciphers, "TLS_CHACHA20_POLY1305_SHA256");
    EXPECT_STREQ(cfg->groups, "X25519");
}

// Checks how the key data is cut up for the two sizes. Both start with a 16-byte name, but the
// order of the two secrets is reversed.
TEST(TlsCtx, TicketKeyLayoutsDifferBySize) {
    std::string data(80, '\0');
    for (size_t i = 0; i < data.size(); i++) {
        // Each byte holds its own offset, so a memcmp match proves which part of the input a field
        // was taken from.
        data[i] = static_cast<char>(i);
    }
    struct Case {
        size_t len;
        size_t aes_at, aes_len, hmac_at, hmac_len;
    };
    // For 48 bytes the AES key is bytes 16 to 31 and the HMAC key 32 to 47. For 80 bytes the HMAC
    // key comes first, at 16 to 47, and the AES key follows at 48 to 79.
    const Case cases[] = {{48, 16, 16, 32, 16}, {80, 48, 32, 16, 32}};
    for (const Case &c : cases) {
        ServerCfg s;
        s.ticket_key = data.substr(0, c.len);
        CtxPtr ctx(make(KVR_TLS_TYPE_SERVER, s));
        ASSERT_TRUE(ctx);
        kvr_ssl_session_ticket_key_t *key = nullptr;
        kvr_tls_ctx_get_session_ticket_key(ctx.get(), &key);
        EXPECT_EQ(key->size, c.len);
        EXPECT_EQ(memcmp(key->name, data.data(), 16), 0);
        EXPECT_EQ(memcmp(key->aes_key, data.data() + c.aes_at, c.aes_len), 0);
        EXPECT_EQ(memcmp(key->hmac_key, data.data() + c.hmac_at, c.hmac_len), 0);
    }
    // Without key data the TLS library keeps its own ticket keys.
    ServerCfg none;
    CtxPtr ctx(make(KVR_TLS_TYPE_SERVER, none));
    ASSERT_TRUE(ctx);
    kvr_ssl_session_ticket_key_t *key = nullptr;
    kvr_tls_ctx_get_session_ticket_key(ctx.get(), &key);
    EXPECT_EQ(key->size, 0u);
}

// Combines three settings that each make a server context fail, and expects a client context to be
// created anyway with the key file and ticket key left null.
TEST(TlsCtx, ClientIgnoresServerOnlySettings) {
    ServerCfg s;
    s.cert.clear();
    s.key = tls_data("no-such.key");
    s.ticket_key.assign(64, 't');
    CtxPtr ctx(make(KVR_TLS_TYPE_CLIENT, s));
    ASSERT_TRUE(ctx);
    kvr_engine_ssl_config_t *cfg = nullptr;
    kvr_tls_ctx_get_cfg(ctx.get(), &cfg);
    EXPECT_EQ(cfg->private_key_file, nullptr);
    EXPECT_EQ(cfg->session_ticket_key_data, nullptr);
    // Destroying null has to be harmless. It is called directly because unique_ptr skips its
    // deleter for a null pointer.
    kvr_tls_ctx_destroy(nullptr);
}

}  // namespace
