// Sessions, 0-RTT, tickets, ALPN selection and the event routing of the
// TLS object.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <ctime>
#include <memory>

#include "tests/tls/tls_pump.h"

namespace {

using namespace kvr_test;

// Tests declare their contexts before their Peers, so that the TLS objects are destroyed before
// the context they were created from.
struct CtxDeleter {
    void operator()(kvr_tls_ctx_t *c) const { kvr_tls_ctx_destroy(c); }
};
using CtxPtr = std::unique_ptr<kvr_tls_ctx_t, CtxDeleter>;

// A first full handshake; returns the client's newest session blob.
std::string first_session(kvr_tls_ctx_t *cctx, kvr_tls_ctx_t *sctx, uint8_t reset_stream_at = 1) {
    // Both connections end with this function. Only the returned string links a later resume call
    // to this handshake.
    Peer client;
    Peer server;
    make_client(cctx, &client);
    make_server(sctx, &server, reset_stream_at);
    EXPECT_TRUE(handshake(client, server));
    EXPECT_FALSE(client.sessions.empty());
    // A server may issue several tickets in one handshake, and the last one stored is used.
    // Without a session the result is empty and the expectation above has already failed.
    return client.sessions.empty() ? std::string() : client.sessions.back();
}

// What resume observed. The defaults are the values of a failed attempt, so an early return leaves
// ok false and the steps not reached unset.
struct Resumed {
    bool ok = false;
    bool resumption = false;
    bool reused = false;
    bool ready_for_0rtt = false;
    bool zero_rtt_keys_match = false;
    // KVR_TLS_NO_EARLY_DATA means that 0-RTT was not attempted, as with an expired session. An
    // attempt the server turns down reads KVR_TLS_EARLY_DATA_REJECT instead.
    kvr_tls_early_data_accept_t client_early = KVR_TLS_NO_EARLY_DATA;
    kvr_tls_early_data_accept_t server_early = KVR_TLS_NO_EARLY_DATA;
    int client_completed = 0;
    int server_completed = 0;
    // The sum of both sides' error callbacks, so 0 means that neither side reported one.
    size_t client_errors = 0;
};

// Runs a second connection from a stored session. It does not use handshake, because the 0-RTT
// keys have to be tried between the ClientHello and the rest of the exchange. The ClientHello is
// therefore delivered by hand and pump does the remainder.
Resumed resume(kvr_tls_ctx_t *cctx, kvr_tls_ctx_t *sctx, const std::string &session, uint8_t reset_stream_at = 1) {
    Peer client;
    Peer server;
    ClientOpts o;
    o.session = session;
    Resumed r;
    if (make_client(cctx, &client, o) == nullptr || make_server(sctx, &server, reset_stream_at) == nullptr) {
        return r;
    }
    const kvr_cid_t odcid = test_odcid();
    kvr_tls_init(server.tls, KVR_VERSION_V1, &odcid);
    kvr_tls_init(client.tls, KVR_VERSION_V1, &odcid);
    // Read before any server byte arrives, so both values show what the client concluded from the
    // blob alone. The server can still decline: a ticket under an unknown key gives resumption
    // true here and reused false later.
    r.resumption = client.tls->resumption;
    r.ready_for_0rtt = kvr_tls_is_ready_to_send_early_data(client.tls);
    // Let the ClientHello through, then see whether 0-RTT keys agree.
    std::vector<uint8_t> ch;
    // Only the ClientHello is taken out. The server's answer stays in server.out until pump
    // delivers it.
    ch.swap(client.out[KVR_ENC_LEV_INIT]);
    if (kvr_tls_process_crypto_data(server.tls, KVR_ENC_LEV_INIT, ch.data(), ch.size()) != 0) {
        return r;
    }
    // The server settles 0-RTT while it reads the ClientHello. If it refuses, it has no 0-RTT read
    // key, and the && skips the trial packet.
    r.zero_rtt_keys_match = kvr_tls_is_key_ready(server.tls, KVR_ENC_LEV_0RTT, KVR_KEY_TYPE_RX_READ) &&
                            seal_open(client.tls, server.tls, KVR_ENC_LEV_0RTT);
    r.ok = pump(client, server);
    // Known to the client only once the ServerHello has been processed, hence after pump.
    r.reused = SSL_session_reused(kvr_tls_get_ssl(client.tls)) == 1;
    r.client_early = kvr_tls_is_early_data_accepted(client.tls);
    r.server_early = kvr_tls_is_early_data_accepted(server.tls);
    r.client_completed = client.hsk_completed;
    r.server_completed = server.hsk_completed;
    r.client_errors = client.errors.size() + server.errors.size();
    return r;
}

TEST(TlsResumption, SavedSessionResumesWithZeroRttAccepted) {
    CtxPtr sctx(server_ctx());
    CtxPtr cctx(client_ctx());
    const std::string session = first_session(cctx.get(), sctx.get());
    // rfind with position 0 matches only at the very start, which makes this a prefix test.
    // age_session relies on the blob being PEM.
    ASSERT_EQ(session.rfind("-----BEGIN SSL SESSION PARAMETERS-----", 0), 0u);

    const Resumed r = resume(cctx.get(), sctx.get(), session);
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.resumption);
    EXPECT_TRUE(r.ready_for_0rtt);
    EXPECT_TRUE(r.zero_rtt_keys_match);
    EXPECT_TRUE(r.reused);
    EXPECT_EQ(r.client_early, KVR_TLS_EARLY_DATA_ACCEPT);
    EXPECT_EQ(r.server_early, KVR_TLS_EARLY_DATA_ACCEPT);
    EXPECT_EQ(r.client_completed, 1);
    EXPECT_EQ(r.server_completed, 1);
    EXPECT_EQ(r.client_errors, 0u);
}

