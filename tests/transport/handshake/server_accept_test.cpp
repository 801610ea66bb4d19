/*
 * Follows a client's first packets through the server's decisions: token check, Retry, the
 * application's refusal and version negotiation, then the client's side of a Retry. The earlier
 * tests call the library directly on connections from conn_test_env, with retry_env adding
 * callbacks that ask for a Retry and capture it. The later ones mostly run two engines through
 * kvr_test_pair and open recorded datagrams with keys derived from the destination ID. In both,
 * the Retry's source ID and token are cut out by offset, and the client's next Initial must use
 * them together.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "src/common/kvr_time.h"
#include "src/transport/conn/kvr_conn.h"
#include "src/transport/conn/kvr_token.h"
#include "src/transport/handshake/kvr_server_accept.h"
#include "src/transport/send/kvr_send_queue.h"
#include "src/transport/wire/kvr_frame_codec.h"
#include "src/transport/wire/kvr_packet_codec.h"
#include "src/transport/wire/kvr_packet_in.h"
#include "src/transport/wire/kvr_packet_out.h"
#include "tests/support/kvr_test_pair.h"
#include "tests/transport/conn/conn_test_env.h"
#include "tests/transport/handshake/hs_test_env.h"

namespace {

kvr_conn_settings_t default_settings() {
    kvr_conn_settings_t s{};
    kvr_conn_settings_init_default(&s);
    return s;
}

kvr_connection_t *server_conn(conn_test_env &env, kvr_proto_version_t version = KVR_VERSION_V1) {
    kvr_connection_t *c = env.server(default_settings(), conn_test_env::default_scid(), conn_test_env::default_dcid());
    // Written straight into the connection, without kvr_conn_version_check. Tests of the version
    // choice pass KVR_IDRAFT_INIT_VER to start from a connection that has not settled on a
    // version.
    c->version = version;
    return c;
}

template <typename A>
void set_peer(kvr_connection_t *c, const A &addr) {
    // The address length is the size of A, so pass the IPv4 or IPv6 struct itself; a pointer would
    // give the wrong size.
    ASSERT_EQ(kvr_conn_set_peer_addr(c, reinterpret_cast<const sockaddr *>(&addr), sizeof addr), 0);
}

uint64_t now_s() { return kvr_realtime_timestamp() / 1000000; }

std::vector<uint8_t> make_token(kvr_connection_t *c, int64_t lifetime_s) {
    std::vector<uint8_t> t(KVR_MAX_TOKEN_LEN);
    // On entry len is the room in the buffer, on return the length of the token, to which the
    // vector is then cut.
    size_t len = t.size();
    // The expiry is an absolute time in seconds, added up as signed so that a negative lifetime
    // lies in the past: at second 1000, -1 gives 999. It is narrowed to 32 bits and handed over in
    // network byte order.
    const uint32_t expire = static_cast<uint32_t>(static_cast<int64_t>(now_s()) + lifetime_s);
    EXPECT_EQ(kvr_conn_generate_and_encrypt_token(c, t.data(), &len, htonl(expire)), 0);
    t.resize(len);
    return t;
}

struct token_case {
    const char *name;
    bool v6;              // token made for an IPv6 peer
    int64_t lifetime_s;
    const char *peer;     // address the token is presented from
    // Null leaves the token as made; otherwise it tampers with the bytes before they are
    // presented.
    std::function<void(std::vector<uint8_t> &)> change;
    bool valid;
    bool refresh;         // UPDATE_NEW_TOKEN expected
    const char *log;      // a line the check writes
};

TEST(AddressToken, CheckerTable) {
    constexpr int64_t kDay = 86400;
    // The rows sit on the edges of the rules. Expiry in the current second still passes and one
    // second earlier does not; three days left asks for a new token and four do not. Setting the
    // top bit of byte 12 makes a 37-byte token claim to be IPv6, which takes 49 bytes, so it is
    // refused for its length although its ciphertext is intact.
    const std::vector<token_case> cases = {
        {"4 days left", false, 4 * kDay, "192.0.2.1", nullptr, true, false, "|pass|"},
        {"3 days left asks for a fresh token", false, 3 * kDay, "192.0.2.1", nullptr, true, true, "|new token|"},
        {"expires this second", false, 0, "192.0.2.1", nullptr, true, true, "|pass|"},
        {"expired", false, -1, "192.0.2.1", nullptr, false, false, "|token_expire|"},
        {"other IPv4 address", false, 4 * kDay, "192.0.2.2", nullptr, false, false, "|ipv4 not match|"},
        {"IPv6", true, 4 * kDay, "2001:db8::1", nullptr, true, false, "|pass|"},
        {"other IPv6 address", true, 4 * kDay, "2001:db8::2", nullptr, false, false, "|ipv6 not match|"},
        {"IPv6 token from an IPv4 peer", true, 4 * kDay, "192.0.2.1", nullptr, false, false, "|ipv6 not match|"},
        {"flipped ciphertext", false, 4 * kDay, "192.0.2.1", [](auto &t) { t[14] ^= 1; }, false, false,
         "|token decrypt error|"},
        {"flipped tag", false, 4 * kDay, "192.0.2.1", [](auto &t) { t.back() ^= 0x80; }, false, false,
         "|token decrypt error|"},
        {"IPv6 flag on an IPv4 token", false, 4 * kDay, "192.0.2.1", [](auto &t) { t[12] |= 0x80; }, false, false,
         "|token_len error|"},
        {"one byte short", false, 4 * kDay, "192.0.2.1", [](auto &t) { t.pop_back(); }, false, false,
         "|token_len error|"},
        {"long garbage", false, 4 * kDay, "192.0.2.1", [](auto &t) { t.resize(200, 0x55); }, false, false,
         "|token_len error|"},
        {"29 bytes", false, 4 * kDay, "192.0.2.1", [](auto &t) { t.resize(29); }, false, false,
         "|token length too small|29|"},
        {"300 bytes", false, 4 * kDay, "192.0.2.1", [](auto &t) { t.resize(300); }, false, false,
         "|300 exceed KVR_MAX_TOKEN_LEN|"},
        {"empty", false, 4 * kDay, "192.0.2.1", [](auto &t) { t.clear(); }, false, false, "|token empty|"},
    };
    for (const token_case &c : cases) {
        SCOPED_TRACE(c.name);
        // Maker and checker share this engine, so a token made on one connection can be read on
        // another. A fresh one per row also keeps earlier log lines from satisfying the search for
        // c.log.
        conn_test_env env(KVR_ENGINE_SERVER);
        kvr_connection_t *maker = server_conn(env);
        if (c.v6) {
            set_peer(maker, conn_test_env::v6("2001:db8::1", 5555));
        } else {
            set_peer(maker, conn_test_env::v4("192.0.2.1", 5555));
        }
        std::vector<uint8_t> token = make_token(maker, c.lifetime_s);
        // The 12 bytes between the two sizes are the difference between a 16-byte and a 4-byte
        // address. This is checked before change alters the length.
        EXPECT_EQ(token.size(), c.v6 ? 49u : 37u);
        // The maker goes before the token is used: it has to be valid without the connection that
        // issued it.
        kvr_conn_destroy(maker);
        if (c.change) {
            c.change(token);
        }
        kvr_connection_t *conn = env.server(default_settings(), {0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8},
                                            {0xb1, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8});
        // The family follows the text of the presenting address, as only IPv6 has colons. c.v6
        // would not do, because it describes the maker, and one row presents an IPv6 token from an
        // IPv4 peer.
        if (std::strchr(c.peer, ':') != nullptr) {
            set_peer(conn, conn_test_env::v6(c.peer, 5555));
        } else {
            set_peer(conn, conn_test_env::v4(c.peer, 5555));
        }
        EXPECT_EQ(kvr_conn_check_token(conn, token.data(), token.size()), c.valid);
        EXPECT_EQ((conn->conn_flag & KVR_CONN_FLAG_TOKEN_OK) != 0, c.valid);
        EXPECT_EQ((conn->conn_flag & KVR_CONN_FLAG_UPDATE_NEW_TOKEN) != 0, c.refresh);
        EXPECT_TRUE(env.logged(c.log));
        kvr_conn_destroy(conn);
    }
}

// Retry round trip on one server connection, as the receive path drives it.
struct retry_env {
    // The object must stay where it was built, since user_data keeps its address for the
    // callbacks. Those are lambdas without captures and reach the test's state through that
    // pointer alone.
    retry_env() {
        conn = server_conn(env);
        conn->user_data = this;
        conn->transport_cbs.conn_retry_packet_condition_check = [](kvr_engine_t *, kvr_connection_t *,
                                                                   const kvr_cid_t *, void *ud) {
            // Read when the server asks, not when the callback is installed, so a test can change
            // want_retry after construction.
            return static_cast<retry_env *>(ud)->want_retry;
        };
        conn->transport_cbs.conn_send_packet_before_accept = [](const unsigned char *buf, size_t size,
                                                                const sockaddr *, socklen_t, void *ud) -> ssize_t {
            // The bytes are copied because buf is only borrowed for the call. Returning the full
            // size reports the packet as sent.
            static_cast<retry_env *>(ud)->sent.emplace_back(buf, buf + size);
            return static_cast<ssize_t>(size);
        };
    }
    // The destructor body runs before the members are destroyed, so the connection goes while its
    // engine in env still exists.
    ~retry_env() { kvr_conn_destroy(conn); }

    // Leaves the token in the connection, where the accept code looks for it, and offers a packet
    // with just its destination ID filled in. An empty token sets the length to 0, which also
    // forgets one from an earlier call. A token must fit conn_token.
    kvr_int_t initial(const kvr_cid_t &dcid, const std::vector<uint8_t> &token) {
        if (!token.empty()) {
            std::memcpy(conn->conn_token, token.data(), token.size());
        }
        conn->conn_token_len = static_cast<uint32_t>(token.size());
        kvr_packet_in_t pi{};
        pi.pi_pkt.pkt_dcid = dcid;
        return kvr_conn_server_accept(conn, &pi);
    }

    // The token of the Retry that went out.
    std::vector<uint8_t> retry_token() const {
        const std::vector<uint8_t> &r = sent.at(0);
        const size_t dcid_len = r[5];
        const size_t scid_len = r[6 + dcid_len];
        // The 7 bytes are the first byte, four of version and the two ID lengths. With two 8-byte
        // IDs the token starts at 23 and runs up to the 16-byte integrity tag, as a Retry has no
        // token length field.
        const size_t start = 7 + dcid_len + scid_len;
        return {r.begin() + static_cast<ptrdiff_t>(start), r.end() - 16};
    }

    conn_test_env env{KVR_ENGINE_SERVER};
    kvr_connection_t *conn;
    int want_retry = 1;
    std::vector<std::vector<uint8_t>> sent;
};

TEST(ServerAccept, RetryIsSentOnceAndItsTokenValidatesTheAddressForFiveSeconds) {
    // 4 and 6 seconds lie on either side of the token's five-second lifetime.
    for (kvr_usec_t wait_s : {kvr_usec_t{4}, kvr_usec_t{6}}) {
        SCOPED_TRACE(testing::Message() << "client back after " << wait_s << " s");
        retry_env r;
        const kvr_cid_t odcid = r.conn->original_dcid;
        // The packet counts as ignored, because the Retry was the whole answer to it. No TLS
        // object is made until the client has proved its address.
        EXPECT_EQ(r.initial(odcid, {}), -KVR_EIGNORE_PKT);
        ASSERT_EQ(r.sent.size(), 1u);
        ASSERT_TRUE(r.conn->conn_flag & KVR_CONN_FLAG_RETRY_SENT);
        EXPECT_EQ(r.conn->tls, nullptr);

        // The Retry: to the client's ID, from a new ID that now finds this
        // connection, its tag over the original ID.
        const std::vector<uint8_t> &pkt = r.sent[0];
        const kvr_cid_t &rscid = r.conn->retry_scid;
        ASSERT_EQ(rscid.cid_len, kvr_engine_config_get_cid_len(r.env.engine));
        // 0xf0 is the long header bit, the fixed bit, type 3 for Retry and four unused bits left
        // at zero.
        EXPECT_EQ(pkt[0], 0xf0);
        EXPECT_EQ(std::vector<uint8_t>(pkt.begin() + 1, pkt.begin() + 5), (std::vector<uint8_t>{0, 0, 0, 1}));
        EXPECT_EQ(std::vector<uint8_t>(pkt.begin() + 6, pkt.begin() + 6 + pkt[5]), conn_test_env::default_scid());
        // The Retry's own ID follows the client's and its length byte: with an 8-byte client ID,
        // that is offset 15.
        EXPECT_EQ(std::memcmp(&pkt[7 + pkt[5]], rscid.cid_buf, rscid.cid_len), 0);
        uint8_t tag[16];
        // The tag covers the packet without its last 16 bytes, plus the original ID, which the
        // packet does not contain. It can therefore only be recomputed with the ID from the
        // client's first Initial.
        ASSERT_EQ(kvr_gen_retry_integrity_tag(r.conn->log, KVR_VERSION_V1, odcid.cid_buf, odcid.cid_len, pkt.data(),
                                              pkt.size() - 16, tag, sizeof tag),
                  0);
        EXPECT_EQ(std::memcmp(tag, pkt.data() + pkt.size() - 16, 16), 0);
        EXPECT_EQ(kvr_find_conns_hash(r.env.engine->conns_hash, rscid.cid_buf, rscid.cid_len), r.conn);

        // Initials the client sent before it saw the Retry are dropped.
        EXPECT_EQ(r.initial(odcid, {}), -KVR_EIGNORE_PKT);
        // Dropping must not count as an error, or a late duplicate would end a connection that is
        // waiting for its token.
        EXPECT_EQ(r.conn->conn_err, 0u);
        EXPECT_EQ(r.sent.size(), 1u);

        // The clock runs in microseconds, so 4 becomes 4000000.
        r.env.clock.advance(wait_s * 1000000);
        // The returning client addresses the Retry's ID, not its original one, and brings the
        // token along.
        const kvr_int_t ret = r.initial(rscid, r.retry_token());
        if (wait_s <= KVR_RETRY_TOKEN_LIFETIME_S) {
            EXPECT_EQ(ret, 0);
            EXPECT_TRUE(r.conn->conn_flag & KVR_CONN_FLAG_TOKEN_OK);
            EXPECT_NE(r.conn->tls, nullptr);
            // The server names the Retry's ID in its transport parameters.
            kvr_transport_params_t tp;
            kvr_conn_get_local_transport_params(r.conn, &tp);
            EXPECT_TRUE(tp.retry_source_connection_id_present);
            // Despite its name kvr_cid_is_equal returns 0 when the IDs are equal, so the expected
            // value is 0 throughout these tests.
            EXPECT_EQ(kvr_cid_is_equal(&tp.retry_source_connection_id, &rscid), 0);
        } else {
            // A token that has run out ends the attempt with TRA_INVALID_TOKEN; the client is not
            // sent round again with another Retry.
            EXPECT_EQ(ret, -KVR_EPROTO);
            EXPECT_EQ(r.conn->conn_err, uint64_t{TRA_INVALID_TOKEN});
        }
        EXPECT_EQ(r.sent.size(), 1u);  // never a second Retry
    }
}

TEST(ServerAccept, DecisionsWithoutAValidToken) {
    {
        // Draft 29 is accepted without address validation.
        retry_env r;
        // want_retry is still 1 here, so it is the version that keeps the Retry from being sent.
        r.conn->version = KVR_IDRAFT_VER_29;
        EXPECT_EQ(r.initial(r.conn->original_dcid, {}), 0);
        EXPECT_TRUE(r.sent.empty());
        EXPECT_NE(r.conn->tls, nullptr);
    }
    {
        // The application does not ask for a Retry.
        retry_env r;
        r.want_retry = 0;
        EXPECT_EQ(r.initial(r.conn->original_dcid, {}), 0);
        EXPECT_TRUE(r.sent.empty());
        // Being accepted does not make the address validated: the flag stays clear without a
        // token.
        EXPECT_FALSE(r.conn->conn_flag & KVR_CONN_FLAG_TOKEN_OK);
    }
    {
        // A Retry that cannot leave.
        retry_env r;
        r.conn->transport_cbs.conn_send_packet_before_accept = nullptr;
        // The failure reaches the caller and the connection does not record a Retry as sent.
        // Otherwise later Initials would be dropped as if the client already had one.
        EXPECT_EQ(r.initial(r.conn->original_dcid, {}), -KVR_ESEND_RETRY);
        EXPECT_FALSE(r.conn->conn_flag & KVR_CONN_FLAG_RETRY_SENT);
    }
}

TEST(ServerAccept, TheApplicationAcceptsOrRefuses) {
    for (int answer : {0, 1}) {
        conn_test_env env(KVR_ENGINE_SERVER);
        kvr_connection_t *c = server_conn(env);
        c->user_data = &answer;
        // The application's answer is 0 to accept; the non-zero answer tried here refuses and
        // closes with TRA_CONNECTION_REFUSED_ERROR.
        c->transport_cbs.server_accept = [](kvr_engine_t *, kvr_connection_t *, const kvr_cid_t *, void *ud) {
            return *static_cast<int *>(ud);
        };
        const kvr_int_t ret = kvr_conn_server_accept(c, nullptr);
        if (answer == 0) {
            EXPECT_EQ(ret, 0);
            EXPECT_TRUE(c->conn_flag & KVR_CONN_FLAG_SERVER_ACCEPT);
        } else {
            EXPECT_EQ(ret, -KVR_ECREATE_CONN);
            EXPECT_EQ(c->conn_err, uint64_t{TRA_CONNECTION_REFUSED_ERROR});
            EXPECT_FALSE(c->conn_flag & KVR_CONN_FLAG_SERVER_ACCEPT);
        }
        // Until now user_data pointed at an int. It is switched to env before the destroy call, so
        // code that reads it during teardown finds an object there.
        c->user_data = &env;
        kvr_conn_destroy(c);
    }
}

TEST(ServerAccept, ServerInitialsCarryNoTokenEvenAfterReceivingOne) {
    conn_test_env env(KVR_ENGINE_SERVER);
    kvr_connection_t *c = server_conn(env);
    // 37 bytes is the size of an IPv4 token, so the connection looks as if it had received one.
    std::memset(c->conn_token, 0x33, 37);
    c->conn_token_len = 37;
    kvr_packet_out_t *po = kvr_write_new_packet(c, KVR_PTYPE_INIT);
    ASSERT_NE(po, nullptr);
    // Counts past the first byte, version, both ID lengths and both IDs; two 8-byte IDs would give
    // 23. An absent token is a length of zero, which as a varint is the single byte 0.
    const size_t token_len_at = 1 + 4 + 1 + c->dcid_set.current_dcid.cid_len + 1 + c->scid_set.user_scid.cid_len;
    EXPECT_EQ(po->po_buf[token_len_at], 0);
    kvr_conn_destroy(c);
}

TEST(ServerVersionNegotiation, ListsTheSupportedVersionsAndReleasesTheConnectionOnceSent) {
    conn_test_env env(KVR_ENGINE_SERVER, [](kvr_config_t &cfg, kvr_engine_callback_t &) {
        cfg.support_version_list[0] = 0x00000001;
        cfg.support_version_list[1] = 0xff00001d;
        cfg.support_version_count = 2;
    });
    kvr_connection_t *c = server_conn(env, KVR_IDRAFT_INIT_VER);
    c->conn_flag |= KVR_CONN_FLAG_VERSION_NEGOTIATION;
    ASSERT_EQ(kvr_conn_send_version_negotiation(c), 0);
    EXPECT_FALSE(c->conn_flag & KVR_CONN_FLAG_VERSION_NEGOTIATION);

    kvr_send_queue_t *q = c->conn_send_queue;
    ASSERT_FALSE(kvr_list_empty(&q->sndq_send_packets));
    auto *po = kvr_list_entry(q->sndq_send_packets.next, kvr_packet_out_t, po_list);
    EXPECT_EQ(po->po_pkt.pkt_type, KVR_PTYPE_VERSION_NEGOTIATION);
    // A long header bit, version 0, which marks version negotiation, and the length of the first
    // ID.
    std::vector<uint8_t> expect = {0x80, 0, 0, 0, 0, 8};
    const std::vector<uint8_t> client_scid = conn_test_env::default_scid();
    const std::vector<uint8_t> chosen = conn_test_env::default_dcid();
    // The IDs swap roles: the client's source ID comes first as the destination, then the ID the
    // client had chosen for the server. The client can thus match the answer to its attempt.
    expect.insert(expect.end(), client_scid.begin(), client_scid.end());
    expect.push_back(8);
    expect.insert(expect.end(), chosen.begin(), chosen.end());
    // The two configured versions in network byte order, 1 and then 0xff00001d. Comparing the full
    // used size below also rules out trailing bytes.
    for (uint8_t b : {0x00, 0x00, 0x00, 0x01, 0xff, 0x00, 0x00, 0x1d}) {
        expect.push_back(b);
    }
    EXPECT_EQ(std::vector<uint8_t>(po->po_buf, po->po_buf + po->po_used_size), expect);

    // Nothing more will come of it: it is closed right after the packet
    // went, not at its idle timeout.
    EXPECT_FALSE(c->conn_flag & KVR_CONN_FLAG_TIME_OUT);
    // One tick past the current time, with the clock not advanced, so an ordinary idle timeout
    // would not be due yet.
    kvr_conn_timer_expire(c, env.clock.now() + 1);
    EXPECT_TRUE(c->conn_flag & KVR_CONN_FLAG_TIME_OUT);
    // The connection is on the active queue: the engine destroys it.
}

TEST(ServerVersionNegotiation, ServerVersionChoice) {
    conn_test_env env(KVR_ENGINE_SERVER, [](kvr_config_t &cfg, kvr_engine_callback_t &) {
        cfg.support_version_list[0] = 0x00000001;
        cfg.support_version_list[1] = 0xff00001d;
        // Configured like the other two, yet the table below expects it to be refused: being on
        // the list is not enough to be chosen.
        cfg.support_version_list[2] = 0xff00001c;
        cfg.support_version_count = 3;
    });
    struct row {
        uint32_t version;
        kvr_int_t ret;
        kvr_proto_version_t chosen;
    };
    for (const row &r : {row{1, 0, KVR_VERSION_V1}, row{0xff00001d, 0, KVR_IDRAFT_VER_29},
                         row{0xff00001c, -KVR_EPROTO, KVR_IDRAFT_INIT_VER}, row{2, -KVR_EPROTO, KVR_IDRAFT_INIT_VER}}) {
        kvr_connection_t *c = server_conn(env, KVR_IDRAFT_INIT_VER);
        EXPECT_EQ(kvr_conn_version_check(c, r.version), r.ret) << std::hex << r.version;
        // A refused version leaves the connection at KVR_IDRAFT_INIT_VER, as if nothing had been
        // chosen.
        EXPECT_EQ(c->version, r.chosen);
        kvr_conn_destroy(c);
    }
}

kvr_test_pair_options retry_pair_options() {
    // Shared by both tests that run a pair. They read raw datagrams back from the sent lists, and
    // with server_retry the server's first datagram is the Retry they parse.
    kvr_test_pair_options o;
    o.alpn = kHsAlpn;
    o.server_retry = true;
    o.keep_datagrams = true;
    o.link.delay = 5000;
    return o;
}

// What the client's parser takes from a Retry: its source ID and token.
struct retry_fields {
    kvr_cid_t scid{};
    std::vector<uint8_t> token;
};

// Expects a datagram holding a single complete Retry, because the token is taken to be everything
// between the source ID and the last 16 bytes. The leading at() calls throw on a packet too short
// for its ID lengths.
retry_fields parse_retry(const std::vector<uint8_t> &r) {
    retry_fields f;
    const size_t dcid_len = r.at(5);
    const size_t scid_len = r.at(6 + dcid_len);
    kvr_cid_set(&f.scid, &r.at(7 + dcid_len), scid_len);
    f.token.assign(r.begin() + static_cast<ptrdiff_t>(7 + dcid_len + scid_len), r.end() - 16);
    return f;
}

// The client after a valid Retry: the Retry's ID becomes its destination
// and is remembered for the server's transport parameters; the CRYPTO its
// first Initial carried leaves again under that ID, with the token.
TEST(ClientRetry, QueuedCryptoLeavesAgainUnderTheNewDestinationId) {
    kvr_test_pair p(retry_pair_options());
    ASSERT_NE(p.connect(), nullptr);
    kvr_connection_t *c = p.client_conn;
    ASSERT_NE(c, nullptr);
    // Copied while the client still uses its own choice; the keys for the packets sent before the
    // Retry depend on it.
    const kvr_cid_t odcid = c->original_dcid;
    // The ClientHello's Initial, then one with a PING alone.
    ASSERT_EQ(p.client_ev.sent.size(), 1u);
    // Queued before the pair is run, so it leaves under the old ID. It shows that only data worth
    // repeating is sent again after the Retry.
    ASSERT_EQ(kvr_conn_send_ping(p.client, p.client_cid, nullptr), 0);
    ASSERT_EQ(p.client_ev.sent.size(), 2u);
    // Up to the server's answer to what the client sent after the Retry:
    // the client has sent nothing else in between.
    ASSERT_TRUE(p.run([&] { return p.server_ev.sent.size() >= 2; })) << "no answer after the Retry";
    ASSERT_TRUE(c->conn_flag & KVR_CONN_FLAG_RETRY_RECVD);

    const std::vector<uint8_t> &retry_dgram = p.server_ev.sent[0];
    ASSERT_TRUE(is_long_header(retry_dgram));
    ASSERT_EQ(long_type(retry_dgram), KVR_PTYPE_RETRY);
    const retry_fields retry = parse_retry(retry_dgram);
    ASSERT_FALSE(retry.token.empty());
    // The new ID has to arrive in three places: the one checked against the transport parameters,
    // the connection's current destination and that of the initial path.
    EXPECT_EQ(kvr_cid_is_equal(&c->retry_scid, &retry.scid), 0);
    EXPECT_EQ(kvr_cid_is_equal(&c->dcid_set.current_dcid, &retry.scid), 0);
    EXPECT_EQ(kvr_cid_is_equal(&c->conn_initial_path->path_dcid, &retry.scid), 0);

    // Before the Retry, under the ID the client chose: CRYPTO, then PING.
    const crypto_ptr first_keys = client_initial_keys(odcid);
    opened_packet first, ping;
    ASSERT_TRUE(open_first_packet(first_keys.get(), p.client_ev.sent[0], 0, &first));
    EXPECT_EQ(first.type, KVR_PTYPE_INIT);
    EXPECT_EQ(kvr_cid_is_equal(&first.dcid, &odcid), 0);
    EXPECT_TRUE(first.token.empty());
    ASSERT_FALSE(first.payload.empty());
    EXPECT_EQ(first.payload[0], KVR_FT_CRYPTO);
    ASSERT_TRUE(open_first_packet(first_keys.get(), p.client_ev.sent[1], 0, &ping));
    // An exact match works because open_packet strips the trailing PADDING, leaving the one PING
    // byte.
    EXPECT_EQ(ping.payload, (std::vector<uint8_t>{KVR_FT_PING}));

    // After it, every packet (coalesced ones too) goes to the Retry's ID
    // with its token, under that ID's keys: the same CRYPTO, numbered on
    // from before, and the PING-only packet not at all.
    const crypto_ptr retry_keys = client_initial_keys(retry.scid);
    std::vector<opened_packet> after;
    // The first two datagrams left before the Retry and were opened above with the old keys.
    for (size_t i = 2; i < p.client_ev.sent.size(); i++) {
        const std::vector<uint8_t> &d = p.client_ev.sent[i];
        for (size_t at = 0, len = 0; at < d.size(); at += len) {
            opened_packet pkt;
            // len is set by this call and moves the loop to the next coalesced packet. A packet
            // that does not open ends the test here, before a length of 0 could keep the loop in
            // place.
            ASSERT_TRUE(open_packet(retry_keys.get(), std::span(d).subspan(at), 0, &pkt, &len))
                << "datagram " << i << " at " << at;
            after.push_back(pkt);
        }
    }
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].type, KVR_PTYPE_INIT);
    EXPECT_EQ(kvr_cid_is_equal(&after[0].dcid, &retry.scid), 0);
    EXPECT_EQ(after[0].token, retry.token);
    // Equal payloads mean the CRYPTO data is repeated byte for byte, with nothing of the PING
    // added.
    EXPECT_EQ(after[0].payload, first.payload);
    // Packet numbers go on across the Retry although the keys change; starting again at zero would
    // fail here.
    EXPECT_GT(after[0].pn, ping.pn);

    // And the server takes it.
    ASSERT_TRUE(p.run([&] { return p.handshake_done(); })) << "no handshake after the Retry";
}

TEST(ClientRetry, WithoutTlsTheRetryCannotBeTaken) {
    conn_test_env env(KVR_ENGINE_CLIENT);
    kvr_connection_t *c = env.client(default_settings());
    kvr_cid_t retry;
    const uint8_t id[] = {1, 2, 3, 4, 5, 6, 7, 8};
    kvr_cid_set(&retry, id, sizeof id);
    // The client was never connected and has no TLS state to make new Initial keys from, so the
    // call must report that.
    EXPECT_EQ(kvr_conn_on_recv_retry(c, &retry), -KVR_TLS_INVALID_STATE);
    kvr_conn_destroy(c);
}

}  // namespace

namespace {

// Retry between two engines: the client takes the Retry, the server
// validates its token, and the handshake then passes the client's check of
// retry_source_connection_id against the Retry it took.
TEST(ClientRetry, HandshakeAfterRetryPassesTheRetryIdCheck) {
    kvr_test_pair p(retry_pair_options());
    ASSERT_NE(p.connect(), nullptr);
    // Completion is the real check of the ID: the client compares the server's
    // retry_source_connection_id with the one it stored, and a mismatch would be a connection
    // error.
    ASSERT_TRUE(p.run([&] { return p.handshake_done(); })) << "no handshake after the Retry";
    kvr_connection_t *c = p.client_conn;
    kvr_connection_t *s = p.server_conn;
    ASSERT_NE(c, nullptr);
    ASSERT_NE(s, nullptr);

    EXPECT_EQ(c->conn_err, 0u);
    EXPECT_EQ(s->conn_err, 0u);
    EXPECT_TRUE(c->conn_flag & KVR_CONN_FLAG_TLS_HSK_COMPLETED);
    EXPECT_TRUE(s->conn_flag & KVR_CONN_FLAG_TLS_HSK_COMPLETED);
    // One Retry, whose ID the server named and the client checked.
    EXPECT_TRUE(s->conn_flag & KVR_CONN_FLAG_RETRY_SENT);
    EXPECT_TRUE(s->conn_flag & KVR_CONN_FLAG_TOKEN_OK);
    EXPECT_EQ(s->retry_count, 1u);
    ASSERT_TRUE(c->conn_flag & KVR_CONN_FLAG_RETRY_RECVD);
    const retry_fields retry = parse_retry(p.server_ev.sent.at(0));
    EXPECT_EQ(kvr_cid_is_equal(&c->retry_scid, &retry.scid), 0);
    kvr_transport_params_t tp;
    // Asks the server for the parameters it sends, so both ends are compared with the ID read from
    // the wire, not just with each other.
    kvr_conn_get_local_transport_params(s, &tp);
    EXPECT_TRUE(tp.retry_source_connection_id_present);
    EXPECT_EQ(kvr_cid_is_equal(&tp.retry_source_connection_id, &retry.scid), 0);
    int retries = 0;
    for (const std::vector<uint8_t> &d : p.server_ev.sent) {
        // is_long_header comes first because it also rejects an empty datagram, from which
        // long_type would read a byte. The result adds 0 or 1, and the total must stay at one
        // Retry for the entire handshake.
        retries += is_long_header(d) && long_type(d) == KVR_PTYPE_RETRY;
    }
    EXPECT_EQ(retries, 1);
}

}  // namespace
