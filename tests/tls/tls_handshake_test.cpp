// Handshakes between a client and a server TLS object pumped in-process.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <ctime>
#include <memory>

#include "tests/tls/tls_pump.h"

namespace {

using namespace kvr_test;

// Connects a client and a server TLS object in memory and checks negotiation, callbacks and packet
// keys. The usual path is two contexts, one Peer made from each, then handshake(), after which
// seal_open() shows whether what one side protects the other can open. Two tests stop earlier,
// before or right after kvr_tls_init, to look at state that a full handshake would hide. Keys
// belong to an encryption level and a direction, so most checks name both, and they hold only once
// the handshake has reached that level.
struct CtxDeleter {
    void operator()(kvr_tls_ctx_t *c) const { kvr_tls_ctx_destroy(c); }
};
using CtxPtr = std::unique_ptr<kvr_tls_ctx_t, CtxDeleter>;

// Reuses one pair of contexts for five connections, since the group preference is a per-connection
// option. The peers are new in each round, so every counter below starts again.
TEST(TlsHandshake, EachGroupPreferenceCompletes) {
    struct Case {
        kvr_tls_group_type_t pref;
        uint16_t group;  // what the client's first choice negotiates
    };
    const Case cases[] = {
        {KVR_TLS_GROUP_DEFAULT, SSL_CURVE_SECP256R1},   {KVR_TLS_GROUP_P256_FIRST, SSL_CURVE_SECP256R1},
        {KVR_TLS_GROUP_X25519_FIRST, SSL_CURVE_X25519}, {KVR_TLS_GROUP_P384_FIRST, SSL_CURVE_SECP384R1},
        {KVR_TLS_GROUP_P521_FIRST, SSL_CURVE_SECP521R1},
    };
    CtxPtr sctx(server_ctx());
    CtxPtr cctx(client_ctx());
    ASSERT_TRUE(sctx && cctx);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pref);
        Peer client;
        Peer server;
        ClientOpts o;
        o.groups = kvr_tls_groups_of(c.pref);
        o.verify_flag = KVR_TLS_CERT_FLAG_NEED_VERIFY;
        ASSERT_NE(make_client(cctx.get(), &client, o), nullptr);
        ASSERT_NE(make_server(sctx.get(), &server), nullptr);
        ASSERT_TRUE(handshake(client, server));

        EXPECT_EQ(SSL_get_curve_id(kvr_tls_get_ssl(client.tls)), c.group);
        EXPECT_EQ(client.hsk_completed, 1);
        EXPECT_EQ(server.hsk_completed, 1);
        EXPECT_EQ(client.tp_calls, 1);
        EXPECT_EQ(server.tp_calls, 1);
        // Each side must receive the other's parameters, so the client is compared with kServerTp
        // and the server with kClientTp.
        EXPECT_EQ(client.peer_tp, std::vector<uint8_t>(kServerTp, kServerTp + sizeof(kServerTp)));
        EXPECT_EQ(server.peer_tp, std::vector<uint8_t>(kClientTp, kClientTp + sizeof(kClientTp)));
        EXPECT_TRUE(client.errors.empty());
        EXPECT_TRUE(server.errors.empty());
        EXPECT_EQ(server.alpn_selected, "h3");
        // Compares the complete list, so an extra, missing or reordered message on the server
        // fails too.
        EXPECT_EQ(server.msgs, (std::vector<kvr_tls_msg_type_t>{KVR_TLS_1_3_CLIENT_HELLO, KVR_TLS_1_3_SERVER_HELLO}));
        EXPECT_GT(client.keylog_lines, 0);

        const char *alpn = nullptr;
        size_t alpn_len = 0;
        kvr_tls_get_selected_alpn(client.tls, &alpn, &alpn_len);
        EXPECT_EQ(std::string(alpn, alpn_len), "h3");
        EXPECT_EQ(kvr_tls_get_read_level(client.tls), KVR_ENC_LEV_1RTT);
        EXPECT_EQ(kvr_tls_is_early_data_accepted(client.tls), KVR_TLS_NO_EARLY_DATA);