// A server whose RESET_STREAM_AT setting changed refuses 0-RTT for older
// tickets but still resumes them.
TEST(TlsResumption, ChangedResetStreamAtRejectsZeroRttButResumes) {
    CtxPtr sctx(server_ctx());
    CtxPtr cctx(client_ctx());
    const std::string session = first_session(cctx.get(), sctx.get(), 1);
    // The ticket was issued with the setting at 1 and is offered to a server that has it at 0.
    const Resumed r = resume(cctx.get(), sctx.get(), session, 0);
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.ready_for_0rtt);
    // The client was ready to send early data, but the server installed no key to read it.
    EXPECT_FALSE(r.zero_rtt_keys_match);
    EXPECT_TRUE(r.reused);
    EXPECT_EQ(r.client_early, KVR_TLS_EARLY_DATA_REJECT);
    EXPECT_EQ(r.server_early, KVR_TLS_EARLY_DATA_REJECT);
    EXPECT_EQ(r.client_completed, 1);
    EXPECT_EQ(r.server_completed, 1);
    // Refused early data is a normal outcome, and neither side reports it as an error.
    EXPECT_EQ(r.client_errors, 0u);
}

// Rewrites the start time of a PEM session to the given number of seconds ago, so expiry can be
// tested without waiting. 86400 makes it a day old, and a negative value puts it in the future. A
// blob that cannot be parsed gives an empty string.
std::string age_session(const std::string &pem, int64_t seconds) {
    BIO *in = BIO_new_mem_buf(pem.data(), static_cast<ptrdiff_t>(pem.size()));
    SSL_SESSION *s = PEM_read_bio_SSL_SESSION(in, nullptr, nullptr, nullptr);
    BIO_free(in);
    if (s == nullptr) {
        return {};
    }
    SSL_SESSION_set_time(s, static_cast<uint64_t>(time(nullptr) - seconds));
    BIO *out = BIO_new(BIO_s_mem());
    PEM_write_bio_SSL_SESSION(out, s);
    const uint8_t *p = nullptr;
    size_t n = 0;
    // BIO_mem_contents lends a pointer into the BIO, so the bytes are copied into the string
    // before the BIO is freed.
    BIO_mem_contents(out, &p, &n);
    std::string aged(reinterpret_cast<const char *>(p), n);
    BIO_free(out);
    SSL_SESSION_free(s);
    return aged;
}

TEST(TlsResumption, ExpiredOrUnusableSessionGivesFullHandshake) {
    CtxPtr sctx(server_ctx());
    CtxPtr cctx(client_ctx());
    const std::string session = first_session(cctx.get(), sctx.get());
    // The first blob is 691200 seconds old against a default of 604800, and the second starts an
    // hour from now. The third has the right first line but no session behind it.
    const std::string cases[] = {
        age_session(session, 8 * 24 * 3600),  // past the seven-day default
        age_session(session, -3600),          // issued in the future
        "-----BEGIN SSL SESSION PARAMETERS-----\nnot a session\n",
    };
    for (const std::string &blob : cases) {
        // An empty blob would make resume offer no ticket at all, and the checks below would then
        // pass without testing anything.
        ASSERT_FALSE(blob.empty());
        const Resumed r = resume(cctx.get(), sctx.get(), blob);
        EXPECT_TRUE(r.ok);
        // The client drops the blob by itself, before the server is involved. That is why early
        // data reads as not attempted and not as rejected.
        EXPECT_FALSE(r.resumption);
        EXPECT_FALSE(r.ready_for_0rtt);
        EXPECT_FALSE(r.reused);
        EXPECT_EQ(r.client_early, KVR_TLS_NO_EARLY_DATA);
        EXPECT_EQ(r.client_completed, 1);
    }
    // A session a day old is still good.
    EXPECT_TRUE(resume(cctx.get(), sctx.get(), age_session(session, 24 * 3600)).reused);
}

// The configured timeout bounds the ticket's life, not BoringSSL's two-day
// TLS 1.3 default.
TEST(TlsResumption, SessionTimeoutIsTheConfiguredOne) {
    CtxPtr sctx(server_ctx("server-chain.pem", "server.key", pump_callbacks(), 5 * 24 * 3600));
    CtxPtr cctx(client_ctx());
    const std::string session = first_session(cctx.get(), sctx.get());
    // Four days lie within the configured five but beyond two, so this fails if BoringSSL's own
    // default applies.
    EXPECT_TRUE(resume(cctx.get(), sctx.get(), age_session(session, 4 * 24 * 3600)).reused);
    // Six days lie beyond the configured five but within seven, so this fails if the setting is
    // ignored in favour of the seven-day default.
    EXPECT_FALSE(resume(cctx.get(), sctx.get(), age_session(session, 6 * 24 * 3600)).reused);
}

TEST(TlsResumption, TicketUnderAnotherKeyNameGivesFullHandshake) {
    CtxPtr sctx(server_ctx());
    // All 48 bytes differ from the 'k' bytes of the first context, so the name at the start of the
    // key differs too and the ticket is not recognised. The length differs as well: the default
    // key has 80 bytes.
    CtxPtr other(server_ctx("server-chain.pem", "server.key", pump_callbacks(), 0, std::string(48, 'o')));
    ASSERT_TRUE(other);
    CtxPtr cctx(client_ctx());
    const std::string session = first_session(cctx.get(), sctx.get());
    const Resumed r = resume(cctx.get(), other.get(), session);
    EXPECT_TRUE(r.ok);
    // The client cannot see which key sealed its ticket, so it offers the session and early data.
    // The server falls back to a full handshake, which the client sees as reused false and early
    // data rejected.
    EXPECT_TRUE(r.resumption);
    EXPECT_FALSE(r.reused);
    EXPECT_EQ(r.client_early, KVR_TLS_EARLY_DATA_REJECT);
    EXPECT_EQ(r.client_completed, 1);
    // The 48-byte key issues tickets of its own that it resumes.
    const std::string own = first_session(cctx.get(), other.get());
    EXPECT_TRUE(resume(cctx.get(), other.get(), own).reused);
}