        // 0-RTT is left out because this handshake has no early data; its key is checked to be
        // absent after the loop.
        for (int level : {KVR_ENC_LEV_INIT, KVR_ENC_LEV_HSK, KVR_ENC_LEV_1RTT}) {
            const auto l = static_cast<kvr_encrypt_level_t>(level);
            // The client's write key is paired with the server's read key, as these two protect
            // the same direction. seal_open then tries both directions.
            EXPECT_TRUE(kvr_tls_is_key_ready(client.tls, l, KVR_KEY_TYPE_TX_WRITE));
            EXPECT_TRUE(kvr_tls_is_key_ready(server.tls, l, KVR_KEY_TYPE_RX_READ));
            EXPECT_TRUE(seal_open(client.tls, server.tls, l));
            EXPECT_TRUE(seal_open(server.tls, client.tls, l));
        }
        EXPECT_FALSE(kvr_tls_is_key_ready(client.tls, KVR_ENC_LEV_0RTT, KVR_KEY_TYPE_TX_WRITE));
        // 0 is the value reported while there is no 1-RTT cipher, as MissingLevelIsInvalidState
        // shows.
        EXPECT_NE(kvr_tls_get_1rtt_cipher_id(client.tls), 0u);
        EXPECT_EQ(kvr_tls_get_1rtt_cipher_id(client.tls), kvr_tls_get_1rtt_cipher_id(server.tls));
        // AES-GCM and ChaCha20-Poly1305 both use a 16-byte tag here, so this holds whichever suite
        // was negotiated.
        EXPECT_EQ(kvr_tls_aead_tag_len(client.tls, KVR_ENC_LEV_1RTT), 16);
        // The server's ticket reaches the client after the handshake.
        EXPECT_EQ(client.sessions.size(), 2u);
    }
}

// Draft 29 carries transport parameters under the legacy codepoint; both
// ends must agree on it.
TEST(TlsHandshake, VersionSelectsTheTransportParameterCodepoint) {
    struct Case {
        // Versions are set separately for each end, which lets the second row pair a v1 client
        // with a draft 29 server.
        kvr_proto_version_t client, server;
        bool completes;
    };
    const Case cases[] = {
        {KVR_IDRAFT_VER_29, KVR_IDRAFT_VER_29, true},
        {KVR_VERSION_V1, KVR_IDRAFT_VER_29, false},
    };
    CtxPtr sctx(server_ctx());
    CtxPtr cctx(client_ctx());
    for (const Case &c : cases) {
        Peer client;
        Peer server;
        make_client(cctx.get(), &client);
        make_server(sctx.get(), &server);
        EXPECT_EQ(handshake(client, server, c.client, c.server), c.completes);
        // On a mismatch the server must not signal completion at all, so a failure seen only by
        // the client would not be enough.
        EXPECT_EQ(server.hsk_completed, c.completes ? 1 : 0);
        if (c.completes) {
            EXPECT_EQ(client.peer_tp, std::vector<uint8_t>(kServerTp, kServerTp + sizeof(kServerTp)));
            // The Initial salt also depends on the version, so this confirms that both ends
            // derived their keys for draft 29.
            EXPECT_TRUE(seal_open(client.tls, server.tls, KVR_ENC_LEV_INIT));
        }
    }
}