TEST(TlsResumption, TicketsWithoutUnlimitedEarlyDataNeverReachSessionCb) {
    CtxPtr sctx(server_ctx());
    CtxPtr cctx(client_ctx());
    Peer client;
    Peer server;
    make_client(cctx.get(), &client);
    make_server(sctx.get(), &server);
    // Must come after make_server and before the handshake that issues the tickets. It changes
    // this one connection, not the context.
    SSL_set_early_data_enabled(kvr_tls_get_ssl(server.tls), 0);
    ASSERT_TRUE(handshake(client, server));
    EXPECT_EQ(client.hsk_completed, 1);
    // The tickets are dropped quietly: the handshake completes, no session is reported and no
    // error is raised.
    EXPECT_TRUE(client.sessions.empty());
    EXPECT_TRUE(client.errors.empty());
}

TEST(TlsAlpn, ServerPicksInRegistrationOrder) {
    struct Case {
        std::vector<std::string> registered;
        std::string expected;
    };
    // The client's own order is "h3", "h3-29" in each case. The first case shows that the server's
    // order wins over it, and the third that a registered name the client does not offer is passed
    // over.
    const Case cases[] = {
        {{"h3-29", "h3"}, "h3-29"},
        {{"h3", "h3-29"}, "h3"},
        {{"hq-interop", "h3"}, "h3"},
    };
    CtxPtr cctx(client_ctx());
    for (const Case &c : cases) {
        CtxPtr sctx(server_ctx());
        // server_ctx has already registered "h3". Left in place it would stay first, and the first
        // case would select it.
        ASSERT_EQ(kvr_tls_ctx_unregister_alpn(sctx.get(), "h3", 2), 0);
        for (const std::string &name : c.registered) {
            ASSERT_EQ(kvr_tls_ctx_register_alpn(sctx.get(), name.data(), name.size()), 0);
        }
        Peer client;
        Peer server;
        make_client(cctx.get(), &client);
        make_server(sctx.get(), &server);
        // The client offers both, "h3" first.
        const uint8_t offer[] = {2, 'h', '3', 5, 'h', '3', '-', '2', '9'};
        // Replaces the single protocol set by make_client, and has to happen before init writes
        // the ClientHello. Each name in the offer follows its length byte. Unlike many SSL_
        // functions, this one returns 0 on success.
        ASSERT_EQ(SSL_set_alpn_protos(kvr_tls_get_ssl(client.tls), offer, sizeof(offer)), 0);
        ASSERT_TRUE(handshake(client, server));
        EXPECT_EQ(server.alpn_selected, c.expected);
        const char *alpn = nullptr;
        size_t len = 0;
        kvr_tls_get_selected_alpn(client.tls, &alpn, &len);
        // The name comes back as pointer and length, so the string is built with the length and
        // not up to a terminating zero.
        EXPECT_EQ(std::string(alpn, len), c.expected);
    }
}

TEST(TlsAlpn, NoCommonProtocolOrRefusalFailsTheHandshake) {
    CtxPtr sctx(server_ctx());
    CtxPtr cctx(client_ctx());
    // With "h2" the two sides have no protocol in common. With "h3" one is found, and the
    // callback's -1 turns it down.
    for (const char *alpn : {"h2", "h3"}) {
        Peer client;
        Peer server;
        ClientOpts o;
        o.alpn = alpn;
        make_client(cctx.get(), &client, o);
        make_server(sctx.get(), &server);
        server.alpn_result = -1;  // refuses "h3" when it is selected
        EXPECT_FALSE(handshake(client, server));
        // ALPN travels in the ClientHello, so it is the server that refuses its input, and neither
        // side completes.
        EXPECT_TRUE(server.failed);
        EXPECT_EQ(client.hsk_completed + server.hsk_completed, 0);
        // The alert the server sends becomes its connection's error (QUIC
        // carries it in CONNECTION_CLOSE, not in CRYPTO data).
        ASSERT_FALSE(server.errors.empty());
        EXPECT_EQ(server.errors[0], SSL_AD_NO_APPLICATION_PROTOCOL);
    }
}

TEST(TlsAlpn, ClientOffersOneProtocolOfAtMost127Bytes) {
    CtxPtr cctx(client_ctx());
    // The lengths sit on both sides of each limit: 1 and 127 are accepted, 0 and 128 are not. A
    // length byte could express 255, so the bound checked here is tighter than the wire format's.
    for (size_t len : {size_t{0}, size_t{1}, size_t{127}, size_t{128}, size_t{255}}) {
        const std::string alpn(len, 'a');
        Peer client;
        ClientOpts o;
        // Length 0 is tried as a null pointer, not as an empty string.
        o.alpn = len == 0 ? nullptr : alpn.c_str();
        const bool ok = len >= 1 && len <= 127;
        EXPECT_EQ(make_client(cctx.get(), &client, o) != nullptr, ok) << len;
    }
}

// The peer's transport parameters reach the connection once per handshake,
// even when the peer's extension is empty.
TEST(TlsEvents, TransportParametersOnceEvenWhenEmpty) {
    CtxPtr sctx(server_ctx());
    CtxPtr cctx(client_ctx());
    // As long as a SHA-256 traffic secret. Its content does not matter, since no packet is
    // protected in this test; the secrets are handed in directly, without a handshake.
    const uint8_t secret[32] = {1};
    Peer client;
    Peer server;
    make_client(cctx.get(), &client);
    make_server(sctx.get(), &server);
    // Nothing received yet: the library reports an empty extension.
    ASSERT_EQ(kvr_tls_on_secret(client.tls, KVR_ENC_LEV_HSK, KVR_TLS_CIPHER_AES_128_GCM_SHA256,
                                KVR_KEY_TYPE_RX_READ, secret, sizeof(secret)),
              0);
    EXPECT_EQ(client.tp_calls, 0);  // EncryptedExtensions not read yet
    ASSERT_EQ(kvr_tls_on_secret(client.tls, KVR_ENC_LEV_1RTT, KVR_TLS_CIPHER_AES_128_GCM_SHA256,
                                KVR_KEY_TYPE_RX_READ, secret, sizeof(secret)),
              0);
    // The server's parameters arrive in EncryptedExtensions, which is itself read with handshake
    // keys. The client therefore reports them at its first 1-RTT secret, and the second one below
    // does not repeat the call.
    EXPECT_EQ(client.tp_calls, 1);
    EXPECT_TRUE(client.peer_tp.empty());
    ASSERT_EQ(kvr_tls_on_secret(client.tls, KVR_ENC_LEV_1RTT, KVR_TLS_CIPHER_AES_128_GCM_SHA256,
                                KVR_KEY_TYPE_TX_WRITE, secret, sizeof(secret)),
              0);
    EXPECT_EQ(client.tp_calls, 1);

    // The server already has the client's parameters from the ClientHello, so its handshake write
    // secret is enough to report them.
    ASSERT_EQ(kvr_tls_on_secret(server.tls, KVR_ENC_LEV_HSK, KVR_TLS_CIPHER_AES_128_GCM_SHA256,
                                KVR_KEY_TYPE_TX_WRITE, secret, sizeof(secret)),
              0);
    EXPECT_EQ(server.tp_calls, 1);
    EXPECT_TRUE(server.peer_tp.empty());
}

TEST(TlsEvents, IllegalParameterOnTicketIsProtocolViolation) {
    CtxPtr cctx(client_ctx());
    Peer client;
    make_client(cctx.get(), &client);
    // Set by hand to put the client in the middle of a NewSessionTicket, the only state in which
    // the alert is mapped to a transport error.
    client.tls->flag |= KVR_TLS_FLAG_RECV_NST;
    kvr_tls_on_alert(client.tls, KVR_ENC_LEV_1RTT, 47);
    EXPECT_EQ(client.transport_errors, std::vector<uint64_t>{KVR_TLS_TRA_PROTOCOL_VIOLATION});
    EXPECT_TRUE(client.errors.empty());

    // With the flag cleared, the same alert at the same level goes to the ordinary error callback.
    // This shows that the flag decides, and not the alert code.
    client.tls->flag &= ~static_cast<uint32_t>(KVR_TLS_FLAG_RECV_NST);
    kvr_tls_on_alert(client.tls, KVR_ENC_LEV_1RTT, 47);
    kvr_tls_on_alert(client.tls, KVR_ENC_LEV_HSK, 40);
    EXPECT_EQ(client.errors, (std::vector<int>{47, 40}));
    EXPECT_EQ(client.transport_errors.size(), 1u);
}