// Creates a client but never calls kvr_tls_init, so no encryption level has keys yet. Each call
// must report that through its return value and not touch the missing state.
TEST(TlsHandshake, MissingLevelIsInvalidState) {
    CtxPtr cctx(client_ctx());
    Peer client;
    ASSERT_NE(make_client(cctx.get(), &client), nullptr);
    uint8_t pkt[64] = {0x40};
    EXPECT_EQ(kvr_tls_encrypt_header(client.tls, KVR_ENC_LEV_1RTT, KVR_PTYPE_SHORT_HEADER, pkt, pkt + 2, pkt + 64),
              -KVR_TLS_INVALID_STATE);
    EXPECT_EQ(kvr_tls_decrypt_header(client.tls, KVR_ENC_LEV_HSK, KVR_PTYPE_HSK, pkt, pkt + 2, pkt + 64),
              -KVR_TLS_INVALID_STATE);
    // Tag length and error code share one return value, so callers have to check for a negative
    // number before using it as a length.
    EXPECT_EQ(kvr_tls_aead_tag_len(client.tls, KVR_ENC_LEV_HSK), -KVR_TLS_INVALID_STATE);
    EXPECT_FALSE(kvr_tls_is_key_ready(client.tls, KVR_ENC_LEV_INIT, KVR_KEY_TYPE_RX_READ));
    // Asking about a null TLS object is allowed and counts as not ready.
    EXPECT_FALSE(kvr_tls_is_key_ready(nullptr, KVR_ENC_LEV_INIT, KVR_KEY_TYPE_RX_READ));
    EXPECT_EQ(kvr_tls_get_1rtt_cipher_id(client.tls), 0u);
    // Key updates report their own error code, unlike the calls around them.
    EXPECT_EQ(kvr_tls_update_1rtt_keys(client.tls, KVR_KEY_TYPE_TX_WRITE), -KVR_TLS_UPDATE_KEY_ERROR);
    const kvr_cid_t odcid = test_odcid();
    // Initial keys can be replaced only after kvr_tls_init has installed a first set.
    EXPECT_EQ(kvr_tls_reset_initial(client.tls, KVR_VERSION_V1, &odcid), -KVR_TLS_INVALID_STATE);
}

// RFC 9001 appendix A.1: the client's Initial write keys for the sample DCID
// are the server's read keys.
TEST(TlsHandshake, InitialKeysFollowTheOriginalDcid) {
    CtxPtr sctx(server_ctx());
    CtxPtr cctx(client_ctx());
    Peer client;
    Peer server;
    ASSERT_NE(make_client(cctx.get(), &client), nullptr);
    ASSERT_NE(make_server(sctx.get(), &server), nullptr);
    const kvr_cid_t odcid = test_odcid();
    // Both ends get the same connection ID, as Initial keys are derived from it and not
    // negotiated. Starting the client also produces its ClientHello, while the server has nothing
    // to send until it receives one.
    ASSERT_EQ(kvr_tls_init(client.tls, KVR_VERSION_V1, &odcid), 0);
    ASSERT_EQ(kvr_tls_init(server.tls, KVR_VERSION_V1, &odcid), 0);
    EXPECT_FALSE(client.out[KVR_ENC_LEV_INIT].empty());  // the ClientHello
    EXPECT_TRUE(server.out[KVR_ENC_LEV_INIT].empty());
    EXPECT_TRUE(seal_open(client.tls, server.tls, KVR_ENC_LEV_INIT));
    EXPECT_TRUE(seal_open(server.tls, client.tls, KVR_ENC_LEV_INIT));
    const uint8_t expected_client_key[] = {0x1f, 0x36, 0x96, 0x13, 0xdd, 0x76, 0xd5, 0x46,
                                           0x77, 0x30, 0xef, 0xcb, 0xe3, 0xb1, 0xa2, 0x2d};
    // Reads the key straight from the client's Initial write slot, since seal_open could only show
    // that both ends agree, not that the value is right.
    const kvr_crypto_km_t &km = client.tls->crypto[KVR_ENC_LEV_INIT]->keys.tx_ckm[0];
    // The length has to match before memcmp may read that many bytes.
    ASSERT_EQ(km.key.len, sizeof(expected_client_key));
    EXPECT_EQ(memcmp(km.key.base, expected_client_key, sizeof(expected_client_key)), 0);

    // After Retry the Initial keys follow the new DCID; the old ones no
    // longer open.
    kvr_cid_t retry_cid = odcid;
    // Inverts the first byte and keeps the length, which is enough to give entirely different
    // keys.
    retry_cid.cid_buf[0] ^= 0xff;
    ASSERT_EQ(kvr_tls_reset_initial(client.tls, KVR_VERSION_V1, &retry_cid), 0);
    // Only the client has switched at this point, so the server still holds the old keys and must
    // fail to open the packet. Once it is reset with the same ID, they agree again.
    EXPECT_FALSE(seal_open(client.tls, server.tls, KVR_ENC_LEV_INIT));
    ASSERT_EQ(kvr_tls_reset_initial(server.tls, KVR_VERSION_V1, &retry_cid), 0);
    EXPECT_TRUE(seal_open(client.tls, server.tls, KVR_ENC_LEV_INIT));
}