// The real path: BoringSSL refuses a ticket whose max_early_data is not
// 0xffffffff while the message callback marks it as a NewSessionTicket.
TEST(TlsEvents, TicketWithLimitedEarlyDataIsProtocolViolation) {
    CtxPtr sctx(server_ctx());
    CtxPtr cctx(client_ctx());
    Peer client;
    Peer server;
    make_client(cctx.get(), &client);
    make_server(sctx.get(), &server);
    const kvr_cid_t odcid = test_odcid();
    ASSERT_EQ(kvr_tls_init(server.tls, KVR_VERSION_V1, &odcid), 0);
    ASSERT_EQ(kvr_tls_init(client.tls, KVR_VERSION_V1, &odcid), 0);
    // Hand the flights across until the server's tickets wait at 1-RTT.
    const auto give = [](Peer &from, Peer &to, kvr_encrypt_level_t level) {
        std::vector<uint8_t> bytes;
        bytes.swap(from.out[level]);
        return kvr_tls_process_crypto_data(to.tls, level, bytes.data(), bytes.size());
    };
    // pump would deliver the tickets before they could be altered, so each flight is given singly.
    // The order is fixed: each step supplies the keys or messages that the next one needs.
    ASSERT_EQ(give(client, server, KVR_ENC_LEV_INIT), 0);
    ASSERT_EQ(give(server, client, KVR_ENC_LEV_INIT), 0);
    ASSERT_EQ(give(server, client, KVR_ENC_LEV_HSK), 0);
    ASSERT_EQ(give(client, server, KVR_ENC_LEV_HSK), 0);
    // A reference, because the edit below must change the very bytes that give sends.
    std::vector<uint8_t> &tickets = server.out[KVR_ENC_LEV_1RTT];
    // The early_data extension (42) of the first ticket, value 0xffffffff.
    const uint8_t ext[] = {0x00, 0x2a, 0x00, 0x04, 0xff, 0xff, 0xff, 0xff};
    auto at = std::search(tickets.begin(), tickets.end(), std::begin(ext), std::end(ext));
    // Without early data enabled on the server there would be no such extension, and the write
    // below would land past the end.
    ASSERT_NE(at, tickets.end());
    // Index 4 skips two bytes of type and two of length, so only the value changes and the message
    // still parses. The queued bytes are not yet packet-protected, so no integrity check catches
    // the edit.
    at[4] = 0x00;  // 0x00ffffff
    EXPECT_EQ(give(server, client, KVR_ENC_LEV_1RTT), -KVR_TLS_POST_HANDSHAKE_ERROR);
    EXPECT_EQ(client.transport_errors, std::vector<uint64_t>{KVR_TLS_TRA_PROTOCOL_VIOLATION});
    EXPECT_TRUE(client.errors.empty());
    EXPECT_TRUE(client.sessions.empty());
    // The mark is gone once the ticket has been handled, so a later alert is not taken for a
    // ticket error.
    EXPECT_EQ(client.tls->flag & KVR_TLS_FLAG_RECV_NST, 0u);
}

TEST(TlsEvents, CryptoDataRefusalFailsTheHandshake) {
    kvr_tls_callbacks_t cbs = pump_callbacks();
    cbs.crypto_data_cb = [](kvr_encrypt_level_t, const uint8_t *, size_t, void *) -> kvr_int_t { return -1; };
    CtxPtr cctx(client_ctx(cbs));
    Peer client;
    make_client(cctx.get(), &client);
    const kvr_cid_t odcid = test_odcid();
    // The client writes its ClientHello during init, so the refusing callback makes init itself
    // fail and no server is needed.
    EXPECT_EQ(kvr_tls_init(client.tls, KVR_VERSION_V1, &odcid), -KVR_TLS_INTERNAL);
}

}  // namespace