// Updates one direction only, client to server, and follows it from the update through the overlap
// of old and new keys to the removal of the old ones.
TEST(TlsHandshake, KeyUpdateThroughTheTlsObject) {
    CtxPtr sctx(server_ctx());
    CtxPtr cctx(client_ctx());
    Peer client;
    Peer server;
    ASSERT_NE(make_client(cctx.get(), &client), nullptr);
    ASSERT_NE(make_server(sctx.get(), &server), nullptr);
    ASSERT_TRUE(handshake(client, server));

    // With no update started there is nothing outstanding, and that counts as confirmed.
    EXPECT_TRUE(kvr_tls_is_key_update_confirmed(client.tls));
    // The two ends update opposite halves: the client its write key and the server the matching
    // read key. Afterwards the client still reports confirmed while the server does not.
    ASSERT_EQ(kvr_tls_update_1rtt_keys(client.tls, KVR_KEY_TYPE_TX_WRITE), 0);
    ASSERT_EQ(kvr_tls_update_1rtt_keys(server.tls, KVR_KEY_TYPE_RX_READ), 0);
    EXPECT_TRUE(kvr_tls_is_key_update_confirmed(client.tls));
    EXPECT_FALSE(kvr_tls_is_key_update_confirmed(server.tls));
    // The key-phase bit 0x04 picks the new keys on both sides.
    EXPECT_TRUE(seal_open(client.tls, server.tls, KVR_ENC_LEV_1RTT, 0x44));
    // Clearing the bit, 0x40 instead of 0x44, selects the previous keys. They must still work here
    // so that packets delayed across the update can be opened.
    EXPECT_TRUE(seal_open(client.tls, server.tls, KVR_ENC_LEV_1RTT, 0x40));
    // Phase 1 is made current before the old keys are discarded, so that phase 0 is the one that
    // goes. The two checks below confirm it: 0x40 no longer opens and 0x44 does.
    kvr_tls_set_1rtt_key_phase(server.tls, 1);
    kvr_tls_discard_old_1rtt_keys(server.tls);
    EXPECT_FALSE(seal_open(client.tls, server.tls, KVR_ENC_LEV_1RTT, 0x40));
    EXPECT_TRUE(seal_open(client.tls, server.tls, KVR_ENC_LEV_1RTT, 0x44));
}

// Both ends agreed on no encryption: 0-RTT and 1-RTT use null protection.
TEST(TlsHandshake, NoCryptoUsesNullProtectionAtOneRtt) {
    CtxPtr sctx(server_ctx());
    CtxPtr cctx(client_ctx());
    Peer client;
    Peer server;
    ASSERT_NE(make_client(cctx.get(), &client), nullptr);
    ASSERT_NE(make_server(sctx.get(), &server), nullptr);
    // Set on both ends before the handshake, because the choice has to be known when the 1-RTT
    // keys are installed.
    kvr_tls_set_no_crypto(client.tls);
    kvr_tls_set_no_crypto(server.tls);
    ASSERT_TRUE(handshake(client, server));
    EXPECT_EQ(kvr_tls_get_1rtt_cipher_id(client.tls), KVR_TLS_CIPHER_NULL);
    // The handshake level keeps a real cipher; only the application data levels lose their
    // protection.
    EXPECT_NE(client.tls->crypto[KVR_ENC_LEV_HSK]->cipher_id, KVR_TLS_CIPHER_NULL);
    EXPECT_TRUE(seal_open(client.tls, server.tls, KVR_ENC_LEV_1RTT));
}

}  // namespace
